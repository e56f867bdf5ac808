#include "web_server.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "ascii_case.h"
#include "html_exception.h"
#include "registry.h"
#include "secure_file.h"

namespace lda::setup {

namespace {

std::string net_key(const std::string& sub) { return std::string(kNetApiKey) + "\\" + sub; }

bool quotable(const std::string& path) {
  for (unsigned char c : path)
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  return true;
}

std::string this_server_name(const registry::Registry& store);

bool write_fragment(const std::string& home) {
  const registry::Registry store = registry::Registry::open_default();
  std::optional<std::string> text =
      httpd_fragment(home, registry::Registry::default_path(), this_server_name(store));
  if (!text) return false;
  write_file_atomically(home + "/" + kHttpdFragment, *text, 0644);
  return true;
}

std::string this_server_name(const registry::Registry& store) {
  if (auto name = store.get_string(net_key("Server"), "Name"); name && !name->empty()) return *name;
  char host[256] = "";
  ::gethostname(host, sizeof host - 1);
  return host;
}

std::string without_backslashes(const std::string& name) {
  return name.substr(std::min(name.find_first_not_of('\\'), name.size()));
}

bool account_exists(const registry::Registry& store, const std::string& account) {
  return store.get(net_key("Users"), account).has_value();
}

// "Header always set" lines for the header lines every page of the programs sends: the
// table a CGI program's own header lines land in, so that each is sent once.
std::string security_header_directives() {
  std::string directives;
  std::string_view lines = kPageSecurityHeader;
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    const std::string_view line = lines.substr(0, end);
    const std::size_t colon = line.find(": ");
    directives += "  Header always set " + std::string(line.substr(0, colon)) + " \"" +
                  std::string(line.substr(colon + 2)) + "\"\n";
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
  }
  return directives;
}

// A host name that may stand in the Host check: letters, digits, dots and hyphens.
bool plainHostName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '.' && c != '-') return false;
  return true;
}

// The console answers only to its own names, with the port the request came in on (a
// browser leaves out the port of its scheme: on 80 for http or 443 for https the bare name
// is that port): a page of another site whose name was pointed at this host (DNS
// rebinding) gets 421, a Host header that is no host and port 400 (from httpd itself), and
// neither reaches the programs. The port compared is the connection's own
// (UseCanonicalPhysicalPort), not the one the Host header claims.
std::string host_check(const std::string& server_name) {
  const std::string lower = lda::ascii_lower(server_name);
  std::vector<std::string> hosts = {"127.0.0.1", "[::1]", "localhost"};
  if (plainHostName(lower) && lower != "localhost") hosts.push_back(lower);
  std::string withPort;
  std::string bare;
  for (const std::string& host : hosts) {
    withPort += std::string(withPort.empty() ? "" : ", ") + "'" + host + ":%{SERVER_PORT}'";
    bare += std::string(bare.empty() ? "" : ", ") + "'" + host + "'";
  }
  return "<Location \"" + std::string(kPagesRoot) +
         "/\">\n  UseCanonicalName On\n  UseCanonicalPhysicalPort On\n"
         "  <If \"! (tolower(%{HTTP_HOST}) in { " +
         withPort + " } || (tolower(%{HTTP_HOST}) in { " + bare +
         " } && ((%{REQUEST_SCHEME} == 'http' && %{SERVER_PORT} == '80') || "
         "(%{REQUEST_SCHEME} == 'https' && %{SERVER_PORT} == '443'))))\">\n"
         "    Redirect 421\n  </If>\n"
         "</Location>\n";
}

}  // namespace

