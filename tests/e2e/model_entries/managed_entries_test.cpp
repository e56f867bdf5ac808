// Directory entries, suffixes, LDIF backup and restore and the error log against a real
// managed slapd: every test starts the server through srvadmin in a temporary home and
// stops it by its pid.
#include <gtest/gtest.h>
#include <ldap.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

#include "connection.h"
#include "database.h"
#include "logs.h"
#include "loopback.h"
#include "managed_home.h"
#include "server.h"
#include "srvadmin.h"
#include "ssl.h"
#include "user.h"
#include "wellknown.h"

namespace {

using Values = std::vector<std::string>;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ManagedEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/sbin/slapd", X_OK) != 0) GTEST_SKIP() << "no /usr/sbin/slapd";
    const char* stage = std::getenv("LDA_STAGE_HOME");
    ASSERT_NE(stage, nullptr);
    ::setenv("NLSPATH", (std::string(stage) + "/nls/msg/enus1252/%N").c_str(), 1);
    home_ = std::make_unique<ManagedHome>();
    // The sample configuration's administrator signs on.
    ::setenv("REMOTE_USER", "cn=root", 1);
    ::setenv("HTTP_PW", "secret", 1);
    freshRequest();
  }
  void TearDown() override {
    freshRequest();
    home_.reset();
  }

  // What a new request would see: no singletons from before.
  static void freshRequest() {
    LDAConnectionToLDAP::theConnection_delete();
    LDAConnectionToCFG::theCFGConnection_delete();
    LDAUser::resetForTesting();
    LDAServer::resetForTesting();
    LDASSL::resetForTesting();
    LDADatabase::resetForTesting();
    LDAErrorLog::resetForTesting();
    LDAAuditLog::resetForTesting();
  }

  void start() {
    ASSERT_EQ(slapd_start(), 0);
    ASSERT_TRUE(home_->wait_for_state(SLAPD_RUNNING))
        << slurp(home_->path() + "/var/ldap/slapd.errors");
    freshRequest();
  }
  void stop() {
    ASSERT_EQ(slapd_stop(), 0);
    ASSERT_TRUE(home_->wait_for_state(SLAPD_STOPPED));
    freshRequest();
  }

  // SSL only, with the key database etc/server.p12 (password "kdb-pass") and its
  // certificate "server-cert".
  static void sslOnlyWithTheKeyDatabase() {
    ASSERT_EQ(slapd_set_ssl_keyring_name("/etc/server.p12"), 0);
    ASSERT_EQ(slapd_set_ssl_certificate("server-cert"), 0);
    ASSERT_EQ(slapd_set_ssl_keyring_pw("kdb-pass"), 0);
    ASSERT_EQ(slapd_set_secure_portnum(loopback::free_port()), 0);
    ASSERT_EQ(slapd_set_security(SLAPD_SECURITY_SSL_ONLY), 0);
  }

  // An entry to be written over LDAP.
  static LDADirEntry newEntry(const std::string& dn, const Values& classes,
                              const std::vector<std::pair<std::string, std::string>>& values) {
    LDADirEntry entry(dn);
    entry.add_set_attribute("objectClass", LDADirAttrValues(classes));
    for (const auto& [name, value] : values) entry.add_set_attribute(name, LDADirAttrValues(value));
    return entry;
  }

  std::unique_ptr<ManagedHome> home_;
};

