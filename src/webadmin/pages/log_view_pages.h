// The error log view (action "ELogView") and the audit log view (action "ALogView"): a
// log's lines, one row each and unchanged, paged like every list view; "ClearItems"
// empties the error log (the audit log keeps its lines). A log whose file lies outside
// the installation home is never opened: the page shows message 95 naming the home.
//
// The log is read once a request: the count, the paging and the rows share the text read,
// and only the rows shown are copied out of it. Of a log larger than kLogSizeLimit only the
// newest part is read, and the page says so (message 333). A log that cannot be read is
// said in the status, and the page keeps its buttons: the log can still be cleared.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "logs.h"
#include "viewport_page.h"

class LDALogViewCMDHD : public LDAViewportCMDHD {
 public:
  LDALogViewCMDHD(CGIEnvironment& request, const LDAStatus& status,
                  const std::string& taskSelections, const std::string& workArea);
  std::string asDebugInfo() const override { return "LDALogViewCMDHD"; }

  void initItemsCount() override;
  // Clears the log; false without a log or on a model error.
  bool itemsClearedSuccessfully() override;
  // The rows of the page; model errors pass on.
  bool dataRetrievedFromBackingStore() override;

  // Sets the log (none here).
  virtual void initLog() {}
  // Whether the path names a file inside the installation home: "/..." lies below it,
  // anything else must be the home or below it once made canonical, and none of the
  // installation's own files but the log's (kind) default file. Outside: the notice page
  // with message 95.
  virtual int isLocatedWithinInstallTree(const std::string& path, lda::model::LogKind kind);

 protected:
  LDALog* log_ = nullptr;

 private:
  // The log's text, read on first use after the last clearing.
  const LDALogText& text();
  std::optional<LDALogText> text_;
  bool readFailureShown_ = false;
  bool olderPartShown_ = false;
};

class LDAELogViewCMDHD : public LDALogViewCMDHD {
 public:
  LDAELogViewCMDHD(CGIEnvironment& request, const LDAStatus& status);
  std::string asDebugInfo() const override { return "LDAELogViewCMDHD"; }
  void initLog() override { log_ = LDAErrorLog::theErrorLog(); }
  // The error log path of the configuration file lies inside the home.
  bool preConditionsMet() override;
  // The error log is shown newest first: it opens on its first page.
  const char* openingTask() const override { return "DisplayFirstPage"; }
};

class LDAALogViewCMDHD : public LDALogViewCMDHD {
 public:
  LDAALogViewCMDHD(CGIEnvironment& request, const LDAStatus& status);
  std::string asDebugInfo() const override { return "LDAALogViewCMDHD"; }
  void initLog() override { log_ = LDAAuditLog::theAuditLog(); }
  // The server runs and the audit log path of its settings lies inside the home.
  bool preConditionsMet() override;
};
