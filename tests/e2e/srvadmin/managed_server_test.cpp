// The server administration layer over a real slapd: each test starts its own server in a
// temporary home through the layer and checks what a client of that server sees.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ldap.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "managed_home.h"
#include "srvadmin.h"

namespace {

constexpr const char* kAdmin = "cn=root";
constexpr const char* kAdminPassword = "secret";  // the sample configuration's

// A file that cannot be opened reads as empty text. The loops over /proc rely on this when a
// process ends between being listed and being read.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Asks the layer's configuration each time, so after slapd_set_portnum it gives the new port even
// while the server still listens on the old one.
int port() {
  int p = 0;
  EXPECT_EQ(slapd_get_portnum(&p), 0);
  return p;
}

// An LDIF file of an organization and count people below it; the person at position bad
// (1-based, 0: none) carries an attribute the schema does not know.
std::string people_ldif(const std::string& suffix, int count, int bad = 0) {
  // The organization's name is the suffix after its first equals sign: "o=Test Co" gives "Test
  // Co".
  std::string o = suffix.substr(suffix.find('=') + 1);
  std::string text = "dn: " + suffix + "\nobjectClass: organization\no: " + o + "\n\n";
  // The organization comes on top of the people, so a count of 3 makes 4 entries. The tests'
  // expected totals, such as 31 for 30 people, follow from that.
  for (int i = 1; i <= count; ++i) {
    std::string n = std::to_string(i);
    text += "dn: cn=Person " + n + "," + suffix + "\nobjectClass: person\ncn: Person " + n +
            "\nsn: " + n + "\n";
    // Stands before the blank line that ends the record, so the unknown attribute belongs to this
    // person.
    if (i == bad) text += "noSuchAttribute: x\n";
    text += "\n";
  }
  return text;
}

// The line of text on which needle stands (1-based), 0 when it is not there.
int line_of(const std::string& text, const std::string& needle) {
  size_t at = text.find(needle);
  if (at == std::string::npos) return 0;
  // Counts the line ends before the match and adds one: in "a\nb" the needle "b" stands at 2
  // behind one line end, so the result is 2.
  return static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n')) + 1;
}

// googletest makes a new fixture for each test, so each gets its own home_ with its own directory
// and port. home_'s destructor stops a server that the test left running.
class ManagedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/sbin/slapd", X_OK) != 0) GTEST_SKIP() << "no /usr/sbin/slapd";
  }

  void start_and_wait() {
    // A result of 0 says that the start was made, not that the server answers, so the wait below
    // is needed. The server's error log goes into the message because it holds the reason for a
    // failure.
    ASSERT_EQ(slapd_start(), 0) << slurp(home_.path() + "/var/ldap/slapd.errors");
    ASSERT_TRUE(home_.wait_for_state(SLAPD_RUNNING))
        << slurp(home_.path() + "/var/ldap/slapd.errors");
  }

  // Configuration changes reach the server at its next start. Waiting for the stopped state first
  // keeps the new server from meeting the old one on the port or in the database.
  void restart() {
    ASSERT_EQ(slapd_stop(), 0);
    ASSERT_TRUE(home_.wait_for_state(SLAPD_STOPPED));
    start_and_wait();
  }

  void stop_and_wait() {
    ASSERT_EQ(slapd_stop(), 0);
    ASSERT_TRUE(home_.wait_for_state(SLAPD_STOPPED));
  }

  // Imports text as an LDIF file; the layer's messages go to *said.
  int import(const std::string& text, std::string* said = nullptr) {
    std::string file = home_.path() + "/import.ldif", messages = home_.path() + "/import.err";
    // The temporary stream closes at the end of the statement, so the layer reads a complete file.
    std::ofstream(file) << text;
    int err = open(messages.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The last argument is the descriptor the layer writes its messages to; other tests pass 2 to
    // send them to standard error.
    int rc = slapd_db_create_from_LDIF("rdbm", file.c_str(), -1, err);
    close(err);
    if (said != nullptr) *said = slurp(messages);
    // A caller that passes no said does not expect a refusal, so a failure is reported here with
    // the messages. A caller that expects one passes said and checks the code itself.
    if (rc != 0 && said == nullptr) ADD_FAILURE() << slurp(messages);
    return rc;
  }

  std::vector<std::string> suffixes() {
    int count = 0;
    slapd_trees* list = nullptr;
    char** dns = nullptr;
    EXPECT_EQ(slapd_list_db_trees("rdbm", &count, &list, &dns), 0);
    // The names are copied before slapd_free_trees releases the list.
    std::vector<std::string> out(dns, dns + count);
    slapd_free_trees(list);
    return out;
  }

  // How many entries the running server holds at or below base (-1: base is missing).
  int count_below(const std::string& base) {
    // The administrator's bind keeps access rules from hiding entries. The search asks for
    // attribute names without values, as only the number matters, and the base counts itself. Any
    // search error, not just a missing base, gives -1.
    LDAP* ld = connect_as(kAdmin, kAdminPassword);
    LDAPMessage* result = nullptr;
    int rc = ldap_search_ext_s(ld, base.c_str(), LDAP_SCOPE_SUBTREE, nullptr, nullptr, 1, nullptr,
                               nullptr, nullptr, 0, &result);
    int count = rc == LDAP_SUCCESS ? ldap_count_entries(ld, result) : -1;
    ldap_msgfree(result);
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    return count;
  }

  // Returns a bound handle that the caller must unbind; an empty DN and password make an anonymous
  // bind. The bind is checked here, so a call serves as a login test by itself.
  LDAP* connect_as(const std::string& dn, const std::string& password) {
    LDAP* ld = nullptr;
    std::string url = "ldap://127.0.0.1:" + std::to_string(port());
    EXPECT_EQ(ldap_initialize(&ld, url.c_str()), LDAP_SUCCESS);
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    berval credentials{password.size(), const_cast<char*>(password.c_str())};
    EXPECT_EQ(
        ldap_sasl_bind_s(ld, dn.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr),
        LDAP_SUCCESS);
    return ld;
  }

  ManagedHome home_;
};