TEST_F(ManagedEntries, SuffixAddedTwiceAndDirectoryData) {
  LDADatabase* db = LDADatabase::theDatabase();
  db->addSuffix("o=Test Co");
  EXPECT_THROW(db->addSuffix("o=Test Co"), LDAPSuffixExists);
  EXPECT_THROW(db->addSuffix("O=test co"), LDAPSuffixExists);
  std::set<std::string> suffixes;
  db->getSuffixes(suffixes, false, true);
  EXPECT_EQ(suffixes.count("o=Test Co"), 1u);
  EXPECT_EQ(suffixes.count("cn=localhost"), 0u);

  LDASuffix suffix("o=Test Co");
  EXPECT_EQ(suffix.contains_directory_data(), 2);  // stopped

  start();
  suffixes.clear();
  LDADatabase::theDatabase()->getSuffixes(suffixes, true, true);
  EXPECT_EQ(suffixes.count("o=Test Co"), 1u);
  EXPECT_EQ(suffixes.count("cn=localhost"), 1u);
  EXPECT_EQ(LDASuffix("o=Test Co").contains_directory_data(), 1);  // no entry yet

  LDADirEntry top = newEntry("o=Test Co", {"top", "organization"}, {{"o", "Test Co"}});
  ASSERT_TRUE(top.create_entry());
  EXPECT_EQ(LDASuffix("o=Test Co").contains_directory_data(), 0);
  EXPECT_TRUE(LDADirEntry("o=Test Co").is_leaf_node());

  // The server keeps no audit settings entry: the audit log cannot be made, and the next
  // request tries again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      LDAAuditLog::theAuditLog();
      FAIL() << "an audit log without its settings entry";
    } catch (const LDAPAPIError2& e) {
      EXPECT_EQ(e.resultCode(), 32);
    }
  }
}

// SSL only on the managed server: the model's connection trusts the certificates of the
// server's own PKCS#12 key database, the road the server leaves open.
TEST_F(ManagedEntries, SslOnlyConnectionTrustsTheKeyDatabase) {
  std::string dir = home_->path() + "/etc";
  std::string make =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
      " -addext subjectAltName=DNS:localhost" +
      loopback::machine_names() + " -keyout " + dir + "/server.key -out " + dir +
      "/server.crt >/dev/null 2>&1"
      " && openssl pkcs12 -export -inkey " +
      dir + "/server.key -in " + dir +
      "/server.crt -name server-cert -passout pass:kdb-pass -out " + dir +
      "/server.p12 >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  sslOnlyWithTheKeyDatabase();
  start();
  LDAConnectionToLDAP* connection = LDAConnectionToLDAP::theConnection();
  void* session = nullptr;
  ASSERT_EQ(ldap_get_option(connection->get_ld(), LDAP_OPT_X_TLS_SSL_CTX, &session),
            LDAP_OPT_SUCCESS);
  EXPECT_NE(session, nullptr);
  EXPECT_TRUE(newEntry("o=example", {"top", "organization"}, {{"o", "example"}}).create_entry());
}

