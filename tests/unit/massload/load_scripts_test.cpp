// The load scripts run by the real command line processor (quarn of the staged
// installation) on a real store: a clean load, a load killed in its second file and
// restarted from the status file, the access-control script's checks, and the temporary
// directory's marker.
#include "load_scripts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "secure_file.h"
#include "store_attr_info.h"
#include "store_fixture.h"

namespace lda::massload {
namespace {

void write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

class LoadScriptsTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    const char* stage = std::getenv("LDA_STAGE_HOME");
    ASSERT_NE(stage, nullptr);
    setenv("QUARNPATH", (std::string(stage) + "/bin").c_str(), 1);
    ::mkdir((home_.path() + "/etc").c_str(), 0700);
    exec("CREATE TABLE LDAPUSER.LDAP_ENTRY (EID INTEGER NOT NULL PRIMARY KEY, PEID INTEGER, "
         "DN_TRUNC VARCHAR(240) NOT NULL, DN LONG VARCHAR NOT NULL, ENTRYDATA LONG VARCHAR)");
    exec("CREATE TABLE LDAPUSER.LDAP_DESC (AEID INTEGER NOT NULL, DEID INTEGER NOT NULL)");
    exec("CREATE TABLE LDAPUSER.SRC (EID INTEGER NOT NULL PRIMARY KEY, ACLSRC INTEGER, "
         "OWNSRC INTEGER)");
    attr_info_reset();
    attr_info_set_schema("LDAPUSER");
    std::string schema = home_.path() + "/test.at";
    write(schema,
          "attributetypes: ( 2.5.4.3 NAME 'cn' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15{256} )\n"
          "attributetypes: ( 2.5.4.4 NAME 'sn' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15{256} )\n");
    ASSERT_EQ(attr_info_load(schema.c_str()), 0);
    make_attribute_tables();
    info_.tmp_dir = home_.path() + "/ldapimport";
    info_.status_file = home_.path() + "/etc/massload_status";
    cwd_ = std::string(getcwd(buffer_, sizeof buffer_));
    ASSERT_EQ(create_tmp_directory(info_.tmp_dir), 0);
    write_load_files(kEntries);
    settings_.database = "ldapdb";
    settings_.user = "ldapuser";
    settings_.instance = "TESTINST";
    settings_.entry_table = "LDAPUSER.LDAP_ENTRY";
    settings_.desc_table = "LDAPUSER.LDAP_DESC";
    settings_.grp_desc_table = "LDAPUSER.LDAP_GRP_DESC";
    settings_.source_table = "LDAPUSER.SRC";
    settings_.hdbc = tables_.hdbc;
    script_ = info_.tmp_dir + "/ldapdb.sh";
  }
  void TearDown() override {
    int rc = chdir(cwd_.c_str());
    (void)rc;
    attr_info_reset();
    unsetenv("QUARN_FAULTS");
    StoreFixture::TearDown();
  }

  static constexpr int kEntries = 50;

  // The attribute tables as the store keeps them; the scripts then make none.
  void make_attribute_tables() {
    for (const char* name : {"CN", "SN"}) {
      exec(std::string("CREATE TABLE LDAPUSER.") + name + " (EID INTEGER NOT NULL, " + name +
           " VARCHAR(256), R" + name + " VARCHAR(256))");
    }
    attr_get_info("cn")->ai_table_flag = 1;
    attr_get_info("sn")->ai_table_flag = 1;
  }

  void write_load_files(int n) {
    std::string entry, desc, cn, sn;
    for (int eid = 3; eid < 3 + n; ++eid) {
      std::string dn = "cn=u" + std::to_string(eid) + ",o=x";
      entry += std::to_string(eid) + ",-1,|" + dn + "|,|" + dn + "|,|dn: " + dn + "|\n";
      desc += std::to_string(eid) + "," + std::to_string(eid) + "\n";
      cn += std::to_string(eid) + ",|u" + std::to_string(eid) + "|,|" + std::to_string(eid) + "u|\n";
      sn += std::to_string(eid) + ",|s|,|s|\n";
    }
    write(info_.tmp_dir + "/ldap_entry", entry);
    write(info_.tmp_dir + "/ldap_desc", desc);
    write(info_.tmp_dir + "/cn", cn);
    write(info_.tmp_dir + "/sn", sn);
    attr_get_info("cn")->ai_load_state = LOAD_READY;
    attr_get_info("sn")->ai_load_state = LOAD_READY;
  }

