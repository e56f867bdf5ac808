// The managed server's settings live in the configuration file, read and written through
// confkit, so that the web pages, the tools and this layer see one set of values.
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "confkit.h"
#include "home.h"
#include "secure_file.h"
#include "srvadmin.h"
#include "srvadmin_slapd.h"

namespace srvadmin_slapd {

namespace {

struct HandleCloser {
  void operator()(_CFG* handle) const { cfg_unbind(handle); }
};
using Handle = std::unique_ptr<_CFG, HandleCloser>;

struct ChainFree {
  void operator()(_CFGMessage* chain) const { cfg_msgfree(chain); }
};

// confkit's description of the failure; for a password attribute only the code's text,
// since the description names the refused value.
std::string failure_text(_CFG* handle, const char* what, const char* attribute = nullptr) {
  std::string text = std::string(what) + " failed: " + cfg_err2string(cfg_get_errno(handle));
  bool secret = attribute != nullptr && (strcasestr(attribute, "PW") != nullptr ||
                                         strcasestr(attribute, "password") != nullptr);
  const char* dump = cfg_dump_exception(handle);
  if (dump == nullptr || *dump == '\0') return text;
  if (!secret) return text + " (" + dump + ")";
  // A secret's value may stand in the description: only its file and system error go out.
  std::string safe;
  std::istringstream lines(dump);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("errno ") || line.starts_with("Config file: "))
      safe += (safe.empty() ? "" : "; ") + line;
  return safe.empty() ? text : text + " (" + safe + ")";
}

Handle bound_handle(const std::string& file = {}) {
  Handle handle(cfg_init(nullptr, 0));
  if (!handle) throw Failure(SLAPD_FAILED, "cannot make a configuration handle");
  if (!file.empty()) cfg_set_option(handle.get(), CFG_OPT_CONFIG_FILE, file.c_str());
  int rc = cfg_bind_s(handle.get(), nullptr, nullptr, LDAP_AUTH_SIMPLE);
  if (rc != 0) throw Failure(rc, failure_text(handle.get(), "reading the configuration file"));
  return handle;
}

// Which file a fresh bind would read: the home's configuration file, by its full name.
std::string configuration_file_key() {
  std::string name = lda::installation_home(lda::HomeKey::client) + "/etc/slapd32.conf";
  if (name.front() == '/') return name;
  char cwd[4096];
  return std::string(::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "") + "/" + name;
}

// The values of the attribute in the entry; a missing entry or attribute gives none.
std::vector<std::string> values_of(_CFG* handle, const Setting& setting) {
  _CFGMessage* raw = nullptr;
  char* attrs[] = {const_cast<char*>(setting.attribute), nullptr};
  int rc = cfg_search_s(handle, setting.entry, CFG_SCOPE_BASE, "objectclass=*", attrs, 0, &raw);
  std::unique_ptr<_CFGMessage, ChainFree> chain(raw);
  if (rc == LDAP_NO_SUCH_OBJECT) return {};
  if (rc != 0) throw Failure(rc, failure_text(handle, "searching the configuration file"));
  std::vector<std::string> out;
  _CFGMessage* entry = cfg_first_entry(handle, chain.get());
  if (entry == nullptr) return out;
  char** values = cfg_get_values(handle, entry, setting.attribute);
  if (values == nullptr) return out;
  for (char** v = values; *v != nullptr; ++v) out.emplace_back(*v);
  cfg_value_free(values);
  return out;
}

bool entry_exists(_CFG* handle, const char* dn) {
  _CFGMessage* raw = nullptr;
  int rc = cfg_search_s(handle, dn, CFG_SCOPE_BASE, "objectclass=*", nullptr, 1, &raw);
  std::unique_ptr<_CFGMessage, ChainFree> chain(raw);
  if (rc == LDAP_NO_SUCH_OBJECT) return false;
  if (rc != 0) throw Failure(rc, failure_text(handle, "searching the configuration file"));
  return raw != nullptr;
}

// The value of the first relative DN of dn ("Directory" of "cn=Directory, cn=...").
std::string naming_value(const char* dn) {
  std::string text = dn;
  std::size_t eq = text.find('='), comma = text.find(',');
  std::string value = text.substr(eq + 1, comma == std::string::npos ? comma : comma - eq - 1);
  while (!value.empty() && value.back() == ' ') value.pop_back();
  while (!value.empty() && value.front() == ' ') value.erase(0, 1);
  return value;
}

int parse_int(const std::optional<std::string>& text, int fallback) {
  if (!text || text->empty()) return fallback;
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text->c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return fallback;
  return static_cast<int>(value);
}

bool equals_ignoring_case(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

}  // namespace

Paths paths() {
  Paths p;
  p.home = lda::installation_home();
  p.state = p.home + "/var/ldap/slapd";
  p.conf = p.state + "/slapd-generated.conf";
  p.pid = p.state + "/slapd.pid";
  p.stopping = p.state + "/slapd.stopping";
  p.lock = p.state + "/start.lock";
  p.schema = p.state + "/zorvex-local.schema";
  p.databases = p.state + "/db";
  p.tls = p.state + "/tls";
  return p;
}

void ensure_state_directories(const Paths& p) {
  for (const std::string& dir :
       {p.home + "/var", p.home + "/var/ldap", p.state, p.databases, p.tls}) {
    bool owned = dir.compare(0, p.state.size(), p.state) == 0;
    if (mkdir(dir.c_str(), owned ? 0700 : 0755) == 0)
      lda::keep_folder_owner(dir);
    else if (errno != EEXIST)
      throw Failure(SLAPD_FAILED,
                    "cannot make " + dir + ": " + std::generic_category().message(errno));
  }
}

std::optional<std::string> read_setting(const Setting& setting) {
  auto values = read_setting_values(setting);
  if (values.empty()) return std::nullopt;
  return values.front();
}

std::vector<std::string> read_setting_values(const Setting& setting) {
  // Reads share one bound handle per home: each search still looks at the file and loads
  // it again when it changed, so a program that reads several settings (a web page)
  // parses the file once. The handle lives as long as the program (no tree freed on the
  // way out). Any failure drops it and takes the path of a fresh bind, whose errors are
  // the ones callers know.
  static std::mutex lock;
  static auto* shared = new std::pair<std::string, Handle>();
  std::string file = configuration_file_key();
  {
    std::lock_guard<std::mutex> guard(lock);
    try {
      if (!shared->second || shared->first != file) {
        shared->second = bound_handle();
        shared->first = file;
      }
      return values_of(shared->second.get(), setting);
    } catch (const Failure&) {
      shared->second.reset();
    }
  }
  Handle handle = bound_handle();
  return values_of(handle.get(), setting);
}

void write_setting_values(const Setting& setting, const std::vector<std::string>& values,
                          const char* object_class) {
  Handle handle = bound_handle();
  std::vector<std::string> copies(values);
  std::vector<char*> pointers;
  for (auto& v : copies) pointers.push_back(v.data());
  pointers.push_back(nullptr);

  if (!entry_exists(handle.get(), setting.entry)) {
    if (values.empty()) return;
    std::string cn = naming_value(setting.entry);
    char* classes[] = {const_cast<char*>("top"), const_cast<char*>(object_class), nullptr};
    char* cn_values[] = {cn.data(), nullptr};
    LDAPMod class_mod{LDAP_MOD_ADD, const_cast<char*>("objectclass"), {classes}};
    LDAPMod cn_mod{LDAP_MOD_ADD, const_cast<char*>("cn"), {cn_values}};
    LDAPMod value_mod{LDAP_MOD_ADD, const_cast<char*>(setting.attribute), {pointers.data()}};
    LDAPMod* mods[] = {&class_mod, &cn_mod, &value_mod, nullptr};
    int rc = cfg_add_s(handle.get(), setting.entry, mods);
    if (rc != 0)
      throw Failure(
          rc, failure_text(handle.get(), "adding to the configuration file", setting.attribute));
    return;
  }
  bool present = !values_of(handle.get(), setting).empty();
  if (values.empty() && !present) return;
  LDAPMod mod{values.empty() ? LDAP_MOD_DELETE : LDAP_MOD_REPLACE,
              const_cast<char*>(setting.attribute),
              {values.empty() ? nullptr : pointers.data()}};
  if (!present) mod.mod_op = LDAP_MOD_ADD;
  LDAPMod* mods[] = {&mod, nullptr};
  int rc = cfg_modify_s(handle.get(), setting.entry, mods);
  if (rc != 0)
    throw Failure(rc,
                  failure_text(handle.get(), "changing the configuration file", setting.attribute));
}

void write_setting(const Setting& setting, const std::string& value, const char* object_class) {
  write_setting_values(setting, {value}, object_class);
}

int log_level_from_text(const std::string& text) {
  if (equals_ignoring_case(text, "h")) return 2;
  if (equals_ignoring_case(text, "m")) return 1;
  return 0;
}

const char* log_level_text(int level) {
  switch (level) {
    case 0:
      return "l";
    case 1:
      return "m";
    case 2:
      return "h";
    default:
      return nullptr;
  }
}

int slapd_debug_level(int level) {
  // 2048 ("none"): what slapd always reports; 256 ("stats"): connections, operations and
  // their results; 512 ("stats2") and 4 ("args"): entries sent and operation arguments.
  switch (level) {
    case 1:
      return 2048 | 256;
    case 2:
      return 2048 | 256 | 512 | 4;
    default:
      return 2048;
  }
}

ServerSettings read_server_settings(const Paths& p, const std::string& config_file) {
  Handle handle = bound_handle(config_file);
  auto first = [&](const char* entry, const char* attribute) -> std::optional<std::string> {
    auto values = values_of(handle.get(), Setting{entry, attribute});
    if (values.empty()) return std::nullopt;
    return values.front();
  };
  ServerSettings s;
  s.port = parse_int(first(kConfigEntry, "zorvex-slapdPort"), 389);
  s.secure_port = parse_int(first(kSslEntry, "zorvex-slapdSecurePort"), 636);
  auto security = first(kSslEntry, "zorvex-slapdSecurity");
  s.security = !security                                    ? SLAPD_SECURITY_NONE
               : equals_ignoring_case(*security, "SSL")     ? SLAPD_SECURITY_SSL
               : equals_ignoring_case(*security, "SSLOnly") ? SLAPD_SECURITY_SSL_ONLY
                                                            : SLAPD_SECURITY_NONE;
  auto auth = first(kSslEntry, "zorvex-slapdSslAuth");
  s.client_auth = auth && equals_ignoring_case(*auth, "ServerClientAuth");
  s.cipher_mask = parse_int(first(kSslEntry, "zorvex-slapdSslCipherSpecs"), 0);
  auto key_database = first(kSslEntry, "zorvex-slapdSslKeyDatabase");
  if (key_database && !key_database->empty() && !equals_ignoring_case(*key_database, "none"))
    s.key_database = lda::resolve_home_path(*key_database, p.home);
  s.certificate_label = first(kSslEntry, "zorvex-slapdSslCertificate").value_or("");
  if (equals_ignoring_case(s.certificate_label, "none")) s.certificate_label.clear();
  auto key_password = first(kSslEntry, "zorvex-slapdSslKeyDatabasePW");
  if (key_password && !key_password->empty() && !equals_ignoring_case(*key_password, "none"))
    s.key_password = *key_password;
  else if (!s.key_database.empty())
    s.key_password = read_stash(s.key_database).value_or("");
  s.time_limit = parse_int(first(kConfigEntry, "zorvex-slapdTimeLimit"), 3600);
  s.size_limit = parse_int(first(kConfigEntry, "zorvex-slapdSizeLimit"), 500);
  auto pw = first(kConfigEntry, "zorvex-slapdPwEncryption").value_or("imask");
  s.pw_encryption = equals_ignoring_case(pw, "none")    ? SLAPD_PW_NONE
                    : equals_ignoring_case(pw, "crypt") ? SLAPD_PW_CRYPT
                    : equals_ignoring_case(pw, "sha")   ? SLAPD_PW_SHA
                                                        : SLAPD_PW_IMASK;
  s.error_log = lda::resolve_home_path(
      first(kConfigEntry, "zorvex-slapdErrorLog").value_or(kDefaultErrorLog), p.home);
  s.log_level = log_level_from_text(first(kConfigEntry, "zorvex-slapdSysLogLevel").value_or("l"));
  s.admin_dn = first(kConfigEntry, "zorvex-slapdAdminDN").value_or("");
  s.admin_password = first(kConfigEntry, "zorvex-slapdAdminPW").value_or("");
  // "cn=localhost" is listed among the suffixes too; it is the server's own database.
  for (auto& suffix : values_of(handle.get(), Setting{kDirectoryEntry, "zorvex-slapdSuffix"}))
    if (comparable_dn(suffix) != "cn=localhost") s.suffixes.push_back(suffix);
  s.schema_files =
      home_schema_files(values_of(handle.get(), Setting{kSchemaEntry, "zorvex-slapdIncludeSchema"}),
                        values_of(handle.get(), Setting{kSchemaEntry, "zorvex-slapdSchemaAdditions"}),
                        p.home);
  auto read_only = first(kDirectoryEntry, "zorvex-slapdReadOnly");
  s.read_only = read_only && equals_ignoring_case(*read_only, "true");
  // Where the server listens: every interface, unless the environment names one host
  // (the tests keep their servers on the loopback address this way).
  if (const char* host = std::getenv("LDA_SLAPD_HOST"); host != nullptr) s.listen_host = host;
  return s;
}

}  // namespace srvadmin_slapd
