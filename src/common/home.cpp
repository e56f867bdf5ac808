/*
 * Finds the installation home and turns configured names into paths below it. installation_home
 * asks the environment, then the registry, then falls back to the compiled-in default, and does so
 * afresh on each call. resolve_home_path works on the text alone, while path_within and
 * new_path_within consult the file system and return nullopt on failure.
 */
#include "home.h"

#include <cstdlib>
#include <filesystem>

#include "registry.h"

#ifndef LDA_DEFAULT_HOME
#define LDA_DEFAULT_HOME "/opt/ldapadmin"
#endif

namespace lda {

namespace fs = std::filesystem;

namespace {

std::string strip_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Compares whole components, so "/a/bc" is not within "/a/b" as a plain prefix test would have it.
// Both paths must already be canonical, since ".." and links are not resolved here.
bool is_within(const fs::path& base, const fs::path& path) {
  auto b = base.begin();
  auto p = path.begin();
  for (; b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // trailing separator of base
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

}  // namespace

std::string installation_home(HomeKey key) {
  if (const char* env = std::getenv("LDAPHOME"); env != nullptr && *env != '\0') {
    return strip_trailing_slashes(env);
  }
  registry::Registry reg = registry::Registry::open_default();
  if (auto value = reg.get_string(key == HomeKey::client ? kClientKey : kServerKey, "LDAPHome");
      value && !value->empty()) {
    return strip_trailing_slashes(*value);
  }
  return strip_trailing_slashes(LDA_DEFAULT_HOME);
}

std::string restore_journal_path() { return installation_home() + "/var/ldap/restore.journal"; }

std::string restore_lock_path() { return installation_home() + "/var/ldap/restore.lock"; }

std::string resolve_home_path(const std::string& path, const std::string& home) {
  if (path.empty() || path.front() != '/') return path;
  const std::string root = strip_trailing_slashes(home);
  // With "/" as home each absolute path is already below it, and prefixing would double the slash.
  if (root == "/") return path;
  // The '/' after the prefix matters: for home "/opt/x", "/opt/x/etc" stands as given, but
  // "/opt/xy" becomes "/opt/x/opt/xy".
  if (path == root || (path.compare(0, root.size(), root) == 0 && path[root.size()] == '/')) {
    return path;
  }
  return root + path;
}

std::string resolve_home_path(const std::string& path, HomeKey key) {
  // Returning early spares a path that needs no home the environment and registry lookup.
  if (path.empty() || path.front() != '/') return path;
  return resolve_home_path(path, installation_home(key));
}

std::optional<std::string> path_within(const std::string& base, const std::string& candidate) {
  std::error_code ec;
  fs::path canonical_base = fs::canonical(base, ec);
  if (ec) return std::nullopt;
  fs::path full = fs::path(candidate).is_absolute() ? fs::path(candidate)
                                                    : canonical_base / candidate;
  fs::path canonical = fs::canonical(full, ec);
  if (ec || !is_within(canonical_base, canonical)) return std::nullopt;
  return canonical.string();
}

std::optional<std::string> new_path_within(const std::string& base,
                                           const std::string& candidate) {
  std::error_code ec;
  fs::path canonical_base = fs::canonical(base, ec);
  if (ec) return std::nullopt;
  fs::path full = fs::path(candidate).is_absolute() ? fs::path(candidate)
                                                    : canonical_base / candidate;
  fs::path leaf = full.filename();
  // The leaf is appended after the folder has been checked, so ".." here would step out of it
  // again.
  if (leaf.empty() || leaf == "." || leaf == "..") return std::nullopt;
  fs::path dir = fs::canonical(full.parent_path(), ec);
  if (ec || !is_within(canonical_base, dir)) return std::nullopt;
  fs::path result = dir / leaf;
  // An existing leaf that is a link must not lead out either.
  if (fs::is_symlink(fs::symlink_status(result, ec))) {
    // A link whose target does not exist fails here too and is refused.
    fs::path target = fs::canonical(result, ec);
    if (ec || !is_within(canonical_base, target)) return std::nullopt;
  }
  return result.string();
}

}  // namespace lda