  long count(const std::string& table) {
    DBXHSTMT stmt = nullptr;
    EXPECT_EQ(DBXAllocStmt(tables_.hdbc, &stmt), DBX_SUCCESS);
    int32_t n = -1;
    long indicator = 0;
    std::string sql = "SELECT COUNT(*) FROM " + table;
    EXPECT_EQ(DBXExecDirect(stmt, sql.c_str(), DBX_NTS, 0), DBX_SUCCESS) << sql;
    DBXBindCol(stmt, 1, DBX_C_LONG, &n, 0, &indicator, 0);
    EXPECT_EQ(DBXFetch(stmt, 0), DBX_SUCCESS);
    DBXFreeStmt(stmt, DBX_DROP);
    return n;
  }

  // Runs a statement whose failure does not matter (a table that may not exist yet).
  void exec_any(const std::string& sql) {
    DBXHSTMT stmt = nullptr;
    ASSERT_EQ(DBXAllocStmt(tables_.hdbc, &stmt), DBX_SUCCESS);
    DBXExecDirect(stmt, sql.c_str(), DBX_NTS, 0);
    DBXFreeStmt(stmt, DBX_DROP);
  }

  int run() { return run_script(script_, info_.tmp_dir, "s3cret'pw"); }

  bkinfo info_;
  ScriptSettings settings_;
  std::string script_;
  std::string cwd_;
  char buffer_[4096];
};

TEST_F(LoadScriptsTest, CleanLoadFillsEveryTableAndHoldsNoPassword) {
  ASSERT_EQ(create_load_tables_script(settings_, info_, script_), 0);
  std::string text = lda::read_whole_file(script_);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_NE(text.find("quarn connect to 'ldapdb' user 'ldapuser' using '%LOAD_DB_PASSWORD%'"),
            std::string::npos);
  EXPECT_NE(text.find("'load from " + info_.tmp_dir + "/ldap_entry of del lobs from \"" +
                      info_.tmp_dir + "\" modified by DELPRIORITYCHAR lobsinfile chardel| "
                      "savecount 100000 warningcount 1 messages ldap_entry.msgs insert into  "
                      "LDAPUSER.LDAP_ENTRY    '"),
            std::string::npos)
      << text;
  ASSERT_EQ(run(), 0) << lda::read_whole_file(info_.tmp_dir + "/ldap_entry.msgs");
  EXPECT_EQ(read_load_rc(info_), 0);
  EXPECT_EQ(count("LDAPUSER.LDAP_ENTRY"), kEntries);
  EXPECT_EQ(count("LDAPUSER.LDAP_DESC"), kEntries);
  EXPECT_EQ(count("LDAPUSER.CN"), kEntries);
  EXPECT_EQ(count("LDAPUSER.SN"), kEntries);
  EXPECT_EQ(lda::read_whole_file(info_.tmp_dir + "/massload_status.tmp"),
            "ldap_entry 103\nldap_desc 103\ncn 103\nsn 103\n");
}

