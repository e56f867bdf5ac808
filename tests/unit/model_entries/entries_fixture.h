// Set-up shared by the entry, log and database tests: the model fixture, plus a throw-away
// installation home (LDAPHOME) with a configuration file, and a signed-on user.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "../model/model_fixture.h"
#include "../support/temp_dir.h"
#include "connection.h"
#include "database.h"
#include "logs.h"

class EntriesTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    ASSERT_FALSE(home_.empty());
    std::filesystem::create_directories(home_ + "/etc");
    std::filesystem::create_directories(home_ + "/var/ldap");
    ::setenv("LDAPHOME", home_.c_str(), 1);
    resetModel();
  }
  void TearDown() override {
    resetModel();
    ::unsetenv("LDAPHOME");
    ModelTest::TearDown();
  }
  static void resetModel() {
    LDAConnectionToCFG::theCFGConnection_delete();
    LDAConnectionToLDAP::theConnection_delete();
    LDAErrorLog::resetForTesting();
    LDAAuditLog::resetForTesting();
    LDADatabase::resetForTesting();
  }

  // The configuration file, and the configuration administrator signed on.
  void writeConfiguration(const std::string& ldif) {
    std::ofstream(configFile()) << ldif;
    ::setenv("REMOTE_USER", "cn=root", 1);
    ::setenv("HTTP_PW", "secret", 1);
    LDAUser::resetForTesting();
    LDAConnectionToCFG::theCFGConnection_delete();
  }
  std::string configFile() const { return home_ + "/etc/slapd32.conf"; }

  static std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  TempDir scratch_{"lda_entries_"};
  std::string home_ = scratch_.path();
};

// The top of a configuration: the administrator "cn=root" with the password "secret".
inline constexpr const char* kConfigurationTop =
    "version: 1\n\n"
    "dn: cn=Configuration\ncn: Configuration\nobjectclass: top\nobjectclass: zorvex-slapdTop\n"
    "zorvex-slapdAdminDN: cn=root\nzorvex-slapdAdminPW: secret\n"
    "zorvex-slapdErrorLog: /var/ldap/slapd.errors\n\n"
    "dn: cn=Schemas, cn=Configuration\ncn: Schemas\nobjectclass: top\nobjectclass: container\n\n";
