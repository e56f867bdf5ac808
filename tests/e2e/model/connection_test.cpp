// The LDAP connection against a real slapd: binds as the administrator and as a directory
// user, a wrong password, search and modify through the connection singleton, the SSL
// modes' choice of road, and the client options.
#include "connection.h"

#include <gtest/gtest.h>
#include <ldap.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "loopback.h"
#include "server.h"
#include "slapd_server.h"
#include "srvadmin_double.h"
#include "ssl.h"
#include "stashutil.h"
#include "user.h"

namespace {

// The tests open real LDAP connections to one slapd that the suite shares, while the settings the
// connection code reads come from srvadmin_double::state(). SetUp fills that state from the
// running server, and single tests alter it before they connect. signOn hands over an identity
// through the cookie variable, which the singleton connection then binds with; other tests pass DN
// and password straight to the constructor. Since user, server, SSL and connection state outlives
// a call, reset clears it around each test, and tests that change SSL settings midway reset LDASSL
// again.
const char* kEntries =
    "dn: o=example\nobjectClass: organization\no: example\n\n"
    "dn: cn=user,o=example\nobjectClass: person\ncn: user\nsn: User\n"
    "userPassword: user-secret\n\n";

// The directory is not restored between tests: a description written by one is still there for the
// next, so no test may count on the starting entries being untouched.
class Connection : public ::testing::Test {
 protected:
  // A server that cannot start does not fail the suite here; the reason is kept in why_ for SetUp.
  static void SetUpTestSuite() {
    server_ = new SlapdServer();
    if (!server_->start(kEntries)) why_ = server_->why();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // Skipping leaves SetUp at once and the test body does not run, but TearDown still does, so
    // reset must also work when no connection was made.
    if (!why_.empty()) GTEST_SKIP() << "no slapd: " << why_;
    const char* home = std::getenv("LDA_STAGE_HOME");
    // Message catalogs are looked up below the staged home only when it is given; catopen puts the
    // catalog's name in place of %N.
    if (home != nullptr)
      ::setenv("NLSPATH", (std::string(home) + "/nls/msg/enus1252/%N").c_str(), 1);
    // Must come before the assignments below, which would otherwise be lost.
    srvadmin_double::reset();
    auto& s = srvadmin_double::state();
    s.port = server_->port();
    s.run_state = SLAPD_RUNNING;
    s.admin_dn = SlapdServer::kAdminDN;
    s.admin_password = SlapdServer::kAdminPassword;
    s.size_limit = 50;
    s.time_limit = 30;
    reset();
  }
  void TearDown() override { reset(); }
  // The three variables are cleared as well, so that neither an earlier test nor the calling shell
  // can supply an identity.
  static void reset() {
    LDAConnectionToLDAP::theConnection_delete();
    LDAUser::resetForTesting();
    LDAServer::resetForTesting();
    LDASSL::resetForTesting();
    ::unsetenv("HTTP_COOKIE");
    ::unsetenv("REMOTE_USER");
    ::unsetenv("HTTP_PW");
  }
  // Signs on as dn with password, as the login cookie would.
  static void signOn(const std::string& dn, const std::string& password) {
    ::setenv("HTTP_COOKIE", ("ldapweb=" + LDAUser::makeCookieValue(dn, password)).c_str(), 1);
    // Drops the user already held so that the new cookie counts. An existing singleton connection
    // is left alone, so call signOn before theConnection().
    LDAUser::resetForTesting();
  }
  // Replaces the entry's description; the LDAP result.
  static int setDescription(LDAP* ld, const char* dn, const char* text) {
    // libldap takes pointers to non-const characters, hence the writable copies; the value and
    // modification lists must end with a null pointer.
    std::string copy = text;
    char* values[] = {copy.data(), nullptr};
    char type[] = "description";
    LDAPMod mod{};
    mod.mod_op = LDAP_MOD_REPLACE;
    mod.mod_type = type;
    mod.mod_values = values;
    LDAPMod* mods[] = {&mod, nullptr};
    return ldap_modify_ext_s(ld, dn, mods, nullptr, nullptr);
  }
  // Gives the first value, or an empty string when the search fails, the entry is missing or it
  // has no description, so an empty result does not tell which.
  static std::string description(LDAP* ld, const char* dn) {
    char attribute[] = "description";
    char* attributes[] = {attribute, nullptr};
    LDAPMessage* result = nullptr;
    int rc = ldap_search_ext_s(ld, dn, LDAP_SCOPE_BASE, "(objectClass=*)", attributes, 0, nullptr,
                               nullptr, nullptr, 0, &result);
    std::string value;
    if (rc == LDAP_SUCCESS) {
      LDAPMessage* entry = ldap_first_entry(ld, result);
      berval** values = entry ? ldap_get_values_len(ld, entry, "description") : nullptr;
      // The value is copied by its length, since a berval need not end with a zero byte.
      if (values != nullptr && values[0] != nullptr)
        value.assign(values[0]->bv_val, values[0]->bv_len);
      ldap_value_free_len(values);
    }
    ldap_msgfree(result);
    return value;
  }
  static SlapdServer* server_;
  // Empty as long as the server started; any text makes each test skip.
  static std::string why_;
};

SlapdServer* Connection::server_ = nullptr;
std::string Connection::why_;

TEST_F(Connection, AdministratorSearchesAndModifiesThroughTheSingleton) {
  // The DN is given with a capital CN, yet the printed form below must show it as cn.
  signOn("CN=Directory Admin", SlapdServer::kAdminPassword);
  LDAConnectionToLDAP* connection = LDAConnectionToLDAP::theConnection();
  EXPECT_EQ(connection, LDAConnectionToLDAP::theConnection());
  EXPECT_EQ(connection->get_Sizelimit(), 50);
  EXPECT_EQ(connection->get_Timelimit(), 30);
  // SetUp sets no value for this, unlike the two limits above, so it is the connection's own
  // default.
  EXPECT_EQ(connection->get_Deref(), LDAP_DEREF_ALWAYS);

  ASSERT_EQ(
      setDescription(connection->get_ld(), "cn=user,o=example", "changed by the administrator"),
      LDAP_SUCCESS);
  // Reading the entry back shows that the server holds the change, beyond the result code of the
  // modify.
  EXPECT_EQ(description(connection->get_ld(), "cn=user,o=example"), "changed by the administrator");

  std::ostringstream printed;
  printed << *connection;
  EXPECT_NE(printed.str().find("userid = cn=Directory Admin"), std::string::npos) << printed.str();
  // Printing a connection must not reveal the password it was bound with.
  EXPECT_EQ(printed.str().find(SlapdServer::kAdminPassword), std::string::npos);
}

TEST_F(Connection, DirectoryUserBindsAndExists) {
  LDAConnectionToLDAP user("localhost", server_->port(), "cn=user,o=example", "user-secret");
  EXPECT_NE(user.get_ld(), nullptr);

  // The space after the comma differs from the stored DN, so this also covers a DN spelled another
  // way.
  signOn("cn=user, o=example", "user-secret");
  EXPECT_FALSE(LDAUser::theUser()->hasAdminAuthority());
  EXPECT_TRUE(LDAUser::theUser()->exists());
  // Reading works for the user; changing another's entry does not.
  LDAConnectionToLDAP* connection = LDAConnectionToLDAP::theConnection();
  EXPECT_EQ(setDescription(connection->get_ld(), "o=example", "x"), LDAP_INSUFFICIENT_ACCESS);
}

TEST_F(Connection, WrongPasswordGivesTheMappedResultAndTriesAgain) {
  signOn("cn=user,o=example", "wrong");
  // A failed bind must not be remembered. The port is asked for once in each attempt, so the count
  // is 1 and then 2; a cached failure would leave it at 1.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    try {
      LDAConnectionToLDAP::theConnection();
      FAIL() << "bound with a wrong password";
    } catch (const LDAPAPIError2& e) {
      EXPECT_EQ(e.resultCode(), LDAP_INVALID_CREDENTIALS);
      EXPECT_EQ(e.errorId(), 74u);
      // The password is the word "wrong", so this shows that the error text does not repeat it.
      EXPECT_EQ(e.text().find("wrong"), std::string::npos);
    }
    EXPECT_EQ(srvadmin_double::calls("slapd_get_portnum"), attempt);
  }
  // A failed bind must throw here, so that it cannot be mistaken for a user that does not exist.
  EXPECT_THROW(LDAUser::theUser()->exists(), LDAPAPIError2);
}