// A kill of the load program inside each file, then the restart the status file leads to:
// the store ends as after a clean load, nothing loaded twice.
TEST_F(LoadScriptsTest, KilledLoadRestartsWithoutLoadingTwice) {
  settings_.fast_acl = true;
  for (const char* killed : {"ldap_entry", "ldap_desc", "cn", "sn"}) {
    SCOPED_TRACE(killed);
    exec("DELETE FROM LDAPUSER.LDAP_ENTRY");
    exec("DELETE FROM LDAPUSER.LDAP_DESC");
    exec("DELETE FROM LDAPUSER.CN");
    exec("DELETE FROM LDAPUSER.SN");
    exec_any("DELETE FROM LDAPUSER.QUARN_LOAD_PROGRESS");
    info_.entry_state = info_.desc_state = LOAD_READY;
    write_load_files(kEntries);
    settings_.restart = false;
    ASSERT_EQ(create_load_tables_script(settings_, info_, script_), 0);
    // Records are committed every 100000 (500000): the kill loses the file's open work.
    std::string text = lda::read_whole_file(script_);
    std::string marker = std::string("ATTR='") + killed + "'\n";
    std::size_t at = text.find(marker);
    ASSERT_NE(at, std::string::npos);
    text.insert(at + marker.size(), "QUARN_FAULTS=load.kill=20; export QUARN_FAULTS\n");
    write(script_, text);
    EXPECT_NE(run(), 0);
    unsetenv("QUARN_FAULTS");
    ASSERT_EQ(stream_out_status_file(info_, RECOVERY_LOAD_FAILED), 0);

    bkinfo next;
    next.status_file = info_.status_file;
    attr_get_info("cn")->ai_load_state = 0;
    attr_get_info("sn")->ai_load_state = 0;
    ASSERT_EQ(failure_recovery(next), 1);
    ASSERT_EQ(stream_in_status_file(next), 0);
    EXPECT_EQ(*state_of(next, killed), LOAD_FAILED);
    settings_.restart = true;
    ASSERT_EQ(create_load_tables_script(settings_, next, script_), 0);
    ASSERT_EQ(run(), 0) << lda::read_whole_file(script_);
    EXPECT_EQ(count("LDAPUSER.LDAP_ENTRY"), kEntries);
    EXPECT_EQ(count("LDAPUSER.LDAP_DESC"), kEntries);
    EXPECT_EQ(count("LDAPUSER.CN"), kEntries);
    EXPECT_EQ(count("LDAPUSER.SN"), kEntries);
  }
}

// A restart after a kill that came before the script could record anything: every file is
// still marked ready, and the store says which loads are unfinished.
TEST_F(LoadScriptsTest, RestartAfterAKillWithEveryFileMarkedReady) {
  settings_.fast_acl = true;
  ASSERT_EQ(create_load_tables_script(settings_, info_, script_), 0);
  std::string text = lda::read_whole_file(script_);
  std::size_t at = text.find("ATTR='cn'\n");
  ASSERT_NE(at, std::string::npos);
  text.insert(at, "QUARN_FAULTS=load.kill=5; export QUARN_FAULTS\n");
  // The script itself dies with the load program, leaving no state of cn behind.
  write(script_, text);
  EXPECT_NE(run(), 0);
  settings_.restart = true;
  ASSERT_EQ(create_load_tables_script(settings_, info_, script_), 0);
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(count("LDAPUSER.LDAP_ENTRY"), kEntries);
  EXPECT_EQ(count("LDAPUSER.CN"), kEntries);
  EXPECT_EQ(count("LDAPUSER.SN"), kEntries);
}

TEST_F(LoadScriptsTest, AclScriptStopsAtTheFirstFailingLoad) {
  write(info_.tmp_dir + "/aclsrc", "3,3,-1\n4,-1,-1\n");
  write(info_.tmp_dir + "/aclprop", "3,1\nnot a number,1\n");
  exec("CREATE TABLE LDAPUSER.ACLPROP (EID INTEGER NOT NULL PRIMARY KEY, ACLPROP INTEGER)");
  std::string acl_script = info_.tmp_dir + "/ldapdb_acls.sh";
  ASSERT_EQ(create_acl_script(settings_, info_, ACLPROP_FILE, acl_script), 0);
  EXPECT_NE(run_script(acl_script, info_.tmp_dir, "pw"), 0);
  EXPECT_EQ(count("LDAPUSER.SRC"), 2);
  write(info_.tmp_dir + "/aclprop", "3,1\n");
  exec("DELETE FROM LDAPUSER.SRC");
  EXPECT_EQ(run_script(acl_script, info_.tmp_dir, "pw"), 0);
  EXPECT_EQ(count("LDAPUSER.ACLPROP"), 1);
}

