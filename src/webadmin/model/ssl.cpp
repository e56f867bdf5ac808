/*
 * Reads and writes the server's SSL settings through srvadmin, turning library codes into
 * enumerations and cipher sets into bit masks. The key database values are cached in a
 * process-wide record outside the LDASSL object: the first getter fills a field and a successful
 * setter replaces it. The other settings are asked of the library at each call. Checking a
 * configuration and looking for key and stash files are static operations that work on their
 * arguments and leave the cache alone.
 */
#include "ssl.h"

#include <sys/stat.h>

#include <memory>
#include <vector>

#include "cookie_cipher.h"
#include "debug_model.h"
#include "home.h"
#include "srvadmin.h"
#include "web_trace.h"

namespace {

std::unique_ptr<LDASSL>& sslSingleton() {
  static std::unique_ptr<LDASSL> ssl;
  return ssl;
}

// kUndefined marks a field as not read yet. The empty text cannot serve for that, because it is a
// valid value, such as no key file. Each field is loaded on its own.
struct KeyDatabase {
  std::string filename = LDASSL::kUndefined;
  std::string label = LDASSL::kUndefined;
  std::string password = LDASSL::kUndefined;
};

KeyDatabase& keyDatabase() {
  static KeyDatabase values;
  return values;
}

bool undefined(const std::string& value) { return value == LDASSL::kUndefined; }

void check(const char* name, int rc) { LDAModel::checkResult(name, rc); }

// Reads a text setting of srvadmin into a growing buffer; a text that does not fit the
// first buffer is asked for again in a larger one.
std::string readText(const char* name, int (*getter)(char*, size_t)) {
  std::size_t size = 1024;
  for (;;) {
    std::vector<char> buffer(size, '\0');
    webtrace::write(name);
    int rc = getter(buffer.data(), buffer.size());
    // The sizes tried are 1024, 4096, 16384 and 65536. At 65536 the size test fails, so a text
    // still too long goes to check() as an error and the loop ends.
    if (rc == SLAPD_TOO_LONG && size < 65536) {
      size *= 4;
      continue;
    }
    check(name, rc);
    std::string value = buffer.data();
    // The buffer may have held the key database password, so it is cleared once the text is copied
    // out.
    lda::model::wipe(buffer.data(), buffer.size());
    return value;
  }
}

// The fixed cipher sets of the debug simulation.
const LDASSL::V3CipherSet kSampleCiphersA = {LDASSL::v3_0, LDASSL::v3_1};
const LDASSL::V3CipherSet kSampleCiphersB = {LDASSL::v3_0, LDASSL::v3_1, LDASSL::v3_2,
                                             LDASSL::v3_3, LDASSL::v3_4, LDASSL::v3_5};

}  // namespace

LDASSL* LDASSL::theSSL() {
  auto& ssl = sslSingleton();
  if (!ssl) ssl.reset(new LDASSL());
  return ssl.get();
}

// Both parts must be reset: the key database record lives outside the singleton and would
// otherwise carry values into the next test.
void LDASSL::resetForTesting() {
  sslSingleton().reset();
  keyDatabase() = KeyDatabase{};
}

// An unknown mode throws here rather than falling back to a default, so it cannot be mistaken for
// a known mode.
LDASSL::Security LDASSL::securityOf(int libraryValue) {
  switch (libraryValue) {
    case SLAPD_SECURITY_NONE:
      return SSL_off;
    case SLAPD_SECURITY_SSL:
      return SSL_on;
    case SLAPD_SECURITY_SSL_ONLY:
      return SSL_only;
    default:
      LDA_THROW(IInvalidParameter("security mode " + std::to_string(libraryValue)),
                "LDASSL::getSecurity()");
  }
}

int LDASSL::libraryValueOf(Security security) {
  switch (security) {
    case SSL_off:
      return SLAPD_SECURITY_NONE;
    case SSL_on:
      return SLAPD_SECURITY_SSL;
    case SSL_only:
      return SLAPD_SECURITY_SSL_ONLY;
    // Reached only by a number cast to Security that is none of the three modes.
    default:
      LDA_THROW(IInvalidParameter("security " + std::to_string(static_cast<int>(security))),
                "LDASSL::setSecurity(Security)");
  }
}

LDASSL::Security LDASSL::getSecurity() {
  webtrace::Scope scope("LDASSL::getSecurity()");
  int value = 0;
  check("slapd_get_security", slapd_get_security(&value));
  security_ = securityOf(value);
  return security_;
}

void LDASSL::setSecurity(Security security) {
  webtrace::Scope scope("LDASSL::setSecurity(Security)");
  // Converting first means an invalid mode throws before anything is saved. security_ changes only
  // after the library has accepted the value.
  int value = libraryValueOf(security);
  check("slapd_set_security", slapd_set_security(value));
  security_ = security;
}

