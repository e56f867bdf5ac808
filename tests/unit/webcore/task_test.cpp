// The task base, the task classes and the task pages on the srvadmin double, in a
// temporary home: status records and output files are written here as the runner would
// leave them; a task counts as running while this process holds its run lock.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "../support/temp_dir.h"
#include "connection.h"
#include "database.h"
#include "secure_file.h"
#include "task_pages.h"
#include "webcore_fixture.h"

namespace fs = std::filesystem;

namespace {

using namespace lda::taskstate;

// Runs the long-running tasks and their pages against status records and output files that the
// tests write into a temporary home. The fixture points LDAPHOME at that home, and seed() writes a
// record, its output and, for an active phase, takes the run lock that stands for a live runner.
// Task objects then read those files, while Page sends a CGI request through a page class and
// exposes the template, message and values it ended with. Records have to be in place before a
// page is built, since its constructor already runs the command. Held locks are shared through
// locks_ and must be released before a task can count as ended.
class TaskTest : public WebCoreTest {
 protected:
  // The directories and environment come first and the kept user, connection and database objects
  // are dropped afterwards, so that whatever is built next is built from this test's home and user
  // and not from those of an earlier test.
  void SetUp() override {
    WebCoreTest::SetUp();
    for (const char* part : {"etc", "var/ldap", "bin"}) fs::create_directories(home_ / part);
    ::setenv("LDAPHOME", home_.c_str(), 1);
    ::setenv("REMOTE_USER", "cn=root", 1);
    ::setenv("HTTP_PW", "secret", 1);
    LDAUser::resetForTesting();
    LDAConnectionToCFG::theCFGConnection_delete();
    srvadmin_double::state().alias = "LDAPDB";
    LDADatabase::resetForTesting();
  }
  // Closing the descriptors releases the run locks still held. The connection and database are
  // dropped before the base class tears down, so no object tied to this home is left for the next
  // test.
  void TearDown() override {
    for (const int lock : locks_) ::close(lock);
    ::unsetenv("LDAPHOME");
    ::unsetenv("REMOTE_USER");
    ::unsetenv("HTTP_PW");
    LDAConnectionToCFG::theCFGConnection_delete();
    LDADatabase::resetForTesting();
    WebCoreTest::TearDown();
  }

  std::string statusFile(const std::string& id) const {
    return (home_ / "etc" / (id + ".tsk")).string();
  }
  std::string outputFile(const std::string& id) const {
    return (home_ / "var/ldap" / (id + ".out")).string();
  }

  // A record as the runner leaves it; a running one gets its run lock held here.
  void seed(const std::string& id, unsigned char phase, int exitCode,
            const std::string& output = "") {
    ProxyData record;
    record.phase = phase;
    record.exit_code = exitCode;
    // Phases 2 to 4 are the active ones and get a start time but no stop time; phase 5 has ended
    // and gets both, 60 seconds apart. Other values, such as 0, 1 and 9, are written without
    // process or times.
    if (phase >= 2 && phase <= 4) {
      // Process 1 exists on a running system, so this number cannot tell a live runner from a dead
      // one; the run lock taken below does that.
      record.proxy_pid = 1;
      record.start = 1700000000;
      // The lock is taken before the record is written, so the record never claims an active phase
      // while nobody holds the lock. The descriptor goes to locks_, which owns it from here on.
      locks_.push_back(take_run_lock(statusFile(id)));
    } else if (phase == 5) {
      record.start = 1700000000;
      record.stop = 1700000060;
    }
    // A failed ASSERT leaves only seed(), not the calling test, which would go on without the
    // record.
    ASSERT_EQ(SetProxyData(statusFile(id).c_str(), &record), 0);
    // Empty output writes nothing at all: a file left by an earlier seed() of the same task keeps
    // its text. The temporary stream is closed at the end of the statement, so the text is on disk
    // before a task reads it.
    if (!output.empty()) std::ofstream(outputFile(id)) << output;
  }
  void seedNeverRun(const std::string& id) { seed(id, 0, 0); }

  // scratch_ must stay declared before home_, because members are initialised in declaration order
  // and home_ takes its path from it.
  TempDir scratch_{"lda_tasks_"};
  fs::path home_ = scratch_.path();
  // Open descriptors, one for each run lock held. Whoever closes one early must also remove it
  // here; otherwise TearDown closes the same number again, which may by then belong to another
  // file.
  std::vector<int> locks_;
};

// ---- the base and its proxy ------------------------------------------------------------------

TEST_F(TaskTest, ANeverRunTaskHasNoResultAndRunLeavesNoFile) {
  // Without a record the state is 0. run() and clear_results() both answer with that 0, and asking
  // must not create a status file as a side effect.
  LDA_Export_LDIF_Task task;
  EXPECT_EQ(task.get_state(), 0);
  EXPECT_EQ(task.run(), 0);
  EXPECT_FALSE(fs::exists(statusFile("Export_LDIF")));
  EXPECT_EQ(task.clear_results(), 0);
}

TEST_F(TaskTest, ClearingLeavesOneLineEndAndAReadyTask) {
  seed("Export_LDIF", 5, 3, "old output\n");
  LDA_Export_LDIF_Task task;
  EXPECT_EQ(task.get_state(), 5);
  // clear_results() returns the state the task is in afterwards, here 1 for ready. The old exit
  // code 3 goes too: a second task object, which reads the record anew, sees kTaskExitNoResult.
  EXPECT_EQ(task.clear_results(), 1);
  EXPECT_EQ(lda::read_whole_file(outputFile("Export_LDIF")), "\n");
  LDA_Export_LDIF_Task again;
  EXPECT_EQ(again.get_state(), 1);
  EXPECT_EQ(again.get_exit_code(), kTaskExitNoResult);
}

TEST_F(TaskTest, OutputLinesAreConvertedAndEscapedWhole) {
  // 5000 characters in one line show that a long line comes back as a single entry and is not
  // split or cut at some buffer size.
  const std::string longLine(5000, 'x');
  seed("DBOptimize", 5, 0, "a\n\nx<y & \"z\"\n" + longLine + "\n");
  LDA_Optimize_DB_Task task;
  // The count is 3 while the vector below gets 4 entries, one of them blank, so the count must not
  // be used as the vector's size.
  EXPECT_EQ(task.get_output_line_count(), 3);
  std::vector<std::string> lines;
  task.get_output_text(lines);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "a\n");
  EXPECT_EQ(lines[1], "\n");
  EXPECT_EQ(lines[2], "x&lt;y &amp; &quot;z&quot;\n");
  EXPECT_EQ(lines[3], longLine + "\n");
  // Lines are reversed as whole units, each keeping its own line end, so the blank line still
  // stands between its two neighbours.
  EXPECT_EQ(task.get_output_text(LDAProxy::lastLineFirst),
            longLine + "\nx&lt;y &amp; &quot;z&quot;\n\na\n");
}

