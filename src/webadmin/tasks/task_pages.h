// The task pages: start a long-running task, watch it while it runs, cancel it, read its
// output when it has ended, clear its results, and go on to the server restart page when
// the task asks for it. LDALongRunTaskCMDHD chooses on every request one of four page
// states from its task's state: prompt (ready), running (active; the frame refreshes
// itself), ended (results or none) and blocked (another task is active). Its subclasses
// add the task's fields, checks and description.
//
// Every form of these pages posts. Values that came from the request are echoed as text.
// A start holds the tasks lock from the look at the other tasks until the runner is
// started, so two starts at once give one run.
#pragma once

#include <memory>
#include <string>

#include "managed_page.h"
#include "task_classes.h"

class LDALongRunTaskCMDHD : public LDAManageCMDHD {
 public:
  // Owns the task.
  LDALongRunTaskCMDHD(CGIEnvironment& request, const std::string& actionName,
                      const std::string& workArea, const LDAStatus& status,
                      const std::string& otherTaskSelections, LDALongRunningTask* task,
                      const std::string& workAreaTitle, const std::string& subTask,
                      const std::string& subTaskTitle);
  ~LDALongRunTaskCMDHD() override;
  std::string asDebugInfo() const override { return "LDALongRunTaskCMDHD"; }

  void command(LDADoc& document, const std::string& token) override;
  void defaultMethod(LDADoc& document, const std::string& token) override;
  void submit(LDADoc& document, const std::string& token) override;
  // A "Cancel" on a running task cancels it (isReady); on a ready one it shows the prompt.
  void cancel(LDADoc& document, const std::string& token) override;
  bool dataRetrievedFromBackingStore() override { return true; }
  bool requestProcessedSuccessfully() override;
  void putDocumentSubstitutionVariables() override;

  virtual void verifiedReadyDefaultMethod(LDADoc& document, const std::string& token);
  virtual void verifiedReadySubmit(LDADoc& document, const std::string& token);
  virtual void determineHowInvoked();
  virtual bool isReady();
  virtual void putTaskPromptSubstitutionVariables() {}
  virtual void add_output_text_as_HTML_Select();
  virtual void putTaskRunningSubstitutionVariables();
  virtual void putTaskEndedSubstitutionVariables();
  virtual void putTaskBlockedSubstitutionVariables();
  virtual std::string getTailoredTaskDescription() = 0;
  // The message of a run that ended well.
  virtual std::string endedWellMessage();

  const std::string& howInvoked() const { return howInvoked_; }
  bool restartAfterwards() const { return restartAfterwards_; }
  LDALongRunningTask& task() { return *task_; }
  // The refresh interval after a request whose "millisecs" field is the text.
  static unsigned long nextRefreshInterval(const std::string& millisecs);

 protected:
  // A work-area value.
  void putValue(const std::string& name, const std::string& value);
  // The request field, blanks stripped at both ends.
  std::string field(const std::string& name) const;
  void setTaskRunningTemplates();

  std::string actionName_;
  std::unique_ptr<LDALongRunningTask> task_;
  std::string howInvoked_ = "Link";
  std::string defaultValue_;
  bool restartAfterwards_ = false;
  bool buildPage_ = true;

 private:
  void serve(LDADoc& document, const std::string& token, bool submitting);
  void handOverToRestart(LDADoc& document, const std::string& token);
};

class LDA_Import_LDIF_CMDHD : public LDALongRunTaskCMDHD {
 public:
  explicit LDA_Import_LDIF_CMDHD(CGIEnvironment& request);
  std::string asDebugInfo() const override { return "LDA_Import_LDIF_CMDHD"; }
  bool preConditionsMet() override;
  bool validRequestDataRetrievedFromPlist() override;
  void putTaskPromptSubstitutionVariables() override;
  std::string getTailoredTaskDescription() override;

 private:
  LDA_Import_LDIF_Task* importTask_;
};

class LDA_Export_LDIF_CMDHD : public LDALongRunTaskCMDHD {
 public:
  explicit LDA_Export_LDIF_CMDHD(CGIEnvironment& request);
  std::string asDebugInfo() const override { return "LDA_Export_LDIF_CMDHD"; }
  bool preConditionsMet() override;
  bool validRequestDataRetrievedFromPlist() override;
  void putTaskPromptSubstitutionVariables() override;
  std::string getTailoredTaskDescription() override;

