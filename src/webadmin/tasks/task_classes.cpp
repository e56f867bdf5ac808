/*
 * Gives the concrete tasks their parameters, their command lines and the lists of tasks that can
 * block them, and turns a task id into the matching object. Values travel through the members:
 * init_values_to_defaults fills them, init_values_from_data lays recorded values over them, and
 * assign_run_params writes them back to the status record. The command line is built from the
 * members, not from the record, so they must hold the wanted values before it is asked for.
 * Blocking goes by id: is_blocked passes its list to blocked_by_any, which builds the other tasks
 * through lda_make_task. The start and stop tasks take their state from the server object instead
 * of a status file.
 */
#include "task_classes.h"

#include <initializer_list>

#include "server.h"

namespace {

std::string home() { return LDAProxy::home(); }

// home() has no trailing slash, so the literal must begin with one: a home of "/h" gives
// "/h/var/ldap/export.ldif".
std::string defaultLdifFile() { return home() + "/var/ldap/export.ldif"; }

std::string default_backup_directory() { return home() + "/var/ldap/backup"; }

// Blocked by the first active task of the list; each is built afresh for the look.
bool blocked_by_any(LDALongRunningTask& task, std::initializer_list<const char*> ids) {
  for (const char* id : ids) {
    const auto other = lda_make_task(id);
    // An id that lda_make_task doesn't know gives a null pointer and is passed over, so a misspelt
    // id in a list drops that blocker without any error. The search ends at the first hit; later
    // ids are neither built nor asked.
    if (other && task.is_blocked_by(*other)) return true;
  }
  return false;
}

}  // namespace

// The match is exact, including case, and an unknown id gives nullptr, which callers must test.
// Each id here has to equal the one the class hands to its base constructor, because that id also
// names the status and output files: "DBBack" builds LDA_Backup_DB_Task, whose record is
// etc/DBBack.tsk. A new task needs a line here before it can appear in a blocking list.
std::unique_ptr<LDALongRunningTask> lda_make_task(const std::string& id) {
  if (id == "ConfigCreateQuery") return std::make_unique<LDA_Cfg_DB_Task>();
  if (id == "Import_LDIF") return std::make_unique<LDA_Import_LDIF_Task>();
  if (id == "Export_LDIF") return std::make_unique<LDA_Export_LDIF_Task>();
  if (id == "DBBack") return std::make_unique<LDA_Backup_DB_Task>();
  if (id == "DBRestore") return std::make_unique<LDA_Restore_DB_Task>();
  if (id == "DBOptimize") return std::make_unique<LDA_Optimize_DB_Task>();
  if (id == "CLogSettings") return std::make_unique<LDA_Cfg_ChangeLog_Task>();
  if (id == "SvrStarting") return std::make_unique<LDA_Start_Server_Task>();
  if (id == "SvrStopping") return std::make_unique<LDA_Stop_Server_Task>();
  if (id == "SvrStartShut") return std::make_unique<LDA_Restart_Server_Task>();
  return nullptr;
}

// ---- configuration ------------------------------------------------------------------

LDA_Cfg_DB_Task::LDA_Cfg_DB_Task() : LDALongRunningTask("ConfigCreateQuery", 1, 0, 0) {
  initialize();
}

bool LDA_Cfg_DB_Task::is_blocked() {
  // The task's own id is not in its list, so another run of the same task is not found as a
  // blocker by this look.
  return blocked_by_any(*this, {"SvrStarting", "SvrStartShut", "SvrStopping", "CLogSettings",
                                "DBBack", "DBRestore", "DBOptimize", "Export_LDIF", "Import_LDIF"});
}

void LDA_Cfg_DB_Task::init_values_to_defaults() {
  useDefaultDatabase_ = 1;
  backupDatabase_ = 1;
  backupDirectory_ = default_backup_directory();
  createDirectory_ = 0;
  dbInstance_.clear();
  dbAlias_.clear();
  dbAdmin_.clear();
  dbAdminPassword_.clear();
  fsPath_.clear();
  createUtf8_ = 1;
}

