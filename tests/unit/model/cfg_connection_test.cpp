// The configuration-file connection: confkit bound as the signed-on user.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../support/temp_dir.h"
#include "connection.h"
#include "model_fixture.h"

namespace fs = std::filesystem;

namespace {

// Checks that the shared configuration connection is made with the signed-on user's credentials
// and then reused, and that a refused bind is not kept. Each test gets its own home with a small
// slapd32.conf naming the administrator, and signs on through environment variables. The
// connection is shared by the whole process, so the fixture deletes it before and after each test.
class CfgConnection : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    fs::create_directories(home_ / "etc");
    std::ofstream((home_ / "etc" / "slapd32.conf").string())
        << "dn: cn=Configuration\nobjectclass: top\ncn: Configuration\n"
        << "zorvex-slapdAdminDN: cn=Config Admin\nzorvex-slapdAdminPW: config-secret\n";
    ::setenv("LDAPHOME", home_.c_str(), 1);
    LDAConnectionToCFG::theCFGConnection_delete();
  }
  void TearDown() override {
    LDAConnectionToCFG::theCFGConnection_delete();
    ::unsetenv("LDAPHOME");
    ModelTest::TearDown();
  }
  static void signOn(const char* dn, const char* password) {
    ::setenv("REMOTE_USER", dn, 1);
    ::setenv("HTTP_PW", password, 1);
    // Comes after the variables are set, so that no user kept from before hides the new DN and
    // password.
    LDAUser::resetForTesting();
  }
  TempDir scratch_{"lda_cfgconn_"};
  // Must stay declared after scratch_, whose path initialises it.
  fs::path home_ = scratch_.path();
};

TEST_F(CfgConnection, BindsAsTheSignedOnUser) {
  signOn("cn=Config Admin", "config-secret");
  LDAConnectionToCFG* connection = LDAConnectionToCFG::theCFGConnection();
  EXPECT_NE(connection->get_cfg(), nullptr);
  EXPECT_EQ(connection, LDAConnectionToCFG::theCFGConnection());
  std::ostringstream printed;
  printed << *connection;
  EXPECT_EQ(printed.str(),
            "CFGConnection {host = localhost, port = 389, userid = cn=Config Admin}");
}

TEST_F(CfgConnection, RefusedBindIsACfgErrorAndIsTriedAgain) {
  signOn("cn=Config Admin", "wrong-secret");
  for (int attempt = 1; attempt <= 2; ++attempt) {
    try {
      LDAConnectionToCFG::theCFGConnection();
      FAIL();
    } catch (const CFGAPIError& e) {
      EXPECT_EQ(e.resultCode(), 49);
      EXPECT_EQ(e.text().find("wrong-secret"), std::string::npos);
    }
    // One more port query per attempt shows that the second try starts afresh.
    EXPECT_EQ(srvadmin_double::calls("slapd_get_portnum"), attempt);
  }
}

}  // namespace