 private:
  bool existingFileReplaced(const std::string& path);
  bool newFileCreatable(const std::string& path);
  LDA_Export_LDIF_Task* exportTask_;
};

class LDA_Backup_DB_CMDHD : public LDALongRunTaskCMDHD {
 public:
  explicit LDA_Backup_DB_CMDHD(CGIEnvironment& request);
  std::string asDebugInfo() const override { return "LDA_Backup_DB_CMDHD"; }
  bool preConditionsMet() override;
  bool validRequestDataRetrievedFromPlist() override;
  bool requestProcessedSuccessfully() override;
  void putTaskPromptSubstitutionVariables() override;
  std::string getTailoredTaskDescription() override;

 private:
  LDA_Backup_DB_Task* backupTask_;
};

class LDA_Restore_DB_CMDHD : public LDALongRunTaskCMDHD {
 public:
  explicit LDA_Restore_DB_CMDHD(CGIEnvironment& request);
  std::string asDebugInfo() const override { return "LDA_Restore_DB_CMDHD"; }
  bool preConditionsMet() override;
  bool validRequestDataRetrievedFromPlist() override;
  void putTaskPromptSubstitutionVariables() override;
  std::string getTailoredTaskDescription() override;

 private:
  LDA_Restore_DB_Task* restoreTask_;
};

class LDA_Optimize_DB_CMDHD : public LDALongRunTaskCMDHD {
 public:
  explicit LDA_Optimize_DB_CMDHD(CGIEnvironment& request);
  std::string asDebugInfo() const override { return "LDA_Optimize_DB_CMDHD"; }
  bool preConditionsMet() override;
  std::string getTailoredTaskDescription() override;
};

class LDA_Cfg_ChangeLog_CMDHD : public LDALongRunTaskCMDHD {
 public:
  explicit LDA_Cfg_ChangeLog_CMDHD(CGIEnvironment& request);
  std::string asDebugInfo() const override { return "LDA_Cfg_ChangeLog_CMDHD"; }
  bool preConditionsMet() override;
  bool dataRetrievedFromBackingStore() override;
  bool validRequestDataRetrievedFromPlist() override;
  bool requestProcessedSuccessfully() override;
  void putTaskPromptSubstitutionVariables() override;
  std::string getTailoredTaskDescription() override;
  // Both say the managed server does not use the change log.
  std::string endedWellMessage() override;
  void setProcessedSuccessfullyMsg() override;

 private:
  bool changeLogEnabled();

  LDA_Cfg_ChangeLog_Task* changeLogTask_;
  int requestedEnable_ = 0;
  std::string requestedSize_ = "0";
};

// ---- file names of the request (import, export, backup, restore) ----
namespace lda::tasks {

// "/x" names x below the home; any other name is taken relative to the home; one
// trailing "/" goes.
void normalize_filename(std::string& name);
// The canonical path when it exists inside the home (nullopt-like "" otherwise).
std::string existing_path_in_home(const std::string& path);
// The canonical path of a file that need not exist yet but whose directory does, inside
// the home; "" otherwise.
std::string new_path_in_home(const std::string& path);
// Creates the directory and its missing parents (0700); false when it could not be made
// or turns out to be one of the installation's own.
bool mkdir_with_subdirs(const std::string& path);
bool is_directory_with_rw_access(const std::string& path);
// A backup or restore folder field as a path: an absolute name as it stands (so the home's
// own full path is valid too), a relative one below the home. Unlike a file field, a
// leading "/" does not mean "below the home": a backup belongs outside it.
std::string backup_folder_path(const std::string& field);
// The backup folder field, checked: empty: message 41; the home, one of its own folders
// or a folder that holds them: 241; missing (and not to be made): 44; not a directory:
// 42; not readable (and writable, forWriting) by the console's user: 330 with the owner
// and mode. Each returns "". Otherwise the canonical folder (exists true), or the path of
// a missing one to be made (mayCreate; exists false).
std::string checked_backup_directory(LDAStatus& status, const std::string& field, bool mayCreate,
                                     bool forWriting, bool& exists);

}  // namespace lda::tasks
