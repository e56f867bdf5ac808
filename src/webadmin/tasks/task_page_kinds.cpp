// The six task pages of the action table.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "database.h"
#include "home.h"
#include "installation_files.h"
#include "message_text.h"
#include "secure_file.h"
#include "task_pages.h"
#include "wellknown.h"

namespace {

// The second value serves texts with two gaps, such as message 29, which takes the lowest and the
// highest allowed size.
HTMLMessageText dirwebText(unsigned number, const std::optional<std::string>& s1 = {},
                           const std::optional<std::string>& s2 = {}) {
  return HTMLMessageText(number, "dirweb.cat", s1, s2);
}

// A model text; the shared ones (12, 18, 20, 73) name the file or directory as %1.
HTMLMessageText modelText(unsigned number, const std::optional<std::string>& s1 = {}) {
  return HTMLMessageText(number, "ldam.cat", s1);
}

// The starting status of a page: just its id is filled in, and the checks add their messages to it
// later.
LDAStatus pageStatus(const std::string& pageId) { return LDAStatus(pageId, 0, "", "", ""); }

// Looks at the name itself and does not follow a link, so a symbolic link fails the S_ISREG tests
// of the callers even when it points to a regular file.
bool lstat_of(const std::string& path, struct stat& info) {
  return ::lstat(path.c_str(), &info) == 0;
}

// A data file a task may read or write: not one of the installation's own files, nothing
// the web server publishes, and, when something is there, a regular file. Otherwise
// message 240 names it.
bool refusedAsInstallationFile(LDAStatus& status, const std::string& path) {
  struct stat info {};
  // stat follows links, so something reached through a link is judged by its target here. The
  // callers look at the link itself later.
  const bool present = ::stat(path.c_str(), &info) == 0;
  // A path with nothing behind it passes, since an export may create it; the callers report a
  // missing import file themselves. An existing folder or device is refused even outside the
  // installation.
  if (!lda::model::is_installation_own_path(path) && (!present || S_ISREG(info.st_mode)))
    return false;
  status.add(dirwebText(240, path), LDAStatus::warning);
  return true;
}

}  // namespace

// ---- request file names --------------------------------------------------------------------

