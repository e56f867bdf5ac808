// Publishing the web administration on the machine's web server (Apache httpd here).
//
// The two virtual roots are recorded in the registry stand-in under the web service's
// key, as the configuration program expects to find them, and written as an httpd
// configuration fragment, <home>/etc/httpd-ldap.conf (Alias, ScriptAlias, the directory
// rules, the Host check and SetEnv LDAPHOME / LDAPREGISTRY), which the web server's configuration
// includes; it needs mod_alias, mod_cgi and mod_headers. The programs' folder answers
// only through the programs' alias and never sends a program as a file; static pages get
// the programs' security header lines. The anonymous web account is then made a member of the local
// administrators group, on the network-account stand-in that the registry also holds;
// nothing is granted on this system: the CGI programs' rights come from owning the home.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lda::setup {

inline constexpr const char* kVirtualRootsKey =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\W3SVC\\Parameters\\Virtual Roots";
inline constexpr const char* kPagesRoot = "/ldap";
inline constexpr const char* kProgramsRoot = "/ldap/cgi-bin";
inline constexpr const char* kHttpdFragment = "etc/httpd-ldap.conf";

// The network-account stand-in: this server ("Name", "Type" with bit 0x10 for a backup
// domain controller, "PDC"), its accounts (value names of Users) and the members of the
// administrators group (value names of Groups\<group>; the group's name is
// "AdministratorsGroup", "Administrators" unless set).
inline constexpr const char* kNetApiKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\NetApi";
inline constexpr int kNoSuchUser = 2221;
inline constexpr long kBackupDomainController = 0x10;

// Sets both roots (and writes the fragment); -1 when the key cannot be written or the
// home cannot stand in the fragment, else the number of roots not set, else the group
// step's result.
int configure_virtual_roots(const std::string& home);
// -1 when the key is missing or cannot be written, else the number of roots that were
// not there to remove. The fragment goes too.
int unconfigure_virtual_roots(const std::string& home);
// -1 when the key is missing, else the number of roots present.
int count_virtual_roots();
// The roots present, name and value.
std::vector<std::pair<std::string, std::string>> virtual_roots();

// The anonymous web account joins the administrators group: 0 (also when it is a member
// already), 2221 when there is no such account, or the stand-in's failure.
int add_web_account_to_administrators();

// The fragment's text for the home and registry file; nullopt when a path holds a
// character that cannot stand in a quoted httpd argument (a double quote, a backslash or
// a control character). The console answers only requests whose Host is this server's
// name (server_name, when it is a plain host name), 127.0.0.1, [::1] or localhost, each
// with the port the request came in on; any other Host gets 421 (needs mod_alias's
// status redirect) or httpd's own 400, before a program runs.
std::optional<std::string> httpd_fragment(const std::string& home, const std::string& registry,
                                          const std::string& server_name);

}  // namespace lda::setup
