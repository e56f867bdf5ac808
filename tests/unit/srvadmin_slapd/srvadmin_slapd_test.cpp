// srvadmin over the managed slapd, without a server: settings kept in the configuration
// file, the codes the callers test for, the generated slapd configuration, the cipher
// table, the key database's stash and PEM extraction, the error log and the store-backed
// database operations.
#include "srvadmin_slapd.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../support/temp_dir.h"
#include "srvadmin.h"
#include "store_lock.h"

namespace {

namespace fs = std::filesystem;
using namespace srvadmin_slapd;

// A file that cannot be opened reads as an empty string, not as an error. A check that some text
// is absent therefore passes on a missing file too, so such checks are best paired with one that
// shows the file is there.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A temporary installation home with the sample configuration (or a given one).
class Home : public ::testing::Test {
 protected:
  // The environment must point at the scratch directory before the first library call, or the test
  // would work on whatever home was set before. setenv changes the whole process, and its last
  // argument 1 replaces the value the previous test left. A failed ASSERT here keeps the test body
  // from running.
  void SetUp() override {
    ASSERT_FALSE(home_.empty());
    setenv("LDAPHOME", home_.c_str(), 1);
    setenv("QUARNINSTANCE", "LDAPQUARN", 1);
    fs::create_directories(home_ + "/etc");
    fs::copy_file(LDA_SAMPLE_CONFIG, config());
    // Messages are hushed for the tests; the one that captures stderr turns them on and must turn
    // them off again.
    slapd_log_setHush(1);
  }
  std::string config() const { return home_ + "/etc/slapd32.conf"; }
  // The temporary stream is closed at the end of the statement, so the whole text is on disk
  // before the next library call reads it.
  void use_config(const std::string& text) { std::ofstream(config(), std::ios::trunc) << text; }

  // Must stay declared above home_: members are initialised in declaration order, and home_ takes
  // its value from this one.
  TempDir scratch_{"lda-slapd-unit-"};
  std::string home_ = scratch_.path();
};

// Only the top entry with the administrator's DN and password. The other settings and their
// entries are missing, which lets a test see defaults, "not set" answers and entries being
// created.
constexpr const char* kMinimal =
    "dn: cn=Configuration\ncn: Configuration\nobjectclass: top\n"
    "zorvex-slapdAdminDN: cn=root\nzorvex-slapdAdminPW: secret\n";

TEST_F(Home, SettersStoreWhatGettersReturn) {
  // Each row pairs a setter with its getter and a value both must agree on. Some values sit at the
  // edge of what is accepted: a time limit of 0 and a size limit of 2147483647, the largest 32-bit
  // int.
  struct Case {
    const char* name;
    int (*set)(int);
    int (*get)(int*);
    int value;
  } cases[] = {
      {"port", slapd_set_portnum, slapd_get_portnum, 1389},
      {"secure port", slapd_set_secure_portnum, slapd_get_secure_portnum, 1636},
      {"time limit", slapd_set_time_limit, slapd_get_time_limit, 0},
      {"size limit", slapd_set_size_limit, slapd_get_size_limit, 2147483647},
      {"password encryption", slapd_set_pwencryption, slapd_get_pwencryption, SLAPD_PW_SHA},
      {"schema check", slapd_set_schema_check, slapd_get_schema_check, SLAPD_SCHEMA_NONE},
      {"security", slapd_set_security, slapd_get_security, SLAPD_SECURITY_SSL_ONLY},
      {"client authentication", slapd_set_ssl_auth_type, slapd_get_ssl_auth_type, 1},
      {"v3 ciphers", slapd_set_ssl_v3_ciphers, slapd_get_ssl_v3_ciphers, 8448},
      {"log level", slapd_set_log_level, slapd_get_log_level, 2},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.set(c.value), 0) << c.name;
    // A value no row uses, so a getter that returns 0 without writing its result is caught.
    int got = -12345;
    EXPECT_EQ(c.get(&got), 0) << c.name;
    EXPECT_EQ(got, c.value) << c.name;
  }
  // The values are the configuration file's, in its own words.
  std::string file = slurp(config());
  // The file is read once, after the last setter, so this also shows that later writes kept the
  // earlier ones. Numbers become words on the way: log level 2 is stored as "h", client
  // authentication 1 as "ServerClientAuth".
  for (const char* text : {"zorvex-slapdPort: 1389", "zorvex-slapdSecurity: SSLOnly",
                           "zorvex-slapdSslAuth: ServerClientAuth", "zorvex-slapdSysLogLevel: h",
                           "zorvex-slapdSchemaCheck: none", "zorvex-slapdPwEncryption: sha"})
    EXPECT_NE(file.find(text), std::string::npos) << text;
}

TEST_F(Home, RefusedValuesChangeNothing) {
  // Several rows lie just outside a range: ports 0 and 65536 surround the usable 1 to 65535.
  // Cipher mask 1 has a bit outside the supported mask 0x3f00.
  struct Case {
    const char* name;
    int (*set)(int);
    int value;
  } cases[] = {
      {"port 0", slapd_set_portnum, 0},
      {"port 65536", slapd_set_portnum, 65536},
      {"negative size limit", slapd_set_size_limit, -1},
      {"unknown encryption", slapd_set_pwencryption, 7},
      {"unknown security", slapd_set_security, 0},
      {"cipher outside the table", slapd_set_ssl_v3_ciphers, 1},
      {"log level 3", slapd_set_log_level, 3},
  };
  // The whole text is compared, so a refused call may not even rewrite the file in another layout.
  std::string before = slurp(config());
  for (const auto& c : cases) EXPECT_EQ(c.set(c.value), SLAPD_PARAM_ERROR) << c.name;
  EXPECT_EQ(slurp(config()), before);
}

