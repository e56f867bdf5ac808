/*
 * Shows a server log as a table of lines and decides beforehand whether its file may be opened.
 * The preconditions of each view fetch the configured path and either accept it or turn the page
 * into a notice. After that the count and the table both go through text(), which keeps what it
 * read in text_ until a clearing drops it. The derived views supply the log through initLog, which
 * is called when log_ is still null.
 */
#include "log_view_pages.h"

#include <sys/stat.h>

#include "home.h"
#include "web_trace.h"
#include "wellknown.h"

namespace {

// A row: the log line as one text cell.
class LogLine : public HTMLContainerObject {
 public:
  // The base gets an empty key, since the table is built without selection and its rows need no
  // key.
  explicit LogLine(std::string line) : HTMLContainerObject(""), line_(std::move(line)) {}
  HTMLContainerObject* clone() const override { return new LogLine(*this); }
  std::string asDebugInfo() const override { return "LogLine"; }

  std::string line_;
};

// The first value of an attribute of a well-known entry, empty when absent.
std::string settingOf(const char* dn, int road, int presence, const std::string& attribute) {
  LDAWellKnownDirEntry entry(dn, road, presence, "");
  entry.retrieve_attributes_from_ldap();
  return entry.get_attribute_value(attribute, "");
}

}  // namespace

// ---- LDALogViewCMDHD ---------------------------------------------------------------

LDALogViewCMDHD::LDALogViewCMDHD(CGIEnvironment& request, const LDAStatus& status,
                                 const std::string& taskSelections, const std::string& workArea)
    : LDAViewportCMDHD(request, status, taskSelections, workArea) {}

// Returns the kept text when there is one. The flags beside it outlive a clearing, so a second
// read in the same request does not add the same message again.
const LDALogText& LDALogViewCMDHD::text() {
  if (text_) return *text_;
  try {
    text_ = log_->readLog();
  } catch (const LDAException& exception) {
    // Said in the status; the view stays, with its Clear button.
    text_.emplace();
    // The empty text set just before counts as read, so later calls return it at once and do not
    // try the log again.
    if (!readFailureShown_) status_.add(exception);
    readFailureShown_ = true;
    return *text_;
  }
  if (text_->olderBytes() > 0 && !olderPartShown_) {
    constexpr long long kMB = 1024 * 1024;
    // Both sizes are whole megabytes, rounded down: a file of 7864320 bytes, which is 7.5 MB, is
    // given as 7.
    status_.add(HTMLMessageText(333, "dirweb.cat", std::to_string(text_->fileBytes() / kMB),
                                std::to_string(kLogSizeLimit / kMB)),
                LDAStatus::information);
    olderPartShown_ = true;
  }
  return *text_;
}

void LDALogViewCMDHD::initItemsCount() {
  if (!log_) initLog();
  if (log_) itemCount_ = static_cast<long long>(text().size());
}

bool LDALogViewCMDHD::itemsClearedSuccessfully() {
  try {
    if (!log_) initLog();
    if (!log_) return false;
    log_->clearLog();
    // Without this the next call of text() would return the lines from before the clearing.
    text_.reset();
    return true;
  } catch (const LDAException&) {
    return false;
  }
}

bool LDALogViewCMDHD::dataRetrievedFromBackingStore() {
  webtrace::Scope scope("LDALogViewCMDHD::dataRetrievedFromBackingStore()");
  if (!log_) initLog();
  // Having no log is not an error: items_ and the count stay as they were.
  if (!log_) return true;
  const LDALogText& all = text();
  itemCount_ = static_cast<long long>(all.size());
  auto table = std::make_unique<HTMLContainer>("Table", "name", HTMLContainer::noSelection, 1,
                                               nullptr, 1, 0, 1);
  table->addColumn(HTMLContainer::textMember, HTMLContainer::textOf<LogLine>(&LogLine::line_), "",
                   HTMLTableData::noVAlign, HTMLTableData::noHAlign);
  itemsShown_ = 0;
  const long long last = lastShown();
  // Line numbers start at 1 and the text's index at 0. With first_ 21 and last 40, the entries 20
  // to 39 are copied and itemsShown_ ends at 20.
  for (long long number = first_; number <= last; ++number) {
    const LogLine row(std::string(all[static_cast<std::size_t>(number - 1)]));
    table->addObject(&row);
    ++itemsShown_;
  }
  items_ = std::move(table);
  return true;
}

int LDALogViewCMDHD::isLocatedWithinInstallTree(const std::string& path, lda::model::LogKind kind) {
  const std::string home = lda::installation_home(lda::HomeKey::server);
  // Made canonical first: "/../x" or home + "/../x" must not pass on their first letters.
  if (!path.empty() && LDALog::locateWithinHome(path, kind)) return 1;
  // The notice takes the place of the work area, and the two other templates are emptied so that
  // no log buttons appear beside it.
  workAreaTemplate_ = "lda_msg.htm";
  subTaskTemplate_.clear();
  taskSelectionsTemplate_.clear();
  preconditionMessage_ = std::make_unique<HTMLMessageText>(95, "dirweb.cat", home);
  return 0;
}

// ---- the two views -----------------------------------------------------------------

LDAELogViewCMDHD::LDAELogViewCMDHD(CGIEnvironment& request, const LDAStatus& status)
    : LDALogViewCMDHD(request, status, "ldatelog.htm", "ELogView.htm") {}

bool LDAELogViewCMDHD::preConditionsMet() {
  return isLocatedWithinInstallTree(
             settingOf(wellknown::kConfiguration, LDADirEntry::overConfigurationFile,
                       LDADirEntry::alwaysPresent, "zorvex-slapdErrorLog"),
             lda::model::LogKind::error) != 0;
}

LDAALogViewCMDHD::LDAALogViewCMDHD(CGIEnvironment& request, const LDAStatus& status)
    : LDALogViewCMDHD(request, status, "ldatalog.htm", "ALogView.htm") {}

bool LDAALogViewCMDHD::preConditionsMet() {
  // The audit settings are read over LDAP, so the run state is asked before settingOf.
  if (!serverIsRunning()) return false;
  constexpr int kNoSuchObject = 32;
  try {
    const std::string setting = settingOf(wellknown::kAudit, LDADirEntry::overLDAP,
                                          LDADirEntry::createdWhenAbsent, "zorvex-auditlog");
    // The notice with message 95 is already set up here, and going on would replace it with
    // message 233.
    if (isLocatedWithinInstallTree(setting, lda::model::LogKind::audit) == 0) return false;
    struct stat file;
    if (stat(LDAAuditLog::pathOf(setting).c_str(), &file) == 0) return true;
  } catch (const LDAPAPIError2& error) {
    // A missing settings entry leads to the same notice as a missing file. Other LDAP errors pass
    // on to the caller.
    if (error.resultCode() != kNoSuchObject) throw;
  }
  // No audit settings yet, or no log written under them: that is said plainly.
  workAreaTemplate_ = "lda_msg.htm";
  subTaskTemplate_.clear();
  taskSelectionsTemplate_.clear();
  preconditionMessage_ = std::make_unique<HTMLMessageText>(233, "dirweb.cat");
  return false;
}