TEST_F(ManagedEntries, EntriesOverLdap) {
  start();
  ASSERT_TRUE(newEntry("o=example", {"top", "organization"}, {{"o", "example"}}).create_entry());
  LDADirEntry person = newEntry("cn=Ann Example,o=example", {"top", "person"},
                                {{"cn", "Ann Example"}, {"sn", "Example"}});
  person.add_set_attribute("description", Values{"one", "two"});
  ASSERT_TRUE(person.create_entry());
  for (const char* cn : {"cn=Bob,o=example", "cn=Cy,o=example"})
    ASSERT_TRUE(newEntry(cn, {"top", "person"}, {{"sn", "X"}, {"cn", std::string(cn).substr(3, 3)}})
                    .create_entry());

  LDADirEntry read("cn=Ann Example,o=example");
  EXPECT_TRUE(read.object_class_contains("person"));
  EXPECT_FALSE(read.object_class_contains("organization"));
  EXPECT_EQ(read.retrieved().size(), 1u);  // a read replaces what was read before
  EXPECT_GE(read.retrieve_attributes_from_ldap(), 4);
  EXPECT_EQ(read.get_attribute_value("SN"), "Example");

  // Equal values in another order: nothing sent. Another value: one replace.
  read.add_set_attribute("description", Values{"two", "one"});
  EXPECT_FALSE(read.modify_entry());
  read.reset_entry();
  read.retrieve_attributes_from_ldap();
  read.add_set_attribute("description", "three");
  read.add_attribute_with_values_to_add("telephoneNumber", "+1 555");
  EXPECT_TRUE(read.modify_entry());
  LDADirEntry again("cn=Ann Example,o=example");
  again.retrieve_attributes_from_ldap(std::set<std::string>{"description", "telephoneNumber"});
  EXPECT_EQ(again.get_attribute_value("description"), "three");
  EXPECT_EQ(again.get_attribute_value("telephoneNumber"), "+1 555");
  EXPECT_EQ(again.retrieved().find("sn"), nullptr);  // only what was asked for

  // Children, the one-child probe that leaves the size limit alone, and a search.
  LDADirEntry top("o=example");
  int limit = LDAConnectionToLDAP::theConnection()->get_Sizelimit();
  EXPECT_FALSE(top.is_leaf_node());
  EXPECT_EQ(LDAConnectionToLDAP::theConnection()->get_Sizelimit(), limit);
  top.retrieve_child_entries_from_ldap();
  ASSERT_NE(top.get_child_entries(), nullptr);
  EXPECT_EQ(top.get_child_entries()->size(), 3u);
  EXPECT_EQ(top.get_children().count("cn=Bob,o=example"), 1u);
  LDADirEntries found;
  top.search(found, "(sn=X)", LDAP_SCOPE_SUBTREE, 0, {"cn"});
  EXPECT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].get_attribute_value("cn").size(), 3u);
  // Attributes only: the names come back without values.
  LDADirEntries names;
  top.search(names, "(cn=Bob)", LDAP_SCOPE_SUBTREE, 1, {"sn"});
  ASSERT_EQ(names.size(), 1u);
  ASSERT_NE(names[0].retrieved().find("sn"), nullptr);
  EXPECT_TRUE(names[0].retrieved().find("sn")->values().empty());

  // A missing entry, and one deleted.
  try {
    LDADirEntry("cn=Nobody,o=example").retrieve_attributes_from_ldap();
    FAIL();
  } catch (const LDAPAPIError2& e) {
    EXPECT_EQ(e.resultCode(), 32);
  }
  LDADirEntry("cn=Cy,o=example").delete_entry();
  EXPECT_THROW(LDADirEntry("cn=Cy,o=example").retrieve_attributes_from_ldap(), LDAPAPIError2);
}

TEST_F(ManagedEntries, LdifBackupThenRestore) {
  std::string ldif = home_->path() + "/backup.ldif";
  LDADatabase::theDatabase()->addSuffix("o=Test Co");
  start();
  ASSERT_TRUE(newEntry("o=Test Co", {"top", "organization"}, {{"o", "Test Co"}}).create_entry());
  ASSERT_TRUE(newEntry("cn=Ann Example,o=Test Co", {"top", "person"},
                       {{"cn", "Ann Example"}, {"sn", "Example"}})
                  .create_entry());

  std::ofstream(ldif) << "stale";
  LDADatabase::theDatabase()->backupToLDIF(ldif, true);
  std::string exported = slurp(ldif);
  EXPECT_NE(exported.find("cn=Ann Example,o=Test Co"), std::string::npos);
  EXPECT_EQ(exported.find("stale"), std::string::npos);

  // A restore into a running server is the loader's refusal.
  try {
    LDADatabase::theDatabase()->restoreFromLDIF(ldif);
    FAIL();
  } catch (const LDAPError& e) {
    EXPECT_EQ(e.errorId(), 30u);
  }

  LDADatabase::theDatabase()->removeSuffix("o=Test Co");
  stop();
  start();
  EXPECT_THROW(LDADirEntry("cn=Ann Example,o=Test Co").retrieve_attributes_from_ldap(),
               LDAPAPIError2);

  stop();
  LDADatabase::theDatabase()->restoreFromLDIF(ldif);
  start();
  LDADirEntry back("cn=Ann Example,o=Test Co");
  back.retrieve_attributes_from_ldap();
  EXPECT_EQ(back.get_attribute_value("sn"), "Example");
  EXPECT_EQ(LDASuffix("o=Test Co").contains_directory_data(), 0);
}

