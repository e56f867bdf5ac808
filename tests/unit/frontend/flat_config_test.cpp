// The flat configuration reader: global and back-end keywords, includes, the finish, and
// what reaches the traces.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "backend.h"
#include "config.h"
#include "rdbm_backend.h"
#include "server_fixture.h"
#include "txnsys.h"

namespace {

// Each test writes its configuration to a file and reads it through read_config, then looks at the
// global server state, the back-end list and the messages and traces the fixture has caught.
class FlatConfig : public ServerFixture {
 protected:
  // With finish left at 0 the closing checks are not made, so a text may lack an administrator or
  // store settings and still read with 0. The tests of server mode call read_config themselves,
  // with 1 as its second argument and CALLER_SERVER.
  int read(const std::string& text, int finish = 0) {
    return read_config(write("slapd.conf", text).c_str(), 0, finish, 0, CALLER_MASSLOAD);
  }
};

// The finish demands an administrator DN; without one it ends with 24.
const char kAdmin[] = "adminDN cn=root\nadminPW secret\n";

struct GlobalCase {
  const char* intent;
  const char* text;
  int rc;
  // Runs after the reading and before the state is torn down. It captures nothing, as the settings
  // it looks at are global.
  std::function<void()> check;
};

TEST_F(FlatConfig, GlobalKeywords) {
  // The rows that stop with 1 also show where reading ended. After "frobnicate" the size limit is
  // still 3, because the line setting 4 is not reached; after "port" without a value the port is
  // still 389, because "port 5" is not reached.
  const GlobalCase cases[] = {
      {"SHA is code 2", "PWencryption SHA\n", 0,
       [] { EXPECT_EQ(server_state().pw_encoding, PW_ENCODING_SHA); }},
      {"an unknown code is iMASK", "PWencryption rot13\n", 0,
       [] { EXPECT_EQ(server_state().pw_encoding, PW_ENCODING_IMASK); }},
      {"crypt, MD5, none", "PWencryption crypt\nPWencryption md5\n", 0,
       [] { EXPECT_EQ(server_state().pw_encoding, PW_ENCODING_MD5); }},
      {"sysLogLevel m ORs 0x0B", "sysLogLevel medium\n", 0,
       [] { EXPECT_EQ(read_ldap_syslog(), 0x0B); }},
      {"sysLogLevel never lowers", "sysLogLevel high\nsysLogLevel low\n", 0,
       [] { EXPECT_EQ(read_ldap_syslog(), 0x0F); }},
      {"setenv upper-cases the name only", "setenv quarncodepage=1208\nsetenv lda_x=/Some/Path\n", 0,
       [] {
         EXPECT_STREQ(std::getenv("QUARNCODEPAGE"), "1208");
         EXPECT_STREQ(std::getenv("LDA_X"), "/Some/Path");
       }},
      {"limits and port", "sizeLimit 7\ntimeLimit 8\nport 1389\n", 0,
       [] {
         EXPECT_EQ(server_state().size_limit, 7);
         EXPECT_EQ(server_state().time_limit, 8);
         EXPECT_EQ(server_state().port, 1389);
       }},
      {"transaction limits", "maxOpPerTransaction 9\nmaxNumOfTransactions 10\nmaxTimeLimitOfTransactions 11\n", 0,
       [] {
         EXPECT_EQ(tran_api_get_maxop(), 9);
         EXPECT_EQ(tran_api_get_maxnum(), 10);
         EXPECT_EQ(tran_api_get_tlimit(), 11);
       }},
      {"bad schema check value", "schemacheck V4\n", 80, [] {}},
      {"schema check V2", "schemacheck v2\n", 0, [] { EXPECT_EQ(ldcf_api_get_schema_check(), 1); }},
      {"krbAdminDn needs the Kerberos prefix", "krbAdminDn cn=admin\n", 1,
       [] { EXPECT_TRUE(server_state().krb_admin_dn.empty()); }},
      {"krbAdminDn normalised", "krbAdminDn zorvex-KN=admin@x\n", 0,
       [] { EXPECT_EQ(server_state().krb_admin_dn, "zorvex-kn=ADMIN@X"); }},
      {"supportKrb5 takes ON or OFF", "supportKrb5 maybe\n", 1, [] {}},
      {"krbRealm upper-cased", "krbRealm example.com\n", 0,
       [] { EXPECT_EQ(server_state().krb_realm, "EXAMPLE.COM"); }},
      {"event notification off", "zorvex-slapdEnableEventNotification Off\n", 0,
       [] { EXPECT_FALSE(server_state().notification_on); }},
      {"referrals in order", "referral ldap://a\nreferral ldap://b\n", 0,
       [] { EXPECT_EQ(server_state().default_referrals, (std::vector<std::string>{"ldap://a", "ldap://b"})); }},
      {"IP addresses", "zorvex-slapdIpAddress 10.0.0.1\nzorvex-slapdIpAddress ::1\n", 0,
       [] {
         // An assertion in a lambda leaves just the lambda, so the second address is not touched
         // when the list is too short, and the loop still gets to its TearDown.
         ASSERT_EQ(g_ipAddressListSize, 2);
         EXPECT_STREQ(g_ipAddressList[1], "::1");
       }},
      {"adminDN normalised", "adminDN \"CN = Root , o=X\"\n", 0,
       [] { EXPECT_EQ(server_state().admin_dn, "cn=ROOT,o=X"); }},
      {"errorLog below the home", "errorLog /var/x.log\n", 0,
       [] { EXPECT_NE(std::string(read_g_errorFile()).find("/var/x.log"), std::string::npos); }},
      {"unknown keyword stops with 1", "sizeLimit 3\nfrobnicate 1\nsizeLimit 4\n", 1,
       [] { EXPECT_EQ(server_state().size_limit, 3); }},
      {"a keyword without value stops with 1", "port\nport 5\n", 1,
       [] { EXPECT_EQ(server_state().port, 389); }},
      {"attribute and objectclass definitions",
       "attribute fooAttr cis\nobjectclass fooClass requires cn allows fooAttr\n", 0,
       [] { EXPECT_EQ(ldcf_api_definition_count(), 2); }},
  };
  for (const GlobalCase& c : cases) {
    SCOPED_TRACE(c.intent);
    // Each row needs a fresh state, or the referrals and limits of one would show in the next. The
    // test framework also calls SetUp before the body and TearDown after it, so both have to stand
    // being run twice in a row.
    SetUp();
    EXPECT_EQ(read(c.text), c.rc);
    c.check();
    TearDown();
  }
}

TEST_F(FlatConfig, MessagesNameTheLine) {
  EXPECT_EQ(read("sizeLimit 3\n\nfrobnicate 1\n"), 1);
  ASSERT_NE(message(9), nullptr);
  ASSERT_EQ(message(9)->arguments.size(), 2u);
  EXPECT_EQ(message(9)->arguments[1], "3");
  SetUp();
  EXPECT_EQ(read("port\n"), 1);
  ASSERT_NE(message(11), nullptr);
  ASSERT_EQ(message(11)->arguments.size(), 2u);
  EXPECT_EQ(message(11)->arguments[1], "1");
  EXPECT_TRUE(has_message(8)) << "the reading is announced";
}

TEST_F(FlatConfig, SslKeywords) {
  // The value "ssl" selects the mode for both kinds of connection and "sslonly" the secure one
  // alone, each with its own message. The traces are compared by their exact wording, so rewording
  // them in the reader breaks this test.
  EXPECT_EQ(read("securePort 1636\nsecurity ssl\nsslCipherSpecs 12288\nsslAuth serverclientauth\n"
                 "sslKeyRingFile /etc/key.kdb\n"),
            0);
  const ServerState& s = server_state();
  EXPECT_EQ(s.secure_port, 1636);
  EXPECT_EQ(s.ssl_mode, SSL_MODE_BOTH);
  EXPECT_EQ(s.ssl_cipher_specs, 12288);
  EXPECT_EQ(s.ssl_client_auth, 1);
  // The file name is looked for inside the stored setting, so a directory put in front of it is
  // accepted.
  EXPECT_NE(s.ssl_key_ring_file.find("/etc/key.kdb"), std::string::npos);
  EXPECT_TRUE(has_message(35));
  EXPECT_TRUE(has_message(36));
  EXPECT_TRUE(has_message(38));
  EXPECT_TRUE(traced("Match on ssl{both}, cargv[ 1 ] == ssl"));
  SetUp();
  EXPECT_EQ(read("security sslonly\n"), 0);
  EXPECT_EQ(server_state().ssl_mode, SSL_MODE_ONLY);
  EXPECT_TRUE(has_message(37));
  SetUp();
  EXPECT_EQ(read("security none\n"), 0);
  EXPECT_EQ(server_state().ssl_mode, SSL_MODE_NONE);
  EXPECT_TRUE(traced("Defaulting to none, cargv[ 1 ] == none"));
}

TEST_F(FlatConfig, IncludeSchemaMustBeReadable) {
  // The definition runs over two lines, the second starting with a blank, and must count as one.
  write("good.at", "attributetypes: ( 1.2.3 NAME 'x'\n  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )\n");
  EXPECT_EQ(read("includeSchema good.at\n"), 0);
  EXPECT_EQ(ldcf_api_definition_count(), 1);
  SetUp();
  EXPECT_EQ(read("includeSchema missing.at\n"), 1);
  EXPECT_TRUE(has_message(12));
  EXPECT_TRUE(has_message(141));
  SetUp();
  // Here the file ends before the closing parenthesis, which must fail even though the file itself
  // can be read.
  write("open.at", "attributetypes: ( 1.2.3 NAME 'x'\n");
  EXPECT_EQ(read("includeSchema open.at\n"), 1) << "a definition that is not closed";
}

// A definition that cannot be read fails the reading with a message naming the file, the
// line the definition begins on and the reason.
TEST_F(FlatConfig, UnreadableSchemaDefinitionsAreToldWithTheirLine) {
  const std::string good = "# a comment\nattributetypes: ( 1.2.3 NAME 'x'\n  SYNTAX 1.2 )\n\n";
  const struct {
    const char* definition;
    const char* reason;
  } cases[] = {
      {"attributetypes: ( 1.2.4 NAME 'y'\n  SYNTAX 1.2\n", "its parentheses do not match"},
      {"attributetypes: ( 1.2.4 NAME 'y )\n", "a quote is not closed"},
      {"cn: ( 1.2.4 NAME 'y' )\n", "it begins with no schema keyword"},
      {"this is not a definition\n", "it begins with no schema keyword"},
      {"objectclasses: 1.2.4 NAME 'y'\n", "it does not begin with \"(\""},
      {"objectclasses: ( NAME 'y' )\n", "it names no OID"},
      {"objectclasses: ( 1.2.4 SUP top )\n", "it has no NAME"},
      {"objectclasses: ( 1.2.4 NAME y )\n", "its NAME y is not quoted"},
      {"objectclasses: ( 1.2.4 NAME ( 'a' 'b c' ) )\n", "the name 'b c' is not a letter"},
      {"attributetypes: ( 1.2.4 NAME '2x' )\n", "the name '2x' is not a letter"},
  };
  for (const auto& c : cases) {
    SetUp();
    const std::string path = write("bad.at", good + c.definition + "attributetypes: ( 1.2.5 NAME 'z' )\n");
    EXPECT_EQ(read("includeSchema bad.at\n"), 1) << c.definition;
    const Message* m = message(142);
    ASSERT_NE(m, nullptr) << c.definition;
    ASSERT_EQ(m->arguments.size(), 3u);
    // The configuration names just "bad.at", yet the message has to give the full path under which
    // the file was written.
    EXPECT_EQ(m->arguments[0], path);
    EXPECT_EQ(m->arguments[1], "5") << c.definition;
    EXPECT_NE(m->arguments[2].find(c.reason), std::string::npos) << m->arguments[2];
  }
  // Every definition of the shipped schema files reads.
  for (const char* file : {"V3.system.at", "V3.system.oc", "V3.zorvex.at", "V3.zorvex.oc",
                           "V3.ldapsyntaxes", "V3.matchingrules"}) {
    SetUp();
    std::ostringstream text;
    // A schema file that cannot be opened copies nothing and raises no error here. The copy is
    // then empty, and the check below for more than 0 definitions catches it.
    text << std::ifstream(std::string(LDA_SCHEMA_DIR) + "/" + file).rdbuf();
    write(file, text.str());
    EXPECT_EQ(read(std::string("includeSchema ") + file + "\n"), 0) << file;
    // Shows the reader's own reason, since the return code alone would not tell which definition
    // failed.
    if (const Message* m = message(142)) ADD_FAILURE() << file << ": " << m->arguments[2];
    EXPECT_GT(ldcf_api_definition_count(), 0) << file;
  }
}

TEST_F(FlatConfig, BackendKeywords) {
  // The suffix line ahead of the database line draws a message but does not fail the reading, and
  // it must not reach the back end opened later.
  EXPECT_EQ(read(std::string(kAdmin) +
                 "suffix o=early\n"
                 "database rdbm\n"
                 "suffix \"ou=a, o=X\" extra\n"
                 "suffix o=x\n"
                 "suffix ou=b,o=X\n"
                 "readonly on\n"
                 "sizeLimit 5\n"
                 "databasename ldapdb\ndbuserid ldapuser\ndbuserpw secret\ndbinstance inst\n"),
            0);
  ASSERT_NE(message(13), nullptr) << "a back-end keyword before any database line";
  EXPECT_EQ(message(13)->arguments[2], "suffix");
  EXPECT_TRUE(traced("extra cruft after <dn> in \"suffix ou=a, o=X\" line (ignored)"));
  ASSERT_NE(g_backends, nullptr);
  Backend* be = g_backends;
  ASSERT_NE(be->be_suffix, nullptr);
  // The suffixes arrive as ou=a,o=X, then o=x, then ou=b,o=X. The other two lie below o=X, one
  // given before it and one after, so the result must not depend on the order. The value is kept
  // in upper case.
  EXPECT_STREQ(be->be_suffix[0], "o=X");
  EXPECT_EQ(be->be_suffix[1], nullptr) << "only the topmost suffix is kept";
  EXPECT_EQ(be->be_readonly, 1);
  // The same keyword sets the server's own limit when no database line comes before it; after one
  // it belongs to that back end.
  EXPECT_EQ(be->be_sizelimit, 5);
  RdbmPrivate* p = rdbm_private(be);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->database, "ldapdb");
  EXPECT_EQ(p->user, "ldapuser");
  EXPECT_EQ(p->password, "secret");
  EXPECT_EQ(p->instance, "inst");
}