TEST_F(TaskTest, AConversionErrorEndsTheOutput) {
  // C3 A9 is a valid UTF-8 pair and passes through unchanged, while FF can never occur in UTF-8
  // and stops the conversion. The line holding it is replaced by the error text and the line after
  // it is dropped. The blanks after the escapes matter, since a hex escape takes in every hex
  // digit that follows.
  seed("DBOptimize", 5, 0, "caf\xC3\xA9 <1>\nbad \xFF byte\nnever shown\n");
  LDA_Optimize_DB_Task task;
  std::vector<std::string> lines;
  task.get_output_text(lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"caf\xC3\xA9 &lt;1&gt;\n",
                                             "ERROR: slapd_iconv() failed!\n"}));
  EXPECT_EQ(task.get_output_line_count(), 2);
}

TEST_F(TaskTest, AnActiveRecordWhoseRunnerIsGoneEndsWithoutResult) {
  seed("DBBack", 3, kTaskExitNoResult, "started\n");
  ::close(locks_.back());  // the runner died
  // The descriptor is already closed, so it leaves the list to keep TearDown from closing it a
  // second time.
  locks_.pop_back();
  LDA_Backup_DB_Task task;
  // Reading the state is what settles the dead run: the task reports 0, and the record on disk is
  // moved from phase 3 to phase 5 with no result, as the checks below read back.
  EXPECT_EQ(task.get_state(), 0);
  EXPECT_FALSE(task.is_active());
  ProxyData* record = nullptr;
  ASSERT_EQ(GetProxyData(statusFile("DBBack").c_str(), &record), 0);
  EXPECT_EQ(record->phase, 5);
  EXPECT_EQ(record->exit_code, kTaskExitNoResult);
  FreeProxyData(&record);
  EXPECT_NE(lda::read_whole_file(outputFile("DBBack")).find("runner is gone"), std::string::npos);
  // With the record settled as ended, clearing works again and leaves the task ready.
  EXPECT_EQ(task.clear_results(), 1);
}

TEST_F(TaskTest, ALiveRunnerKeepsItsTaskActive) {
  seed("DBBack", 3, kTaskExitNoResult);
  LDA_Backup_DB_Task task;
  EXPECT_EQ(task.get_state(), 3);
  EXPECT_TRUE(task.is_active());
  // The return value is the unchanged state 3, not an error code, so a caller has to compare it
  // with 1 to know whether anything was cleared.
  EXPECT_EQ(task.clear_results(), 3);  // the run lock is held: nothing happens
}

TEST_F(TaskTest, TheLaterOfTwoSameNamedParametersIsFound) {
  seed("DBBack", 5, 0);
  LDA_Backup_DB_Task task;
  // Setting a name twice does not fail; the lookup yields "/two". The second argument of
  // get_param_value is the default for a name that is not found, and its type selects the text or
  // the number form.
  task.set_param_value("BackupDirectory", "/one");
  task.set_param_value("BackupDirectory", "/two");
  EXPECT_EQ(task.get_param_value("BackupDirectory", "none"), "/two");
  task.set_param_value("Count", 17);
  EXPECT_EQ(task.get_param_value("Count", 0), 17);
}

// ---- command lines -----------------------------------------------------------------------

TEST_F(TaskTest, CommandLines) {
  const std::string home = home_.string();
  // Every submitted command ends by naming the task's output file, quoted because the home's path
  // could hold blanks.
  const std::string out = " -t " + lda_quote(outputFile("ConfigCreateQuery"));
  {
    LDA_Cfg_DB_Task task;
    // The blanks are compared exactly, doubled ones included, so a harmless-looking change of
    // spacing in the builder fails here.
    EXPECT_EQ(task.get_task_run_parms(),
              " -l \"\" -o  -c  -@  -b " + lda_quote(home + "/var/ldap/backup"));
    task.setUseDefaultDatabaseFlag(0);
    task.setBackupDatabaseFlag(0);
    task.setDbAdmin("adm");
    task.setDbAdminPassword("p\"w");
    task.setDbInstance("inst");
    task.setDbAlias("al");
    // With both flags at 0 and the four names set, -l, -o, -c and -b are gone and -a, -w, -i and
    // -d stand in their place; -@ stays. A quote inside a value gets a backslash, so p"w is passed
    // as "p\"w".
    EXPECT_EQ(task.get_task_run_parms(),
              " -a \"adm\" -w \"p\\\"w\" -i \"inst\" -d \"al\" -@ ");
    EXPECT_EQ(task.get_submit_task_string(), lda_quote(home + "/bin/setuptool") + " " +
                                                 task.get_task_run_parms() + out);
  }
  {
    LDA_Restore_DB_Task task;
    task.setBackupDirectory("/b");
    task.setRestoreDataOnlyFlag(0);
    EXPECT_EQ(task.get_task_run_parms(), "-d \"/b\"");
    // The data-only flag adds -n and nothing else changes.
    task.setRestoreDataOnlyFlag(1);
    EXPECT_EQ(task.get_task_run_parms(), "-d \"/b\" -n");
  }
  {
    LDA_Cfg_ChangeLog_Task task;
    task.setEnableFlag(1);
    task.setMaxLogEntries(500);
    EXPECT_EQ(task.get_task_cmd(0), "setuptool");
    EXPECT_EQ(task.get_task_run_parms(), "-g -@ -m 500");
    // Switching off picks another program, unsetuptool, and drops -m although the 500 entries set
    // before are still in the object.
    task.setEnableFlag(0);
    EXPECT_EQ(task.get_task_cmd(0), "unsetuptool");
    EXPECT_EQ(task.get_task_run_parms(), "-g -@");
  }
  {
    // The marker file is empty, so its presence is what counts and not its content. Only the start
    // of the command is compared, since rfind from position 0 returns 0 just for a prefix.
    std::ofstream(home_ / "etc/dirweb.dbg") << "";
    LDA_Backup_DB_Task task;
    EXPECT_EQ(task.get_submit_task_string().rfind("\"/bin/bash\" " +
                                                      lda_quote(home + "/bin/DBbackuptask.cmd"),
                                                  0),
              0u);
  }
}