TEST_F(ManagedEntries, ErrorLogOrderAndSizeLimit) {
  LDAErrorLog* log = LDAErrorLog::theErrorLog();
  std::string path = home_->path() + "/var/ldap/slapd.errors";
  std::filesystem::create_directories(home_->path() + "/var/ldap");
  std::ofstream(path) << "first\nsecond\nthird\n";
  std::vector<std::string> lines;
  log->getLog(lines);
  EXPECT_EQ(lines, (Values{"third", "second", "first"}));

  {
    std::ofstream big(path, std::ios::trunc);
    big << std::string(kLogSizeLimit, 'x') << "\nnewest\n";
  }
  lines.clear();
  log->getLog(lines);
  EXPECT_EQ(lines, (Values{"newest"}));  // the newest part; the older part line left out

  log->clearLog();
  EXPECT_EQ(std::filesystem::file_size(path), 0u);

  // A path that leads out of the home is neither read nor emptied.
  log->setPath("/../outside.errors");
  EXPECT_THROW(log->getLog(lines), LDAPError);
  EXPECT_THROW(log->clearLog(), LDAPError);
}

// The audit settings entry made as the settings page makes it, from its defaults and the
// page's values; the audit log is then the file it names, and a restart keeps it.
TEST_F(ManagedEntries, AuditLogReadThroughItsSettingsEntry) {
  start();
  EXPECT_THROW(LDAAuditLog::theAuditLog(), LDAPAPIError2);
  freshRequest();
  {
    std::unique_ptr<LDAWellKnownDirEntry> settings = wellknown::make(wellknown::kAudit);
    settings->set_default_create_values();
    for (const char* name :
         {"zorvex-audit", "zorvex-auditbind", "zorvex-auditunbind", "zorvex-auditsearch",
          "zorvex-auditadd", "zorvex-auditmodify", "zorvex-auditdelete", "zorvex-auditmodifydn",
          "zorvex-auditextopevent", "zorvex-auditfailedoponly"})
      settings->add_set_attribute(name, "True");
    settings->add_set_attribute("zorvex-auditlog", "/var/audit.log");
    ASSERT_TRUE(settings->create_entry());
  }
  std::filesystem::create_directories(home_->path() + "/var");
  std::ofstream(home_->path() + "/var/audit.log") << "first\nsecond\n";
  stop();
  start();

  LDAAuditLog* log = LDAAuditLog::theAuditLog();
  EXPECT_EQ(log->getPath(), home_->path() + "/var/audit.log");
  std::vector<std::string> lines;
  log->getLog(lines);
  EXPECT_EQ(lines, (Values{"first", "second"}));

  // The page changes a switch; the entry reads back with it.
  freshRequest();
  std::unique_ptr<LDAWellKnownDirEntry> settings = wellknown::make(wellknown::kAudit);
  settings->retrieve_attributes_from_ldap();
  EXPECT_EQ(settings->get_attribute_value("zorvex-auditsearch", ""), "True");
  settings->add_set_attribute("zorvex-auditsearch", "False");
  EXPECT_TRUE(settings->modify_entry());
  freshRequest();
  settings = wellknown::make(wellknown::kAudit);
  settings->retrieve_attributes_from_ldap();
  EXPECT_EQ(settings->get_attribute_value("zorvex-auditsearch", ""), "False");
  EXPECT_EQ(settings->get_attribute_value("objectClass", ""), "zorvex-auditSettings");
}

