// The model base: the exception tree's code tables and texts, CFGAPIError over a real
// confkit handle, OSError and WSAError, the administrator check and DN normalisation.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../support/temp_dir.h"
#include "confkit.h"
#include "model.h"
#include "model_fixture.h"

namespace fs = std::filesystem;

namespace {

using ModelBase = ModelTest;

// Checks how return codes from the server library, LDAP, confkit, the operating system and the
// network become exceptions with a message number and a text, and then DN normalisation and the
// administrator check. Server calls go to a double whose results the tests set, while the confkit
// tests bind a real handle to a file they write. The user and the administrator's credentials are
// held in static state, so the test that depends on them resets it first.
TEST_F(ModelBase, ApiErrorTable) {
  struct Case {
    int rc;
    const char* call;
    unsigned long message;
    const char* shown;  // what %1 becomes
  } cases[] = {
      {26, "slapd_run_state", 38, "slapd_run_state"},  // the only code that shows the call
      {63, "slapd_get_security", 6, "63"},
      {1, "x", 20, "1"},
      {93, "x", 55, "93"},
      {-1, "x", 47, "-1"},
      {0, "x", 47, "0"},
      {85, "x", 47, "85"},  // codes left out of the table
      {500, "x", 47, "500"},
      {-100, "x", 47, "-100"},
  };
  // apiError must throw, and FAIL marks a return. Codes without an entry share message 47, so 85
  // and 500 differ only in the number shown in the text.
  for (const auto& c : cases) {
    try {
      LDAModel::apiError(c.rc, c.call);
      FAIL() << "apiError returned";
    } catch (const LDAPAPIError& e) {
      EXPECT_EQ(e.errorId(), c.message) << c.rc;
      EXPECT_EQ(e.returnCode(), c.rc);
      EXPECT_EQ(e.severity(), IException::recoverable);
      EXPECT_NE(e.text().find(c.shown), std::string::npos) << c.rc << ": " << e.text();
      // A text that starts this way stands in for a missing catalogue text, which the message
      // number alone would not reveal.
      EXPECT_NE(e.text().find("Unable to"), 0u) << "catalogue text missing: " << e.text();
      EXPECT_EQ(e.locationCount(), 1u);
    }
  }
}

// These exceptions are built directly from the code, with no call name. A code without an entry
// takes message 95 but keeps its own number in resultCode, as 13 and -7 do.
TEST_F(ModelBase, LdapErrorTable) {
  struct Case {
    int rc;
    unsigned long message;
    const char* contains;
  } cases[] = {
      {32, 84, "32"},  {49, 74, "invalid credentials"},
      {81, 96, "81"},   // the client's "server down", mapped from libldap's -1
      {97, 109, "97"},  // the last mapped client code
      {13, 95, "13"},   // not in the table: message 95 with the client's text
      {-7, 95, "-7"},
  };
  for (const auto& c : cases) {
    LDAPAPIError2 e(c.rc);
    EXPECT_EQ(e.errorId(), c.message) << c.rc;
    EXPECT_EQ(e.resultCode(), c.rc);
    EXPECT_NE(e.text().find(c.contains), std::string::npos) << e.text();
  }
  EXPECT_NE(LDAPAPIError2(13).text().find("Confidentiality"), std::string::npos)
      << LDAPAPIError2(13).text();
}

TEST_F(ModelBase, SmallExceptionsTakeTheirMessages) {
  EXPECT_EQ(LDAPSuffixExists().errorId(), 46u);
  LDAPFSTooSmall tooSmall("/srv", "80", "79.9");
  EXPECT_EQ(tooSmall.errorId(), 23u);
  EXPECT_NE(tooSmall.text().find("/srv"), std::string::npos);
  EXPECT_NE(tooSmall.text().find("79.9"), std::string::npos);
  DebugModelException simulated("LDAServer::isRunning");
  EXPECT_EQ(simulated.errorId(), 11u);
  EXPECT_NE(simulated.text().find("LDAServer::isRunning"), std::string::npos);
}

TEST_F(ModelBase, OsAndNetworkErrors) {
  // The code appears in decimal and hexadecimal, followed by the system's own text for it in plain
  // quotes.
  OSError os(2, LDA_LOCATION("test"), "open()");
  EXPECT_NE(os.text().find("2 (0x2)"), std::string::npos) << os.text();
  EXPECT_NE(os.text().find("open()"), std::string::npos);
  EXPECT_NE(os.text().find("\"No such file or directory\""), std::string::npos);
  EXPECT_EQ(os.text().find("&quot;"), std::string::npos);  // the page escapes, not the model
  EXPECT_EQ(os.locationCount(), 1u);

  // 10093 has a text of its own; 10061 has none, and messageFor says so with nullopt, not with an
  // empty string.
  WSAError mapped(10093, LDA_LOCATION("test"), "gethostname()");
  EXPECT_NE(mapped.text().find("run out of buffers"), std::string::npos) << mapped.text();
  EXPECT_NE(mapped.text().find("10093 (0x276D)"), std::string::npos) << mapped.text();
  EXPECT_EQ(WSAError::messageFor(10061), std::nullopt);
  // winsockCode turns an errno value into the Winsock number.
  EXPECT_EQ(LDAWSA::winsockCode(EINVAL), 10022u);
  EXPECT_STRNE(LDAWSA::getHostName(), "bogus");
  EXPECT_TRUE(LDAWSA::started());
}

TEST_F(ModelBase, NormalisationRefusesOverLongDns) {
  // Blanks around names, values and separators go and the attribute type becomes lower case, but
  // the value Root keeps its case.
  EXPECT_EQ(Normalize_lcp_DN(" CN = Root , O = X "), "cn=Root,o=X");
  // The longest accepted result is 1023 bytes: cn= takes 3, so 1020 letters fit, while 1021 make
  // 1024 and throw. The UTF-8 form has its limit at 3071, so 3068 letters fit and 3069 do not.
  EXPECT_EQ(Normalize_lcp_DN("cn=" + std::string(1020, 'a')).size(), 1023u);
  EXPECT_THROW(Normalize_lcp_DN("cn=" + std::string(1021, 'a')), LDAPAPIError2);
  EXPECT_EQ(Normalize_utf8_DN("cn=" + std::string(3068, 'a')).size(), 3071u);
  EXPECT_THROW(Normalize_utf8_DN("cn=" + std::string(3069, 'a')), LDAPAPIError2);
}

TEST_F(ModelBase, AdministratorAuthority) {
  srvadmin_double::state().admin_dn = "CN=Root";
  srvadmin_double::state().admin_password = "Secret";
  struct Case {
    const char* dn;
    const char* password;
    bool admin;
  } cases[] = {
      {"cn=root", "Secret", true},  // DNs compare without regard to case
      {" CN = ROOT ", "Secret", true}, {"cn=root", "secret", false},  // passwords do not
      {"cn=root", "Secret ", false},   {"cn=other", "Secret", false},
  };
  for (const auto& c : cases) {
    // The reset makes each case fetch the administrator's credentials again, which is why the five
    // cases leave five library calls below.
    LDAModel::resetForTesting();
    LDAModel::setUser(c.dn);
    // Deriving from LDAModel gives the test a way to set the static _passwd, which setUser does
    // not take.
    struct Probe : LDAModel {
      static void password(const std::string& p) { _passwd = p; }
    };
    Probe::password(c.password);
    EXPECT_EQ(LDAModel().hasAdminAuthority(), c.admin) << c.dn << " / " << c.password;
  }
  // Fetched once per process.
  EXPECT_EQ(srvadmin_double::calls("slapd_get_ssl_v2_ciphers"), 5);
  // A further query without a reset is answered from the kept values and adds no call.
  LDAModel::administratorDN();
  EXPECT_EQ(srvadmin_double::calls("slapd_get_ssl_v2_ciphers"), 5);

  LDAModel::resetForTesting();
  // After the reset the next query has to go to the library, which now returns 63; that becomes
  // message 6, as in the first table.
  srvadmin_double::script("slapd_get_ssl_v2_ciphers_supported", 63);
  try {
    LDAUser::getAdminPW();
    FAIL();
  } catch (const LDAPAPIError& e) {
    EXPECT_EQ(e.errorId(), 6u);
  }
}

// CFGAPIError over a real confkit handle and configuration file.
class CfgError : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
  }
  void TearDown() override {
    // The handle is still null if the test never reached bindTo.
    if (handle_ != nullptr) cfg_unbind(handle_);
    ModelTest::TearDown();
  }
  // Keeps the handle in handle_ even when the bind fails, because the tests read the error details
  // from it and TearDown unbinds it. A second call in one test would lose the first handle. The
  // file option has to be set before the bind so that the test's own file is used.
  int bindTo(const std::string& contents) {
    std::string file = (dir_ / "slapd32.conf").string();
    std::ofstream(file) << contents;
    handle_ = cfg_init("localhost", 389);
    cfg_set_option(handle_, CFG_OPT_CONFIG_FILE, file.c_str());
    return cfg_bind_s(handle_, nullptr, nullptr, 128);
  }
  TempDir scratch_{"lda_cfgerr_"};
  fs::path dir_ = scratch_.path();
  _CFG* handle_ = nullptr;
};

