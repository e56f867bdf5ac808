// The installation home, and the one resolver for paths that name files below it.
#pragma once

#include <optional>
#include <string>

namespace lda {

// Which registry key names the home: confkit and the locale choice read the client key,
// the model base, the set-up natives and the launchers the server key.
enum class HomeKey { client, server };

// Registry keys (sections of the registry stand-in) under which "LDAPHome" is kept.
inline constexpr const char* kClientKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Zorvex\\LDAP\\Client";
inline constexpr const char* kServerKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Zorvex\\LDAP\\Server";

// LDAPHOME when set and not empty, else the registry's "LDAPHome" under the key, else the
// compiled-in default. Never ends with "/" (unless it is "/").
std::string installation_home(HomeKey key = HomeKey::server);

// The journal of a restore that has begun to change the home and not finished:
// <home>/var/ldap/restore.journal. restoretask finishes or undoes what it records on its
// next run; the managed server does not start while it exists.
std::string restore_journal_path();

// The home's restore lock, <home>/var/ldap/restore.lock: held (exclusively) by restoretask
// from before it looks at the journal to its end, so that one restore runs at a time.
std::string restore_lock_path();

// A path that begins with "/" names a file below the home ("/etc/key.kdb" is
// <home>/etc/key.kdb), unless it already begins with the home's own absolute path, in
// which case it stands as given. Other paths are returned unchanged.
std::string resolve_home_path(const std::string& path, const std::string& home);
std::string resolve_home_path(const std::string& path, HomeKey key = HomeKey::server);

// The canonical form of candidate (relative names are taken from base) when it lies in
// base or below it, after every ".." and symbolic link is resolved; nullopt otherwise or
// when it does not exist. base itself must exist.
std::optional<std::string> path_within(const std::string& base, const std::string& candidate);

// Like path_within, but the last component need not exist yet (its directory must).
std::optional<std::string> new_path_within(const std::string& base, const std::string& candidate);

}  // namespace lda