TEST_F(FlatConfig, BadSuffixMarksTheBackendFailed) {
  // The reading still returns 0. The failure is kept in be_config_result, so the return code alone
  // does not show that a back end is unusable.
  EXPECT_EQ(read("database rdbm\nsuffix =nothing\n"), 0);
  ASSERT_NE(message(106), nullptr);
  EXPECT_EQ(message(106)->arguments[0], "=nothing");
  EXPECT_NE(g_backends->be_config_result, 0);
}

TEST_F(FlatConfig, UnknownStoreKeywordFails) {
  // Below a database line an unknown keyword is handed to the store, which refuses it with message
  // 161, where the global section gives message 9.
  EXPECT_EQ(read("database rdbm\nfrobnicate 1\n"), 1);
  EXPECT_TRUE(has_message(161));
  SetUp();
  // The rdbm store accepts this keyword; a store that has no configure function to take it must
  // fail the reading.
  EXPECT_EQ(read("database ldcf\ndatabasename x\n"), 1) << "ldcf has no configure slot";
}

TEST_F(FlatConfig, MasterServerDn) {
  // The second back end writes the DN as CN=m, which normalises to the same cn=M and is accepted.
  // A DN that still differs after normalisation, such as cn=other below, fails the reading.
  EXPECT_EQ(read("database rdbm\nmasterserverDN cn=M\nmasterserver ldap://m\nmasterserverPW pw\n"
                 "database rdbm\nmasterserverDN CN=m\n"),
            0);
  EXPECT_TRUE(server_state().replica);
  EXPECT_EQ(server_state().master_dn, "cn=M");
  EXPECT_STREQ(server_state().master_server.ms_url, "ldap://m");
  SetUp();
  EXPECT_EQ(read("database rdbm\nmasterserverDN cn=M\ndatabase rdbm\nmasterserverDN cn=other\n"), 1);
  EXPECT_TRUE(has_message(10));
  EXPECT_TRUE(has_message(141));
  SetUp();
  // The Kerberos line comes first, so it is already in force when the DN is read. The same DN was
  // accepted above without it.
  EXPECT_EQ(read("supportKrb5 ON\ndatabase rdbm\nmasterserverDN cn=M\n"), 1)
      << "with Kerberos the master DN must be a Kerberos name";
  SetUp();
  EXPECT_EQ(read("supportKrb5 ON\ndatabase rdbm\nmasterserverDN zorvex-kn=m@X\n"), 0);
}