// One server for the main script and then the access-control script, as a run uses it;
// a script that does not end cleanly takes its server with it, so that no answer it left
// unread reaches the next script.
TEST_F(LoadScriptsTest, OneServerServesScriptAfterScriptUntilOneEndsBadly) {
  ScriptServer server;
  ASSERT_TRUE(server.start(info_.tmp_dir));
  const pid_t first = server.pid();
  ASSERT_EQ(create_load_tables_script(settings_, info_, script_), 0);
  ASSERT_EQ(run_script(script_, info_.tmp_dir, "pw", {}, &server), 0);
  write(info_.tmp_dir + "/aclsrc", "3,3,-1\n");
  std::string acl_script = info_.tmp_dir + "/ldapdb_acls.sh";
  ASSERT_EQ(create_acl_script(settings_, info_, 0, acl_script), 0);
  ASSERT_EQ(run_script(acl_script, info_.tmp_dir, "pw", {}, &server), 0);
  EXPECT_EQ(server.pid(), first);
  EXPECT_EQ(count("LDAPUSER.CN"), kEntries);
  EXPECT_EQ(count("LDAPUSER.SRC"), 1);

  // A request whose answer the script never reads, with the shell's exit code.
  const std::string unread =
      "printf '%s\\037%s\\037\\037commit\\n' \"$QUARNINSTANCE\" \"$QUARNSESSION\" >&8\n"
      "sleep 1\n";
  const struct {
    const char* intent;
    std::string body;
    int rc;
  } cases[] = {{"a failing script", "quarn commit\nexit 3\n", 3},
               {"an answer left unread", unread + "exit 0\n", 0}};
  const std::string other = info_.tmp_dir + "/other.sh";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    ASSERT_TRUE(server.running());
    write(other, "QUARNSESSION=" + info_.tmp_dir + "/.quarnsession; export QUARNSESSION\n" +
                     "quarn() { printf '%s\\037%s\\037\\037%s\\n' \"$QUARNINSTANCE\" "
                     "\"$QUARNSESSION\" \"$*\" >&8; read -r RC <&9; return \"$RC\"; }\n" +
                     c.body);
    EXPECT_EQ(run_script(other, info_.tmp_dir, "pw", {}, &server), c.rc);
    EXPECT_FALSE(server.running());
    // The next script gets a server of its own, and the answers to its own commands.
    ASSERT_EQ(run_script(script_, info_.tmp_dir, "pw", {}, &server), 0);
    EXPECT_NE(server.pid(), first);
  }
}

TEST_F(LoadScriptsTest, OnlyAMarkedDirectoryIsRemoved) {
  std::string other = home_.path() + "/precious";
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  write(other + "/keep", "x");
  EXPECT_EQ(rm_dir(other), 1);
  EXPECT_EQ(::access((other + "/keep").c_str(), F_OK), 0);
  // A link inside the temporary directory is removed, not what it names.
  ASSERT_EQ(::symlink(other.c_str(), (info_.tmp_dir + "/link").c_str()), 0);
  EXPECT_EQ(rm_dir(info_.tmp_dir), 0);
  EXPECT_NE(::access(info_.tmp_dir.c_str(), F_OK), 0);
  EXPECT_EQ(::access((other + "/keep").c_str(), F_OK), 0);
  EXPECT_EQ(rm_dir(info_.tmp_dir), 0);  // nothing left to remove
}

TEST(ShellQuote, EveryDelimiterStaysOneWord) {
  EXPECT_EQ(shell_quote("a'b"), "'a'\\''b'");
  EXPECT_EQ(shell_quote("\"%$x`"), "'\"%$x`'");
}

}  // namespace
}  // namespace lda::massload