TEST_F(Connection, UnreachableServerIsServerDown) {
  try {
    // Nothing is expected to listen on a free port, so the connection itself fails before any
    // password is judged.
    LDAConnectionToLDAP("localhost", loopback::free_port(), "cn=user,o=example", "x");
    FAIL();
  } catch (const LDAPAPIError2& e) {
    EXPECT_EQ(e.resultCode(), 81);  // libldap's -1, in this system's numbering
    EXPECT_EQ(e.errorId(), 96u);
  }
}

TEST_F(Connection, SecurityModesChooseTheRoad) {
  auto& s = srvadmin_double::state();
  // Each row is checked one way or the other: the constructor returns and connects must be true,
  // or it throws and connects must be false.
  struct Case {
    const char* intent;
    int security;
    const char* keyFile;
    bool connects;
  } cases[] = {
      {"SSL off", SLAPD_SECURITY_NONE, "none", true},
      {"SSL on, no key file: plain LDAP", SLAPD_SECURITY_SSL, "none", true},
      {"SSL on, key file missing: plain LDAP", SLAPD_SECURITY_SSL, "/no/such.pem", true},
      {"SSL only, no key file: no road", SLAPD_SECURITY_SSL_ONLY, "none", false},
      {"SSL only, key file missing: no road", SLAPD_SECURITY_SSL_ONLY, "/no/such.pem", false},
  };
  for (const auto& c : cases) {
    LDASSL::resetForTesting();
    s.security = c.security;
    s.keyring_name = c.keyFile;
    try {
      LDAConnectionToLDAP connection("localhost", server_->port(), "cn=user,o=example",
                                     "user-secret");
      EXPECT_TRUE(c.connects) << c.intent;
    } catch (const LDAPAPIError2& e) {
      EXPECT_FALSE(c.connects) << c.intent << ": " << e.text();
      // Having no permitted road has its own code, distinct from the 81 of a server that cannot be
      // reached.
      EXPECT_EQ(e.resultCode(), 52) << c.intent;
    }
  }
}

