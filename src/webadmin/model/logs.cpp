/*
 * Reads, clears and configures the server's logs, with one path check in front of each read and
 * clear. A path goes through checkedFile, which yields a canonical file, yields nothing when there
 * is nothing to read, or throws. The audit log is then read straight from the file into a buffer
 * with views over it, while the error log is fetched as a list the srvadmin library owns. Both end
 * up in an LDALogText, which hides the difference and must outlive the views taken from it. One
 * instance of each log is made on first use and kept.
 */
#include "logs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>
#include <utility>

#include "home.h"
#include "installation_files.h"
#include "message_text.h"
#include "secure_file.h"
#include "srvadmin.h"
#include "web_trace.h"
#include "wellknown.h"

namespace {

// The refusal of a log path outside the home: an LDAPError with the log views' text.
class LogOutsideHome : public LDAPError {
 public:
  explicit LogOutsideHome(const std::string& home)
      : LDAPError(95, HTMLMessageText(95, "dirweb.cat", home)) {}
};

// Returned by reference so that the accessor can fill the pointer and resetForTesting can empty
// it.
std::unique_ptr<LDAErrorLog>& errorLogSingleton() {
  static std::unique_ptr<LDAErrorLog> log;
  return log;
}

std::unique_ptr<LDAAuditLog>& auditLogSingleton() {
  static std::unique_ptr<LDAAuditLog> log;
  return log;
}

// Lines as std::getline gives them (no empty last line after a final newline), without a
// carriage return at their end.
std::vector<std::string_view> splitLines(std::string_view text) {
  // For example "a\r\nb\n" gives "a" and "b", and "a\n\nb" gives three lines with an empty one
  // between. The views point into the caller's text, which has to stay in place.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    // Without a newline left, end is npos and substr takes the rest, so an unterminated last line
    // still counts.
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

// Copies each line, so the strings outlive the text they came from.
void appendLines(const LDALogText& text, std::vector<std::string>& lines) {
  lines.reserve(lines.size() + text.size());
  for (std::size_t i = 0; i < text.size(); ++i) lines.emplace_back(text[i]);
}

}  // namespace

// ---- LDALogText ----------------------------------------------------------------------

LDALogText::LDALogText(LDALogText&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      array_(std::exchange(other.array_, nullptr)),
      bytes_(std::move(other.bytes_)),
      views_(std::move(other.views_)),
      count_(std::exchange(other.count_, 0)),
      olderBytes_(std::exchange(other.olderBytes_, 0)),
      fileBytes_(std::exchange(other.fileBytes_, 0)) {}

// What this object holds is given back first, or the library's list would leak when handle_ is
// overwritten. The self check matters because release() would otherwise destroy the very text
// being moved.
LDALogText& LDALogText::operator=(LDALogText&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, nullptr);
    array_ = std::exchange(other.array_, nullptr);
    bytes_ = std::move(other.bytes_);
    views_ = std::move(other.views_);
    count_ = std::exchange(other.count_, 0);
    olderBytes_ = std::exchange(other.olderBytes_, 0);
    fileBytes_ = std::exchange(other.fileBytes_, 0);
  }
  return *this;
}

std::string_view LDALogText::operator[](std::size_t index) const {
  if (handle_ == nullptr) return views_[index];
  // The library's array is oldest first, so with three lines index 0 reads array_[2] and index 2
  // reads array_[0].
  const char* line = array_[count_ - 1 - index];  // newest first
  return line != nullptr ? std::string_view(line) : std::string_view();
}

int LDALogText::release() {
  // The views into bytes_ go with it: a released text is empty.
  views_.clear();
  // The byte figures are left alone here, so olderBytes() and fileBytes() still answer after a
  // release.
  bytes_.reset();
  count_ = 0;
  array_ = nullptr;
  if (handle_ == nullptr) return 0;
  // The handle is cleared as it is handed over, so a second call, such as the destructor's, finds
  // none and returns 0 instead of freeing twice.
  return slapd_free_errors(std::exchange(handle_, nullptr));
}

// ---- LDALog --------------------------------------------------------------------------

