// Replication to a real slapd: the change hooks queue changes in the store and a replica
// thread sends them; each test has its own replica and store home.
#include "replication.h"

#include <gtest/gtest.h>
#include <ldap.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend.h"
#include "dirclient_plugin.h"
#include "init.h"
#include "msgcore.h"
#include "operation.h"
#include "rdbm_backend.h"
#include "server_state.h"
#include "slapd_server.h"
#include "srvplugapi.h"
#include "srvplugapi_host.h"
#include "store_connection.h"
#include "store_lock.h"
#include "temp_dir.h"
#include "test_kdc.h"
#include "utilcore_server.h"

namespace {

using namespace std::chrono_literals;

std::mutex g_record_mutex;
std::vector<int> g_messages;
std::vector<std::string> g_message_texts;
std::vector<int> g_pauses;

void record_message(const msgcore_record* record) {
  std::lock_guard<std::mutex> lock(g_record_mutex);
  g_messages.push_back(record->number);
  g_message_texts.emplace_back(record->text != nullptr ? record->text : "");
}
// The texts of message number so far.
std::vector<std::string> message_texts(int number) {
  std::lock_guard<std::mutex> lock(g_record_mutex);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < g_messages.size(); ++i)
    if (g_messages[i] == number) out.push_back(g_message_texts[i]);
  return out;
}
void record_pause(int seconds) {
  std::lock_guard<std::mutex> lock(g_record_mutex);
  g_pauses.push_back(seconds);
}
// Whether n pauses have been taken within ten seconds.
bool pauses_seen(std::size_t n) {
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard<std::mutex> lock(g_record_mutex);
      if (g_pauses.size() >= n) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}
int message_count(int number) {
  std::lock_guard<std::mutex> lock(g_record_mutex);
  int n = 0;
  for (int m : g_messages) n += m == number ? 1 : 0;
  return n;
}

// A string-valued LDAPMod list that owns its texts.
class Mods {
 public:
  Mods& add(int op, const std::string& type, std::vector<std::string> values) {
    items_.push_back({op, type, std::move(values)});
    return *this;
  }
  LDAPMod** get() {
    mods_.clear();
    pointers_.clear();
    values_.clear();
    for (Item& item : items_) {
      values_.emplace_back();
      for (std::string& v : item.values) values_.back().push_back(v.data());
      values_.back().push_back(nullptr);
    }
    mods_.resize(items_.size());
    for (std::size_t i = 0; i < items_.size(); ++i) {
      mods_[i].mod_op = items_[i].op;
      mods_[i].mod_type = items_[i].type.data();
      mods_[i].mod_values = items_[i].values.empty() ? nullptr : values_[i].data();
      pointers_.push_back(&mods_[i]);
    }
    pointers_.push_back(nullptr);
    return pointers_.data();
  }

 private:
  struct Item {
    int op;
    std::string type;
    std::vector<std::string> values;
  };
  std::vector<Item> items_;
  std::vector<LDAPMod> mods_;
  std::vector<LDAPMod*> pointers_;
  std::vector<std::vector<char*>> values_;
};

// Reads the replica: the values of one attribute of an entry, or {"<absent>"}.
std::vector<std::string> replica_values(int port, const std::string& dn, const char* attribute) {
  LDAP* ld = nullptr;
  const std::string url = "ldap://127.0.0.1:" + std::to_string(port);
  if (ldap_initialize(&ld, url.c_str()) != LDAP_SUCCESS) return {"<no connection>"};
  const int version = 3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  berval password{std::strlen(SlapdServer::kAdminPassword), const_cast<char*>(SlapdServer::kAdminPassword)};
  ldap_sasl_bind_s(ld, SlapdServer::kAdminDN, LDAP_SASL_SIMPLE, &password, nullptr, nullptr, nullptr);
  char* attrs[] = {const_cast<char*>(attribute), nullptr};
  LDAPMessage* result = nullptr;
  std::vector<std::string> out;
  const int rc = ldap_search_ext_s(ld, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0,
                                   nullptr, nullptr, nullptr, 0, &result);
  if (rc == LDAP_NO_SUCH_OBJECT) {
    out.push_back("<absent>");
  } else if (LDAPMessage* e = ldap_first_entry(ld, result)) {
    berval** values = ldap_get_values_len(ld, e, attribute);
    for (int i = 0; values != nullptr && values[i] != nullptr; ++i)
      out.emplace_back(values[i]->bv_val, values[i]->bv_len);
    ldap_value_free_len(values);
  }
  ldap_msgfree(result);
  ldap_unbind_ext_s(ld, nullptr, nullptr);
  return out;
}

// The whole of o=example on the replica, one sorted "dn: ... | type: value ..." line per
// entry (operational attributes left out), for comparing with a reference.
std::vector<std::string> replica_dump(int port) {
  LDAP* ld = nullptr;
  const std::string url = "ldap://127.0.0.1:" + std::to_string(port);
  if (ldap_initialize(&ld, url.c_str()) != LDAP_SUCCESS) return {"<no connection>"};
  const int version = 3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  berval password{std::strlen(SlapdServer::kAdminPassword),
                  const_cast<char*>(SlapdServer::kAdminPassword)};
  ldap_sasl_bind_s(ld, SlapdServer::kAdminDN, LDAP_SASL_SIMPLE, &password, nullptr, nullptr,
                   nullptr);
  LDAPMessage* result = nullptr;
  std::vector<std::string> out;
  ldap_search_ext_s(ld, "o=example", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0, nullptr,
                    nullptr, nullptr, 0, &result);
  for (LDAPMessage* e = ldap_first_entry(ld, result); e != nullptr; e = ldap_next_entry(ld, e)) {
    char* dn = ldap_get_dn(ld, e);
    std::vector<std::string> values;
    BerElement* ber = nullptr;
    for (char* a = ldap_first_attribute(ld, e, &ber); a != nullptr;
         a = ldap_next_attribute(ld, e, ber)) {
      berval** v = ldap_get_values_len(ld, e, a);
      for (int i = 0; v != nullptr && v[i] != nullptr; ++i)
        values.push_back(std::string(a) + ": " + std::string(v[i]->bv_val, v[i]->bv_len));
      ldap_value_free_len(v);
      ldap_memfree(a);
    }
    ber_free(ber, 0);
    std::sort(values.begin(), values.end());
    std::string line = std::string("dn: ") + dn;
    for (const std::string& v : values) line += " | " + v;
    out.push_back(line);
    ldap_memfree(dn);
  }
  ldap_msgfree(result);
  ldap_unbind_ext_s(ld, nullptr, nullptr);
  std::sort(out.begin(), out.end());
  return out;
}

class Replication : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(slapd_.start("dn: o=example\nobjectClass: organization\no: example\n", slapd_settings_))
        << slapd_.why();
    setenv("LDAPHOME", home_.path().c_str(), 1);
    setenv("QUARNINSTANCE", "TESTINST", 1);
    // The server's message catalogue, so that messages arrive as texts.
    if (const char* stage = std::getenv("LDA_STAGE_HOME"))
      setenv("NLSPATH", (std::string(stage) + "/nls/msg/enus1252/%N.cat").c_str(), 1);
    g_slapd_shutdown = 0;
    msgcore_set_sink(record_message);
    g_messages.clear();
    g_message_texts.clear();
    g_pauses.clear();
    reset_server_state();
    init();
    lda::store::create_database("TESTINST", "ldapdb");
    be_ = store_backend();
  }
  void TearDown() override {
    EXPECT_TRUE(repl_shutdown(1s)) << "every replica thread ends within a second";
    repl_set_pause_observer(nullptr);
    discard_queues();
    reset_backends();
    g_slapd_shutdown = 0;
    msgcore_set_sink(nullptr);
  }

  static void discard_queues() {
    for (Backend* be = g_backends; be != nullptr; be = be->be_next)
      if (be->be_repl != nullptr) repl_discard_queue(be);
  }

  Backend* store_backend() {
    Backend* be = new_backend("rdbm", nullptr);
    const char* lines[][2] = {{"databasename", "ldapdb"}, {"dbuserid", "ldapuser"},
                              {"dbuserpw", "pw"},         {"dbinstance", "testinst"}};
    for (auto& line : lines) {
      char* argv[] = {const_cast<char*>(line[0]), const_cast<char*>(line[1]), nullptr};
      EXPECT_EQ(configure_backend(be, "t.conf", 1, 2, argv, SLAPI_CONF_MODE_LINE), 0);
    }
    EXPECT_EQ(configure_backend(be, nullptr, 0, 0, nullptr, SLAPI_CONF_MODE_MASSLOAD), 0);
    be->be_repl->ri_repl_threads = 1;
    be->be_server_mode = 1;
    return be;
  }

  // The entries below cn=localhost are kept in the back end's store, as the server keeps them.
  static void keep_replicas(Backend* be) {
    Slapi_SuffixHandler handler{};
    ASSERT_EQ(rdbm_suffix_handler(be, &handler), 0);
    ASSERT_EQ(slapi_host_set_suffix_handler("cn=localhost", &handler), 0);
  }
  static void keep_entry(const char* dn, Mods entry) {
    slapi_pblock_destroy(slapi_add_internal(dn, entry.get(), nullptr, 0));
  }

  Mods replica_entry(int port, const char* password = SlapdServer::kAdminPassword) {
    Mods m;
    m.add(LDAP_MOD_ADD, "objectClass", {"top", "replicaObject"})
        .add(LDAP_MOD_ADD, "replicaHost", {"127.0.0.1"})
        .add(LDAP_MOD_ADD, "replicaPort", {std::to_string(port)})
        .add(LDAP_MOD_ADD, "replicaBindDn", {SlapdServer::kAdminDN})
        .add(LDAP_MOD_ADD, "replicaCredentials", {password});
    return m;
  }
  int add_replica(const std::string& dn, int port, const char* password = SlapdServer::kAdminPassword) {
    Mods m = replica_entry(port, password);
    return AddAddChangeEntry(be_, nullptr, &op_, dn.c_str(), m.get());
  }
  int add_person(const std::string& cn) {
    Mods m;
    m.add(LDAP_MOD_ADD, "objectClass", {"inetOrgPerson"}).add(LDAP_MOD_ADD, "cn", {cn}).add(LDAP_MOD_ADD, "sn", {"S"});
    return AddAddChangeEntry(be_, nullptr, &op_, ("cn=" + cn + ",o=example").c_str(), m.get());
  }
  int stored_changes() {
    auto c = lda::store::StoreConnection::open("TESTINST", "ldapdb", "ldapuser");
    auto s = c->prepare("SELECT COUNT(*) FROM LDAP_REPL_CHANGE");
    return sqlite3_step(s.get()) == SQLITE_ROW ? sqlite3_column_int(s.get(), 0) : -1;
  }

  std::string slapd_settings_;
  SlapdServer slapd_;
  TempDir home_{"lda-repl"};
  Backend* be_ = nullptr;
  Operation op_{};
};

TEST_F(Replication, AddModifyRenameDeleteReachTheReplica) {
  ASSERT_EQ(add_replica("cn=r1,cn=localhost", slapd_.port()), 0);
  ASSERT_EQ(add_person("alice"), 0);
  Mods modify;
  modify.add(LDAP_MOD_ADD, "description", {"one", "two"})
      .add(LDAP_MOD_ADD, "mail", {"a@example.org"})
      .add(LDAP_MOD_DELETE, "description", {"one"})
      .add(LDAP_MOD_REPLACE, "sn", {"Smith"})
      .add(LDAP_MOD_REPLACE, "mail", {});
  ASSERT_EQ(AddModifyChangeEntry(be_, nullptr, &op_, "cn=alice,o=example", modify.get(), nullptr), 0);
  ASSERT_TRUE(repl_wait_empty(10s));
  EXPECT_EQ(replica_values(slapd_.port(), "cn=alice,o=example", "description"), std::vector<std::string>{"two"});
  EXPECT_EQ(replica_values(slapd_.port(), "cn=alice,o=example", "sn"), std::vector<std::string>{"Smith"});
  EXPECT_EQ(replica_values(slapd_.port(), "cn=alice,o=example", "mail"), std::vector<std::string>{});

  ASSERT_EQ(AddModRdnChangeEntry(be_, nullptr, &op_, "cn=alice,o=example", "cn=alicia", 1, nullptr), 0);
  ASSERT_EQ(add_person("bob"), 0);
  ASSERT_EQ(AddDeleteChangeEntry(be_, nullptr, &op_, "cn=bob,o=example", nullptr), 0);
  ASSERT_TRUE(repl_wait_empty(10s));
  EXPECT_EQ(replica_values(slapd_.port(), "cn=alice,o=example", "cn"), std::vector<std::string>{"<absent>"});
  EXPECT_EQ(replica_values(slapd_.port(), "cn=alicia,o=example", "cn"), std::vector<std::string>{"alicia"});
  EXPECT_EQ(replica_values(slapd_.port(), "cn=bob,o=example", "cn"), std::vector<std::string>{"<absent>"});
  EXPECT_EQ(stored_changes(), 0) << "every change sent and removed from the store";
  EXPECT_EQ(message_count(69), 1) << "one bind";
}