namespace lda::tasks {

// Makes an absolute name but does not test that it lies in the home; existing_path_in_home or
// new_path_in_home has to follow. With the home /srv/dir, the name data/a.ldif becomes
// /srv/dir/data/a.ldif. Callers reject an empty name first, because it would turn into the home
// directory itself.
void normalize_filename(std::string& name) {
  const std::string home = LDAProxy::home();
  if (!name.empty() && name[0] == '/') {
    name = lda::resolve_home_path(name, home);
  } else {
    name = home + "/" + name;
  }
  // Drops one trailing slash. The size test keeps the root directory from becoming an empty
  // string.
  if (name.size() > 1 && name.back() == '/') name.pop_back();
}

// Turns a missing answer into an empty string, which the callers treat as a refusal, so the result
// must be tested before it is used as a path.
std::string existing_path_in_home(const std::string& path) {
  return lda::path_within(LDAProxy::home(), path).value_or(std::string());
}

std::string new_path_in_home(const std::string& path) {
  return lda::new_path_within(LDAProxy::home(), path).value_or(std::string());
}

// Returns true when the folder exists at the end, whether or not it had to be made. Levels made
// before a failure are left in place.
bool mkdir_with_subdirs(const std::string& path) {
  // Each missing level, from the first that exists down; the folder was checked before
  // (not the installation's own, nor one that holds its files), and is checked again once
  // made, in case a level was a link.
  std::filesystem::path made;
  // For /a/b/c the loop tries /, /a, /a/b and /a/b/c in turn. Normalising first removes dot and
  // double-dot parts, so no level is made that the final path does not need.
  for (const auto& part : std::filesystem::path(path).lexically_normal()) {
    made /= part;
    // EEXIST is the usual answer for the upper levels and is not a failure. It also comes back
    // when a level is a plain file; then the next mkdir fails, or the directory test below does if
    // it was the last level. New levels are open to the owner alone.
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         !lda::model::holds_installation_files(path);
}

// Search permission is asked for along with read and write, because without it no file inside the
// folder could be opened or created.
bool is_directory_with_rw_access(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         ::access(path.c_str(), R_OK | W_OK | X_OK) == 0;
}

}  // namespace lda::tasks

using lda::tasks::existing_path_in_home;
using lda::tasks::new_path_in_home;
using lda::tasks::normalize_filename;

// ---- LDIF import ------------------------------------------------------------------------------

LDA_Import_LDIF_CMDHD::LDA_Import_LDIF_CMDHD(CGIEnvironment& request)
    : LDALongRunTaskCMDHD(request, "Import_LDIF", "ldif_import.htm",
                          pageStatus("database_import"), "ldatsdb.htm",
                          new LDA_Import_LDIF_Task(), "", "", "") {
  // task_ owns the object; this is a second, typed pointer to it and must not be deleted. The cast
  // holds because the constructor has just passed in this very class. The other pages do the same.
  importTask_ = static_cast<LDA_Import_LDIF_Task*>(task_.get());
}

// The server is asked about only when a database is configured, since the second test is skipped
// once the first fails.
bool LDA_Import_LDIF_CMDHD::preConditionsMet() {
  return databaseIsConfigured() && serverIsNotRunning();
}

void LDA_Import_LDIF_CMDHD::putTaskPromptSubstitutionVariables() {
  putValue("LDIF_FileName", importTask_->getPathAndFileName());
}

// Checks from the cheapest to the most telling: a name is given, it is not an installation file,
// it lies in the home, it is a regular file, and it really opens. Each refusal adds its message
// and leaves the name in the task, so the prompt shows it again.
bool LDA_Import_LDIF_CMDHD::validRequestDataRetrievedFromPlist() {
  std::string name = field("LDIF_FileName");
  if (name.empty()) {
    status_.add(dirwebText(113), LDAStatus::warning);
    return false;
  }
  normalize_filename(name);
  importTask_->setPathAndFileName(name);
  if (refusedAsInstallationFile(status_, name)) return false;
  const std::string path = existing_path_in_home(name);
  struct stat info {};
  // A name outside the home and a file that is not there get the same message. The lstat result is
  // also needed for the type test that follows.
  if (path.empty() || !lstat_of(name, info)) {
    status_.add(modelText(20, name), LDAStatus::warning);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    status_.add(modelText(19), LDAStatus::warning);
    return false;
  }
  // Nothing is read; the open just proves that this process may read the file before a long task
  // is started on it. O_NOFOLLOW makes it fail if the last part of the path is a link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // The file, the reason, its owner and its mode: what the administrator needs to mend it.
    const int reason = errno;
    std::string why = lda::access_refusal(path, false);
    // The general sentence is used only when access_refusal finds nothing to explain. It relies on
    // errno having been saved beforehand, since the calls in between may change it.
    if (why.empty()) why = "The file " + path + " cannot be read: " + std::strerror(reason) + ".";
    status_.add(dirwebText(334, why), LDAStatus::warning);
    return false;
  }
  ::close(fd);
  importTask_->setPathAndFileName(path);
  return true;
}

// Takes the path from the task object, not from the form, so a refresh that sends no form fields
// can still name the file.
std::string LDA_Import_LDIF_CMDHD::getTailoredTaskDescription() {
  return dirwebText(102, importTask_->getPathAndFileName());
}

// ---- LDIF export -------------------------------------------------------------------------------

LDA_Export_LDIF_CMDHD::LDA_Export_LDIF_CMDHD(CGIEnvironment& request)
    : LDALongRunTaskCMDHD(request, "Export_LDIF", "ldif_export.htm",
                          pageStatus("database_export"), "ldatsdb.htm",
                          new LDA_Export_LDIF_Task(), "", "", "") {
  exportTask_ = static_cast<LDA_Export_LDIF_Task*>(task_.get());
}

// Asks for a configured database only; unlike the import, an export does not need the server to be
// stopped.
bool LDA_Export_LDIF_CMDHD::preConditionsMet() { return databaseIsConfigured(); }

void LDA_Export_LDIF_CMDHD::putTaskPromptSubstitutionVariables() {
  putValue("LDIF_FileName", exportTask_->getPathAndFileName());
  putValue("Delete", exportTask_->getReplaceIfExistsFlag() ? "Yes" : "No");
}

