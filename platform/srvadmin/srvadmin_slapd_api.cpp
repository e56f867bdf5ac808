// The exported run-state, settings, SSL, credential and log operations of srvadmin.h over
// the managed slapd. Settings are read from and written to the configuration file; the
// server takes them up at its next start.
#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "home.h"
#include "srvadmin.h"
#include "srvadmin_slapd.h"

using namespace srvadmin_slapd;

namespace {

// The library's own log output (set-up natives silence it, CGI programs frame it).
int g_hush = 0;
int g_cgi_mode = 0;
std::string g_cgi_text;

// Of a larger error log only the newest part is read.
constexpr off_t kErrorLogLimit = SLAPD_ERRLOG_READ_LIMIT;

constexpr Setting kPort{kConfigEntry, "zorvex-slapdPort"};
constexpr Setting kTimeLimit{kConfigEntry, "zorvex-slapdTimeLimit"};
constexpr Setting kSizeLimit{kConfigEntry, "zorvex-slapdSizeLimit"};
constexpr Setting kPwEncryption{kConfigEntry, "zorvex-slapdPwEncryption"};
constexpr Setting kErrorLog{kConfigEntry, "zorvex-slapdErrorLog"};
constexpr Setting kLogLevel{kConfigEntry, "zorvex-slapdSysLogLevel"};
constexpr Setting kAdminDn{kConfigEntry, "zorvex-slapdAdminDN"};
constexpr Setting kAdminPw{kConfigEntry, "zorvex-slapdAdminPW"};
constexpr Setting kSchemaCheck{kSchemaEntry, "zorvex-slapdSchemaCheck"};
constexpr Setting kSecurePort{kSslEntry, "zorvex-slapdSecurePort"};
constexpr Setting kSecurity{kSslEntry, "zorvex-slapdSecurity"};
constexpr Setting kSslAuth{kSslEntry, "zorvex-slapdSslAuth"};
constexpr Setting kCipherSpecs{kSslEntry, "zorvex-slapdSslCipherSpecs"};
constexpr Setting kKeyDatabase{kSslEntry, "zorvex-slapdSslKeyDatabase"};
constexpr Setting kKeyPassword{kSslEntry, "zorvex-slapdSslKeyDatabasePW"};
constexpr Setting kCertificate{kSslEntry, "zorvex-slapdSslCertificate"};

constexpr const char* kConfigClass = "zorvex-slapdTop";
constexpr const char* kSslClass = "zorvex-slapdSSL";
constexpr const char* kSchemaClass = "zorvex-slapdSchema";

bool is_rdbm(const char* backend) {
  return backend != nullptr && strcasecmp(backend, SLAPD_BACKEND_RDBM) == 0;
}

// Text settings whose values are a fixed list, in the library's numbering.
struct Choice {
  int value;
  const char* text;
};
constexpr Choice kPwChoices[] = {{SLAPD_PW_CRYPT, "crypt"},
                                 {SLAPD_PW_SHA, "sha"},
                                 {SLAPD_PW_NONE, "none"},
                                 {SLAPD_PW_IMASK, "imask"}};
constexpr Choice kSchemaChoices[] = {{SLAPD_SCHEMA_V3, "V3"},
                                     {SLAPD_SCHEMA_V2, "V2"},
                                     {SLAPD_SCHEMA_V3_LENIENT, "V3_lenient"},
                                     {SLAPD_SCHEMA_NONE, "none"}};
constexpr Choice kSecurityChoices[] = {{SLAPD_SECURITY_NONE, "none"},
                                       {SLAPD_SECURITY_SSL_ONLY, "SSLOnly"},
                                       {SLAPD_SECURITY_SSL, "SSL"}};
constexpr Choice kAuthChoices[] = {{0, "ServerAuth"}, {1, "ServerClientAuth"}};

template <size_t N>
const char* choice_text(const Choice (&choices)[N], int value) {
  for (const auto& c : choices)
    if (c.value == value) return c.text;
  return nullptr;
}

template <size_t N>
std::optional<int> choice_value(const Choice (&choices)[N], const std::string& text) {
  for (const auto& c : choices)
    if (strcasecmp(c.text, text.c_str()) == 0) return c.value;
  return std::nullopt;
}

// A choice setting: the stored text's value, fallback when unset, 63 when neither.
template <size_t N>
int get_choice(const Setting& setting, const Choice (&choices)[N], std::optional<int> fallback,
               int* out) {
  if (out == nullptr) return SLAPD_PARAM_ERROR;
  auto text = read_setting(setting);
  std::optional<int> value = text ? choice_value(choices, *text) : std::nullopt;
  if (!value) value = fallback;
  if (!value) return SLAPD_NOT_SET;
  *out = *value;
  return SLAPD_SUCCESS;
}

template <size_t N>
int set_choice(const Setting& setting, const Choice (&choices)[N], int value,
               const char* object_class) {
  const char* text = choice_text(choices, value);
  if (text == nullptr) return SLAPD_PARAM_ERROR;
  write_setting(setting, text, object_class);
  return SLAPD_SUCCESS;
}

int get_number(const Setting& setting, std::optional<int> fallback, int* out) {
  if (out == nullptr) return SLAPD_PARAM_ERROR;
  auto text = read_setting(setting);
  if (text) {
    char* end = nullptr;
    long value = std::strtol(text->c_str(), &end, 10);
    if (!text->empty() && *end == '\0') {
      *out = static_cast<int>(value);
      return SLAPD_SUCCESS;
    }
  }
  if (!fallback) return SLAPD_NOT_SET;
  *out = *fallback;
  return SLAPD_SUCCESS;
}

int set_number(const Setting& setting, int value, int low, int high, const char* object_class) {
  if (value < low || value > high) return SLAPD_PARAM_ERROR;
  write_setting(setting, std::to_string(value), object_class);
  return SLAPD_SUCCESS;
}

int get_text(const Setting& setting, const char* fallback, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return SLAPD_PARAM_ERROR;
  auto text = read_setting(setting);
  if (!text && fallback == nullptr) return SLAPD_NOT_SET;
  return copy_out(text.value_or(fallback == nullptr ? "" : fallback), buffer, size);
}

// The key database file as the settings name it (resolved below the home), or empty.
std::string key_database_path() {
  auto name = read_setting(kKeyDatabase);
  if (!name || name->empty() || strcasecmp(name->c_str(), "none") == 0) return "";
  return lda::resolve_home_path(*name, paths().home);
}

std::string error_log_path() {
  return lda::resolve_home_path(read_setting(kErrorLog).value_or(kDefaultErrorLog), paths().home);
}

}  // namespace