void LDA_Cfg_DB_Task::init_values_from_data() {
  // Each member is passed as its own fallback, so a parameter absent from the record leaves the
  // member as it was. Called after init_values_to_defaults, this gives the defaults overlaid with
  // whatever the record holds.
  useDefaultDatabase_ = get_param_value("UseDefaultDatabaseFlag", useDefaultDatabase_);
  backupDatabase_ = get_param_value("BackupDatabaseFlag", backupDatabase_);
  backupDirectory_ = get_param_value("BackupDirectory", backupDirectory_);
  createDirectory_ = get_param_value("CreateDirectoryIfNeededFlag", createDirectory_);
  dbInstance_ = get_param_value("DbInstance", dbInstance_);
  dbAlias_ = get_param_value("DbAlias", dbAlias_);
  dbAdmin_ = get_param_value("DbAdmin", dbAdmin_);
  dbAdminPassword_ = get_param_value("DbAdminPassword", dbAdminPassword_);
  fsPath_ = get_param_value("FsPath", fsPath_);
  createUtf8_ = get_param_value("CreateUTF8DbFlag", createUtf8_);
}

void LDA_Cfg_DB_Task::clear_values() {
  useDefaultDatabase_ = 0;
  backupDatabase_ = 0;
  backupDirectory_.clear();
  createDirectory_ = 0;
  dbInstance_.clear();
  dbAlias_.clear();
  dbAdmin_.clear();
  dbAdminPassword_.clear();
  fsPath_.clear();
  // Unlike the other flags, this one goes back to 1 on clearing, so -c is still added once the
  // default database is chosen.
  createUtf8_ = 1;
}

// The administrator's name and password are not written here. When the record lacks them,
// init_values_from_data keeps whatever the members already hold, so a freshly built task does not
// get them back from this record.
void LDA_Cfg_DB_Task::assign_run_params() {
  set_param_value("UseDefaultDatabaseFlag", useDefaultDatabase_);
  set_param_value("BackupDatabaseFlag", backupDatabase_);
  set_param_value("BackupDirectory", backupDirectory_);
  set_param_value("CreateDirectoryIfNeededFlag", createDirectory_);
  set_param_value("DbInstance", dbInstance_);
  set_param_value("DbAlias", dbAlias_);
  set_param_value("FsPath", fsPath_);
  set_param_value("CreateUTF8DbFlag", createUtf8_);
  // The runner hands the value after this option to the program out of band.
  set_param_value(lda::taskstate::kSecretOptionParam, "-w");
}

std::string LDA_Cfg_DB_Task::get_task_cmd(int debug) const {
  return debug ? "DBsetuptool.cmd" : "setuptool";
}

// Two forms, chosen by useDefaultDatabase_. With that flag, createUtf8_ and backupDatabase_ all 1,
// the options come out as -l path -o -c -@ -b directory. With the first and last 0, they are -a,
// -w, -i and -d with their values, then -@, and createUtf8_ has no effect. Values that come from
// the members go through lda_quote; the switches are literals.
std::string LDA_Cfg_DB_Task::get_task_run_parms() const {
  std::string parms;
  if (useDefaultDatabase_) {
    parms += " -l " + lda_quote(fsPath_) + " -o ";
    if (createUtf8_) parms += " -c ";
  } else {
    // The -w here must stay the same as the option recorded under kSecretOptionParam in
    // assign_run_params. If only one of them changed, the runner would no longer be told which
    // option carries the password.
    parms += " -a " + lda_quote(dbAdmin_) + " -w " + lda_quote(dbAdminPassword_) + " -i " +
             lda_quote(dbInstance_) + " -d " + lda_quote(dbAlias_);
  }
  parms += " -@ ";
  if (backupDatabase_) parms += " -b " + lda_quote(backupDirectory_);
  return parms;
}

// Uses -t where the base class uses -o; this task's own parameters already contain a bare -o in
// the default database form.
std::string LDA_Cfg_DB_Task::get_task_redirect_output_parm(const std::string& file) const {
  return "-t " + file;
}

// ---- LDIF import and export -------------------------------------------------------------