int LDASSL::getSecurePortNum() {
  int port = 0;
  check("slapd_get_secure_portnum", slapd_get_secure_portnum(&port));
  return port;
}

void LDASSL::setSecurePortNum(int port) {
  check("slapd_set_secure_portnum", slapd_set_secure_portnum(port));
}

LDASSL::Authentication LDASSL::getAuthType() {
  webtrace::Scope scope("LDASSL::getAuthType()");
  int value = 0;
  webtrace::write("slapd_get_ssl_auth_type");
  int rc = slapd_get_ssl_auth_type(&value);
  // A setting that was never made is an answer, not an error. The whole mapping is: not set gives
  // 0, library value 0 gives 1, and library value 1 gives 2.
  if (rc == SLAPD_NOT_SET) {
    value = -1;
  } else {
    check("slapd_get_ssl_auth_type", rc);
  }
  switch (value) {
    case -1:
      authentication_ = 0;
      break;
    case 0:
      authentication_ = 1;
      break;
    case 1:
      authentication_ = 2;
      break;
    default:
      LDA_THROW(IInvalidParameter("authentication type " + std::to_string(value)),
                "LDASSL::getAuthType()");
  }
  return authentication_;
}

void LDASSL::setAuthType(Authentication type) {
  webtrace::Scope scope("LDASSL::setAuthType(Authentication)");
  authentication_ = type;
  check("slapd_set_ssl_auth_type", slapd_set_ssl_auth_type(type == 1 ? 0 : 1));
}

// Each cipher sets the bit of its own number: v2_0 and v2_2 give 1 + 4 = 5.
int LDASSL::maskOf(const V2CipherSet& ciphers) {
  int mask = 0;
  for (V2Cipher c : ciphers) mask |= 1 << static_cast<int>(c);
  return mask;
}

// Version 3 ciphers start at 256, above the highest version 2 bit (32), so the two masks never
// overlap. v3_0 and v3_2 give 256 + 1024 = 1280.
int LDASSL::maskOf(const V3CipherSet& ciphers) {
  int mask = 0;
  for (V3Cipher c : ciphers) mask |= 256 << static_cast<int>(c);
  return mask;
}

// The reverse of maskOf(): 1280 gives v3_0 and v3_2. Bits outside 256 to 8192 are dropped, so a
// mask carrying others does not survive the round trip.
LDASSL::V3CipherSet LDASSL::v3SetOf(int mask) {
  V3CipherSet set;
  for (int i = 0; i < 6; ++i)
    if (mask & (256 << i)) set.insert(static_cast<V3Cipher>(i));
  return set;
}

// The caller's set always comes back empty.
void LDASSL::getV2Ciphers(V2CipherSet& ciphers) { ciphers.clear(); }

// Only writes the mask to the trace; no setting changes.
void LDASSL::setV2Ciphers(const V2CipherSet& ciphers) {
  webtrace::write("LDASSL::setV2Ciphers: mask " + std::to_string(maskOf(ciphers)));
}

void LDASSL::getV2SupportedCiphers(V2CipherSet& /*ciphers*/) {
  webtrace::Scope scope("LDASSL::getV2SupportedCiphers(V2CipherSet&)");
  apiError(-100, "getV2SupportedCiphers");
}

// Returns the raw mask, with 0 when the library has no answer or no support.
// getV3SupportedCiphers() instead passes those two codes to check().
int LDASSL::V3CiphersSupported() {
  int mask = 0;
  webtrace::write("slapd_get_ssl_v3_ciphers_supported");
  int rc = slapd_get_ssl_v3_ciphers_supported(&mask);
  if (rc == SLAPD_NOT_SET || rc == SLAPD_NOT_SUPPORTED) return 0;
  check("slapd_get_ssl_v3_ciphers_supported", rc);
  return mask;
}

void LDASSL::getV3Ciphers(V3CipherSet& ciphers) {
  int mask = 0;
  webtrace::write("slapd_get_ssl_v3_ciphers");
  int rc = slapd_get_ssl_v3_ciphers(&mask);
  // No cipher setting yields an empty set instead of an error.
  if (rc == SLAPD_NOT_SET) {
    mask = 0;
  } else {
    check("slapd_get_ssl_v3_ciphers", rc);
  }
  ciphers = v3SetOf(mask);
}

void LDASSL::setV3Ciphers(const V3CipherSet& ciphers) {
  check("slapd_set_ssl_v3_ciphers", slapd_set_ssl_v3_ciphers(maskOf(ciphers)));
}