TEST_F(FlatConfig, Includes) {
  // The includes go two files deep, and neither file has a database line. Their settings must land
  // in the back end opened by the outermost file, so the current back end carries over into an
  // include.
  write("store.conf", "databasename ldapdb\ndbuserid u\n");
  write("nested.conf", "dbinstance inst\ninclude store.conf\n");
  EXPECT_EQ(read("database rdbm\ninclude nested.conf\ndbuserpw pw\n"), 0);
  RdbmPrivate* p = rdbm_private(g_backends);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->database, "ldapdb");
  EXPECT_EQ(p->instance, "inst");
  EXPECT_EQ(p->password, "pw") << "the line after an include is read";
}

TEST_F(FlatConfig, IncludeCycles) {
  write("a.conf", "include b.conf\n");
  write("b.conf", "include a.conf\n");
  // The loop closes through a second file here and directly in the case below, so comparing a file
  // with its immediate parent alone would not be enough. Both have to end with 54 and not run on.
  EXPECT_EQ(read("database rdbm\ninclude a.conf\n"), 54);
  EXPECT_TRUE(has_message(89));
  SetUp();
  EXPECT_EQ(read_config(write("self.conf", "database rdbm\ninclude self.conf\n").c_str(), 0, 0, 0, 4), 54);
}

