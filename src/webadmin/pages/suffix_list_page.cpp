#include "suffix_list_page.h"

#include <set>

#include "database.h"
#include "list_rows.h"
#include "server.h"
#include "web_trace.h"

namespace {

// The entries the suffix's database holds, counted from the server's database whether or
// not the server runs; -1 when they could not be counted (then the suffix is taken to
// hold data: a removal asks first).
long long servedEntries(const std::string& suffix) {
  try {
    return LDADatabase::theDatabase()->servedEntries(suffix);
  } catch (const IException&) {
    return -1;
  }
}

}  // namespace

LDASfxListCMDHD::LDASfxListCMDHD(CGIEnvironment& request, const LDAStatus& status)
    : LDAManageCMDHD(request, status, "lda_ap.htm", "SfxList.htm", "", "", "", "ldatssvr.htm",
                     "lda__ma.htm") {}

LDASfxListCMDHD::~LDASfxListCMDHD() = default;

void LDASfxListCMDHD::getEssentials() {
  webtrace::Scope scope("LDASfxListCMDHD::getEssentials()");
  suffixToAdd_ = strip_blanks(request_.value("AddItem"));
  suffixesToRemove_.clear();
  request_.value("RemoveList", suffixesToRemove_);
  removalConfirmed_ = request_.value("ConfirmRemove") == "Yes";
}

void LDASfxListCMDHD::setEssentialData() {
  webtrace::Scope scope("LDASfxListCMDHD::setEssentialData()");
  std::set<std::string> suffixes;
  LDADatabase::theDatabase()->getSuffixes(suffixes, true, false);
  serverRunning_ = LDAServer::theServer()->isRunning() ? 1 : 0;
  table_.reset();
  removableCount_ = 0;
  if (suffixes.empty()) return;
  table_ = std::make_unique<HTMLContainer>(listrows::makeTable(
      {HTMLMessageText(183, "dirweb.cat"), HTMLMessageText(178, "dirweb.cat"),
       HTMLMessageText(179, "dirweb.cat")},
      true));
  const std::string systemNote = HTMLMessageText(137, "dirweb.cat");
  const std::string dataNote = HTMLMessageText(131, "dirweb.cat");
  for (const std::string& suffix : suffixes) {
    LDASuffix entry(suffix);
    if (entry.is_system_suffix()) {
      listrows::addRow(*table_, suffix, systemNote, false, false);
      continue;
    }
    ++removableCount_;
    const bool holdsData = servedEntries(suffix) != 0;
    listrows::addRow(*table_, suffix, holdsData ? dataNote : listrows::kNoNote, true,
                     listrows::contains(suffixesToRemove_, suffix));
  }
}

void LDASfxListCMDHD::prompt() {
  setEssentialData();
  if (!table_) status_.add(HTMLMessageText(134, "dirweb.cat"), LDAStatus::information);
}

bool LDASfxListCMDHD::isValid(LDADoc& document, const std::string& token) {
  if (suffixToAdd_.empty() && suffixesToRemove_.empty()) {
    status_.add(HTMLMessageText(185, "dirweb.cat"), LDAStatus::warning);
    return false;
  }
  // The page offers no box for a system suffix; a request that names one is refused
  // before anything of it is done.
  for (const std::string& suffix : suffixesToRemove_) {
    if (LDASuffix(suffix).is_system_suffix()) {
      status_.add(HTMLMessageText(213, "dirweb.cat", suffix), LDAStatus::error);
      return false;
    }
  }
  // Checked before anything is written: the configuration must stay one the server starts
  // with, and every suffix on the page must be removable again. Counted in bytes, as the
  // message says.
  if (!suffixToAdd_.empty() && suffixToAdd_.size() > LDADatabase::kMaxSuffixLength) {
    status_.add(HTMLMessageText(244, "dirweb.cat", suffixToAdd_,
                                std::to_string(LDADatabase::kMaxSuffixLength)),
                LDAStatus::error);
    return false;
  }
  if (!suffixToAdd_.empty() && !LDADatabase::isWellFormedSuffix(suffixToAdd_)) {
    status_.add(HTMLMessageText(243, "dirweb.cat", suffixToAdd_), LDAStatus::error);
    return false;
  }
  if (!removalConfirmed_ && removalNeedsConfirmation()) {
    setEssentialData();
    buildDoc(document, token);
    return true;
  }
  try {
    if (!suffixToAdd_.empty()) {
      LDADatabase::theDatabase()->addSuffix(suffixToAdd_);
      suffixToAdd_.clear();
      status_.add(HTMLMessageText(132, "dirweb.cat"), LDAStatus::information);
    }
    if (!suffixesToRemove_.empty()) {
      for (const std::string& suffix : suffixesToRemove_) {
        LDADatabase::theDatabase()->removeSuffix(suffix);
      }
      status_.add(HTMLMessageText(132, "dirweb.cat"), LDAStatus::information);
      suffixesToRemove_.clear();
    }
    setEssentialData();
    buildDoc(document, token);
    return true;
  } catch (const LDAException& exception) {
    status_.add(exception);
    return false;
  }
}

// A suffix whose database holds entries is removed only when the request confirms it: the
// answer to the first Apply names each such suffix with its count and asks again, keeping
// the boxes checked.
bool LDASfxListCMDHD::removalNeedsConfirmation() {
  confirmationAsked_ = false;
  for (const std::string& suffix : suffixesToRemove_) {
    const long long entries = servedEntries(suffix);
    if (entries == 0) continue;
    confirmationAsked_ = true;
    status_.add(HTMLMessageText(331, "dirweb.cat", suffix,
                                entries < 0 ? std::string(HTMLMessageText(332, "dirweb.cat"))
                                            : std::to_string(entries)),
                LDAStatus::warning);
  }
  return confirmationAsked_;
}

void LDASfxListCMDHD::putEssentials(LDADoc& document, const std::string& token) {
  LDAManageCMDHD::putEssentials(document, token);
  if (!workArea_) return;
  addTextValue(*workArea_, "AddItem", suffixToAdd_);
  if (table_) workArea_->add(table_.get());
  addTextValue(*workArea_, "RunStatus", serverRunning_ == 1 ? "ON" : "OFF");
  addTextValue(*workArea_, "RemovableCount", std::to_string(removableCount_));
  addTextValue(*workArea_, "ConfirmNeeded", confirmationAsked_ ? "Yes" : "No");
}
