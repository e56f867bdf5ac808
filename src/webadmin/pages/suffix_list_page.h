// The suffix list page: the store's suffixes in sorted order, the system suffixes as fixed
// rows, a note on those that hold directory data, one suffix to add and any number to
// remove in one submission ("AddItem", "RemoveList").
//
// A removal of a suffix whose database holds entries (counted whether or not the server
// runs) is carried out only with "ConfirmRemove=Yes"; without it the answer names each
// such suffix with its count (message 331) and offers the confirmation.
//
// Failure: a model error of the change is shown in the status block and the page is built
// again from the request (the suffix to add and the checked boxes kept). A submission that
// names a system suffix for removal is refused whole.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "html_data.h"
#include "managed_page.h"

class LDASfxListCMDHD : public LDAManageCMDHD {
 public:
  LDASfxListCMDHD(CGIEnvironment& request, const LDAStatus& status);
  ~LDASfxListCMDHD() override;
  std::string asDebugInfo() const override { return "LDASfxListCMDHD"; }

  // The table; message 134 when there are no suffixes.
  void prompt() override;
  // The submission: the addition first, then the removals in request order.
  bool isValid(LDADoc& document, const std::string& token) override;
  // "AddItem" stripped and every "RemoveList" value; the base's is not run.
  void getEssentials() override;
  // The base's parts, then "AddItem", "Table", "RunStatus", "RemovableCount" and
  // "ConfirmNeeded".
  void putEssentials(LDADoc& document, const std::string& token) override;
  // Reads the suffixes and the run state and builds the table.
  virtual void setEssentialData();

  int removableCount() const { return removableCount_; }

 private:
  // Whether a suffix to remove holds entries, each named in the status; sets
  // confirmationAsked_.
  bool removalNeedsConfirmation();

  std::unique_ptr<HTMLContainer> table_;
  int removableCount_ = 0;
  int serverRunning_ = 1;
  std::string suffixToAdd_;
  std::vector<std::string> suffixesToRemove_;
  bool removalConfirmed_ = false;
  bool confirmationAsked_ = false;
};
