// Back-end records, the suffix list and match, the DN extended operation and the thread
// records.
#include <gtest/gtest.h>
#include <lber.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "backend.h"
#include "directives.h"
#include "rdbm_backend.h"
#include "server_fixture.h"
#include "utilcore.h"

namespace {

class BackendTest : public ServerFixture {};

// New back ends are appended, so the list keeps the order of creation. The primary mark goes to
// the first rdbm back end, not to the head of the list, which here is the ldcf one.
TEST_F(BackendTest, SecondRdbmIsNotPrimary) {
  Backend* schema = new_backend("ldcf", nullptr);
  Backend* first = new_backend("rdbm", nullptr);
  Backend* second = new_backend("rdbm", "ignored");
  ASSERT_TRUE(schema && first && second);
  EXPECT_EQ(g_backends, schema);
  EXPECT_EQ(schema->be_next, first);
  EXPECT_EQ(first->be_next, second);
  EXPECT_EQ(schema->be_primary, 0);
  EXPECT_EQ(first->be_primary, 1);
  EXPECT_EQ(second->be_primary, 0);
  EXPECT_NE(rdbm_private(first), nullptr) << "init made the private record";
  EXPECT_EQ(schema->be_config, nullptr);
  EXPECT_EQ(schema->be_compare, nullptr);
  EXPECT_NE(first->be_repl->ri_repl_rw_lock, nullptr);
  EXPECT_NE(first->be_repl->ri_add_hook, nullptr);
  EXPECT_EQ(schema->be_search(nullptr), 53) << "the schema store is not served here";
  EXPECT_TRUE(traced("Allocating new Backend"));
}

TEST_F(BackendTest, FailedAllocationsLeaveNothingListed) {
  // Each round lets one more allocation succeed before the failure, so the three rounds stop at
  // three different places, matched by the three messages checked after the loop.
  for (long allowed = 0; allowed < 3; ++allowed) {
    SCOPED_TRACE(allowed);
    slapi_host_fail_allocations_after(allowed);
    EXPECT_EQ(new_backend("rdbm", nullptr), nullptr);
    // Faults are switched off before the list is checked, so the next round starts with a working
    // allocator and its own count.
    slapi_host_clear_faults();
    // A record that could not be completed must not stay reachable from g_backends, or later walks
    // of the list would meet a half-built back end.
    EXPECT_EQ(g_backends, nullptr);
  }
  EXPECT_TRUE(traced("Failed to dup type structure"));
  EXPECT_TRUE(traced("Failed to allocate ReplInfo structure"));
  EXPECT_TRUE(traced("Failed to allocate backend structure"));
}

// An ldcf back end has a null be_config, as the first test shows, so configure_backend has nothing
// to call and must return 1 instead of jumping through the null pointer.
TEST_F(BackendTest, ConfigureWithoutSlotFails) {
  Backend* be = new_backend("ldcf", nullptr);
  char keyword[] = "x";
  char* argv[] = {keyword, nullptr};
  EXPECT_EQ(configure_backend(be, "f", 1, 1, argv, SLAPI_CONF_MODE_LINE), 1);
}

TEST_F(BackendTest, SuffixList) {
  // added is applied from left to right, and kept is the list from head to tail. In the last case
  // "foo=x" does end in the letters "o=x", but no comma stands before them, so neither suffix
  // covers the other.
  struct Case {
    std::vector<std::string> added;
    std::vector<std::string> kept;
    const char* intent;
  } cases[] = {
      {{"ou=a,o=x", "o=x"}, {"o=x"}, "a higher suffix replaces a lower one"},
      {{"o=x", "ou=b,o=x"}, {"o=x"}, "a lower suffix is dropped"},
      {{"o=x", "O=X"}, {"O=X", "o=x"}, "comparison is exact"},
      {{"o=x", "o=x"}, {"o=x"}, "a repeat is dropped"},
      {{"o=x", "o=y"}, {"o=y", "o=x"}, "new suffixes go to the head"},
      {{"foo=x", "o=x"}, {"o=x", "foo=x"}, "a suffix must end at a comma"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    // Each case starts with an empty list, because what add() keeps depends on the suffixes
    // already there.
    SuffixList list;
    for (const std::string& dn : c.added) list.add(dn);
    EXPECT_EQ(list.suffixes(), c.kept);
  }
}

TEST_F(BackendTest, SuffixMatch) {
  // Matching ignores case, unlike SuffixList. A comma counts as a boundary only when it is not
  // escaped: in cn=a\,o=example the backslash makes it part of the value, while in
  // cn=a\\,o=example the backslash is itself escaped and the comma separates again.
  struct Case {
    const char* dn;
    const char* suffix;
    int match;
  } cases[] = {
      {"cn=a,o=example", "o=example", 1},     {"o=example", "O=EXAMPLE", 1},
      {"cn=a,foo=example", "o=example", 0},   {"o=ex", "cn=a,o=ex", 0},
      {"cn=a\\,o=example", "o=example", 0},   {"cn=a\\\\,o=example", "o=example", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(suffix_match(c.dn, c.suffix), c.match) << c.dn;
}

// Both suffixes cover the change number entry, and the shorter one belongs to the back end listed
// first. Taking the first match would return top, so the test passes only if the lengths are
// compared.
TEST_F(BackendTest, BackendForDnTakesTheLongestSuffix) {
  Backend* top = new_backend("rdbm", nullptr);
  Backend* log = new_backend("rdbm", nullptr);
  charray_add(&top->be_suffix, strdup("o=x"));
  charray_add(&log->be_suffix, strdup("cn=log,o=x"));
  EXPECT_EQ(backend_for_dn("cn=a,o=x"), top);
  EXPECT_EQ(backend_for_dn("changenumber=1,cn=log,o=x"), log);
  EXPECT_EQ(backend_for_dn("o=y"), nullptr);
}

// A request { INTEGER flag, OCTET STRING dn... } built with liblber.
std::string request(int flag, const std::vector<std::string>& dns) {
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  // The brace opens the sequence and its length is filled in when the closing brace is written, so
  // the DNs must be added in between. With an empty list the result is a sequence holding only the
  // flag.
  ber_printf(ber, "{i", flag);
  for (const std::string& dn : dns) ber_printf(ber, "s", dn.c_str());
  ber_printf(ber, "}");
  berval* flat = nullptr;
  ber_flatten(ber, &flat);
  // The bytes are copied by length, since BER data may contain NUL bytes: a flag of 0 is encoded
  // as one. After the copy both the flattened value and the element can be freed.
  std::string out(flat->bv_val, flat->bv_len);
  ber_bvfree(flat);
  ber_free(ber, 1);
  return out;
}

struct Answer {
  int code;
  std::string text;
};

// Reads a sequence of { INTEGER code, OCTET STRING text } pairs. If a pair does not parse, the
// loop ends and the list comes out short, which the caller's check of the size then reports.
std::vector<Answer> decode(const berval* value) {
  std::vector<Answer> answers;
  BerElement* ber = ber_init(const_cast<berval*>(value));
  ber_len_t length = 0;
  char* last = nullptr;
  // last is set by ber_first_element to the end of the outer sequence and handed to each
  // ber_next_element, which returns LBER_DEFAULT once that end is reached.
  for (ber_tag_t tag = ber_first_element(ber, &length, &last); tag != LBER_DEFAULT;
       tag = ber_next_element(ber, &length, last)) {
    ber_int_t code = 0;
    char* text = nullptr;
    if (ber_scanf(ber, "{ia}", &code, &text) == LBER_ERROR) break;
    // The "a" format allocates text, so it is copied into the answer before ber_memfree releases
    // it.
    answers.push_back({code, text});
    ber_memfree(text);
  }
  ber_free(ber, 1);
  return answers;
}

TEST_F(BackendTest, DnExtendedOperation) {
  // Registration must come first, because it is what puts the operation into the extended_ops list
  // used below.
  ASSERT_EQ(register_dn_extop(), 0);
  Slapi_PluginList* list = server_state().extended_ops;
  // A null value stands for a request without any value, which is not the same as an empty one.
  // The return value tells whether the host ran the operation; the LDAP outcome is in result.
  const auto run = [&](const std::string* value, Slapi_ExtendedResult* result) {
    berval bv{value != nullptr ? value->size() : 0, value != nullptr ? const_cast<char*>(value->data()) : nullptr};
    Slapi_Connection connection{};
    return slapi_host_extended_operation(list, kDnExtendedOpOid, value != nullptr ? &bv : nullptr,
                                         &connection, result);
  };
  // Flag 0 gives the values in upper case and flag 1 leaves their case alone. Both lower the
  // attribute types and drop the spaces around = and the comma.
  for (int flag : {0, 1}) {
    SCOPED_TRACE(flag);
    const std::string value = request(flag, {"CN = Ann , O=Example", "not a dn"});
    Slapi_ExtendedResult result{};
    ASSERT_EQ(run(&value, &result), 0);
    EXPECT_EQ(result.result, 0);
    EXPECT_STREQ(result.oid, kDnExtendedOpOid);
    const std::vector<Answer> answers = decode(result.value);
    // There is one answer for each DN, in the order of the request. A malformed DN does not fail
    // the operation: the overall result stays 0, and only its own answer has code 34 and an empty
    // text.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].code, 0);
    EXPECT_EQ(answers[0].text, flag == 0 ? "cn=ANN,o=EXAMPLE" : "cn=Ann,o=Example");
    EXPECT_EQ(answers[1].code, 34);
    EXPECT_EQ(answers[1].text, "");
    slapi_host_extended_result_free(&result);
  }
  // present separates a missing value from an empty string. The binary cases give their lengths
  // because the last contains a NUL byte: its sequence of 6 bytes holds the integer 0 and then the
  // integer 5 in the place of a DN.
  struct Bad {
    const char* intent;
    std::string value;
    bool present;
  } bad[] = {
      {"missing value", "", false},
      {"not a sequence", std::string("\x04\x01x", 3), true},
      {"truncated", request(0, {"o=x"}).substr(0, 6), true},
      {"an integer where a DN belongs", std::string("\x30\x06\x02\x01\x00\x02\x01\x05", 8), true},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.intent);
    Slapi_ExtendedResult result{};
    // The host still returns 0 for a malformed request, since the operation was found and run; the
    // refusal is the protocol error 2 in result.
    ASSERT_EQ(run(b.present ? &b.value : nullptr, &result), 0);
    EXPECT_EQ(result.result, 2);
    slapi_host_extended_result_free(&result);
  }
}

TEST_F(BackendTest, NewThreadRecord) {
  ServerThread* thread = NewThread(2);
  ASSERT_NE(thread, nullptr);
  // The marker is compared as eight raw bytes, trailing spaces included, so the check does not
  // depend on a terminating NUL.
  EXPECT_EQ(std::memcmp(thread->marker, "LDAPTH  ", 8), 0);
  EXPECT_EQ(thread->type, 2);
  EXPECT_EQ(thread->running, 0);
  EXPECT_EQ(thread->backend, nullptr);
  // The test owns the record. Its condition variable is destroyed while the memory is still valid,
  // and the record is then released with free, not delete.
  pthread_cond_destroy(&thread->cond);
  std::free(thread);
}

// done is atomic because run() sets it on the worker thread while the test polls it from its own.
class FlagJob : public ThreadJob {
 public:
  void run() override { done = true; }
  std::atomic<bool> done{false};
};

TEST_F(BackendTest, ConnectionThreads) {
  static ConnectionThread empty;  // outlives its detached thread
  EXPECT_EQ(empty.start(), 0);
  // The job is static for the same reason as the threads: a detached thread cannot be joined, so
  // it may still use the job after the test has returned.
  static FlagJob job;
  static ConnectionThread worker(&job);
  EXPECT_EQ(worker.start(), 0);
  // Waits at most 500 times 2 ms, about a second, and stops as soon as the job has run. If it
  // never runs, the check below fails instead of the test hanging.
  for (int i = 0; i < 500 && !job.done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(job.done);
}

TEST_F(BackendTest, InitWithoutRegistryHome) {
  const std::string registry = write("registry.txt", "");
  setenv("LDAPREGISTRY", registry.c_str(), 1);
  // Earlier messages are dropped, so the one found below must come from this init().
  traces().clear();
  init();
  // The variable is removed before the checks, so that a failing one cannot leave it set for later
  // tests.
  unsetenv("LDAPREGISTRY");
  EXPECT_TRUE(traced("registryGetHome failed!"));
  EXPECT_EQ(std::getenv("LOCPATH"), nullptr);
  EXPECT_STREQ(read_g_errorFile(), "slapd.error");
  EXPECT_NE(getGlobalPBlock(), nullptr);
}

}  // namespace

namespace {

class RdbmStart : public ServerFixture {
 protected:
  // Configures a store back end of instance/database as the flat keywords would.
  Backend* store_backend(const char* database) {
    Backend* be = new_backend("rdbm", nullptr);
    // The instance is given in lower case while the tests create TESTINST, so a start that
    // connects also shows that the two spellings reach the same store.
    const char* lines[][2] = {{"databasename", database}, {"dbuserid", "ldapuser"},
                              {"dbuserpw", "pw"},         {"zorvex-slapdDbInstance", "testinst"}};
    for (auto& line : lines) {
      char* argv[] = {const_cast<char*>(line[0]), const_cast<char*>(line[1]), nullptr};
      EXPECT_EQ(configure_backend(be, "t.conf", 1, 2, argv, SLAPI_CONF_MODE_LINE), 0);
    }
    // Only the settings are recorded at this point. The connection is opened by the later MASSLOAD
    // call, which lets a test create or withhold the database first.
    return be;
  }
};

// The database file's change counter: one more for every write transaction committed.
unsigned file_change_counter(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char bytes[28] = {};
  in.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  // SQLite keeps the counter big-endian in bytes 24 to 27 of the file header: 0, 0, 1, 2 gives
  // 258. The bytes are widened to unsigned before shifting, so a high first byte cannot overflow
  // an int. A file that cannot be opened leaves the zeros and gives 0.
  return (unsigned{bytes[24]} << 24) | (unsigned{bytes[25]} << 16) | (unsigned{bytes[26]} << 8) |
         bytes[27];
}

TEST_F(RdbmStart, MassloadModeConnectsAndMakesTables) {
  TempDir home("lda-rdbm-home");
  setenv("LDAPHOME", home.path().c_str(), 1);
  // The database has to exist before the start, because MASSLOAD makes tables but not the database
  // itself.
  lda::store::create_database("TESTINST", "ldapdb");
  Backend* be = store_backend("ldapdb");
  EXPECT_EQ(configure_backend(be, nullptr, 0, 0, nullptr, SLAPI_CONF_MODE_FINISH), 0);
  EXPECT_EQ(configure_backend(be, nullptr, 0, 0, nullptr, SLAPI_CONF_MODE_MASSLOAD), 0);
  RdbmPrivate* p = rdbm_private(be);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(p->connection, nullptr);
  EXPECT_EQ(p->entry_table, "LDAPUSER.LDAP_ENTRY");
  for (const char* table : {kRdbmEntryTable, kRdbmDescTable, kRdbmGroupDescTable, kRdbmSourceTable,
                            kRdbmMemberGroupTable, kRdbmAclPropTable, kRdbmOwnerPropTable})
    EXPECT_TRUE(p->connection->object_exists("table", table)) << table;
  const std::string file = p->connection->path();
  EXPECT_EQ(file_change_counter(file), 1u) << "the new store's tables are made in one write";
  auto page_size = p->connection->prepare("PRAGMA page_size");
  ASSERT_EQ(sqlite3_step(page_size.get()), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(page_size.get(), 0), 16384) << "a new store's page size holds";
  // Ends the statement, so that its read does not stay open across the writes that follow.
  page_size.reset();
  Slapi_SuffixHandler handler{};
  ASSERT_EQ(rdbm_suffix_handler(be, &handler), 0);
  EXPECT_EQ(file_change_counter(file), 2u) << "the suffix tables, in one write";
  // The same call again must find its tables and commit nothing, which is why the counter stays at
  // 2.
  ASSERT_EQ(rdbm_suffix_handler(be, &handler), 0);
  EXPECT_EQ(file_change_counter(file), 2u) << "tables found are not written";
  // A second start finds the tables and leaves them.
  p->connection->execute("INSERT INTO LDAP_ENTRY (EID, DN_TRUNC, DN) VALUES (3, 'O=X', 'O=X')");
  // Taken after the insert, which has raised the counter itself, so that the comparison below
  // covers the second start alone.
  const unsigned before = file_change_counter(file);
  EXPECT_EQ(configure_backend(be, nullptr, 0, 0, nullptr, SLAPI_CONF_MODE_MASSLOAD), 0);
  // The private record is fetched again after the second start, so that no pointer from before it
  // is used.
  p = rdbm_private(be);
  EXPECT_EQ(file_change_counter(file), before) << "a start on a complete store writes nothing";
  auto count = p->connection->prepare("SELECT COUNT(*) FROM LDAP_ENTRY");
  ASSERT_EQ(sqlite3_step(count.get()), SQLITE_ROW);
  // The row inserted before the second start is still the only one, so the tables were neither
  // made anew nor emptied.
  EXPECT_EQ(sqlite3_column_int(count.get(), 0), 1);
  // The statement is released before the back ends are reset, since a SQLite connection cannot
  // close fully while one of its statements is alive.
  count.reset();
  reset_backends();
  setenv("LDAPHOME", std::getenv("LDA_STAGE_HOME"), 1);
}

TEST_F(RdbmStart, SuffixHandlerKeepsEntriesInTheStore) {
  TempDir home("lda-rdbm-home");
  setenv("LDAPHOME", home.path().c_str(), 1);
  lda::store::create_database("TESTINST", "ldapdb");
  Backend* be = store_backend("ldapdb");
  ASSERT_EQ(configure_backend(be, nullptr, 0, 0, nullptr, SLAPI_CONF_MODE_MASSLOAD), 0);
  Slapi_SuffixHandler handler{};
  ASSERT_EQ(rdbm_suffix_handler(be, &handler), 0);
  ASSERT_EQ(slapi_host_set_suffix_handler("cn=localhost", &handler), 0);
  // Reads the outcome and then destroys the parameter block, so each block can be passed only
  // once. rc starts at -1, so that a block without a result is not taken for success.
  const auto result = [](Slapi_PBlock* pb, int* count = nullptr) {
    int rc = -1;
    slapi_pblock_get(pb, SLAPI_INTERNAL_RESULT, &rc);
    if (count != nullptr) slapi_pblock_get(pb, SLAPI_INTERNAL_ENTRY_COUNT, count);
    slapi_pblock_destroy(pb);
    return rc;
  };
  // LDAPMod holds pointers to non-const char, so the words are local arrays instead of literals.
  // The value lists and the list of mods each end in a null pointer.
  char oc[] = "objectclass", top[] = "top", cn[] = "cn", a[] = "a";
  char* oc_values[] = {top, nullptr};
  char* cn_values[] = {a, nullptr};
  LDAPMod oc_mod{LDAP_MOD_ADD, oc, {oc_values}};
  LDAPMod cn_mod{LDAP_MOD_ADD, cn, {cn_values}};
  LDAPMod* mods[] = {&oc_mod, &cn_mod, nullptr};
  EXPECT_EQ(result(slapi_add_internal("cn=localhost", mods, nullptr, 0)), 0);
  EXPECT_EQ(result(slapi_add_internal("CN=A, cn=localhost", mods, nullptr, 0)), 0);
  // This DN and the one added before it differ only in case and spacing. They must lead to the
  // same key, so the second add is refused with 68, entry already exists.
  EXPECT_EQ(result(slapi_add_internal("cn=a,cn=LOCALHOST", mods, nullptr, 0)), 68);
  EXPECT_EQ(result(slapi_add_internal("o=elsewhere", mods, nullptr, 0)), 0)
      << "outside the suffix: the in-memory directory";
  int count = 0;
  // The filter's upper-case A has to match the stored a. Both entries were added with the same
  // mods, so cn=localhost holds cn: a as well and the count is 2.
  EXPECT_EQ(result(slapi_search_internal("cn=localhost", LDAP_SCOPE_SUBTREE, "(cn=A)", nullptr,
                                         nullptr, 0),
                   &count),
            0);
  EXPECT_EQ(count, 2) << "both entries hold cn: a";
  EXPECT_EQ(result(slapi_search_internal("cn=localhost", LDAP_SCOPE_SUBTREE, "(cn=b)", nullptr,
                                         nullptr, 0),
                   &count),
            0);
  EXPECT_EQ(count, 0);
  // One level leaves out the base, so only cn=a is counted. The null filter takes every entry in
  // scope.
  EXPECT_EQ(result(slapi_search_internal("cn=localhost", LDAP_SCOPE_ONELEVEL, nullptr, nullptr,
                                         nullptr, 0),
                   &count),
            0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(slapi_host_entry_exists("cn=a,cn=localhost"), 1);
  EXPECT_EQ(result(slapi_delete_internal("cn=a,cn=localhost", nullptr, 0)), 0);
  // Deleting the entry a second time gives 32, no such object, which shows that the first delete
  // took effect.
  EXPECT_EQ(result(slapi_delete_internal("cn=a,cn=localhost", nullptr, 0)), 32);
  RdbmPrivate* p = rdbm_private(be);
  auto rows = p->connection->prepare("SELECT COUNT(*) FROM LDAP_SUFFIX_ENTRY");
  ASSERT_EQ(sqlite3_step(rows.get()), SQLITE_ROW);
  // The table is read directly, past the handler. A count of 1 shows that the deleted row is gone
  // and also that o=elsewhere was not stored here.
  EXPECT_EQ(sqlite3_column_int(rows.get(), 0), 1) << "cn=localhost itself stays";
  rows.reset();
  // The handler was filled from this back end, so it is taken out of use before reset_backends
  // removes what it refers to.
  slapi_host_set_suffix_handler("cn=localhost", nullptr);
  slapi_host_directory_clear();
  reset_backends();
  setenv("LDAPHOME", std::getenv("LDA_STAGE_HOME"), 1);
}

TEST_F(RdbmStart, MissingDatabaseIsNotMade) {
  TempDir home("lda-rdbm-home");
  setenv("LDAPHOME", home.path().c_str(), 1);
  // The instance exists but holds only another database. The start must return 80 and leave no
  // file behind; SQLite creates a missing file on a plain open, so the file check would notice
  // that.
  lda::store::create_database("TESTINST", "other");
  Backend* be = store_backend("ldapdb");
  EXPECT_EQ(configure_backend(be, nullptr, 0, 0, nullptr, SLAPI_CONF_MODE_MASSLOAD), 80);
  EXPECT_TRUE(has_message(162));
  EXPECT_FALSE(std::filesystem::exists(home.path() + "/var/quarn/TESTINST/ldapdb.db"));
  reset_backends();
  setenv("LDAPHOME", std::getenv("LDA_STAGE_HOME"), 1);
}

TEST_F(RdbmStart, FinishNamesTheMissingSetting) {
  Backend* be = new_backend("rdbm", nullptr);
  char name[] = "databasename", value[] = "bad name!";
  char* argv[] = {name, value, nullptr};
  // The result of this line is not checked: the test is about FINISH, which has to refuse the
  // store name and give the keyword in message 160.
  configure_backend(be, "t.conf", 1, 2, argv, SLAPI_CONF_MODE_LINE);
  EXPECT_EQ(configure_backend(be, nullptr, 0, 0, nullptr, SLAPI_CONF_MODE_FINISH), 1);
  ASSERT_NE(message(160), nullptr);
  EXPECT_EQ(message(160)->arguments.at(0), "databasename") << "not a valid store name";
}

}  // namespace

namespace {

class Directives : public ServerFixture {};

TEST_F(Directives, TypesDecideWhereAPluginGoes) {
  Backend* be = new_backend("rdbm", nullptr);
  char audit[] = "audit", extop[] = "EXTENDEDOP", echo[] = "echoplug.dll",
       audit_init[] = "echo_audit_init", echo_init[] = "echo_init", oid[] = "1.2.3";
  // The words are type, library, init function and then arguments. The count passed along leaves
  // out the closing null.
  char* audit_words[] = {audit, echo, audit_init, nullptr};
  EXPECT_EQ(plugin_directive(be, 3, audit_words), 0);
  EXPECT_TRUE(server_state().audit_present);
  EXPECT_NE(server_state().audit_plugins, nullptr);
  EXPECT_EQ(slapi_host_backend_plugin(be, 0), nullptr) << "an audit plug-in is not inserted";
  char* extop_words[] = {extop, echo, echo_init, oid, nullptr};
  // The type is in upper case here and was in lower case for audit, so both spellings must be
  // accepted.
  EXPECT_EQ(plugin_directive(be, 4, extop_words), 0);
  EXPECT_NE(server_state().extended_ops, nullptr);
  Slapi_PBlock* inserted = slapi_host_backend_plugin(be, 0);
  ASSERT_NE(inserted, nullptr) << "an extended operation is inserted too";
  int argc = 0;
  slapi_pblock_get(inserted, SLAPI_PLUGIN_ARG_COUNT, &argc);
  // Four words less the type, library and init function leave one argument, the OID.
  EXPECT_EQ(argc, 1) << "arguments from the fourth word on";
  char bad[] = "nosuch";
  char* bad_words[] = {bad, echo, echo_init, nullptr};
  EXPECT_EQ(plugin_directive(be, 3, bad_words), 1);
  EXPECT_TRUE(traced("Plugin type is in error"));
  char missing[] = "nosuchplug.dll";
  char* missing_words[] = {extop, missing, echo_init, nullptr};
  // A known type with a library that cannot be loaded returns 80, while the unknown type above
  // returns 1, so a caller can tell the two apart.
  EXPECT_EQ(plugin_directive(be, 3, missing_words), 80);
}

TEST_F(Directives, DatabasePluginKeepsTheTypeDefaults) {
  Backend* be = new_backend("rdbm", nullptr);
  const std::string log = dir_.file("record.log");
  // Set before the directive runs, because the plug-in writes its first line from init, which
  // plugin_directive calls.
  setenv("RECORDPLUG_LOG", log.c_str(), 1);
  char database[] = "database", record[] = "recordplug.dll", init_name[] = "record_init";
  char* words[] = {database, record, init_name, nullptr};
  EXPECT_EQ(plugin_directive(be, 3, words), 0);
  unsetenv("RECORDPLUG_LOG");
  // Only slots the plug-in fills may change. It offers a configure function, so that one is
  // replaced, while close and register_service keep the rdbm functions that new_backend set.
  EXPECT_NE(be->be_config, rdbm_back_config) << "the plug-in's configure function";
  EXPECT_EQ(be->be_close, rdbm_back_close) << "no close function offered: the default stays";
  EXPECT_EQ(be->be_register_service, RdbmRegisterService);
  EXPECT_TRUE(traced("Database CONFIG function is defined"));
  EXPECT_TRUE(traced("Database BIND function is not defined"));
  std::ifstream in(log);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "init rdbm") << "init was called after the slots were filled";
  be->be_config = rdbm_back_config;  // the private record is still rdbm's
}

}  // namespace