// Before the first start the layer reports SLAPD_NOT_SET as its return code rather than as a
// state. The unchanged pid after the second start shows that no other server replaced the first.
TEST_F(ManagedServer, RunStateFollowsStartAndStop) {
  int state = -1;
  EXPECT_EQ(slapd_running(&state), SLAPD_NOT_SET);
  start_and_wait();
  EXPECT_EQ(slapd_running(&state), 0);
  EXPECT_EQ(state, SLAPD_RUNNING);
  // A second start while one runs changes nothing.
  pid_t first = home_.server_pid();
  EXPECT_EQ(slapd_start(), 0);
  EXPECT_EQ(home_.server_pid(), first);
  EXPECT_EQ(slapd_stop(), 0);
  EXPECT_TRUE(home_.wait_for_state(SLAPD_STOPPED));
  EXPECT_FALSE(std::filesystem::exists(home_.state_file("slapd.pid")));
}

TEST_F(ManagedServer, APortInUseShowsInTheErrorLog) {
  // Something else holds the port: the start is made, the server gives up, and the error
  // log says why.
  int blocker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port()));
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listening makes a plain connect to the port succeed, so a run state judged by the port alone
  // would wrongly say running.
  ASSERT_EQ(listen(blocker, 1), 0);
  ASSERT_EQ(slapd_start(), 0);
  int state = -1;
  EXPECT_EQ(slapd_run_state(&state), 0);
  EXPECT_NE(state, SLAPD_RUNNING);  // the listener is not the server's
  EXPECT_TRUE(home_.wait_for_state(SLAPD_STOPPED));
  EXPECT_NE(slurp(home_.path() + "/var/ldap/slapd.errors").find("Address already in use"),
            std::string::npos);
  close(blocker);
}

TEST_F(ManagedServer, AnswersOnTheNewPortAfterARestart) {
  start_and_wait();
  int old_port = port();
  EXPECT_EQ(try_bind("ldap", old_port, "", ""), LDAP_SUCCESS);
  int new_port = loopback::free_port();
  // This changes the stored configuration; the server moves to the new port at the restart.
  ASSERT_EQ(slapd_set_portnum(new_port), 0);
  restart();
  EXPECT_EQ(try_bind("ldap", new_port, "", ""), LDAP_SUCCESS);
  // LDAP_SERVER_DOWN comes from libldap, not from a server: nothing accepts connections on the old
  // port any more.
  EXPECT_EQ(try_bind("ldap", old_port, "", ""), LDAP_SERVER_DOWN);
}