// ---- blocking -------------------------------------------------------------------------------

TEST_F(TaskTest, BlockingFollowsTheLists) {
  // No record is written here: the server's run state alone makes SvrStarting the blocker.
  srvadmin_double::state().run_state = SLAPD_STARTING;
  {
    LDA_Backup_DB_Task backup;
    EXPECT_EQ(backup.get_blocker_id(), "SvrStarting");
    LDA_Cfg_ChangeLog_Task changeLog;
    EXPECT_TRUE(changeLog.has_blocker());
  }
  srvadmin_double::state().run_state = SLAPD_STOPPED;
  seed("CLogSettings", 3, kTaskExitNoResult);
  LDA_Start_Server_Task start;
  // A running change log task does not block the server start, although it blocks the import
  // below.
  EXPECT_EQ(start.get_blocker_id(), "");
  // The export is active as well, but it is not on the import's list, so CLogSettings remains the
  // answer.
  seed("Export_LDIF", 3, kTaskExitNoResult);
  LDA_Import_LDIF_Task import;
  EXPECT_EQ(import.get_blocker_id(), "CLogSettings");
  seed("DBBack", 3, kTaskExitNoResult);
  seed("DBRestore", 3, kTaskExitNoResult);
  LDA_Cfg_DB_Task config;
  // Four tasks are active and all of them are on this task's list; the id returned is the one that
  // comes first there, CLogSettings ahead of DBBack, DBRestore and Export_LDIF.
  EXPECT_EQ(config.get_blocker_id(), "CLogSettings");
}

// Every task kind against every other, one active at a time: blocked by exactly the
// kinds of its published list, and by no other.
TEST_F(TaskTest, EveryTaskKindIsBlockedByExactlyItsList) {
  const std::vector<std::string> kinds = {
      "ConfigCreateQuery", "Import_LDIF",  "Export_LDIF", "DBBack",      "DBRestore",
      "DBOptimize",        "CLogSettings", "SvrStarting", "SvrStopping", "SvrStartShut"};
  // For each kind, the kinds that block it. The relation is not symmetric: SvrStarting blocks
  // CLogSettings but not the other way round, and import and export leave each other out.
  const std::map<std::string, std::set<std::string>> lists = {
      {"ConfigCreateQuery",
       {"SvrStarting", "SvrStartShut", "SvrStopping", "CLogSettings", "DBBack", "DBRestore",
        "DBOptimize", "Export_LDIF", "Import_LDIF"}},
      {"Import_LDIF",
       {"SvrStarting", "SvrStartShut", "SvrStopping", "ConfigCreateQuery", "CLogSettings", "DBBack",
        "DBRestore", "DBOptimize"}},
      {"Export_LDIF",
       {"SvrStarting", "SvrStartShut", "SvrStopping", "ConfigCreateQuery", "CLogSettings", "DBBack",
        "DBRestore", "DBOptimize"}},
      {"DBBack",
       {"SvrStarting", "SvrStartShut", "SvrStopping", "ConfigCreateQuery", "CLogSettings",
        "DBRestore", "DBOptimize", "Export_LDIF", "Import_LDIF"}},
      {"DBRestore",
       {"SvrStarting", "SvrStartShut", "SvrStopping", "ConfigCreateQuery", "CLogSettings", "DBBack",
        "DBOptimize", "Export_LDIF", "Import_LDIF"}},
      {"DBOptimize",
       {"SvrStarting", "SvrStartShut", "SvrStopping", "ConfigCreateQuery", "CLogSettings", "DBBack",
        "DBRestore", "Export_LDIF", "Import_LDIF"}},
      {"CLogSettings",
       {"SvrStarting", "SvrStartShut", "SvrStopping", "ConfigCreateQuery", "DBBack", "DBRestore",
        "DBOptimize", "Export_LDIF", "Import_LDIF"}},
      {"SvrStarting",
       {"SvrStartShut", "SvrStopping", "ConfigCreateQuery", "DBBack", "DBRestore", "DBOptimize",
        "Export_LDIF", "Import_LDIF"}},
      {"SvrStopping",
       {"SvrStarting", "SvrStartShut", "ConfigCreateQuery", "CLogSettings", "DBBack", "DBRestore",
        "DBOptimize", "Export_LDIF", "Import_LDIF"}},
      {"SvrStartShut",
       {"SvrStarting", "SvrStopping", "ConfigCreateQuery", "CLogSettings", "DBBack", "DBRestore",
        "DBOptimize", "Export_LDIF", "Import_LDIF"}},
  };
  // Maps an id to a fresh task object. An id that matches no test ends up as the restart task, so
  // a new kind needs its own line here, or it would be checked as SvrStartShut.
  const auto make = [](const std::string& kind) -> std::unique_ptr<LDALongRunningTask> {
    if (kind == "ConfigCreateQuery") return std::make_unique<LDA_Cfg_DB_Task>();
    if (kind == "Import_LDIF") return std::make_unique<LDA_Import_LDIF_Task>();
    if (kind == "Export_LDIF") return std::make_unique<LDA_Export_LDIF_Task>();
    if (kind == "DBBack") return std::make_unique<LDA_Backup_DB_Task>();
    if (kind == "DBRestore") return std::make_unique<LDA_Restore_DB_Task>();
    if (kind == "DBOptimize") return std::make_unique<LDA_Optimize_DB_Task>();
    if (kind == "CLogSettings") return std::make_unique<LDA_Cfg_ChangeLog_Task>();
    if (kind == "SvrStarting") return std::make_unique<LDA_Start_Server_Task>();
    if (kind == "SvrStopping") return std::make_unique<LDA_Stop_Server_Task>();
    return std::make_unique<LDA_Restart_Server_Task>();
  };
  for (const std::string& active : kinds) {
    // The server tasks are active by the server's run state, the others by their record.
    srvadmin_double::state().run_state = active == "SvrStarting"   ? SLAPD_STARTING
                                         : active == "SvrStopping" ? SLAPD_STOPPING
                                                                   : SLAPD_STOPPED;
    // SvrStarting and SvrStopping get no record because the run state set above already makes them
    // active.
    if (active != "SvrStarting" && active != "SvrStopping") seed(active, 3, kTaskExitNoResult);
    for (const std::string& kind : kinds) {
      // A kind is not compared with itself, since its own list does not name it.
      if (kind == active) continue;
      const bool listed = lists.at(kind).count(active) != 0;
      EXPECT_EQ(make(kind)->get_blocker_id(), listed ? active : "")
          << kind << " while " << active << " is active";
    }
    // The active task is undone completely before the next round: the locks are closed, the list
    // is emptied so TearDown does not close them again, and the record is removed. Otherwise two
    // tasks would be active and the wrong one could be named.
    for (const int lock : locks_) ::close(lock);
    locks_.clear();
    fs::remove(statusFile(active));
  }
}

TEST_F(TaskTest, ExportAndImportDoNotBlockEachOther) {
  seed("Export_LDIF", 3, kTaskExitNoResult);
  LDA_Import_LDIF_Task import;
  EXPECT_FALSE(import.has_blocker());
  seed("Import_LDIF", 3, kTaskExitNoResult);
  LDA_Export_LDIF_Task exportTask;
  EXPECT_FALSE(exportTask.has_blocker());
  seed("DBBack", 3, kTaskExitNoResult);
  seed("DBRestore", 3, kTaskExitNoResult);
  LDA_Cfg_DB_Task config;
  // All four active tasks are on this list. DBBack is named because it comes before DBRestore,
  // Export_LDIF and Import_LDIF in the list's order, not because of the order of seeding.
  EXPECT_EQ(config.get_blocker_id(), "DBBack");
}

// ---- pages ------------------------------------------------------------------------------------

template <typename PageClass = LDA_Export_LDIF_CMDHD>
struct Page {
  // request must stay declared before page: members are initialised in this order, and the page is
  // constructed from the request.
  CGIEnvironment request;
  std::unique_ptr<LDALongRunTaskCMDHD> page;
  LDADoc document{"", ""};
  // The first argument is the posted form and the second the query string, so an empty first
  // argument stands for opening or refreshing a page by its address. The command runs inside the
  // constructor, and the result is written into document at kTemplateHereToken.
  Page(const std::string& post, const std::string& query)
      : request(post, query), page(new PageClass(request)) {
    page->command(document, kTemplateHereToken);
  }
  std::string workArea() const {
    return page->workAreaDocument() == nullptr ? "<none>" : page->workAreaTemplate();
  }
  std::string message() { return page->status().parameter("message"); }
  // Needs a page that has a work area, because the pointer is used without a test; workArea() can
  // be asked in either case.
  std::string value(const std::string& name) const {
    return valueOf(*page->workAreaDocument(), name);
  }
};

TEST_F(TaskTest, PagesFollowTheTaskState) {
  seedNeverRun("Export_LDIF");
  {
    // A task that never ran opens on its form.
    Page<> page("", "Action=Export_LDIF");
    EXPECT_EQ(page.workArea(), "ldif_export.htm");
    // The work area alone does not settle it: message 107, the one for a missing result, must not
    // appear for a task that has never run.
    EXPECT_NE(page.message(), HTMLMessageText(107, "dirweb.cat"));
  }
  seed("Export_LDIF", 9, 0, "");  // a record that gives no state
  {
    Page<> page("", "Action=Export_LDIF");
    EXPECT_EQ(page.workArea(), "TaskEnded.htm");
    EXPECT_EQ(page.message(), HTMLMessageText(107, "dirweb.cat"));
    EXPECT_EQ(page.value("RequiresRestart"), "No");
    // An empty output: one option of 72 blanks valued 0.
    const std::string list = toString(*page.page->workAreaDocument()->child("Messages"));
    EXPECT_NE(list.find("VALUE=\"0\""), std::string::npos) << list;
  }
  {
    // This clears the phase 9 record as well, so the state without a result is left by the same
    // route as a normal end. The form comes back with its default file name below the home.
    Page<> page("Action=Export_LDIF&Default=ClearResults", "");
    EXPECT_EQ(page.workArea(), "ldif_export.htm");
    EXPECT_EQ(page.value("LDIF_FileName"), home_.string() + "/var/ldap/export.ldif");
  }
  {
    // A stale Cancel on a ready task starts nothing.
    Page<> page("Action=Export_LDIF&Cancel=Cancel&LDIF_FileName=x.ldif", "");
    EXPECT_EQ(page.workArea(), "ldif_export.htm");
    LDA_Export_LDIF_Task task;
    EXPECT_EQ(task.get_state(), 1);
  }
  seed("Export_LDIF", 3, kTaskExitNoResult, "working\n");
  {
    // Cancel in the query string is not acted on here; the request counts as a refresh because it
    // carries millisecs. The next interval is 9500 + 1000 = 10500.
    Page<> page("", "Action=Export_LDIF&millisecs=9500&Cancel=Cancel");
    EXPECT_EQ(page.workArea(), "TaskRunning.htm");
    EXPECT_EQ(page.page->howInvoked(), "Refresh");
    EXPECT_EQ(valueOf(*page.page->frameDocument(), "millisecs"), "10500");
    EXPECT_EQ(page.value("CancelAllowed"), "Yes");
  }
  // The run has to look finished before an ended record is seeded, so the lock goes first, and the
  // list is emptied for TearDown.
  for (const int lock : locks_) ::close(lock);
  locks_.clear();
  // Exit code 2 leads to message 108 and exit code 0 below to message 109; the phase is 5 in both
  // cases.
  seed("Export_LDIF", 5, 2, "failed\n");
  {
    Page<> page("", "Action=Export_LDIF");
    EXPECT_EQ(page.message(), HTMLMessageText(108, "dirweb.cat"));
  }
  seed("Export_LDIF", 5, 0, "done\n");
  {
    Page<> page("", "Action=Export_LDIF");
    EXPECT_EQ(page.message(), HTMLMessageText(109, "dirweb.cat"));
  }
}

TEST_F(TaskTest, ExportChecksItsFile) {
  seed("Export_LDIF", 1, 0);
  // A default record with only the exit code changed replaces the seeded one, so the task has no
  // result and opens on its form, where Submit is taken.
  ProxyData cleared;
  cleared.exit_code = kTaskExitNoResult;
  ASSERT_EQ(SetProxyData(statusFile("Export_LDIF").c_str(), &cleared), 0);
  std::ofstream(home_ / "var/ldap/old.ldif") << "dn: o=x\n";
  fs::create_symlink("/etc/passwd", home_ / "var/ldap/link.ldif");
  // The plus sign decodes to a blank, so the first case is a name of blanks only. The link case
  // sends Delete=Yes, which shows that permission to replace does not open a path that leads out
  // of the home.
  const struct {
    const char* intent;
    std::string post;
    unsigned message;
    const char* catalogue;
  } cases[] = {
      {"no name", "LDIF_FileName=+", 113, "dirweb.cat"},
      {"an existing file without Delete", "LDIF_FileName=var/ldap/old.ldif", 18, "ldam.cat"},
      {"a directory that does not exist", "LDIF_FileName=nowhere/x.ldif", 12, "ldam.cat"},
      {"a path out of the home", "LDIF_FileName=../../x.ldif", 12, "ldam.cat"},
      {"a link out of the home", "LDIF_FileName=var/ldap/link.ldif&Delete=Yes", 12, "ldam.cat"},
  };
  for (const auto& c : cases) {
    Page<> page("Action=Export_LDIF&Submit=Export&" + c.post, "");
    // The text up to its "%1", which names the file.
    const std::string text = HTMLMessageText(c.message, c.catalogue);
    EXPECT_EQ(page.message().substr(0, text.find("%1")), text.substr(0, text.find("%1")))
        << c.intent << ": " << page.message();
    EXPECT_EQ(page.workArea(), "ldif_export.htm") << c.intent;
  }
  EXPECT_TRUE(fs::exists(home_ / "var/ldap/old.ldif"));
}

// The installation's own files, the web root and anything that is not a regular file
// are refused by both LDIF tasks before anything is touched, with the file named.
TEST_F(TaskTest, LdifTasksRefuseTheInstallationsOwnFiles) {
  for (const char* task : {"Export_LDIF", "Import_LDIF"}) {
    // Both tasks are given a record without a result, so each request below reaches the check of
    // the file name.
    ProxyData cleared;
    cleared.exit_code = kTaskExitNoResult;
    ASSERT_EQ(SetProxyData(statusFile(task).c_str(), &cleared), 0);
  }
  for (const char* part : {"webk", "web/html", "var/quarn/LDAPQUARN", "var/ldap/slapd"})
    fs::create_directories(home_ / part);
  // Path below the home and content of each file. The same map writes the files now and is
  // compared with them at the end, so a file added here is covered by both steps.
  const std::map<std::string, std::string> own = {
      {"etc/slapd32.conf", "zorvex-slapdPort: 389\n"},
      {"etc/slapd32.conf.20261217", "old\n"},
      {"etc/key.kdb", "kdb\n"},
      {"webk/webk", " 0x01\n"},
      {"web/html/ldalogin.htm", "<html>\n"},
      {"var/quarn/LDAPQUARN/LDAPDB.db", "store\n"},
      {"var/quarn/LDAPQUARN/ldapdb.lock", "12 massload\n"},
      // What the installation writes below var/: a restore's journal and lock, the
      // server's error log, the audit log, a task's output.
      {"var/ldap/restore.journal", "#Restore journal#\nstate: commit\ndirectory: /b\n"},
      {"var/ldap/restore.lock", ""},
      {"var/ldap/slapd.errors", "userPassword: {SSHA}x\n"},
      {"var/audit.log", "AuditV3--bind\n"},
      {"var/ldap/Export_LDIF.out", "Exporting o=example\n"},
  };
  for (const auto& [file, text] : own) std::ofstream(home_ / file) << text;
  fs::create_symlink(home_ / "etc/slapd32.conf", home_ / "var/ldap/conf.ldif");
  // Opening a FIFO normally waits for the other end, so the refusal has to come from the file's
  // type before any open; otherwise the test would hang here.
  ASSERT_EQ(::mkfifo((home_ / "var/ldap/pipe.ldif").c_str(), 0600), 0);
  fs::create_directory(home_ / "var/ldap/folder.ldif");
  const std::string home = home_.string();
  // field is what the user types and shown is the path the message must name. A leading slash
  // still means below the home, so /etc/new.ldif becomes the home's etc/new.ldif. The path is
  // shown as it was taken: links are not resolved, and "etc/../web" keeps its dots.
  const struct {
    std::string field;
    std::string shown;
  } cases[] = {
      {"/etc/slapd32.conf", home + "/etc/slapd32.conf"},
      {"/etc/slapd32.conf.20261217", home + "/etc/slapd32.conf.20261217"},
      {"/etc/new.ldif", home + "/etc/new.ldif"},
      {"/etc/key.kdb", home + "/etc/key.kdb"},
      {"/webk/webk", home + "/webk/webk"},
      {"/web/dump.ldif", home + "/web/dump.ldif"},
      {"web/html/ldalogin.htm", home + "/web/html/ldalogin.htm"},
      {"/var/quarn/LDAPQUARN/LDAPDB.db", home + "/var/quarn/LDAPQUARN/LDAPDB.db"},
      {"/var/ldap/slapd/x.ldif", home + "/var/ldap/slapd/x.ldif"},
      {"var/ldap/conf.ldif", home + "/var/ldap/conf.ldif"},
      {"var/ldap/pipe.ldif", home + "/var/ldap/pipe.ldif"},
      {"var/ldap/folder.ldif", home + "/var/ldap/folder.ldif"},
      {home + "/etc/../web/x.ldif", home + "/etc/../web/x.ldif"},
      {"/var/ldap/restore.journal", home + "/var/ldap/restore.journal"},
      {"var/ldap/restore.lock", home + "/var/ldap/restore.lock"},
      {"/var/ldap/slapd.errors", home + "/var/ldap/slapd.errors"},
      {"/var/audit.log", home + "/var/audit.log"},
      {"/var/ldap/Export_LDIF.out", home + "/var/ldap/Export_LDIF.out"},
      {"/var/quarn/LDAPQUARN/ldapdb.lock", home + "/var/quarn/LDAPQUARN/ldapdb.lock"},
  };
  for (const auto& c : cases) {
    const std::string field = urlEncoded(c.field);
    // Delete=Yes is sent so that an existing file cannot be turned down merely for existing; the
    // reason has to be message 240.
    Page<> exported("Action=Export_LDIF&Submit=Export&Delete=Yes&LDIF_FileName=" + field, "");
    EXPECT_EQ(exported.message(), HTMLMessageText(240, "dirweb.cat", c.shown)) << c.field;
    EXPECT_EQ(exported.workArea(), "ldif_export.htm") << c.field;
    Page<LDA_Import_LDIF_CMDHD> imported("Action=Import_LDIF&Submit=Import&LDIF_FileName=" + field,
                                         "");
    EXPECT_EQ(imported.message(), HTMLMessageText(240, "dirweb.cat", c.shown)) << c.field;
  }
  // No file may have changed, although every export asked for replacement and several names hit
  // these files directly.
  for (const auto& [file, text] : own)
    EXPECT_EQ(lda::read_whole_file((home_ / file).string()), text);
  EXPECT_FALSE(fs::exists(home_ / "web/dump.ldif"));
  EXPECT_FALSE(fs::exists(home_ / "etc/new.ldif"));
  // A plain data file in the home is still taken.
  Page<> fine("Action=Export_LDIF&Submit=Export&LDIF_FileName=var/ldap/fine.ldif", "");
  // This rules out only message 240 for the file; the request may still end with another message.
  EXPECT_NE(fine.message(), HTMLMessageText(240, "dirweb.cat", home + "/var/ldap/fine.ldif"));
  // "Replace" leaves the old file whole while the request is checked: the export writes
  // beside it and renames over it only once it has succeeded.
  std::ofstream(home_ / "var/ldap/old.ldif") << "dn: o=old\n";
  Page<> replaced("Action=Export_LDIF&Submit=Export&Delete=Yes&LDIF_FileName=var/ldap/old.ldif",
                  "");
  EXPECT_NE(replaced.message(), HTMLMessageText(240, "dirweb.cat", home + "/var/ldap/old.ldif"));
  EXPECT_EQ(lda::read_whole_file((home_ / "var/ldap/old.ldif").string()), "dn: o=old\n");
}

// Backup and restore take a folder that is not the home, none of its own folders, none
// that holds them and nothing below the web root.
TEST_F(TaskTest, BackupFoldersAreNotTheInstallationsOwn) {
  seed("DBBack", 1, kTaskExitNoResult);
  seed("DBRestore", 1, kTaskExitNoResult);
  for (const char* part : {"web/html", "var/quarn", "var/ldap/slapd", "var/backups"})
    fs::create_directories(home_ / part);
  fs::create_directory_symlink(home_ / "etc", home_ / "var/backups/etc-link");
  const std::string home = home_.string();
  // Here the path is tidied before it is shown, unlike an LDIF name: "var/ldap/" loses its slash
  // and "var/ldap/../quarn" becomes var/quarn. The link keeps its own name in the message although
  // it is refused for where it leads. "/" is the real root, which holds the home. home must
  // outlive this array, which points into it.
  const struct {
    const char* field;
    std::string shown;
  } cases[] = {
      {"/", "/"},
      {".", home},
      {home.c_str(), home},
      {"etc", home + "/etc"},
      {"web", home + "/web"},
      {"web/new/deep", home + "/web/new/deep"},
      {"var", home + "/var"},
      {"var/ldap/", home + "/var/ldap"},
      {"var/quarn", home + "/var/quarn"},
      {"var/ldap/../quarn", home + "/var/quarn"},
      {"var/backups/etc-link", home + "/var/backups/etc-link"},
  };
  for (const auto& c : cases) {
    const std::string field = urlEncoded(c.field);
    // CreatePaths=Yes would allow missing folders to be made, so web/new/deep also shows that the
    // refusal comes first; the check after the loop finds no web/new.
    Page<LDA_Backup_DB_CMDHD> backup(
        "Action=DBBack&Submit=Back+up&CreatePaths=Yes&BackupDirectory=" + field, "");
    EXPECT_EQ(backup.message(), HTMLMessageText(241, "dirweb.cat", c.shown)) << c.field;
    Page<LDA_Restore_DB_CMDHD> restore("Action=DBRestore&Submit=Restore&BackupDirectory=" + field,
                                       "");
    EXPECT_EQ(restore.message(), HTMLMessageText(241, "dirweb.cat", c.shown)) << c.field;
  }
  EXPECT_FALSE(fs::exists(home_ / "web/new"));
  LDA_Backup_DB_Task task;
  // The state is still 1, so none of the refused requests started a backup.
  EXPECT_EQ(task.get_state(), 1);
}

TEST_F(TaskTest, ACancelSignalsOnlyAVerifiedRunner) {
  // The record names a process that is no runner of this home: it is left alone.
  pid_t bystander = 0;
  // The process ends by itself after ten seconds, so a test that stops early does not leave it
  // behind for good.
  const char* argv[] = {"sleep", "10", nullptr};
  ASSERT_EQ(posix_spawnp(&bystander, "sleep", nullptr, nullptr, const_cast<char**>(argv),
                         environ),
            0);
  ProxyData record;
  record.phase = 3;
  record.exit_code = kTaskExitNoResult;
  // Both process numbers point at the bystander, so signalling either one would show up below.
  record.proxy_pid = bystander;
  record.task_pid = bystander;
  record.start = 1700000000;
  ASSERT_EQ(SetProxyData(statusFile("Export_LDIF").c_str(), &record), 0);
  // The lock makes the record count as active; without it the page would treat the run as gone and
  // never reach the cancel.
  locks_.push_back(take_run_lock(statusFile("Export_LDIF")));
  {
    Page<> page("Action=Export_LDIF&Cancel=Cancel", "");
    EXPECT_EQ(page.message(), HTMLMessageText(106, "dirweb.cat"));
    EXPECT_EQ(page.workArea(), "TaskRunning.htm");  // still running: the page follows
  }
  int status = 0;
  // With WNOHANG, 0 means that the child exists and has not ended, while its own number would mean
  // it was killed. It is then killed and waited for here, so no zombie remains.
  EXPECT_EQ(::waitpid(bystander, &status, WNOHANG), 0) << "the bystander was signalled";
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, &status, 0);
}

TEST_F(TaskTest, ClearResultsAndRestartHandsOverToTheRestartPage) {
  seed("Import_LDIF", 5, 0, "loaded\n");
  srvadmin_double::state().alias = "ldapdb";
  {
    Page<LDA_Import_LDIF_CMDHD> page("Action=Import_LDIF&ClearResultsAndRestart=Yes", "");
    // The confirmation is found where the work area would normally go, at kTemplateHereToken. It
    // is cloned, and the unique_ptr owns and frees the copy.
    std::unique_ptr<HTMLData> confirmation(page.document.child(kTemplateHereToken)->clone());
    std::ostringstream out;
    confirmation->out(out);
    EXPECT_NE(out.str().find("id=\"restart-confirm\""), std::string::npos) << out.str();
  }
  LDA_Import_LDIF_Task task;
  // The results were cleared on the way to the restart page, so the task is ready again.
  EXPECT_EQ(task.get_state(), 1);
}

// Only a run that ended well asks for the restart its change needs.
TEST_F(TaskTest, RestartIsAskedForOnlyAfterARunThatChangedSomething) {
  // Exit code 0 is not enough on its own: the last case has it too, but phase 9 gives no result,
  // so no restart is asked for.
  const struct {
    const char* intent;
    unsigned char phase;
    int exit;
    const char* restart;
  } cases[] = {{"ended well", 5, 0, "Yes"},
               {"failed", 5, 2, "No"},
               {"cancelled", 5, kTaskExitCancelled, "No"},
               {"no result", 9, 0, "No"}};
  for (const auto& c : cases) {
    seed("CLogSettings", c.phase, c.exit, "done\n");
    // The page's own refresh, which shows the run's end.
    Page<LDA_Cfg_ChangeLog_CMDHD> page("", "Action=CLogSettings&millisecs=3000");
    EXPECT_EQ(page.workArea(), "TaskEnded.htm") << c.intent;
    EXPECT_EQ(page.value("RequiresRestart"), c.restart) << c.intent;
  }
}

TEST_F(TaskTest, ChangeLogSizes) {
  fs::copy_file(LDA_SAMPLE_CONFIG, home_ / "etc/slapd32.conf");
  const struct {
    std::string size;
    // The upper bound is 2147483647, the largest signed 32-bit value; one more is refused, as is a
    // number too large for 32 bits. Trailing letters and an empty field are refused as well, while
    // 0 is taken.
    bool refused;
  } cases[] = {{"0", false}, {"2147483647", false}, {"-5", true}, {"12a", true},
               {"99999999999", true}, {"2147483648", true}, {"", true}};
  for (const auto& c : cases) {
    // The record is written anew for each size, so that an accepted one cannot change the state
    // the next request meets.
    ProxyData cleared;
    cleared.exit_code = kTaskExitNoResult;
    ASSERT_EQ(SetProxyData(statusFile("CLogSettings").c_str(), &cleared), 0);
    Page<LDA_Cfg_ChangeLog_CMDHD> page(
        "Action=CLogSettings&Submit=Apply&ChgLogEnable=Yes&ChgLogSize=" + c.size, "");
    // Only the exact range message counts as a refusal; any other message leaves this false.
    const bool refused =
        page.message() == HTMLMessageText(29, "dirweb.cat", std::string("1"), "2147483647");
    EXPECT_EQ(refused, c.refused) << "size " << c.size << ": " << page.message();
  }
}

