// The database configuration wizard and its task page on the srvadmin double, in a
// temporary home with the sample configuration: each request goes through the action
// table's factory, as dirweb's does; the status record of the configuration task is
// written here as the runner would leave it.
#include "config_wizard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "action_table.h"
#include "database.h"
#include "webcore_fixture.h"

namespace fs = std::filesystem;
using namespace lda::taskstate;

namespace {

// Expected texts are looked up by number in the catalogue, so the tests hold the choice of message
// and its inserted text, not its wording.
std::string dirwebText(unsigned number, HTMLMessageText::Substitution s1 = {}) {
  return HTMLMessageText(number, "dirweb.cat", s1);
}

std::string modelText(unsigned number) { return HTMLMessageText(number, "ldam.cat"); }

// One request through the action table; what the answer shows.
struct Answer {
  CGIEnvironment request;
  LDADoc document{"", ""};

  // Runs the whole request in the constructor: the action and the posted fields make one form
  // string, and an empty post adds no "&". The page then stays in document for the accessors
  // below.
  Answer(const std::string& action, const std::string& post)
      : request("Action=" + action + (post.empty() ? "" : "&" + post), "") {
    LDACMDHDEntry entry(action.c_str());
    // The factory's raw pointer is owned here, so the handler is gone when the constructor ends.
    std::unique_ptr<LDACMDHD> handler(entry.getCmdHd(request));
    // Hangs the page into the document under kTemplateHereToken, the name frame() looks it up by.
    handler->command(document, kTemplateHereToken);
  }
  HTMLData& frame() {
    HTMLData* frame = document.child(kTemplateHereToken);
    // Throwing ends the test with a reason, where going on would follow a null pointer.
    if (frame == nullptr) throw std::runtime_error("no page in the document");
    return *frame;
  }
  // The cast to a reference throws when the page is not an LDADoc.
  std::string frameTemplate() { return dynamic_cast<LDADoc&>(frame()).templateName(); }
  HTMLData* area() { return frame().child("TaskWorkArea"); }
  std::string workArea() {
    const auto* doc = dynamic_cast<const LDADoc*>(area());
    return doc == nullptr ? "<none>" : doc->templateName();
  }
  std::string value(const std::string& name) { return area() ? valueOf(*area(), name) : "<none>"; }
  // Message and severity sit in the page's Status block, not in its work area. A missing block, a
  // missing child and a child of another type all give "<absent>".
  std::string status(const std::string& name) {
    HTMLData* block = frame().child("Status");
    const auto* parameter =
        block == nullptr ? nullptr : dynamic_cast<const HTMLAppParam*>(block->child(name));
    return parameter == nullptr ? "<absent>" : parameter->value();
  }
  std::string message() { return status("message"); }
  std::string severity() { return status("severity"); }
  std::string page() { return toString(frame()); }
};

class WizardTest : public SampleConfigHomeTest {
 protected:
  // The base class goes first because the directories are made below home_. var/ldap takes the
  // backup directories of the tests.
  void SetUp() override {
    SampleConfigHomeTest::SetUp();
    for (const char* part : {"var/ldap", "bin"}) fs::create_directories(home_ / part);
    // The places the double reports. The new database step offers these and refuses others.
    srvadmin_double::state().drives = {"/srv", "/data"};
    // Forgets the database read before. Tests repeat this when they change the alias or instance
    // after an answer has been made, or the next page would be built from the old one.
    LDADatabase::resetForTesting();
    ready();
  }
  void TearDown() override {
    // Closing the descriptors gives up the run locks that write() took for the tasks shown as
    // running.
    for (const int lock : locks_) ::close(lock);
    LDADatabase::resetForTesting();
    SampleConfigHomeTest::TearDown();
  }
  std::string statusFile(const std::string& id) const {
    return (home_ / "etc" / (id + ".tsk")).string();
  }
  // The configuration task's record: ready (results cleared), with stored answers.
  void ready(const std::vector<std::pair<std::string, std::string>>& params = {}) {
    // Phase 1 with no pid, no times and no result stands for a task that is free to start, so the
    // wizard shows its steps.
    write("ConfigCreateQuery", 1, kTaskExitNoResult, params);
  }
  void write(const std::string& id, unsigned char phase, int exitCode,
             const std::vector<std::pair<std::string, std::string>>& params = {}) {
    ProxyData record;
    record.phase = phase;
    record.exit_code = exitCode;
    for (const auto& [name, value] : params) {
      NameValuePair* node = NewNameValuePair(name.c_str(), value.c_str());
      // Each node goes to the head, so the file lists the parameters in reverse.
      node->next = record.params;
      record.params = node;
    }
    // Phases 2 to 4 belong to a live runner, so the record gets a pid and a start time; with both
    // at zero a record without result reads as cleared.
    if (phase >= 2 && phase <= 4) {
      record.proxy_pid = 1;
      record.start = 1700000000;
      // This process holds the lock in the runner's place. The descriptor must stay open for as
      // long as the task is to look alive, hence the list.
      locks_.push_back(take_run_lock(statusFile(id)));
    }
    ASSERT_EQ(SetProxyData(statusFile(id).c_str(), &record), 0);
    FreeNameValueList(record.params);
  }
  // Gives an empty text for a file that cannot be opened, so a check that something is not in it
  // passes then as well.
  std::string fileText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::vector<int> locks_;
};

// ---- the task page answers while the task is not free ----------------------------------------

TEST_F(WizardTest, TheTaskPageAnswersWhileTheTaskOrTheServerIsBusy) {
  // All five steps share one task, so a busy server or task has to stop each of them, whichever is
  // asked for.
  const char* actions[] = {"ConfigCreateQuery", "ConfigDefaultQuery", "ConfigBackup",
                           "ConfigCreateNew", "ConfigCreateExisting"};
  srvadmin_double::state().run_state = SLAPD_RUNNING;
  for (const char* action : actions) {
    // The fields would move the first question on to its next step, yet the answer is the error
    // page: the state is looked at before the form.
    Answer answer(action, "CreateNew=Yes&Submit=Next");
    EXPECT_EQ(answer.frameTemplate(), "lda__ma.htm") << action;
    EXPECT_EQ(answer.workArea(), "lda_err.htm") << action;
    EXPECT_EQ(answer.message(), dirwebText(234)) << action;
  }
  // With the server stopped the status records alone decide the page. Phase 9 is beyond the known
  // phases and reads as state 0.
  srvadmin_double::state().run_state = SLAPD_STOPPED;
  write("ConfigCreateQuery", 9, 0);  // a record that gives no state: no result
  {
    Answer answer("ConfigBackup", "DoBackup=No&Submit=Next");
    EXPECT_EQ(answer.workArea(), "TaskEnded.htm");
    EXPECT_EQ(answer.message(), dirwebText(107));
    // The request was for ConfigBackup, but the page names ConfigCreateQuery, the id under which
    // the steps keep their common record.
    EXPECT_EQ(answer.value("ActionName"), "ConfigCreateQuery");
  }
  {
    // Clearing the results of the task page leads to the first question.
    Answer answer("ConfigCreateQuery", "ClearResults=Clear");
    EXPECT_EQ(answer.frameTemplate(), "ldacwzrd.htm");
    EXPECT_EQ(answer.workArea(), "ldac_cq.htm");
    EXPECT_EQ(valueOf(answer.frame(), "WizardTitle"), dirwebText(13));
    EXPECT_EQ(valueOf(answer.frame(), "HelpContext"), "DbConfigQ");
  }
  // The clearing above left the wizard's own task free, so what blocks it now can only be this
  // other task.
  write("DBBack", 3, kTaskExitNoResult);
  {
    Answer answer("ConfigCreateQuery", "");
    EXPECT_EQ(answer.workArea(), "TaskBlocked.htm");
    EXPECT_EQ(answer.value("BlockedBy"), "DBBack");
  }
  // DBBack's lock has to go before its record says it has ended. The list is emptied too, or
  // TearDown would close the same descriptor numbers again.
  for (const int lock : locks_) ::close(lock);
  locks_.clear();
  write("DBBack", 5, 0);
  // Now the wizard's own task runs. The posted Configure starts nothing; the answer is the
  // refreshing page, whose Action is ConfigCreateQuery and not the action asked for.
  write("ConfigCreateQuery", 3, kTaskExitNoResult);
  {
    Answer answer("ConfigCreateExisting", "Submit=Configure");
    EXPECT_EQ(answer.frameTemplate(), "auto_refresh.htm");
    EXPECT_EQ(answer.workArea(), "TaskRunning.htm");
    EXPECT_EQ(valueOf(answer.frame(), "Action"), "ConfigCreateQuery");
    EXPECT_EQ(answer.value("TaskDescription"), dirwebText(100));
  }
}

// ---- the steps --------------------------------------------------------------------------------

TEST_F(WizardTest, EachActionIsItsStep) {
  // The step number is also the number of the title's text in dirweb.cat, so 6 is checked against
  // dirwebText(6).
  const struct {
    const char* action;
    unsigned step;
    const char* help;
    const char* workArea;
  } cases[] = {{"ConfigBackup", 6, "DbBackupQ", "ldac_bq.htm"},
               {"ConfigCreateExisting", 11, "DbUseCustom", "ldac_ce.htm"},
               {"ConfigCreateNew", 12, "DbCreateNew", "ldac_cn_NT.htm"},
               {"ConfigCreateQuery", 13, "DbConfigQ", "ldac_cq.htm"},
               {"ConfigDefaultQuery", 15, "DbUseDefault", "ldac_dq.htm"}};
  for (const auto& c : cases) {
    // Without a button the request shows the step itself and checks nothing.
    Answer answer(c.action, "");
    EXPECT_EQ(answer.frameTemplate(), "ldacwzrd.htm") << c.action;
    EXPECT_EQ(answer.workArea(), c.workArea) << c.action;
    EXPECT_EQ(valueOf(answer.frame(), "WizardTitle"), dirwebText(c.step)) << c.action;
    EXPECT_EQ(valueOf(answer.frame(), "HelpContext"), c.help) << c.action;
    const HTMLData* others = answer.frame().child("OtherTaskSelections");
    ASSERT_NE(others, nullptr) << c.action;
    EXPECT_EQ(valueOf(*others, "ObjectId"), "database_configure");
    EXPECT_NE(others->child("RTasksHeading"), nullptr);
  }
}

TEST_F(WizardTest, TheFirstQuestionShowsTheTasksStoredAnswers) {
  srvadmin_double::state().alias = "ldapquarn";
  // The record holds 0 and 1 flags under its own names, and the page shows them as No and Yes
  // under the form's names: UseDefaultDatabaseFlag 0 becomes CreateNew No.
  ready({{"UseDefaultDatabaseFlag", "0"},
         {"BackupDirectory", "/b<k>"},
         {"DbInstance", "inst"},
         {"DbAlias", "al"},
         {"DbAdmin", "stored"},
         {"FsPath", "/data"},
         {"CreateUTF8DbFlag", "0"}});
  Answer answer("ConfigCreateQuery", "DBAdmin=typed");
  EXPECT_EQ(answer.value("CreateNew"), "No");
  EXPECT_EQ(answer.value("DoBackup"), "Yes");
  EXPECT_EQ(answer.value("BackupDirectory"), "/b<k>");
  EXPECT_EQ(answer.value("CreatePaths"), "No");
  EXPECT_EQ(answer.value("DBInstance"), "inst");
  EXPECT_EQ(answer.value("DBAlias"), "al");
  // Neither the stored name nor the typed one comes back: the administrator has to be entered
  // again.
  EXPECT_EQ(answer.value("DBAdmin"), "");
  EXPECT_EQ(answer.value("FSPath"), "/data");
  EXPECT_EQ(answer.value("UTF8"), "No");
  EXPECT_EQ(answer.value("Required"), "No");
  // Stored text is written as text.
  const std::string page = answer.page();
  // The stored < and > must arrive escaped in the attribute, and the raw form must not appear
  // anywhere on the page.
  EXPECT_NE(page.find("value=\"/b&lt;k&gt;\""), std::string::npos) << page;
  EXPECT_EQ(page.find("/b<k>"), std::string::npos);
  srvadmin_double::state().alias.clear();
  // The test leaves the record alone and takes away just the alias. Required turns to Yes, and
  // DoBackup to No although a backup directory is still stored, as there is no database to back
  // up.
  LDADatabase::resetForTesting();
  Answer unconfigured("ConfigCreateQuery", "");
  EXPECT_EQ(unconfigured.value("Required"), "Yes");
  EXPECT_EQ(unconfigured.value("DoBackup"), "No");
}

TEST_F(WizardTest, TheFirstQuestionBranches) {
  // The alias in use decides about the backup. With ldapquarn both answers lead to the backup
  // step, which remembers the choice in DoingWhat: New for CreateNew=Yes, Existing for No. With
  // mydb the same answers go straight to the step for a new or an existing database.
  const struct {
    const char* intent;
    const char* alias;
    const char* instance;
    const char* post;
    const char* next;
    const char* doingWhat;
  } cases[] = {
      {"default, none configured, one exists", "x", "x", "CreateNew=Yes&Required=Yes",
       "ldac_dq.htm", ""},
      {"default, none configured, none exists", "", "", "CreateNew=Yes&Required=Yes",
       "ldac_cn_NT.htm", ""},
      {"default anew over the default", "ldapquarn", "ldapquarn", "CreateNew=Yes&Required=No",
       "ldac_bq.htm", "New"},
      {"default anew over another", "mydb", "inst", "CreateNew=Yes&Required=No", "ldac_cn_NT.htm",
       ""},
      {"existing, the default in use", "ldapquarn", "ldapquarn", "CreateNew=No&Required=No",
       "ldac_bq.htm", "Existing"},
      {"existing, another in use", "mydb", "inst", "CreateNew=No&Required=No", "ldac_ce.htm", ""},
      {"existing, none configured", "", "", "CreateNew=No&Required=Yes", "ldac_ce.htm", ""},
  };
  for (const auto& c : cases) {
    srvadmin_double::state().alias = c.alias;
    srvadmin_double::state().instance = c.instance;
    // Needed in each round, since the row has just changed the alias and the instance.
    LDADatabase::resetForTesting();
    Answer answer("ConfigCreateQuery", std::string(c.post) + "&Submit=Next");
    EXPECT_EQ(answer.workArea(), c.next) << c.intent;
    // An empty doingWhat marks the rows that do not reach the backup step; the value is not looked
    // at there.
    if (*c.doingWhat != '\0') {
      EXPECT_EQ(answer.value("DoingWhat"), c.doingWhat) << c.intent;
    }
  }
}

TEST_F(WizardTest, ButtonsOtherThanTheStepsOwn) {
  // Back is accepted both as a button of its own and as the value of Default, and leads to the
  // first question. On the first question itself it counts as unknown. An unknown button keeps the
  // step and puts its label into text 4; an empty label is replaced by the button's standard text,
  // 5 for Cancel and 111 for No.
  const struct {
    const char* action;
    const char* post;
    const char* workArea;
    std::string message;
  } cases[] = {
      {"ConfigDefaultQuery", "Default=Back", "ldac_cq.htm", ""},
      {"ConfigBackup", "Back=Back", "ldac_cq.htm", ""},
      {"ConfigCreateNew", "Default=Back", "ldac_cq.htm", ""},
      {"ConfigCreateExisting", "Back=Back&Passwd_1=pw", "ldac_cq.htm", ""},
      {"ConfigCreateQuery", "Back=Back", "ldac_cq.htm", dirwebText(4, "Back")},
      {"ConfigBackup", "Cancel=Stop", "ldac_bq.htm", dirwebText(4, "Stop")},
      {"ConfigBackup", "Cancel=", "ldac_bq.htm", dirwebText(4, dirwebText(5))},
      {"ConfigDefaultQuery", "No=", "ldac_dq.htm", dirwebText(4, dirwebText(111))},
      {"ConfigCreateExisting", "Default=No", "ldac_ce.htm", dirwebText(4, "No")},
      {"ConfigCreateExisting", "Default=Other", "ldac_ce.htm", ""},
  };
  for (const auto& c : cases) {
    Answer answer(c.action, c.post);
    EXPECT_EQ(answer.workArea(), c.workArea) << c.action << " " << c.post;
    // An empty message means that just the step is checked, not that the page must be without a
    // message.
    if (!c.message.empty()) {
      EXPECT_EQ(answer.message(), c.message) << c.action << " " << c.post;
      EXPECT_EQ(answer.severity(), "3");
    }
  }
}

TEST_F(WizardTest, TheDefaultDatabaseQuestion) {
  srvadmin_double::state().alias = "ldapquarn";
  {
    Answer answer("ConfigDefaultQuery", "");
    EXPECT_EQ(answer.value("CreateNew"), "No");
  }
  {
    // Keeping the existing default database needs no task: the server is configured within the
    // request and the wizard ends on its final page.
    Answer answer("ConfigDefaultQuery", "CreateNew=No&Submit=Next");
    EXPECT_EQ(answer.frameTemplate(), "lda__ma.htm");
    EXPECT_EQ(answer.workArea(), "ldac_fin.htm");
    EXPECT_EQ(answer.message(), dirwebText(14));
    EXPECT_EQ(answer.severity(), "1");
    EXPECT_EQ(srvadmin_double::calls("slapd_db_configure"), 1);
  }
  {
    Answer answer("ConfigDefaultQuery", "CreateNew=Yes&Submit=Next");
    EXPECT_EQ(answer.workArea(), "ldac_bq.htm");
    EXPECT_EQ(answer.value("DoingWhat"), "New");
    // The count runs on from the block above, so 2 means one more call: the answer Yes configures
    // the server too, before the backup step is shown.
    EXPECT_EQ(srvadmin_double::calls("slapd_db_configure"), 2);
  }
  // Makes the call fail from here on. The wizard must then stay on its question with an error
  // instead of showing the final page.
  srvadmin_double::script("slapd_db_configure", 1);
  {
    Answer answer("ConfigDefaultQuery", "CreateNew=No&Submit=Next");
    EXPECT_EQ(answer.workArea(), "ldac_dq.htm");
    EXPECT_EQ(answer.severity(), "3");
  }
  {
    // A GET loses its Submit at dirweb's gate; here the page is asked without it.
    Answer answer("ConfigDefaultQuery", "CreateNew=No");
    EXPECT_EQ(answer.workArea(), "ldac_dq.htm");
  }
}

TEST_F(WizardTest, TheBackupStepChecksItsDirectory) {
  const std::string home = home_.string();
  // One real directory and one plain file, for the rows that must tell them apart.
  fs::create_directories(home_ / "var/ldap/there");
  std::ofstream(home_ / "var/ldap/afile") << "x";
  // A name without a leading slash is taken below the home, so var/ldap/new is reported with the
  // home in front. The "+" is a form's blank, so that field counts as empty. The home's own etc is
  // refused although it exists and CreatePaths is Yes.
  const struct {
    const char* intent;
    std::string post;
    const char* next;
    std::string message;
  } cases[] = {
      {"no backup: the directory is not looked at", "DoBackup=No&BackupDirectory=/../../etc",
       "ldac_cn_NT.htm", ""},
      {"no backup on the existing path", "DoBackup=No&DoingWhat=Existing", "ldac_ce.htm", ""},
      {"empty", "DoBackup=Yes&BackupDirectory=+", "ldac_bq.htm", dirwebText(41)},
      {"missing, not to be made", "DoBackup=Yes&BackupDirectory=var/ldap/new&CreatePaths=No",
       "ldac_bq.htm", dirwebText(44, home + "/var/ldap/new")},
      {"missing outside the home", "DoBackup=Yes&BackupDirectory=/nonexistent-lda-folder/bk",
       "ldac_bq.htm", dirwebText(44, "/nonexistent-lda-folder/bk")},
      {"the home's own folder by its full path",
       "DoBackup=Yes&CreatePaths=Yes&BackupDirectory=" + home + "/etc", "ldac_bq.htm",
       dirwebText(241, home + "/etc")},
      {"not a directory", "DoBackup=Yes&BackupDirectory=var/ldap/afile", "ldac_bq.htm",
       dirwebText(42, home + "/var/ldap/afile")},
      {"there, by its full path", "DoBackup=Yes&BackupDirectory=" + home + "/var/ldap/there",
       "ldac_cn_NT.htm", ""},
      {"there, below the home", "DoBackup=Yes&BackupDirectory=var/ldap/there", "ldac_cn_NT.htm",
       ""},
      {"made", "DoBackup=Yes&BackupDirectory=var/ldap/made/deep&CreatePaths=Yes", "ldac_cn_NT.htm",
       ""},
  };
  for (const auto& c : cases) {
    Answer answer("ConfigBackup", c.post + "&Submit=Next");
    EXPECT_EQ(answer.workArea(), c.next) << c.intent;
    if (!c.message.empty()) {
      EXPECT_EQ(answer.message(), c.message) << c.intent;
    }
  }
  // Looks at the directory that the last row had made: the missing parent was created as well, and
  // the new directory is open to its owner alone.
  struct stat info {};
  ASSERT_EQ(::stat((home + "/var/ldap/made/deep").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists("/etc/new"));
  {
    // The next step carries the full name.
    Answer answer("ConfigBackup", "DoBackup=Yes&BackupDirectory=var/ldap/there&Submit=Next");
    // The relative name has been replaced by the full one, so the later steps do not have to
    // resolve it again.
    EXPECT_EQ(answer.value("BackupDirectory"), home + "/var/ldap/there");
  }
  {
    // A refused directory keeps the typed text on the step.
    Answer answer("ConfigBackup", "DoBackup=Yes&BackupDirectory=var/ldap/afile&Submit=Next");
    // Here the typed name stays relative, while the message in the table above shows the full one.
    EXPECT_EQ(answer.value("BackupDirectory"), "var/ldap/afile");
    EXPECT_EQ(answer.value("BackToLDIF"), "Yes");
    EXPECT_EQ(answer.value("LDIF_FileName"), "");
  }
  // Root may write whatever the mode says, so the refusal can be tried only as another user.
  if (::geteuid() != 0) {
    fs::create_directories(home_ / "var/ldap/readonly");
    // Readable and searchable but not writable: the directory passes the checks for existence and
    // type and fails at writing.
    fs::permissions(home_ / "var/ldap/readonly", fs::perms::owner_read | fs::perms::owner_exec);
    Answer answer("ConfigBackup", "DoBackup=Yes&BackupDirectory=var/ldap/readonly&Submit=Next");
    EXPECT_EQ(answer.workArea(), "ldac_bq.htm");
    EXPECT_EQ(answer.message(), HTMLMessageText(73, "ldam.cat", home + "/var/ldap/readonly"));
    fs::permissions(home_ / "var/ldap/readonly", fs::perms::owner_all);
  }
}

TEST_F(WizardTest, TheNewDatabaseStepOffersThePlaces) {
  // The second place has markup characters in its name, to show that the list escapes what the
  // system reports.
  srvadmin_double::state().drives = {"/srv", "/da<ta>"};
  {
    Answer answer("ConfigCreateNew", "FSPath=/da%3Cta%3E");
    ASSERT_NE(answer.area(), nullptr);
    EXPECT_EQ(answer.value("FSSize"), "80");
    const std::string list = toString(*answer.area()->child("FSSelect"));
    EXPECT_NE(list.find("<OPTION VALUE=\"/srv\">\n&nbsp;/srv&nbsp;</OPTION>"), std::string::npos)
        << list;
    // The posted place, decoded from %3C and %3E, is matched against the list and selected, and
    // its name is escaped both in the attribute and in the visible text.
    EXPECT_NE(list.find("<OPTION SELECTED VALUE=\"/da&lt;ta&gt;\">\n&nbsp;/da&lt;ta&gt;&nbsp;"),
              std::string::npos)
        << list;
    EXPECT_EQ(list.find("<ta>"), std::string::npos);
  }
  {
    Answer answer("ConfigCreateNew", "FSPath=/elsewhere");
    const std::string list = toString(*answer.area()->child("FSSelect"));
    // A posted place that is not on the list selects nothing of its own; the first entry is
    // selected instead.
    EXPECT_NE(list.find("<OPTION SELECTED VALUE=\"/srv\">"), std::string::npos) << list;
  }
  {
    Answer answer("ConfigCreateNew", "FSPath=&Submit=Configure");
    EXPECT_EQ(answer.message(), dirwebText(21));
  }
  {
    Answer answer("ConfigCreateNew", "FSPath=/etc&Submit=Configure");
    // /etc is a directory on the machine, but not one of the places offered, so the choice is
    // checked against the list and not against the file system.
    EXPECT_EQ(answer.message(), dirwebText(212));
    EXPECT_EQ(answer.workArea(), "ldac_cn_NT.htm");
  }
  // The lists of places that the double handed out have been given back, also by the requests that
  // ended in a message.
  EXPECT_EQ(srvadmin_double::outstanding_lists(), 0);
  srvadmin_double::state().drives.clear();
  {
    Answer answer("ConfigCreateNew", "FSPath=/srv");
    // With no places to offer, the step has a template of its own without the selection.
    EXPECT_EQ(answer.workArea(), "ldac_cn_NT0.htm");
    EXPECT_EQ(answer.area()->child("FSSelect"), nullptr);
  }
}

TEST_F(WizardTest, TheExistingDatabaseStepChecksInOrder) {
  const std::string good = "DBAlias=mydb&DBInstance=inst&DBAdmin=admin&Passwd_1=pw&Passwd_2=pw";
  // Each of the first rows fills in a little more than an earlier one and must fail at the next
  // check, which pins the order. An administrator of 9 characters is refused with text 56, while 8
  // characters pass and the next complaint, 16, is about the passwords. The connection is tried
  // once the form is complete, and its code picks the message.
  const struct {
    const char* intent;
    std::string post;
    // The result that slapd_db_connect is made to give. It is 0 in the rows that are to fail at
    // the form, so a skipped check could not hide behind a failed connection.
    int connect;
    std::string message;
    const char* severity;
  } cases[] = {
      {"no alias", "DBInstance=inst", 0, dirwebText(19), "2"},
      {"no instance", "DBAlias=mydb", 0, dirwebText(20), "2"},
      {"the default alias", "DBAlias=ldapquarn&DBInstance=inst", 0, dirwebText(22, "ldapquarn"),
       "2"},
      {"the default instance", "DBAlias=mydb&DBInstance=ldapquarn", 0, dirwebText(22, "ldapquarn"),
       "2"},
      {"no administrator", "DBAlias=mydb&DBInstance=inst", 0, dirwebText(18), "2"},
      {"9 characters", "DBAlias=mydb&DBInstance=inst&DBAdmin=abcdefghi", 0, modelText(56), "3"},
      {"8 characters pass", "DBAlias=mydb&DBInstance=inst&DBAdmin=abcdefgh&Passwd_1=pw", 0,
       dirwebText(16), "2"},
      {"passwords differ", "DBAlias=mydb&DBInstance=inst&DBAdmin=a&Passwd_1=pw&Passwd_2=wp", 0,
       dirwebText(115), "2"},
      {"no instance there", good, 10007, dirwebText(9), "3"},
      {"no alias there", good, 1013, dirwebText(8), "3"},
      {"refused", good, 1403, dirwebText(7), "3"},
      {"no manager", good, 1032, dirwebText(17, "inst"), "3"},
      {"the store refuses", good, 11007, modelText(57), "3"},
      {"anything else", good, 99, dirwebText(10), "3"},
      // Connected: the start fails without a runner in this home.
      {"connected, no runner", good, 0, dirwebText(107), "3"},
  };
  for (const auto& c : cases) {
    if (c.connect != 0) {
      srvadmin_double::script("slapd_db_connect", c.connect);
    } else {
      // Sets success explicitly, because the double keeps its script: otherwise the last row would
      // still get the 99 of the row before it.
      srvadmin_double::script("slapd_db_connect", 0);
    }
    Answer answer("ConfigCreateExisting", c.post + "&Submit=Configure");
    EXPECT_EQ(answer.workArea(), "ldac_ce.htm") << c.intent;
    EXPECT_EQ(answer.message(), c.message) << c.intent;
    EXPECT_EQ(answer.severity(), c.severity) << c.intent;
    // The form must not carry the password back, neither as a value of the work area nor as text
    // in the finished page.
    EXPECT_EQ(answer.value("Passwd_1"), "<absent>") << c.intent;
    EXPECT_EQ(answer.page().find("value=\"pw\""), std::string::npos) << c.intent;
  }
  // The failed start left a record that says so, and no password in it.
  const std::string record = fileText(statusFile("ConfigCreateQuery"));
  // The last row is the one that got as far as starting the task. Its record must show the
  // failure, or the task would look as if it were still to come.
  EXPECT_NE(record.find("exit 11111"), std::string::npos) << record;
  // Looks for the password with the closing quote of a command argument after it, which is how it
  // would stand in a stored command.
  EXPECT_EQ(record.find("pw\""), std::string::npos) << record;
}

TEST_F(WizardTest, TheLastStepTakesOnlyABackupDirectoryOfTheHome) {
  const std::string good = "DBAlias=mydb&DBInstance=inst&DBAdmin=admin&Passwd_1=pw&Passwd_2=pw";
  // Posts the directory straight to the last step without going through the backup step, so this
  // step has to repeat the check itself.
  Answer answer("ConfigCreateExisting",
                good + "&DoBackup=Yes&BackupDirectory=/../../etc&Submit=Configure");
  EXPECT_EQ(answer.workArea(), "ldac_ce.htm");
  // The name is placed below the home and reported with its dots unresolved.
  EXPECT_EQ(answer.message(), dirwebText(44, home_.string() + "/../../etc"));
  // The refusal comes before the record is filled: no command has been stored for a runner to pick
  // up.
  EXPECT_EQ(fileText(statusFile("ConfigCreateQuery")).find("setuptool"), std::string::npos);
}

}  // namespace