TEST_F(ManagedServer, AdministratorBindsWithTheConfiguredCredentials) {
  start_and_wait();
  EXPECT_EQ(try_bind("ldap", port(), kAdmin, kAdminPassword), LDAP_SUCCESS);
  EXPECT_EQ(try_bind("ldap", port(), kAdmin, "wrong"), LDAP_INVALID_CREDENTIALS);

  // New credentials through the layer: stored encoded, never in clear on disk.
  char dn[1024];
  std::string new_dn = "cn=Manager,o=example";
  // Takes the new DN and password along with a check value computed from the same DN. The running
  // server keeps the old pair until the restart.
  ASSERT_EQ(slapd_set_ssl_v2_ciphers("rdbm", new_dn.c_str(), "n3w-Secret",
                                     slapd_credential_check(new_dn.c_str())),
            0);
  ASSERT_EQ(slapd_get_ssl_v2_ciphers("rdbm", dn, sizeof dn, slapd_credential_check(dn)), 0);
  EXPECT_STREQ(Normalize_lcp_DN(dn, sizeof dn), "cn=Manager,o=example");
  restart();
  EXPECT_EQ(try_bind("ldap", port(), new_dn, "n3w-Secret"), LDAP_SUCCESS);
  // The old pair must fail: the new credentials replace it and are not added beside it.
  EXPECT_EQ(try_bind("ldap", port(), kAdmin, kAdminPassword), LDAP_INVALID_CREDENTIALS);
  // The password must be absent both from the stored configuration and from the one generated from
  // it for slapd.
  for (const char* file : {"/etc/slapd32.conf", "/var/ldap/slapd/slapd-generated.conf"})
    EXPECT_EQ(slurp(home_.path() + file).find("n3w-Secret"), std::string::npos) << file;
  struct stat st;
  ASSERT_EQ(stat(home_.state_file("slapd-generated.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ManagedServer, SnapshotCountsAndListsTheClients) {
  start_and_wait();
  // One anonymous client and one bound as administrator, so the list holds two connections of
  // which one carries a DN.
  LDAP* first = connect_as("", "");
  LDAP* second = connect_as(kAdmin, kAdminPassword);
  slapd_snapshot* snapshot = nullptr;
  ASSERT_EQ(slapd_snapshot_activity(&snapshot, kAdmin, kAdminPassword), 0);
  const slapd_current_activity* current = nullptr;
  const slapd_total_activity* total = nullptr;
  const slapd_connection* connections = nullptr;
  int count = 0;
  ASSERT_EQ(slapd_current_act(snapshot, &current), 0);
  ASSERT_EQ(slapd_total_act(snapshot, &total), 0);
  ASSERT_EQ(slapd_conn_act(snapshot, &count, &connections), 0);
  // The snapshot's own connection is left out of the current count and the list, but it does
  // appear in the server's running total below.
  EXPECT_EQ(current->connections, 2);
  EXPECT_EQ(count, 2);
  EXPECT_GE(total->connections, 3);  // the two clients and the snapshot's own
  EXPECT_GT(current->threads, 0);
  EXPECT_NE(std::string(total->start_time), "");
  std::set<std::string> bound;
  for (int i = 0; i < count; ++i) {
    EXPECT_NE(std::string(connections[i].peer).find("127.0.0.1"), std::string::npos);
    // The anonymous client adds an empty string to the set.
    bound.insert(connections[i].bound_dn);
  }
  EXPECT_EQ(bound.count("cn=root"), 1u);
  // The snapshot is the one thing freed, so current, total and connections must not be read after
  // this.
  EXPECT_EQ(slapd_free_snapshot(snapshot), 0);
  ldap_unbind_ext_s(first, nullptr, nullptr);
  ldap_unbind_ext_s(second, nullptr, nullptr);

  // A wrong password is the server's answer.
  EXPECT_EQ(slapd_snapshot_activity(&snapshot, kAdmin, "wrong"), LDAP_INVALID_CREDENTIALS);
}

TEST_F(ManagedServer, SuffixSurvivesExportDeleteAndImport) {
  ASSERT_EQ(slapd_db_create_tree("rdbm", "o=Test Co"), 0);
  // Suffixes are compared as DNs, without regard to case, so this is the same suffix and not a
  // second one.
  EXPECT_EQ(slapd_db_create_tree("rdbm", "O=test co"), SLAPD_SUFFIX_EXISTS);
  start_and_wait();

  LDAP* ld = connect_as(kAdmin, kAdminPassword);
  // libldap takes null-terminated arrays of non-const strings, hence the casts and the closing
  // nullptr in each list.
  char* top_classes[] = {const_cast<char*>("organization"), nullptr};
  char* top_o[] = {const_cast<char*>("Test Co"), nullptr};
  LDAPMod top_class{LDAP_MOD_ADD, const_cast<char*>("objectClass"), {top_classes}};
  LDAPMod top_name{LDAP_MOD_ADD, const_cast<char*>("o"), {top_o}};
  LDAPMod* top[] = {&top_class, &top_name, nullptr};
  ASSERT_EQ(ldap_add_ext_s(ld, "o=Test Co", top, nullptr, nullptr), LDAP_SUCCESS);
  char* person_classes[] = {const_cast<char*>("person"), nullptr};
  char* cn[] = {const_cast<char*>("Ann Example"), nullptr};
  char* sn[] = {const_cast<char*>("Example"), nullptr};
  LDAPMod person_class{LDAP_MOD_ADD, const_cast<char*>("objectClass"), {person_classes}};
  LDAPMod person_cn{LDAP_MOD_ADD, const_cast<char*>("cn"), {cn}};
  LDAPMod person_sn{LDAP_MOD_ADD, const_cast<char*>("sn"), {sn}};
  LDAPMod* person[] = {&person_class, &person_cn, &person_sn, nullptr};
  // The person can be added only once the suffix entry above it exists.
  ASSERT_EQ(ldap_add_ext_s(ld, "cn=Ann Example,o=Test Co", person, nullptr, nullptr), LDAP_SUCCESS);
  ldap_unbind_ext_s(ld, nullptr, nullptr);

  std::string ldif = home_.path() + "/export.ldif";
  ASSERT_EQ(slapd_db_backup_to_LDIF("rdbm", ldif.c_str(), -1, 2), 0);
  EXPECT_NE(slurp(ldif).find("cn=Ann Example,o=Test Co"), std::string::npos);
  // The database belongs to the running server, so the import is refused; the export just before
  // was allowed.
  EXPECT_EQ(slapd_db_create_from_LDIF("rdbm", ldif.c_str(), -1, -1), SLAPD_LDIF_NOT_LOADED)
      << "an import while the server runs";

  // The suffix leaves the configuration at once, but the running server serves it until the
  // restart.
  ASSERT_EQ(slapd_db_delete_suffix("rdbm", "o=test co"), 0);
  restart();
  LDAP* check = connect_as(kAdmin, kAdminPassword);
  LDAPMessage* result = nullptr;
  EXPECT_EQ(ldap_search_ext_s(check, "cn=Ann Example,o=Test Co", LDAP_SCOPE_BASE, nullptr, nullptr,
                              0, nullptr, nullptr, nullptr, 0, &result),
            LDAP_NO_SUCH_OBJECT);
  ldap_msgfree(result);
  ldap_unbind_ext_s(check, nullptr, nullptr);

  ASSERT_EQ(slapd_stop(), 0);
  ASSERT_TRUE(home_.wait_for_state(SLAPD_STOPPED));
  // No slapd_db_create_tree comes first: the import itself adds the suffix back from the top entry
  // in the file.
  ASSERT_EQ(slapd_db_create_from_LDIF("rdbm", ldif.c_str(), -1, 2), 0);
  start_and_wait();
  check = connect_as(kAdmin, kAdminPassword);
  result = nullptr;
  EXPECT_EQ(ldap_search_ext_s(check, "cn=Ann Example,o=Test Co", LDAP_SCOPE_BASE, nullptr, nullptr,
                              0, nullptr, nullptr, nullptr, 0, &result),
            LDAP_SUCCESS);
  EXPECT_EQ(ldap_count_entries(check, result), 1);
  ldap_msgfree(result);
  ldap_unbind_ext_s(check, nullptr, nullptr);
}

TEST_F(ManagedServer, SslFromAPkcs12KeyDatabase) {
  std::string dir = home_.path() + "/etc";
  std::string key = dir + "/server.key", cert = dir + "/server.crt", p12 = dir + "/server.p12";
  // A self-signed certificate is enough because try_bind does not verify it.
  std::string make_key =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
      " -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  // The name and the password given here must match those passed to slapd_set_ssl_certificate and
  // slapd_set_ssl_keyring_pw below; the layer finds the certificate in the file by that name.
  std::string make_p12 = "openssl pkcs12 -export -inkey " + key + " -in " + cert +
                         " -name server-cert -passout pass:kdb-pass -out " + p12 +
                         " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make_key.c_str()), 0);
  ASSERT_EQ(std::system(make_p12.c_str()), 0);

  int secure = loopback::free_port();
  // The leading slash stands for the home, not the root of the file system: the file was created
  // in the home's etc directory.
  ASSERT_EQ(slapd_set_ssl_keyring_name("/etc/server.p12"), 0);
  ASSERT_EQ(slapd_set_ssl_certificate("server-cert"), 0);
  ASSERT_EQ(slapd_set_ssl_keyring_pw("kdb-pass"), 0);
  ASSERT_EQ(slapd_set_secure_portnum(secure), 0);
  ASSERT_EQ(slapd_set_security(SLAPD_SECURITY_SSL), 0);
  start_and_wait();

  EXPECT_EQ(try_bind("ldaps", secure, kAdmin, kAdminPassword), LDAP_SUCCESS);
  // SLAPD_SECURITY_SSL adds the secure port and keeps the plain one.
  EXPECT_EQ(try_bind("ldap", port(), "", ""), LDAP_SUCCESS);
  struct stat st;
  // The key database's password is kept beside it under the same name with the ending .sth,
  // readable by the owner alone and not in clear text.
  ASSERT_EQ(stat((dir + "/server.sth").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(dir + "/server.sth").find("kdb-pass"), std::string::npos);
  ASSERT_EQ(stat(home_.state_file("tls/key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // SSL only: the plain port is gone.
  ASSERT_EQ(slapd_set_security(SLAPD_SECURITY_SSL_ONLY), 0);
  restart();
  EXPECT_EQ(try_bind("ldaps", secure, kAdmin, kAdminPassword), LDAP_SUCCESS);
  EXPECT_EQ(try_bind("ldap", port(), "", ""), LDAP_SERVER_DOWN);
}

TEST_F(ManagedServer, TwoStartersStartOneServer) {
  // A pipe serves as the starting gate: a read returns end of file once every copy of the write
  // end is closed. Each child therefore closes its own copy, or it would wait for itself forever.
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  pid_t children[2];
  for (pid_t& child : children) {
    child = fork();
    if (child == 0) {
      char go;
      close(gate[1]);
      // End of file gives 0 and lets the child go on; a negative result is an error.
      if (read(gate[0], &go, 1) < 0) _exit(2);
      // _exit skips the destructors. Otherwise the child's copy of home_ would stop the server and
      // remove the directory the parent still uses.
      _exit(slapd_start() == 0 ? 0 : 1);
    }
  }
  close(gate[0]);
  close(gate[1]);  // both readers wake at once
  // Both must report success: the one that comes second finds a server there and has nothing to
  // do.
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ASSERT_TRUE(home_.wait_for_state(SLAPD_RUNNING));
  int servers = 0;
  // The path lies in this test's temporary directory, so servers of other tests or of the machine
  // are not counted.
  std::string conf = home_.state_file("slapd-generated.conf");
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    // Directories in /proc with a name made of digits are processes; the rest is skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = slurp(entry.path().string() + "/cmdline");
    if (cmdline.find(conf) != std::string::npos) ++servers;
  }
  EXPECT_EQ(servers, 1);
}

TEST_F(ManagedServer, ReplicaEntriesUnderLocalhost) {
  start_and_wait();
  // The last two values are ssl and update_interval, as the checks below read them.
  slapd_replica record{"east", "east.example", "cn=repl", "repl-pw", 1389, 0, 1, 60};
  ASSERT_EQ(slapd_db_create_replica("rdbm", "cn=localhost", &record, kAdmin, kAdminPassword), 0);
  // The name identifies a replica, so a second one called east is refused with the server's own
  // code.
  EXPECT_EQ(slapd_db_create_replica("rdbm", "cn=localhost", &record, kAdmin, kAdminPassword),
            LDAP_ALREADY_EXISTS);
  slapd_replicas* list = nullptr;
  const slapd_replica* found = nullptr;
  ASSERT_EQ(slapd_db_get_replica("rdbm", &list, "east", &found, kAdmin, kAdminPassword), 0);
  // found points into the list, so its fields are read before slapd_db_free_replicas.
  EXPECT_STREQ(found->host, "east.example");
  EXPECT_STREQ(found->password, "repl-pw");
  EXPECT_EQ(found->port, 1389);
  EXPECT_EQ(found->ssl, 1);
  EXPECT_EQ(found->update_interval, 60);
  EXPECT_EQ(slapd_db_free_replicas(list), 0);

  // The same name with other values: the call looks the record up by name and changes the rest.
  slapd_replica changed{"east", "east2.example", "cn=repl", "other", 2389, 0, 0, 0};
  ASSERT_EQ(slapd_db_modify_replica("rdbm", "east", &changed, kAdmin, kAdminPassword), 0);
  int count = 0;
  const slapd_replica* records = nullptr;
  ASSERT_EQ(slapd_db_list_replicas("rdbm", &count, &list, &records, kAdmin, kAdminPassword), 0);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(records[0].host, "east2.example");
  EXPECT_EQ(records[0].port, 2389);
  EXPECT_EQ(slapd_db_free_replicas(list), 0);

  // Only the administrator sees them.
  EXPECT_EQ(slapd_db_list_replicas("rdbm", &count, &list, &records, "", ""), LDAP_NO_SUCH_OBJECT);

  ASSERT_EQ(slapd_db_delete_replica("rdbm", "cn=localhost", "east", kAdmin, kAdminPassword), 0);
  // A missing replica comes back as the layer's own code here, unlike the LDAP code above.
  EXPECT_EQ(slapd_db_get_replica("rdbm", &list, "east", &found, kAdmin, kAdminPassword),
            SLAPD_NO_SUCH_ENTRY);
}

// ---- LDIF export and import that never lose data -----------------------------------------

TEST_F(ManagedServer, AFailedExportLeavesTheEarlierFile) {
  ASSERT_EQ(slapd_db_create_tree("rdbm", "o=Kept"), 0);
  ASSERT_EQ(import(people_ldif("o=Kept", 3)), 0);
  std::string backup = home_.path() + "/backup.ldif";
  ASSERT_EQ(slapd_db_backup_to_LDIF("rdbm", backup.c_str(), -1, -1), 0);
  std::string before = slurp(backup);
  ASSERT_NE(before.find("cn=Person 3,o=Kept"), std::string::npos);

  // A second suffix whose database slapcat cannot read: the export fails half way.
  ASSERT_EQ(slapd_db_create_tree("rdbm", "o=Broken"), 0);
  ASSERT_EQ(import(people_ldif("o=Broken", 1)), 0);
  // The layer names a database's directory after its suffix in lower case, hence "broken". The
  // server is stopped, so data.mdb can be overwritten.
  for (const auto& entry : std::filesystem::directory_iterator(home_.state_file("db")))
    if (entry.path().filename().string().find("broken") != std::string::npos)
      std::ofstream(entry.path() / "data.mdb", std::ios::trunc) << "not a database";
  // Writes to the same file as the good export, which must keep its contents byte for byte.
  EXPECT_NE(slapd_db_backup_to_LDIF("rdbm", backup.c_str(), -1, -1), 0);
  EXPECT_EQ(slurp(backup), before);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(home_.path()))
    left.push_back(entry.path().filename().string());
  // The files the test itself puts into the home are backup.ldif, import.ldif and import.err. None
  // has "export" in its name, so a hit is something the failed export left.
  EXPECT_EQ(
      std::count_if(left.begin(), left.end(),
                    [](const std::string& n) { return n.find("export") != std::string::npos; }),
      0)
      << "a temporary export file was left";
}

TEST_F(ManagedServer, ExportAfterASuffixWasAddedWhileRunning) {
  ASSERT_EQ(slapd_db_create_tree("rdbm", "o=Old"), 0);
  ASSERT_EQ(import(people_ldif("o=Old", 2)), 0);
  start_and_wait();
  // The running server does not know this suffix yet and it has no database, so the export must
  // cope with a suffix that has nothing to give.
  ASSERT_EQ(slapd_db_create_tree("rdbm", "o=Added Later"), 0);
  std::string backup = home_.path() + "/backup.ldif";
  ASSERT_EQ(slapd_db_backup_to_LDIF("rdbm", backup.c_str(), -1, 2), 0);
  EXPECT_NE(slurp(backup).find("cn=Person 2,o=Old"), std::string::npos);
  // The organization and its two people.
  EXPECT_EQ(count_below("o=Old"), 3);  // the server kept serving meanwhile
}

TEST_F(ManagedServer, AReservedTopEntryIsRefusedAndTheServerStillStarts) {
  ASSERT_EQ(slapd_db_create_tree("rdbm", "o=Kept"), 0);
  const auto before = suffixes();
  for (const char* top : {"cn=Monitor", "CN=config", "cn=Schema", "cn=Subschema",
                          "cn=Below,cn=monitor", "cn=root"}) {  // cn=root: the administrator
    std::string said;
    std::string text = std::string("dn: ") + top + "\nobjectClass: applicationProcess\ncn: x\n";
    EXPECT_EQ(import(text, &said), SLAPD_LDIF_NOT_LOADED) << top;
    EXPECT_NE(said.find("line 1"), std::string::npos) << said;
    EXPECT_EQ(suffixes(), before) << top;
    // The same names are refused on the direct way of adding a suffix too, with the code for one
    // that exists.
    EXPECT_EQ(slapd_db_create_tree("rdbm", top), SLAPD_SUFFIX_EXISTS) << top;
  }
  // A reserved name that had reached the configuration would keep slapd from starting, so this
  // start is part of the check.
  start_and_wait();
  std::string backup = home_.path() + "/backup.ldif";
  EXPECT_EQ(slapd_db_backup_to_LDIF("rdbm", backup.c_str(), -1, 2), 0);
}

TEST_F(ManagedServer, ABadEntryLeavesTheServerAsItWas) {
  // An existing suffix with data, and a file that adds to it and brings a new one.
  ASSERT_EQ(slapd_db_create_tree("rdbm", "o=Kept"), 0);
  ASSERT_EQ(import(people_ldif("o=Kept", 2)), 0);
  const auto before = suffixes();
  std::string bad_more = people_ldif("o=New", 200, 101);  // the 102nd entry of 201
  // A valid entry for the existing suffix stands ahead of the bad one. It must not go in either,
  // which the final count of o=Kept would show.
  std::string kept_more = "dn: cn=Extra,o=Kept\nobjectClass: person\ncn: Extra\nsn: Extra\n\n";
  std::string said;
  EXPECT_EQ(import(kept_more + bad_more, &said), SLAPD_LDIF_NOT_LOADED);
  int bad_line = line_of(kept_more + bad_more, "dn: cn=Person 101,o=New");
  EXPECT_NE(said.find("line " + std::to_string(bad_line) + ":"), std::string::npos) << said;
  EXPECT_NE(said.find("cn=Person 101,o=New"), std::string::npos) << said;
  EXPECT_EQ(suffixes(), before);
  // Databases being built have names that begin with "new-"; a refused import must leave none
  // behind.
  for (const auto& entry : std::filesystem::directory_iterator(home_.state_file("db")))
    EXPECT_EQ(entry.path().filename().string().rfind("new-", 0), std::string::npos) << entry.path();

  // The corrected file goes in whole, and the server serves both.
  ASSERT_EQ(import(kept_more + people_ldif("o=New", 200), &said), 0) << said;
  start_and_wait();
  // The organization, two people from the first import and cn=Extra: 4. For o=New it is 200 people
  // and the organization.
  EXPECT_EQ(count_below("o=Kept"), 4);
  EXPECT_EQ(count_below("o=New"), 201);
}

// LDIF as other directories write it: a version line first, comments, Windows line ends,
// base64 values. Each goes in, into one suffix or into two.
TEST_F(ManagedServer, LdifAsOtherDirectoriesWriteItGoesIn) {
  // A domain of its own for each case, with a person below it.
  auto domain = [](const std::string& dc) {
    // Two entries with a comment line between them and lower-case attribute names. The double
    // colon after description marks a base64 value.
    return "dn: dc=" + dc + ",dc=com\nobjectclass: top\nobjectclass: dcObject\n"
           "objectclass: organization\no: " + dc + "\ndc: " + dc + "\n\n# people\n"
           "dn: uid=jdoe,dc=" + dc + ",dc=com\nobjectclass: inetOrgPerson\nuid: jdoe\n"
           "cn: John Doe\nsn: Doe\ndescription:: SsO8cmdlbg==\n\n";
  };
  auto crlf = [](const std::string& text) {
    std::string out;
    // Blank lines become "\r\n" as well, so the reader has to recognise a record's end that is not
    // an empty line.
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  // The version line appears both with and without a blank line after it. Case "two" also brings a
  // second suffix, so one file has to be split over two databases.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"one", "version: 1\n\n" + domain("one")},
      {"two", "version: 1\n" + domain("two") + "dn: o=Second\nobjectClass: organization\n"
                                                 "o: Second\n\n"},
      {"three", crlf("version: 1\n\n" + domain("three"))},
      {"four", "# exported elsewhere\n" + domain("four")},
      {"five", crlf(domain("five"))},
  };
  // The server is stopped throughout and no suffix is created beforehand: each import adds its
  // own.
  for (const auto& [dc, text] : cases) {
    std::string said;
    EXPECT_EQ(import(text, &said), 0) << dc << ": " << said;
  }
  start_and_wait();
  for (const auto& [dc, text] : cases) EXPECT_EQ(count_below("dc=" + dc + ",dc=com"), 2) << dc;
  EXPECT_EQ(count_below("o=Second"), 1);
}

// The entries of a suffix are counted from slapd's database whether or not it runs; a
// removed suffix's database is set aside, and adding the suffix back takes the newest
// set-aside database back, entries and all.
TEST_F(ManagedServer, ASuffixAddedBackTakesBackItsSetAsideDatabase) {
  // The count starts at -1, so a call that left it unset could not pass for an empty suffix.
  auto counted = [](const char* suffix) {
    long long entries = -1;
    EXPECT_EQ(slapd_db_count_entries(suffix, &entries), 0);
    return entries;
  };
  ASSERT_EQ(slapd_db_create_tree("rdbm", "o=Kept"), 0);
  EXPECT_EQ(counted("o=Kept"), 0);  // no database yet
  ASSERT_EQ(import(people_ldif("o=Kept", 30)), 0);
  EXPECT_EQ(counted("o=Kept"), 31);  // stopped
  start_and_wait();
  EXPECT_EQ(counted("o=Kept"), 31);  // running

  ASSERT_EQ(slapd_db_delete_suffix("rdbm", "o=Kept"), 0);
  restart();
  // The suffix is gone for clients (-1), while the layer counts 0 entries for it without an error.
  EXPECT_EQ(count_below("o=Kept"), -1);
  EXPECT_EQ(counted("o=Kept"), 0);

  // Added back (the server running): the set-aside database is taken back.
  ASSERT_EQ(slapd_db_create_tree("rdbm", "o=Kept"), 0);
  EXPECT_EQ(counted("o=Kept"), 31);
  restart();
  EXPECT_EQ(count_below("o=Kept"), 31);

  // Two set-aside databases, the older with the 31 entries: the newest comes back.
  stop_and_wait();
  ASSERT_EQ(slapd_db_delete_suffix("rdbm", "o=Kept"), 0);
  std::string older;
  // There is just one set-aside database at this point: the first was taken back when the suffix
  // was added again.
  for (const auto& entry : std::filesystem::directory_iterator(home_.state_file("db")))
    if (entry.path().filename().string().find(".removed-") != std::string::npos)
      older = entry.path().string();
  ASSERT_FALSE(older.empty());
  // An early stamp in the name makes this the older of the two, whatever the clock says when the
  // next one is set aside.
  const std::string renamed = older.substr(0, older.find(".removed-")) + ".removed-20000101000000";
  std::filesystem::rename(older, renamed);
  ASSERT_EQ(import(people_ldif("o=Kept", 5)), 0);  // a new suffix of the import's own
  // The import began a database of its own with 5 people and the organization. Had it taken the
  // old one back, the count would be above 31.
  EXPECT_EQ(counted("o=Kept"), 6);
  ASSERT_EQ(slapd_db_delete_suffix("rdbm", "o=Kept"), 0);
  ASSERT_EQ(slapd_db_create_tree("rdbm", "o=Kept"), 0);
  // 6 and not 31: the numbers tell which of the two databases came back.
  EXPECT_EQ(counted("o=Kept"), 6);
  EXPECT_TRUE(std::filesystem::exists(renamed));  // the older one stays set aside
}

// An entry the directory holds already is named in words, with what to do, not by the
// database's own code.
TEST_F(ManagedServer, AnEntryImportedTwiceIsNamedWithWhatToDo) {
  ASSERT_EQ(slapd_db_create_tree("rdbm", "o=Twice"), 0);
  ASSERT_EQ(import(people_ldif("o=Twice", 3)), 0);
  std::string said;
  const std::string again =
      "dn: cn=New,o=Twice\nobjectClass: person\ncn: New\nsn: N\n\n"
      "dn: cn=Person 2,o=Twice\nobjectClass: person\ncn: Person 2\nsn: 2\n\n";
  EXPECT_EQ(import(again, &said), SLAPD_LDIF_NOT_LOADED);
  EXPECT_NE(said.find("line 6: the entry cn=Person 2,o=Twice is in the directory already"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("nothing was imported"), std::string::npos) << said;
  EXPECT_EQ(said.find("MDB_KEYEXIST"), std::string::npos) << said;
  long long entries = 0;
  ASSERT_EQ(slapd_db_count_entries("o=Twice", &entries), 0);
  EXPECT_EQ(entries, 4);  // cn=New did not go in either
}

// The console's import keeps no password in the clear: a clear userPassword is stored as
// its salted hash (as massload stores it), a hash made elsewhere stays as it was, and both
// bind.
TEST_F(ManagedServer, AnImportHashesClearPasswordsAndKeepsHashedOnes) {
  ASSERT_EQ(slapd_db_create_tree("rdbm", "o=Pw"), 0);
  // {SSHA} of "given-secret" with the salt "salt".
  const std::string given = "{SSHA}8YmWTMNlXlu/2+XV2bi1EUHyLMZzYWx0";
  // Each person has the password in another form. The first value is folded: a line end followed
  // by one space is dropped, so "plain-se" and "cret" are one value. The second is base64. Both
  // forms have to be undone before hashing, or the binds at the end would fail.
  const std::string ldif =
      "dn: o=Pw\nobjectClass: organization\no: Pw\n\n"
      "dn: cn=Plain,o=Pw\nobjectClass: person\ncn: Plain\nsn: P\nuserPassword: plain-se\n"
      " cret\n\n"
      "dn: cn=Encoded,o=Pw\nobjectClass: person\ncn: Encoded\nsn: E\n"
      "userPassword:: ZW5jb2RlZC1zZWNyZXQ=\n\n"
      "dn: cn=Hashed,o=Pw\nobjectClass: person\ncn: Hashed\nsn: H\nuserPassword: " +
      given + "\n\n";
  std::string said;
  ASSERT_EQ(import(ldif, &said), 0) << said;
  start_and_wait();
  const std::string exported = home_.path() + "/pw.ldif";
  ASSERT_EQ(slapd_db_backup_to_LDIF("rdbm", exported.c_str(), -1, 2), 0);
  const std::string text = slurp(exported);
  // The search respects case: the DN has "Plain" with a capital, so a hit could only come from the
  // password.
  EXPECT_EQ(text.find("plain"), std::string::npos) << text;
  EXPECT_EQ(text.find("ZW5jb2RlZC1zZWNyZXQ="), std::string::npos) << text;
  // Reads the first userPassword value as the administrator. An entry or attribute that is missing
  // gives an empty string, which fails the comparisons below.
  auto stored = [&](const std::string& dn) {
    LDAP* ld = connect_as(kAdmin, kAdminPassword);
    LDAPMessage* result = nullptr;
    char* wanted[] = {const_cast<char*>("userPassword"), nullptr};
    std::string value;
    if (ldap_search_ext_s(ld, dn.c_str(), LDAP_SCOPE_BASE, nullptr, wanted, 0, nullptr, nullptr,
                          nullptr, 0, &result) == LDAP_SUCCESS) {
      LDAPMessage* entry = ldap_first_entry(ld, result);
      berval** values = entry ? ldap_get_values_len(ld, entry, "userPassword") : nullptr;
      if (values != nullptr && values[0] != nullptr)
        value.assign(values[0]->bv_val, values[0]->bv_len);
      ldap_value_free_len(values);
    }
    ldap_msgfree(result);
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    return value;
  };
  // The salt makes the hash differ from run to run, so just the scheme at the start is compared.
  // rfind with position 0 matches at the beginning alone.
  EXPECT_EQ(stored("cn=Plain,o=Pw").rfind("{SSHA256}", 0), 0u) << stored("cn=Plain,o=Pw");
  EXPECT_EQ(stored("cn=Encoded,o=Pw").rfind("{SSHA256}", 0), 0u) << stored("cn=Encoded,o=Pw");
  // The ready-made hash must come through unchanged, in its own scheme.
  EXPECT_EQ(stored("cn=Hashed,o=Pw"), given);
  // connect_as checks each bind, so the loop proves that the stored hashes belong to these
  // passwords.
  for (const auto& [dn, password] :
       std::vector<std::pair<std::string, std::string>>{{"cn=Plain,o=Pw", "plain-secret"},
                                                        {"cn=Encoded,o=Pw", "encoded-secret"},
                                                        {"cn=Hashed,o=Pw", "given-secret"}})
    ldap_unbind_ext_s(connect_as(dn, password), nullptr, nullptr);
}

TEST_F(ManagedServer, AStartDuringAnImportWaitsForIt) {
  ASSERT_EQ(slapd_db_create_tree("rdbm", "o=Big"), 0);
  std::string file = home_.path() + "/big.ldif";
  // A large file keeps the import busy long enough for the start to fall into it.
  std::ofstream(file) << people_ldif("o=Big", 5000);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit keeps the child from running the destructor of its copy of home_, which would remove the
  // directory under the parent.
  if (child == 0) _exit(slapd_db_create_from_LDIF("rdbm", file.c_str(), -1, -1));
  // The import's work directory shows that it holds the start lock.
  std::string work = home_.state_file("db/.import-") + std::to_string(child);
  // Polls every 5 ms, 400 times at most, so it gives up after about 2 seconds.
  for (int i = 0; i < 400 && !std::filesystem::exists(work); ++i) usleep(5000);
  ASSERT_TRUE(std::filesystem::exists(work)) << "the import never began";
  ASSERT_EQ(slapd_start(), 0);
  int status = -1;
  // WNOHANG returns the child's pid only if the import has already ended. Had slapd_start returned
  // sooner, the result would be 0.
  EXPECT_EQ(waitpid(child, &status, WNOHANG), child) << "the start did not wait for the import";
  // A status still at -1 means that nothing was collected above; the child is then waited for, so
  // it is done before the home goes.
  if (status == -1) waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(home_.wait_for_state(SLAPD_RUNNING));
  EXPECT_EQ(count_below("o=Big"), 5001);
}

// ---- the server's process --------------------------------------------------------------

TEST_F(ManagedServer, TheServerGetsACleanEnvironment) {
  ::setenv("HTTP_COOKIE", "ldapweb=secret-cookie", 1);
  ::setenv("QUERY_STRING", "Password=secret", 1);
  ::setenv("KRB5_KTNAME", "/etc/krb5.keytab", 1);
  start_and_wait();
  ::unsetenv("HTTP_COOKIE");
  ::unsetenv("QUERY_STRING");
  ::unsetenv("KRB5_KTNAME");
  // /proc shows the environment the process was started with, so removing the variables from the
  // test afterwards does not affect it.
  std::string environment = slurp("/proc/" + std::to_string(home_.server_pid()) + "/environ");
  EXPECT_EQ(environment.find("HTTP_"), std::string::npos);
  // Both request variables contain this word, so it catches their values under any name.
  EXPECT_EQ(environment.find("secret"), std::string::npos);
  EXPECT_NE(environment.find("KRB5_KTNAME=/etc/krb5.keytab"), std::string::npos);
  EXPECT_NE(environment.find("PATH="), std::string::npos);
}

TEST_F(ManagedServer, EverySaveLeavesTheConfigurationFileClosed) {
  std::string conf = home_.path() + "/etc/slapd32.conf";
  struct stat st;
  ASSERT_EQ(stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // as the test home installs it
  // Each round loosens the mode by hand and then saves a setting, which must tighten it again.
  for (mode_t loose : {0644, 0666, 0640}) {
    ASSERT_EQ(chmod(conf.c_str(), loose), 0);
    ASSERT_EQ(slapd_set_portnum(loopback::free_port()), 0);
    ASSERT_EQ(stat(conf.c_str(), &st), 0);
    // The mask 0137 covers execute for the owner, write and execute for the group, and everything
    // for others. 0600 and 0640 give 0 and pass; 0644 leaves 04 and fails.
    EXPECT_EQ(st.st_mode & 0137, 0u) << std::oct << loose << " became " << (st.st_mode & 0777);
  }
}

TEST_F(ManagedServer, AReplicaNameIsAName) {
  start_and_wait();
  // The name becomes part of a DN below cn=localhost, where an equals sign, a comma or a leading
  // space has a meaning of its own. A space inside, as in "east 1", is fine.
  for (const char* name : {"x=y", "a,b", " lead", "cn=east,cn=localhost"}) {
    slapd_replica record{name, "east.example", "cn=repl", "pw", 1389, 0, 0, 60};
    EXPECT_EQ(slapd_db_create_replica("rdbm", "cn=localhost", &record, kAdmin, kAdminPassword),
              SLAPD_DN_INVALID)
        << name;
  }
  slapd_replica fine{"east 1", "east.example", "cn=repl", "pw", 1389, 0, 0, 60};
  EXPECT_EQ(slapd_db_create_replica("rdbm", "cn=localhost", &fine, kAdmin, kAdminPassword), 0);
}

// A server that does not stop is killed by the stop's own waiter after 20 seconds, though
// nobody asks for the run state meanwhile.
TEST_F(ManagedServer, AStopThatHangsEndsInAKill) {
  start_and_wait();
  pid_t server = home_.server_pid();
  // Guards the kill calls: pid 0 would signal the test's own process group, and 1 is the system's
  // first process.
  ASSERT_GT(server, 1);
  ASSERT_EQ(kill(server, SIGSTOP), 0);  // deaf to the stop's SIGTERM
  ASSERT_EQ(slapd_stop(), 0);
  bool gone = false;
  // Up to 300 rounds of 100 ms, about 30 seconds, to leave room beyond the waiter's 20. The loop
  // does not ask for the run state, so the kill must come from the waiter.
  for (int i = 0; i < 300 && !gone; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string stat = slurp("/proc/" + std::to_string(server) + "/stat");
    // The process name stands in parentheses and may contain one itself, so the last is taken. In
    // "123 (slapd) Z" the state letter is two places behind it. An empty text means that the
    // process is gone.
    size_t close = stat.rfind(')');
    gone = stat.empty() || (close != std::string::npos && stat[close + 2] == 'Z');
  }
  // A stopped server would ignore SIGTERM, so it is killed outright to keep a failed test from
  // leaving it behind.
  if (!gone) kill(server, SIGKILL);
  EXPECT_TRUE(gone) << "the server outlived its stop";
}

// Whether pid runs (a zombie that nobody reaped yet has stopped).
bool alive(pid_t pid) {
  // Signal 0 delivers nothing and just checks that the process exists.
  if (kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t close = text.rfind(')');
  // A stat line that cannot be read counts as alive, so a caller that polls asks again and does
  // not take it for a stop.
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

// A test process that ctest ends with SIGTERM (its time-out) still stops the server it
// started: the child starts one through the layer, says where, and is terminated.
TEST(ServerGuard, ATerminatedTestStopsItsServer) {
  // A plain TEST has no fixture to make this check, and so no home in the parent either: the one
  // home belongs to the child.
  if (access("/usr/sbin/slapd", X_OK) != 0) GTEST_SKIP() << "no /usr/sbin/slapd";
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    ManagedHome home;
    // _exit and not return: the child must not carry on with the parent's part of the test.
    if (slapd_start() != 0 || !home.wait_for_state(SLAPD_RUNNING)) _exit(1);
    std::string line = home.path() + "\n";
    if (write(report[1], line.data(), line.size()) < 0) _exit(1);
    // Death by a signal runs no destructors, so ~ManagedHome cannot stop the server here; what
    // remains is the watch its constructor set up.
    raise(SIGTERM);
    _exit(2);  // not reached
  }
  // Without this the parent would hold a write end itself and wait forever if the child died
  // before it wrote.
  close(report[1]);
  std::string home;
  char c;
  while (read(report[0], &c, 1) == 1 && c != '\n') home += c;
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_FALSE(home.empty()) << "the child did not start its server";
  // Having stopped the server, the process must still die of SIGTERM, so that whoever sent it sees
  // the true cause.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  pid_t server = 0;
  std::ifstream(home + "/var/ldap/slapd/slapd.pid") >> server;
  // A missing or empty pid file leaves server at 0, which kill would take for the test's own
  // process group.
  ASSERT_GT(server, 1);
  bool gone = false;
  // Up to 200 rounds of 50 ms, about 10 seconds.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = !alive(server);
    if (!gone) usleep(50000);
  }
  if (!gone) kill(server, SIGKILL);
  EXPECT_TRUE(gone) << "slapd " << server << " outlived its test";
  // The child ended without its destructor, so the parent removes the directory for it, after the
  // server has gone.
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace
