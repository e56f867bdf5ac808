#include "installation_files.h"

#include <cctype>
#include <filesystem>
#include <optional>
#include <vector>

#include "home.h"
#include "srvadmin.h"
#include "ssl.h"

namespace fs = std::filesystem;

namespace lda::model {
namespace {

constexpr const char* kOwnFolders[] = {"etc",
                                       "webk",
                                       "web",
                                       "nls",
                                       "bin",
                                       "lib",
                                       "config",
                                       "jre",
                                       "var/httpd",
                                       "var/quarn",
                                       "var/ldapimport",
                                       "var/ldap/slapd"};

// Own folders a fresh start sets aside under a timestamped name beside their own
// ("var/quarn.20261218-090000"): as much the installation's as the folder itself.
constexpr const char* kSetAsideFolders[] = {"var/quarn", "var/ldap/slapd"};

// The files the installation writes below var/ that no folder above covers; a name that
// continues one of these after a "." (a write's temporary file) is as much its own.
constexpr const char* kOwnStateFiles[] = {"var/ldap/restore.journal", "var/ldap/restore.lock",
                                          "var/ldap/slapd.errors", "var/audit.log"};
constexpr const char* kTaskOutputFolder = "var/ldap";
constexpr const char* kTaskOutputSuffix = ".out";

std::string home() { return canonical_form(lda::installation_home(lda::HomeKey::server)); }

// Whether path is base or lies below it (both canonical).
bool within(const std::string& base, const std::string& path) {
  if (base.empty() || path.size() < base.size() || path.compare(0, base.size(), base) != 0)
    return false;
  return path.size() == base.size() || base == "/" || path[base.size()] == '/';
}

// The configured key database and its stash file (same name, ".sth"), when there is one;
// a configuration that cannot be read names none.
std::vector<std::string> key_files() {
  std::vector<std::string> files;
  try {
    const std::string kdb = LDASSL::theSSL()->get_Kdb_Filename();
    if (kdb.empty()) return files;
    const std::string path = canonical_form(lda::resolve_home_path(kdb, lda::HomeKey::server));
    files.push_back(path);
    files.push_back(fs::path(path).replace_extension(".sth").string());
  } catch (...) {
    // Nothing more to name than the folders.
  }
  return files;
}

// The error log the configuration names, canonical (the running server writes it
// wherever that is), when the configuration can be read and names one.
std::optional<std::string> configured_error_log() {
  char buffer[4096] = {};
  if (slapd_get_log_paths(SLAPD_LOG_ERROR, buffer, sizeof buffer) != SLAPD_SUCCESS ||
      buffer[0] == '\0')
    return std::nullopt;
  return canonical_form(lda::resolve_home_path(buffer, lda::HomeKey::server));
}

// Whether candidate (canonical) is own, or a write's temporary file of own.
bool is_or_continues(const std::string& candidate, const std::string& own) {
  return candidate == own || candidate.rfind(own + ".", 0) == 0;
}

// The own folders, each in its canonical form and, where that differs (a linked lib/),
// also as it stands below the home.
std::vector<std::string> own_folders() {
  const std::string base = home();
  std::vector<std::string> folders;
  for (const char* folder : kOwnFolders) {
    const std::string plain = base + "/" + folder;
    folders.push_back(plain);
    const std::string resolved = canonical_form(plain);
    if (resolved != plain) folders.push_back(resolved);
  }
  return folders;
}

// Whether candidate (canonical) is or lies in a set-aside copy of an own folder: its name
// continues the folder's with "." and the time of the start.
bool within_set_aside_folder(const std::string& candidate) {
  const std::string base = home();
  for (const char* folder : kSetAsideFolders) {
    const std::string prefix = base + "/" + folder + ".";
    if (candidate.size() > prefix.size() && candidate.compare(0, prefix.size(), prefix) == 0 &&
        std::isdigit(static_cast<unsigned char>(candidate[prefix.size()])))
      return true;
  }
  return false;
}

// Whether candidate (canonical) is one of kOwnStateFiles, a temporary file of one, or a
// task's output file.
bool is_own_state_file(const std::string& candidate) {
  const std::string base = home();
  for (const char* file : kOwnStateFiles)
    if (is_or_continues(candidate, canonical_form(base + "/" + file))) return true;
  const fs::path name(candidate);
  const std::string suffix = kTaskOutputSuffix;
  const std::string file = name.filename().string();
  return name.parent_path().string() == canonical_form(base + "/" + kTaskOutputFolder) &&
         file.size() > suffix.size() &&
         file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Own apart from the log the configuration names.
bool own_apart_from_configured_log(const std::string& candidate) {
  for (const std::string& folder : own_folders())
    if (within(folder, candidate)) return true;
  if (within_set_aside_folder(candidate) || is_own_state_file(candidate)) return true;
  for (const std::string& file : key_files())
    if (candidate == file) return true;
  return candidate == home();
}

}  // namespace

std::string canonical_form(const std::string& path) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return fs::absolute(path).lexically_normal().string();
  std::string text = resolved.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool is_installation_own_path(const std::string& path) {
  const std::string candidate = canonical_form(path);
  if (own_apart_from_configured_log(candidate)) return true;
  const auto error_log = configured_error_log();
  return error_log && is_or_continues(candidate, *error_log);
}

bool is_log_own_file(const std::string& path, LogKind kind) {
  const std::string candidate = canonical_form(path);
  if (candidate == default_log_file(kind)) return true;
  if (kind != LogKind::error || own_apart_from_configured_log(candidate)) return false;
  return candidate == configured_error_log();
}

bool holds_installation_files(const std::string& folder) {
  const std::string candidate = canonical_form(folder);
  if (is_installation_own_path(candidate) || within(candidate, home())) return true;
  for (const std::string& own : own_folders())
    if (within(candidate, own)) return true;
  for (const std::string& file : key_files())
    if (within(candidate, file)) return true;
  for (const char* file : kOwnStateFiles)
    if (within(candidate, canonical_form(home() + "/" + file))) return true;
  return false;
}

std::string default_log_file(LogKind kind) {
  return canonical_form(home() +
                        (kind == LogKind::error ? "/var/ldap/slapd.errors" : "/var/audit.log"));
}

bool is_under_web_root(const std::string& path) {
  const std::string web = home() + "/web";
  const std::string candidate = canonical_form(path);
  return within(web, candidate) || within(canonical_form(web), candidate);
}

}  // namespace lda::model