std::optional<std::string> httpd_fragment(const std::string& home, const std::string& registry,
                                          const std::string& server_name) {
  if (!quotable(home) || !quotable(registry)) return std::nullopt;
  const std::string web = home + "/web";
  std::string text = "# The web administration, as the configuration tool publishes it.\n";
  text += "ScriptAlias \"" + std::string(kProgramsRoot) + "/\" \"" + web + "/cgi-bin/\"\n";
  text += "Alias \"" + std::string(kPagesRoot) + "/\" \"" + web + "/\"\n";
  // Static pages get the header lines the programs' own pages send (mod_headers).
  text += "<Directory \"" + web + "\">\n  Require all granted\n  Options None\n" +
          security_header_directives() + "</Directory>\n";
  // The programs run only through their alias: from any other address (the web root, a
  // second alias) their folder is closed, and nothing in it is ever sent as a file.
  text += "<Directory \"" + web +
          "/cgi-bin\">\n  Require all denied\n  Options +ExecCGI\n  SetHandler cgi-script\n"
          "</Directory>\n";
  text +=
      "<Location \"" + std::string(kProgramsRoot) + "/\">\n  Require all granted\n</Location>\n";
  // The programs' own templates are read by them, never served as files.
  text += "<Directory \"" + web + "/html\">\n  Require all denied\n</Directory>\n";
  text += host_check(server_name);
  text += "SetEnv LDAPHOME \"" + home + "\"\n";
  text += "SetEnv LDAPREGISTRY \"" + registry + "\"\n";
  return text;
}

int configure_virtual_roots(const std::string& home) {
  registry::Registry store = registry::Registry::open_default();
  store.remove_value(kVirtualRootsKey, kPagesRoot);
  store.remove_value(kVirtualRootsKey, kProgramsRoot);
  if (!quotable(home)) return -1;
  int not_set = 0;
  for (auto [name, value] : {std::pair{kPagesRoot, home + "/web,,1"},
                             std::pair{kProgramsRoot, home + "/web/cgi-bin,,4"}}) {
    try {
      store.set_string(kVirtualRootsKey, name, value);
    } catch (const std::system_error&) {
      ++not_set;
    }
  }
  if (not_set == 2) return -1;
  if (not_set != 0) return not_set;
  if (!write_fragment(home)) return -1;
  return add_web_account_to_administrators();
}

int unconfigure_virtual_roots(const std::string& home) {
  registry::Registry store = registry::Registry::open_default();
  if (!store.key_exists(kVirtualRootsKey)) return -1;
  int missing = 0;
  for (const char* name : {kPagesRoot, kProgramsRoot})
    if (!store.remove_value(kVirtualRootsKey, name)) ++missing;
  std::string fragment = home + "/" + kHttpdFragment;
  if (::unlink(fragment.c_str()) != 0 && errno != ENOENT) return -1;
  return missing;
}

int count_virtual_roots() {
  registry::Registry store = registry::Registry::open_default();
  if (!store.key_exists(kVirtualRootsKey)) return -1;
  return static_cast<int>(virtual_roots().size());
}

std::vector<std::pair<std::string, std::string>> virtual_roots() {
  registry::Registry store = registry::Registry::open_default();
  std::vector<std::pair<std::string, std::string>> roots;
  for (const char* name : {kPagesRoot, kProgramsRoot})
    if (auto value = store.get_string(kVirtualRootsKey, name)) roots.emplace_back(name, *value);
  return roots;
}

int add_web_account_to_administrators() {
  registry::Registry store = registry::Registry::open_default();
  std::string group =
      store.get_string(kNetApiKey, "AdministratorsGroup").value_or("Administrators");
  std::string account = "IUSR_" + this_server_name(store);
  long type = store.get_number(net_key("Server"), "Type").value_or(0);
  bool backup_controller = (type & kBackupDomainController) != 0;
  if (!account_exists(store, account)) {
    std::string primary =
        without_backslashes(store.get_string(net_key("Server"), "PDC").value_or(""));
    if (!backup_controller || primary.empty() || !account_exists(store, "IUSR_" + primary))
      return kNoSuchUser;
    account = "IUSR_" + primary;
  }
  std::string members = net_key("Groups\\" + group);
  if (store.get(members, account)) return 0;  // already a member (1378) counts as success
  store.set_number(members, account, 1);
  return 0;
}

}  // namespace lda::setup