namespace {

// The error log's bytes, in anonymous memory of their own asked for in huge pages where
// the system gives them: a log of several megabytes then costs a few page faults, not one
// for every 4 KB, and one unmapping. Always one byte longer than the text (the end mark).
class LogTextBuffer {
 public:
  LogTextBuffer() = default;
  LogTextBuffer(const LogTextBuffer&) = delete;
  LogTextBuffer& operator=(const LogTextBuffer&) = delete;
  ~LogTextBuffer() {
    if (data_ != nullptr) munmap(data_, capacity_);
  }

  char* data() { return data_; }
  std::size_t size() const { return size_; }

  // Reads the file from offset from to its end (it may have grown since its size was
  // taken); false when it cannot be opened, read or held. Read from inside the file, the
  // text begins with the first whole line after from.
  bool read_file(const std::string& path, std::size_t expected, off_t from) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool done = (from == 0 || lseek(fd, from, SEEK_SET) == from) && read_all(fd, expected);
    close(fd);
    if (done && from > 0) {
      const void* end = std::memchr(data_, '\n', size_);
      const std::size_t cut = end == nullptr ? size_ : static_cast<const char*>(end) - data_ + 1;
      std::memmove(data_, data_ + cut, size_ - cut);
      size_ -= cut;
    }
    return done;
  }

