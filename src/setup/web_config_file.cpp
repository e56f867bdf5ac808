/*
 * Finds a web server's configuration file by walking the registry from the server's product key to
 * a version subkey, for some servers on to an instance subkey, and then reading a path value
 * there. A table holds what differs between the servers, so one search routine serves them all.
 * Each step depends on the one before, and a failed step ends the search with an empty string.
 * Nothing checks that the resulting file exists, except that kind 1 tests whether it may be
 * written.
 */
#include "web_config_file.h"

#include <unistd.h>

#include <optional>

#include "registry.h"

namespace lda::setup {

namespace {

struct WebServerKind {
  int kind;
  const char* key;
  bool (*version_matches)(const std::string& name);
  // When null, the value is read from the version subkey itself.
  const char* instance_word;  // a second subkey level whose name holds it, or null
  const char* value;
  const char* file;  // appended after a "/" unless the path ends with one
};

// Lets the version tests look at fixed positions in names of any length: past the end they see a
// NUL, which sorts below every digit.
char at(const std::string& name, std::size_t i) { return i < name.size() ? name[i] : '\0'; }

bool fasttrack_version(const std::string& n) { return at(n, 0) >= '3' && at(n, 0) <= '9'; }
// Compares single characters, the first and the third. "3.5.1" passes by its '5', "3.0" fails, and
// "4.1" passes through the second half.
bool enterprise_version(const std::string& n) {
  return (at(n, 0) == '3' && at(n, 2) > '4') || (at(n, 0) > '3' && at(n, 2) <= '9');
}
bool go_version(const std::string& n) {
  return (at(n, 0) == '4' && at(n, 2) > '5') || (at(n, 0) > '3' && at(n, 2) <= '9');
}
bool pellion_version(const std::string& n) { return at(n, 0) > '4'; }
// "1.3.6" passes because '3' is above '2', "1.2" fails, and "2.0" passes through the second half.
bool http_server_version(const std::string& n) {
  return (at(n, 0) == '1' && at(n, 2) > '2') || (at(n, 0) >= '2' && at(n, 2) <= '9');
}

constexpr const char* kMachine = "HKEY_LOCAL_MACHINE\\";
const WebServerKind kKinds[] = {
    {0, "SOFTWARE\\Netscape\\FastTrack", fasttrack_version, "httpd", "ConfigurationPath",
     "obj.conf"},
    {2, "SOFTWARE\\Netscape\\Enterprise", enterprise_version, "https-", "ConfigurationPath",
     "obj.conf"},
    {3, "SOFTWARE\\Tremola\\Pellion Go Webserver", go_version, nullptr, "ETCpath", "httpd.cnf"},
    {4, "SOFTWARE\\Tremola\\Pellion", pellion_version, nullptr, "DataPath", "httpd.cnf"},
    {8, "SOFTWARE\\Zorvex\\HTTP Server", http_server_version, nullptr, "ServerRoot",
     "conf/httpd.conf"},
    {9, "SOFTWARE\\Apache Group\\Apache", http_server_version, nullptr, "ServerRoot",
     "conf/httpd.conf"},
};

// Takes the first match in the order subkeys lists them, not the highest version. Without a
// matches function the name has to contain word, so one of the two must be given.
std::optional<std::string> first_subkey(const registry::Registry& store, const std::string& key,
                                        bool (*matches)(const std::string&), const char* word) {
  for (const std::string& name : store.subkeys(key))
    if (matches ? matches(name) : name.find(word) != std::string::npos) return key + "\\" + name;
  return std::nullopt;
}

std::string find_file(const WebServerKind& kind) {
  registry::Registry store = registry::Registry::open_default();
  std::optional<std::string> key =
      first_subkey(store, kMachine + std::string(kind.key), kind.version_matches, nullptr);
  if (key && kind.instance_word) key = first_subkey(store, *key, nullptr, kind.instance_word);
  if (!key) return "";
  std::optional<std::string> path = store.get_string(*key, kind.value);
  if (!path || path->empty()) return "";
  // The slash is added only when missing: both "/srv/www" and "/srv/www/" lead to
  // "/srv/www/conf/httpd.conf" for kind 9.
  return *path + (path->back() == '/' ? "" : "/") + kind.file;
}

bool writable(const std::string& path) {
  return !path.empty() && ::access(path.c_str(), W_OK) == 0;
}

}  // namespace

std::string web_config_file(int kind) {
  // Kind 1 has no table row; it calls back with 0 and 2, which do, so the recursion is one level
  // deep. The Enterprise path is returned without a write test.
  if (kind == 1) {
    std::string fasttrack = web_config_file(0);
    return writable(fasttrack) ? fasttrack : web_config_file(2);
  }
  for (const WebServerKind& entry : kKinds)
    if (entry.kind == kind) return find_file(entry);
  return "";
}

}  // namespace lda::setup
