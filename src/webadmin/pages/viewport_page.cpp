/*
 * Shows a long list one page at a time, working the position out anew from the request's fields.
 * defaultMethod() drives it: the request yields a task, a first item and a view size, a requested
 * clearing runs, page() moves the first item, a new count pulls it back into the list, and
 * dataRetrievedFromBackingStore() fills items_ with rows first_ to lastShown(). The rows depend on
 * itemCount_, so initItemsCount() has to run before them. putEssentials() writes position and size
 * into the page, for the next request to bring back.
 */
#include "viewport_page.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <ctime>
#include <optional>

#include "server.h"
#include "srvadmin.h"
#include "web_trace.h"

namespace {

// A whole decimal number (an optional sign and digits); nullopt for anything else and
// for a value that does not fit.
std::optional<long long> decimal(const std::string& text) {
  long long value = 0;
  const char* end = text.data() + text.size();
  const char* begin = text.data();
  // from_chars takes a minus sign but no plus, so a leading plus is stepped over: "+7" gives 7.
  // The text must also be used up, so "12a" is refused although 12 could be read from it.
  if (begin != end && *begin == '+') ++begin;
  auto [stop, error] = std::from_chars(begin, end, value);
  if (begin == end || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

bool allDigits(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Digits that decimal() cannot read can only be too large, so they get the maximum and not the
// default: "40" stays 40, "5000" gives 1000, "-3" and "abc" give 15.
long long viewSizeOf(const std::string& text) {
  std::optional<long long> size = decimal(text);
  if (!size && allDigits(text)) return LDAViewportCMDHD::kMaxViewSize;  // too large to read
  if (!size || *size <= 0) return LDAViewportCMDHD::kDefaultViewSize;
  return std::min(*size, LDAViewportCMDHD::kMaxViewSize);
}

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string localTime(const char* format) {
  char buffer[256] = {};
  // Zero is taken as success here, unlike std::strftime, where it means that nothing was written;
  // a failure gives an empty text.
  if (slapd_strftime(buffer, sizeof buffer, format, std::time(nullptr)) != 0) return "";
  return buffer;
}

// One connection as a row: client, bound name, state, operations started and completed.
class LDAConContainerObject : public HTMLContainerObject {
 public:
  // The texts are fetched when the row is built, and the state selects its message by offset:
  // state 2 shows message 38.
  explicit LDAConContainerObject(const LDAConnection& connection)
      : HTMLContainerObject(""),
        first_(connection.firstText()),
        second_(connection.secondText()),
        state_(HTMLMessageText(36 + connection.state(), "dirweb.cat")),
        firstCounter_(std::to_string(connection.firstCounter())),
        secondCounter_(std::to_string(connection.secondCounter())) {}
  HTMLContainerObject* clone() const override { return new LDAConContainerObject(*this); }
  std::string asDebugInfo() const override { return "LDAConContainerObject"; }

  std::string first_, second_, state_, firstCounter_, secondCounter_;
};

}  // namespace

// ---- LDAViewportCMDHD --------------------------------------------------------------

LDAViewportCMDHD::LDAViewportCMDHD(CGIEnvironment& request, const LDAStatus& status,
                                   const std::string& taskSelections, const std::string& workArea)
    : LDAManageCMDHD(request, status, taskSelections, workArea, "", "", "", "", "lda__ma.htm") {}

LDAViewportCMDHD::~LDAViewportCMDHD() = default;

bool LDAViewportCMDHD::validRequestDataRetrievedFromPlist() {
  webtrace::Scope scope("LDAViewportCMDHD::validRequestDataRetrievedFromPlist()");
  LDAManageCMDHD::getEssentials();
  task_ = request_.value("Task");
  if (task_.empty()) task_ = openingTask();
  const std::string current = request_.value("CurrentFirst");
  first_ = 1;
  if (!current.empty()) {
    std::optional<long long> number = decimal(current);
    if (number) {
      first_ = *number;
    } else {
      // An unreadable position raises the same flag as a bad "StartingAt", so message 195 is
      // shown; first_ keeps the 1 set above.
      startingAtError_ = true;
    }
  }
  if (task_ == "DisplayStartingAt") {
    startingAtText_ = request_.value("StartingAt");
    // 0 stands for anything that is not a whole number within reach.
    const long long number = allDigits(startingAtText_) ? decimal(startingAtText_).value_or(0) : 0;
    // The number is checked against a count taken now, as the list may have changed since the page
    // was sent. With 40 items, "0", "41" and "abc" set the error flag and leave first_ where
    // "CurrentFirst" put it.
    initItemsCount();
    if (number < 1 || number > itemCount_) {
      startingAtError_ = true;
    } else if (!startingAtError_) {
      first_ = number;
    }
  } else {
    startingAtText_ = std::to_string(std::max(first_, 1LL));
  }
  if (first_ < 1) first_ = 1;
  viewSize_ = viewSizeOf(request_.value("ViewSize"));
  initSnapshotCreationInfo();
  return true;
}

void LDAViewportCMDHD::initSnapshotCreationInfo() {
  dateText_ = localTime("%x");
  timeText_ = localTime("%X");
}

bool LDAViewportCMDHD::clearItemsRequestedAndRequestCompletedSuccessfully() {
  if (task_ != "ClearItems") return true;
  if (itemsClearedSuccessfully()) {
    // Under this name page() leaves first_ alone, and defaultMethod() then fits it to the new
    // count: an emptied list gives 1.
    task_ = "Refresh";
    return true;
  }
  status_.add(HTMLMessageText(67, "ldam.cat"), LDAStatus::warning);
  return false;
}

// Pages are not aligned to multiples of the view size: 40 items at 15 a page give 26, so the last
// page is a full one. A shorter list gives 1.
long long LDAViewportCMDHD::lastPageFirst() const {
  return std::max(itemCount_ - viewSize_ + 1, 1LL);
}

long long LDAViewportCMDHD::lastShown() const {
  // The comparison comes before the addition so that the sum cannot overflow. First item 31 at 15
  // a page gives 45, cut to 40 in a list of 40.
  const long long last = first_ > LLONG_MAX - viewSize_ ? LLONG_MAX : first_ + viewSize_ - 1;
  return std::min(last, itemCount_);
}

// Moves by a whole view from wherever the page stands: from 26 at 15 a page, going back gives 11
// and then 1. The lower end is held here, the upper end by defaultMethod() after a new count. A
// task not named here, such as "Refresh", leaves the position as it is.
void LDAViewportCMDHD::page() {
  if (task_ == "DisplayFirstPage") {
    first_ = 1;
  } else if (task_ == "DisplayPrevPage") {
    first_ = std::max(first_ - viewSize_, 1LL);
  } else if (task_ == "DisplayLastPage") {
    initItemsCount();
    if (itemCount_ > 0) first_ = lastPageFirst();
  } else if (task_ == "DisplayNextPage") {
    if (first_ <= LLONG_MAX - viewSize_) first_ += viewSize_;
  }
}

void LDAViewportCMDHD::defaultMethod(LDADoc& document, const std::string& token) {
  webtrace::Scope scope("LDAViewportCMDHD::defaultMethod(LDADoc&,const IString&)");
  try {
    getEssentials();
    if (!preConditionsMet()) {
      preConditionsFailed_ = true;
    } else {
      validRequestDataRetrievedFromPlist();
      if (clearItemsRequestedAndRequestCompletedSuccessfully()) {
        page();
        if (!startingAtError_) {
          initItemsCount();
          // Paging on, or a list that has shrunk, can leave first_ past the end; the last page is
          // shown then. With 40 items at 15 a page, the next page after 31 would start at 46 and
          // becomes 26.
          if (first_ > itemCount_) first_ = lastPageFirst();
        }
        dataRetrievedFromBackingStore();
        if (!startingAtError_) {
          setPromptMsg();
        } else {
          status_.add(HTMLMessageText(195, "dirweb.cat", "1", std::to_string(itemCount_)),
                      LDAStatus::warning);
        }
      }
    }
  } catch (LDAException& exception) {
    stdError(exception);
  }
  // Stands after the try block so that failed preconditions, a failed clearing and an LDAException
  // still end in a page.
  buildDoc(document, token);
}

void LDAViewportCMDHD::submit(LDADoc& document, const std::string& token) {
  defaultMethod(document, token);
}

void LDAViewportCMDHD::putEssentials(LDADoc& document, const std::string& token) {
  LDAManageCMDHD::putEssentials(document, token);
  if (!workArea_ || preConditionsFailed_) return;
  const std::string count = std::to_string(itemCount_);
  std::size_t width = count.size();
  // Without "ms" in the browser's identification, in either case, the width is at least 5: a count
  // of 42 gives 5, otherwise 2.
  if (lowered(CGIEnvironment::variable("HTTP_USER_AGENT")).find("ms") == std::string::npos) {
    width = std::max<std::size_t>(width, 5);
  }
  addTextValue(*workArea_, "ItemCount", count);
  addTextValue(*workArea_, "ItemCountWidth", std::to_string(width));
  // first_ is still 0 when an exception came before the fields were read; the next request needs a
  // usable position.
  addTextValue(*workArea_, "CurrentFirst", std::to_string(first_ == 0 ? 1 : first_));
  addTextValue(*workArea_, "StartingAt",
               startingAtError_ ? startingAtText_ : std::to_string(first_));
  addTextValue(*workArea_, "ViewSize", std::to_string(viewSize_));
  addTextValue(*workArea_, "WhenGeneratedMsg",
               HTMLMessageText(200, "dirweb.cat", timeText_, dateText_));
  std::string description;
  if (itemCount_ == 0) {
    description = HTMLMessageText(197, "dirweb.cat");
  } else if (itemCount_ == 1) {
    description = HTMLMessageText(198, "dirweb.cat");
  } else if (itemCount_ <= viewSize_) {
    description = HTMLMessageText(199, "dirweb.cat", std::to_string(first_), count);
  } else {
    // The end of the range comes from the rows really built, so it agrees with the table: first
    // item 26 with 15 rows reads 26 to 40.
    description = HTMLMessageText(196, "dirweb.cat", std::to_string(first_),
                                  std::to_string(first_ + itemsShown_ - 1), count);
  }
  addTextValue(*workArea_, "ViewportDesc", description);
  addTextValue(*workArea_, "MoreUp", first_ > 1 ? "Yes" : "No");
  addTextValue(*workArea_, "MoreDown", itemCount_ >= viewSize_ ? "Yes" : "No");
  if (itemCount_ != 0 && items_) {
    workArea_->add(items_.get());
  } else {
    addTextValue(*workArea_, "Table", HTMLMessageText(194, "dirweb.cat"));
  }
}

// ---- LDAConnectionsViewCMDHD -------------------------------------------------------

LDAConnectionsViewCMDHD::LDAConnectionsViewCMDHD(CGIEnvironment& request, const LDAStatus& status)
    : LDAViewportCMDHD(request, status, "ldatstat.htm", "ConnectionsView.htm") {}

void LDAConnectionsViewCMDHD::initItemsCount() {
  itemCount_ = static_cast<long long>(LDAServer::theServer()->getConnections().size());
}

bool LDAConnectionsViewCMDHD::dataRetrievedFromBackingStore() {
  webtrace::Scope scope("LDAConnectionsViewCMDHD::dataRetrievedFromBackingStore()");
  auto table = std::make_unique<HTMLContainer>("Table", "name", HTMLContainer::noSelection, 1,
                                               sortFn, 1, 0, 1);
  using Row = LDAConContainerObject;
  // Pairs the message number of each heading with the row member shown under it; the order here is
  // the order in which the columns are added.
  const std::pair<unsigned, std::string Row::*> columns[] = {
      {35, &Row::first_},        {31, &Row::second_},        {30, &Row::state_},
      {34, &Row::firstCounter_}, {33, &Row::secondCounter_},
  };
  for (const auto& [heading, member] : columns) {
    table->addColumn(HTMLContainer::textMember, HTMLContainer::textOf<Row>(member),
                     HTMLMessageText(heading, "dirweb.cat"), HTMLTableData::noVAlign,
                     HTMLTableData::center);
  }
  itemsShown_ = 0;
  try {
    const LDAServer::Connections& connections = LDAServer::theServer()->getConnections();
    if (connections.empty()) status_.add(HTMLMessageText(32, "dirweb.cat"), LDAStatus::information);
    const long long last = lastShown();
    long long position = 0;
    for (const auto& entry : connections) {
      ++position;
      // Positions count from 1. With first_ at 26 and last at 40 the loop passes over 25 entries,
      // adds 15 and stops.
      if (position < first_) continue;
      if (position > last) break;
      const Row row(entry.second);
      table->addObject(&row);
      ++itemsShown_;
    }
  } catch (const LDAException&) {
    // The page shows what was built.
  }
  // Handed over after the catch, so the rows added before an exception still reach
  // putEssentials().
  items_ = std::move(table);
  return true;
}

int sortFn(const HTMLContainerObject& a, const HTMLContainerObject& b) {
  const auto& left = static_cast<const LDAConContainerObject&>(a).first_;
  const auto& right = static_cast<const LDAConContainerObject&>(b).first_;
  if (left == right) return 0;
  return left > right ? 1 : -1;
}