// With SSL on or only and the server's certificate as the key file, the connection goes
// over TLS to the secure port. Key file paths beginning with "/" lie below the home.
TEST_F(Connection, SecureConnectionTrustsTheKeyFile) {
  ::setenv("LDAPHOME", server_->directory().c_str(), 1);
  auto& s = srvadmin_double::state();
  s.secure_port = server_->securePort();
  s.keyring_name = "/cert.pem";
  for (int mode : {SLAPD_SECURITY_SSL_ONLY, SLAPD_SECURITY_SSL}) {
    LDASSL::resetForTesting();
    s.security = mode;
    // The plain port is wrong on purpose: only the secure road can succeed.
    LDAConnectionToLDAP connection("localhost", loopback::free_port(), "cn=user,o=example",
                                   "user-secret");
    // A plain connection has no TLS session, so a non-null pointer confirms the road taken.
    void* session = nullptr;
    ASSERT_EQ(ldap_get_option(connection.get_ld(), LDAP_OPT_X_TLS_SSL_CTX, &session),
              LDAP_OPT_SUCCESS);
    EXPECT_NE(session, nullptr) << mode;
  }
  // A key file that trusts nothing the server shows: no TLS, and with SSL only no road.
  std::ofstream(server_->directory() + "/other.pem") << "not a certificate\n";
  s.keyring_name = "/other.pem";
  s.security = SLAPD_SECURITY_SSL_ONLY;
  LDASSL::resetForTesting();
  // The plain port is the right one this time, so the exception proves that there was no fallback
  // to plain LDAP.
  EXPECT_THROW(
      LDAConnectionToLDAP("localhost", server_->port(), "cn=user,o=example", "user-secret"),
      LDAPAPIError2);
  ::unsetenv("LDAPHOME");
}

