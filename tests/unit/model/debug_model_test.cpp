// The debug simulation file "ldam_dbg.dat" and its effect on hooked model operations.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../support/temp_dir.h"
#include "cgi_environment.h"
#include "model_fixture.h"

namespace fs = std::filesystem;

namespace {

// Checks that model operations can be made to give canned values or fail, driven by a settings
// file in the current folder, and that the hooked ones then make no server library call. The
// fixture moves into an empty temporary folder; load writes the file there and hands a request
// environment to DebugModel. Values from the file and the request are looked up alike, by
// operation name.
class Simulation : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    previous_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leaves the temporary folder before scratch_ is destroyed, so the process does not stay in a
    // folder that may be gone.
    fs::current_path(previous_);
    ModelTest::TearDown();
  }
  void load(const std::string& file, const std::string& post = "") {
    std::ofstream(DebugModel::kSettingsFile) << file;
    // Held in a member so that a test can look at what loading added to the environment.
    env_ = std::make_unique<CGIEnvironment>(post, "");
    DebugModel::load(*env_);
  }
  TempDir scratch_{"lda_dbg_"};
  fs::path dir_ = scratch_.path();
  fs::path previous_;
  std::unique_ptr<CGIEnvironment> env_;
};

TEST_F(Simulation, OffWithoutTheFileWhateverTheRequestSays) {
  // No settings file exists in the folder, so the field asking for 3 is ignored and the action
  // stays 0.
  CGIEnvironment env("LDAServer::isRunning=3", "");
  DebugModel::load(env);
  EXPECT_FALSE(DebugModel::enabled());
  EXPECT_EQ(DebugModel::action("LDAServer::isRunning"), 0);
}

// Blanks before a name and words after the value are passed over, so the getHostName line gives 3
// for Three. ok also gives 3, m gives 4, none and false give 2. An unknown word, a value behind a
// semicolon or no value gives 0, the same as an operation that is not listed.
TEST_F(Simulation, FileLinesBecomeValues) {
  load(
      "; a comment line\n"
      "\n"
      "   LDAServer::getHostName     Three   words here\n"
      "LDAServer::getPortNumber ;commented value\n"
      "LDADatabase::addSuffix ok\n"
      "LDASSL::getV3SupportedCiphers m\n"
      "LDADatabase::getSuffixes none\n"
      "LDADatabase::setReadOnly false\n"
      "LDADatabase::getReplicas zzz\n"
      "LDADatabase::deleteDatabase\n");
  struct Case {
    const char* operation;
    unsigned char value;
  } cases[] = {
      {"LDAServer::getHostName", 3},   {"LDAServer::getPortNumber", 0},
      {"LDADatabase::addSuffix", 3},   {"LDASSL::getV3SupportedCiphers", 4},
      {"LDADatabase::getSuffixes", 2}, {"LDADatabase::setReadOnly", 2},
      {"LDADatabase::getReplicas", 0}, {"LDADatabase::deleteDatabase", 0},
      {"not in the file", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(DebugModel::action(c.operation), c.value) << c.operation;
  EXPECT_EQ(env_->value("LDADatabase::deleteDatabase"), "0");  // added even for 0
}

TEST_F(Simulation, ErrorValueThrowsForEveryQuery) {
  load("LDAServer::isRunning Error\n");
  // The second pass shows that the error is raised again, not just on the first query.
  for (int i = 0; i < 2; ++i) {
    try {
      LDAServer::theServer()->runStatus();
      FAIL();
    } catch (const DebugModelException& e) {
      EXPECT_EQ(e.errorId(), 11u);
      EXPECT_NE(e.text().find("LDAServer::isRunning"), std::string::npos);
    }
  }
  EXPECT_EQ(srvadmin_double::calls("slapd_run_state"), 0);
}

TEST_F(Simulation, HookedOperationsSkipTheLibrary) {
  load(
      "LDAServer::isRunning M\nLDAServer::getHostName N\nLDAServer::getPortNumber T\n"
      "LDASSL::getV3SupportedCiphers O\n");
  EXPECT_TRUE(LDAServer::theServer()->isRunning());
  EXPECT_EQ(LDAServer::theServer()->getHostName(), "localhost");
  EXPECT_EQ(LDAServer::theServer()->getPortNumber(), debug_sample::kPortA);
  LDASSL::V3CipherSet ciphers;
  LDASSL::theSSL()->getV3SupportedCiphers(ciphers);
  EXPECT_EQ(ciphers.size(), 2u);
  EXPECT_EQ(srvadmin_double::calls("slapd_run_state"), 0);
  EXPECT_EQ(srvadmin_double::calls("slapd_get_portnum"), 0);
  EXPECT_EQ(srvadmin_double::calls("slapd_get_ssl_v3_ciphers_supported"), 0);
}

// A request may carry a field of an operation's name itself once the simulation is on.
TEST_F(Simulation, RequestFieldsCountOnceOn) {
  // The file names only getHostName, so the 4 can only come from the request.
  load("LDAServer::getHostName A\n", "LDAServer::isRunning=4");
  EXPECT_EQ(DebugModel::action("LDAServer::isRunning"), 4);
}

}  // namespace