TEST_F(CfgError, RangeErrorNamesAttributeAndBounds) {
  ASSERT_EQ(bindTo("dn: cn=Configuration\nobjectclass: top\ncn: Configuration\n"
                   "zorvex-slapdPort: 389\n"),
            0);
  // LDAPMod takes modifiable char pointers and null-terminated lists, hence the local arrays.
  // 70000 lies above the upper bound of 65535, so the modify is refused.
  char value[] = "70000";
  char* values[] = {value, nullptr};
  char type[] = "zorvex-slapdPort";
  LDAPMod mod{LDAP_MOD_REPLACE, type, {values}};
  LDAPMod* mods[] = {&mod, nullptr};
  int rc = cfg_modify_s(handle_, "cn=Configuration", mods);
  ASSERT_NE(rc, 0);
  ASSERT_EQ(cfg_get_exterror(handle_), 1015);
  CFGAPIError e(handle_, rc);
  EXPECT_EQ(e.errorId(), LDAPAPIError2(rc).errorId());  // the id stays LDAPAPIError2's
  EXPECT_EQ(e.extendedCode(), 1015);
  EXPECT_EQ(e.attribute(), "zorvex-slapdPort");
  EXPECT_NE(e.text().find("zorvex-slapdPort"), std::string::npos) << e.text();
  EXPECT_NE(e.text().find("0 to 65535"), std::string::npos) << e.text();
  // $d and $s are placeholders in the message; one left in the text would mean a value was not
  // filled in.
  EXPECT_EQ(e.text().find("$d"), std::string::npos);
  EXPECT_EQ(e.text().find("$s"), std::string::npos);
}

