#include "logs.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <memory>

#include "home.h"
#include "message_text.h"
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

std::unique_ptr<LDAErrorLog>& errorLogSingleton() {
  static std::unique_ptr<LDAErrorLog> log;
  return log;
}

std::unique_ptr<LDAAuditLog>& auditLogSingleton() {
  static std::unique_ptr<LDAAuditLog> log;
  return log;
}

}  // namespace

// ---- LDALog --------------------------------------------------------------------------

std::optional<std::string> LDALog::locateWithinHome(const std::string& path) {
  std::string home = lda::installation_home(lda::HomeKey::server);
  return lda::new_path_within(home, lda::resolve_home_path(path, home));
}

void LDALog::refuseOutsideHome(const char* function) {
  LDA_THROW(LogOutsideHome(lda::installation_home(lda::HomeKey::server)), function);
}

std::optional<std::string> LDALog::checkedFile(const std::string& path, const char* function) {
  if (path.empty()) return std::nullopt;
  std::optional<std::string> file = locateWithinHome(path);
  if (file) return file;
  // A path whose directory does not exist names no file: nothing to read or clear.
  std::string resolved = lda::resolve_home_path(path, lda::HomeKey::server);
  std::string directory = resolved.substr(0, resolved.find_last_of('/') + 1);
  struct stat st;
  if (!directory.empty() && stat(directory.c_str(), &st) != 0 && errno == ENOENT)
    return std::nullopt;
  refuseOutsideHome(function);
}

void LDALog::getLog(std::vector<std::string>& lines) {
  webtrace::Scope scope("LDALog::getLog(IEqualitySequence<IString>&)");
  if (path_.empty()) return;
  std::optional<std::string> file =
      checkedFile(path_, "LDALog::getLog(IEqualitySequence<IString>&)");
  if (!file) return;
  struct stat st;
  if (stat(file->c_str(), &st) == 0 && st.st_size > kLogSizeLimit)
    LDA_THROW(LDAPAPIError2(70), "LDALog::getLog(IEqualitySequence<IString>&)");
  std::ifstream in(*file);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
}

void LDALog::clearLog() {}

// ---- LDAErrorLog -----------------------------------------------------------------------

LDAErrorLog* LDAErrorLog::theErrorLog() {
  auto& log = errorLogSingleton();
  if (!log) log.reset(new LDAErrorLog());
  return log.get();
}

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

void LDAErrorLog::getErrorLog(std::vector<std::string>& lines) {
  webtrace::Scope scope("LDAErrorLog::getErrorLog(IEqualitySequence<IString>&)");
  checkedFile(errorLogPathForCheck(), "LDAErrorLog::getErrorLog(IEqualitySequence<IString>&)");
  slapd_error_lines* handle = nullptr;
  int count = 0;
  char** array = nullptr;
  webtrace::write("slapd_read_error_log");
  int rc = slapd_read_error_log(&handle, &count, &array);
  if (rc == SLAPD_ERRLOG_MISSING)
    LDA_THROW(LDAPAPIError2(70), "LDAErrorLog::getErrorLog(IEqualitySequence<IString>&)");
  checkResult("slapd_read_error_log", rc);
  // Newest first: the library gives the lines in file order.
  lines.reserve(lines.size() + static_cast<std::size_t>(count));
  for (int i = count - 1; i >= 0; --i) lines.emplace_back(array[i] != nullptr ? array[i] : "");
  checkResult("slapd_free_errors", slapd_free_errors(handle));
}

void LDAErrorLog::clearErrorLog() {
  webtrace::Scope scope("LDAErrorLog::clearErrorLog()");
  checkedFile(errorLogPathForCheck(), "LDAErrorLog::clearErrorLog()");
  checkResult("slapd_log_clear", slapd_log_clear());
}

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
  path_ = path;
}

LDAErrorLog::Level LDAErrorLog::getLevel() {
  webtrace::Scope scope("LDAErrorLog::getLevel()");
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
  if (level != low && level != medium && level != high)
    LDA_THROW(IInvalidParameter("The error log level " + std::to_string(static_cast<int>(level)) +
                                " is unknown."),
              "LDAErrorLog::setLevel(LDAErrorLog::Level)");
  checkResult("slapd_set_log_level", slapd_set_log_level(static_cast<int>(level) - 1));
}

// ---- LDAAuditLog -----------------------------------------------------------------------

LDAAuditLog::LDAAuditLog(const std::string& settingValue) : LDALog(pathOf(settingValue)) {}

std::string LDAAuditLog::pathOf(const std::string& settingValue) {
  return lda::resolve_home_path(settingValue, lda::HomeKey::server);
}

LDAAuditLog* LDAAuditLog::theAuditLog() {
  auto& log = auditLogSingleton();
  if (!log) {
    webtrace::Scope scope("LDAAuditLog::theAuditLog()");
    std::unique_ptr<LDAWellKnownDirEntry> settings = wellknown::make(wellknown::kAudit);
    settings->retrieve_attributes_from_ldap();
    log = std::make_unique<LDAAuditLog>(settings->get_attribute_value("zorvex-auditlog", ""));
  }
  return log.get();
}

void LDAAuditLog::resetForTesting() { auditLogSingleton().reset(); }
