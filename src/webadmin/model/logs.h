// The server's error log and the audit log, as the log views and the logging settings
// page see them. Both are read in one piece as an LDALogText, whose lines are views into
// the text read (getLog copies them into strings for callers that keep them). Of a log over
// kLogSizeLimit bytes only the whole lines of its newest kLogSizeLimit bytes are read (the
// text says how much older text was left), so a view stays quick at any size.
//
// A log file is read only when it lies inside the installation home: its path ("/..."
// names a file below the home) is made canonical (every ".." and symbolic link resolved)
// and checked; a path that leads out of the home is refused with an LDAPError whose text
// is "dirweb.cat" message 95 naming the home (the message of the log views).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installation_files.h"
#include "model.h"
#include "srvadmin.h"

inline constexpr long long kLogSizeLimit = SLAPD_ERRLOG_READ_LIMIT;  // 10 MB

struct slapd_error_lines;

// A log as read once: the text and its lines, in the order a log view shows them (the
// error log newest first, the audit log in file order), each without its end of line
// (newline, and a carriage return before it). The views stay valid while the LDALogText
// lives; it owns the text (the library's list of the error log, given back when it goes)
// and is moved, never copied.
class LDALogText {
 public:
  LDALogText() = default;
  LDALogText(LDALogText&& other) noexcept;
  LDALogText& operator=(LDALogText&& other) noexcept;
  ~LDALogText() { release(); }

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The line at index, which is below size().
  std::string_view operator[](std::size_t index) const;

  // Gives the library's list back now; the library's result, 0 when none is held. The
  // text is empty afterwards.
  int release();
  // The bytes of the file before the part read: 0 when the whole log was read.
  long long olderBytes() const { return olderBytes_; }
  // The size of the file when it was read.
  long long fileBytes() const { return fileBytes_; }

 private:
  friend class LDALog;
  friend class LDAErrorLog;

  // The error log: the library's list and its lines, oldest first (shown newest first).
  slapd_error_lines* handle_ = nullptr;
  char** array_ = nullptr;
  // The audit log: the file's bytes (held apart, so that a move keeps the views valid
  // even for a short text) and its lines in file order.
  std::unique_ptr<const std::string> bytes_;
  std::vector<std::string_view> views_;
  std::size_t count_ = 0;
  long long olderBytes_ = 0;
  long long fileBytes_ = 0;
};

class LDALog : public LDAModel {
 public:
  LDALog() = default;
  explicit LDALog(std::string path) : path_(std::move(path)) {}
  ~LDALog() override = default;
  std::string asDebugInfo() const override { return "LDALog"; }

  // The file's lines in file order, read in one piece (of a larger log, its newest
  // kLogSizeLimit bytes). Empty when the path is empty or the file cannot be read; the
  // refusal above when it lies outside the home.
  virtual LDALogText readLog();
  // Appends readLog()'s lines, as strings.
  virtual void getLog(std::vector<std::string>& lines);
  // Does nothing (the audit log is never cleared from here).
  virtual void clearLog();

  const std::string& getPath() const { return path_; }

  // The canonical path of a log path when it lies inside the installation home and is
  // none of the installation's own files (installation_files.h: the web root among
  // them); nullopt otherwise. A path beginning with "/" names a file below the home; the
  // file itself need not exist yet, its directory must.
  // The one own file a log path may name is its log's default file (kind).
  static std::optional<std::string> locateWithinHome(const std::string& path,
                                                     lda::model::LogKind kind);
  // Whether a log path may be stored (locateWithinHome finds it).
  static bool isAllowedPath(const std::string& path, lda::model::LogKind kind) {
    return locateWithinHome(path, kind).has_value();
  }
  // The refusal of a path outside the home (dirweb.cat message 95 with the home).
  [[noreturn]] static void refuseOutsideHome(const char* function);
  // The canonical file of path; nullopt when the path is empty or its directory does not
  // exist (there is no such file); the refusal when it lies outside the home.
  static std::optional<std::string> checkedFile(const std::string& path, lda::model::LogKind kind,
                                                const char* function);

 protected:
  std::string path_;
};

class LDAErrorLog : public LDALog {
 public:
  // The levels of the settings page; the library's are one less (0, 1, 2).
  enum Level { low = 1, medium = 2, high = 3 };

  static LDAErrorLog* theErrorLog();
  std::string asDebugInfo() const override { return "LDAErrorLog"; }

  // Read and cleared through srvadmin: readLog is readErrorLog, getLog getErrorLog,
  // clearLog clearErrorLog.
  LDALogText readLog() override { return readErrorLog(); }
  void getLog(std::vector<std::string>& lines) override { getErrorLog(lines); }
  void clearLog() override { clearErrorLog(); }

  // The library's list, kept as it is (one read, the lines ended in place); the text
  // shows it newest first (of a larger log, the lines of its newest kLogSizeLimit bytes).
  // Result 70 (unreadable) throws LDAPAPIError2(70);
  // another failure LDAPAPIError. Both refuse an error log path outside the home before
  // the library is asked.
  LDALogText readErrorLog();
  // Appends readErrorLog()'s lines, newest first, as strings; a failure to give the list
  // back throws LDAPAPIError.
  void getErrorLog(std::vector<std::string>& lines);
  void clearErrorLog();

  std::string getPath();
  void setPath(const std::string& path);
  // Throws IInvalidParameter for a library level other than 0, 1, 2.
  Level getLevel();
  // Throws IInvalidParameter for a level other than low, medium, high.
  void setLevel(Level level);

  static void resetForTesting();

 private:
  LDAErrorLog() = default;
};

class LDAAuditLog : public LDALog {
 public:
  // Made on first use from "zorvex-auditlog" of the audit settings entry
  // "cn=audit,cn=localhost", read over LDAP; a missing entry throws LDAPAPIError2(32)
  // (and the next call tries again).
  static LDAAuditLog* theAuditLog();
  // An audit log at a known path (tests, and callers that read the setting themselves).
  explicit LDAAuditLog(const std::string& settingValue);
  std::string asDebugInfo() const override { return "LDAAuditLog"; }

  // The file a "zorvex-auditlog" value names: one beginning with "/" lies below the home.
  static std::string pathOf(const std::string& settingValue);

  static void resetForTesting();
};
