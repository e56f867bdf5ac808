// The store's replication queue through the back end's slots: ids grow, changes come back
// in order with the replicas that sent them, a change leaves only when removed, progress
// and the service flag are kept, and everything is committed (a second connection sees it).
#include <gtest/gtest.h>
#include <ldap.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "backend.h"
#include "rdbm_backend.h"
#include "server_fixture.h"
#include "slapi_repl.h"
#include "srvplugapi.h"
#include "srvplugapi_host.h"
#include "store_connection.h"

namespace {

// Each test drives a newly configured rdbm back end through its function slots and checks the
// outcome, mostly over a second connection to the same store. SetUp creates the database under a
// temporary LDAPHOME, passes in four settings one by one and ends with a mass-load call, after
// which the slots can be used. A slot call takes a block from block(), is given the addresses of
// its parameters, and goes through call(), which destroys the block.
class ReplStore : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    // The base SetUp may point LDAPHOME at the staged home, so this comes after it and before the
    // database is created.
    setenv("LDAPHOME", home_.path().c_str(), 1);
    lda::store::create_database("TESTINST", "ldapdb");
    be_ = new_backend("rdbm", nullptr);
    const char* lines[][2] = {{"databasename", "ldapdb"}, {"dbuserid", "ldapuser"},
                              {"dbuserpw", "pw"},         {"dbinstance", "testinst"}};
    for (auto& line : lines) {
      char* argv[] = {const_cast<char*>(line[0]), const_cast<char*>(line[1]), nullptr};
      ASSERT_EQ(configure_backend(be_, "t.conf", 1, 2, argv, SLAPI_CONF_MODE_LINE), 0);
    }
    ASSERT_EQ(configure_backend(be_, nullptr, 0, 0, nullptr, SLAPI_CONF_MODE_MASSLOAD), 0);
  }
  void TearDown() override {
    // One test has already reset the back ends itself, so a second reset in a row has to work.
    reset_backends();
    setenv("LDAPHOME", std::getenv("LDA_STAGE_HOME"), 1);
    ServerFixture::TearDown();
  }

  Slapi_PBlock* block() {
    Slapi_PBlock* pb = slapi_pblock_new();
    slapi_pblock_set(pb, SLAPI_BACKEND_REC, be_);
    slapi_pblock_set(pb, SLAPI_REPL_SERVER_NAME, const_cast<char*>("slapd"));
    return pb;
  }
  // The block is gone when this returns, so results have to come back through variables whose
  // addresses the caller put in.
  int call(Backend_Op op, Slapi_PBlock* pb) {
    const int rc = op(pb);
    slapi_pblock_destroy(pb);
    return rc;
  }
  unsigned long insert(const char* dn, int tag, const std::string& text) {
    Slapi_PBlock* pb = block();
    unsigned long id = 0;
    int length = static_cast<int>(text.size());
    slapi_pblock_set(pb, SLAPI_REPL_DN, const_cast<char*>(dn));
    slapi_pblock_set(pb, SLAPI_REPL_TAG, &tag);
    slapi_pblock_set(pb, SLAPI_REPL_TEXT, const_cast<char*>(text.c_str()));
    slapi_pblock_set(pb, SLAPI_REPL_TEXT_LENGTH, &length);
    // The slot writes the new id through this pointer; 0 is returned if it writes none.
    slapi_pblock_set(pb, SLAPI_REPL_CHANGE_ID, &id);
    EXPECT_EQ(call(be_->be_insert_repl_entries, pb), 0);
    return id;
  }
  // A replica DN records that this replica has the change; nullptr removes the change and its sent
  // records.
  int done(const char* replica, unsigned long id) {
    Slapi_PBlock* pb = block();
    slapi_pblock_set(pb, SLAPI_REPL_REPLICA_DN, const_cast<char*>(replica));
    slapi_pblock_set(pb, SLAPI_REPL_CHANGE_ID, &id);
    return call(be_->be_replica_done, pb);
  }
  // "id dn tag text [sent,...]" per stored change.
  std::vector<std::string> stored() {
    Slapi_PBlock* pb = block();
    ReplStoredChange* list = nullptr;
    slapi_pblock_set(pb, SLAPI_REPL_CHANGES, &list);
    EXPECT_EQ(call(be_->be_get_repl_entries, pb), 0);
    std::vector<std::string> out;
    for (ReplStoredChange* c = list; c != nullptr; c = c->next) {
      std::string line = std::to_string(c->id) + " " + c->dn + " " + std::to_string(c->tag) +
                         " " + c->text + " [";
      // The list ends in a null pointer and is there even when no replica has the change, which
      // then shows as [].
      for (char** s = c->sent; *s != nullptr; ++s) line += std::string(s == c->sent ? "" : ",") + *s;
      out.push_back(line + "]");
      EXPECT_GT(c->time, 0);
    }
    repl_stored_changes_free(list);
    return out;
  }
  // Reads one number from the store through a connection of its own.
  int count(const std::string& sql) {
    // A connection of its own sees only committed data, so a transaction left open shows up as a
    // wrong count.
    auto c = lda::store::StoreConnection::open("TESTINST", "ldapdb", "ldapuser");
    auto s = c->prepare(sql);
    // No row gives -1, which a test can tell from a stored 0.
    return sqlite3_step(s.get()) == SQLITE_ROW ? sqlite3_column_int(s.get(), 0) : -1;
  }

  TempDir home_{"lda-repl-store"};
  Backend* be_ = nullptr;
};