// An existing file is replaced only when asked, and only when it is a plain data file.
// It stays as it is here: the export writes beside it and renames over it once it has
// succeeded, so a refused request or a failed export leaves it whole. Its folder must take
// the new file.
bool LDA_Export_LDIF_CMDHD::existingFileReplaced(const std::string& path) {
  if (!exportTask_->getReplaceIfExistsFlag()) {
    status_.add(modelText(18, path), LDAStatus::warning);
    return false;
  }
  struct stat info {};
  // A file with any execute bit is not taken for data: mode 0644 passes, as 0644 & 0111 is 0,
  // while 0755 leaves 0111 and is refused. A link is refused too, because lstat reports the link
  // itself.
  if (!lstat_of(path, info) || !S_ISREG(info.st_mode) || (info.st_mode & 0111) != 0) {
    status_.add(modelText(19), LDAStatus::warning);
    return false;
  }
  const std::string folder = std::filesystem::path(path).parent_path().string();
  // Renaming over a file needs write and search permission on its folder; the permissions of the
  // old file do not decide it.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    status_.add(modelText(22), LDAStatus::warning);
    return false;
  }
  return true;
}

// A new file must be creatable: made (never through a link), closed and removed again.
bool LDA_Export_LDIF_CMDHD::newFileCreatable(const std::string& path) {
  // O_EXCL makes the open fail if anything has taken the name, so the unlink below removes the
  // file made here and not one that was there before. The real export then creates the file anew.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    status_.add(modelText(22), LDAStatus::warning);
    return false;
  }
  ::close(fd);
  ::unlink(path.c_str());
  return true;
}

bool LDA_Export_LDIF_CMDHD::validRequestDataRetrievedFromPlist() {
  std::string name = field("LDIF_FileName");
  // Stored before the name is checked, so that the prompt keeps the user's choice when the request
  // is refused.
  exportTask_->setReplaceIfExistsFlag(field("Delete") == "Yes" ? 1 : 0);
  if (name.empty()) {
    status_.add(dirwebText(113), LDAStatus::warning);
    return false;
  }
  normalize_filename(name);
  exportTask_->setPathAndFileName(name);
  if (refusedAsInstallationFile(status_, name)) return false;
  struct stat info {};
  // Splits the request in two: something already bears the name and may be replaced, or the name
  // is free and must be creatable. As lstat is used, a link with no target counts as something
  // that exists and is not treated as a free name.
  if (lstat_of(name, info)) {
    const std::string path = existing_path_in_home(name);
    if (path.empty()) {
      status_.add(modelText(12, name), LDAStatus::warning);
      return false;
    }
    return existingFileReplaced(name);
  }
  const std::string path = new_path_in_home(name);
  if (path.empty()) {
    status_.add(modelText(12, name), LDAStatus::warning);
    return false;
  }
  // From here on the task works with the resolved path, the same one that is tested for creation.
  exportTask_->setPathAndFileName(path);
  return newFileCreatable(path);
}

std::string LDA_Export_LDIF_CMDHD::getTailoredTaskDescription() {
  return dirwebText(101, exportTask_->getPathAndFileName());
}

// ---- backup and restore ---------------------------------------------------------------------

