// The database configuration wizard and the configuration task page. While the server is
// stopped the wizard asks, one step a request, how the directory's store is to be set up:
// keep or create the default database ("ldapquarn"), or use an existing one given by
// instance, alias, administrator and password; back up the current database first or
// not; for a new database, where it goes. Its last step hands the answers to the
// configuration task (LDA_Cfg_DB_Task), which runs the configuration program detached,
// and shows that task's page, LDA_Config_DB_CMDHD.
//
// The two call each other: every wizard step first builds the task page, which answers
// the request itself while the server runs or the task is not ready or is blocked; a
// ready task's page shows the wizard's first step.
//
// The answers travel from step to step as hidden fields of the step templates, and are
// written back as text. The existing database's password travels only in the last step's
// own form: no template writes it back, and it goes from the request to the task, which
// keeps it off command lines and out of the status file once the runner has it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "task_pages.h"

// The configuration task's page; it has no row of its own in the action table (its
// action name is the wizard's first step).
class LDA_Config_DB_CMDHD : public LDALongRunTaskCMDHD {
 public:
  explicit LDA_Config_DB_CMDHD(CGIEnvironment& request);
  std::string asDebugInfo() const override { return "LDA_Config_DB_CMDHD"; }
  bool preConditionsMet() override;
  // A ready task: the wizard's questions are due; its first step answers.
  void verifiedReadyDefaultMethod(LDADoc& document, const std::string& token) override;
  void verifiedReadySubmit(LDADoc& document, const std::string& token) override;
  std::string getTailoredTaskDescription() override;

  LDA_Cfg_DB_Task& configTask() { return *configTask_; }

 private:
  void showWizard(LDADoc& document, const std::string& token);
  LDA_Cfg_DB_Task* configTask_;
};

class LDAConfigWizard : public LDACMDHD {
 public:
  LDAConfigWizard(CGIEnvironment& request, const unsigned int& step, const std::string& text,
                  const std::string& templateName, const LDAStatus& status);
  ~LDAConfigWizard() override;
  std::string asDebugInfo() const override { return "LDAConfigWizard"; }

  void command(LDADoc& document, const std::string& token) override;
  void defaultMethod(LDADoc& document, const std::string& token) override;

  virtual void getEssentials();
  virtual void putEssentials(LDADoc& document, const std::string& token);
  // Each returns non-zero when it has built the answer, 0 when the step is to be shown
  // again.
  virtual int Submit_Btn(LDADoc& document, const std::string& token);
  virtual int No_Btn(LDADoc& document, const std::string& token);
  virtual int Back_Btn(LDADoc& document, const std::string& token);
  virtual int Cancel_Btn(LDADoc& document, const std::string& token);
  virtual int submit_LongRunningConfigDBTask(LDADoc& document, const std::string& token);

  LDAStatus& status() { return status_; }
  unsigned step() const { return step_; }
  const std::string& templateName() const { return template_; }
  const std::string& buttonLabel() const { return buttonLabel_; }
  LDADoc* workAreaDocument() const { return workArea_.get(); }
  LDADoc* frameDocument() const { return frame_.get(); }
  // The answer of that name ("" for a name that is not one).
  std::string answer(const std::string& name) const;

  // The request fields that carry the answers from step to step.
  static const std::vector<std::string>& answerNames();

 protected:
  // The step that answers: made with a fresh status block, or this one's when keepStatus.
  enum class Step { createQuery, defaultQuery, backup, createNew, createExisting };
  int goTo(Step step, LDADoc& document, const std::string& token, bool keepStatus = false);
  // The request field, blanks stripped (answers and passwords).
  std::string field(const std::string& name) const;
  void setAnswer(const std::string& name, const std::string& value);
  // A value of the work area (replacing one of the same name).
  void putValue(const std::string& name, const std::string& value);
  int buttonMessage(unsigned emptyLabelMessage);

  std::string buttonLabel_;
  LDAStatus status_;
  unsigned step_;
  std::string helpContext_;
  std::string template_;
  std::unique_ptr<LDADoc> workArea_;
  std::vector<std::pair<std::string, std::string>> answers_;
  int error_ = 0;
  std::unique_ptr<LDADoc> frame_;
};

class LDAConfigCreateQ : public LDAConfigWizard {
 public:
  LDAConfigCreateQ(CGIEnvironment& request, const LDAStatus& status);
  std::string asDebugInfo() const override { return "LDAConfigCreateQ"; }
  // The first display: the answers the configuration task keeps.
  void defaultMethod(LDADoc& document, const std::string& token) override;
  void putEssentials(LDADoc& document, const std::string& token) override;
  int Submit_Btn(LDADoc& document, const std::string& token) override;
};

class LDAConfigDefaultQ : public LDAConfigWizard {
 public:
  LDAConfigDefaultQ(CGIEnvironment& request, const LDAStatus& status);
  std::string asDebugInfo() const override { return "LDAConfigDefaultQ"; }
  void putEssentials(LDADoc& document, const std::string& token) override;
  int Submit_Btn(LDADoc& document, const std::string& token) override;
  int Back_Btn(LDADoc& document, const std::string& token) override;
};

class LDAConfigBackup : public LDAConfigWizard {
 public:
  LDAConfigBackup(CGIEnvironment& request, const LDAStatus& status);
  std::string asDebugInfo() const override { return "LDAConfigBackup"; }
  void putEssentials(LDADoc& document, const std::string& token) override;
  int Submit_Btn(LDADoc& document, const std::string& token) override;
  int Back_Btn(LDADoc& document, const std::string& token) override;

 private:
  std::string ldifFileName_;
  bool backupAsked_ = false;
};

class LDAConfigCreateN : public LDAConfigWizard {
 public:
  LDAConfigCreateN(CGIEnvironment& request, const LDAStatus& status);
  std::string asDebugInfo() const override { return "LDAConfigCreateN"; }
  // The places that can hold a database, as a list; none: "ldac_cn_NT0.htm".
  void putEssentials(LDADoc& document, const std::string& token) override;
  int Submit_Btn(LDADoc& document, const std::string& token) override;
  int Back_Btn(LDADoc& document, const std::string& token) override;
};

class LDAConfigCreateE : public LDAConfigWizard {
 public:
  LDAConfigCreateE(CGIEnvironment& request, const LDAStatus& status);
  std::string asDebugInfo() const override { return "LDAConfigCreateE"; }
  void getEssentials() override;
  int Submit_Btn(LDADoc& document, const std::string& token) override;
  int Back_Btn(LDADoc& document, const std::string& token) override;

 private:
  std::string password1_;
  std::string password2_;
};

namespace lda::wizard {

// The places a database can go (slapd_get_NT_local_drives with room for 80 MB), in the
// library's order; empty when there is none.
std::vector<std::string> localDrives();

}  // namespace lda::wizard