// The numbers are ldap.h's request tags: 104 add, 102 modify, 74 delete, 108 modify DN.
TEST_F(ReplStore, QueueKeepsChangesInOrderWithTheirSentLists) {
  const unsigned long a = insert("cn=a,o=x", 104, "objectclass: top\ncn: a\n");
  const unsigned long b = insert("cn=a,o=x", 102, "replace:sn\n-\n");
  const unsigned long c = insert("cn=a,o=x", 74, "delete:cn=a,o=x\n");
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(done("cn=r1,cn=localhost", a), 0);
  EXPECT_EQ(done("cn=r2,cn=localhost", a), 0);
  EXPECT_EQ(done("cn=r1,cn=localhost", a), 0) << "a second report changes nothing";
  EXPECT_EQ(done("cn=r1,cn=localhost", b), 0);
  // Change a lists two DNs, not four, since commas also occur inside a DN; r1 reported it twice
  // and appears once.
  EXPECT_EQ(stored(), (std::vector<std::string>{
                          std::to_string(a) + " cn=a,o=x 104 objectclass: top\ncn: a\n [cn=r1,cn=localhost,cn=r2,cn=localhost]",
                          std::to_string(b) + " cn=a,o=x 102 replace:sn\n-\n [cn=r1,cn=localhost]",
                          std::to_string(c) + " cn=a,o=x 74 delete:cn=a,o=x\n []"}));

  // Removing a change forgets its sent list; ids never come back.
  EXPECT_EQ(done(nullptr, a), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM LDAP_REPL_SENT WHERE ID = " + std::to_string(a)), 0);
  // c has the highest id, which a plain SQLite row id would hand out again once the row is gone.
  EXPECT_EQ(done(nullptr, c), 0);
  EXPECT_GT(insert("cn=b,o=x", 108, "newrdn:cn=c\ndeleteoldrdn:1\n"), c);
  EXPECT_EQ(count("SELECT COUNT(*) FROM LDAP_REPL_CHANGE"), 2);

  // Progress of one replica goes, the others' stays.
  Slapi_PBlock* pb = block();
  slapi_pblock_set(pb, SLAPI_REPL_REPLICA_DN, const_cast<char*>("cn=r1,cn=localhost"));
  EXPECT_EQ(call(be_->be_delete_progress, pb), 0);
  // Removing a took its two sent rows along, so r1's row for b was the last.
  EXPECT_EQ(count("SELECT COUNT(*) FROM LDAP_REPL_SENT"), 0);
}

// The queue runs in write-ahead mode; a queued change is synced at its commit (full sync
// level), also after a sent record, which alone may go without a sync.
TEST_F(ReplStore, QueuedChangesAreSyncedInWriteAheadMode) {
  // The back end's own connection is asked, because synchronous is set per connection and another
  // one would report its own level.
  auto level = [&](const char* pragma) {
    auto s = rdbm_private(be_)->connection->prepare(pragma);
    EXPECT_EQ(sqlite3_step(s.get()), SQLITE_ROW);
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0)));
  };
  const unsigned long id = insert("cn=a,o=x", LDAP_REQ_ADD, "add");
  EXPECT_EQ(level("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(level("PRAGMA synchronous"), "2");
  EXPECT_EQ(done("cn=r1", id), 0);
  // Had the sent record left a lower level behind, the next queued change would be committed
  // without its sync.
  EXPECT_EQ(level("PRAGMA synchronous"), "2");
  insert("cn=b,o=x", LDAP_REQ_ADD, "add");
  EXPECT_EQ(count("SELECT COUNT(*) FROM LDAP_REPL_CHANGE"), 2);

  // Closing the back end takes the store back to its rollback journal, changes kept.
  const std::string path = rdbm_private(be_)->connection->path();
  // be_ is stale after this, so the path was copied before and the checks below use connections of
  // their own.
  reset_backends();
  auto c = lda::store::StoreConnection::open("TESTINST", "ldapdb", "ldapuser");
  auto s = c->prepare("PRAGMA journal_mode");
  ASSERT_EQ(sqlite3_step(s.get()), SQLITE_ROW);
  // Write-ahead mode is stored in the database file, so a new connection would still report wal if
  // the close had not switched it back.
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0)), "delete");
  EXPECT_NE(access((path + "-wal").c_str(), F_OK), 0) << "the journal was folded into the store";
  EXPECT_EQ(count("SELECT COUNT(*) FROM LDAP_REPL_CHANGE"), 2);
}

