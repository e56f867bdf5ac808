// The base of the administration pages (35 of dirweb's actions). It fixes a page's shape
// (a frame template with the status block and up to four parts: task selections, task
// work area, sub-task work area, other task selections), the order of the steps of a
// first display (defaultMethod) and of a change (submit), the precondition tests that
// replace the work area by a notice, the change of the one configuration entry a
// settings page edits, and the copies between request fields, page values and entry
// attributes. Subclasses override the steps; each has a default here.
//
// Failure: a model exception (LDAException) in a step becomes a status message of
// severity 3 and the error part "lda_err.htm" (stdError); the page is still written.
// Other exceptions from prompt, getEssentials or isValid reach the main program.
#pragma once

#include <memory>
#include <string>

#include "cmd_handler.h"
#include "message_text.h"
#include "model.h"
#include "status.h"
#include "wellknown.h"

// The saved message with, beside it, the note that the managed server does not use the
// setting (setting: the dirweb.cat text that names it) and where it does take effect.
std::string savedButNotServed(const std::string& saved, unsigned setting);

class LDAManageCMDHD : public LDACMDHD {
 public:
  // Templates that are empty mean that the page has no such part.
  LDAManageCMDHD(CGIEnvironment& request, const LDAStatus& status,
                 const std::string& taskSelections, const std::string& workArea,
                 const std::string& workAreaTitle, const std::string& subTask,
                 const std::string& subTaskTitle, const std::string& otherTaskSelections,
                 const std::string& frame);
  ~LDAManageCMDHD() override;
  std::string asDebugInfo() const override { return "LDAManageCMDHD"; }

  // The first display: getEssentials, preConditionsMet, prompt (model exceptions to
  // stdError), then buildDoc.
  void defaultMethod(LDADoc& document, const std::string& token) override;
  // A change: getEssentials and isValid (which carries out the change and builds the
  // page when it succeeds); a model exception is reported and the page built; a false
  // isValid shows the page again through defaultMethod.
  void submit(LDADoc& document, const std::string& token) override;

  // ---- the steps, in slot order ----
  virtual void prompt();
  virtual bool isValid(LDADoc& document, const std::string& token);
  virtual void getEssentials();
  virtual void putEssentials(LDADoc& document, const std::string& token);
  virtual bool preConditionsMet();
  virtual void retrieveRelevantDirEntryAttributes();
  virtual bool dataRetrievedFromBackingStore();
  virtual bool validRequestDataRetrievedFromPlist();
  virtual void setPListMappingError(IException exception);
  virtual bool requestProcessedSuccessfully();
  virtual bool backingStoreEntriesSuccessfullyUpdated();
  virtual bool backingStoreEntriesSuccessfullyAdded();
  virtual bool backingStoreEntriesSuccessfullyDeleted();
  virtual bool copiesOfBackingStoreDataSuccessfullyRefreshed();
  virtual void setPromptMsg();
  virtual void setProcessedSuccessfullyMsg();
  virtual void putDocumentSubstitutionVariables();
  virtual void putFailedPreConditionSubstitutionVariables();
  virtual bool attrSpecificMsgAddedToStatus(std::string attribute, CFGAPIError error);
  virtual bool serverIsRunning();
  virtual bool serverIsNotRunning();
  virtual bool databaseIsConfigured();
  virtual bool serverSupportsSSL();
  virtual bool serverIsMasterOrPeer();
  virtual bool actionIsNotBlocked();

  // ---- for subclasses ----
  // Assembles the page: the parts, the status block, and the frame into the document.
  void buildDoc(LDADoc& document, const std::string& token);
  // Reports the exception on the page and puts "lda_err.htm" in the sub-task area when
  // the page has one, else in the work area.
  void stdError(LDAException& exception);

  // Entry attribute to work-area value (nothing without an entry or a work area).
  void setDocValueFromDirEntry(std::string field, std::string attribute, std::string fallback);
  void setMappedIntDocValueFromDirEntry(std::string field, std::string attribute, int number,
                                        std::string ifEqual, std::string otherwise);
  void setMappedPairDocValueFromDirEntry(std::string field, std::string attribute,
                                         std::string attributeA, std::string attributeB,
                                         std::string pageA, std::string pageB);
  // Request field to entry attribute (nothing without an entry).
  void setPListValueToDirEntry(std::string field, std::string attribute, std::string fallback);
  void setMappedIntPListValueToDirEntry(std::string field, std::string attribute,
                                        std::string pageValue, int number, std::string unused,
                                        std::string secondField);
  void setMappedPairPListValueToDirEntry(std::string field, std::string attribute,
                                         std::string attributeA, std::string attributeB,
                                         std::string pageA, std::string pageB);
  // True (and message `number` of the catalogue, severity 2) when the field is absent,
  // empty or only blanks.
  bool mandatoryValueNotPresent(std::string field, unsigned long number, std::string catalogue);

  LDAStatus& status() { return status_; }
  bool failed() const { return failed_; }
  bool preConditionsFailed() const { return preConditionsFailed_; }
  bool entryExists() const { return entryExists_; }
  const std::string& workAreaTemplate() const { return workAreaTemplate_; }
  const std::string& subTaskTemplate() const { return subTaskTemplate_; }
  const std::string& taskSelectionsTemplate() const { return taskSelectionsTemplate_; }
  const std::string& workAreaTitle() const { return workAreaTitle_; }
  const std::string& cancelURL() const { return cancelURL_; }
  LDADoc* workAreaDocument() const { return workArea_.get(); }
  LDADoc* subTaskDocument() const { return subTask_.get(); }
  // The frame; once buildDoc has moved it into the page, the page's (valid while that
  // document lives).
  LDADoc* frameDocument() const { return frame_ ? frame_.get() : placedFrame_; }
  LDADoc* otherTaskSelectionsDocument() const { return otherTaskSelections_.get(); }
  LDADoc* taskSelectionsDocument() const { return taskSelections_.get(); }

 protected:
  LDAStatus status_;
  bool failed_ = false;
  std::unique_ptr<LDADoc> frame_;
  LDADoc* placedFrame_ = nullptr;  // the frame buildDoc moved into the page
  std::string frameTemplate_;
  std::unique_ptr<LDADoc> taskSelections_;
  std::string taskSelectionsTemplate_;
  std::unique_ptr<LDADoc> workArea_;
  std::string workAreaTemplate_;
  std::string workAreaTitle_;
  std::unique_ptr<LDADoc> subTask_;
  std::string subTaskTemplate_;
  std::string subTaskTitle_;
  std::unique_ptr<LDADoc> otherTaskSelections_;
  std::string otherTaskSelectionsTemplate_;
  std::string cancelURL_;
  std::unique_ptr<LDAWellKnownDirEntry> entry_;
  bool preConditionsFailed_ = false;
  std::unique_ptr<HTMLMessageText> preconditionMessage_;
  bool entryExists_ = false;
  bool deleteRequested_ = false;

 private:
  // True when the page has an entry; else message 67 of "ldam.cat" (severity 2).
  bool entryPresent();
  // The notice page of a failed precondition, with only the work area left.
  void noticeInsteadOfWorkArea(const std::string& notice);
  // The entry's first value of the attribute, stripped; raises the lookup's failure.
  std::string firstValue(const std::string& attribute) const;
};