TEST_F(FlatConfig, EmptyFile) {
  // A file with nothing but comments and blank lines succeeds with a message of its own, whereas a
  // file that cannot be opened fails with 1.
  EXPECT_EQ(read("# nothing\n\n"), 0);
  EXPECT_TRUE(has_message(71));
  SetUp();
  EXPECT_EQ(read_config(dir_.file("absent.conf").c_str(), 0, 0, 0, 4), 1);
  EXPECT_TRUE(has_message(12));
}

TEST_F(FlatConfig, PasswordsNeverTraced) {
  // The secrets share the beginning "s3cr3t", so one search finds any of them, and the last letter
  // tells which keyword leaked. The password in kAdmin is spelled differently and is not covered
  // by the search.
  const std::string text = std::string(kAdmin) +
                           "AdminPw s3cr3tA\nsslKeyRingFilePW s3cr3tB\nreplKeyRingPW s3cr3tC\n"
                           "ldapcrlPassword s3cr3tD\ndatabase rdbm\npeerPw s3cr3tE\n"
                           "masterserverPW s3cr3tF\ndbuserpw s3cr3tG\n";
  read(text);
  // With no traces the loop below would pass without checking anything.
  ASSERT_FALSE(traces().empty());
  for (const std::string& t : traces()) EXPECT_EQ(t.find("s3cr3t"), std::string::npos) << t;
  // The line itself is still traced, with its value masked.
  EXPECT_TRUE(traced("peerPw xxxx"));
}