TEST_F(Home, UnsetSettingsAnswerNotSetOrTheServersDefault) {
  use_config(kMinimal);
  int value = -12345;
  // Settings without a server default answer SLAPD_NOT_SET and leave the caller's variable alone,
  // so a caller must look at the return code before using the value.
  EXPECT_EQ(slapd_get_ssl_auth_type(&value), SLAPD_NOT_SET);
  EXPECT_EQ(slapd_get_ssl_v3_ciphers(&value), SLAPD_NOT_SET);
  EXPECT_EQ(value, -12345);  // untouched
  // Settings with a default answer success and the default, so a caller cannot tell from the code
  // whether the file names the port or not.
  EXPECT_EQ(slapd_get_portnum(&value), 0);
  EXPECT_EQ(value, 389);
  EXPECT_EQ(slapd_get_security(&value), 0);
  EXPECT_EQ(value, SLAPD_SECURITY_NONE);
  char text[256];
  // An unset key database is also a success, with the word "none" as its name; slapd_check_ssl
  // takes the same word to mean that no file is set.
  EXPECT_EQ(slapd_get_ssl_keyring_name(text, sizeof text), 0);
  EXPECT_STREQ(text, "none");
  EXPECT_EQ(slapd_db_get_alias("rdbm", text, sizeof text), SLAPD_NOT_SET);
  EXPECT_EQ(slapd_db_get_instance("RDBM", text, sizeof text), SLAPD_NOT_SET);
  // The path is given as configured, without the home in front, while the log itself lies below
  // the home, as the error log tests show.
  EXPECT_EQ(slapd_get_log_paths(SLAPD_LOG_ERROR, text, sizeof text), 0);
  EXPECT_STREQ(text, "/var/ldap/slapd.errors");
  // Four bytes cannot hold the path. The buffer is then emptied rather than filled with a cut-off
  // path that might be taken for a real one.
  EXPECT_EQ(slapd_get_log_paths(SLAPD_LOG_ERROR, text, 4), SLAPD_TOO_LONG);
  EXPECT_STREQ(text, "");
  // Setting an entry that is missing makes it.
  ASSERT_EQ(slapd_set_secure_portnum(1636), 0);
  EXPECT_EQ(slapd_get_secure_portnum(&value), 0);
  EXPECT_EQ(value, 1636);
}