TEST_F(CfgError, FileLineErrorNamesLineAndFile) {
  int rc = bindTo("dn: cn=Configuration\nobjectclass: top\nthis line is not ldif\n");
  ASSERT_NE(rc, 0);
  // The checks below need a file line and an extended code of at least 1000; without them the test
  // is skipped, not failed.
  if (cfg_get_file_line(handle_) == 0 || cfg_get_exterror(handle_) < 1000)
    GTEST_SKIP() << "confkit reports this error without a file line";
  CFGAPIError e(handle_, rc);
  EXPECT_NE(e.text().find(std::to_string(cfg_get_file_line(handle_))), std::string::npos);
  EXPECT_NE(e.text().find("slapd32.conf"), std::string::npos) << e.text();
}

TEST_F(CfgError, TypeValues) {
  ASSERT_EQ(bindTo("dn: cn=Configuration\nobjectclass: top\ncn: Configuration\n"), 0);
  // A name that yields no value comes back between question marks and does not throw, while an
  // empty name comes back empty.
  EXPECT_EQ(CFGAPIError::getTypeValue(handle_, "objectclass"), "<Root>");
  EXPECT_EQ(CFGAPIError::getTypeValue(handle_, "library"), "???library???");
  EXPECT_EQ(CFGAPIError::getTypeValue(handle_, ""), "");
  EXPECT_EQ(CFGAPIError::getTypeValue(handle_, "bogus"), "???bogus???");
}

}  // namespace
