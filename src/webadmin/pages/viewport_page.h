// Pages that show a long list one page at a time (the connections view and the log
// views): the position comes back in the request fields "CurrentFirst" and "ViewSize",
// the paging button in "Task"; every request reads the list again.
//
// Failure: a "StartingAt" that is not an item number shows message 195 with the range and
// keeps the typed text; a failed clearing shows "ldam.cat" message 67; a model exception
// shows the error part. Positions and sizes are clamped: a view size that is not positive
// is 15, one above kMaxViewSize is kMaxViewSize, and no position arithmetic overflows.
#pragma once

#include <memory>
#include <string>

#include "html_data.h"
#include "managed_page.h"

class LDAViewportCMDHD : public LDAManageCMDHD {
 public:
  static constexpr long long kDefaultViewSize = 15;
  static constexpr long long kMaxViewSize = 1000;

  LDAViewportCMDHD(CGIEnvironment& request, const LDAStatus& status,
                   const std::string& taskSelections, const std::string& workArea);
  ~LDAViewportCMDHD() override;
  std::string asDebugInfo() const override { return "LDAViewportCMDHD"; }

  // Preconditions, position, optional clearing, paging, the rows, the page.
  void defaultMethod(LDADoc& document, const std::string& token) override;
  void submit(LDADoc& document, const std::string& token) override;
  void prompt() override {}
  bool preConditionsMet() override { return true; }
  bool dataRetrievedFromBackingStore() override { return true; }
  // Reads "Task", "CurrentFirst", "StartingAt" and "ViewSize"; always true.
  bool validRequestDataRetrievedFromPlist() override;
  // The base's parts, then the paging values and "Table".
  void putEssentials(LDADoc& document, const std::string& token) override;

  // With "ClearItems": clears and turns the task into "Refresh"; false (and message 67)
  // when the clearing failed. Any other task: true.
  virtual bool clearItemsRequestedAndRequestCompletedSuccessfully();
  virtual bool itemsClearedSuccessfully() { return true; }
  virtual void initSnapshotCreationInfo();
  // Sets the item count.
  virtual void initItemsCount() { itemCount_ = 0; }
  // The task of a request that names none: the page the view opens on, the one with the
  // newest items (the last page of a list in the order things happened).
  virtual const char* openingTask() const { return "DisplayLastPage"; }

  const std::string& task() const { return task_; }
  long long first() const { return first_; }
  long long viewSize() const { return viewSize_; }
  long long itemCount() const { return itemCount_; }
  long long itemsShown() const { return itemsShown_; }
  bool startingAtError() const { return startingAtError_; }

 protected:
  // The last item number of the page: first + view size - 1, at most the item count.
  long long lastShown() const;

  std::string task_;
  long long first_ = 0;
  std::string startingAtText_;
  bool startingAtError_ = false;
  long long viewSize_ = 0;
  std::string timeText_;
  std::string dateText_;
  long long itemCount_ = 0;
  long long itemsShown_ = 0;
  std::unique_ptr<HTMLData> items_;

 private:
  void page();
  // The first item of the page that ends on the last item.
  long long lastPageFirst() const;
};

// The server's current connections (action "ConnectionsView"), sorted by client.
class LDAConnectionsViewCMDHD : public LDAViewportCMDHD {
 public:
  LDAConnectionsViewCMDHD(CGIEnvironment& request, const LDAStatus& status);
  std::string asDebugInfo() const override { return "LDAConnectionsViewCMDHD"; }

  bool preConditionsMet() override { return serverIsRunning(); }
  void initItemsCount() override;
  bool dataRetrievedFromBackingStore() override;
};

// Orders two connection rows by their first member as text: 0, 1 or -1.
int sortFn(const HTMLContainerObject& a, const HTMLContainerObject& b);
