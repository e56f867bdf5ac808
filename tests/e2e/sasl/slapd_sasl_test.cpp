// Both SASL plug-ins, loaded as a client loads them, against slapd with Cyrus SASL: the
// server's configuration is the one the administration layer generates, with the SASL
// settings added, and a private realm's KDC issues the tickets. Everything lives in one
// temporary directory on loopback ports; the servers are stopped by their pids.
#include <gtest/gtest.h>
#include <ldap.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "dirclient_plugin.h"
#include "loopback.h"
#include "managed_slapd.h"
#include "sasl_test_support.h"
#include "srvadmin.h"
#include "srvadmin_slapd.h"
#include "test_kdc.h"

using namespace sasltest;
namespace fs = std::filesystem;

namespace {

constexpr const char* kRealm = "LDA.TEST";
// This name has to agree in three places: the sasl-host line of kSaslSettings, the ldap/<host>
// principal whose key goes into the keytab, and LDAP_PLUGIN_HOST in the GSSAPI test. The client
// still connects to 127.0.0.1.
constexpr const char* kServerHost = "ldap.lda.test";
constexpr const char* kKerberosPassword = "Wonder-land-7";
// Must equal tim's userPassword in kEntries: with CRAM-MD5 the server computes the digest itself,
// so it needs the same clear text as the client.
constexpr const char* kCramPassword = "tanstaaftanstaaf";

// The SASL settings a site adds for the plug-ins: the host of the service principal
// ldap/<host> (its key in the keytab named by KRB5_KTNAME), clear-text userPassword
// values read from the directory itself, and the SASL identities mapped to entries.
const char* kSaslSettings =
    "sasl-host ldap.lda.test\n"
    "sasl-auxprops slapd\n"
    "authz-regexp \"^uid=([^,]+)(,cn=[^,]+)?,cn=(gssapi|cram-md5),cn=auth$\" "
    "\"uid=$1,ou=people,o=example\"\n";

// alice has no userPassword, so CRAM-MD5 must fail for her, while tim has a clear one and no
// Kerberos principal. Each user can therefore bind by one of the two mechanisms.
const char* kEntries =
    "dn: o=example\nobjectClass: organization\no: example\n\n"
    "dn: ou=people,o=example\nobjectClass: organizationalUnit\nou: people\n\n"
    "dn: uid=alice,ou=people,o=example\nobjectClass: inetOrgPerson\nuid: alice\ncn: alice\n"
    "sn: Liddell\n\n"
    "dn: uid=tim,ou=people,o=example\nobjectClass: inetOrgPerson\nuid: tim\ncn: tim\n"
    "sn: Berners\nuserPassword: tanstaaftanstaaf\n";

// The KDC, slapd and both plug-ins start once for the whole suite, which is why the state is
// static. Each test opens its own Connection, so one test's bind does not carry over to the next.
class SlapdSasl : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/slapd-sasl-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    log_ = dir_ / "commands.log";
    realm_ = new test_kdc::Realm;
    ASSERT_TRUE(realm_->create(dir_, kRealm, {kServerHost})) << log_;
    fs::path keytab = dir_ / "slapd.keytab";
    // The order matters: ktadd can export the key of ldap/<host> only after addprinc has created
    // that principal.
    for (const std::string& query :
         {"addprinc -pw " + std::string(kKerberosPassword) + " alice",
          "addprinc -randkey ldap/" + std::string(kServerHost),
          "ktadd -k " + keytab.string() + " ldap/" + std::string(kServerHost)})
      ASSERT_TRUE(realm_->admin(query)) << query;
    ASSERT_TRUE(realm_->start()) << "the KDC did not start; see " << log_;

    // slapd inherits these: its keytab, and an empty SASL configuration directory of its
    // own, so that no site-wide SASL file of this machine applies.
    fs::create_directories(dir_ / "sasl2");
    ::setenv("KRB5_KTNAME", ("FILE:" + keytab.string()).c_str(), 1);
    ::setenv("SASL_CONF_PATH", (dir_ / "sasl2").c_str(), 1);
    // A failed ASSERT inside start_slapd returns from that function alone; this wrapper makes it
    // end the set-up too. The call stands after the two setenv calls because slapd takes its
    // environment when it is spawned.
    ASSERT_NO_FATAL_FAILURE(start_slapd());

