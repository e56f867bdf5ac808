// The task classes: one per kind of long-running work. Each fixes its id (which names its
// status and output files), its three flags (requires restart, cancelable, cancel is
// dangerous), the program taskrunner starts from the home's bin directory (a shell script
// of that directory in debug mode, <home>/etc/dirweb.dbg present), its run parameters,
// the fields kept in the status record between requests, and the tasks that must not be
// active while it starts. The three server tasks run nothing; they let the other tasks
// see a server that is starting or stopping as an active task.
//
// Constructors read the status file once; the start and stop tasks ask the server's run
// status (the model's LDAPError when the server administration library fails).
#pragma once

#include <memory>
#include <string>

#include "long_running_task.h"

// Holds the choices for a database set-up as plain values. The setters only store what they are
// given, without checking or normalising it, so the caller has to settle the values before it
// starts the task.
class LDA_Cfg_DB_Task : public LDALongRunningTask {
 public:
  // Creating the object reads the status record as it stands at that moment. An object that
  // outlives other requests can therefore be stale, which is why the submit path of the pages
  // calls refresh_state before it decides anything.
  LDA_Cfg_DB_Task();
  std::string asDebugInfo() const override { return "LDA_Cfg_DB_Task"; }
  bool is_blocked() override;
  void init_values_from_data() override;
  void init_values_to_defaults() override;
  void clear_values() override;
  void assign_run_params() override;
  std::string get_task_cmd(int debug) const override;
  std::string get_task_run_parms() const override;
  std::string get_task_redirect_output_parm(const std::string& file) const override;

  int getUseDefaultDatabaseFlag() const { return useDefaultDatabase_; }
  void setUseDefaultDatabaseFlag(int flag) { useDefaultDatabase_ = flag; }
  int getBackupDatabaseFlag() const { return backupDatabase_; }
  void setBackupDatabaseFlag(int flag) { backupDatabase_ = flag; }
  std::string getBackupDirectory() const { return backupDirectory_; }
  void setBackupDirectory(const std::string& path) { backupDirectory_ = path; }
  int getCreateDirectoryIfNeededFlag() const { return createDirectory_; }
  void setCreateDirectoryIfNeededFlag(int flag) { createDirectory_ = flag; }
  std::string getDbInstance() const { return dbInstance_; }
  void setDbInstance(const std::string& value) { dbInstance_ = value; }
  std::string getDbAlias() const { return dbAlias_; }
  void setDbAlias(const std::string& value) { dbAlias_ = value; }
  std::string getDbAdmin() const { return dbAdmin_; }
  void setDbAdmin(const std::string& value) { dbAdmin_ = value; }
  std::string getDbAdminPassword() const { return dbAdminPassword_; }
  void setDbAdminPassword(const std::string& value) { dbAdminPassword_ = value; }
  std::string getFsPath() const { return fsPath_; }
  void setFsPath(const std::string& value) { fsPath_ = value; }
  int getCreateUTF8DbFlag() const { return createUtf8_; }
  void setCreateUTF8DbFlag(int flag) { createUtf8_ = flag; }

 private:
  // The flags are ints that hold 0 or 1, and start as 0, so a choice nobody set counts as No.
  int useDefaultDatabase_ = 0;
  int backupDatabase_ = 0;
  std::string backupDirectory_;
  int createDirectory_ = 0;
  std::string dbInstance_;
  std::string dbAlias_;
  std::string dbAdmin_;
  std::string dbAdminPassword_;
  std::string fsPath_;
  int createUtf8_ = 0;
};

// Import and export share the file field.
class LDA_LDIF_File_Task : public LDALongRunningTask {
 public:
  using LDALongRunningTask::LDALongRunningTask;
  // The three hooks deal with the path alone. A derived class with a further field has to override
  // them, as the export does, or that field would be neither loaded, cleared nor passed on.
  void init_values_from_data() override;
  void clear_values() override;
  void assign_run_params() override;
  // Import and export name the output file with an upper-case -W, while backup, restore and
  // optimisation use -w and the change log -t. The letter belongs to the program that is started,
  // so these overrides cannot be merged into one.
  std::string get_task_redirect_output_parm(const std::string& file) const override {
    return "-W " + file;
  }
  // During a request this is first the normalised name as typed, so that a refused form can show
  // it again. For an import, or an export to a new file, the resolved path replaces it once that
  // path is accepted.
  std::string getPathAndFileName() const { return pathAndFileName_; }
  void setPathAndFileName(const std::string& path) { pathAndFileName_ = path; }

 protected:
  std::string pathAndFileName_;
};

// Adds no field of its own, so it takes loading, clearing and parameter assignment from the shared
// base and supplies just its defaults, command and run parameters.
class LDA_Import_LDIF_Task : public LDA_LDIF_File_Task {
 public:
  LDA_Import_LDIF_Task();
  std::string asDebugInfo() const override { return "LDA_Import_LDIF_Task"; }
  bool is_blocked() override;
  // The shared file base leaves the defaults alone, so import and export each set their own.
  void init_values_to_defaults() override;
  std::string get_task_cmd(int debug) const override;
  std::string get_task_run_parms() const override;
};

// Has a second field beside the path, the replace flag, and therefore overrides the load, clear
// and assign hooks that the import inherits unchanged.
class LDA_Export_LDIF_Task : public LDA_LDIF_File_Task {
 public:
  LDA_Export_LDIF_Task();
  std::string asDebugInfo() const override { return "LDA_Export_LDIF_Task"; }
  bool is_blocked() override;
  void init_values_from_data() override;
  void init_values_to_defaults() override;
  void clear_values() override;
  void assign_run_params() override;
  std::string get_task_cmd(int debug) const override;
  std::string get_task_run_parms() const override;
  int getReplaceIfExistsFlag() const { return replaceIfExists_; }
  void setReplaceIfExistsFlag(int flag) { replaceIfExists_ = flag; }

