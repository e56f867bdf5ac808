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

// Sorts paths below a temporary home into the installation's own and the user's: by name, through
// symbolic links and dots, and by the error log the configuration names. LDAPHOME points the
// functions under test at that home, and the configured log is set in the server double's shared
// state. Companion checks ask whether a file is a given kind of log, whether a folder contains own
// files, and where each log lies by default.
class InstallationFiles : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    ::setenv("LDAPHOME", home_.path().c_str(), 1);
    // Only these folders exist at first. The files in the table below are never created, so their
    // answers rest on the path alone.
    for (const char* folder : {"etc", "var/ldap/slapd", "var/quarn/LDAPQUARN", "web/html"})
      fs::create_directories(home_.path() + "/" + folder);
  }
  // Unsets the variable so that no later test in the process works with a home that is gone.
  void TearDown() override {
    ::unsetenv("LDAPHOME");
    ModelTest::TearDown();
  }
  // An empty argument would leave a trailing slash, so the table test takes the home's own path
  // for its empty row.
  std::string at(const std::string& relative) const { return home_.path() + "/" + relative; }

  TempDir home_{"lda-own-files"};
};

// The near misses matter as much as the hits. var/quarn.20261218-090000 is own while
// var/quarn.ldif is not, so a matching beginning is not enough; likewise
// restore.journal.tmp-Ab12Cd is own and restore.journals is not. Directly in var/ldap a name
// ending in .out is own, but a file called just out, or x.out in a subfolder, is the user's.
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
      {"var/httpd/conf/httpd.conf", true, "the web server's configuration"},
      {"var/httpd/httpd.pid", true, "the web server's pid file"},
      {"var/httpd/error.log", true, "the web server's error log"},
      {"var/httpd", true, "the web server's folder"},
      {"var/quarn.20261218-090000/LDAPQUARN/ldapquarn.db", true, "a store a fresh start kept"},
      {"var/ldap/slapd.20261218-090000-1/data.mdb", true, "server state a fresh start kept"},
      {"var/quarn.ldif", false, "a data file named like the store's folder"},
      {"var/httpd.ldif", false, "a data file named like the web server's folder"},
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
  // Without the setting this name is the user's, which shows that the answers below come from the
  // configuration.
  EXPECT_FALSE(is_installation_own_path(at("var/ldap/other.errors")));
  // Both settings name one file: the first is a path counted from the home although it starts with
  // a slash, the second is the full path. The asked path is normalised too, so a doubled slash or
  // a single dot in it changes nothing.
  for (const std::string& setting :
       {std::string("/var/ldap/other.errors"), at("var/ldap/other.errors")}) {
    srvadmin_double::state().error_log_path = setting;
    EXPECT_TRUE(is_installation_own_path(at("var/ldap/other.errors"))) << setting;
    EXPECT_TRUE(is_installation_own_path(at("var/ldap//./other.errors"))) << setting;
    EXPECT_TRUE(is_log_own_file(at("var/ldap/other.errors"), LogKind::error)) << setting;
    // The setting makes the file the error log only, not the audit log, and other files beside it
    // stay the user's.
    EXPECT_FALSE(is_log_own_file(at("var/ldap/other.errors"), LogKind::audit)) << setting;
    EXPECT_FALSE(is_installation_own_path(at("var/ldap/people.ldif"))) << setting;
  }
  // A configuration that names a state file gives it no leave to be read as a log.
  srvadmin_double::state().error_log_path = "/var/ldap/restore.journal";
  EXPECT_FALSE(is_log_own_file(at("var/ldap/restore.journal"), LogKind::error));
}

TEST_F(InstallationFiles, ALinkToAStateFileIsOwnToo) {
  std::ofstream(at("var/ldap/restore.journal")) << "#Restore journal#\n";
  // Nothing in the name j.ldif marks it as own; only following the link to the journal does.
  fs::create_symlink(at("var/ldap/restore.journal"), at("var/ldap/j.ldif"));
  EXPECT_TRUE(is_installation_own_path(at("var/ldap/j.ldif")));
  // No link is involved here: the dots collapse to var/ldap/restore.journal.
  EXPECT_TRUE(is_installation_own_path(at("var/ldap/../ldap/./restore.journal")));
}

// A name that reaches an own file through a link, or through ".." from a user's folder,
// is the own file.
TEST_F(InstallationFiles, LinksAndDotsReachingTheWebServersFilesAreOwn) {
  fs::create_directories(at("var/httpd/conf"));
  fs::create_directories(at("var/ldap/mine"));
  std::ofstream(at("var/httpd/conf/httpd.conf")) << "Listen 127.0.0.1:1\n";
  fs::create_symlink(at("var/httpd/conf/httpd.conf"), at("var/ldap/mine/conf.ldif"));
  // This links a whole folder. A name beyond it, such as run/new.ldif, is own although no such
  // file exists, because it would land in var/httpd.
  fs::create_symlink(at("var/httpd"), at("var/ldap/mine/run"));
  for (const char* path :
       {"var/ldap/mine/conf.ldif", "var/ldap/mine/run/httpd.pid", "var/ldap/mine/run/new.ldif",
        "var/ldap/../httpd/conf/../httpd.conf", "var/ldap/mine/../../httpd/error.log"})
    EXPECT_TRUE(is_installation_own_path(at(path))) << path;
  // Sharing a folder with such links does not make a file own.
  EXPECT_FALSE(is_installation_own_path(at("var/ldap/mine/export.ldif")));
}

// A folder counts when own files belong anywhere below it, so var counts as well as var/ldap. The
// two backup folders hold none, and they need not exist to be asked about.
TEST_F(InstallationFiles, FoldersThatHoldStateFilesTakeNoBackup) {
  EXPECT_TRUE(holds_installation_files(at("var/ldap")));
  EXPECT_TRUE(holds_installation_files(at("var")));
  EXPECT_FALSE(holds_installation_files(at("var/ldap/backup")));
  EXPECT_FALSE(holds_installation_files(at("var/backups/monday")));
}

// Neither log has been created here; the default paths are built from the home.
TEST_F(InstallationFiles, EachLogHasItsDefaultFile) {
  EXPECT_EQ(default_log_file(LogKind::error), at("var/ldap/slapd.errors"));
  EXPECT_EQ(default_log_file(LogKind::audit), at("var/audit.log"));
}

}  // namespace