// slapd_get_ssl_v2_ciphers yields the administrator's DN, slapd_get_ssl_v2_ciphers_supported the
// password, and slapd_set_ssl_v2_ciphers stores both. Their last argument must be
// slapd_credential_check of the argument at hand: the output buffer for the two getters, the new
// DN for the setter.
TEST_F(Home, AdministratorCredentialsNeedTheCheckWordAndStayEncoded) {
  char dn[1024], password[256];
  EXPECT_EQ(slapd_get_ssl_v2_ciphers("rdbm", dn, sizeof dn, 0), SLAPD_CHECK_FAILED);
  // A check word made for another buffer is as wrong as none: this one belongs to dn, but the call
  // fills password.
  EXPECT_EQ(slapd_get_ssl_v2_ciphers_supported("rdbm", password, sizeof password,
                                               slapd_credential_check(dn)),
            SLAPD_CHECK_FAILED);
  ASSERT_EQ(slapd_get_ssl_v2_ciphers("rdbm", dn, sizeof dn, slapd_credential_check(dn)), 0);
  EXPECT_STREQ(dn, "cn=root");
  // The back end's name is matched without regard to case: "RDBM" here reads what "rdbm" reads.
  ASSERT_EQ(slapd_get_ssl_v2_ciphers_supported("RDBM", password, sizeof password,
                                               slapd_credential_check(password)),
            0);
  EXPECT_STREQ(password, "secret");

  std::string new_dn = "cn=Admin, o=Example";
  // The check word is judged before the DN. Both are wrong here, and the answer is
  // SLAPD_CHECK_FAILED, not SLAPD_DN_INVALID.
  EXPECT_EQ(slapd_set_ssl_v2_ciphers("rdbm", "not a dn", "pw", slapd_credential_check("x")),
            SLAPD_CHECK_FAILED);
  // One variable serves the call and its check word, so both get the same pointer; with the word
  // right, the malformed DN is what gets refused.
  const char* bad = "not a dn";
  EXPECT_EQ(slapd_set_ssl_v2_ciphers("rdbm", bad, "pw", slapd_credential_check(bad)),
            SLAPD_DN_INVALID);
  ASSERT_EQ(slapd_set_ssl_v2_ciphers("rdbm", new_dn.c_str(), "Clear-Text-42",
                                     slapd_credential_check(new_dn.c_str())),
            0);
  ASSERT_EQ(slapd_get_ssl_v2_ciphers_supported("rdbm", password, sizeof password,
                                               slapd_credential_check(password)),
            0);
  EXPECT_STREQ(password, "Clear-Text-42");
  // The getter just returned the password as it was given, so the file must hold it in an encoded
  // form that can be turned back.
  EXPECT_EQ(slurp(config()).find("Clear-Text-42"), std::string::npos);
  // A password the configuration file refuses (over 46 characters) is named nowhere.
  std::string long_password(47, 'p');
  // Messages have to be on, or there would be nothing to search for the password. Up to the line
  // that hushes them again only EXPECT is used, so a failure cannot leave the capture or the
  // messages switched on for later tests.
  slapd_log_setHush(0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(slapd_set_ssl_v2_ciphers("rdbm", new_dn.c_str(), long_password.c_str(),
                                     slapd_credential_check(new_dn.c_str())),
            21);
  std::string said = testing::internal::GetCapturedStderr();
  slapd_log_setHush(1);
  // Some message must have been written; without this check, silence would pass the next one.
  EXPECT_NE(said, "");
  EXPECT_EQ(said.find(long_password), std::string::npos) << said;
  // Another back end has none.
  EXPECT_EQ(slapd_get_ssl_v2_ciphers("ldbm", dn, sizeof dn, slapd_credential_check(dn)),
            SLAPD_NOT_SET);
}

TEST_F(Home, ErrorLogComesInFileOrderWithinItsLimit) {
  // SetUp makes only the etc directory, and an ofstream does not create missing directories.
  fs::create_directories(home_ + "/var/ldap");
  std::string log = home_ + "/var/ldap/slapd.errors";
  std::ofstream(log) << "first\nsecond\r\nthird\n";
  slapd_error_lines* handle = nullptr;
  int count = 0;
  char** lines = nullptr;
  // The call hands out a handle, a count and an array of lines. The lines are used only until
  // slapd_free_errors gets the handle, and the array ends in a null pointer after the last line.
  ASSERT_EQ(slapd_read_error_log(&handle, &count, &lines), 0);
  ASSERT_EQ(count, 3);
  EXPECT_STREQ(lines[0], "first");
  EXPECT_STREQ(lines[1], "second");
  EXPECT_STREQ(lines[2], "third");
  EXPECT_EQ(lines[3], nullptr);
  EXPECT_EQ(slapd_free_errors(handle), 0);
  // Freeing a null handle is answered with a code and does no harm.
  EXPECT_EQ(slapd_free_errors(nullptr), SLAPD_NO_SUCH_ENTRY);

  // Lines as std::getline splits them: no last empty line after a final newline, empty
  // lines kept, a last line without newline kept, one carriage return dropped.
  struct Split {
    // Worked case: "a\r\r\nb\r" gives "a\r" and "b". One carriage return goes from the end of each
    // line, the second one before the newline stays, and the last line loses its own although no
    // newline follows.
    const char* text;
    std::vector<std::string> lines;
  } splits[] = {
      {"", {}},
      {"\n", {""}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\r\nb\r", {"a\r", "b"}},
      {"\r\n\r\n", {"", ""}},
  };
  for (const Split& split : splits) {
    std::ofstream(log, std::ios::binary | std::ios::trunc) << split.text;
    ASSERT_EQ(slapd_read_error_log(&handle, &count, &lines), 0);
    // Copied into strings before the handle is freed, so the comparison does not depend on the
    // library's memory.
    std::vector<std::string> got(lines, lines + count);
    EXPECT_EQ(got, split.lines) << split.text;
    EXPECT_EQ(lines[count], nullptr);
    slapd_free_errors(handle);
  }

  // A log of several megabytes comes back whole: every line, the last one unchanged.
  {
    // The inner block closes the stream, and so flushes it, before the log is read. At up to 39
    // bytes a line the file comes to nearly 8 MB, which is below the read limit, so no line may be
    // missing.
    std::ofstream out(log, std::ios::binary | std::ios::trunc);
    for (int i = 0; i < 200000; ++i) out << "line " << i << " of a long log, padded out\r\n";
  }
  ASSERT_EQ(slapd_read_error_log(&handle, &count, &lines), 0);
  ASSERT_EQ(count, 200000);
  EXPECT_STREQ(lines[0], "line 0 of a long log, padded out");
  EXPECT_STREQ(lines[199999], "line 199999 of a long log, padded out");
  EXPECT_EQ(lines[count], nullptr);
  slapd_free_errors(handle);

  // A log of 50 MB: only the whole lines of its newest 10 MB, the newest last.
  {
    std::ofstream out(log, std::ios::binary | std::ios::trunc);
    const std::string padding(90, '.');
    // A line with a six-digit number takes 5 + 6 + 90 + 1 = 102 bytes, and the file comes to about
    // 52.9 MB. The assertion that follows makes sure it is more than five times the read limit,
    // even if the limit is changed.
    for (int i = 0; i < 520000; ++i) out << "line " << i << padding << "\n";
  }
  ASSERT_GT(fs::file_size(log), 5u * SLAPD_ERRLOG_READ_LIMIT);
  ASSERT_EQ(slapd_read_error_log(&handle, &count, &lines), 0);
  ASSERT_GT(count, 1000);
  // The newest line must be there whole, since the end of the log is the part kept.
  EXPECT_EQ(std::string(lines[count - 1]), "line 519999" + std::string(90, '.'));
  // The start of the kept part can fall in the middle of a line. That fragment must be dropped,
  // which the text "line " at position 0 shows.
  EXPECT_EQ(std::string(lines[0]).rfind("line ", 0), 0u) << lines[0];  // a whole line
  // The lines in this part of the file are longer than 100 bytes, so the count times 100 is a low
  // estimate of the bytes returned, and it may not exceed the limit.
  EXPECT_LT(static_cast<long long>(count) * 100, SLAPD_ERRLOG_READ_LIMIT + 1);
  slapd_free_errors(handle);

  // Clearing empties the log but leaves the file in place; the removal after it sets up the
  // separate case of no file at all.
  EXPECT_EQ(slapd_log_clear(), 0);
  EXPECT_EQ(fs::file_size(log), 0u);
  fs::remove(log);
  ASSERT_EQ(slapd_read_error_log(&handle, &count, &lines), 0);  // none yet: no lines
  EXPECT_EQ(count, 0);
  slapd_free_errors(handle);
}

TEST_F(Home, SuffixesAreListedAddedAndRemoved) {
  // DNs are compared in a normalised form: case and the spaces around "=" do not count, so "O =
  // example" is the sample's "o=Example". cn=localhost and cn=monitor are taken as well and cannot
  // be added.
  EXPECT_EQ(slapd_db_create_tree("rdbm", "o=Example"), SLAPD_SUFFIX_EXISTS);  // the sample's
  EXPECT_EQ(slapd_db_create_tree("rdbm", "O = example"), SLAPD_SUFFIX_EXISTS);
  EXPECT_EQ(slapd_db_create_tree("rdbm", "CN=localhost"), SLAPD_SUFFIX_EXISTS);
  EXPECT_EQ(slapd_db_create_tree("rdbm", "cn=monitor"), SLAPD_SUFFIX_EXISTS);
  EXPECT_EQ(slapd_db_create_tree("rdbm", "not a dn"), SLAPD_DN_INVALID);
  ASSERT_EQ(slapd_db_create_tree("rdbm", "dc=example,dc=com"), 0);

  int count = 0;
  slapd_trees* list = nullptr;
  char** dns = nullptr;
  // The names come back in lower case, with a null pointer after the last. Only the list handle is
  // given back to slapd_free_trees, so dns must not be used after that.
  ASSERT_EQ(slapd_list_db_trees("rdbm", &count, &list, &dns), 0);
  ASSERT_EQ(count, 3);  // cn=localhost once, however the file lists it
  EXPECT_STREQ(dns[0], "cn=localhost");
  EXPECT_STREQ(dns[1], "o=example");
  EXPECT_STREQ(dns[3], nullptr);
  EXPECT_EQ(slapd_free_trees(list), 0);

  // The suffix is found although it is spelled with other case and spacing than when it was added;
  // the second removal shows that the first one took it out.
  EXPECT_EQ(slapd_db_delete_suffix("rdbm", "DC=Example, DC=Com"), 0);
  EXPECT_EQ(slapd_db_delete_suffix("rdbm", "dc=example,dc=com"), SLAPD_NO_SUCH_ENTRY);
}

// generate_slapd_conf turns settings and paths into text, so it can be checked without a server or
// a file. Its last argument says whether the TLS directives are written.
TEST(GeneratedConfiguration, AdministratorAndDatabases) {
  Paths p;
  p.state = "/h/var/ldap/slapd";
  p.schema = p.state + "/zorvex-local.schema";
  p.databases = p.state + "/db";
  p.tls = p.state + "/tls";
  ServerSettings s;
  s.admin_dn = "cn=root";
  s.admin_password = "secret";
  s.suffixes = {"o=Example", "o=Quote \"Co\""};
  s.read_only = true;
  std::string conf = generate_slapd_conf(s, p, false);
  EXPECT_EQ(conf.find("secret"), std::string::npos);
  // An administrator outside every suffix binds against a database of its own.
  EXPECT_NE(conf.find("database null\nsuffix \"cn=root\"\nrootdn \"cn=root\"\nrootpw \"{SSHA}"),
            std::string::npos);
  // Quotes inside a suffix are escaped with a backslash, or they would end the quoted argument
  // early.
  EXPECT_NE(conf.find("suffix \"o=Quote \\\"Co\\\"\""), std::string::npos);
  EXPECT_NE(conf.find("readonly on"), std::string::npos);
  EXPECT_EQ(conf.find("TLSCertificateFile"), std::string::npos);

  // Inside a suffix: that database checks the password, no extra database.
  s.admin_dn = "cn=Manager,o=Example";
  // The administrator now lies below o=Example, so that database carries the rootpw and the null
  // database goes away. With no cipher mask set, the suite is NORMAL, as cipher_priority gives for
  // mask 0.
  conf = generate_slapd_conf(s, p, true);
  EXPECT_EQ(conf.find("database null"), std::string::npos);
  EXPECT_EQ(conf.find("rootpw"), conf.rfind("rootpw"));  // once
  EXPECT_NE(conf.find("TLSCipherSuite \"NORMAL\""), std::string::npos);

  // A line break cannot smuggle a directive in.
  s.suffixes = {"o=x\ninclude /etc/passwd"};
  EXPECT_THROW(generate_slapd_conf(s, p, false), Failure);
}

TEST(GeneratedConfiguration, NestedSuffixIsGluedBelowItsOuterOneAndMonitorReadsHaveNoLimits) {
  Paths p;
  p.state = "/h/var/ldap/slapd";
  p.databases = p.state + "/db";
  ServerSettings s;
  s.admin_dn = "cn=root";
  s.admin_password = "secret";
  s.size_limit = 2;
  s.suffixes = {"o=example", "o=other", "OU=Sub, O=Example", "ou=deeper,ou=sub,o=example"};
  // Inner suffixes come before the ones that contain them: "deeper" lies in "Sub", which lies in
  // "o=example". Unrelated suffixes keep their given order, so o=other stays after o=example, and
  // the spelling is left as it was. slapd needs this order, because it wants a subordinate
  // database defined before its superior.
  EXPECT_EQ(serving_order(s.suffixes),
            (std::vector<std::string>{"ou=deeper,ou=sub,o=example", "OU=Sub, O=Example",
                                      "o=example", "o=other"}));
  const std::string conf = generate_slapd_conf(s, p, false);
  // Cuts out one database's section, from its suffix line to the next "database" line. For the
  // last section the second find gives npos and substr runs to the end of the text. If the suffix
  // is missing, the EXPECT names it before substr throws.
  const auto database = [&](const std::string& suffix) {
    const std::size_t at = conf.find("suffix \"" + suffix + "\"\n");
    EXPECT_NE(at, std::string::npos) << suffix;
    return conf.substr(at, conf.find("\ndatabase", at) - at);
  };
  EXPECT_NE(database("ou=deeper,ou=sub,o=example").find("subordinate\n"), std::string::npos);
  EXPECT_NE(database("OU=Sub, O=Example").find("subordinate\n"), std::string::npos);
  EXPECT_EQ(database("o=example").find("subordinate"), std::string::npos);
  EXPECT_EQ(database("o=other").find("subordinate"), std::string::npos);
  EXPECT_LT(conf.find("suffix \"OU=Sub, O=Example\""), conf.find("suffix \"o=example\""));

  EXPECT_NE(conf.find("sizelimit 2\n"), std::string::npos);
  // The global limit of two entries would also cut the administrator's searches of the monitor
  // short, so that section must lift both limits for exactly this DN.
  const std::string monitor = conf.substr(conf.find("database monitor"));
  EXPECT_NE(monitor.find("limits dn.exact=\"cn=root\" size=unlimited time=unlimited\n"),
            std::string::npos);
}

TEST(GeneratedConfiguration, ListenersFollowTheSecurityMode) {
  ServerSettings s;
  s.port = 1389;
  s.secure_port = 1636;
  s.listen_host = "127.0.0.1";
  // SSL opens the secure port beside the plain one, while SSL_ONLY replaces it, so the plain port
  // must not appear in the last row.
  struct Case {
    int security;
    const char* urls;
  } cases[] = {
      {SLAPD_SECURITY_NONE, "ldap://127.0.0.1:1389/"},
      {SLAPD_SECURITY_SSL, "ldap://127.0.0.1:1389/ ldaps://127.0.0.1:1636/"},
      {SLAPD_SECURITY_SSL_ONLY, "ldaps://127.0.0.1:1636/"},
  };
  for (const auto& c : cases) {
    s.security = c.security;
    EXPECT_EQ(listener_urls(s), c.urls);
  }
  // With no host the URL keeps its colon and port; slapd then listens on every address of the
  // machine.
  s.listen_host.clear();
  s.security = SLAPD_SECURITY_NONE;
  EXPECT_EQ(listener_urls(s), "ldap://:1389/");
}

TEST(GeneratedConfiguration, PasswordHashIsSaltedSha1) {
  std::string hash = hashed_password("secret");
  ASSERT_EQ(hash.compare(0, 6, "{SSHA}"), 0);
  // The text after "{SSHA}" is base64 of 28 bytes: a 20-byte SHA-1 digest and 8 bytes of salt.
  // They take ten groups of four characters, and EVP_DecodeBlock returns 30 because it counts the
  // padding as data.
  unsigned char raw[64];
  int length = EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(hash.c_str() + 6),
                               static_cast<int>(hash.size() - 6));
  ASSERT_EQ(length, 30);  // 28 bytes and one "=" of padding
  // The digest covers the password followed by the salt, in that order. The test repeats the
  // calculation with the salt found at bytes 20 to 27.
  std::string salted = std::string("secret") + std::string(reinterpret_cast<char*>(raw + 20), 8);
  unsigned char digest[20];
  unsigned int size = 0;
  EVP_Digest(salted.data(), salted.size(), digest, &size, EVP_sha1(), nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(digest), 20),
            std::string(reinterpret_cast<char*>(raw), 20));
  EXPECT_NE(hashed_password("secret"), hash);  // a new salt each time
}