// The queue's statements are prepared once per connection: each use gets the statement
// reset and without the last use's bindings, and a failing one leaves the store usable.
TEST_F(ReplStore, KeptStatementsComeBackResetWithoutBindings) {
  lda::store::StoreConnection& c = *rdbm_private(be_)->connection;
  sqlite3_stmt* s = c.kept("SELECT ?1");
  sqlite3_bind_int(s, 1, 7);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(s, 0), 7);
  ASSERT_EQ(c.kept("SELECT ?1"), s) << "prepared once, handed out again unfinished";
  // The query has one row, so a statement that was not reset would answer SQLITE_DONE here.
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_type(s, 0), SQLITE_NULL) << "the bindings are cleared";
  sqlite3_reset(s);
  // The null service name makes the insert fail; the two queue calls after it show that no failed
  // statement stands in their way.
  EXPECT_THROW(c.execute_kept("INSERT INTO LDAP_REPL_SERVICE (SERVICE, ONOFF) VALUES (NULL, 1)"),
               lda::store::StoreError);
  const unsigned long id = insert("cn=a,o=x", LDAP_REQ_ADD, "add");
  EXPECT_EQ(done(nullptr, id), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM LDAP_REPL_CHANGE"), 0);
}

TEST_F(ReplStore, RegisterServiceRecordsOnAndOff) {
  // Off is a stored 0, not a missing row, for which count() would give -1; the third pass switches
  // on a row that exists.
  for (int on : {1, 0, 1}) {
    Slapi_PBlock* pb = block();
    slapi_pblock_set(pb, SLAPI_REPL_SERVICE_ON, &on);
    EXPECT_EQ(call(be_->be_register_service, pb), 0);
    EXPECT_EQ(count("SELECT ONOFF FROM LDAP_REPL_SERVICE WHERE SERVICE = 'slapd'"), on);
  }
}

TEST_F(ReplStore, NotStartedOrMissingArgumentsAnswerOne) {
  Slapi_PBlock* pb = slapi_pblock_new();
  EXPECT_EQ(call(be_->be_insert_repl_entries, pb), 1) << "no back end in the block";
  pb = block();
  EXPECT_EQ(call(be_->be_insert_repl_entries, pb), 1) << "no DN, text or id";
  pb = block();
  EXPECT_EQ(call(be_->be_replica_done, pb), 1) << "no id";
}

TEST_F(ReplStore, TextIsStoredAsGivenEvenWithQuotesAndBinary) {
  const std::string text = "add:description\ndescription:: AAEC\n-\nadd:cn\ncn: it's \"x\"; DROP\n-\n";
  insert("cn=it's,o=x", 102, text);
  // The id in front is cut off at the first space, so the test does not depend on its value.
  EXPECT_EQ(stored().at(0).substr(stored().at(0).find(' ') + 1),
            "cn=it's,o=x 102 " + text + " []");
}