// The page says the change log is on only when its entry names a database the store has.
TEST_F(TaskTest, ChangeLogPageShowsWhatTheStoreHas) {
  const std::string conf = (home_ / "etc/slapd32.conf").string();
  std::string sample;
  {
    std::ifstream in(LDA_SAMPLE_CONFIG);
    sample.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::string dropped = sample;  // the database's name removed, as dropping it leaves it
  // The name must be present in the sample configuration: if find returned npos, erase would throw
  // and the test would stop here.
  dropped.erase(dropped.find("zorvex-slapdDbName: ldapclog\n"),
                std::string("zorvex-slapdDbName: ldapclog\n").size());
  // Both conditions are needed for "Yes": the second case keeps the name but the connect result is
  // not 0, and the third connects but has lost the name. config is a reference, so sample and
  // dropped have to outlive the array.
  const struct {
    const char* intent;
    const std::string& config;
    int connect_result;
    const char* enabled;
  } cases[] = {{"entry and database", sample, 0, "Yes"},
               {"entry, database never made", sample, 1013, "No"},
               {"entry, database dropped", dropped, 0, "No"}};
  for (const auto& c : cases) {
    std::ofstream(conf, std::ios::trunc) << c.config;
    srvadmin_double::state().db_connect_result = c.connect_result;
    ProxyData cleared;
    cleared.exit_code = kTaskExitNoResult;
    ASSERT_EQ(SetProxyData(statusFile("CLogSettings").c_str(), &cleared), 0);
    Page<LDA_Cfg_ChangeLog_CMDHD> page("", "Action=CLogSettings");
    EXPECT_EQ(page.value("ChgLogEnabled"), c.enabled) << c.intent;
    EXPECT_EQ(page.value("ChgLogEnable"), c.enabled) << c.intent;
  }
  // The double's state is shared beyond this test, so the successful connect result is put back.
  srvadmin_double::state().db_connect_result = 0;
}

TEST_F(TaskTest, RefreshIntervals) {
  // An empty, malformed or overflowing value starts again at 2000. A valid one grows by 1000 each
  // time, 2000 to 3000 and 9500 to 10500, until it is large enough to stay put, as 12000 does.
  EXPECT_EQ(LDALongRunTaskCMDHD::nextRefreshInterval(""), 2000u);
  EXPECT_EQ(LDALongRunTaskCMDHD::nextRefreshInterval("2000"), 3000u);
  EXPECT_EQ(LDALongRunTaskCMDHD::nextRefreshInterval("9500"), 10500u);
  EXPECT_EQ(LDALongRunTaskCMDHD::nextRefreshInterval("12000"), 12000u);
  EXPECT_EQ(LDALongRunTaskCMDHD::nextRefreshInterval("12a"), 2000u);
  EXPECT_EQ(LDALongRunTaskCMDHD::nextRefreshInterval("99999999999999"), 2000u);
}

TEST_F(TaskTest, FileNamesStayBelowTheHome) {
  const std::string home = home_.string();
  const struct {
    // A name that already begins with the home is not prefixed a second time, and a closing slash
    // is dropped.
    std::string in, out;
  } cases[] = {{"dir/file.ldif", home + "/dir/file.ldif"},
               {"/var/x.ldif", home + "/var/x.ldif"},
               {home + "/var/x.ldif", home + "/var/x.ldif"},
               {"backup/", home + "/backup"}};
  for (auto c : cases) {
    // normalize_filename changes its argument in place, so it works on a copy and c.in stays
    // available for the failure text.
    std::string name = c.in;
    lda::tasks::normalize_filename(name);
    EXPECT_EQ(name, c.out) << c.in;
  }
}

// A backup folder field is a path of its own: an absolute name as it stands (outside the
// home too, and the home's own full path), a relative one below the home. A folder is
// refused only for a reason the message gives.
TEST_F(TaskTest, BackupFoldersAbsoluteAsTheyStandRelativeBelowTheHome) {
  seed("DBBack", 1, kTaskExitNoResult);
  seed("DBRestore", 1, kTaskExitNoResult);
  TempDir outside;
  const std::string elsewhere = outside.file("bk");
  fs::create_directories(elsewhere);
  fs::create_directories(home_ / "var/backups/b1");
  const std::string home = home_.string();
  const std::string viaDots = home + "/var/ldap/../backups/b1";
  struct Case {
    std::string field;
    std::string taken;
  };
  // The last case leaves the home by ".." and enters it again by its own name, which must come out
  // as the plain path below the home.
  for (const Case& c :
       {Case{elsewhere, elsewhere}, Case{elsewhere + "/", elsewhere},
        Case{home + "/var/backups/b1", home + "/var/backups/b1"},
        Case{"var/backups/b1", home + "/var/backups/b1"}, Case{viaDots, home + "/var/backups/b1"},
        Case{"../" + home_.filename().string() + "/var/backups/b1", home + "/var/backups/b1"}}) {
    LDAStatus status("database_backup", 0, "", "", "");
    // Starts as false while true is expected, so the call has to set it; the check of a missing
    // folder further down does the reverse.
    bool exists = false;
    EXPECT_EQ(lda::tasks::checked_backup_directory(status, c.field, false, true, exists), c.taken)
        << c.field;
    EXPECT_TRUE(exists) << c.field;
  }
  // Missing: said so, with the path as it was taken; made only when asked.
  Page<LDA_Restore_DB_CMDHD> missing(
      "Action=DBRestore&Submit=Restore&BackupDirectory=" + urlEncoded(elsewhere + "/none"), "");
  EXPECT_EQ(missing.message(), HTMLMessageText(44, "dirweb.cat", elsewhere + "/none"));
  LDAStatus status("database_backup", 0, "", "", "");
  bool exists = true;
  const std::string deep = elsewhere + "/new/deep";
  // The first flag allows a missing folder: the path is accepted and exists reports false.
  // mkdir_with_subdirs then makes both levels, new and deep.
  EXPECT_EQ(lda::tasks::checked_backup_directory(status, deep, true, true, exists), deep);
  EXPECT_FALSE(exists);
  EXPECT_TRUE(lda::tasks::mkdir_with_subdirs(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  // A link made into the home's own folder after the check is not taken as a made folder.
  fs::create_directory_symlink(home_ / "etc", outside.file("to-etc"));
  // The path itself lies outside the home, but to-etc leads into its etc, so making the folder has
  // to look at where the path really ends up.
  EXPECT_FALSE(lda::tasks::mkdir_with_subdirs(outside.file("to-etc/new")));
}

// The console's user must be able to write a backup folder and read a restore folder; the
// message names the folder, the user, the reason, the owner and the mode.
TEST_F(TaskTest, ABackupFolderTheConsolesUserCannotWriteIsRefusedSayingWhy) {
  // Permission bits do not hold root back, so mode 0500 would not make the folder unwritable and
  // the test would prove nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root may write any folder";
  TempDir outside;
  const std::string folder = outside.file("ro");
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0500);
  LDAStatus backup("database_backup", 0, "", "", "");
  bool exists = false;
  // An empty return value means refused, and the reason is left in the status block passed in.
  EXPECT_EQ(lda::tasks::checked_backup_directory(backup, folder, false, true, exists), "");
  const std::string shown = backup.parameter("message");
  EXPECT_NE(shown.find(folder + " cannot be written by"), std::string::npos) << shown;
  EXPECT_NE(shown.find("mode 0500"), std::string::npos) << shown;
  LDAStatus restore("database_restore", 0, "", "", "");
  // The same folder is accepted once the second flag is false, as for a restore: mode 0500 still
  // lets its owner read and enter it.
  EXPECT_EQ(lda::tasks::checked_backup_directory(restore, folder, false, false, exists), folder);
  ::chmod(folder.c_str(), 0700);
}

}  // namespace