    LDAPPlugin* plugin = nullptr;
    ASSERT_EQ(ldap_plugin_load(stage_library("krbsasl").c_str(), &plugin), 0);
    krbsasl_ = plugin;
    ASSERT_EQ(ldap_plugin_load(stage_library("crammech").c_str(), &plugin), 0);
    crammech_ = plugin;
  }

  static void TearDownTestSuite() {
    ldap_plugin_unload(krbsasl_);
    ldap_plugin_unload(crammech_);
    krbsasl_ = crammech_ = nullptr;
    // Tear-down also runs after a set-up that failed half way. The pid is then still 0 and there
    // is no process to stop or wait for.
    if (slapd_pid_ > 0) {
      managed_slapd::stop_pid(slapd_pid_, std::chrono::seconds(5));
      // slapd is a child of this process, so its exit status has to be collected or it stays
      // behind as a zombie.
      int status = 0;
      ::waitpid(slapd_pid_, &status, 0);
      // The guard drops the pid after the process has been waited for; until then an interrupted
      // run still has it on watch.
      server_guard::forget_pid(slapd_pid_);
      slapd_pid_ = 0;
    }
    delete realm_;
    realm_ = nullptr;
    // Setting LDA_KEEP_SLAPD to any value, even an empty one, keeps the directory with its logs
    // and configuration for a look afterwards.
    if (std::getenv("LDA_KEEP_SLAPD") == nullptr) fs::remove_all(dir_);
  }

 protected:
  // The layer's own preparation and configuration, the SASL settings before the first
  // database, the test entries, and slapd in the foreground.
  static void start_slapd() {
    namespace admin = srvadmin_slapd;
    ::setenv("LDAPHOME", dir_.c_str(), 1);  // the layer's paths lie in the test's directory
    admin::Paths p = admin::paths();
    admin::ServerSettings s;
    s.port = loopback::free_port();
    s.security = SLAPD_SECURITY_NONE;
    s.listen_host = "127.0.0.1";
    s.admin_dn = "cn=admin,o=example";
    s.admin_password = "admin-secret";
    s.suffixes = {"o=example"};
    s.error_log = (dir_ / "slapd.errors").string();
    admin::prepare_configuration(p, s, false);

    std::string conf = admin::generate_slapd_conf(s, p, false);
    // The leading newline makes the search match at the start of a line, and the insertion at +1
    // goes behind that newline. In "a\ndatabase mdb" the match is at 1 and the settings go in at
    // 2; they end in a newline themselves, so "database" still begins a line. They are global
    // settings and must precede the first database.
    size_t first_database = conf.find("\ndatabase ");
    ASSERT_NE(first_database, std::string::npos) << conf;
    conf.insert(first_database + 1, kSaslSettings);
    // The temporary stream is flushed and closed at the end of the statement, so slapadd and slapd
    // read a complete file. The same holds for the LDIF below.
    std::ofstream(p.conf) << conf;
    std::ofstream(dir_ / "entries.ldif") << kEntries;
    // slapadd writes the database files directly, so it runs before slapd opens them.
    ASSERT_EQ(test_kdc::run_program({test_kdc::system_program("slapadd"), "-f", p.conf, "-b",
                                     "o=example", "-l", (dir_ / "entries.ldif").string()},
                                    log_),
              0)
        << log_;

    port_ = s.port;
    // With -d slapd does not detach, so the pid returned here is the server's own and not that of
    // a parent that forks and exits.
    slapd_pid_ = test_kdc::spawn_program(
        {test_kdc::system_program("slapd"), "-d", "stats", "-f", p.conf, "-h",
         admin::listener_urls(s)},
        dir_ / "slapd.log");
    ASSERT_GT(slapd_pid_, 0);
    server_guard::watch_pid(slapd_pid_);
    ASSERT_TRUE(test_kdc::wait_for_port(port_, std::chrono::seconds(10)))
        << "slapd did not start; see " << (dir_ / "slapd.log");
  }

  // Looks up the plug-in's function for the operation id and runs it on the block; the result is 0
  // or the code the tests compare.
  static int call(LDAPPlugin* plugin, int id, LDAPPluginPBlock* block) {
    return ldap_plugin_operation(plugin, id)(block);
  }

  static std::string url() { return "ldap://127.0.0.1:" + std::to_string(port_); }

  // The authorization identity of the connection (RFC 4532), or "whoami failed: <rc>".
  static std::string who_am_i(Connection& connection) {
    berval* identity = nullptr;
    int rc = ldap_whoami_s(connection.handle.ld, &identity, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) return "whoami failed: " + std::to_string(rc);
    // An empty or absent identity means an anonymous connection. The length is passed on because a
    // berval need not end in a null byte.
    std::string text = identity != nullptr ? std::string(identity->bv_val, identity->bv_len) : "";
    ber_bvfree(identity);
    return text;
  }

  static fs::path dir_;
  static fs::path log_;
  static test_kdc::Realm* realm_;
  static pid_t slapd_pid_;
  static int port_;
  static LDAPPlugin* krbsasl_;
  static LDAPPlugin* crammech_;
};

fs::path SlapdSasl::dir_;
fs::path SlapdSasl::log_;
test_kdc::Realm* SlapdSasl::realm_ = nullptr;
pid_t SlapdSasl::slapd_pid_ = 0;
int SlapdSasl::port_ = 0;
LDAPPlugin* SlapdSasl::krbsasl_ = nullptr;
LDAPPlugin* SlapdSasl::crammech_ = nullptr;

}  // namespace