// The entries kept below a suffix: modify applies each kind to the stored values, rename
// moves a leaf and refuses what LDAP refuses; a failed call changes nothing.
TEST_F(ReplStore, KeptEntriesAreModifiedAndRenamed) {
  Slapi_SuffixHandler handler{};
  ASSERT_EQ(rdbm_suffix_handler(be_, &handler), 0);
  const char* const parent[] = {"objectclass", "top", nullptr};
  const char* const replica[] = {"objectclass", "replicaObject", "cn", "r1", "replicaport", "389",
                                 "description", "a", "description", "b", nullptr};
  // The first name is the normalized DN, which later calls and the NDN column use as the key; the
  // second is the DN as written.
  ASSERT_EQ(handler.add(handler.context, "cn=LOCALHOST", "cn=localhost", parent), 0);
  ASSERT_EQ(handler.add(handler.context, "cn=R1,cn=LOCALHOST", "cn=r1,cn=localhost", replica), 0);
  ASSERT_EQ(handler.add(handler.context, "cn=R2,cn=LOCALHOST", "cn=r2,cn=localhost", parent), 0);
  const auto values = [&](const char* ndn) {
    auto c = lda::store::StoreConnection::open("TESTINST", "ldapdb", "ldapuser");
    auto s = c->prepare("SELECT TYPE || '=' || VALUE FROM LDAP_SUFFIX_VALUE WHERE NDN = ? ORDER BY TYPE, VALUE");
    sqlite3_bind_text(s.get(), 1, ndn, -1, SQLITE_TRANSIENT);
    std::vector<std::string> out;
    while (sqlite3_step(s.get()) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0)));
    return out;
  };

  char port[] = "3890", host[] = "h", again[] = "H", b[] = "B";
  char* port_values[] = {port, nullptr};
  char* host_values[] = {host, again, nullptr};
  char* b_values[] = {b, nullptr};
  LDAPMod replace_port{LDAP_MOD_REPLACE, const_cast<char*>("replicaPort"), {port_values}};
  LDAPMod add_host{LDAP_MOD_ADD, const_cast<char*>("replicaHost"), {host_values}};
  LDAPMod delete_b{LDAP_MOD_DELETE, const_cast<char*>("description"), {b_values}};
  LDAPMod delete_all{LDAP_MOD_DELETE, const_cast<char*>("description"), {nullptr}};
  // In one call the port goes from 389 to 3890, h is added once because H equals it, and B deletes
  // the stored b.
  LDAPMod* first[] = {&replace_port, &add_host, &delete_b, nullptr};
  ASSERT_EQ(rdbm_suffix_modify(be_, "cn=R1,cn=LOCALHOST", reinterpret_cast<ldapmod**>(first)), 0);
  EXPECT_EQ(values("cn=R1,cn=LOCALHOST"),
            (std::vector<std::string>{"cn=r1", "description=a", "objectclass=replicaObject", "replicahost=h",
                                      "replicaport=3890"}))
      << "a value already there (any case) is not added twice";
  // A delete without values removes the whole attribute; the last description goes and four of
  // five values stay.
  LDAPMod* second[] = {&delete_all, nullptr};
  ASSERT_EQ(rdbm_suffix_modify(be_, "cn=R1,cn=LOCALHOST", reinterpret_cast<ldapmod**>(second)), 0);
  EXPECT_EQ(values("cn=R1,cn=LOCALHOST").size(), 4u);
  // In LDAP's result codes 32 is no such object, 66 not allowed on a non-leaf and 68 entry already
  // exists.
  EXPECT_EQ(rdbm_suffix_modify(be_, "cn=NONE,cn=LOCALHOST", reinterpret_cast<ldapmod**>(second)), 32);

  EXPECT_EQ(rdbm_suffix_rename(be_, "cn=LOCALHOST", "cn=ELSEWHERE", "cn=elsewhere"), 66) << "not a leaf";
  EXPECT_EQ(rdbm_suffix_rename(be_, "cn=R1,cn=LOCALHOST", "cn=R2,cn=LOCALHOST", "cn=r2,cn=localhost"), 68);
  EXPECT_EQ(rdbm_suffix_rename(be_, "cn=NONE,cn=LOCALHOST", "cn=R3,cn=LOCALHOST", "cn=r3,cn=localhost"), 32);
  ASSERT_EQ(rdbm_suffix_rename(be_, "cn=R1,cn=LOCALHOST", "cn=R3,cn=LOCALHOST", "cn=R3,cn=localhost"), 0);
  EXPECT_TRUE(values("cn=R1,cn=LOCALHOST").empty());
  EXPECT_EQ(values("cn=R3,cn=LOCALHOST").size(), 4u);
  int count = 0;
  // Scope 2 covers the whole subtree, where the renamed entry is the one replicaObject; the parent
  // and R2 are top.
  ASSERT_EQ(handler.search(handler.context, "cn=LOCALHOST", 2, "objectclass", "replicaObject", &count), 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(handler.remove(handler.context, "cn=LOCALHOST"), 66) << "not a leaf: its entries would lose their parent";
  ASSERT_EQ(handler.remove(handler.context, "cn=R3,cn=LOCALHOST"), 0);
  EXPECT_TRUE(values("cn=R3,cn=LOCALHOST").empty());
  EXPECT_EQ(handler.remove(handler.context, "cn=R3,cn=LOCALHOST"), 32);
}

}  // namespace