void LDASSL::getV3SupportedCiphers(V3CipherSet& ciphers) {
  webtrace::Scope scope("LDASSL::getV3SupportedCiphers(V3CipherSet&)");
  // Action 0 asks the library. The others fill the set from a fixed sample: two ciphers for action
  // 3, six for the rest.
  switch (DebugModel::action("LDASSL::getV3SupportedCiphers")) {
    case 0:
      break;
    case 3:
      ciphers = kSampleCiphersA;
      return;
    default:
      ciphers = kSampleCiphersB;
      return;
  }
  int mask = 0;
  check("slapd_get_ssl_v3_ciphers_supported", slapd_get_ssl_v3_ciphers_supported(&mask));
  ciphers = v3SetOf(mask);
}

const std::string& LDASSL::get_Kdb_Filename() {
  std::string& value = keyDatabase().filename;
  if (undefined(value)) {
    std::string name = readText("slapd_get_ssl_keyring_name", slapd_get_ssl_keyring_name);
    // An empty result is cached too, since it differs from kUndefined. If readText() throws, the
    // field stays undefined and the next call asks again.
    value = name == "none" ? std::string() : name;
  }
  return value;
}

void LDASSL::set_Kdb_Filename(const std::string& name) {
  // The library's word for no key file is "none", so the empty name is translated on the way out,
  // mirroring the getter.
  check("slapd_set_ssl_keyring_name",
        slapd_set_ssl_keyring_name(name.empty() ? "none" : name.c_str()));
  keyDatabase().filename = name;
}

const std::string& LDASSL::get_Kdb_Label() {
  std::string& value = keyDatabase().label;
  if (undefined(value)) value = readText("slapd_get_ssl_certificate", slapd_get_ssl_certificate);
  return value;
}

void LDASSL::set_Kdb_Label(const std::string& label) {
  check("slapd_set_ssl_certificate", slapd_set_ssl_certificate(label.c_str()));
  // Reached only when the library accepted the label, so a failed save leaves the cached one in
  // place. The other key database setters keep the same order.
  keyDatabase().label = label;
}

const std::string& LDASSL::get_Kdb_Password() {
  std::string& value = keyDatabase().password;
  if (undefined(value)) value = readText("slapd_get_ssl_keyring_pw", slapd_get_ssl_keyring_pw);
  return value;
}

void LDASSL::set_Kdb_Password(const std::string& password) {
  check("slapd_set_ssl_keyring_pw", slapd_set_ssl_keyring_pw(password.c_str()));
  keyDatabase().password = password;
}

std::string LDASSL::startProblem(Security security, const std::string& file,
                                 const std::string& label, const std::string& password,
                                 Authentication authentication) {
  webtrace::Scope scope("LDASSL::startProblem()");
  std::vector<char> reason(4096, '\0');
  // The library takes 1 for client authentication and 0 without it, so type 2 becomes 1, and types
  // 0 and 1 both become 0.
  int rc = slapd_check_ssl(libraryValueOf(security), file.c_str(), label.c_str(), password.c_str(),
                           authentication == 2 ? 1 : 0, reason.data(), reason.size());
  if (rc == SLAPD_SUCCESS) return "";
  // SLAPD_FAILED means the check ran and found a problem, described in reason. Other codes mean
  // the check itself went wrong and are raised as errors.
  if (rc != SLAPD_FAILED) check("slapd_check_ssl", rc);
  // An empty result would tell the caller that all is well, so a failure without a text gets a
  // fixed sentence.
  return reason[0] != '\0' ? std::string(reason.data()) : "the key database cannot be used";
}

bool LDASSL::kdb_File_Exists(const std::string& path) {
  if (path.empty()) return false;
  // Key file settings such as "/etc/key.kdb" name files below the installation home.
  std::string resolved = lda::resolve_home_path(path);
  struct stat info {};
  // stat follows symbolic links, so a link to a regular file counts. A directory, a missing file
  // or a path that cannot be examined gives false.
  return ::stat(resolved.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string LDASSL::stashFileName(const std::string& keyFile) {
  // Only a "." in the last path component starts the extension.
  std::size_t slash = keyFile.find_last_of('/');
  std::size_t dot = keyFile.find_last_of('.');
  // "/etc/key.kdb" becomes "/etc/key.sth". In "/etc.d/key" the dot lies before the last slash, so
  // the name is kept whole and becomes "/etc.d/key.sth".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return keyFile + ".sth";
  return keyFile.substr(0, dot) + ".sth";
}

// A stash without its key file does not count. The stash name is derived from the unresolved path,
// and kdb_File_Exists() then resolves both names by the same rule.
bool LDASSL::kdb_Password_Is_Stashed(const std::string& keyFile) {
  if (!kdb_File_Exists(keyFile)) return false;
  return kdb_File_Exists(stashFileName(keyFile));
}