// Answers a change sent for the first time gets that say it is not in effect (a repeated
// add's 68, a modify's 20 or 16, a schema violation) are refusals: each is named by message
// 70 with its number, stays queued, and holds back the later changes of its entry, not
// those of other entries; the wait ends with them listed. A delete of an entry the replica
// lacks is in effect.
TEST_F(Replication, FirstAnswersThatAreNoSuccessAreRefusals) {
  repl_set_pause_observer(record_pause);
  ASSERT_EQ(add_replica("cn=r1,cn=localhost", slapd_.port()), 0);
  for (const char* cn : {"carol", "dave", "erin", "frank"}) ASSERT_EQ(add_person(cn), 0);
  ASSERT_TRUE(repl_wait_empty(10s));
  ASSERT_EQ(stored_changes(), 0);
  ASSERT_EQ(add_person("carol"), 0) << "repeated add: 68 on the replica";
  Mods existing;
  existing.add(LDAP_MOD_ADD, "sn", {"S"});
  ASSERT_EQ(AddModifyChangeEntry(be_, nullptr, &op_, "cn=dave,o=example", existing.get(), nullptr), 0);
  Mods missing;
  missing.add(LDAP_MOD_DELETE, "description", {"never there"}).add(LDAP_MOD_REPLACE, "sn", {"T"});
  ASSERT_EQ(AddModifyChangeEntry(be_, nullptr, &op_, "cn=erin,o=example", missing.get(), nullptr), 0);
  Mods bad;
  bad.add(LDAP_MOD_ADD, "noSuchAttribute", {"x"});
  ASSERT_EQ(AddModifyChangeEntry(be_, nullptr, &op_, "cn=frank,o=example", bad.get(), nullptr), 0);
  Mods later;
  later.add(LDAP_MOD_REPLACE, "sn", {"Later"});
  ASSERT_EQ(AddModifyChangeEntry(be_, nullptr, &op_, "cn=carol,o=example", later.get(), nullptr), 0);
  ASSERT_EQ(AddDeleteChangeEntry(be_, nullptr, &op_, "cn=nobody,o=example", nullptr), 0);
  ASSERT_EQ(add_person("gina"), 0);
  ASSERT_TRUE(repl_wait_empty(10s));
  EXPECT_EQ(stored_changes(), 5) << "the four refused and the one held behind the refused add";
  const std::vector<ReplQueued> refused = repl_queued(true);
  ASSERT_EQ(refused.size(), 4u);
  EXPECT_NE(refused[0].refused.find("refused change " + std::to_string(refused[0].id) +
                                    ", the add of cn=carol,o=example (result 68: Already exists"),
            std::string::npos)
      << refused[0].refused;
  EXPECT_NE(refused[0].refused.find("serverhost --drop " + std::to_string(refused[0].id) + " drops it"),
            std::string::npos);
  EXPECT_NE(refused[1].refused.find("the modify of cn=dave,o=example (result 20: "), std::string::npos)
      << refused[1].refused;
  EXPECT_NE(refused[2].refused.find("the modify of cn=erin,o=example (result 16: "), std::string::npos)
      << refused[2].refused;
  EXPECT_NE(refused[3].refused.find("the modify of cn=frank,o=example (result 17: "), std::string::npos)
      << refused[3].refused;
  EXPECT_EQ(message_count(70), 4);
  EXPECT_EQ(replica_values(slapd_.port(), "cn=erin,o=example", "sn"), std::vector<std::string>{"S"})
      << "the replace refused with the delete is not counted as sent";
  EXPECT_EQ(replica_values(slapd_.port(), "cn=carol,o=example", "sn"), std::vector<std::string>{"S"})
      << "held behind the refused add of its entry";
  EXPECT_EQ(replica_values(slapd_.port(), "cn=gina,o=example", "cn"), std::vector<std::string>{"gina"})
      << "the changes of other entries go on";
  EXPECT_EQ(repl_queue_length(be_), 5);
}

// Writes straight to the replica, as a change that reached it earlier left it.
void rename_on_replica(int port, const char* dn, const char* new_rdn) {
  LDAP* ld = nullptr;
  ASSERT_EQ(ldap_initialize(&ld, ("ldap://127.0.0.1:" + std::to_string(port)).c_str()),
            LDAP_SUCCESS);
  const int version = 3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  berval password{std::strlen(SlapdServer::kAdminPassword),
                  const_cast<char*>(SlapdServer::kAdminPassword)};
  EXPECT_EQ(ldap_sasl_bind_s(ld, SlapdServer::kAdminDN, LDAP_SASL_SIMPLE, &password, nullptr,
                             nullptr, nullptr),
            LDAP_SUCCESS);
  EXPECT_EQ(ldap_rename_s(ld, dn, new_rdn, nullptr, 1, nullptr, nullptr), LDAP_SUCCESS);
  ldap_unbind_ext_s(ld, nullptr, nullptr);
}

// A rename that reached the replica before (its record was lost) is sent again: the
// replica answers 32, holds the new DN, and the rename counts as sent, so what follows it
// arrives. A rename of an entry the replica holds under neither DN stays queued, and the
// message says which change and why.
TEST_F(Replication, RenameSentAgainCountsAsSentWhereItIsInEffect) {
  repl_set_pause_observer(record_pause);
  ASSERT_EQ(add_replica("cn=r1,cn=localhost", slapd_.port()), 0);
  ASSERT_EQ(add_person("u1"), 0);
  ASSERT_TRUE(repl_wait_empty(10s));
  rename_on_replica(slapd_.port(), "cn=u1,o=example", "cn=r1");
  ASSERT_EQ(AddModRdnChangeEntry(be_, nullptr, &op_, "cn=u1,o=example", "cn=r1", 1, nullptr), 0);
  ASSERT_EQ(add_person("after"), 0);
  ASSERT_TRUE(repl_wait_empty(10s)) << "the queue drains past the repeated rename";
  EXPECT_EQ(stored_changes(), 0);
  EXPECT_EQ(message_count(70), 0);
  EXPECT_EQ(replica_dump(slapd_.port()),
            (std::vector<std::string>{
                "dn: cn=after,o=example | cn: after | objectClass: inetOrgPerson | sn: S",
                "dn: cn=r1,o=example | cn: r1 | objectClass: inetOrgPerson | sn: S",
                "dn: o=example | o: example | objectClass: organization"}));

  ASSERT_EQ(AddModRdnChangeEntry(be_, nullptr, &op_, "cn=ghost,o=example", "cn=spirit", 1, nullptr),
            0);
  EXPECT_TRUE(repl_wait_empty(10s));
  EXPECT_EQ(stored_changes(), 1) << "a rename in effect nowhere stays queued";
  const std::vector<std::string> texts = message_texts(70);
  ASSERT_FALSE(texts.empty());
  const std::string id = std::to_string(repl_queued(true).at(0).id);
  EXPECT_EQ(texts[0],
            "Replication: the replica 127.0.0.1:" + std::to_string(slapd_.port()) + " refused change " + id +
                ", the rename of cn=ghost,o=example (result 32: No such object); it stays queued for "
                "this replica, its later changes of other entries go on, and serverhost --drop " + id +
                " drops it.");
}

TEST_F(Replication, StoppedReplicaPausesThenDrainsWhenBack) {
  repl_set_pause_observer(record_pause);
  slapd_.halt();
  ASSERT_EQ(add_replica("cn=r1,cn=localhost", slapd_.port()), 0);
  ASSERT_EQ(add_person("dave"), 0);
  // Four short pauses, then 60 long ones before the report comes again; the test clock
  // runs each pause in a moment.
  ASSERT_TRUE(pauses_seen(7));
  {
    std::lock_guard<std::mutex> lock(g_record_mutex);
    EXPECT_EQ(std::vector<int>(g_pauses.begin(), g_pauses.begin() + 7),
              (std::vector<int>{5, 10, 20, 40, 60, 60, 60}));
  }
  EXPECT_EQ(message_count(70), 1) << "reported once at the start of the run";
  ASSERT_TRUE(pauses_seen(4 + 30));
  EXPECT_EQ(message_count(70), 1) << "not again while fewer than 60 long pauses have ended";
  ASSERT_TRUE(pauses_seen(4 + 60 + 5));
  EXPECT_EQ(message_count(70), 2) << "again after 60 long pauses, once";
  {
    std::lock_guard<std::mutex> lock(g_record_mutex);
    EXPECT_EQ(g_pauses[4 + 60], 60) << "the pauses stay long";
  }
  ASSERT_TRUE(slapd_.restart()) << slapd_.why();
  ASSERT_TRUE(repl_wait_empty(10s));
  EXPECT_EQ(message_count(69), 1);
  EXPECT_EQ(replica_values(slapd_.port(), "cn=dave,o=example", "cn"), std::vector<std::string>{"dave"});
}

// A PKCS#12 key database of a certificate and key (PEM files), locked with password; or of
// a new self-signed certificate when no files are given. "" when openssl fails.
std::string key_database(const std::string& directory, const std::string& name, const char* password,
                         const std::string& certificate = "", const std::string& key = "") {
  std::string cert = certificate;
  std::string private_key = key;
  const std::string quiet = " >/dev/null 2>&1";
  if (cert.empty()) {
    cert = directory + "/" + name + "-cert.pem";
    private_key = directory + "/" + name + "-key.pem";
    if (std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                     "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " + private_key +
                     " -out " + cert + quiet).c_str()) != 0)
      return "";
  }
  const std::string file = directory + "/" + name + ".p12";
  if (std::system(("openssl pkcs12 -export -in " + cert + " -inkey " + private_key + " -out " + file +
                   " -passout pass:" + password + quiet).c_str()) != 0)
    return "";
  return file;
}

// Replicas over SSL: the connection trusts the certificates of the replication key
// database (a PKCS#12 file with its password), else of the server's own.
class SslReplication : public Replication {
 protected:
  int add_ssl_replica(const std::string& dn) {
    Mods m = replica_entry(slapd_.securePort());
    m.add(LDAP_MOD_ADD, "replicaUseSSL", {"True"});
    return AddAddChangeEntry(be_, nullptr, &op_, dn.c_str(), m.get());
  }
  TempDir keys_{"lda-repl-keys"};
};

TEST_F(SslReplication, TrustedThroughTheReplicationKeyDatabase) {
  const std::string kdb = key_database(keys_.path(), "repl", "kdb-secret", slapd_.certificateFile(),
                                       slapd_.directory() + "/key.pem");
  ASSERT_FALSE(kdb.empty());
  server_state().repl_key_ring_file = kdb;
  server_state().repl_key_ring_pw = "kdb-secret";
  server_state().ssl_key_ring_file = key_database(keys_.path(), "server", "other-secret");
  server_state().ssl_key_ring_pw = "other-secret";
  ASSERT_EQ(add_ssl_replica("cn=r1,cn=localhost"), 0);
  ASSERT_EQ(add_person("sam"), 0);
  ASSERT_TRUE(repl_wait_empty(10s));
  EXPECT_EQ(replica_values(slapd_.port(), "cn=sam,o=example", "cn"), std::vector<std::string>{"sam"});
  EXPECT_EQ(message_count(61), 0);
  EXPECT_EQ(stored_changes(), 0);
}

// Without a replication key database the server's own is used; one that does not hold the
// replica's certificate fails the SSL start (result 2), which is reported once however
// often it is retried, and the change stays queued. With the right key database the change
// goes and the recovery is reported. (The settings stay; the key database file changes.)
TEST_F(SslReplication, ForeignKeyDatabaseKeepsTheChangeAndReportsOnce) {
  repl_set_pause_observer(record_pause);
  const std::string foreign = key_database(keys_.path(), "foreign", "kdb-secret");
  const std::string locked = key_database(keys_.path(), "locked", "another-secret", slapd_.certificateFile(),
                                          slapd_.directory() + "/key.pem");
  const std::string right = key_database(keys_.path(), "right", "kdb-secret", slapd_.certificateFile(),
                                         slapd_.directory() + "/key.pem");
  ASSERT_FALSE(foreign.empty() || locked.empty() || right.empty());
  const std::string kdb = keys_.path() + "/server.p12";
  std::filesystem::rename(foreign, kdb);
  server_state().ssl_key_ring_file = kdb;
  server_state().ssl_key_ring_pw = "kdb-secret";

  ASSERT_EQ(add_ssl_replica("cn=r1,cn=localhost"), 0);
  ASSERT_EQ(add_person("tess"), 0);
  ASSERT_TRUE(pauses_seen(4)) << "retried";
  EXPECT_EQ(message_count(61), 1);
  EXPECT_EQ(message_count(70), 1);
  EXPECT_EQ(message_count(69), 0);
  EXPECT_EQ(stored_changes(), 1);
  EXPECT_EQ(replica_values(slapd_.port(), "cn=tess,o=example", "cn"), std::vector<std::string>{"<absent>"});

  // The right certificate under another password does not open: another code, reported.
  std::filesystem::rename(locked, kdb);
  ASSERT_TRUE(pauses_seen(10));
  EXPECT_EQ(message_count(61), 2);
  EXPECT_EQ(stored_changes(), 1);

  std::filesystem::rename(right, kdb);
  ASSERT_TRUE(repl_wait_empty(10s));
  EXPECT_EQ(message_count(61), 2);
  EXPECT_EQ(message_count(68), 1);
  EXPECT_EQ(message_count(69), 1);
  EXPECT_EQ(replica_values(slapd_.port(), "cn=tess,o=example", "cn"), std::vector<std::string>{"tess"});
}