void LDA_LDIF_File_Task::init_values_from_data() {
  pathAndFileName_ = get_param_value("PathAndFileName", pathAndFileName_);
}

void LDA_LDIF_File_Task::clear_values() { pathAndFileName_.clear(); }

// Stores the path under the same name that init_values_from_data reads; a name changed on one side
// only would make later requests fall back to the member's value.
void LDA_LDIF_File_Task::assign_run_params() {
  set_param_value("PathAndFileName", pathAndFileName_);
}

LDA_Import_LDIF_Task::LDA_Import_LDIF_Task() : LDA_LDIF_File_Task("Import_LDIF", 1, 1, 1) {
  initialize();
}

bool LDA_Import_LDIF_Task::is_blocked() {
  return blocked_by_any(*this, {"SvrStarting", "SvrStartShut", "SvrStopping", "ConfigCreateQuery",
                                "CLogSettings", "DBBack", "DBRestore", "DBOptimize"});
}

// The import offers the file the export writes by default, so that the two pages
// together move the directory's entries out and back in.
void LDA_Import_LDIF_Task::init_values_to_defaults() { pathAndFileName_ = defaultLdifFile(); }

std::string LDA_Import_LDIF_Task::get_task_cmd(int debug) const {
  return debug ? "DBldiftostore.cmd" : "ldiftostore";
}

std::string LDA_Import_LDIF_Task::get_task_run_parms() const {
  return "-i " + lda_quote(pathAndFileName_);
}

LDA_Export_LDIF_Task::LDA_Export_LDIF_Task() : LDA_LDIF_File_Task("Export_LDIF", 0, 1, 0) {
  initialize();
}

bool LDA_Export_LDIF_Task::is_blocked() {
  return blocked_by_any(*this, {"SvrStarting", "SvrStartShut", "SvrStopping", "ConfigCreateQuery",
                                "CLogSettings", "DBBack", "DBRestore", "DBOptimize"});
}

void LDA_Export_LDIF_Task::init_values_to_defaults() {
  pathAndFileName_ = defaultLdifFile();
  replaceIfExists_ = 0;
}

void LDA_Export_LDIF_Task::init_values_from_data() {
  // The shared path is handled by the base class, called by its qualified name. Without that call
  // this override would hide the base step and leave the path unread.
  LDA_LDIF_File_Task::init_values_from_data();
  replaceIfExists_ = get_param_value("ReplaceIfExistsFlag", replaceIfExists_);
}

void LDA_Export_LDIF_Task::clear_values() {
  LDA_LDIF_File_Task::clear_values();
  replaceIfExists_ = 0;
}

void LDA_Export_LDIF_Task::assign_run_params() {
  LDA_LDIF_File_Task::assign_run_params();
  set_param_value("ReplaceIfExistsFlag", replaceIfExists_);
}

std::string LDA_Export_LDIF_Task::get_task_cmd(int debug) const {
  return debug ? "DBstoretoldif.cmd" : "storetoldif";
}

std::string LDA_Export_LDIF_Task::get_task_run_parms() const {
  return "-o " + lda_quote(pathAndFileName_);
}

// ---- backup and restore -------------------------------------------------------------------

void LDA_Backup_Directory_Task::init_values_to_defaults() {
  backupDirectory_ = default_backup_directory();
}

void LDA_Backup_Directory_Task::init_values_from_data() {
  backupDirectory_ = get_param_value("BackupDirectory", backupDirectory_);
}

// Shared by backup and restore, but each object writes to the record of its own id, so a directory
// chosen for one does not change the other's.
void LDA_Backup_Directory_Task::assign_run_params() {
  set_param_value("BackupDirectory", backupDirectory_);
}

std::string LDA_Backup_Directory_Task::get_task_run_parms() const {
  return "-d " + lda_quote(backupDirectory_);
}

LDA_Backup_DB_Task::LDA_Backup_DB_Task() : LDA_Backup_Directory_Task("DBBack", 0, 0, 0) {
  initialize();
}