// The managed server's key database is PKCS#12: its certificates are trusted, opened with
// the key database password or, when there is none, the password stashed beside it.
TEST_F(Connection, SecureConnectionOpensAPkcs12KeyDatabase) {
  std::string dir = server_->directory();
  std::string make =
      "openssl pkcs12 -export -inkey " + dir + "/key.pem -in " + server_->certificateFile() +
      " -name server-cert -passout pass:kdb-pass -out " + dir + "/server.p12 >/dev/null 2>&1";
  // Without the key database the cases below would fail for the wrong reason, so the test stops
  // here.
  ASSERT_EQ(std::system(make.c_str()), 0);
  ::setenv("LDAPHOME", dir.c_str(), 1);
  // An empty directory of its own serves as TMPDIR, so that any leftover file can be seen at the
  // end.
  std::filesystem::create_directory(dir + "/tmp");
  ::setenv("TMPDIR", (dir + "/tmp").c_str(), 1);
  auto& s = srvadmin_double::state();
  s.secure_port = server_->securePort();
  s.keyring_name = "/server.p12";
  s.security = SLAPD_SECURITY_SSL_ONLY;
  // Resets LDASSL so that the keyring password just set takes effect. The plain port is a free
  // one, so true can only mean that the secure road worked.
  auto connects = [&] {
    LDASSL::resetForTesting();
    try {
      LDAConnectionToLDAP connection("localhost", loopback::free_port(), "cn=user,o=example",
                                     "user-secret");
      return true;
    } catch (const LDAPAPIError2&) {
      return false;
    }
  };
  s.keyring_password = "kdb-pass";
  EXPECT_TRUE(connects()) << "with the key database password";
  // This case must run before server.sth is written below, since the stash would make the
  // connection succeed.
  s.keyring_password = "wrong";
  EXPECT_FALSE(connects()) << "a wrong password and no stash";
  char* encoded = nullptr;
  ASSERT_EQ(_slapd_utils_encode_buffer("kdb-pass", &encoded), STASH_OK);
  // The temporary stream closes at the end of the statement, so the stash is complete on disk
  // before connects reads it. It shares the key database's name, with .sth for .p12.
  std::ofstream(dir + "/server.sth") << encoded << "\n";
  _slapd_utils_free_buffer(encoded);
  s.keyring_password = "";
  EXPECT_TRUE(connects()) << "with the stashed password";
  s.keyring_password = "wrong";
  EXPECT_TRUE(connects()) << "the stash when the password given fails";
  // No temporary trust file stays behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir + "/tmp"));
  ::unsetenv("TMPDIR");
  ::unsetenv("LDAPHOME");
}

TEST_F(Connection, ClientOptions) {
  LDAConnectionToLDAP connection("localhost", server_->port(), SlapdServer::kAdminDN,
                                 SlapdServer::kAdminPassword);
  connection.set_Referrals(0);
  EXPECT_EQ(connection.get_Referrals(), 0);
  connection.set_Referrals(1);
  // Only compared with 0, because libldap need not report an enabled option as 1.
  EXPECT_NE(connection.get_Referrals(), 0);
  connection.set_Ref_Hop_Limit(3);
  EXPECT_EQ(connection.get_Ref_Hop_Limit(), 3);
  connection.set_Deref(LDAP_DEREF_SEARCHING);
  EXPECT_EQ(connection.get_Deref(), LDAP_DEREF_SEARCHING);
  connection.set_SSL_Client_Timeout(5);
  EXPECT_EQ(connection.get_SSL_Client_Timeout(), 5);
  // The subtree holds two entries, o=example and cn=user, so a limit of 1 is exceeded.
  connection.set_Sizelimit(1);
  LDAPMessage* result = nullptr;
  EXPECT_EQ(ldap_search_ext_s(connection.get_ld(), "o=example", LDAP_SCOPE_SUBTREE,
                              "(objectClass=*)", nullptr, 0, nullptr, nullptr, nullptr, -1,
                              &result),  // -1: the connection's own size limit
            LDAP_SIZELIMIT_EXCEEDED);
  // A search that hits the limit can still return the entries found so far, so the result is freed
  // despite the error.
  ldap_msgfree(result);
}

}  // namespace