// Each bit of the mask adds one cipher, after "-CIPHER-ALL" has removed the defaults; mask 0
// leaves them alone. For example, 8448 = 8192 + 256 gives AES-256-GCM and 3DES-CBC, and 12288 =
// 8192 + 4096 gives both GCM ciphers. The names follow rising bit order.
TEST(Tls, CipherMaskTable) {
  struct Case {
    int mask;
    const char* priority;
  } cases[] = {
      {0, "NORMAL"},
      {12288, "NORMAL:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM"},
      {8448, "NORMAL:-CIPHER-ALL:+3DES-CBC:+AES-256-GCM"},
      {16128,
       "NORMAL:-CIPHER-ALL:+3DES-CBC:+AES-128-CBC:+AES-256-CBC:+CHACHA20-POLY1305:+AES-128-GCM:"
       "+AES-256-GCM"},
  };
  for (const auto& c : cases) EXPECT_EQ(cipher_priority(c.mask), c.priority) << c.mask;
  int supported = 0;
  EXPECT_EQ(slapd_get_ssl_v3_ciphers_supported(&supported), 0);
  // 0x3f00 is 16128, the sum of the six bits from 256 to 8192, the same mask as the last row
  // above.
  EXPECT_EQ(supported, 0x3f00);
}

// Only what follows the last dot of the file name is replaced, so "a.b.p12" keeps "a.b". A dot in
// a directory name does not count: "/k.d/keyring" has no extension and gets ".sth" appended.
TEST(Tls, StashFileSitsBesideTheKeyDatabase) {
  struct Case {
    const char* key;
    const char* stash;
  } cases[] = {
      {"/k/server.kdb", "/k/server.sth"},
      {"/k/keyring", "/k/keyring.sth"},
      {"/k.d/keyring", "/k.d/keyring.sth"},
      {"/k/a.b.p12", "/k/a.b.sth"},
  };
  for (const auto& c : cases) EXPECT_EQ(stash_file_name(c.key), c.stash);
}