bool LDA_Backup_DB_Task::is_blocked() {
  return blocked_by_any(
      *this, {"SvrStarting", "SvrStartShut", "SvrStopping", "ConfigCreateQuery", "CLogSettings",
              "DBRestore", "DBOptimize", "Export_LDIF", "Import_LDIF"});
}

void LDA_Backup_DB_Task::init_values_to_defaults() {
  LDA_Backup_Directory_Task::init_values_to_defaults();
  createDirectory_ = 0;
}

void LDA_Backup_DB_Task::init_values_from_data() {
  LDA_Backup_Directory_Task::init_values_from_data();
  createDirectory_ = get_param_value("CreateDirectoryIfNeededFlag", createDirectory_);
}

void LDA_Backup_DB_Task::clear_values() {
  LDA_Backup_Directory_Task::clear_values();
  createDirectory_ = 0;
}

void LDA_Backup_DB_Task::assign_run_params() {
  LDA_Backup_Directory_Task::assign_run_params();
  set_param_value("CreateDirectoryIfNeededFlag", createDirectory_);
}

std::string LDA_Backup_DB_Task::get_task_cmd(int debug) const {
  return debug ? "DBbackuptask.cmd" : "backuptask";
}

LDA_Restore_DB_Task::LDA_Restore_DB_Task() : LDA_Backup_Directory_Task("DBRestore", 1, 0, 0) {
  initialize();
}

bool LDA_Restore_DB_Task::is_blocked() {
  return blocked_by_any(
      *this, {"SvrStarting", "SvrStartShut", "SvrStopping", "ConfigCreateQuery", "CLogSettings",
              "DBBack", "DBOptimize", "Export_LDIF", "Import_LDIF"});
}

void LDA_Restore_DB_Task::init_values_to_defaults() {
  LDA_Backup_Directory_Task::init_values_to_defaults();
  // The defaults turn data-only on while clear_values turns it off, so the two calls lead to
  // different restore commands.
  dataOnly_ = 1;
}

void LDA_Restore_DB_Task::init_values_from_data() {
  LDA_Backup_Directory_Task::init_values_from_data();
  dataOnly_ = get_param_value("RestoreDataOnlyFlag", dataOnly_);
}

void LDA_Restore_DB_Task::clear_values() {
  LDA_Backup_Directory_Task::clear_values();
  dataOnly_ = 0;
}

void LDA_Restore_DB_Task::assign_run_params() {
  LDA_Backup_Directory_Task::assign_run_params();
  set_param_value("RestoreDataOnlyFlag", dataOnly_);
}

std::string LDA_Restore_DB_Task::get_task_cmd(int debug) const {
  return debug ? "DBrestoretask.cmd" : "restoretask";
}

// Extends the shared "-d directory" with a switch: dataOnly_ 1 gives -d, the quoted directory and
// -n; 0 leaves out the -n. The leading space in " -n" keeps it apart from the directory.
std::string LDA_Restore_DB_Task::get_task_run_parms() const {
  return LDA_Backup_Directory_Task::get_task_run_parms() + (dataOnly_ ? " -n" : "");
}

// ---- optimisation and change log ------------------------------------------------------------

LDA_Optimize_DB_Task::LDA_Optimize_DB_Task() : LDALongRunningTask("DBOptimize", 0, 0, 0) {
  initialize();
}

bool LDA_Optimize_DB_Task::is_blocked() {
  return blocked_by_any(
      *this, {"SvrStarting", "SvrStartShut", "SvrStopping", "ConfigCreateQuery", "CLogSettings",
              "DBBack", "DBRestore", "Export_LDIF", "Import_LDIF"});
}

std::string LDA_Optimize_DB_Task::get_task_cmd(int debug) const {
  return debug ? "DBOptimize.cmd" : "storetally";
}

LDA_Cfg_ChangeLog_Task::LDA_Cfg_ChangeLog_Task() : LDALongRunningTask("CLogSettings", 1, 0, 0) {
  initialize();
}

bool LDA_Cfg_ChangeLog_Task::is_blocked() {
  return blocked_by_any(*this, {"SvrStarting", "SvrStartShut", "SvrStopping", "ConfigCreateQuery",
                                "DBBack", "DBRestore", "DBOptimize", "Export_LDIF", "Import_LDIF"});
}