 private:
  // With 0 the page refuses a name that already exists; with 1 it lets the export replace a plain
  // data file.
  int replaceIfExists_ = 0;
};

// Backup and restore share the backup directory field and the output option.
class LDA_Backup_Directory_Task : public LDALongRunningTask {
 public:
  using LDALongRunningTask::LDALongRunningTask;
  void init_values_from_data() override;
  void init_values_to_defaults() override;
  // Clears the one field of this level. Backup and restore override it again because each adds a
  // flag that would otherwise keep its old value.
  void clear_values() override { backupDirectory_.clear(); }
  void assign_run_params() override;
  // The backup uses these parameters as they are; the restore overrides them, having its own
  // choice to pass on.
  std::string get_task_run_parms() const override;
  std::string get_task_redirect_output_parm(const std::string& file) const override {
    return "-w " + file;
  }
  std::string getBackupDirectory() const { return backupDirectory_; }
  void setBackupDirectory(const std::string& path) { backupDirectory_ = path; }

 protected:
  std::string backupDirectory_;
};

class LDA_Backup_DB_Task : public LDA_Backup_Directory_Task {
 public:
  LDA_Backup_DB_Task();
  std::string asDebugInfo() const override { return "LDA_Backup_DB_Task"; }
  bool is_blocked() override;
  void init_values_from_data() override;
  void init_values_to_defaults() override;
  void clear_values() override;
  void assign_run_params() override;
  std::string get_task_cmd(int debug) const override;
  int getCreateDirectoryIfNeededFlag() const { return createDirectory_; }
  void setCreateDirectoryIfNeededFlag(int flag) { createDirectory_ = flag; }

 private:
  // Acted on by the page, which makes the folder before the task starts. The class has no run
  // parameters of its own that would carry the flag to the program.
  int createDirectory_ = 0;
};

class LDA_Restore_DB_Task : public LDA_Backup_Directory_Task {
 public:
  LDA_Restore_DB_Task();
  std::string asDebugInfo() const override { return "LDA_Restore_DB_Task"; }
  bool is_blocked() override;
  void init_values_from_data() override;
  void init_values_to_defaults() override;
  void clear_values() override;
  void assign_run_params() override;
  std::string get_task_cmd(int debug) const override;
  std::string get_task_run_parms() const override;
  int getRestoreDataOnlyFlag() const { return dataOnly_; }
  void setRestoreDataOnlyFlag(int flag) { dataOnly_ = flag; }

 private:
  // Also picks the description on the page: 1 gives message 105, 0 gives message 104.
  int dataOnly_ = 0;
};

// Has no fields, so the value hooks and run parameters stay those of the base class; just the
// command, the blocking rule and the output option differ.
class LDA_Optimize_DB_Task : public LDALongRunningTask {
 public:
  LDA_Optimize_DB_Task();
  std::string asDebugInfo() const override { return "LDA_Optimize_DB_Task"; }
  bool is_blocked() override;
  std::string get_task_cmd(int debug) const override;
  std::string get_task_redirect_output_parm(const std::string& file) const override {
    return "-w " + file;
  }
};

class LDA_Cfg_ChangeLog_Task : public LDALongRunningTask {
 public:
  LDA_Cfg_ChangeLog_Task();
  std::string asDebugInfo() const override { return "LDA_Cfg_ChangeLog_Task"; }
  bool is_blocked() override;
  void init_values_from_data() override;
  void init_values_to_defaults() override;
  void clear_values() override;
  void assign_run_params() override;
  std::string get_task_cmd(int debug) const override;
  std::string get_task_run_parms() const override;
  std::string get_task_redirect_output_parm(const std::string& file) const override {
    return "-t " + file;
  }
  int getEnableFlag() const { return enable_; }
  void setEnableFlag(int flag) { enable_ = flag; }
  int getMaxLogEntries() const { return maxLogEntries_; }
  void setMaxLogEntries(int count) { maxLogEntries_ = count; }

 private:
  int enable_ = 0;
  // The page sets this only when the log is to be on: 0 when no limit is wanted, otherwise the
  // number typed, up to 2147483647. When the log is turned off the page leaves it untouched.
  int maxLogEntries_ = 0;
};

// Overrides both get_state and is_active, because callers ask them separately: the pages read the
// state first and then test for activity, and the two answers have to fit together.
class LDA_Start_Server_Task : public LDALongRunningTask {
 public:
  LDA_Start_Server_Task();
  std::string asDebugInfo() const override { return "LDA_Start_Server_Task"; }
  bool is_blocked() override;
  unsigned char get_state() override;
  bool is_active() override;
};

class LDA_Stop_Server_Task : public LDALongRunningTask {
 public:
  LDA_Stop_Server_Task();
  std::string asDebugInfo() const override { return "LDA_Stop_Server_Task"; }
  bool is_blocked() override;
  unsigned char get_state() override;
  bool is_active() override;
};

// Unlike the start and stop tasks, it keeps get_state and is_active of the base class, so its
// activity is judged in the same way as that of a task with a program.
class LDA_Restart_Server_Task : public LDALongRunningTask {
 public:
  LDA_Restart_Server_Task();
  std::string asDebugInfo() const override { return "LDA_Restart_Server_Task"; }
  bool is_blocked() override;
  // Passes straight through to the base class, as the restart has no program of its own to name.
  std::string get_task_cmd(int debug) const override {
    return LDALongRunningTask::get_task_cmd(debug);
  }
};

// A fresh task object for the id ("SvrStarting", "DBBack", ...); nullptr for another id.
std::unique_ptr<LDALongRunningTask> lda_make_task(const std::string& id);