std::optional<std::string> LDALog::locateWithinHome(const std::string& path,
                                                    lda::model::LogKind kind) {
  std::string home = lda::installation_home(lda::HomeKey::server);
  // The ownership tests below work on the path this yields, not on the text the caller gave.
  auto file = lda::new_path_within(home, lda::resolve_home_path(path, home));
  if (file && lda::model::is_installation_own_path(*file) &&
      !lda::model::is_log_own_file(*file, kind))
    return std::nullopt;
  // What is there must be a file: the server cannot write a folder, and a view of a FIFO
  // would wait for a writer.
  struct stat st;
  // A failing stat is no refusal: a log that has not been written yet is acceptable.
  if (file && ::stat(file->c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return std::nullopt;
  return file;
}

void LDALog::refuseOutsideHome(const char* function) {
  LDA_THROW(LogOutsideHome(lda::installation_home(lda::HomeKey::server)), function);
}

std::optional<std::string> LDALog::checkedFile(const std::string& path, lda::model::LogKind kind,
                                               const char* function) {
  // An empty path is not refused, which lets readErrorLog go on to ask the library when no path is
  // known.
  if (path.empty()) return std::nullopt;
  std::optional<std::string> file = locateWithinHome(path, kind);
  if (file) return file;
  // A path whose directory does not exist names no file: nothing to read or clear.
  std::string resolved = lda::resolve_home_path(path, lda::HomeKey::server);
  // Keeps the last slash: "/a/logs/x.log" gives "/a/logs/". With no slash, npos + 1 wraps to 0 and
  // the directory is empty, which leads to the refusal.
  std::string directory = resolved.substr(0, resolved.find_last_of('/') + 1);
  struct stat st;
  // Only ENOENT counts as "no such file"; a directory that exists, or fails for another reason,
  // means locateWithinHome turned the path down and the refusal stands.
  if (!directory.empty() && stat(directory.c_str(), &st) != 0 && errno == ENOENT)
    return std::nullopt;
  refuseOutsideHome(function);
}

LDALogText LDALog::readLog() {
  webtrace::Scope scope("LDALog::readLog()");
  LDALogText text;
  if (path_.empty()) return text;
  std::optional<std::string> file =
      checkedFile(path_, lda::model::LogKind::audit, "LDALog::readLog()");
  if (!file) return text;
  std::ifstream in(*file, std::ios::binary);
  if (!in) return text;  // unreadable: no lines, as for a missing file
  in.seekg(0, std::ios::end);
  const long long size = static_cast<long long>(in.tellg());
  // A file 25 bytes over the limit is read from offset 25; one at or below the limit is read from
  // 0.
  const long long from = size > kLogSizeLimit ? size - kLogSizeLimit : 0;
  std::string bytes(static_cast<std::size_t>(size - from), '\0');
  in.seekg(from);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Fewer bytes than asked for may arrive if the file shrank after it was measured; the unread
  // zero bytes are cut off.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  // If the window opens with "tail\nnext\n", find gives 4 and five bytes go, leaving "next\n". The
  // dropped piece is not added to olderBytes_.
  if (from > 0) bytes.erase(0, std::min(bytes.size(), bytes.find('\n') + 1));  // a part line
  text.olderBytes_ = from;
  text.fileBytes_ = size;
  // The bytes must reach their final place before they are split, since the views would otherwise
  // point into the local string.
  text.bytes_ = std::make_unique<const std::string>(std::move(bytes));
  text.views_ = splitLines(*text.bytes_);
  text.count_ = text.views_.size();
  return text;
}

void LDALog::getLog(std::vector<std::string>& lines) {
  webtrace::Scope scope("LDALog::getLog(IEqualitySequence<IString>&)");
  // The temporary text lives until the end of this statement, long enough for its lines to be
  // copied.
  appendLines(readLog(), lines);
}

void LDALog::clearLog() {}

// ---- LDAErrorLog -----------------------------------------------------------------------

LDAErrorLog* LDAErrorLog::theErrorLog() {
  auto& log = errorLogSingleton();
  // Plain new, because the constructor is private and std::make_unique could not call it.
  if (!log) log.reset(new LDAErrorLog());
  return log.get();
}

// Pointers handed out earlier by theErrorLog() dangle after this.
void LDAErrorLog::resetForTesting() { errorLogSingleton().reset(); }

namespace {
// The error log's path as the library has it, for the home check only: a library that has
// none to tell leaves the reading to the library itself.
std::string errorLogPathForCheck() {
  char buffer[4096] = {};
  if (slapd_get_log_paths(SLAPD_LOG_ERROR, buffer, sizeof buffer) != 0) return {};
  return buffer;
}
}  // namespace

LDALogText LDAErrorLog::readErrorLog() {
  webtrace::Scope scope("LDAErrorLog::readErrorLog()");
  const std::optional<std::string> file = checkedFile(
      errorLogPathForCheck(), lda::model::LogKind::error, "LDAErrorLog::readErrorLog()");
  LDALogText text;
  struct stat st;
  // The library reports no sizes through this call, so they are taken from the file beforehand;
  // without a checked file both stay 0.
  if (file && stat(file->c_str(), &st) == 0) {
    text.fileBytes_ = st.st_size;
    text.olderBytes_ = st.st_size > kLogSizeLimit ? st.st_size - kLogSizeLimit : 0;
  }
  int count = 0;
  webtrace::write("slapd_read_error_log");
  // The list goes directly into text, so its destructor gives back whatever handle was set if a
  // check below throws.
  int rc = slapd_read_error_log(&text.handle_, &count, &text.array_);
  if (rc == SLAPD_ERRLOG_MISSING) LDA_THROW(LDAPAPIError2(70), "LDAErrorLog::readErrorLog()");
  checkResult("slapd_read_error_log", rc);
  text.count_ = count > 0 ? static_cast<std::size_t>(count) : 0;
  return text;
}

void LDAErrorLog::getErrorLog(std::vector<std::string>& lines) {
  webtrace::Scope scope("LDAErrorLog::getErrorLog(IEqualitySequence<IString>&)");
  LDALogText text = readErrorLog();
  appendLines(text, lines);
  // Released by hand because the destructor would discard the result; by then the lines have
  // already been appended.
  checkResult("slapd_free_errors", text.release());
}

void LDAErrorLog::clearErrorLog() {
  webtrace::Scope scope("LDAErrorLog::clearErrorLog()");
  // Called only for its refusal, the result being unused: slapd_log_clear takes no path and works
  // on the library's own.
  checkedFile(errorLogPathForCheck(), lda::model::LogKind::error, "LDAErrorLog::clearErrorLog()");
  checkResult("slapd_log_clear", slapd_log_clear());
}

// Asks the library each time and refreshes path_. It hides the base class's getPath, which is not
// virtual, so a call through an LDALog pointer returns the stored path_ instead.
std::string LDAErrorLog::getPath() {
  webtrace::Scope scope("LDAErrorLog::getPath()");
  char buffer[4096] = {};
  checkResult("slapd_get_log_paths", slapd_get_log_paths(SLAPD_LOG_ERROR, buffer, sizeof buffer));
  path_ = buffer;
  return path_;
}

void LDAErrorLog::setPath(const std::string& path) {
  webtrace::Scope scope("LDAErrorLog::setPath(const IString&)");
  checkResult("slapd_set_log_paths", slapd_set_log_paths(SLAPD_LOG_ERROR, path.c_str()));
  // Reached only when the library accepted the path, so a failed change leaves the old one stored.
  path_ = path;
}

LDAErrorLog::Level LDAErrorLog::getLevel() {
  webtrace::Scope scope("LDAErrorLog::getLevel()");
  // Starts outside the known range, so a value the library never filled in ends in the default
  // case.
  int level = -1;
  checkResult("slapd_get_log_level", slapd_get_log_level(&level));
  switch (level) {
    case 0:
      return low;
    case 1:
      return medium;
    case 2:
      return high;
    default:
      LDA_THROW(IInvalidParameter("The error log level " + std::to_string(level) + " is unknown."),
                "LDAErrorLog::getLevel()");
  }
}

void LDAErrorLog::setLevel(Level level) {
  webtrace::Scope scope("LDAErrorLog::setLevel(LDAErrorLog::Level)");
  // An enum can carry any cast number, so the range is checked before the shift to the library's
  // scale, where high (3) is sent as 2.
  if (level != low && level != medium && level != high)
    LDA_THROW(IInvalidParameter("The error log level " + std::to_string(static_cast<int>(level)) +
                                " is unknown."),
              "LDAErrorLog::setLevel(LDAErrorLog::Level)");
  checkResult("slapd_set_log_level", slapd_set_log_level(static_cast<int>(level) - 1));
}

// ---- LDAAuditLog -----------------------------------------------------------------------

LDAAuditLog::LDAAuditLog(const std::string& settingValue) : LDALog(pathOf(settingValue)) {}

// Static because the constructor needs it to build the base class argument, before the object
// itself exists.
std::string LDAAuditLog::pathOf(const std::string& settingValue) {
  return lda::resolve_home_path(settingValue, lda::HomeKey::server);
}

LDAAuditLog* LDAAuditLog::theAuditLog() {
  auto& log = auditLogSingleton();
  if (!log) {
    webtrace::Scope scope("LDAAuditLog::theAuditLog()");
    std::unique_ptr<LDAWellKnownDirEntry> settings = wellknown::make(wellknown::kAudit);
    settings->retrieve_attributes_from_ldap();
    // Assigned only after the settings were read, so an exception leaves the singleton empty. Once
    // made, the log keeps this path until resetForTesting.
    log = std::make_unique<LDAAuditLog>(settings->get_attribute_value("zorvex-auditlog", ""));
  }
  return log.get();
}

void LDAAuditLog::resetForTesting() { auditLogSingleton().reset(); }