// One block obtains alice's ticket with her password; a second block, which carries no password,
// binds with it. slapd sees a SASL identity such as uid=alice,cn=gssapi,cn=auth, with or without a
// realm part, and authz-regexp turns it into the entry's DN that who_am_i must report.
TEST_F(SlapdSasl, GssapiBindsAndNamesTheUsersEntry) {
  Block ticket = new_block();
  ldap_plugin_pblock_set(ticket.get(), LDAP_PLUGIN_KRB_BIND_DN, const_cast<char*>("cn=alice"));
  ldap_plugin_pblock_set(ticket.get(), LDAP_PLUGIN_KRB_PASSWORD,
                         const_cast<char*>(kKerberosPassword));
  ASSERT_EQ(call(krbsasl_, LDAP_PLUGIN_KRB_INIT_TICKET_OPERATION, ticket.get()), 0) << log_;

  Connection connection(url());
  int major = -1;
  LDAPPluginPBlock* block = ldap_plugin_pblock_new();  // dispose frees it
  ldap_plugin_pblock_set(block, LDAP_PLUGIN_CONNECTION, &connection.handle);
  ldap_plugin_pblock_set(block, LDAP_PLUGIN_HOST, const_cast<char*>(kServerHost));
  ldap_plugin_pblock_set(block, LDAP_PLUGIN_MECHANISM, const_cast<char*>("GSSAPI"));
  ldap_plugin_pblock_set(block, LDAP_PLUGIN_GSS_MAJOR_OUT, &major);
  // EXPECT and not ASSERT, so that the block is disposed of and the ticket cache destroyed even
  // when the bind fails.
  EXPECT_EQ(call(krbsasl_, LDAP_PLUGIN_SASL_BIND_OPERATION, block), 0)
      << "see " << (dir_ / "slapd.log") << " and " << (dir_ / "kdc.log");
  EXPECT_EQ(who_am_i(connection), "dn:uid=alice,ou=people,o=example");
  call(krbsasl_, LDAP_PLUGIN_SASL_DISPOSE_OPERATION, block);

  // The cache is destroyed while its Kerberos context still exists; the context goes last.
  EXPECT_EQ(call(krbsasl_, LDAP_PLUGIN_KRB_DESTROY_CACHE_OPERATION, ticket.get()), 0);
  EXPECT_EQ(call(krbsasl_, LDAP_PLUGIN_KRB_FREE_CONTEXT_OPERATION, ticket.get()), 0);
}

// The plug-in takes the user name from the DN's first part: both "uid=tim,ou=people,o=example" and
// "cn=tim,o=example" give tim, though no entry has the second DN. The server maps the name to
// tim's entry in both cases.
TEST_F(SlapdSasl, CramMd5BindsWithTheUserFromTheDn) {
  struct Case {
    const char* intent;
    const char* dn;
    const char* password;
    // LDAP result codes: 0 is success, 49 invalid credentials, 80 other.
    int expected;
    const char* identity;  // when bound
  } cases[] = {
      {"uid names the user", "uid=tim,ou=people,o=example", kCramPassword, 0,
       "dn:uid=tim,ou=people,o=example"},
      {"cn names the user", "cn=tim,o=example", kCramPassword, 0,
       "dn:uid=tim,ou=people,o=example"},
      {"a wrong password", "uid=tim,ou=people,o=example", "not-the-password", 49, nullptr},
      {"a user with no password", "uid=alice,ou=people,o=example", kCramPassword, 49, nullptr},
      {"a DN that names no user: the server's refusal", "o=example", kCramPassword, 80, nullptr},
  };
  // A new connection for each case, so that who_am_i cannot report the identity of an earlier
  // bind.
  for (const auto& c : cases) {
    Connection connection(url());
    berval password{std::strlen(c.password), const_cast<char*>(c.password)};
    Block block = new_block();
    ldap_plugin_pblock_set(block.get(), LDAP_PLUGIN_CONNECTION, &connection.handle);
    ldap_plugin_pblock_set(block.get(), LDAP_PLUGIN_BIND_DN, const_cast<char*>(c.dn));
    ldap_plugin_pblock_set(block.get(), LDAP_PLUGIN_MECHANISM, const_cast<char*>("CRAM-MD5"));
    ldap_plugin_pblock_set(block.get(), LDAP_PLUGIN_CREDENTIALS, &password);
    EXPECT_EQ(call(crammech_, LDAP_PLUGIN_SASL_BIND_OPERATION, block.get()), c.expected)
        << c.intent << "; see " << (dir_ / "slapd.log");
    if (c.identity != nullptr) {
      EXPECT_EQ(who_am_i(connection), c.identity) << c.intent;
    }
    // Starts as null so that a bind which left no server credentials frees nothing; a value that
    // is there belongs to the caller.
    berval* final = nullptr;
    ldap_plugin_pblock_get(block.get(), LDAP_PLUGIN_SERVER_CREDENTIALS, &final);
    if (final != nullptr) ber_bvfree(final);
  }
}