// Client authentication on (the server demands a certificate): the model's connection
// presents the key database's labelled certificate, so its calls succeed, and the process
// is never ended by SIGPIPE. Each attempt runs in a child so that a killed process shows.
TEST_F(ManagedEntries, ClientAuthenticationKeepsTheConsoleIn) {
  std::string dir = home_->path() + "/etc";
  std::string make =
      "cd " + dir +
      " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=Test-CA"
      " -keyout ca.key -out ca.crt >/dev/null 2>&1"
      " && openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key"
      " -out server.csr >/dev/null 2>&1"
      " && printf 'subjectAltName=DNS:localhost" +
      loopback::machine_names() +
      "\\n' > san.ext"
      " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2"
      " -extfile san.ext -out server.crt >/dev/null 2>&1"
      " && openssl pkcs12 -export -inkey server.key -in server.crt -certfile ca.crt"
      " -name server-cert -passout pass:kdb-pass -out server.p12 >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  sslOnlyWithTheKeyDatabase();
  LDASSL::theSSL()->setAuthType(2);
  start();
  ASSERT_NE(
      slurp(home_->path() + "/var/ldap/slapd/slapd-generated.conf").find("TLSVerifyClient demand"),
      std::string::npos);

  const auto inChild = [](const std::function<bool()>& body) {
    pid_t child = fork();
    if (child == 0) {
      bool ok = false;
      try {
        ok = body();
      } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
      }
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
  };
  int status = inChild([] {
    freshRequest();
    LDADirEntry top = newEntry("o=example", {"top", "organization"}, {{"o", "example"}});
    return top.create_entry();
  });
  EXPECT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the model's call failed";

  // The layer's own connection (replicas, the activity snapshot) gets in too.
  slapd_snapshot* snapshot = nullptr;
  EXPECT_EQ(slapd_snapshot_activity(&snapshot, "cn=root", "secret"), 0);
  if (snapshot != nullptr) slapd_free_snapshot(snapshot);

  // A connection without a certificate is refused with an LDAP error, not a signal.
  status = inChild([] {
    freshRequest();
    LDASSL::theSSL()->setAuthType(1);  // the model no longer presents one
    freshRequest();
    try {
      LDAConnectionToLDAP::theConnection();
    } catch (const LDAPAPIError2&) {
      return true;
    }
    return false;
  });
  EXPECT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "no LDAP error for a refusal";
}

// An export that fails leaves the earlier backup as it was; without replace an existing
// file is refused before anything is written.
TEST_F(ManagedEntries, AFailedBackupKeepsTheEarlierOne) {
  // The singleton is made anew for each request: start and stop end one.
  const auto db = [] { return LDADatabase::theDatabase(); };
  db()->addSuffix("o=Test Co");
  start();
  ASSERT_TRUE(newEntry("o=Test Co", {"top", "organization"}, {{"o", "Test Co"}}).create_entry());
  std::string backup = home_->path() + "/backup.ldif";
  db()->backupToLDIF(backup, false);
  std::string before = slurp(backup);
  ASSERT_NE(before.find("dn: o=Test Co"), std::string::npos);
  EXPECT_THROW(db()->backupToLDIF(backup, false), LDAPError);
  EXPECT_EQ(slurp(backup), before);

  // A suffix whose database slapcat cannot read makes the export fail.
  stop();
  db()->addSuffix("o=Broken");
  std::ofstream(home_->path() + "/broken.ldif") << "dn: o=Broken\nobjectClass: organization\n"
                                                   "o: Broken\n";
  std::string file = home_->path() + "/broken.ldif";
  db()->restoreFromLDIF(file);
  for (const auto& entry :
       std::filesystem::directory_iterator(home_->path() + "/var/ldap/slapd/db"))
    if (entry.path().filename().string().find("broken") != std::string::npos)
      std::ofstream(entry.path() / "data.mdb", std::ios::trunc) << "not a database";
  try {
    db()->backupToLDIF(backup, true);
    FAIL() << "an export of an unreadable database";
  } catch (const LDAPError& e) {
    EXPECT_EQ(e.errorId(), 9u);
  }
  EXPECT_EQ(slurp(backup), before);
}

}  // namespace