 private:
  bool read_all(int fd, std::size_t expected) {
    if (!reserve(expected + 65536)) return false;
    for (;;) {
      if (size_ + 1 == capacity_ && !reserve(capacity_ * 2)) return false;
      ssize_t got = read(fd, data_ + size_, capacity_ - 1 - size_);
      if (got == 0) return true;
      if (got < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      size_ += static_cast<std::size_t>(got);
    }
  }

  bool reserve(std::size_t capacity) {
    void* memory = data_ == nullptr ? mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                    : mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
    if (memory == MAP_FAILED) return false;
    madvise(memory, capacity, MADV_HUGEPAGE);  // a hint: without it, ordinary pages
    data_ = static_cast<char*>(memory);
    capacity_ = capacity;
    return true;
  }

  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

}  // namespace

// The library-owned error-log lines.
// The file's bytes, each line ended by a NUL in place of its newline (and of a carriage
// return before it); lines points into them.
struct slapd_error_lines {
  LogTextBuffer text;
  std::vector<char*> lines;
};

namespace srvadmin_slapd {

void report(const std::string& operation, const std::string& text) {
  if (g_hush) return;
  if (g_cgi_mode) {
    std::string escaped;
    for (char c : text) {
      if (c == '<')
        escaped += "&lt;";
      else if (c == '>')
        escaped += "&gt;";
      else if (c == '&')
        escaped += "&amp;";
      else
        escaped += c;
    }
    std::fprintf(stderr, "<p>%s%s: %s</p>\n", g_cgi_text.c_str(), operation.c_str(),
                 escaped.c_str());
  } else {
    std::fprintf(stderr, "srvadmin: %s: %s\n", operation.c_str(), text.c_str());
  }
}

}  // namespace srvadmin_slapd

extern "C" {

// ---- run state and control ----------------------------------------------------------

int slapd_run_state(int* state) {
  return guarded("slapd_run_state", [&] {
    if (state == nullptr) return SLAPD_PARAM_ERROR;
    *state = server_state(paths());
    return SLAPD_SUCCESS;
  });
}

int slapd_running(int* state) {
  return guarded("slapd_running", [&] {
    if (state == nullptr) return SLAPD_PARAM_ERROR;
    *state = server_state(paths());
    return *state == SLAPD_STOPPED ? SLAPD_NOT_SET : SLAPD_SUCCESS;
  });
}

int slapd_start(void) {
  return guarded("slapd_start", [] {
    start_server();
    return SLAPD_SUCCESS;
  });
}

int slapd_start_failure(char* buffer, size_t size) {
  return guarded("slapd_start_failure", [&] {
    if (buffer == nullptr || size == 0) return SLAPD_PARAM_ERROR;
    std::string reason = start_failure();
    if (reason.empty()) return SLAPD_NOT_SET;
    return copy_out(reason, buffer, size);
  });
}

int slapd_start_notice(char* buffer, size_t size) {
  return guarded("slapd_start_notice", [&] {
    if (buffer == nullptr || size == 0) return SLAPD_PARAM_ERROR;
    const std::string notice = start_notice();
    if (notice.empty()) return SLAPD_NOT_SET;
    return copy_out(notice, buffer, size);
  });
}

int slapd_check_port(int port) {
  return guarded("slapd_check_port", [&] {
    if (port < 1 || port > 65535) return SLAPD_PARAM_ERROR;
    return port_usable(port, read_server_settings(paths()).listen_host);
  });
}

int slapd_stop(void) {
  return guarded("slapd_stop", [] {
    stop_server();
    return SLAPD_SUCCESS;
  });
}

// ---- settings ---------------------------------------------------------------------------

int slapd_get_portnum(int* port) {
  return guarded("slapd_get_portnum", [&] { return get_number(kPort, 389, port); });
}

int slapd_set_portnum(int port) {
  return guarded("slapd_set_portnum",
                 [&] { return set_number(kPort, port, 1, 65535, kConfigClass); });
}

int slapd_get_secure_portnum(int* port) {
  return guarded("slapd_get_secure_portnum", [&] { return get_number(kSecurePort, 636, port); });
}

int slapd_set_secure_portnum(int port) {
  return guarded("slapd_set_secure_portnum",
                 [&] { return set_number(kSecurePort, port, 1, 65535, kSslClass); });
}

int slapd_get_time_limit(int* seconds) {
  return guarded("slapd_get_time_limit", [&] { return get_number(kTimeLimit, 3600, seconds); });
}

int slapd_set_time_limit(int seconds) {
  return guarded("slapd_set_time_limit",
                 [&] { return set_number(kTimeLimit, seconds, 0, 2147483647, kConfigClass); });
}

int slapd_get_size_limit(int* entries) {
  return guarded("slapd_get_size_limit", [&] { return get_number(kSizeLimit, 500, entries); });
}

int slapd_set_size_limit(int entries) {
  return guarded("slapd_set_size_limit",
                 [&] { return set_number(kSizeLimit, entries, 0, 2147483647, kConfigClass); });
}

int slapd_get_pwencryption(int* method) {
  return guarded("slapd_get_pwencryption",
                 [&] { return get_choice(kPwEncryption, kPwChoices, SLAPD_PW_IMASK, method); });
}

int slapd_set_pwencryption(int method) {
  return guarded("slapd_set_pwencryption",
                 [&] { return set_choice(kPwEncryption, kPwChoices, method, kConfigClass); });
}

int slapd_get_schema_check(int* mode) {
  return guarded("slapd_get_schema_check", [&] {
    return get_choice(kSchemaCheck, kSchemaChoices, SLAPD_SCHEMA_V3_LENIENT, mode);
  });
}

int slapd_set_schema_check(int mode) {
  return guarded("slapd_set_schema_check",
                 [&] { return set_choice(kSchemaCheck, kSchemaChoices, mode, kSchemaClass); });
}

// ---- SSL --------------------------------------------------------------------------------

int slapd_get_security(int* mode) {
  return guarded("slapd_get_security", [&] {
    return get_choice(kSecurity, kSecurityChoices, SLAPD_SECURITY_NONE, mode);
  });
}

int slapd_set_security(int mode) {
  return guarded("slapd_set_security",
                 [&] { return set_choice(kSecurity, kSecurityChoices, mode, kSslClass); });
}

int slapd_get_ssl_auth_type(int* type) {
  return guarded("slapd_get_ssl_auth_type",
                 [&] { return get_choice(kSslAuth, kAuthChoices, std::nullopt, type); });
}

int slapd_set_ssl_auth_type(int type) {
  return guarded("slapd_set_ssl_auth_type",
                 [&] { return set_choice(kSslAuth, kAuthChoices, type, kSslClass); });
}

int slapd_get_ssl_v3_ciphers(int* mask) {
  return guarded("slapd_get_ssl_v3_ciphers",
                 [&] { return get_number(kCipherSpecs, std::nullopt, mask); });
}

int slapd_set_ssl_v3_ciphers(int mask) {
  return guarded("slapd_set_ssl_v3_ciphers", [&] {
    if ((mask & ~supported_cipher_mask()) != 0) return SLAPD_PARAM_ERROR;
    write_setting(kCipherSpecs, std::to_string(mask), kSslClass);
    return SLAPD_SUCCESS;
  });
}

int slapd_get_ssl_v3_ciphers_supported(int* mask) {
  if (mask == nullptr) return SLAPD_PARAM_ERROR;
  *mask = supported_cipher_mask();
  return SLAPD_SUCCESS;
}

int slapd_get_ssl_keyring_name(char* buffer, size_t size) {
  return guarded("slapd_get_ssl_keyring_name",
                 [&] { return get_text(kKeyDatabase, "none", buffer, size); });
}

int slapd_set_ssl_keyring_name(const char* name) {
  return guarded("slapd_set_ssl_keyring_name", [&] {
    if (name == nullptr) return SLAPD_PARAM_ERROR;
    write_setting(kKeyDatabase, *name == '\0' ? "none" : name, kSslClass);
    return SLAPD_SUCCESS;
  });
}

int slapd_get_ssl_certificate(char* buffer, size_t size) {
  return guarded("slapd_get_ssl_certificate",
                 [&] { return get_text(kCertificate, "", buffer, size); });
}

int slapd_set_ssl_certificate(const char* label) {
  return guarded("slapd_set_ssl_certificate", [&] {
    if (label == nullptr) return SLAPD_PARAM_ERROR;
    write_setting_values(
        kCertificate, *label == '\0' ? std::vector<std::string>{} : std::vector<std::string>{label},
        kSslClass);
    return SLAPD_SUCCESS;
  });
}

int slapd_get_ssl_keyring_pw(char* buffer, size_t size) {
  return guarded("slapd_get_ssl_keyring_pw", [&] {
    if (buffer == nullptr || size == 0) return SLAPD_PARAM_ERROR;
    auto password = read_setting(kKeyPassword);
    if (!password) {
      std::string key_database = key_database_path();
      if (!key_database.empty()) password = read_stash(key_database);
    }
    return copy_out(password.value_or(""), buffer, size);
  });
}

// The password goes into the configuration file (encoded there) and into the stash file
// beside the key database, which is where an SSL start looks when the setting is absent.
int slapd_set_ssl_keyring_pw(const char* password) {
  return guarded("slapd_set_ssl_keyring_pw", [&] {
    if (password == nullptr) return SLAPD_PARAM_ERROR;
    write_setting_values(
        kKeyPassword,
        *password == '\0' ? std::vector<std::string>{} : std::vector<std::string>{password},
        kSslClass);
    std::string key_database = key_database_path();
    if (!key_database.empty() && *password != '\0') write_stash(key_database, password);
    return SLAPD_SUCCESS;
  });
}

// The settings as the page would save them, checked as a start checks them; the password
// falls back to the stash as a start's does.
int slapd_check_ssl(int mode, const char* keyring, const char* label, const char* password,
                    int auth_type, char* reason, size_t size) {
  return guarded("slapd_check_ssl", [&] {
    if (keyring == nullptr || label == nullptr || password == nullptr || reason == nullptr ||
        size == 0)
      return SLAPD_PARAM_ERROR;
    reason[0] = '\0';
    if (mode == SLAPD_SECURITY_NONE) return SLAPD_SUCCESS;
    ServerSettings s;
    s.security = mode;
    s.client_auth = auth_type == 1;
    if (*keyring != '\0' && strcasecmp(keyring, "none") != 0)
      s.key_database = lda::resolve_home_path(keyring, paths().home);
    if (strcasecmp(label, "none") != 0) s.certificate_label = label;
    s.key_password = password;
    if (s.key_password.empty() && !s.key_database.empty())
      s.key_password = read_stash(s.key_database).value_or("");
    try {
      check_tls_settings(s);
    } catch (const Failure& f) {
      copy_out(f.what(), reason, size);
      return SLAPD_FAILED;
    }
    return SLAPD_SUCCESS;
  });
}

// ---- administrator credentials ----------------------------------------------------------

int slapd_get_ssl_v2_ciphers(const char* backend, char* dn, size_t size, uint32_t check) {
  if (check != slapd_credential_check(dn)) return SLAPD_CHECK_FAILED;
  return guarded("slapd_get_ssl_v2_ciphers", [&] {
    if (!is_rdbm(backend)) return SLAPD_NOT_SET;
    return get_text(kAdminDn, nullptr, dn, size);
  });
}

int slapd_get_ssl_v2_ciphers_supported(const char* backend, char* password, size_t size,
                                       uint32_t check) {
  if (check != slapd_credential_check(password)) return SLAPD_CHECK_FAILED;
  return guarded("slapd_get_ssl_v2_ciphers_supported", [&] {
    if (!is_rdbm(backend)) return SLAPD_NOT_SET;
    return get_text(kAdminPw, nullptr, password, size);
  });
}

int slapd_set_ssl_v2_ciphers(const char* backend, const char* dn, const char* password,
                             uint32_t check) {
  if (check != slapd_credential_check(dn)) return SLAPD_CHECK_FAILED;
  return guarded("setting the administrator DN and password", [&] {
    if (!is_rdbm(backend) || dn == nullptr || password == nullptr || *password == '\0')
      return SLAPD_PARAM_ERROR;
    if (*dn == '\0' || slapd_dn_valid(dn, 0, nullptr, nullptr) != 0) return SLAPD_DN_INVALID;
    // The password is checked (and encoded) by the configuration file first, so that a
    // refused password leaves the DN as it was.
    write_setting(kAdminPw, password, kConfigClass);
    write_setting(kAdminDn, dn, kConfigClass);
    return SLAPD_SUCCESS;
  });
}

// ---- logs -------------------------------------------------------------------------------

int slapd_get_log_paths(int which, char* buffer, size_t size) {
  return guarded("slapd_get_log_paths", [&] {
    if (which != SLAPD_LOG_ERROR) return SLAPD_NOT_SUPPORTED;
    return get_text(kErrorLog, kDefaultErrorLog, buffer, size);
  });
}

int slapd_set_log_paths(int which, const char* path) {
  return guarded("slapd_set_log_paths", [&] {
    if (which != SLAPD_LOG_ERROR) return SLAPD_NOT_SUPPORTED;
    if (path == nullptr || *path == '\0') return SLAPD_PARAM_ERROR;
    write_setting(kErrorLog, path, kConfigClass);
    return SLAPD_SUCCESS;
  });
}

int slapd_get_log_level(int* level) {
  return guarded("slapd_get_log_level", [&] {
    if (level == nullptr) return SLAPD_PARAM_ERROR;
    *level = log_level_from_text(read_setting(kLogLevel).value_or("l"));
    return SLAPD_SUCCESS;
  });
}

int slapd_set_log_level(int level) {
  return guarded("slapd_set_log_level", [&] {
    const char* text = log_level_text(level);
    if (text == nullptr) return SLAPD_PARAM_ERROR;
    write_setting(kLogLevel, text, kConfigClass);
    return SLAPD_SUCCESS;
  });
}

namespace {

// Lines as std::getline gives them (no empty last line after a final newline), without a
// carriage return at their end, ended in place.
void split_lines(LogTextBuffer& text, std::vector<char*>& lines) {
  const std::size_t size = text.size();
  if (size == 0) return;
  char* data = text.data();
  data[size] = '\0';  // ends a last line that has no newline
  // Room for lines of 32 bytes on average (the server's are longer), so that the list
  // rarely moves; a log of shorter lines grows it as usual.
  lines.reserve(size / 32 + 16);
  for (std::size_t start = 0; start < size;) {
    const void* newline = std::memchr(data + start, '\n', size - start);
    std::size_t end = newline != nullptr ? static_cast<const char*>(newline) - data : size;
    data[end] = '\0';
    if (end > start && data[end - 1] == '\r') data[end - 1] = '\0';
    lines.push_back(data + start);
    start = end + 1;
  }
}

}  // namespace

int slapd_read_error_log(slapd_error_lines** handle, int* count, char*** lines) {
  return guarded("slapd_read_error_log", [&] {
    if (handle == nullptr || count == nullptr || lines == nullptr) return SLAPD_PARAM_ERROR;
    std::string path = error_log_path();
    auto list = std::make_unique<slapd_error_lines>();
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) return SLAPD_ERRLOG_MISSING;
      // A larger log is read from its newest kErrorLogLimit bytes: the lines an
      // administrator looks for are the last ones, and the page stays quick at any size.
      const off_t from = st.st_size > kErrorLogLimit ? st.st_size - kErrorLogLimit : 0;
      if (!list->text.read_file(path, static_cast<std::size_t>(st.st_size - from), from))
        return SLAPD_ERRLOG_MISSING;
    } else if (errno != ENOENT) {
      return SLAPD_ERRLOG_MISSING;
    }
    split_lines(list->text, list->lines);
    *count = static_cast<int>(list->lines.size());
    list->lines.push_back(nullptr);
    *lines = list->lines.data();
    *handle = list.release();
    return SLAPD_SUCCESS;
  });
}

int slapd_free_errors(slapd_error_lines* handle) {
  if (handle == nullptr) return SLAPD_NO_SUCH_ENTRY;
  delete handle;
  return SLAPD_SUCCESS;
}

int slapd_log_clear(void) {
  return guarded("slapd_log_clear", [] {
    std::string path = error_log_path();
    // Truncated in place: a running server appends to the same open file.
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? SLAPD_SUCCESS : SLAPD_ERRLOG_MISSING;
    close(fd);
    return SLAPD_SUCCESS;
  });
}

int slapd_log_setHush(int on) {
  g_hush = on;
  return SLAPD_SUCCESS;
}

int slapd_log_getHush(void) { return g_hush; }

int slapd_log_set_CGImode(int mode, const char* text) {
  g_cgi_mode = mode;
  g_cgi_text = text == nullptr ? "" : text;
  return SLAPD_SUCCESS;
}

int slapd_log_get_CGImode(void) { return g_cgi_mode; }

}  // extern "C"