namespace lda::tasks {

// Works on the text alone, so it also serves folders that do not exist yet. With the home
// /srv/dir, backups/../b1/ becomes /srv/dir/b1. An absolute name is not tied to the home, and an
// empty field stays empty so that the caller can report it.
std::string backup_folder_path(const std::string& field) {
  if (field.empty()) return field;
  std::string path = field[0] == '/' ? field : LDAProxy::home() + "/" + field;
  path = std::filesystem::path(path).lexically_normal().string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Returns the folder to use, or an empty string once the reason has been added to the status. A
// folder that may be created comes back with exists still false; exists becomes true only after
// all the checks have passed.
std::string checked_backup_directory(LDAStatus& status, const std::string& field, bool mayCreate,
                                     bool forWriting, bool& exists) {
  exists = false;
  if (field.empty()) {
    status.add(dirwebText(41), LDAStatus::warning);
    return std::string();
  }
  const std::string name = backup_folder_path(field);
  // Comes before the look at the disk, so a folder that is still to be made is held to the same
  // rule.
  if (lda::model::holds_installation_files(name)) {
    status.add(dirwebText(241, name), LDAStatus::warning);
    return std::string();
  }
  struct stat info {};
  // lstat keeps a link without a target from passing as a free name: it counts as present, the
  // stat below then fails, and message 42 is given instead of a promise to create the folder.
  if (::lstat(name.c_str(), &info) != 0) {
    if (mayCreate) return name;  // made when the request is carried out
    status.add(dirwebText(44, name), LDAStatus::warning);
    return std::string();
  }
  if (::stat(name.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    status.add(dirwebText(42, name), LDAStatus::warning);
    return std::string();
  }
  const std::string refusal = lda::access_refusal(name, forWriting);
  if (!refusal.empty()) {
    status.add(dirwebText(330, refusal), LDAStatus::warning);
    return std::string();
  }
  exists = true;
  // The canonical form is given only for a folder that exists; one still to be made keeps its
  // normalised text.
  return lda::model::canonical_form(name);
}

}  // namespace lda::tasks

LDA_Backup_DB_CMDHD::LDA_Backup_DB_CMDHD(CGIEnvironment& request)
    : LDALongRunTaskCMDHD(request, "DBBack", "DBBack.htm", pageStatus("database_backup"),
                          "ldatsdb.htm", new LDA_Backup_DB_Task(), "", "", "") {
  backupTask_ = static_cast<LDA_Backup_DB_Task*>(task_.get());
}

// backuptask copies a running server's databases as they stand at one moment, as it does
// from the shell: the page needs no stop (a restore does).
bool LDA_Backup_DB_CMDHD::preConditionsMet() { return databaseIsConfigured(); }

void LDA_Backup_DB_CMDHD::putTaskPromptSubstitutionVariables() {
  putValue("BackupDirectory", backupTask_->getBackupDirectory());
  putValue("CreatePaths", backupTask_->getCreateDirectoryIfNeededFlag() ? "YES" : "No");
}

// The create flag serves twice: it is stored for the later step and it lets a missing folder pass
// now. Nothing is made on disk while the form is being checked.
bool LDA_Backup_DB_CMDHD::validRequestDataRetrievedFromPlist() {
  const bool create = field("CreatePaths") == "Yes";
  backupTask_->setCreateDirectoryIfNeededFlag(create ? 1 : 0);
  bool exists = false;
  const std::string directory =
      lda::tasks::checked_backup_directory(status_, field("BackupDirectory"), create, true, exists);
  if (directory.empty()) return false;
  backupTask_->setBackupDirectory(directory);
  return true;
}

// The order matters: make the folder, test that it can be used, and only then start the task. A
// failure on the way returns before the base class is called, so no task runs against an unusable
// folder.
bool LDA_Backup_DB_CMDHD::requestProcessedSuccessfully() {
  const std::string directory = backupTask_->getBackupDirectory();
  // Runs even if the folder already exists when the flag is set; that is harmless, since existing
  // levels are accepted, and it repeats the installation check.
  if (backupTask_->getCreateDirectoryIfNeededFlag() &&
      !lda::tasks::mkdir_with_subdirs(directory)) {
    status_.add(dirwebText(43, directory), LDAStatus::error);
    return false;
  }
  // Also covers a request without the create flag, where the folder may have changed since the
  // form was checked.
  if (!lda::tasks::is_directory_with_rw_access(directory)) {
    status_.add(modelText(73, directory), LDAStatus::error);
    return false;
  }
  return LDALongRunTaskCMDHD::requestProcessedSuccessfully();
}

std::string LDA_Backup_DB_CMDHD::getTailoredTaskDescription() {
  return dirwebText(96, backupTask_->getBackupDirectory());
}

LDA_Restore_DB_CMDHD::LDA_Restore_DB_CMDHD(CGIEnvironment& request)
    : LDALongRunTaskCMDHD(request, "DBRestore", "DBRestore.htm", pageStatus("database_restore"),
                          "ldatsdb.htm", new LDA_Restore_DB_Task(), "", "", "") {
  restoreTask_ = static_cast<LDA_Restore_DB_Task*>(task_.get());
}

bool LDA_Restore_DB_CMDHD::preConditionsMet() {
  return databaseIsConfigured() && serverIsNotRunning();
}

void LDA_Restore_DB_CMDHD::putTaskPromptSubstitutionVariables() {
  putValue("BackupDirectory", restoreTask_->getBackupDirectory());
  putValue("DataOnly", restoreTask_->getRestoreDataOnlyFlag() ? "Yes" : "No");
}

bool LDA_Restore_DB_CMDHD::validRequestDataRetrievedFromPlist() {
  restoreTask_->setRestoreDataOnlyFlag(field("DataOnly") == "Yes" ? 1 : 0);
  bool exists = false;
  // Neither creation nor writing is asked for: a missing folder gives message 44, and access is
  // tested for reading only.
  const std::string directory =
      lda::tasks::checked_backup_directory(status_, field("BackupDirectory"), false, false, exists);
  if (directory.empty()) return false;
  restoreTask_->setBackupDirectory(directory);
  return true;
}

std::string LDA_Restore_DB_CMDHD::getTailoredTaskDescription() {
  const std::string directory = restoreTask_->getBackupDirectory();
  return restoreTask_->getRestoreDataOnlyFlag() ? dirwebText(105, directory)
                                                : dirwebText(104, directory);
}

// ---- optimisation -------------------------------------------------------------------------------

LDA_Optimize_DB_CMDHD::LDA_Optimize_DB_CMDHD(CGIEnvironment& request)
    : LDALongRunTaskCMDHD(request, "DBOptimize", "ldadopt.htm", pageStatus("database_optimize"),
                          "ldatsdb.htm", new LDA_Optimize_DB_Task(), "", "", "") {}

bool LDA_Optimize_DB_CMDHD::preConditionsMet() {
  return databaseIsConfigured() && serverIsNotRunning();
}

std::string LDA_Optimize_DB_CMDHD::getTailoredTaskDescription() { return dirwebText(103); }

// ---- change log --------------------------------------------------------------------------------

namespace {

// Read to fill in the prompt and written when only the size of a log that is already on changes.
constexpr const char* kMaxEntriesAttribute = "zorvex-slapdChangeLogMaxEntries";

// A size of digits only whose value fits a signed 32-bit number; read without overflow.
bool parseLogSize(const std::string& text, int& size) {
  // Signs, inner blanks and an empty text are refused; field has already removed blanks around the
  // value. Leading zeros are accepted, so 007 gives 7.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  long long value = 0;
  for (const char c : text) {
    value = value * 10 + (c - '0');
    // Tested after each digit, so value is at most 2147483647 before the next multiplication and
    // cannot overflow a long long. For 2147483648 the first nine digits give 214748364 and the
    // tenth exceeds the limit, so size stays unchanged.
    if (value > INT_MAX) return false;
  }
  size = static_cast<int>(value);
  return true;
}

}  // namespace

LDA_Cfg_ChangeLog_CMDHD::LDA_Cfg_ChangeLog_CMDHD(CGIEnvironment& request)
    : LDALongRunTaskCMDHD(request, "CLogSettings", "CLogSettings.htm",
                          pageStatus("change_log_settings"), "ldatlogs.htm",
                          new LDA_Cfg_ChangeLog_Task(), "", "", "") {
  changeLogTask_ = static_cast<LDA_Cfg_ChangeLog_Task*>(task_.get());
  entry_ = wellknown::make(wellknown::kChangeLog);
}

bool LDA_Cfg_ChangeLog_CMDHD::preConditionsMet() {
  return databaseIsConfigured() && serverIsNotRunning();
}

// Calls the version of LDAManageCMDHD by name, passing over whatever the task page class in
// between would do.
bool LDA_Cfg_ChangeLog_CMDHD::dataRetrievedFromBackingStore() {
  return LDAManageCMDHD::dataRetrievedFromBackingStore();
}

// The change log is on when its entry names a database the store has: an entry whose
// database was dropped (its name removed) or never made says nothing is logged.
bool LDA_Cfg_ChangeLog_CMDHD::changeLogEnabled() {
  if (!entryExists_ || !entry_) return false;
  std::string instance, name;
  try {
    entry_->get_attribute("zorvex-slapdDbInstance").get_value(instance, 1);
    entry_->get_attribute("zorvex-slapdDbName").get_value(name, 1);
  } catch (const IException&) {
    // An entry whose database attributes cannot be read counts as a log that is off, not as an
    // error of the page.
    return false;
  }
  return LDADatabase::storeDatabaseExists(instance, name);
}

void LDA_Cfg_ChangeLog_CMDHD::putTaskPromptSubstitutionVariables() {
  std::vector<std::string> values;
  request_.value("ChgLogEnable", values);
  const bool enabled = changeLogEnabled();
  // Without the form field this is a first display, so the choices are filled in from the stored
  // entry. After a submitted form they keep what the user asked for, even if it was refused.
  if (values.empty()) {
    requestedEnable_ = enabled ? 1 : 0;
    requestedSize_ = "0";
    if (enabled) {
      try {
        std::string size;
        entry_->get_attribute(kMaxEntriesAttribute).get_value(size, 1);
        // A missing or empty limit is shown as 0, the same value that is stored for an unlimited
        // log.
        requestedSize_ = size.empty() ? "0" : size;
      } catch (const IException&) {
        requestedSize_ = "0";
      }
    }
  }
  // Two values with similar names: ChgLogEnabled is the state found in the store, ChgLogEnable the
  // choice to show in the form. They differ after a refused change.
  putValue("ChgLogEnabled", enabled ? "Yes" : "No");
  putValue("ChgLogEnable", requestedEnable_ ? "Yes" : "No");
  putValue("ChgLogSize", requestedSize_);
  putValue("FSSize", "8");
}

bool LDA_Cfg_ChangeLog_CMDHD::validRequestDataRetrievedFromPlist() {
  requestedEnable_ = field("ChgLogEnable") == "Yes" ? 1 : 0;
  const bool unlimited = field("ChgLogUnlim") == "Yes";
  requestedSize_ = field("ChgLogSize");
  changeLogTask_->setEnableFlag(requestedEnable_);
  // When the log is to be off, the size is neither checked nor given to the task, so a badly typed
  // size cannot stop it from being turned off.
  if (!requestedEnable_) return true;
  // The unlimited choice wins over any typed size. The text is set to 0 as well, because it is the
  // text, not the task's number, that is written when only the entry changes.
  if (unlimited) {
    changeLogTask_->setMaxLogEntries(0);
    requestedSize_ = "0";
    return true;
  }
  int size = 0;
  if (!parseLogSize(requestedSize_, size)) {
    status_.add(dirwebText(29, "1", "2147483647"), LDAStatus::error);
    return false;
  }
  changeLogTask_->setMaxLogEntries(size);
  return true;
}

// Compares the wish with the stored state. If they differ, the task has to run; if the log is on
// and stays on, the new limit is written to the entry without a task; if it is off and stays off,
// there is nothing to do and a warning says so.
bool LDA_Cfg_ChangeLog_CMDHD::requestProcessedSuccessfully() {
  const bool enabled = changeLogEnabled();
  if (enabled != (requestedEnable_ != 0)) return LDALongRunTaskCMDHD::requestProcessedSuccessfully();
  if (enabled) {
    entry_->add_set_attribute(kMaxEntriesAttribute, requestedSize_);
    return LDAManageCMDHD::requestProcessedSuccessfully();
  }
  // A size was typed although the log stays off: it is reset to 0 and message 112 is given. With a
  // size of 0 the simpler message 185 is enough.
  if (requestedSize_ != "0") {
    requestedSize_ = "0";
    status_.add(dirwebText(112), LDAStatus::warning);
  } else {
    status_.add(dirwebText(185), LDAStatus::warning);
  }
  return false;
}

std::string LDA_Cfg_ChangeLog_CMDHD::endedWellMessage() {
  return savedButNotServed(dirwebText(109), 277);
}

// Seen after the direct change of the limit. A started task makes isReady false, so this step is
// skipped and the end of the run is reported through endedWellMessage.
void LDA_Cfg_ChangeLog_CMDHD::setProcessedSuccessfullyMsg() {
  status_.add(savedButNotServed(dirwebText(192), 277), LDAStatus::information);
}

std::string LDA_Cfg_ChangeLog_CMDHD::getTailoredTaskDescription() {
  return changeLogTask_->getEnableFlag() ? dirwebText(98) : dirwebText(97);
}
