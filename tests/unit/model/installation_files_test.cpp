// The installation's own files and folders, one row each: what no page may have a task
// write, replace, read back or clear, and the user's files beside them.
#include "installation_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "../support/temp_dir.h"
#include "model_fixture.h"
#include "srvadmin_double.h"

namespace {

namespace fs = std::filesystem;
using lda::model::default_log_file;
using lda::model::holds_installation_files;
using lda::model::is_installation_own_path;
using lda::model::is_log_own_file;
using lda::model::LogKind;

class InstallationFiles : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    ::setenv("LDAPHOME", home_.path().c_str(), 1);
    for (const char* folder : {"etc", "var/ldap/slapd", "var/quarn/LDAPQUARN", "web/html"})
      fs::create_directories(home_.path() + "/" + folder);
  }
  void TearDown() override {
    ::unsetenv("LDAPHOME");
    ModelTest::TearDown();
  }
  std::string at(const std::string& relative) const { return home_.path() + "/" + relative; }

  TempDir home_{"lda-own-files"};
};

TEST_F(InstallationFiles, EveryOwnFileAndFolderAndNothingElse) {
  const struct {
    const char* path;
    bool own;
    const char* intent;
  } cases[] = {
      {"", true, "the home itself"},
      {"etc/slapd32.conf", true, "the configuration"},
      {"etc/V3.system.at.restoring", true, "a restore's stage of a schema file"},
      {"etc/Export_LDIF.tsk", true, "a task's status file"},
      {"webk/webk", true, "the web key"},
      {"web/html/ldalogin.htm", true, "the web root"},
      {"bin/massload", true, "the programs"},
      {"lib/librelstore.so", true, "the libraries"},
      {"nls/msg/enus1252/dirweb.cat", true, "the catalogues"},
      {"config/x", true, "config/"},
      {"jre/x", true, "jre/"},
      {"var/quarn/LDAPQUARN/ldapquarn.db", true, "a store database"},
      {"var/quarn/LDAPQUARN/ldapquarn.lock", true, "a store database's lock file"},
      {"var/ldapimport/load.ctl", true, "massload's work folder"},
      {"var/ldap/slapd/data.mdb", true, "the managed server's state"},
      {"var/ldap/restore.journal", true, "the restore journal"},
      {"var/ldap/restore.journal.tmp-Ab12Cd", true, "a write of the journal under way"},
      {"var/ldap/restore.lock", true, "the restore lock"},
      {"var/ldap/slapd.errors", true, "the server's error log"},
      {"var/audit.log", true, "the audit log"},
      {"var/ldap/Export_LDIF.out", true, "a task's output"},
      {"var/ldap/DBBack.out", true, "another task's output"},
      {"var/ldap/export.ldif", false, "the default export file"},
      {"var/ldap/backup/dbback.dat", false, "the default backup folder"},
      {"var/ldap/people.ldif", false, "a data file beside the state files"},
      {"var/ldap/out", false, "a name that only ends like an output"},
      {"var/ldap/sub/x.out", false, "an .out file below var/ldap's subfolders"},
      {"var/ldap/restore.journals", false, "a name that only begins like the journal"},
  };
  for (const auto& c : cases) {
    const std::string path = c.path[0] == '\0' ? home_.path() : at(c.path);
    EXPECT_EQ(is_installation_own_path(path), c.own) << c.intent << ": " << c.path;
  }
}

// The error log the configuration names is the running server's wherever it lies below
// the home, as much its own as the default one.
TEST_F(InstallationFiles, TheConfiguredErrorLogIsOwn) {
  EXPECT_FALSE(is_installation_own_path(at("var/ldap/other.errors")));
  for (const std::string& setting :
       {std::string("/var/ldap/other.errors"), at("var/ldap/other.errors")}) {
    srvadmin_double::state().error_log_path = setting;
    EXPECT_TRUE(is_installation_own_path(at("var/ldap/other.errors"))) << setting;
    EXPECT_TRUE(is_installation_own_path(at("var/ldap//./other.errors"))) << setting;
    EXPECT_TRUE(is_log_own_file(at("var/ldap/other.errors"), LogKind::error)) << setting;
    EXPECT_FALSE(is_log_own_file(at("var/ldap/other.errors"), LogKind::audit)) << setting;
    EXPECT_FALSE(is_installation_own_path(at("var/ldap/people.ldif"))) << setting;
  }
  // A configuration that names a state file gives it no leave to be read as a log.
  srvadmin_double::state().error_log_path = "/var/ldap/restore.journal";
  EXPECT_FALSE(is_log_own_file(at("var/ldap/restore.journal"), LogKind::error));
}

TEST_F(InstallationFiles, ALinkToAStateFileIsOwnToo) {
  std::ofstream(at("var/ldap/restore.journal")) << "#Restore journal#\n";
  fs::create_symlink(at("var/ldap/restore.journal"), at("var/ldap/j.ldif"));
  EXPECT_TRUE(is_installation_own_path(at("var/ldap/j.ldif")));
  EXPECT_TRUE(is_installation_own_path(at("var/ldap/../ldap/./restore.journal")));
}

TEST_F(InstallationFiles, FoldersThatHoldStateFilesTakeNoBackup) {
  EXPECT_TRUE(holds_installation_files(at("var/ldap")));
  EXPECT_TRUE(holds_installation_files(at("var")));
  EXPECT_FALSE(holds_installation_files(at("var/ldap/backup")));
  EXPECT_FALSE(holds_installation_files(at("var/backups/monday")));
}

TEST_F(InstallationFiles, EachLogHasItsDefaultFile) {
  EXPECT_EQ(default_log_file(LogKind::error), at("var/ldap/slapd.errors"));
  EXPECT_EQ(default_log_file(LogKind::audit), at("var/audit.log"));
}

}  // namespace