// Adds nothing to Home but a suite name of its own, so the tests that run the openssl command can
// be selected or left out by filter.
class TlsFiles : public Home {};

TEST_F(TlsFiles, StashAndExtractionFromPkcs12) {
  std::string key = home_ + "/k.pem", cert = home_ + "/c.pem", p12 = home_ + "/etc/key.p12";
  // Makes a self-signed certificate and then packs it with its key under the label "mylabel" and
  // the password "pw1". The openssl command must be on the path; ASSERT stops the test here if it
  // is not, as the rest depends on these files.
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=t -keyout " +
                         key + " -out " + cert + " >/dev/null 2>&1")
                            .c_str()),
            0);
  ASSERT_EQ(std::system(("openssl pkcs12 -export -inkey " + key + " -in " + cert +
                         " -name mylabel -passout pass:pw1 -out " + p12 + " >/dev/null 2>&1")
                            .c_str()),
            0);
  // The caller names the key database, and the stash is written beside it as key.sth. Only its
  // owner may read it, and the password is not in it as plain text.
  write_stash(p12, "pw1");
  struct stat st;
  ASSERT_EQ(stat((home_ + "/etc/key.sth").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(home_ + "/etc/key.sth").find("pw1"), std::string::npos);
  EXPECT_EQ(read_stash(p12).value_or(""), "pw1");

  std::string out = home_ + "/tls";
  fs::create_directories(out);
  auto files = extract_pkcs12(p12, "pw1", "mylabel", out);
  EXPECT_NE(slurp(files.certificate).find("BEGIN CERTIFICATE"), std::string::npos);
  ASSERT_EQ(stat(files.key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The PKCS#12 file holds only the self-signed certificate and its key, no signer's certificate,
  // so there is no CA file to name.
  EXPECT_TRUE(files.ca.empty());
  EXPECT_THROW(extract_pkcs12(p12, "wrong", "mylabel", out), Failure);
  EXPECT_THROW(extract_pkcs12(p12, "pw1", "other label", out), Failure);
  EXPECT_THROW(extract_pkcs12(cert, "pw1", "", out), Failure);  // not PKCS#12

  // Through the interface: the password goes to the stash of the configured file.
  ASSERT_EQ(slapd_set_ssl_keyring_name("/etc/key.p12"), 0);
  ASSERT_EQ(slapd_set_ssl_keyring_pw("pw2"), 0);
  EXPECT_EQ(read_stash(p12).value_or(""), "pw2");
  char text[256];
  ASSERT_EQ(slapd_get_ssl_keyring_pw(text, sizeof text), 0);
  EXPECT_STREQ(text, "pw2");
  EXPECT_EQ(slurp(config()).find("pw2"), std::string::npos);

  // The check a settings page makes before saving is the start's own, and writes nothing.
  write_stash(p12, "pw1");  // the file's own password again
  struct Case {
    const char* intent;
    int mode;
    const char* file;
    const char* label;
    const char* password;
    int auth;
    const char* reason;  // null: the server could start
  } cases[] = {
      {"SSL off needs no key database", SLAPD_SECURITY_NONE, "/etc/none.p12", "", "", 0, nullptr},
      {"the stashed password opens it", SLAPD_SECURITY_SSL, "/etc/key.p12", "mylabel", "", 0,
       nullptr},
      {"no key database", SLAPD_SECURITY_SSL_ONLY, "/etc/none.p12", "", "", 0,
       "cannot read the key database"},
      {"no file named", SLAPD_SECURITY_SSL, "none", "", "pw1", 0, "no key database is set"},
      {"a wrong password", SLAPD_SECURITY_SSL, "/etc/key.p12", "mylabel", "wrong", 0,
       "wrong password"},
      {"a label it does not hold", SLAPD_SECURITY_SSL, "/etc/key.p12", "other", "pw1", 0,
       "no certificate labelled \"other\""},
      {"client certificates without signers", SLAPD_SECURITY_SSL, "/etc/key.p12", "mylabel", "pw1",
       1, "client authentication needs"},
  };
  for (const Case& c : cases) {
    // Filled beforehand so that the failure message below has a text to print even when the check
    // succeeds and writes none.
    char reason[1024] = "untouched";
    const int rc =
        slapd_check_ssl(c.mode, c.file, c.label, c.password, c.auth, reason, sizeof reason);
    EXPECT_EQ(rc, c.reason ? SLAPD_FAILED : SLAPD_SUCCESS) << c.intent << ": " << reason;
    if (c.reason) {
      EXPECT_NE(std::string(reason).find(c.reason), std::string::npos) << reason;
    }
    // The reason is meant to be shown to a user, so the password may not appear in it.
    EXPECT_EQ(std::string(reason).find("pw1"), std::string::npos) << c.intent;
  }
  // The check opens the same key database a start would, but must leave no extracted PEM files in
  // the server's state directory.
  EXPECT_FALSE(fs::exists(home_ + "/var/ldap/slapd/tls/cert.pem"));
}

TEST_F(Home, AStartThatCannotBeMadeSaysWhyAndStartsNothing) {
  ASSERT_EQ(slapd_set_ssl_keyring_name("/etc/missing.p12"), 0);
  ASSERT_EQ(slapd_set_security(SLAPD_SECURITY_SSL), 0);
  // The key database does not exist, so the start fails before a server process is made. The
  // reason goes to the error log behind "server not started: ", and slapd_start_failure returns it
  // without that prefix.
  EXPECT_EQ(slapd_start(), SLAPD_FAILED);
  int state = -1;
  // The two state calls differ for a stopped server: slapd_run_state succeeds and reports
  // SLAPD_STOPPED, while slapd_running answers SLAPD_NOT_SET.
  EXPECT_EQ(slapd_run_state(&state), 0);
  EXPECT_EQ(state, SLAPD_STOPPED);
  EXPECT_EQ(slapd_running(&state), SLAPD_NOT_SET);
  std::string log = slurp(home_ + "/var/ldap/slapd.errors");
  EXPECT_NE(log.find("server not started: cannot read the key database"), std::string::npos) << log;
  char reason[1024];
  ASSERT_EQ(slapd_start_failure(reason, sizeof reason), SLAPD_SUCCESS);
  EXPECT_EQ(std::string(reason).rfind("cannot read the key database", 0), 0u) << reason;
  EXPECT_EQ(slapd_stop(), 0);  // nothing to stop
}

TEST_F(Home, AStartFailureIsTheServersLastWordsSinceThatStart) {
  const std::string log = home_ + "/var/ldap/slapd.errors";
  fs::create_directories(home_ + "/var/ldap/slapd");
  std::ofstream(log) << "an old failure from before\n";
  // Taken after the old line is written and closed. The start record holds this offset and the
  // log's path, and slapd_start_failure reads only what follows it. Here the old line ends at byte
  // 27, so the search begins there.
  const auto offset = fs::file_size(log);
  std::ofstream(home_ + "/var/ldap/slapd/" + kStartOffset) << offset << " " << log << "\n";
  // As slapd writes it: each line stamped with its time and thread, the banner on two.
  std::ofstream(log, std::ios::app)
      << "6b24c2f3.0331c2a8 0x7f0cd509d200 @(#) $OpenLDAP: slapd 2.5 $\n"
         "\tDebian OpenLDAP Maintainers <pkg-openldap-devel@lists.alioth.debian.org>\n\n"
         "6b24c2f3.033a1de8 0x7f0cd509d200 daemon: bind(8) failed errno=98 (Address already in "
         "use)\n6b24c2f3.033a2000 0x7f0cd509d200 slapd stopped.\n"
         "connections_destroy: nothing to destroy.\n";
  char reason[1024];
  ASSERT_EQ(slapd_start_failure(reason, sizeof reason), SLAPD_SUCCESS);
  // The bind line is chosen over the banner and the closing messages, although "slapd stopped."
  // and the connections_destroy line come later. The time and thread stamp in front is removed.
  EXPECT_STREQ(reason, "daemon: bind(8) failed errno=98 (Address already in use)");

  // Moves the recorded offset to the end of the log, as if a new start had written nothing; the
  // earlier failure must no longer be reported.
  std::ofstream(home_ + "/var/ldap/slapd/" + kStartOffset)
      << fs::file_size(log) << " " << log << "\n";
  EXPECT_EQ(slapd_start_failure(reason, sizeof reason), SLAPD_NOT_SET);  // nothing since
}

// A backup target that became a symbolic link (after the caller checked it) is refused,
// and the file it names is left as it was.
TEST_F(Home, BackupRefusesASymbolicLinkTarget) {
  std::string victim = home_ + "/victim.txt", target = home_ + "/backup.ldif";
  std::ofstream(victim) << "keep me\n";
  ASSERT_EQ(symlink(victim.c_str(), target.c_str()), 0);
  // The call reports its progress on a descriptor. Nothing reads the pipe while it runs, so the
  // messages must fit the pipe's buffer. The write end is closed before reading, so that an empty
  // pipe gives end of file instead of a wait.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  EXPECT_EQ(slapd_db_backup_to_LDIF("rdbm", target.c_str(), -1, pipe_fds[1]), SLAPD_FAILED);
  close(pipe_fds[1]);
  char said[512] = {};
  ssize_t n = read(pipe_fds[0], said, sizeof said - 1);
  close(pipe_fds[0]);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(said).find("it is a symbolic link"), std::string::npos) << said;
  // The link was refused before anything was opened for writing: the file behind it still has its
  // contents.
  EXPECT_EQ(slurp(victim), "keep me\n");
}

TEST_F(Home, StoreBackedDatabaseOperations) {
  EXPECT_EQ(slapd_db_exists("rdbm", -1, -1), SLAPD_NO_DATABASE);
  // Starts at -1, so that the zero entries reported later are known to have been written by the
  // call.
  long long entries = -1, bytes = -1;
  EXPECT_EQ(slapd_db_statistics("rdbm", &entries, &bytes), SLAPD_NO_DATABASE);
  // The same connect call fails before the database is made and succeeds after. An unknown
  // database and a malformed name each have a code of their own, which callers can tell apart.
  EXPECT_EQ(slapd_db_connect("ldapquarn", "ldapquarn", "ldapquarn", "x"), 1032);
  ASSERT_EQ(slapd_db_configure("rdbm", -1, -1), 0);
  EXPECT_EQ(slapd_db_exists("rdbm", -1, -1), 0);
  ASSERT_EQ(slapd_db_statistics("rdbm", &entries, &bytes), 0);  // made, nothing loaded
  EXPECT_EQ(entries, 0);
  EXPECT_GE(bytes, 0);
  EXPECT_EQ(slapd_db_connect("ldapquarn", "ldapquarn", "ldapquarn", "x"), 0);
  EXPECT_EQ(slapd_db_connect("ldapquarn", "nosuchdb", "ldapquarn", "x"), 1013);
  EXPECT_EQ(slapd_db_connect("bad name!", "ldapquarn", "ldapquarn", "x"), 10007);
  EXPECT_EQ(slapd_db_query_instance("ldapquarn", "ldapquarn"), 0);
  // Answers a question, so 1 means yes here, where the calls around it return 0 for success.
  EXPECT_EQ(slapd_is_quarndb_utf8("rdbm", "u", "p", "ldapquarn", "ldapquarn", -1, -1), 1);

  char text[256];
  ASSERT_EQ(slapd_db_set_user("rdbm", "dbadmin", "db-secret"), 0);
  ASSERT_EQ(slapd_db_get_user("rdbm", text, sizeof text), 0);
  EXPECT_STREQ(text, "dbadmin");
  EXPECT_EQ(slurp(config()).find("db-secret"), std::string::npos);
  // Clearing the database settings takes the stored user away, so the getter goes back to "not
  // set".
  ASSERT_EQ(slapd_db_clean_dbsettings("rdbm", 1), 0);
  EXPECT_EQ(slapd_db_get_user("rdbm", text, sizeof text), SLAPD_NOT_SET);

  int flag = -1;
  ASSERT_EQ(slapd_db_set_readonly("rdbm", 1), 0);
  ASSERT_EQ(slapd_db_get_readonly("rdbm", &flag), 0);
  EXPECT_EQ(flag, 1);
  ASSERT_EQ(slapd_db_set_dbconnections("rdbm", 4), 0);
  ASSERT_EQ(slapd_db_get_dbconnections("rdbm", &flag), 0);
  EXPECT_EQ(flag, 4);

  ASSERT_EQ(slapd_db_drop("rdbm", -1, -1), 0);
  EXPECT_EQ(slapd_db_exists("rdbm", -1, -1), SLAPD_NO_DATABASE);
}

// The drop follows the store's one policy: a database that a load, a restore or a
// serverhost holds is not dropped from under it (the load would go on into a file that is
// gone and report success), nor one whose widening has not finished, nor with a restore
// pending, nor when its lock file is no lock file: each refused naming why, the database
// kept; it goes ahead once that is gone.
TEST_F(Home, TheDropFollowsTheStorePolicy) {
  // The folder is the instance name that SetUp puts in QUARNINSTANCE.
  const std::string db = home_ + "/var/quarn/LDAPQUARN/ldapquarn.db";
  const std::string lock = lda::store::store_lock_path(db);
  const std::string journal = home_ + "/var/ldap/restore.journal";
  const std::string target = home_ + "/precious";
  struct Case {
    const char* intent;
    // Each case sets up one obstacle and removes it again, so that the next refusal can only come
    // from its own cause. The lambdas capture the paths by reference and must not outlive this
    // test.
    std::function<void()> make, undo;
    std::string said;
  } cases[] = {
      {"a link for a lock file", [&] { std::ofstream(target) << "p";
         // The lock file may already be there, and a link cannot be made over an existing name.
         // Removing it afterwards takes away the link, not the file it points to.
         fs::remove(lock);
         fs::create_symlink(target, lock); }, [&] { fs::remove(lock); }, "not a regular file"},
      {"a FIFO for a lock file", [&] { fs::remove(lock);
         // Opening a FIFO can wait for the other end, so the kind of file has to be found out
         // without getting stuck on it.
         ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); }, [&] { fs::remove(lock); }, "not a regular file"},
      {"a folder for a lock file", [&] { fs::remove(lock);
         fs::create_directory(lock); }, [&] { fs::remove(lock); }, "not a regular file"},
      {"a restore pending", [&] { fs::create_directories(home_ + "/var/ldap");
         std::ofstream(journal) << "#Restore journal#\n"; }, [&] { fs::remove(journal); },
       "run restoretask"},
      {"a widening unfinished", [&] {
         sqlite3* raw = nullptr;
         ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
         // The row stands for column table CN being widened to 300. The refusal turns it into the
         // command that finishes the job, "widcol -l 300 -t cn", with the name in lower case.
         EXPECT_EQ(sqlite3_exec(raw, "CREATE TABLE WIDCOL_STATE_0000 (TBNAME VARCHAR(27), "
                                     "NEW_LENGTH INTEGER, STATE INTEGER); INSERT INTO "
                                     "WIDCOL_STATE_0000 VALUES ('CN', 300, 4)",
                                nullptr, nullptr, nullptr), SQLITE_OK);
         // Closed so that no SQLite connection of the test itself is open when the drop is tried.
         sqlite3_close(raw); },
       [&] {
         sqlite3* raw = nullptr;
         ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
         sqlite3_exec(raw, "DROP TABLE WIDCOL_STATE_0000", nullptr, nullptr, nullptr);
         sqlite3_close(raw); },
       "widcol -l 300 -t cn"},
  };
  // The database must exist before the cases run: sqlite3_open would otherwise create an empty
  // one, and the drop would have nothing to refuse.
  ASSERT_EQ(slapd_db_configure("rdbm", -1, -1), 0);
  ASSERT_TRUE(fs::exists(db));
  // Tries a drop and checks three things: it fails, its message gives both the reason and "is not
  // dropped", and the database file is still there. An ASSERT in here leaves only the lambda, not
  // the test.
  const auto refused = [&](const std::string& intent, const std::string& said) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    EXPECT_NE(slapd_db_drop("rdbm", -1, pipe_fds[1]), 0) << intent;
    close(pipe_fds[1]);
    char text[2048] = {};
    ssize_t n = read(pipe_fds[0], text, sizeof text - 1);
    close(pipe_fds[0]);
    ASSERT_GT(n, 0) << intent;
    EXPECT_NE(std::string(text).find(said), std::string::npos) << intent << ": " << text;
    EXPECT_NE(std::string(text).find("is not dropped"), std::string::npos) << intent << ": " << text;
    EXPECT_TRUE(fs::exists(db)) << intent;
  };
  for (const Case& c : cases) {
    c.make();
    refused(c.intent, c.said);
    c.undo();
  }
  // The drop did not write through the link: the file it pointed to still starts with its one
  // letter.
  EXPECT_EQ(std::ifstream(target).get(), 'p') << "the link's target as it was";
  {
    // A shared lock is enough to block the drop, even one held by this same process, whose number
    // the message must give. The lock is released at the closing brace, which lets the next drop
    // succeed.
    lda::store::StoreLock held = lda::store::StoreLock::acquire(db, lda::store::LockMode::shared);
    refused("a holder", "is in use by process " + std::to_string(getpid()));
  }
  EXPECT_EQ(slapd_db_drop("rdbm", -1, -1), 0);
  EXPECT_FALSE(fs::exists(db));
  EXPECT_EQ(slapd_db_drop("rdbm", -1, -1), SLAPD_NO_DATABASE) << "nothing there: nothing dropped";
}