void LDA_Cfg_ChangeLog_Task::init_values_to_defaults() {
  enable_ = 1;
  maxLogEntries_ = 0;
}

void LDA_Cfg_ChangeLog_Task::init_values_from_data() {
  enable_ = get_param_value("EnableFlag", enable_);
  maxLogEntries_ = get_param_value("MaxLogEntries", maxLogEntries_);
}

void LDA_Cfg_ChangeLog_Task::clear_values() {
  enable_ = 0;
  maxLogEntries_ = 0;
}

void LDA_Cfg_ChangeLog_Task::assign_run_params() {
  set_param_value("EnableFlag", enable_);
  set_param_value("MaxLogEntries", maxLogEntries_);
}

// The enable flag picks the program itself, not just an option, so enable_ must be loaded before
// the command is built. Enabling runs the same setuptool as LDA_Cfg_DB_Task, and the parameters
// tell the two uses apart.
std::string LDA_Cfg_ChangeLog_Task::get_task_cmd(int debug) const {
  if (enable_ != 0) return debug ? "DBsetuptool.cmd" : "setuptool";
  return debug ? "DBunsetuptool.cmd" : "unsetuptool";
}

// With enable_ 1 and maxLogEntries_ 500 the result is "-g -@ -m 500"; with enable_ 0 it is "-g
// -@", since the entry limit goes only with enabling.
std::string LDA_Cfg_ChangeLog_Task::get_task_run_parms() const {
  std::string parms = "-g -@";
  if (enable_ == 1) parms += " -m " + std::to_string(maxLogEntries_);
  return parms;
}

// ---- the server's own tasks -------------------------------------------------------------

LDA_Start_Server_Task::LDA_Start_Server_Task() : LDALongRunningTask("SvrStarting", 0, 0, 0) {
  initialize();
}

bool LDA_Start_Server_Task::is_blocked() {
  return blocked_by_any(*this, {"SvrStartShut", "SvrStopping", "ConfigCreateQuery", "DBBack",
                                "DBRestore", "DBOptimize", "Export_LDIF", "Import_LDIF"});
}

// Reports only 3, within the active range, or 1 for ready. No result or exit code from a status
// record shows up here, so a server that is starting counts as active even when no record says so.
unsigned char LDA_Start_Server_Task::get_state() { return is_active() ? 3 : 1; }

// Asks the server object on each call, so the answer can change between two calls in one request.
bool LDA_Start_Server_Task::is_active() {
  return LDAServer::theServer()->runStatus() == LDAServer::starting;
}

LDA_Stop_Server_Task::LDA_Stop_Server_Task() : LDALongRunningTask("SvrStopping", 0, 0, 0) {
  initialize();
}

bool LDA_Stop_Server_Task::is_blocked() {
  return blocked_by_any(*this, {"SvrStarting", "SvrStartShut", "ConfigCreateQuery", "CLogSettings",
                                "DBBack", "DBRestore", "DBOptimize", "Export_LDIF", "Import_LDIF"});
}

// Follows the start task's pattern, with the server's stopping phase as the active state; once
// that phase is over it returns to 1, not to 5.
unsigned char LDA_Stop_Server_Task::get_state() { return is_active() ? 3 : 1; }

bool LDA_Stop_Server_Task::is_active() {
  return LDAServer::theServer()->runStatus() == LDAServer::stopping;
}

LDA_Restart_Server_Task::LDA_Restart_Server_Task() : LDALongRunningTask("SvrStartShut", 0, 0, 0) {
  initialize();
}

bool LDA_Restart_Server_Task::is_blocked() {
  // Lists the separate start and stop tasks as well, so a server already in either phase holds
  // back a restart.
  return blocked_by_any(*this, {"SvrStarting", "SvrStopping", "ConfigCreateQuery", "CLogSettings",
                                "DBBack", "DBRestore", "DBOptimize", "Export_LDIF", "Import_LDIF"});
}