TEST_F(FlatConfig, FinishChecks) {
  const std::string store = "databasename ldapdb\ndbuserid u\ndbuserpw pw\ndbinstance inst\n";
  // The store settings are complete here, so the missing administrator is the sole reason to fail.
  EXPECT_EQ(read("database rdbm\n" + store, 1), 24) << "no administrator DN";
  EXPECT_TRUE(has_message(24));
  SetUp();
  EXPECT_EQ(read(std::string(kAdmin) + "database rdbm\ndatabasename ldapdb\n", 1), 19);
  ASSERT_NE(message(160), nullptr) << "the missing store setting is named";
  // Three settings are missing, and the message names dbuserid, the first of them in the order
  // used by the complete text above.
  EXPECT_EQ(message(160)->arguments[0], "dbuserid");
  EXPECT_TRUE(has_message(19));
  SetUp();
  // Everything else is complete, so it is the master server DN and the peer DN together in one
  // back end that fail the finish.
  EXPECT_EQ(read(std::string(kAdmin) + "database rdbm\n" + store +
                     "masterserverDN cn=m\npeerDn cn=p\n",
                 1),
            19);
  EXPECT_TRUE(has_message(107));
  SetUp();
  EXPECT_EQ(read(std::string(kAdmin) + "database rdbm\n" + store + "suffix o=x\n", 1), 0);
  // The published list is the same pointer and not a copy, and the administrator DN is published
  // in its normalised form.
  EXPECT_EQ(slapi_global.backends, g_backends) << "published";
  EXPECT_STREQ(slapi_global.admin_dn, "cn=ROOT");
}