TEST_F(Replication, WrongPasswordIsRetriedNotDropped) {
  repl_set_pause_observer(record_pause);
  ASSERT_EQ(add_replica("cn=r1,cn=localhost", slapd_.port(), "wrong"), 0);
  ASSERT_EQ(add_person("erin"), 0);
  EXPECT_FALSE(repl_wait_empty(500ms));
  EXPECT_EQ(message_texts(70),
            std::vector<std::string>{
                "Replication: the replica 127.0.0.1:" + std::to_string(slapd_.port()) +
                " refused the credentials of cn=Directory Admin (result 49: Invalid "
                "credentials); the change is kept and retried."});
  Mods fix;
  fix.add(LDAP_MOD_REPLACE, "replicaCredentials", {SlapdServer::kAdminPassword});
  ASSERT_EQ(AddModifyChangeEntry(be_, nullptr, &op_, "cn=r1,cn=localhost", fix.get(), nullptr), 0);
  EXPECT_TRUE(repl_wait_empty(10s)) << "the update reached the running replica";
}

TEST_F(Replication, UnknownBindMethodIsAFailureThatKeepsTheChange) {
  repl_set_pause_observer(record_pause);
  Mods entry = replica_entry(slapd_.port());
  entry.add(LDAP_MOD_ADD, "replicaBindMethod", {"Digest-MD5"});
  ASSERT_EQ(AddAddChangeEntry(be_, nullptr, &op_, "cn=r1,cn=localhost", entry.get()), 0);
  ASSERT_EQ(add_person("uma"), 0);
  EXPECT_FALSE(repl_wait_empty(300ms));
  EXPECT_EQ(message_count(70), 1);
  EXPECT_EQ(message_count(69), 0);
  Mods simple;
  simple.add(LDAP_MOD_REPLACE, "replicaBindMethod", {"SIMPLE"});
  ASSERT_EQ(AddModifyChangeEntry(be_, nullptr, &op_, "cn=R1, cn=localhost", simple.get(), nullptr), 0);
  EXPECT_TRUE(repl_wait_empty(10s));
}

