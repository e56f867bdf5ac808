/*
 * Leads an administrator through the questions for configuring the directory's database and starts
 * the long-running task that does the work. Each step is a short-lived handler over the same
 * request: command() first gives way to the task page if the server runs or the task is busy, then
 * reads the answers and calls the handler of the pressed button. A handler returns 1 when it has
 * put another page into the document and 0 when its own page must be shown, with any message in
 * the status. Answers travel from step to step in the request, so a step that changes one for its
 * successor must write it there.
 */
#include "config_wizard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "database.h"
#include "server.h"
#include "srvadmin.h"
#include "web_trace.h"
#include "wellknown.h"

namespace {

constexpr const char* kDefaultDatabase = "ldapquarn";
constexpr const char* kPageId = "database_configure";
constexpr int kDatabaseMegabytes = 80;
constexpr std::size_t kAdminNameLimit = 8;
// The two wait values multiply to the longest wait: 30 steps of 100000 microseconds, 3 seconds.
constexpr int kRunnerWaitSteps = 30;
constexpr useconds_t kRunnerWaitStep = 100000;

// Only blanks and tabs are cut, and only at the ends: "  a b " has first 2 and last 4, so three
// characters are kept, "a b". A text of nothing but blanks becomes empty, so the checks for
// missing answers catch it.
std::string stripped(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// The handlers compare answers with exactly "Yes", so any other text, the empty one included,
// counts as no.
std::string yesNo(bool flag) { return flag ? "Yes" : "No"; }

// Message numbers belong to one catalogue: this helper reads dirweb.cat and modelText() reads
// ldam.cat, so a number cannot be moved from one to the other.
HTMLMessageText dirwebText(unsigned number, const std::optional<std::string>& s1 = {}) {
  return HTMLMessageText(number, "dirweb.cat", s1);
}

HTMLMessageText modelText(unsigned number, const std::optional<std::string>& s1 = {}) {
  return HTMLMessageText(number, "ldam.cat", s1);
}

LDAStatus freshStatus() { return LDAStatus(kPageId, 0, "", "", ""); }

// Sets a request field to one value (the answers a step hands on).
void setRequestField(CGIEnvironment& request, const std::string& name, const std::string& value) {
  // The old values go first, since addQuery() alone could leave an earlier answer beside the new
  // one.
  request.remove(name);
  request.addQuery(name, value);
}

// Whether the field is in the request (POST or query, any value); its value.
bool present(const CGIEnvironment& request, const std::string& name, std::string& value) {
  // The list of values tells a field sent with an empty value from one not sent at all. A button
  // with an empty label thus still counts as pressed.
  std::vector<std::string> values;
  request.value(name, values);
  if (values.empty()) return false;
  value = values.front();
  return true;
}

// A runner that has been started but has not yet written its first phase leaves a record
// that reads "ready"; the task page would ask the wizard's questions again. Wait for it a
// little (the run lock tells that a runner has the task).
void waitForTheRunner() {
  for (int i = 0; i < kRunnerWaitSteps; ++i) {
    // A new task object is made in each round, so the state is not taken from an object built
    // before the runner wrote. The loop ends early when the state leaves 1 (ready) or no runner
    // holds the lock; after the last round it returns without an error and the caller goes on.
    LDA_Cfg_DB_Task task;
    if (task.get_state() != 1 || lda::taskstate::run_lock_free(task.get_status_file_name())) return;
    ::usleep(kRunnerWaitStep);
  }
}

}  // namespace

// ---- the places a database can go ------------------------------------------------------------

namespace lda::wizard {

std::vector<std::string> localDrives() {
  std::vector<std::string> drives;
  char** list = slapd_get_NT_local_drives(kDatabaseMegabytes);
  // A null list is treated like an empty one: no drive to offer.
  if (list == nullptr) return drives;
  // The array ends at a null pointer. Each name is copied into a string, because the list is
  // released right after the loop.
  for (char** drive = list; *drive != nullptr; ++drive) drives.emplace_back(*drive);
  slapd_free_NT_local_drives(list);
  return drives;
}

}  // namespace lda::wizard

// ---- the configuration task page --------------------------------------------------------------

LDA_Config_DB_CMDHD::LDA_Config_DB_CMDHD(CGIEnvironment& request)
    : LDALongRunTaskCMDHD(request, "ConfigCreateQuery", "lda_err.htm", freshStatus(), "ldatsdb.htm",
                          new LDA_Cfg_DB_Task(), "", "", "") {
  // The cast holds because the constructor above has just handed this very type to the base class.
  // configTask_ is a second view of the object in task_ and must not be deleted.
  configTask_ = static_cast<LDA_Cfg_DB_Task*>(task_.get());
}

bool LDA_Config_DB_CMDHD::preConditionsMet() { return serverIsNotRunning(); }

void LDA_Config_DB_CMDHD::showWizard(LDADoc& document, const std::string& token) {
  // The wizard's first step reads the same request. A button left in it would count as a press on
  // a question the user has not seen yet.
  for (const char* button : {"Submit", "Cancel", "Default", "Back"}) request_.remove(button);
  LDAConfigCreateQ first(request_, freshStatus());
  first.command(document, token);
  // The wizard has already put its page into the document, so the task page is told not to build
  // one.
  buildPage_ = false;
}

void LDA_Config_DB_CMDHD::verifiedReadyDefaultMethod(LDADoc& document, const std::string& token) {
  showWizard(document, token);
}

// Submitting the ready task page starts nothing: the task is started only from the wizard's last
// steps, so both ready methods lead to the first question.
void LDA_Config_DB_CMDHD::verifiedReadySubmit(LDADoc& document, const std::string& token) {
  showWizard(document, token);
}

std::string LDA_Config_DB_CMDHD::getTailoredTaskDescription() {
  return configTask_->getUseDefaultDatabaseFlag() ? dirwebText(100) : dirwebText(99);
}

// ---- the wizard's root -----------------------------------------------------------------------

const std::vector<std::string>& LDAConfigWizard::answerNames() {
  // These names are the whole set of answers that are read from the request and written back into
  // each page. The passwords are left out on purpose of that round trip: they are read with
  // field() where they are needed.
  static const std::vector<std::string> names = {
      "CreateNew", "DoBackup", "BackupDirectory", "CreatePaths", "DBInstance", "DBAlias", "DBAdmin",
      "FSPath",    "UTF8",     "DoingWhat",       "Required"};
  return names;
}

LDAConfigWizard::LDAConfigWizard(CGIEnvironment& request, const unsigned int& step,
                                 const std::string& text, const std::string& templateName,
                                 const LDAStatus& status)
    : LDACMDHD(request), status_(status), step_(step), helpContext_(text), template_(templateName) {
  // Every name gets its slot here; setAnswer() changes existing slots only and ignores a name that
  // is not in the list.
  for (const auto& name : answerNames()) answers_.emplace_back(name, std::string());
  status_.Initialize(request);
}

LDAConfigWizard::~LDAConfigWizard() = default;

std::string LDAConfigWizard::answer(const std::string& name) const {
  for (const auto& [key, value] : answers_) {
    if (key == name) return value;
  }
  // An unknown name and an unanswered question look the same to the caller: both give an empty
  // text.
  return std::string();
}

void LDAConfigWizard::setAnswer(const std::string& name, const std::string& value) {
  for (auto& [key, current] : answers_) {
    if (key == name) current = value;
  }
}

std::string LDAConfigWizard::field(const std::string& name) const {
  return stripped(request_.value(name));
}

void LDAConfigWizard::putValue(const std::string& name, const std::string& value) {
  // Before putEssentials() has made the work area, or when the step has no template, the value is
  // dropped silently.
  if (workArea_) workArea_->add(HTMLRequestText(name, value));
}

void LDAConfigWizard::command(LDADoc& document, const std::string& token) {
  webtrace::Scope scope("LDAConfigWizard::command(LDADoc&,const IString&)");
  try {
    {
      // The task owns the configuration while it is not ready; a running server is
      // configured by nobody.
      LDA_Config_DB_CMDHD taskPage(request_);
      // The page and its task live only in this block, so they are gone before a step makes a task
      // of its own. As goTo() runs command() again, the check is repeated at each step and not
      // just on entry.
      LDA_Cfg_DB_Task& task = taskPage.configTask();
      if (LDAServer::theServer()->isRunning() || task.get_state() != 1 || task.has_blocker()) {
        taskPage.command(document, token);
        return;
      }
    }
    // The answers must be in place before any button handler runs, since the handlers decide by
    // them.
    getEssentials();
    std::string submit;
    std::string no;
    std::string back;
    std::string cancel;
    const bool hasSubmit = present(request_, "Submit", submit);
    const bool hasNo = present(request_, "No", no);
    const bool hasBack = present(request_, "Back", back);
    const bool hasCancel = present(request_, "Cancel", cancel);
    // goTo() passes this same request to the next step's command(). A "Submit" left in it would
    // submit that step as well, before its page was ever shown.
    for (const char* button : {"Submit", "No", "Back", "Cancel"}) request_.remove(button);
    bool pressSubmit = hasSubmit;
    bool pressNo = hasNo;
    bool pressBack = hasBack;
    bool pressCancel = hasCancel;
    // If several buttons arrive, the order Submit, No, Back, Cancel decides, both for the label
    // here and for the handler called below.
    if (hasSubmit) {
      buttonLabel_ = submit;
    } else if (hasNo) {
      buttonLabel_ = no;
    } else if (hasBack) {
      buttonLabel_ = back;
    } else if (hasCancel) {
      buttonLabel_ = cancel;
    }
    // "Default" names the button to assume when none was sent: "Default=Back" with no button acts
    // as Back. A real button wins over it, and the field is removed in either case so that the
    // next step does not act on it. A value that names none of the four presses nothing, and the
    // page is simply shown.
    const std::string defaultButton = request_.value("Default");
    if (!defaultButton.empty()) {
      request_.remove("Default");
      if (!hasSubmit && !hasNo && !hasBack && !hasCancel) {
        buttonLabel_ = defaultButton;
        pressSubmit = defaultButton == "Submit";
        pressNo = defaultButton == "No";
        pressBack = defaultButton == "Back";
        pressCancel = defaultButton == "Cancel";
      }
    }
    int answered = 0;
    if (pressSubmit) {
      answered = Submit_Btn(document, token);
    } else if (pressNo) {
      answered = No_Btn(document, token);
    } else if (pressBack) {
      answered = Back_Btn(document, token);
    } else if (pressCancel) {
      answered = Cancel_Btn(document, token);
    }
    // Zero covers both no button and a handler that refused: the step's own page is shown, with
    // the messages the handler left in status_.
    if (answered == 0) defaultMethod(document, token);
  } catch (LDAException& exception) {
    // The error page goes through the same defaultMethod(). error_ has to be set before that call,
    // because the query steps then skip their look at the database, which may be what failed.
    status_.add(exception);
    template_ = "lda_err.htm";
    error_ = 1;
    defaultMethod(document, token);
  }
}

void LDAConfigWizard::defaultMethod(LDADoc& document, const std::string& token) {
  webtrace::Scope scope("LDAConfigWizard::defaultMethod(LDADoc&,const IString&)");
  // putEssentials() creates frame_ and workArea_, so it has to run before anything is added to
  // them. A step without a template has no work area and shows only the frame and the status.
  putEssentials(document, token);
  frame_->add(&status_);
  if (workArea_) frame_->add(workArea_.get());
  document.add(frame_.get());
}

void LDAConfigWizard::getEssentials() {
  // Every answer is overwritten, so a field missing from the request becomes empty and does not
  // keep an older value.
  for (auto& [name, value] : answers_) value = field(name);
}

void LDAConfigWizard::putEssentials(LDADoc&, const std::string& token) {
  frame_ = std::make_unique<LDADoc>(token, "ldacwzrd.htm");
  // The step number doubles as the message number of the title: step 13 shows message 13 of
  // dirweb.cat.
  addTextValue(*frame_, "WizardTitle", dirwebText(step_));
  addTextValue(*frame_, "HelpContext", helpContext_);
  addTextValue(*frame_, "HelpURL", LDAStatus::helpLink(helpContext_ + ".htm"));
  LDADoc others("OtherTaskSelections", "ldatsdb.htm");
  const LDADoc heading("RTasksHeading", "ldathead.htm");
  others.add(&heading);
  addTextValue(others, "ObjectId", status_.getObjectId());
  frame_->add(&others);
  workArea_.reset();
  if (!template_.empty()) {
    workArea_ = std::make_unique<LDADoc>("TaskWorkArea", template_);
    // The answers are copied into the page at this point. A step that wants to change one for its
    // page must call setAnswer() before calling this method, or add the value itself afterwards.
    for (const auto& [name, value] : answers_) putValue(name, value);
  }
}

// The answer to a button the step does not handle: an error naming the button, by its label or,
// when that is empty, by the given message. The 0 makes command() show the same page again.
int LDAConfigWizard::buttonMessage(unsigned emptyLabelMessage) {
  if (buttonLabel_.empty()) buttonLabel_ = dirwebText(emptyLabelMessage);
  status_.add(dirwebText(4, buttonLabel_), LDAStatus::error);
  return 0;
}

// These are the fallbacks for buttons a step does not override. The five steps each handle Submit,
// and all but the first question handle Back; No and Cancel end here.
int LDAConfigWizard::Submit_Btn(LDADoc&, const std::string&) { return buttonMessage(159); }
int LDAConfigWizard::No_Btn(LDADoc&, const std::string&) { return buttonMessage(111); }
int LDAConfigWizard::Back_Btn(LDADoc&, const std::string&) { return buttonMessage(3); }
int LDAConfigWizard::Cancel_Btn(LDADoc&, const std::string&) { return buttonMessage(5); }

int LDAConfigWizard::goTo(Step step, LDADoc& document, const std::string& token, bool keepStatus) {
  // Messages cross to the next step only on request; otherwise the new page starts with an empty
  // status.
  const LDAStatus status = keepStatus ? status_ : freshStatus();
  std::unique_ptr<LDAConfigWizard> next;
  switch (step) {
    case Step::createQuery:
      next = std::make_unique<LDAConfigCreateQ>(request_, status);
      break;
    case Step::defaultQuery:
      next = std::make_unique<LDAConfigDefaultQ>(request_, status);
      break;
    case Step::backup:
      next = std::make_unique<LDAConfigBackup>(request_, status);
      break;
    case Step::createNew:
      next = std::make_unique<LDAConfigCreateN>(request_, status);
      break;
    case Step::createExisting:
      next = std::make_unique<LDAConfigCreateE>(request_, status);
      break;
  }
  // With the buttons removed from the request, this command() normally finds no press and shows
  // the step's page. It also reads the answers anew from the request, so values set only with
  // setAnswer() in the old step do not arrive.
  next->command(document, token);
  return 1;
}

int LDAConfigWizard::submit_LongRunningConfigDBTask(LDADoc& document, const std::string& token) {
  webtrace::Scope scope("LDAConfigWizard::submit_LongRunningConfigDBTask(LDADoc&,const IString&)");
  try {
    // The password is not among the answers, so it is fetched from the request here.
    const std::string password = field("Passwd_1");
    // An unreadable configuration stops here, before anything starts.
    wellknown::make(wellknown::kDirectory)->retrieve_attributes_from_ldap();
    const bool backup = answer("DoBackup") == "Yes";
    std::string directory = answer("BackupDirectory");
    if (backup) {
      // The directory came back through the page: it must still be a directory of the
      // home (the backup step made it canonical).
      lda::tasks::normalize_filename(directory);
      const std::string inside = lda::tasks::existing_path_in_home(directory);
      // An empty path means the directory could not be confirmed as lying in the home. Nothing has
      // been started yet, so the user gets a warning and the same page again.
      if (inside.empty() || !lda::tasks::is_directory_with_rw_access(inside)) {
        status_.add(dirwebText(44, directory), LDAStatus::warning);
        return 0;
      }
      directory = inside;
    }
    // From here 0 means that the task did not start, and it leads to the error below. A busy task
    // sets 1 although this request started nothing, so that the user sees the task page and not a
    // failure.
    unsigned char state = 0;
    {
      // The look at the other tasks and the start under one lock, as on the task pages;
      // a task that another request started or blocked meanwhile is only shown.
      lda::taskstate::TasksLock lock(LDAProxy::home() + "/etc");
      LDA_Cfg_DB_Task task;
      if (task.get_state() != 1 || task.has_blocker()) {
        state = 1;
      } else {
        task.setUseDefaultDatabaseFlag(answer("CreateNew") == "Yes" ? 1 : 0);
        task.setBackupDatabaseFlag(backup ? 1 : 0);
        task.setBackupDirectory(directory);
        task.setCreateDirectoryIfNeededFlag(answer("CreatePaths") == "Yes" ? 1 : 0);
        task.setDbInstance(answer("DBInstance"));
        task.setDbAlias(answer("DBAlias"));
        task.setDbAdmin(answer("DBAdmin"));
        task.setDbAdminPassword(password);
        task.setFsPath(answer("FSPath"));
        task.setCreateUTF8DbFlag(answer("UTF8") == "Yes" ? 1 : 0);
        state = task.run();
        // The password is cleared from the task object as soon as run() has returned, whether or
        // not the start succeeded.
        task.setDbAdminPassword(std::string());
      }
    }
    // The wait comes after the lock's block has closed; inside it, other requests needing the
    // tasks lock could be held up for as long as 3 seconds.
    waitForTheRunner();
    if (state == 0) {
      status_.add(dirwebText(107), LDAStatus::error);
      return 0;
    }
    for (const char* button : {"Submit", "Cancel", "Default", "Back"}) request_.remove(button);
    // The page is built after the wait, so its task object is made when the runner has had time to
    // record its first phase.
    LDA_Config_DB_CMDHD answerPage(request_);
    answerPage.command(document, token);
    return 1;
  } catch (LDAException& exception) {
    status_.add(exception);
    return 0;
  }
}

// ---- ConfigCreateQuery ------------------------------------------------------------------------

LDAConfigCreateQ::LDAConfigCreateQ(CGIEnvironment& request, const LDAStatus& status)
    : LDAConfigWizard(request, 13, "DbConfigQ", "ldac_cq.htm", status) {}

void LDAConfigCreateQ::defaultMethod(LDADoc& document, const std::string& token) {
  try {
    LDA_Cfg_DB_Task task;
    // The answers stored with the task replace whatever came in the request, so going back to this
    // first question shows the stored values and not those typed in later steps.
    setAnswer("CreateNew", yesNo(task.getUseDefaultDatabaseFlag() != 0));
    bool defaultInUse = false;
    try {
      // A backup is suggested only when the default database is the one in use. If the name cannot
      // be read, the suggestion is "No" and the remaining questions are still filled in.
      defaultInUse = LDADatabase::theDatabase()->getDatabaseName() == kDefaultDatabase;
    } catch (LDAException&) {
      defaultInUse = false;
    }
    setAnswer("DoBackup", yesNo(defaultInUse));
    setAnswer("BackupDirectory", task.getBackupDirectory());
    setAnswer("CreatePaths", "No");
    setAnswer("DBInstance", task.getDbInstance());
    setAnswer("DBAlias", task.getDbAlias());
    // The administrator's name is not prefilled from the task; it has to be typed again.
    setAnswer("DBAdmin", "");
    setAnswer("FSPath", task.getFsPath());
    setAnswer("UTF8", yesNo(task.getCreateUTF8DbFlag() != 0));
  } catch (LDAException&) {
    // The stored answers are a convenience; the questions stand without them.
  }
  LDAConfigWizard::defaultMethod(document, token);
}

void LDAConfigCreateQ::putEssentials(LDADoc& document, const std::string& token) {
  LDAConfigWizard::putEssentials(document, token);
  if (!error_) {
    const bool configured = LDADatabase::theDatabase()->configured();
    // "Required" is "Yes" when no database is configured yet. The page carries it back, and
    // Submit_Btn() chooses the path by it.
    setAnswer("Required", yesNo(!configured));
    putValue("Required", answer("Required"));
  }
}

int LDAConfigCreateQ::Submit_Btn(LDADoc& document, const std::string& token) {
  LDADatabase* database = LDADatabase::theDatabase();
  if (answer("CreateNew") == "Yes") {
    if (answer("Required") == "Yes") {
      // Nothing is configured, so there is nothing in use to back up: an existing default database
      // leads to the question whether to use it, otherwise a new one is created.
      return goTo(database->exists() ? Step::defaultQuery : Step::createNew, document, token);
    }
    bool defaultInUse = false;
    try {
      defaultInUse = database->getDatabaseName() == kDefaultDatabase;
    } catch (LDAException& exception) {
      status_.add(exception);
      return 0;
    }
    if (defaultInUse) {
      // The next step fills its answers from the request, so the reason for the backup has to be
      // written there; setAnswer() would be lost with this object.
      setRequestField(request_, "DoingWhat", "New");
      return goTo(Step::backup, document, token);
    }
    return goTo(Step::createNew, document, token);
  }
  // Moving to another database while the default instance is configured leads through the backup
  // question first. configured() is tested first, so the instance is not asked for when there is
  // no configuration.
  if (database->configured() && database->getDatabaseInstance() == kDefaultDatabase) {
    setRequestField(request_, "DoingWhat", "Existing");
    return goTo(Step::backup, document, token);
  }
  return goTo(Step::createExisting, document, token);
}

// ---- ConfigDefaultQuery -----------------------------------------------------------------------

LDAConfigDefaultQ::LDAConfigDefaultQ(CGIEnvironment& request, const LDAStatus& status)
    : LDAConfigWizard(request, 15, "DbUseDefault", "ldac_dq.htm", status) {}

void LDAConfigDefaultQ::putEssentials(LDADoc& document, const std::string& token) {
  // This has to precede the base call, which copies the answers into the page. It presets the page
  // to using the database that already exists.
  setAnswer("CreateNew", "No");
  LDAConfigWizard::putEssentials(document, token);
  if (!error_) {
    setAnswer("Required", yesNo(!LDADatabase::theDatabase()->configured()));
    putValue("Required", answer("Required"));
  }
}

int LDAConfigDefaultQ::Submit_Btn(LDADoc& document, const std::string& token) {
  try {
    // The existing database is configured whichever way the question was answered, and before the
    // backup step is reached. If that fails, the user stays on this page with the reason.
    LDADatabase::theDatabase()->configureDatabase();
  } catch (LDAException& exception) {
    status_.add(exception);
    return 0;
  }
  if (answer("CreateNew") == "Yes") {
    setRequestField(request_, "DoingWhat", "New");
    return goTo(Step::backup, document, token);
  }
  LDAManageCMDHD finished(request_, freshStatus(), "", "ldac_fin.htm", "", "", "", "",
                          "lda__ma.htm");
  // For "No" the work is finished: no long-running task is started, and a closing page with an
  // information message is shown.
  finished.status().add(dirwebText(14), LDAStatus::information);
  finished.defaultMethod(document, token);
  return 1;
}

int LDAConfigDefaultQ::Back_Btn(LDADoc& document, const std::string& token) {
  return goTo(Step::createQuery, document, token);
}

// ---- ConfigBackup -----------------------------------------------------------------------------

LDAConfigBackup::LDAConfigBackup(CGIEnvironment& request, const LDAStatus& status)
    : LDAConfigWizard(request, 6, "DbBackupQ", "ldac_bq.htm", status) {}

void LDAConfigBackup::putEssentials(LDADoc& document, const std::string& token) {
  LDAConfigWizard::putEssentials(document, token);
  putValue("LDIF_FileName", ldifFileName_);
  // backupAsked_ is set by Submit_Btn(), so a page shown again after a refused directory still
  // shows that a backup was wanted.
  putValue("BackToLDIF", yesNo(backupAsked_));
  // Anything but "Existing" is passed on as "New", the same reading Submit_Btn() uses to pick the
  // next step.
  putValue("DoingWhat", answer("DoingWhat") == "Existing" ? "Existing" : "New");
}

int LDAConfigBackup::Submit_Btn(LDADoc& document, const std::string& token) {
  const bool existing = answer("DoingWhat") == "Existing";
  backupAsked_ = answer("DoBackup") == "Yes";
  if (backupAsked_) {
    bool exists = false;
    const bool create = answer("CreatePaths") == "Yes";
    std::string directory = lda::tasks::checked_backup_directory(status_, answer("BackupDirectory"),
                                                                 create, true, exists);
    // An empty name means that the directory was not accepted. status_ went into the check, so it
    // can hold the reason when the page is shown again.
    if (directory.empty()) return 0;
    if (!exists && !lda::tasks::mkdir_with_subdirs(directory)) {
      status_.add(dirwebText(43, directory), LDAStatus::warning);
      return 0;
    }
    // This applies to a directory just created as well as to one that was there: both must be
    // readable and writable before the wizard goes on.
    if (!lda::tasks::is_directory_with_rw_access(directory)) {
      status_.add(modelText(73, directory), LDAStatus::error);
      return 0;
    }
    // The later steps carry the full name.
    const std::string inside = lda::tasks::existing_path_in_home(directory);
    // If the full name cannot be found, the checked name is kept, so the answer never becomes
    // empty here. It goes into the request as well, which is where the next step reads it.
    setAnswer("BackupDirectory", inside.empty() ? directory : inside);
    setRequestField(request_, "BackupDirectory", answer("BackupDirectory"));
  }
  // keepStatus is true only on the way to a new database: with "New" the messages of this step
  // appear on the next page, with "Existing" they are dropped.
  return goTo(existing ? Step::createExisting : Step::createNew, document, token, !existing);
}

int LDAConfigBackup::Back_Btn(LDADoc& document, const std::string& token) {
  return goTo(Step::createQuery, document, token);
}

// ---- ConfigCreateNew --------------------------------------------------------------------------

LDAConfigCreateN::LDAConfigCreateN(CGIEnvironment& request, const LDAStatus& status)
    : LDAConfigWizard(request, 12, "DbCreateNew", "ldac_cn_NT.htm", status) {}

void LDAConfigCreateN::putEssentials(LDADoc& document, const std::string& token) {
  const std::vector<std::string> drives = lda::wizard::localDrives();
  // With no drive to choose from, a different template is used and no list is added.
  if (drives.empty()) {
    template_ = "ldac_cn_NT0.htm";
    LDAConfigWizard::putEssentials(document, token);
    return;
  }
  const std::string chosen = answer("FSPath");
  // The first drive is preselected unless the earlier choice is still in the list: with drives C:
  // and D: and the answer "D:", selected becomes 1.
  std::size_t selected = 0;
  for (std::size_t i = 0; i < drives.size(); ++i) {
    if (drives[i] == chosen) {
      selected = i;
      break;
    }
  }
  HTMLSelect list("FSSelect", "FSPath", 1, false);
  for (std::size_t i = 0; i < drives.size(); ++i) {
    HTMLOption option("Option" + std::to_string(i + 1), drives[i], i == selected);
    std::string text = drives[i];
    // The name is encoded by itself, before the "&nbsp;" parts are joined to it, so that these
    // stay markup. The option's value keeps the name as it is, because Submit_Btn() compares it
    // with the drive list.
    CGIEnvironment::dq_encode(text);
    option.add(HTMLString("Text", "&nbsp;" + text + "&nbsp;"));
    list.add(option);
  }
  LDAConfigWizard::putEssentials(document, token);
  // The list can be added only now, since the base call has just made the work area anew.
  if (workArea_) {
    workArea_->add(list);
    addTextValue(*workArea_, "FSSize", std::to_string(kDatabaseMegabytes));
  }
}

int LDAConfigCreateN::Submit_Btn(LDADoc& document, const std::string& token) {
  const std::string place = answer("FSPath");
  if (place.empty()) {
    status_.add(dirwebText(21), LDAStatus::warning);
    return 0;
  }
  // The place goes to the configuration program: only one the page offered.
  const std::vector<std::string> drives = lda::wizard::localDrives();
  bool offered = false;
  // The list is fetched again and compared by exact text. A drive that was on the page but has
  // dropped out of the list since is refused too.
  for (const auto& drive : drives) offered = offered || drive == place;
  if (!offered) {
    status_.add(dirwebText(212), LDAStatus::warning);
    return 0;
  }
  return submit_LongRunningConfigDBTask(document, token);
}

int LDAConfigCreateN::Back_Btn(LDADoc& document, const std::string& token) {
  return goTo(Step::createQuery, document, token);
}

// ---- ConfigCreateExisting ---------------------------------------------------------------------

LDAConfigCreateE::LDAConfigCreateE(CGIEnvironment& request, const LDAStatus& status)
    : LDAConfigWizard(request, 11, "DbUseCustom", "ldac_ce.htm", status) {}

void LDAConfigCreateE::getEssentials() {
  LDAConfigWizard::getEssentials();
  // The passwords are kept apart from answers_, so putEssentials() does not write them back into
  // the page and they must be typed again after a refusal.
  password1_ = field("Passwd_1");
  password2_ = field("Passwd_2");
}

int LDAConfigCreateE::Submit_Btn(LDADoc& document, const std::string& token) {
  const std::string instance = answer("DBInstance");
  const std::string alias = answer("DBAlias");
  const std::string admin = answer("DBAdmin");
  // Each refusal adds one message and returns 0, so the first failing check is the only one
  // reported and the page is shown again.
  const auto refuse = [this](const std::string& message, LDAStatus::Severity severity) {
    status_.add(message, severity);
    return 0;
  };
  if (alias.empty()) return refuse(dirwebText(19), LDAStatus::warning);
  if (instance.empty()) return refuse(dirwebText(20), LDAStatus::warning);
  // The default database's name is reserved for the default path of the wizard, so neither the
  // alias nor the instance may use it.
  if (alias == kDefaultDatabase || instance == kDefaultDatabase) {
    return refuse(dirwebText(22, std::string(kDefaultDatabase)), LDAStatus::warning);
  }
  if (admin.empty()) return refuse(dirwebText(18), LDAStatus::warning);
  // A name of 8 characters passes and one of 9 is refused; size() counts bytes.
  if (admin.size() > kAdminNameLimit) return refuse(modelText(56), LDAStatus::error);
  if (password1_.empty() || password2_.empty()) return refuse(dirwebText(16), LDAStatus::warning);
  // Both were stripped by field(), so blanks around a password do not count: " abc" and "abc" are
  // taken as equal.
  if (password1_ != password2_) return refuse(dirwebText(115), LDAStatus::warning);
  try {
    // The connection is tried with the typed data before the task starts, so a wrong name or
    // password is reported on this page and not by a failed task. Only 0 goes on; a result not
    // listed gets the general message of the default case.
    switch (LDADatabase::testConnection(instance, alias, admin, password1_)) {
      case 0:
        return submit_LongRunningConfigDBTask(document, token);
      case 1:
        return refuse(dirwebText(9), LDAStatus::error);
      case 2:
        return refuse(dirwebText(8), LDAStatus::error);
      case 3:
        return refuse(dirwebText(7), LDAStatus::error);
      case 4:
        return refuse(dirwebText(17, instance), LDAStatus::error);
      case 5:
        return refuse(modelText(57), LDAStatus::error);
      default:
        return refuse(dirwebText(10), LDAStatus::error);
    }
  } catch (LDAException& exception) {
    // An exception from the connection test is shown like a refusal, on this step's own page, and
    // does not reach the error page of command().
    status_.add(exception);
    return 0;
  }
}

int LDAConfigCreateE::Back_Btn(LDADoc& document, const std::string& token) {
  return goTo(Step::createQuery, document, token);
}