TEST_F(FlatConfig, SocketLimitLowered) {
  // Set after the fixture's SetUp and before the reading. The text holds no socket keyword and no
  // finish is asked for, so the reading itself must bring the value down.
  init_state().socket_limit = 80000;
  read("sizeLimit 1\n");
  EXPECT_EQ(init_state().socket_limit, kConnectionLimit - 1);
}

TEST_F(FlatConfig, ServerModeRecordsConfigureCalls) {
  const std::string log = dir_.file("record.log");
  // The plug-in finds its log through this variable, so it has to be set before read_config loads
  // the plug-in.
  setenv("RECORDPLUG_LOG", log.c_str(), 1);
  const std::string file = write("server.conf",
                                 "zorvex-slapdEnableEventNotification off\n"
                                 "database recorder\n"
                                 "plugin database recordplug.dll record_init\n"
                                 "someKeyword a \"b c\"\n");
  EXPECT_EQ(read_config(file.c_str(), 1, 0, 0, CALLER_SERVER), 0);
  unsetenv("RECORDPLUG_LOG");
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "init recorder\nconfig file=" + file +
                            " line=4 mode=0 args=someKeyword|a|b c\n");
  ASSERT_NE(g_backends, nullptr);
  EXPECT_NE(g_backends->be_config, nullptr);
}

TEST_F(FlatConfig, ToolModeIgnoresPluginDirectives) {
  // The same plug-in lines as in server mode, but the reading succeeds without loading anything:
  // the back end exists and has no configure function.
  EXPECT_EQ(read("database recorder\nplugin database recordplug.dll record_init\n"), 0);
  EXPECT_EQ(g_backends->be_config, nullptr);
}

TEST_F(FlatConfig, BadPluginType) {
  const std::string file = write(
      "bad.conf", "zorvex-slapdEnableEventNotification off\ndatabase rdbm\nplugin nosuch x.dll init\n");
  // Server mode is needed here, because a tool ignores plug-in lines and would not notice the
  // unknown type.
  EXPECT_EQ(read_config(file.c_str(), 1, 0, 0, CALLER_SERVER), 1);
  EXPECT_TRUE(has_message(10));
  EXPECT_TRUE(has_message(141));
}

}  // namespace