TEST_F(Replication, StoppedSecondReplicaOwesItsEntriesAlone) {
  SlapdServer down;
  ASSERT_TRUE(down.start("dn: o=example\nobjectClass: organization\no: example\n")) << down.why();
  down.halt();
  repl_set_pause_observer(record_pause);
  ASSERT_EQ(add_replica("cn=up,cn=localhost", slapd_.port()), 0);
  ASSERT_EQ(add_replica("cn=down,cn=localhost", down.port()), 0);
  ASSERT_EQ(add_person("fay"), 0);
  ASSERT_EQ(add_person("gus"), 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(replica_values(slapd_.port(), "cn=gus,o=example", "cn"), std::vector<std::string>{"gus"});
  EXPECT_EQ(repl_queue_length(be_), 2) << "still owed to the stopped replica";

  // A replica added later owes none of them: nothing is freed early.
  ASSERT_EQ(add_replica("cn=late,cn=localhost", slapd_.port()), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(repl_queue_length(be_), 2);

  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(AddDeleteChangeEntry(be_, nullptr, &op_, "cn=DOWN, cn=localhost", nullptr), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(repl_wait_empty(2s)) << "released by the removal";
  EXPECT_EQ(stored_changes(), 0);
}

TEST_F(Replication, PeerChangesAuditAndNoInsertFunction) {
  be_->be_peer_dn = strdup("cn=peer,o=example");
  ASSERT_EQ(add_replica("cn=r1,cn=localhost", slapd_.port()), 0);
  char peer[] = "CN=Peer, o=example";
  op_.o_bound_dn = peer;
  EXPECT_EQ(add_person("hal"), 0);
  op_.o_bound_dn = nullptr;
  Mods audit;
  audit.add(LDAP_MOD_ADD, "objectClass", {"top"});
  EXPECT_EQ(AddAddChangeEntry(be_, nullptr, &op_, "CN=Audit,cn=localhost", audit.get()), 0);
  EXPECT_EQ(repl_queue_length(be_), 0);
  EXPECT_EQ(stored_changes(), 0);
  be_->be_insert_repl_entries = nullptr;
  EXPECT_EQ(add_person("ivy"), 53);
}

TEST_F(Replication, ListenerThatNeverAnswersTimesOut) {
  // A socket that accepts connections (the kernel does) and never answers.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t length = sizeof(address);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  repl_set_timeout(1s);
  repl_set_pause_observer(record_pause);
  ASSERT_EQ(add_replica("cn=r1,cn=localhost", ntohs(address.sin_port)), 0);
  ASSERT_EQ(add_person("jo"), 0);
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(message_count(70), 1) << "the bind timed out and counts as a failure";
  EXPECT_NE(
      message_texts(70)[0].find(":" + std::to_string(ntohs(address.sin_port)) +
                                " did not answer the bind as cn=Directory Admin within 1 second"),
      std::string::npos)
      << message_texts(70)[0];
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(AddDeleteChangeEntry(be_, nullptr, &op_, "cn=r1,cn=localhost", nullptr), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  repl_set_timeout(30s);
  close(listener);
}

// The process ends with changes queued and one replica down; started again, the load
// requeues exactly what that replica has not sent, and it drains once the replica is back.
// Every back end points at the server's master record: only one that names a master
// makes a replica server, which loads nothing.
TEST_F(Replication, OnlyAReplicaServerSkipsTheLoad) {
  repl_set_pause_observer(record_pause);
  slapd_.halt();
  // The replica entry is kept in the store, so that the load finds a replica owing the
  // change (a change no replica owes goes).
  keep_replicas(be_);
  keep_entry("cn=localhost", Mods().add(LDAP_MOD_ADD, "objectClass", {"top"}));
  keep_entry("cn=r1,cn=localhost", replica_entry(slapd_.port()));
  ASSERT_EQ(add_replica("cn=r1,cn=localhost", slapd_.port()), 0);
  ASSERT_EQ(add_person("quinn"), 0);
  ASSERT_TRUE(repl_shutdown(1s));
  discard_queues();
  reset_backends();
  g_slapd_shutdown = 0;
  be_ = store_backend();
  keep_replicas(be_);
  char url[] = "ldap://master.example:389";
  MasterServer master{url, 0};
  be_->be_master_server = &master;
  ASSERT_EQ(ReplStartupLoad(), 0);
  EXPECT_EQ(repl_queue_length(be_), 0) << "a replica server";
  master.ms_url = nullptr;
  ASSERT_EQ(ReplStartupLoad(), 0);
  EXPECT_EQ(repl_queue_length(be_), 1) << "no master named";
  be_->be_master_server = nullptr;
}

TEST_F(Replication, StartupLoadRequeuesWhatIsUnsent) {
  SlapdServer down;
  ASSERT_TRUE(down.start("dn: o=example\nobjectClass: organization\no: example\n")) << down.why();
  repl_set_pause_observer(record_pause);
  keep_replicas(be_);
  Mods base;
  base.add(LDAP_MOD_ADD, "objectClass", {"top"});
  slapi_pblock_destroy(slapi_add_internal("cn=localhost", base.get(), nullptr, 0));
  for (auto [dn, port] : {std::pair{"cn=up,cn=localhost", slapd_.port()}, std::pair{"cn=down,cn=localhost", down.port()}}) {
    Mods entry = replica_entry(port);
    slapi_pblock_destroy(slapi_add_internal(dn, entry.get(), nullptr, 0));
    ASSERT_EQ(add_replica(dn, port), 0);
  }
  ASSERT_EQ(add_person("kim"), 0);
  ASSERT_TRUE(repl_wait_empty(10s));
  down.halt();
  Mods change;
  change.add(LDAP_MOD_ADD, "description", {"d"}).add(LDAP_MOD_REPLACE, "description", {});
  ASSERT_EQ(AddModifyChangeEntry(be_, nullptr, &op_, "cn=kim,o=example", change.get(), nullptr), 0);
  ASSERT_EQ(add_person("lee"), 0);
  for (int i = 0; i < 200 && replica_values(slapd_.port(), "cn=lee,o=example", "cn").empty(); ++i)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(stored_changes(), 2) << "owed to the stopped replica";

  // The process ends; a new one loads the store.
  ASSERT_TRUE(repl_shutdown(1s));
  discard_queues();
  reset_backends();
  g_slapd_shutdown = 0;
  be_ = store_backend();
  keep_replicas(be_);
  ASSERT_EQ(ReplStartupLoad(), 0);
  EXPECT_EQ(repl_queue_length(be_), 2);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(repl_queue_length(be_), 2) << "the running replica has sent them already";
  ASSERT_TRUE(down.restart()) << down.why();
  ASSERT_TRUE(repl_wait_empty(10s));
  EXPECT_EQ(stored_changes(), 0);
  EXPECT_EQ(replica_values(down.port(), "cn=lee,o=example", "cn"), std::vector<std::string>{"lee"});
  EXPECT_EQ(replica_values(down.port(), "cn=kim,o=example", "description"), std::vector<std::string>{})
      << "the empty replace replayed";
}

// A home for serverhost: the staged home's parts and a store of its own (the sample
// configuration's databases of instance LDAPQUARN).
class ServerhostHome {
 public:
  ServerhostHome() : stage_(std::getenv("LDA_STAGE_HOME")) {
    for (const auto& item : std::filesystem::directory_iterator(stage_))
      if (item.path().filename() != "var")
        std::filesystem::create_directory_symlink(item.path(), home_.path() + "/" + item.path().filename().string());
    setenv("LDAPHOME", home_.path().c_str(), 1);
    lda::store::create_database("LDAPQUARN", "ldapquarn");
    lda::store::create_database("LDAPQUARN", "ldapclog");
  }
  const std::string& path() const { return home_.path(); }
  // serverhost as the server on the sample configuration, with the arguments that follow.
  std::vector<std::string> command(const std::vector<std::string>& more) const {
    std::vector<std::string> argv{stage_ + "/bin/serverhost", "--server", "--kind", "1", "--flat",
                                  stage_ + "/etc/slapd.conf", "--bind-dn", "cn=root"};
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
  }
  // Starts a command with its output in a file, the store's faults armed as given; its pid.
  pid_t spawn(const std::vector<std::string>& argv, const std::string& output,
              const std::string& faults = "") const {
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("LDAPHOME", home_.path().c_str(), 1);
      setenv("QUARNINSTANCE", "LDAPQUARN", 1);
      if (!faults.empty()) setenv("QUARN_FAULTS", faults.c_str(), 1);
      if (FILE* out = std::freopen(output.c_str(), "w", stdout)) dup2(fileno(out), 2);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    return pid;
  }
  // Runs a command to its end: its exit status (-1 when it is killed after timeout) and
  // output.
  int run(const std::vector<std::string>& argv, std::string* output, std::chrono::seconds timeout) const {
    const std::string file = home_.path() + "/run.out";
    const pid_t pid = spawn(argv, file);
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        status = -1;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    std::ifstream in(file);
    output->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return status == -1 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Runs one statement on the store (a test's own change to what serverhost stored).
  static void execute(const char* sql) {
    auto c = lda::store::StoreConnection::open("LDAPQUARN", "ldapquarn", "ldapquarn");
    auto s = c->prepare(sql);
    ASSERT_EQ(sqlite3_step(s.get()), SQLITE_DONE) << sql;
  }
  // A count from the store; -1 while serverhost has not made its tables.
  static int count(const char* sql) try {
    auto c = lda::store::StoreConnection::open("LDAPQUARN", "ldapquarn", "ldapquarn");
    auto s = c->prepare(sql);
    return sqlite3_step(s.get()) == SQLITE_ROW ? sqlite3_column_int(s.get(), 0) : -1;
  } catch (const lda::store::StoreError&) {
    return -1;
  }

 private:
  std::string stage_;
  TempDir home_{"lda-repl-host"};
};

std::string replica_record(const std::string& dn, int port) {
  return "dn: " + dn + "\nchangetype: add\nobjectClass: replicaObject\nreplicaHost: 127.0.0.1\nreplicaPort: " +
         std::to_string(port) + "\nreplicaBindDn: " + SlapdServer::kAdminDN +
         "\nreplicaCredentials: " + SlapdServer::kAdminPassword + "\n\n";
}

// serverhost run again after it was killed: --wait ends with every stored change sent
// (sent of them, none retried) to the replica cn=r,cn=localhost at port, which then holds
// the entries of dump.
void expect_next_run_drains(const ServerhostHome& home, int port, int sent,
                            const std::vector<std::string>& dump) {
  std::string output;
  EXPECT_EQ(home.run(home.command({"--wait", "60"}), &output, 90s), 0) << output;
  EXPECT_NE(output.find("replica cn=R,cn=LOCALHOST 127.0.0.1:" + std::to_string(port) +
                        " sent=" + std::to_string(sent) + " retried=0"),
            std::string::npos)
      << output;
  EXPECT_EQ(ServerhostHome::count("SELECT COUNT(*) FROM LDAP_REPL_CHANGE"), 0);
  EXPECT_EQ(replica_dump(port), dump);
}

// serverhost as the server: a replica entry and changes applied from a file reach the
// replica, and --wait returns once the queue is empty with the counts per replica.
TEST_F(Replication, ServerhostAppliesAndWaits) {
  ServerhostHome home;
  const std::string changes = home.path() + "/changes.ldif";
  std::ofstream(changes) << "dn: cn=localhost\nchangetype: add\nobjectClass: top\n\n"
                         << replica_record("cn=r1,cn=localhost", slapd_.port())
                         << "dn: cn=Max,o=example\nchangetype: add\nobjectClass: inetOrgPerson\ncn: Max\nsn: M\n\n"
                         << "dn: cn=Max,o=example\nchangetype: modify\nreplace: sn\nsn: Moe\n-\n\n"
                         << "dn: cn=Max,o=example\nchangetype: modrdn\nnewrdn: cn=Maxi\ndeleteoldrdn: 1\n";
  std::string output;
  EXPECT_EQ(home.run(home.command({"--apply", changes, "--wait"}), &output, 60s), 0) << output;
  EXPECT_NE(output.find("replica cn=R1,cn=LOCALHOST 127.0.0.1:" + std::to_string(slapd_.port()) + " sent=3 retried=0"),
            std::string::npos)
      << output;
  EXPECT_EQ(replica_values(slapd_.port(), "cn=Maxi,o=example", "sn"), std::vector<std::string>{"Moe"});
}

// serverhost killed (SIGKILL) while one of two replicas is down: every change has reached
// the other and is kept for the stopped one. Started again, the load requeues exactly
// those changes for the stopped replica alone (an empty replace among them) and they all
// reach it once it is back; the other is sent nothing twice.
TEST_F(Replication, ServerhostKilledKeepsItsQueue) {
  SlapdServer second;
  ASSERT_TRUE(second.start("dn: o=example\nobjectClass: organization\no: example\n")) << second.why();
  second.halt();
  ServerhostHome home;
  const std::string changes = home.path() + "/changes.ldif";
  std::ofstream(changes) << "dn: cn=localhost\nchangetype: add\nobjectClass: top\n\n"
                         << replica_record("cn=up,cn=localhost", slapd_.port())
                         << replica_record("cn=down,cn=localhost", second.port())
                         << "dn: cn=Ann,o=example\nchangetype: add\nobjectClass: inetOrgPerson\ncn: Ann\nsn: A\n"
                            "description: first\n\n"
                         << "dn: cn=Bob,o=example\nchangetype: add\nobjectClass: inetOrgPerson\ncn: Bob\nsn: B\n\n"
                         << "dn: cn=Ann,o=example\nchangetype: modify\nreplace: description\n-\nadd: sn\nsn: Z\n-\n\n"
                         << "dn: cn=Bob,o=example\nchangetype: modrdn\nnewrdn: cn=Rob\ndeleteoldrdn: 1\n\n"
                         << "dn: cn=Rob,o=example\nchangetype: delete\n";
  const std::string first_output = home.path() + "/first.out";
  const pid_t pid = home.spawn(home.command({"--apply", changes, "--wait"}), first_output);
  ASSERT_GT(pid, 0);
  bool sent_to_one = false;
  for (int i = 0; i < 600 && !sent_to_one; ++i) {
    std::this_thread::sleep_for(50ms);
    sent_to_one =
        ServerhostHome::count("SELECT COUNT(*) FROM LDAP_REPL_SENT WHERE REPLICA NOT LIKE 'tried:%'") == 5;
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(sent_to_one) << "the running replica did not get all five changes";
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(ServerhostHome::count("SELECT COUNT(*) FROM LDAP_REPL_CHANGE"), 5);
  EXPECT_EQ(ServerhostHome::count("SELECT COUNT(*) FROM LDAP_SUFFIX_ENTRY"), 3);
  EXPECT_EQ(replica_values(slapd_.port(), "cn=Ann,o=example", "description"), std::vector<std::string>{});
  EXPECT_EQ(replica_values(slapd_.port(), "cn=Rob,o=example", "cn"), std::vector<std::string>{"<absent>"});

  ASSERT_TRUE(second.restart()) << second.why();
  std::string output;
  EXPECT_EQ(home.run(home.command({"--wait"}), &output, 60s), 0) << output;
  EXPECT_NE(output.find("replica cn=DOWN,cn=LOCALHOST 127.0.0.1:" + std::to_string(second.port()) + " sent=5 retried=0"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("replica cn=UP,cn=LOCALHOST 127.0.0.1:" + std::to_string(slapd_.port()) + " sent=0"),
            std::string::npos)
      << output;
  EXPECT_EQ(ServerhostHome::count("SELECT COUNT(*) FROM LDAP_REPL_CHANGE"), 0);
  EXPECT_EQ(ServerhostHome::count("SELECT COUNT(*) FROM LDAP_REPL_SENT"), 0);
  EXPECT_EQ(replica_values(second.port(), "cn=Ann,o=example", "sn"), (std::vector<std::string>{"A", "Z"}));
  EXPECT_EQ(replica_values(second.port(), "cn=Ann,o=example", "description"), std::vector<std::string>{})
      << "the empty replace replayed";
  EXPECT_EQ(replica_values(second.port(), "cn=Rob,o=example", "cn"), std::vector<std::string>{"<absent>"});
  second.stop();
}

// serverhost killed after the replica took a rename and before the record of it: the next
// run sends the rename again, the replica answers 32 holding the new DN, and the rename
// counts as sent, so the add queued after it arrives and the replica ends as it should.
// A limit given to --wait ends a wait that cannot end and names the replica still owed.
TEST_F(Replication, ServerhostKilledBetweenAnswerAndRecordDrains) {
  ServerhostHome home;
  const std::string changes = home.path() + "/changes.ldif";
  std::ofstream(changes)
      << "dn: cn=localhost\nchangetype: add\nobjectClass: top\n\n"
      << replica_record("cn=r,cn=localhost", slapd_.port())
      << "dn: cn=U1,o=example\nchangetype: add\nobjectClass: inetOrgPerson\ncn: U1\nsn: U\n\n"
      << "dn: cn=U1,o=example\nchangetype: modrdn\nnewrdn: cn=R1\ndeleteoldrdn: 1\n\n"
      << "dn: cn=After,o=example\nchangetype: add\nobjectClass: inetOrgPerson\ncn: After\nsn: A\n";
  const pid_t pid = home.spawn(home.command({"--apply", changes, "--wait", "60"}),
                               home.path() + "/first.out", "repl.done.kill=2");
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "killed before the rename's record";
  EXPECT_EQ(ServerhostHome::count("SELECT COUNT(*) FROM LDAP_REPL_CHANGE"), 2)
      << "the rename and the add";
  EXPECT_EQ(replica_values(slapd_.port(), "cn=R1,o=example", "cn"), std::vector<std::string>{"R1"});

  expect_next_run_drains(home, slapd_.port(), 2,
                         {"dn: cn=After,o=example | cn: After | objectClass: inetOrgPerson | sn: A",
                          "dn: cn=R1,o=example | cn: R1 | objectClass: inetOrgPerson | sn: U",
                          "dn: o=example | o: example | objectClass: organization"});

  std::string output;

  // A change the replica refuses: --wait ends with status 5 and says who refused what, why.
  const std::string refused = home.path() + "/refused.ldif";
  std::ofstream(refused)
      << "dn: cn=Ghost,o=example\nchangetype: modrdn\nnewrdn: cn=Spirit\ndeleteoldrdn: 1\n";
  EXPECT_EQ(home.run(home.command({"--apply", refused, "--wait", "60"}), &output, 60s), 5) << output;
  EXPECT_NE(output.find("serverhost: the replica cn=R,cn=LOCALHOST (127.0.0.1:" + std::to_string(slapd_.port()) +
                        ") refused change "),
            std::string::npos)
      << output;
  EXPECT_NE(output.find(", the rename of cn=Ghost,o=example (result 32: No such object); it stays queued"),
            std::string::npos)
      << output;
}

// serverhost killed before the record of an add whose entry the next change renames: the
// rename is not sent before that record (sending both and replaying both would add the
// entry a second time under its old name), so the next run finds the add in effect and
// the replica ends with the renamed entry alone. The replica is down while the changes
// are queued, so that all three are queued before the first is sent.
TEST_F(Replication, ServerhostKilledBeforeTheRecordOfARenamedAddDrains) {
  slapd_.halt();
  ServerhostHome home;
  const std::string changes = home.path() + "/changes.ldif";
  std::ofstream(changes)
      << "dn: cn=localhost\nchangetype: add\nobjectClass: top\n\n"
      << replica_record("cn=r,cn=localhost", slapd_.port())
      << "dn: cn=Old,o=example\nchangetype: add\nobjectClass: inetOrgPerson\ncn: Old\nsn: O\n\n"
      << "dn: cn=Old,o=example\nchangetype: modrdn\nnewrdn: cn=New\ndeleteoldrdn: 1\n\n"
      << "dn: cn=Other,o=example\nchangetype: add\nobjectClass: inetOrgPerson\ncn: Other\nsn: T\n";
  const pid_t pid = home.spawn(home.command({"--apply", changes, "--wait", "60"}),
                               home.path() + "/first.out", "repl.done.kill=1");
  ASSERT_GT(pid, 0);
  bool queued = false;
  for (int i = 0; i < 200 && !queued; ++i) {
    std::this_thread::sleep_for(50ms);
    queued = ServerhostHome::count("SELECT COUNT(*) FROM LDAP_REPL_CHANGE") == 3;
  }
  ASSERT_TRUE(slapd_.restart()) << slapd_.why();
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(queued);
  ASSERT_TRUE(WIFSIGNALED(status)) << "killed before the add's record";
  EXPECT_EQ(ServerhostHome::count("SELECT COUNT(*) FROM LDAP_REPL_CHANGE"), 3);
  EXPECT_EQ(replica_values(slapd_.port(), "cn=Old,o=example", "cn"),
            std::vector<std::string>{"Old"});
  EXPECT_EQ(replica_values(slapd_.port(), "cn=New,o=example", "cn"),
            std::vector<std::string>{"<absent>"})
      << "the rename went before the add's record";

  expect_next_run_drains(home, slapd_.port(), 3,
                         {"dn: cn=New,o=example | cn: New | objectClass: inetOrgPerson | sn: O",
                          "dn: cn=Other,o=example | cn: Other | objectClass: inetOrgPerson | sn: T",
                          "dn: o=example | o: example | objectClass: organization"});
}

// Eight serverhost processes started 0.3 s apart on one store: each waits for the
// others' locks (a change-log write holds the change-log store for a while) and every
// change of every one is applied.
TEST_F(Replication, ConcurrentWritersOnOneStoreWaitTheirTurn) {
  ServerhostHome home;
  std::vector<pid_t> pids;
  for (int i = 0; i < 8; ++i) {
    const std::string changes = home.path() + "/c" + std::to_string(i) + ".ldif";
    std::ofstream out(changes);
    for (int k = 0; k < 200; ++k)
      out << "dn: cn=P" << i << "-" << k
          << ",o=example\nchangetype: add\nobjectClass: inetOrgPerson\ncn: P" << i << "-" << k
          << "\nsn: S\n\n";
    out.close();
    pids.push_back(home.spawn(home.command({"--start", "--apply", changes}),
                              home.path() + "/c" + std::to_string(i) + ".out"));
    std::this_thread::sleep_for(300ms);
  }
  for (std::size_t i = 0; i < pids.size(); ++i) {
    int status = 0;
    ASSERT_EQ(waitpid(pids[i], &status, 0), pids[i]);
    std::ifstream in(home.path() + "/c" + std::to_string(i) + ".out");
    const std::string output((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_EQ(output.find("rc=80"), std::string::npos) << output;
  }
}

// A replica entry updated and renamed through serverhost is kept so in the store: the
// running replica takes the new settings at once, and the next start loads the entry
// under its new DN with them.
TEST_F(Replication, ServerhostKeepsReplicaUpdatesAndRenames) {
  ServerhostHome home;
  const std::string changes = home.path() + "/changes.ldif";
  std::ofstream(changes) << "dn: cn=localhost\nchangetype: add\nobjectClass: top\n\n"
                         << "dn: cn=old,cn=localhost\nchangetype: add\nobjectClass: replicaObject\n"
                            "replicaHost: 127.0.0.1\nreplicaPort: "
                         << slapd_.port() << "\nreplicaBindDn: " << SlapdServer::kAdminDN
                         << "\nreplicaCredentials: not-the-password\ndescription: kept\n\n"
                         << "dn: cn=old,cn=localhost\nchangetype: modify\nreplace: replicaCredentials\n"
                            "replicaCredentials: "
                         << SlapdServer::kAdminPassword << "\n-\ndelete: description\n-\n\n"
                         << "dn: cn=old,cn=localhost\nchangetype: modrdn\nnewrdn: cn=New\ndeleteoldrdn: 1\n\n"
                         << "dn: cn=Una,o=example\nchangetype: add\nobjectClass: inetOrgPerson\ncn: Una\nsn: U\n";
  std::string output;
  EXPECT_EQ(home.run(home.command({"--apply", changes, "--wait"}), &output, 60s), 0) << output;
  EXPECT_NE(output.find("replica cn=NEW,cn=LOCALHOST 127.0.0.1:" + std::to_string(slapd_.port()) + " sent=1 retried=0"),
            std::string::npos)
      << output;
  EXPECT_EQ(ServerhostHome::count("SELECT COUNT(*) FROM LDAP_SUFFIX_ENTRY WHERE NDN = 'cn=NEW,cn=LOCALHOST' "
                                  "AND DN = 'cn=New,cn=localhost'"),
            1);
  EXPECT_EQ(ServerhostHome::count("SELECT COUNT(*) FROM LDAP_SUFFIX_VALUE WHERE NDN LIKE '%OLD%'"), 0);
  EXPECT_EQ(ServerhostHome::count("SELECT COUNT(*) FROM LDAP_SUFFIX_VALUE WHERE NDN = 'cn=NEW,cn=LOCALHOST' "
                                  "AND ((TYPE = 'cn' AND VALUE = 'New') OR TYPE = 'description' OR "
                                  "(TYPE = 'cn' AND VALUE = 'old'))"),
            1)
      << "the new RDN value in, the old one and the deleted description out";

  const std::string more = home.path() + "/more.ldif";
  std::ofstream(more) << "dn: cn=Vic,o=example\nchangetype: add\nobjectClass: inetOrgPerson\ncn: Vic\nsn: V\n";
  EXPECT_EQ(home.run(home.command({"--apply", more, "--wait"}), &output, 60s), 0) << output;
  EXPECT_NE(output.find("replica cn=NEW,cn=LOCALHOST 127.0.0.1:" + std::to_string(slapd_.port()) + " sent=1 retried=0"),
            std::string::npos)
      << output;
  EXPECT_EQ(replica_values(slapd_.port(), "cn=Vic,o=example", "cn"), std::vector<std::string>{"Vic"});
}

// The number of lines of text that hold what.
int lines_holding(const std::string& text, const std::string& what) {
  int n = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text.substr(start, end - start).find(what) != std::string::npos) ++n;
    start = end + 1;
  }
  return n;
}

// Changes queued while the replica is down, among them a modify with a value longer than a
// stored line (the store keeps it folded) and values holding zero bytes: each serverhost
// run without --wait ends by itself, and the next start with the replica up reads every
// stored change back and sends the values whole. A stored change that cannot be read is
// named (replica, change number, why), stays queued, and nothing crashes.
TEST_F(Replication, StoredLongAndBinaryValuesArriveWhole) {
  slapd_.halt();
  ServerhostHome home;
  const std::string long_value(300, 'v');
  const std::string changes = home.path() + "/changes.ldif";
  std::ofstream(changes) << "dn: cn=localhost\nchangetype: add\nobjectClass: top\n\n"
                         << replica_record("cn=r,cn=localhost", slapd_.port())
                         << "dn: cn=Long,o=example\nchangetype: add\nobjectClass: inetOrgPerson\n"
                            "cn: Long\nsn: L\ndescription:: QUIAQ0Q=\n\n"
                         << "dn: cn=Long,o=example\nchangetype: modify\nadd: description\n"
                            "description: " << long_value << "\ndescription:: AAEC\n-\n";
  std::string output;
  EXPECT_EQ(home.run(home.command({"--apply", changes}), &output, 60s), 0) << output;
  EXPECT_EQ(ServerhostHome::count("SELECT COUNT(*) FROM LDAP_REPL_CHANGE"), 2);

  ASSERT_TRUE(slapd_.restart()) << slapd_.why();
  EXPECT_EQ(home.run(home.command({"--wait", "60"}), &output, 90s), 0) << output;
  EXPECT_NE(output.find("replica cn=R,cn=LOCALHOST 127.0.0.1:" + std::to_string(slapd_.port()) +
                        " sent=2 retried=0"),
            std::string::npos)
      << output;
  std::vector<std::string> description = replica_values(slapd_.port(), "cn=Long,o=example", "description");
  std::sort(description.begin(), description.end());
  EXPECT_EQ(description, (std::vector<std::string>{std::string("\0\1\2", 3), std::string("AB\0CD", 5), long_value}));
  EXPECT_EQ(ServerhostHome::count("SELECT COUNT(*) FROM LDAP_REPL_CHANGE"), 0);

  // A stored modify made unreadable: the replica is owed it, says so, and keeps it.
  slapd_.halt();
  const std::string more = home.path() + "/more.ldif";
  std::ofstream(more) << "dn: cn=Long,o=example\nchangetype: modify\nreplace: sn\nsn: M\n-\n";
  EXPECT_EQ(home.run(home.command({"--apply", more}), &output, 60s), 0) << output;
  ServerhostHome::execute("UPDATE LDAP_REPL_CHANGE SET CHANGE = 'replace:sn\nsn: M\nbroken\n-\n'");
  const int id = ServerhostHome::count("SELECT MAX(ID) FROM LDAP_REPL_CHANGE");
  ASSERT_TRUE(slapd_.restart()) << slapd_.why();
  EXPECT_EQ(home.run(home.command({"--wait", "2"}), &output, 60s), 3) << output;
  EXPECT_NE(output.find("the replica cn=R,cn=LOCALHOST (127.0.0.1:" + std::to_string(slapd_.port()) +
                        ") is still owed 1 change; it was not sent change " + std::to_string(id) +
                        " (the modify of cn=Long,o=example): its stored text cannot be read (a value "
                        "line of the sn modification cannot be read)"),
            std::string::npos)
      << output;
  EXPECT_EQ(ServerhostHome::count("SELECT COUNT(*) FROM LDAP_REPL_CHANGE"), 1);
  EXPECT_EQ(replica_values(slapd_.port(), "cn=Long,o=example", "sn"), std::vector<std::string>{"L"});
}

// --apply without --wait with a replica defined: every run, in a fresh home each time, ends
// by itself with status 0 (the replica threads end before what they use goes), with the
// back ends' start functions run (the change-log walkthrough) or without.
TEST_F(Replication, ApplyWithoutWaitEndsByItself) {
  for (int round = 0; round < 4; ++round) {
    ServerhostHome home;
    const std::string changes = home.path() + "/changes.ldif";
    std::ofstream(changes) << "dn: cn=localhost\nchangetype: add\nobjectClass: top\n\n"
                           << replica_record("cn=r,cn=localhost", slapd_.port())
                           << "dn: cn=P" << round << ",o=example\nchangetype: add\n"
                              "objectClass: inetOrgPerson\ncn: P" << round << "\nsn: P\n";
    std::string output;
    const std::vector<std::string> options =
        round % 2 == 0 ? std::vector<std::string>{"--start", "--apply", changes}
                       : std::vector<std::string>{"--apply", changes};
    EXPECT_EQ(home.run(home.command(options), &output, 60s), 0)
        << "round " << round << "\n" << output;
  }
}

// A delete the replica refuses with 66 (the entry has entries below it) stays owed:
// --wait ends at once with status 5 naming it, the change and the option that drops it,
// and so does every later run while it stays, a later change of that entry held behind
// it. --queued lists it; --drop with its number takes it out, and the held change and a
// change after it then arrive. --drop of a number queued nowhere is refused.
TEST_F(Replication, RefusedDeleteIsDroppedAndLaterChangesArrive) {
  ServerhostHome home;
  const std::string changes = home.path() + "/changes.ldif";
  std::ofstream(changes) << "dn: cn=localhost\nchangetype: add\nobjectClass: top\n\n"
                         << replica_record("cn=r,cn=localhost", slapd_.port())
                         << "dn: ou=Parent,o=example\nchangetype: add\nobjectClass: organizationalUnit\nou: Parent\n\n"
                         << "dn: cn=Child,ou=Parent,o=example\nchangetype: add\nobjectClass: inetOrgPerson\n"
                            "cn: Child\nsn: C\n";
  std::string output;
  EXPECT_EQ(home.run(home.command({"--apply", changes, "--wait", "60"}), &output, 90s), 0) << output;

  const std::string remove = home.path() + "/remove.ldif";
  std::ofstream(remove) << "dn: ou=Parent,o=example\nchangetype: delete\n\n"
                        << "dn: ou=Parent,o=example\nchangetype: modify\nreplace: description\ndescription: held\n-\n";
  EXPECT_EQ(home.run(home.command({"--apply", remove, "--wait", "60"}), &output, 90s), 5) << output;
  const int id = ServerhostHome::count("SELECT MIN(ID) FROM LDAP_REPL_CHANGE");
  const std::string refusal = "serverhost: the replica cn=R,cn=LOCALHOST (127.0.0.1:" + std::to_string(slapd_.port()) +
                              ") refused change " + std::to_string(id) +
                              ", the delete of ou=Parent,o=example (result 66: ";
  EXPECT_EQ(lines_holding(output, refusal), 1) << output;
  EXPECT_EQ(lines_holding(output, "serverhost --drop " + std::to_string(id) + " drops it"), 2)
      << "message 70 and the wait's line\n" << output;
  EXPECT_EQ(ServerhostHome::count("SELECT COUNT(*) FROM LDAP_REPL_CHANGE"), 2);
  EXPECT_EQ(home.run(home.command({"--wait", "60"}), &output, 90s), 5) << "again at the next run\n" << output;
  EXPECT_EQ(lines_holding(output, refusal), 1) << output;

  EXPECT_EQ(home.run(home.command({"--queued"}), &output, 60s), 0) << output;
  EXPECT_NE(output.find("queued change " + std::to_string(id) + ": the delete of ou=Parent,o=example, for "
                        "cn=R,cn=LOCALHOST (127.0.0.1:" + std::to_string(slapd_.port()) + ")\n"
                        "queued change " + std::to_string(id + 1) + ": the modify of ou=Parent,o=example, for "
                        "cn=R,cn=LOCALHOST"),
            std::string::npos)
      << output;
  EXPECT_EQ(home.run(home.command({"--drop", "99999", "--wait", "60"}), &output, 90s), 1) << output;
  EXPECT_NE(output.find("serverhost: --drop 99999: no queued change has that number or entry DN"), std::string::npos)
      << output;

  const std::string after = home.path() + "/after.ldif";
  std::ofstream(after) << "dn: cn=After,o=example\nchangetype: add\nobjectClass: inetOrgPerson\ncn: After\nsn: A\n";
  EXPECT_EQ(home.run(home.command({"--drop", std::to_string(id), "--apply", after, "--wait", "60"}), &output, 90s), 0)
      << output;
  EXPECT_NE(output.find("dropped change " + std::to_string(id) + ": the delete of ou=Parent,o=example\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(ServerhostHome::count("SELECT COUNT(*) FROM LDAP_REPL_CHANGE"), 0);
  EXPECT_EQ(replica_values(slapd_.port(), "ou=Parent,o=example", "description"), std::vector<std::string>{"held"});
  EXPECT_EQ(replica_values(slapd_.port(), "cn=After,o=example", "cn"), std::vector<std::string>{"After"});

  // A replica that is down: the wait says once per ten seconds who is owed, and once when
  // it gives up.
  slapd_.halt();
  const std::string late = home.path() + "/late.ldif";
  std::ofstream(late) << "dn: cn=After,o=example\nchangetype: delete\n";
  EXPECT_EQ(home.run(home.command({"--apply", late, "--wait", "12"}), &output, 60s), 3) << output;
  const std::string owed = "the replica cn=R,cn=LOCALHOST (127.0.0.1:" + std::to_string(slapd_.port()) +
                           ") is still owed 1 change; it cannot be reached";
  EXPECT_EQ(lines_holding(output, "serverhost: changes still queued, waiting: " + owed), 1) << output;
  EXPECT_EQ(lines_holding(output, "serverhost: gave up after 12 seconds: " + owed), 1) << output;
  EXPECT_EQ(lines_holding(output, "serverhost: "), 2) << output;
}

// A moddn with newsuperior moves the entry on the replica, also when the move is read
// back from the store; a replica entry moved below cn=localhost is kept so in the store
// and loaded so at the next start. Changes of the entries below cn=localhost the store cannot
// make (moves, renames, a second replica entry of one DN, a delete of an entry with entries
// below it) are refused with the reason, and --apply then ends with status 4 and the count.
TEST_F(Replication, MoveUnderANewSuperior) {
  slapd_.halt();
  ServerhostHome home;
  const std::string changes = home.path() + "/changes.ldif";
  std::ofstream(changes) << "dn: cn=localhost\nchangetype: add\nobjectClass: top\n\n"
                         << "dn: cn=replicas,cn=localhost\nchangetype: add\nobjectClass: top\n\n"
                         << replica_record("cn=r,cn=localhost", slapd_.port())
                         << "dn: cn=r,cn=localhost\nchangetype: moddn\nnewrdn: cn=r\ndeleteoldrdn: 0\n"
                            "newsuperior: cn=replicas,cn=localhost\n\n"
                         << "dn: ou=People,o=example\nchangetype: add\nobjectClass: organizationalUnit\nou: People\n\n"
                         << "dn: cn=Mover,o=example\nchangetype: add\nobjectClass: inetOrgPerson\ncn: Mover\nsn: M\n\n"
                         << "dn: cn=Mover,o=example\nchangetype: moddn\nnewrdn: cn=Moved\ndeleteoldrdn: 1\n"
                            "newsuperior: ou=People,o=example\n";
  std::string output;
  EXPECT_EQ(home.run(home.command({"--apply", changes}), &output, 60s), 0) << output;
  EXPECT_EQ(ServerhostHome::count("SELECT COUNT(*) FROM LDAP_SUFFIX_ENTRY WHERE NDN = 'cn=R,cn=REPLICAS,cn=LOCALHOST'"), 1)
      << output;
  EXPECT_EQ(ServerhostHome::count("SELECT COUNT(*) FROM LDAP_REPL_CHANGE WHERE CHANGE LIKE '%newsuperior:ou=People,o=example%'"), 1);

  ASSERT_TRUE(slapd_.restart()) << slapd_.why();
  EXPECT_EQ(home.run(home.command({"--wait", "60"}), &output, 90s), 0) << output;
  EXPECT_NE(output.find("replica cn=R,cn=REPLICAS,cn=LOCALHOST 127.0.0.1:" + std::to_string(slapd_.port()) + " sent=3"),
            std::string::npos)
      << output;
  EXPECT_EQ(replica_dump(slapd_.port()),
            (std::vector<std::string>{"dn: cn=Moved,ou=People,o=example | cn: Moved | objectClass: inetOrgPerson | sn: M",
                                      "dn: o=example | o: example | objectClass: organization",
                                      "dn: ou=People,o=example | objectClass: organizationalUnit | ou: People"}));

  const std::string refused = home.path() + "/refused.ldif";
  std::ofstream(refused) << "dn: cn=Moved,ou=People,o=example\nchangetype: moddn\nnewrdn: cn=Moved\n"
                            "deleteoldrdn: 0\nnewsuperior: o=nowhere\n\n"
                         << "dn: ou=People,o=example\nchangetype: moddn\nnewrdn: ou=Folk\n"
                            "deleteoldrdn: 0\nnewsuperior: cn=Moved,ou=People,o=example\n\n"
                         << "dn: cn=Moved,ou=People,o=example\nchangetype: moddn\nnewrdn: cn=Moved\n"
                            "deleteoldrdn: 0\nnewsuperior: cn=localhost\n\n"
                         << "dn: cn=x,o=nowhere\nchangetype: delete\n\n"
                         << "dn: cn=replicas,cn=localhost\nchangetype: modrdn\nnewrdn: cn=reps\ndeleteoldrdn: 1\n\n"
                         << "dn: cn=none,cn=localhost\nchangetype: modrdn\nnewrdn: cn=x\ndeleteoldrdn: 1\n\n"
                         << replica_record("cn=r,cn=replicas,cn=localhost", slapd_.port())
                         << "dn: cn=replicas,cn=localhost\nchangetype: delete\n";
  EXPECT_EQ(home.run(home.command({"--apply", refused, "--wait", "60"}), &output, 90s), 4) << output;
  for (const char* shown :
       {"apply moddn cn=Moved,ou=People,o=example backend=2 rc=71\n",
        "the move of cn=Moved,ou=People,o=example is refused: the new superior \"o=nowhere\" lies in no back end\n",
        "apply moddn ou=People,o=example backend=2 rc=53\n",
        "the move of ou=People,o=example is refused: the new superior cn=Moved,ou=People,o=example is the "
        "entry itself or lies below it\n",
        "is refused: the entries below cn=localhost are kept apart",
        "apply delete cn=x,o=nowhere backend=- rc=32\n",
        "the rename of cn=replicas,cn=localhost is refused: the store keeps entries below it and moves "
        "no subtree\n",
        "apply modrdn cn=replicas,cn=localhost backend=2 rc=66\n",
        "the rename of cn=none,cn=localhost is refused: the store holds no such entry\n",
        "the add of cn=r,cn=replicas,cn=localhost is refused: the store holds an entry of that DN\n",
        "apply delete cn=replicas,cn=localhost backend=2 rc=66\n",
        "serverhost: 8 of 8 changes were refused\n"})
    EXPECT_NE(output.find(shown), std::string::npos) << shown << "\n" << output;
  EXPECT_EQ(ServerhostHome::count("SELECT COUNT(*) FROM LDAP_REPL_CHANGE"), 0) << "nothing refused was queued";
  EXPECT_EQ(lines_holding(output, "replica cn=R,cn=REPLICAS,cn=LOCALHOST 127.0.0.1:"), 1)
      << "one replica of that DN\n" << output;
}

// text in base64, as LDIF writes a value after "::".
std::string base64(const std::string& text) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 3) {
    unsigned bits = static_cast<unsigned char>(text[i]) << 16;
    if (i + 1 < text.size()) bits |= static_cast<unsigned char>(text[i + 1]) << 8;
    if (i + 2 < text.size()) bits |= static_cast<unsigned char>(text[i + 2]);
    out += alphabet[bits >> 18];
    out += alphabet[(bits >> 12) & 63];
    out += i + 1 < text.size() ? alphabet[(bits >> 6) & 63] : '=';
    out += i + 2 < text.size() ? alphabet[bits & 63] : '=';
  }
  return out;
}

// An LDIF line folded as other directories export it: 76 columns, then 75 after a blank.
std::string folded(const std::string& line) {
  std::string out = line.substr(0, 76);
  for (std::size_t i = 76; i < line.size(); i += 75) out += "\n " + line.substr(i, 75);
  return out + "\n";
}

// Changes whose stored text folds at column 76 and at its multiples, values with blanks at
// their ends, a line feed and a blank inside, binary folded base64; a modify that names
// attributes in several blocks (one twice replaced, one added, deleted and added again, one
// deleted whole); renames of an entry with an entry below it, keeping the old RDN, and under
// the parent it already has.
std::string folded_and_renamed_changes() {
  std::string photo;
  for (int i = 0; i < 200; ++i) photo += static_cast<char>((i * 37) & 0xff);
  std::ostringstream o;
  o << "dn: ou=Top,o=example\nchangetype: add\nobjectClass: organizationalUnit\nou: Top\n\n"
    << "dn: cn=Fold,ou=Top,o=example\nchangetype: add\nobjectClass: inetOrgPerson\ncn: Fold\nsn: F\n"
    << folded("description: " + std::string(63, 'a')) << folded("description: " + std::string(138, 'b'))
    << folded("description: " + std::string(213, 'c')) << folded("description: " + std::string(64, 'd'))
    << "title:: " << base64("ends with space ") << "\n"
    << folded("jpegPhoto:: " + base64(photo)) << "description:: " << base64("line one\n two") << "\n"
    << "telephoneNumber: 123\n\n"
    << "dn: cn=Fold,ou=Top,o=example\nchangetype: modify\n"
    << "add: description\n" << folded("description: " + std::string(300, 'e')) << "-\n"
    << "replace: title\ntitle:: " << base64(" lead and trail ") << "\n-\n"
    << "delete: description\ndescription: " << std::string(63, 'a') << "\n-\n"
    << "delete: telephoneNumber\n-\n"
    << "replace: sn\nsn: one\n-\nreplace: sn\nsn: two\n-\n"
    << "add: mail\nmail: a@x\n-\ndelete: mail\nmail: a@x\n-\nadd: mail\nmail: a@x\n-\n\n"
    << "dn: cn=Child,cn=Fold,ou=Top,o=example\nchangetype: add\nobjectClass: inetOrgPerson\ncn: Child\nsn: C\n\n"
    << "dn: cn=Fold,ou=Top,o=example\nchangetype: modrdn\nnewrdn: cn=Folded\ndeleteoldrdn: 0\n\n"
    << "dn: cn=Folded,ou=Top,o=example\nchangetype: moddn\nnewrdn: cn=Refolded\ndeleteoldrdn: 1\n"
       "newsuperior: ou=Top,o=example\n";
  return o.str();
}

// The changes above reach a replica as ldapmodify leaves a reference slapd, whether they
// are read back from the store (queued while the replica was down) or sent at once.
TEST_F(Replication, FoldedValuesAndRepeatedAttributesArriveAsAReferenceHasThem) {
  SlapdServer reference;
  ASSERT_TRUE(reference.start("dn: o=example\nobjectClass: organization\no: example\n")) << reference.why();
  TempDir scratch{"lda-repl-reference"};
  const std::string ldif = scratch.path() + "/changes.ldif";
  std::ofstream(ldif) << folded_and_renamed_changes();
  const std::string command = "ldapmodify -x -H ldap://127.0.0.1:" + std::to_string(reference.port()) +
                              " -D '" + SlapdServer::kAdminDN + "' -w " + SlapdServer::kAdminPassword +
                              " -f " + ldif + " >" + scratch.path() + "/ldapmodify.out 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::vector<std::string> expected = replica_dump(reference.port());
  for (const bool stored : {true, false}) {
    ServerhostHome home;
    SlapdServer replica;
    ASSERT_TRUE(replica.start("dn: o=example\nobjectClass: organization\no: example\n")) << replica.why();
    if (stored) replica.halt();
    const std::string changes = home.path() + "/changes.ldif";
    std::ofstream(changes) << "dn: cn=localhost\nchangetype: add\nobjectClass: top\n\n"
                           << replica_record("cn=r,cn=localhost", replica.port())
                           << folded_and_renamed_changes();
    std::string output;
    if (stored) {
      EXPECT_EQ(home.run(home.command({"--apply", changes}), &output, 60s), 0) << output;
      ASSERT_TRUE(replica.restart()) << replica.why();
      EXPECT_EQ(home.run(home.command({"--wait", "30"}), &output, 60s), 0) << output;
    } else {
      EXPECT_EQ(home.run(home.command({"--apply", changes, "--wait", "30"}), &output, 60s), 0) << output;
    }
    EXPECT_EQ(output.find("failed"), std::string::npos) << output;
    EXPECT_EQ(replica_dump(replica.port()), expected) << (stored ? "read back from the store" : "sent at once");
    replica.stop();
  }
  reference.stop();
}

// A replica that accepts the connection and never answers: --wait's limit holds (the
// thread waiting on the bind's answer is ended, not waited for until its 30 seconds pass),
// and so does the end of --apply without --wait; the change stays queued.
TEST_F(Replication, WaitLimitHoldsAgainstAReplicaThatNeverAnswers) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  socklen_t length = sizeof(address);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);
  ServerhostHome home;
  const std::string changes = home.path() + "/changes.ldif";
  std::ofstream(changes) << "dn: cn=localhost\nchangetype: add\nobjectClass: top\n\n"
                         << replica_record("cn=r,cn=localhost", port)
                         << "dn: cn=Wait,o=example\nchangetype: add\nobjectClass: inetOrgPerson\ncn: Wait\nsn: W\n";
  std::string output;
  EXPECT_EQ(home.run(home.command({"--apply", changes, "--wait", "2"}), &output, 20s), 3) << output;
  EXPECT_NE(output.find("serverhost: gave up after 2 seconds: the replica cn=R,cn=LOCALHOST (127.0.0.1:" +
                        std::to_string(port) + ") is still owed 1 change"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("did not answer"), std::string::npos) << "the shutdown is no failure of the replica's\n"
                                                              << output;
  const std::string more = home.path() + "/more.ldif";
  std::ofstream(more) << "dn: cn=Wait,o=example\nchangetype: modify\nreplace: sn\nsn: V\n-\n";
  for (int round = 0; round < 3; ++round)
    EXPECT_EQ(home.run(home.command({"--apply", more}), &output, 20s), 0) << output;
  EXPECT_EQ(ServerhostHome::count("SELECT COUNT(*) FROM LDAP_REPL_CHANGE"), 4);
  close(listener);
}

// The queues live in the store: serverhost that replicates without --start holds the
// store's lock as --start does. While a restore of the home has not finished, or a load
// holds the store alone, --apply and --wait are refused with the reason and nothing is
// queued; afterwards the same changes go.
TEST_F(Replication, ReplicationIsRefusedDuringARestoreOrALoad) {
  ServerhostHome home;
  const std::string changes = home.path() + "/changes.ldif";
  std::ofstream(changes) << "dn: cn=localhost\nchangetype: add\nobjectClass: top\n\n"
                         << replica_record("cn=r,cn=localhost", slapd_.port())
                         << "dn: cn=Late,o=example\nchangetype: add\nobjectClass: inetOrgPerson\ncn: Late\nsn: L\n";
  std::filesystem::create_directories(home.path() + "/var/ldap");
  const std::string journal = home.path() + "/var/ldap/restore.journal";
  std::ofstream(journal) << "#Restore journal#\n";
  std::string output;
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{"--apply", changes}, std::vector<std::string>{"--wait", "2"},
        std::vector<std::string>{"--start", "--apply", changes, "--wait", "2"}}) {
    EXPECT_EQ(home.run(home.command(options), &output, 60s), 80) << output;
    EXPECT_NE(output.find("a restore of this home has not finished (" + journal + ")"), std::string::npos)
        << output;
  }
  std::filesystem::remove(journal);
  {
    const auto load = lda::store::lock_store_database(
        lda::store::database_path("LDAPQUARN", "ldapquarn"), lda::store::StoreWriter::load);
    ASSERT_TRUE(load.has_value());
    EXPECT_EQ(home.run(home.command({"--apply", changes}), &output, 60s), 80) << output;
    EXPECT_EQ(output.find("apply "), std::string::npos) << output;
  }
  EXPECT_LE(ServerhostHome::count("SELECT COUNT(*) FROM LDAP_REPL_CHANGE"), 0);
  EXPECT_EQ(replica_values(slapd_.port(), "cn=Late,o=example", "cn"), std::vector<std::string>{"<absent>"});
  EXPECT_EQ(home.run(home.command({"--apply", changes, "--wait", "30"}), &output, 60s), 0) << output;
  EXPECT_EQ(replica_values(slapd_.port(), "cn=Late,o=example", "cn"), std::vector<std::string>{"Late"});
}

// A rename read back from the store after a restart is the rename that was made: a new RDN
// holding a line end and what looks like a line of its own moves nothing elsewhere.
TEST_F(Replication, StoredRenameWithALineEndInItsRdnIsTheOneMade) {
  slapd_.halt();
  ServerhostHome home;
  const std::string changes = home.path() + "/changes.ldif";
  std::ofstream(changes) << "dn: cn=localhost\nchangetype: add\nobjectClass: top\n\n"
                         << replica_record("cn=r,cn=localhost", slapd_.port())
                         << "dn: ou=Stay,o=example\nchangetype: add\nobjectClass: organizationalUnit\nou: Stay\n\n"
                         << "dn: cn=Mover,ou=Stay,o=example\nchangetype: add\nobjectClass: inetOrgPerson\ncn: Mover\nsn: M\n\n"
                         << "dn: cn=Mover,ou=Stay,o=example\nchangetype: modrdn\nnewrdn:: "
                         << base64("cn=M\nnewsuperior:o=example") << "\ndeleteoldrdn: 1\n";
  std::string output;
  EXPECT_EQ(home.run(home.command({"--apply", changes}), &output, 60s), 0) << output;
  ASSERT_TRUE(slapd_.restart()) << slapd_.why();
  EXPECT_EQ(home.run(home.command({"--wait", "30"}), &output, 60s), 0) << output;
  EXPECT_EQ(replica_dump(slapd_.port()),
            (std::vector<std::string>{
                "dn: cn=M\nnewsuperior:o\\3Dexample,ou=Stay,o=example | cn: M\nnewsuperior:o=example | "
                "objectClass: inetOrgPerson | sn: M",
                "dn: o=example | o: example | objectClass: organization",
                "dn: ou=Stay,o=example | objectClass: organizationalUnit | ou: Stay"}));
}

// Values that hold zero bytes go to a running replica whole.
TEST_F(Replication, BinaryValuesReachARunningReplicaWhole) {
  ServerhostHome home;
  const std::string changes = home.path() + "/changes.ldif";
  std::ofstream(changes) << "dn: cn=localhost\nchangetype: add\nobjectClass: top\n\n"
                         << replica_record("cn=r,cn=localhost", slapd_.port())
                         << "dn: cn=Bin,o=example\nchangetype: add\nobjectClass: inetOrgPerson\ncn: Bin\nsn: B\n"
                            "description:: QUIAQ0Q=\n\n"
                         << "dn: cn=Bin,o=example\nchangetype: modify\nreplace: sn\nsn:: WgBa\n-\n";
  std::string output;
  EXPECT_EQ(home.run(home.command({"--apply", changes, "--wait", "60"}), &output, 90s), 0) << output;
  EXPECT_EQ(replica_values(slapd_.port(), "cn=Bin,o=example", "description"),
            std::vector<std::string>{std::string("AB\0CD", 5)});
  EXPECT_EQ(replica_values(slapd_.port(), "cn=Bin,o=example", "sn"), std::vector<std::string>{std::string("Z\0Z", 3)});
}

}  // namespace

// A replica that binds with GSSAPI: the thread gets a ticket for its bind DN from a test
// realm's KDC through the Kerberos plug-in and binds to slapd's "ldap" service on the
// replica host, which slapd maps to the entry allowed to write.
class GssapiReplication : public Replication {
 protected:
  static constexpr const char* kPassword = "Replica-pass-9";

  void SetUp() override {
    ASSERT_TRUE(realm_.create(kdc_dir_.path(), "LDA.TEST", {"127.0.0.1"}));
    const std::string keytab = kdc_dir_.path() + "/slapd.keytab";
    for (const std::string& query : {"addprinc -pw " + std::string(kPassword) + " replicator",
                                     std::string("addprinc -randkey ldap/127.0.0.1"),
                                     "ktadd -k " + keytab + " ldap/127.0.0.1"})
      ASSERT_TRUE(realm_.admin(query)) << query;
    ASSERT_TRUE(realm_.start()) << "the KDC did not start";
    std::filesystem::create_directories(kdc_dir_.path() + "/sasl2");
    setenv("KRB5_KTNAME", ("FILE:" + keytab).c_str(), 1);
    setenv("SASL_CONF_PATH", (kdc_dir_.path() + "/sasl2").c_str(), 1);
    slapd_settings_ = "sasl-host 127.0.0.1\n"
                      "authz-regexp \"^uid=replicator,cn=gssapi,cn=auth$\" \"" +
                      std::string(SlapdServer::kAdminDN) + "\"\n";
    ASSERT_EQ(ldap_krb_set_plugin(krbsasl_path().c_str()), 0);
    Replication::SetUp();
  }

  static std::string krbsasl_path() {
    const char* home = std::getenv("LDA_STAGE_HOME");
    return std::string(home != nullptr ? home : ".") + "/lib/libkrbsasl.so";
  }

  int add_gssapi_replica(const std::string& dn, const char* password) {
    Mods m;
    m.add(LDAP_MOD_ADD, "objectClass", {"top", "replicaObject"})
        .add(LDAP_MOD_ADD, "replicaHost", {"127.0.0.1"})
        .add(LDAP_MOD_ADD, "replicaPort", {std::to_string(slapd_.port())})
        .add(LDAP_MOD_ADD, "replicaBindMethod", {"GSSAPI"})
        .add(LDAP_MOD_ADD, "replicaBindDn", {"cn=replicator"})
        .add(LDAP_MOD_ADD, "replicaCredentials", {password});
    return AddAddChangeEntry(be_, nullptr, &op_, dn.c_str(), m.get());
  }

  TempDir kdc_dir_{"lda-repl-kdc"};
  test_kdc::Realm realm_;
};

TEST_F(GssapiReplication, ReplicaBoundWithGssapiReceivesTheChange) {
  ASSERT_EQ(add_gssapi_replica("cn=r1,cn=localhost", kPassword), 0);
  ASSERT_EQ(add_person("alice"), 0);
  ASSERT_TRUE(repl_wait_empty(20s)) << "see " << slapd_.directory();
  EXPECT_EQ(replica_values(slapd_.port(), "cn=alice,o=example", "cn"), std::vector<std::string>{"alice"});
  EXPECT_EQ(stored_changes(), 0);
}

TEST_F(GssapiReplication, WrongKerberosPasswordKeepsTheChangeUntilFixed) {
  repl_set_pause_observer(record_pause);
  ASSERT_EQ(add_gssapi_replica("cn=r1,cn=localhost", "not-the-password"), 0);
  ASSERT_EQ(add_person("bob"), 0);
  EXPECT_FALSE(repl_wait_empty(1s)) << "a refused ticket is a failure, not a send";
  EXPECT_GE(message_count(70), 1);
  EXPECT_EQ(replica_values(slapd_.port(), "cn=bob,o=example", "cn"), std::vector<std::string>{"<absent>"});

  Mods fix;
  fix.add(LDAP_MOD_REPLACE, "replicaCredentials", {kPassword});
  ASSERT_EQ(AddModifyChangeEntry(be_, nullptr, &op_, "cn=r1,cn=localhost", fix.get(), nullptr), 0);
  ASSERT_TRUE(repl_wait_empty(20s));
  EXPECT_EQ(replica_values(slapd_.port(), "cn=bob,o=example", "cn"), std::vector<std::string>{"bob"});
}

// ldapmodify against a reference slapd with a change file: its exit status; its output in
// *output when given.
int ldapmodify(const SlapdServer& server, const std::string& file, const std::string& options,
               std::string* output = nullptr) {
  const std::string out = file + ".ldapmodify";
  const std::string command = "ldapmodify -x " + options + " -H ldap://127.0.0.1:" + std::to_string(server.port()) +
                              " -D '" + SlapdServer::kAdminDN + "' -w " + SlapdServer::kAdminPassword + " -f " +
                              file + " >" + out + " 2>&1";
  const int status = std::system(command.c_str());
  if (output != nullptr) {
    std::ifstream in(out);
    output->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A text with every line feed made CR LF.
std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// Change files as ldapmodify users write them reach a replica as ldapmodify leaves a
// reference: control lines before the changetype (ManageDsaIT and a non-critical control
// go, an unknown critical control is refused naming it and nothing of it is queued),
// increment, CR LF line ends (the "-" and the empty line with a CR too) with folded
// lines. A malformed record is named by its physical line (folded and comment lines
// counted, as ldapmodify counts them without folds), the records before it applied and
// how many were not said. What the home's schema refuses (a required attribute missing, an
// undefined type or option) is refused naming the record, and never queued.
TEST_F(Replication, ChangeFilesAreReadAsLdapmodifyReadsThem) {
  const std::string nis = "include /etc/ldap/schema/nis.schema\n";
  const std::string base = "dn: o=example\nobjectClass: organization\no: example\n";
  SlapdServer reference;
  SlapdServer replica;
  ASSERT_TRUE(reference.start(base, nis)) << reference.why();
  ASSERT_TRUE(replica.start(base, nis)) << replica.why();
  ServerhostHome home;
  const std::string setup = home.path() + "/setup.ldif";
  std::ofstream(setup) << "dn: cn=localhost\nchangetype: add\nobjectClass: top\n\n"
                       << replica_record("cn=r,cn=localhost", replica.port());
  std::string output;
  ASSERT_EQ(home.run(home.command({"--apply", setup}), &output, 60s), 0) << output;
  struct Case {
    const char* name;
    std::string ldif;
    int status;          // serverhost's exit status
    const char* shown;   // what serverhost says, "" for nothing
  };
  const std::string entries =
      "dn: cn=rs2,o=example\nchangetype: add\nobjectClass: inetOrgPerson\ncn: rs2\nsn: R\n\n"
      "dn: cn=num,o=example\nchangetype: add\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\ncn: num\n"
      "sn: N\nuid: num\nuidNumber: 5\ngidNumber: 1\nhomeDirectory: /home/num\n";
  const Case cases[] = {
      {"entries", entries, 0, ""},
      {"control lines",
       "dn: cn=rs2,o=example\ncontrol: 2.16.840.1.113730.3.4.2 true\nchangetype: delete\n\n"
       "dn: cn=num,o=example\ncontrol: 1.2.3.4 false\nchangetype: modify\nreplace: sn\nsn: M\n-\n\n"
       "dn: cn=num,o=example\ncontrol: 1.2.3.5\nchangetype: modify\nreplace: title\ntitle: t\n-\n\n"
       "dn: cn=num,o=example\ncontrol: 1.2.3.4 true: c29tZQ==\nchangetype: modify\nreplace: sn\nsn: refused\n-\n",
       4, "serverhost: the modify of cn=num,o=example (line 19) is refused: the critical control 1.2.3.4 is not one "
          "serverhost implements\n"},
      {"a required attribute missing",
       "dn: cn=nosn,o=example\nchangetype: add\nobjectClass: inetOrgPerson\ncn: nosn\n", 4,
       "serverhost: the add of cn=nosn,o=example (line 1) is refused: the attribute sn that its object classes "
       "require is missing\n"},
      {"an undefined type", "dn: cn=num,o=example\nchangetype: modify\nadd: frob\nfrob: x\n-\n", 4,
       "serverhost: the modify of cn=num,o=example (line 1) is refused: the attribute type frob is not defined in "
       "the schema\n"},
      {"an undefined option",
       "\n\ndn: cn=num,o=example\nchangetype: modify\nadd: description;x-opt\ndescription;x-opt: x\n-\n", 4,
       "serverhost: the modify of cn=num,o=example (line 3) is refused: the option x-opt of description is not "
       "defined in the schema\n"},
      {"increment", "dn: cn=num,o=example\nchangetype: modify\nincrement: uidNumber\nuidNumber: 3\n-\n", 0, ""},
      {"CR LF and folds",
       crlf("dn: cn=num,o=example\nchangetype: modify\nreplace: description\ndescription: fol\n ded\n-\n"
            "add: mail\nmail: n@example.org\n-\n\ndn: cn=crlf,o=example\nchangetype: add\nobjectClass: inetOrgPerson\n"
            "cn: crlf\nsn: C\n"),
       0, ""},
      {"a bad line after folds and a folded comment",
       "dn: cn=f1,o=example\nchangetype: add\nobjectClass: inetOrgPerson\ncn: f1\nsn: S\ndescription: a\n b\n c\n\n"
       "# comment\n  folded comment\ndn: cn=f1,o=example\nchangetype: modify\nreplace: sn\nsn: T\n-\nfrob\n\n"
       "dn: cn=f1,o=example\nchangetype: delete\n",
       1, "line 17: a line without \":\" or with a bad base64 value\nserverhost: 1 record was applied before it; 2 "
          "records were not applied\n"},
      {"a value of another attribute, CR LF",
       crlf("dn: cn=f2,o=example\nchangetype: add\nobjectClass: inetOrgPerson\ncn: f2\nsn: S\n\n"
            "dn: cn=f2,o=example\nchangetype: modify\nreplace: sn\nsn: T\n-\nreplace: cn\nsn: x\n-\n"),
       1, "line 13: the value of sn stands in the block of cn\n"},
  };
  std::string reference_output;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = home.path() + "/case.ldif";
    std::ofstream(file, std::ios::binary) << c.ldif;
    ldapmodify(reference, file, c.status == 4 ? "-c" : "", &reference_output);
    EXPECT_EQ(home.run(home.command({"--apply", file, "--wait", "60"}), &output, 90s), c.status) << output;
    if (*c.shown != '\0') {
      EXPECT_NE(output.find(c.shown), std::string::npos) << output;
    }
    EXPECT_EQ(replica_dump(replica.port()), replica_dump(reference.port())) << reference_output << output;
  }
  EXPECT_EQ(ServerhostHome::count("SELECT COUNT(*) FROM LDAP_REPL_CHANGE"), 0);
  EXPECT_EQ(replica_values(replica.port(), "cn=num,o=example", "uidNumber"), std::vector<std::string>{"8"});
  EXPECT_EQ(replica_values(replica.port(), "cn=num,o=example", "description"), std::vector<std::string>{"folded"});
  EXPECT_NE(reference_output.find("line 13"), std::string::npos) << "ldapmodify counts so too\n" << reference_output;
  replica.stop();
  reference.stop();
}

// What goes wrong one step aside from a plain run, each against stock slapd replicas and
// ending with every replica as ldapmodify leaves a reference (or the refusal said, and a
// later change arriving), and --wait returning:
// - two runs at once, a replica down then up: one process sends a replica its queue, the
//   other waits for it and takes over, so the replicas end with the later change;
// - a replica entry renamed after it was sent changes: what it was sent goes with it;
// - the last replica entry deleted with a change queued: the change goes, and a replica
//   added later is sent only what is queued after it;
// - first answers 68, 20 and 16, a move under a superior the replica lacks: refusals in the
//   replica's own words, dropped with --drop, after which a later change of the same entry
//   arrives.
TEST_F(Replication, OneStepAsideEndsAsTheReferenceDoes) {
  const std::string base = "dn: o=example\nobjectClass: organization\no: example\n";
  const std::string person = "objectClass: inetOrgPerson\nsn: S\n";
  const auto write = [](const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    return path;
  };
  const auto settle = [](SlapdServer& server, const std::vector<std::string>& files, const char* options) {
    for (const std::string& f : files) ldapmodify(server, f, options);
    return replica_dump(server.port());
  };
  std::string output;
  const std::string header = "dn: cn=localhost\nchangetype: add\nobjectClass: top\n\n";

  const auto two_runs_at_once = [&] {
    SlapdServer a, b, reference;
    ASSERT_TRUE(a.start(base) && b.start(base) && reference.start(base));
    b.halt();
    ServerhostHome home;
    const std::string entry = write(home.path() + "/entry.ldif",
                                    "dn: cn=T,o=example\nchangetype: add\ncn: T\n" + person);
    const std::string first = write(home.path() + "/first.ldif",
                                    "dn: cn=T,o=example\nchangetype: modify\nreplace: title\ntitle: first\n-\n");
    const std::string second = write(home.path() + "/second.ldif",
                                     "dn: cn=T,o=example\nchangetype: modify\nreplace: title\ntitle: second\n-\n");
    const std::string setup = write(home.path() + "/setup.ldif", header + replica_record("cn=a,cn=localhost", a.port()) +
                                                                     replica_record("cn=b,cn=localhost", b.port()));
    ASSERT_EQ(home.run(home.command({"--apply", setup}), &output, 60s), 0) << output;
    ASSERT_EQ(home.run(home.command({"--apply", entry}), &output, 60s), 0) << output;
    const pid_t run1 = home.spawn(home.command({"--apply", first, "--wait", "120"}), home.path() + "/run1.out");
    for (int i = 0; i < 600 && replica_values(a.port(), "cn=T,o=example", "title") != std::vector<std::string>{"first"};
         ++i)
      std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(b.restart()) << b.why();
    EXPECT_EQ(home.run(home.command({"--apply", second, "--wait", "120"}), &output, 150s), 0) << output;
    int status = 0;
    ASSERT_EQ(waitpid(run1, &status, 0), run1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::vector<std::string> expected = settle(reference, {entry, first, second}, "");
    EXPECT_EQ(replica_dump(a.port()), expected);
    EXPECT_EQ(replica_dump(b.port()), expected);
    EXPECT_EQ(ServerhostHome::count("SELECT COUNT(*) FROM LDAP_REPL_CHANGE"), 0);
  };

  const auto renamed_replica_entry = [&] {
    SlapdServer a, b, reference;
    ASSERT_TRUE(a.start(base) && b.start(base) && reference.start(base));
    b.halt();
    ServerhostHome home;
    const std::string entry = write(home.path() + "/entry.ldif", "dn: cn=U,o=example\nchangetype: add\ncn: U\n" + person);
    const std::string setup = write(home.path() + "/setup.ldif", header + replica_record("cn=a,cn=localhost", a.port()) +
                                                                     replica_record("cn=b,cn=localhost", b.port()));
    ASSERT_EQ(home.run(home.command({"--apply", setup}), &output, 60s), 0) << output;
    EXPECT_EQ(home.run(home.command({"--apply", entry, "--wait", "3"}), &output, 60s), 3) << "b is down\n" << output;
    EXPECT_EQ(ServerhostHome::count("SELECT COUNT(*) FROM LDAP_REPL_SENT WHERE REPLICA = 'cn=A,cn=LOCALHOST'"), 1);
    const std::string rename = write(home.path() + "/rename.ldif",
                                     "dn: cn=a,cn=localhost\nchangetype: modrdn\nnewrdn: cn=a2\ndeleteoldrdn: 1\n");
    ASSERT_EQ(home.run(home.command({"--apply", rename}), &output, 60s), 0) << output;
    EXPECT_EQ(ServerhostHome::count("SELECT COUNT(*) FROM LDAP_REPL_SENT WHERE REPLICA = 'cn=A2,cn=LOCALHOST'"), 1);
    ASSERT_TRUE(b.restart()) << b.why();
    EXPECT_EQ(home.run(home.command({"--wait", "60"}), &output, 90s), 0) << output;
    EXPECT_NE(output.find("replica cn=A2,cn=LOCALHOST 127.0.0.1:" + std::to_string(a.port()) + " sent=0"),
              std::string::npos)
        << output;
    const std::vector<std::string> expected = settle(reference, {entry}, "");
    EXPECT_EQ(replica_dump(a.port()), expected);
    EXPECT_EQ(replica_dump(b.port()), expected);
  };

  const auto last_replica_deleted = [&] {
    SlapdServer r, later, reference;
    ASSERT_TRUE(r.start(base) && later.start(base) && reference.start(base));
    r.halt();
    ServerhostHome home;
    const std::string old_entry = write(home.path() + "/old.ldif", "dn: cn=Old,o=example\nchangetype: add\ncn: Old\n" + person);
    const std::string setup = write(home.path() + "/setup.ldif", header + replica_record("cn=r,cn=localhost", r.port()));
    ASSERT_EQ(home.run(home.command({"--apply", setup}), &output, 60s), 0) << output;
    ASSERT_EQ(home.run(home.command({"--apply", old_entry}), &output, 60s), 0) << output;
    EXPECT_EQ(ServerhostHome::count("SELECT COUNT(*) FROM LDAP_REPL_CHANGE"), 1);
    const std::string remove = write(home.path() + "/remove.ldif", "dn: cn=r,cn=localhost\nchangetype: delete\n");
    EXPECT_EQ(home.run(home.command({"--apply", remove, "--wait", "5"}), &output, 60s), 0) << output;
    EXPECT_EQ(ServerhostHome::count("SELECT COUNT(*) FROM LDAP_REPL_CHANGE"), 0) << "owed by nobody";
    const std::string new_entry = write(home.path() + "/new.ldif", "dn: cn=New,o=example\nchangetype: add\ncn: New\n" + person);
    const std::string added = write(home.path() + "/added.ldif", replica_record("cn=later,cn=localhost", later.port()));
    ASSERT_EQ(home.run(home.command({"--apply", old_entry}), &output, 60s), 0) << "queued with no replica\n" << output;
    ASSERT_EQ(home.run(home.command({"--apply", added}), &output, 60s), 0) << output;
    EXPECT_EQ(home.run(home.command({"--apply", new_entry, "--wait", "60"}), &output, 90s), 0) << output;
    EXPECT_EQ(replica_dump(later.port()), settle(reference, {new_entry}, "")) << "only what was queued after it";
  };

  const auto first_answers_refused = [&] {
    const std::string seeded = base + "\ndn: cn=Dup,o=example\nobjectClass: inetOrgPerson\ncn: Dup\nsn: Seed\n\n"
                                      "dn: cn=Val,o=example\nobjectClass: inetOrgPerson\ncn: Val\nsn: S\n";
    SlapdServer r, reference;
    ASSERT_TRUE(r.start(seeded) && reference.start(seeded));
    ServerhostHome home;
    const std::string setup = write(home.path() + "/setup.ldif", header + replica_record("cn=r,cn=localhost", r.port()));
    ASSERT_EQ(home.run(home.command({"--apply", setup}), &output, 60s), 0) << output;
    const std::string refused = write(
        home.path() + "/refused.ldif",
        "dn: cn=Dup,o=example\nchangetype: add\nobjectClass: inetOrgPerson\ncn: Dup\nsn: Other\n\n"
        "dn: cn=Val,o=example\nchangetype: modify\ndelete: description\ndescription: never\n-\nreplace: sn\nsn: T\n-\n\n"
        "dn: cn=Val,o=example\nchangetype: modify\nadd: sn\nsn: S\n-\n\n"
        "dn: cn=Other,o=example\nchangetype: add\ncn: Other\n" + person + "\n"
        "dn: cn=Other,o=example\nchangetype: moddn\nnewrdn: cn=Other\ndeleteoldrdn: 0\nnewsuperior: ou=Nowhere,o=example\n");
    EXPECT_EQ(home.run(home.command({"--apply", refused, "--wait", "60"}), &output, 90s), 5) << output;
    for (const char* why : {", the add of cn=Dup,o=example (result 68: ", ", the modify of cn=Val,o=example (result 16: ",
                            ", the rename of cn=Other,o=example (result 32: No such object, new superior not found)"})
      EXPECT_EQ(lines_holding(output, why), 2) << "message 70 and the wait's line: " << why << "\n" << output;
    EXPECT_EQ(replica_values(r.port(), "cn=Other,o=example", "cn"), std::vector<std::string>{"Other"});
    const int first = ServerhostHome::count("SELECT MIN(ID) FROM LDAP_REPL_CHANGE");
    EXPECT_EQ(ServerhostHome::count("SELECT COUNT(*) FROM LDAP_REPL_CHANGE"), 4) << "the 20 waits behind the 16";
    const std::string later = write(home.path() + "/later.ldif",
                                    "dn: cn=Val,o=example\nchangetype: modify\nreplace: sn\nsn: Later\n-\n");
    EXPECT_EQ(home.run(home.command({"--drop", std::to_string(first), "--drop", "cn=VAL, o=example", "--drop",
                                     "cn=Other,o=example", "--apply", later, "--wait", "60"}),
                       &output, 90s),
              0)
        << output;
    EXPECT_EQ(lines_holding(output, "dropped change "), 4) << output;
    EXPECT_EQ(replica_dump(r.port()), settle(reference, {refused, later}, "-c"));
  };

  const std::pair<const char*, std::function<void()>> table[] = {
      {"two runs at once", two_runs_at_once},
      {"a renamed replica entry", renamed_replica_entry},
      {"the last replica deleted", last_replica_deleted},
      {"first answers 68, 20 and 16", first_answers_refused}};
  for (const auto& [name, run] : table) {
    SCOPED_TRACE(name);
    run();
  }
}