// A change-log back end made on a configuration without one loads the store's back end and
// the change-log plug-in for its suffix.
TEST_F(Home, ChangeLogBackEndLoadsThePlugIn) {
  // The sample is replaced first, so that the back end's entry has to be created rather than
  // changed.
  use_config(kMinimal);
  ASSERT_EQ(slapd_db_create_changelog(25), 0);
  const std::string entry =
      "cn=Change Log, cn=RDBM Backends, cn=Zorvex Lumeris, cn=Schemas, cn=Configuration";
  // Both values belong to one attribute, and their order is checked too: the back end first, then
  // the plug-in, whose line ends with the suffix it serves.
  EXPECT_EQ(read_setting_values({entry.c_str(), "zorvex-slapdPlugin"}),
            (std::vector<std::string>{"database /bin/relstore.dll rdbm_backend_init",
                                      "postoperation /bin/changelogplug.dll CLInit cn=changelog"}));
  EXPECT_EQ(read_setting({entry.c_str(), "zorvex-slapdChangeLogMaxEntries"}), "25");
  // The change log has a database file of its own beside the main one.
  EXPECT_TRUE(fs::exists(home_ + "/var/quarn/LDAPQUARN/ldapclog.db"));
}

// The places a store can go: mount points, the one that holds the home first, never a
// kernel view; full paths; the library's list holds those with the room.
TEST_F(Home, LocalDrivesAreMountPointsWithTheHomesFirst) {
  const std::vector<std::string> places = srvadmin_slapd::local_mount_points(home_);
  ASSERT_FALSE(places.empty());
  // Links are resolved first, since a temporary directory may be reached through one while mount
  // points are real paths.
  const std::string canonical = fs::canonical(home_).string();
  const std::string& first = places.front();
  // The root is compared by itself because adding a slash would give "//". For the others the
  // slash keeps "/home" from matching "/home2".
  EXPECT_TRUE(first == "/" || canonical.rfind(first + "/", 0) == 0) << first;
  for (const std::string& place : places) {
    EXPECT_EQ(place.front(), '/') << place;
    EXPECT_NE(place, "/proc");
    EXPECT_NE(place, "/sys");
    // A place mounted over more than once must still be listed once.
    EXPECT_EQ(std::count(places.begin(), places.end(), place), 1) << place;
  }
  char** drives = slapd_get_NT_local_drives(0);
  // Checked with ASSERT, as the next line reads the first element; a null result is how the call
  // says that no place qualifies.
  ASSERT_NE(drives, nullptr);
  EXPECT_EQ(std::string(drives[0]), first);
  EXPECT_EQ(slapd_free_NT_local_drives(drives), 0);
  // No place has this much room, and the answer is a null pointer, not an empty list.
  EXPECT_EQ(slapd_get_NT_local_drives(2000000000), nullptr);
}

}  // namespace
