#include "connection.h"

#include <ldap.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <vector>

#include "child_process.h"
#include "confkit.h"
#include "cookie_cipher.h"
#include "dirclient_codes.h"
#include "home.h"
#include "secure_file.h"
#include "server.h"
#include "ssl.h"
#include "stashutil.h"
#include "user.h"
#include "web_trace.h"

namespace {

std::unique_ptr<LDAConnectionToLDAP>& ldapSingleton() {
  static std::unique_ptr<LDAConnectionToLDAP> connection;
  return connection;
}

std::unique_ptr<LDAConnectionToCFG>& cfgSingleton() {
  static std::unique_ptr<LDAConnectionToCFG> connection;
  return connection;
}

// libldap's option calls answer only success or LDAP_OPT_ERROR (-1, which would read as
// "server down"): a refused option is a parameter error.
[[noreturn]] void throwOption(const char* function) {
  LDA_THROW(LDAPAPIError2(DIRCLIENT_PARAM_ERROR), function);
}

// An LDAP result from libldap, in this system's numbering (its negative client codes
// become 81 to 97).
[[noreturn]] void throwLdap(int openldapCode, const char* function) {
  LDA_THROW(LDAPAPIError2(dirclient_result_code(openldapCode)), function);
}

void wipeString(std::string& text) {
  lda::model::wipe(text.data(), text.size());
  text.clear();
}

std::string ldapUrl(const char* scheme, const std::string& host, int port) {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return std::string(scheme) + "://" + h + ":" + std::to_string(port);
}

// Opens a handle for url; null when libldap refuses the URL.
LDAP* openHandle(const std::string& url) {
  LDAP* handle = nullptr;
  webtrace::write("ldap_initialize");
  if (ldap_initialize(&handle, url.c_str()) != LDAP_SUCCESS) return nullptr;
  int version = LDAP_VERSION3;
  ldap_set_option(handle, LDAP_OPT_PROTOCOL_VERSION, &version);
  return handle;
}

void freeCertificates(STACK_OF(X509) * certificates) { sk_X509_pop_free(certificates, X509_free); }

// The password stashed beside a key database, clear; empty when there is none.
std::string stashedPassword(const std::string& keyFile) {
  std::string text;
  try {
    text = lda::read_whole_file(lda::resolve_home_path(LDASSL::stashFileName(keyFile)));
  } catch (const std::exception&) {
    return std::string();
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  char* clear = nullptr;
  if (_slapd_utils_decode_buffer(text.c_str(), &clear) != STASH_OK) return std::string();
  if (clear == nullptr) return text;  // a stash written by hand holds the clear text
  std::string password = clear;
  _slapd_utils_free_buffer(clear);
  wipeString(text);
  return password;
}

bool isPkcs12(const std::string& data) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(
      d2i_PKCS12(nullptr, &bytes, static_cast<long>(data.size())), PKCS12_free);
  ERR_clear_error();
  return p12 != nullptr;
}

std::string labelOf(X509* cert) {
  int length = 0;
  unsigned char* alias = X509_alias_get0(cert, &length);
  return alias == nullptr ? std::string() : std::string(reinterpret_cast<char*>(alias), length);
}

template <typename Writer>
std::string pemText(Writer write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || write(bio.get()) != 1) return std::string();
  char* text = nullptr;
  long size = BIO_get_mem_data(bio.get(), &text);
  return std::string(text, static_cast<size_t>(size));
}

// What the connection takes from a PKCS#12 key database, as PEM: every certificate, to
// trust; and the labelled certificate (the key's own when the label is empty) with its
// key, to present when the server asks for a client certificate.
struct KeyDatabasePem {
  std::string trusted;
  std::string certificate, key;  // empty when no certificate of the key carries the label
};

// Empty trusted when the data is no PKCS#12 file or the password does not open it.
KeyDatabasePem pkcs12Pem(const std::string& data, const std::string& password,
                         const std::string& label) {
  KeyDatabasePem out;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(
      d2i_PKCS12(nullptr, &bytes, static_cast<long>(data.size())), PKCS12_free);
  if (!p12) return out;
  EVP_PKEY* keyRaw = nullptr;
  X509* certRaw = nullptr;
  STACK_OF(X509)* othersRaw = nullptr;
  int parsed = PKCS12_parse(p12.get(), password.c_str(), &keyRaw, &certRaw, &othersRaw);
  ERR_clear_error();
  if (!parsed) return out;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(keyRaw, EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(certRaw, X509_free);
  std::unique_ptr<STACK_OF(X509), decltype(&freeCertificates)> others(othersRaw, freeCertificates);
  std::vector<X509*> all;
  if (cert) all.push_back(cert.get());
  for (int i = 0; others && i < sk_X509_num(others.get()); ++i)
    all.push_back(sk_X509_value(others.get(), i));
  for (X509* c : all) {
    std::string pem = pemText([&](BIO* b) { return PEM_write_bio_X509(b, c); });
    if (pem.empty()) return KeyDatabasePem{};
    out.trusted += pem;
  }
  X509* chosen = nullptr;
  for (X509* c : all)
    if (chosen == nullptr && (label.empty() ? c == cert.get() : labelOf(c) == label)) chosen = c;
  if (chosen != nullptr && key && X509_check_private_key(chosen, key.get()) == 1) {
    out.certificate = pemText([&](BIO* b) { return PEM_write_bio_X509(b, chosen); });
    out.key = pemText([&](BIO* b) {
      return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
  }
  ERR_clear_error();
  return out;
}

// A 0600 temporary file holding text, gone with the object.
class TemporaryPem {
 public:
  explicit TemporaryPem(const std::string& text) {
    path_ = (std::filesystem::temp_directory_path() / "lda-tls-XXXXXX").string();
    int fd = mkstemp(path_.data());  // mode 0600
    if (fd < 0) {
      path_.clear();
      return;
    }
    written_ = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
  }
  ~TemporaryPem() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TemporaryPem(const TemporaryPem&) = delete;
  TemporaryPem& operator=(const TemporaryPem&) = delete;
  bool ready() const { return !path_.empty() && written_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool written_ = false;
};

// Sets the handle up to trust the certificates in caFile (and, when certFile is given, to
// present that certificate with the key in keyFile) and makes its TLS context, which reads
// the files at once. Returns an LDAP result code.
int makeTlsContext(LDAP* handle, const std::string& caFile, const std::string& certFile = {},
                   const std::string& keyFile = {}) {
  int demand = LDAP_OPT_X_TLS_DEMAND;
  int rc = ldap_set_option(handle, LDAP_OPT_X_TLS_CACERTFILE, caFile.c_str());
  if (rc == LDAP_OPT_SUCCESS) rc = ldap_set_option(handle, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
  if (rc == LDAP_OPT_SUCCESS && !certFile.empty()) {
    rc = ldap_set_option(handle, LDAP_OPT_X_TLS_CERTFILE, certFile.c_str());
    if (rc == LDAP_OPT_SUCCESS)
      rc = ldap_set_option(handle, LDAP_OPT_X_TLS_KEYFILE, keyFile.c_str());
  }
  int isServer = 0;
  if (rc == LDAP_OPT_SUCCESS) rc = ldap_set_option(handle, LDAP_OPT_X_TLS_NEWCTX, &isServer);
  return rc;
}

// The TLS set-up of a handle from the key file: the file's certificates are the ones
// trusted. The key file is either PEM certificates, used as they stand, or the managed
// server's PKCS#12 key database, opened with password or else the password stashed beside
// it. When the server demands client certificates, the connection presents the labelled
// certificate of the key database with its key (the server's own), so that turning client
// authentication on does not shut the administration out. The PEM texts go through 0600
// temporary files that are gone once the TLS context has read them. Returns an LDAP result
// code (0 when the handle is ready for TLS).
int prepareTls(LDAP* handle, const std::string& keyFile, const std::string& password,
               const std::string& label, bool presentCertificate) {
  if (!LDASSL::kdb_File_Exists(keyFile)) return LDAP_PARAM_ERROR;
  std::string path = lda::resolve_home_path(keyFile);
  std::string data;
  try {
    data = lda::read_whole_file(path);
  } catch (const std::exception&) {
    return LDAP_PARAM_ERROR;
  }
  if (!isPkcs12(data)) return makeTlsContext(handle, path);
  KeyDatabasePem pem = pkcs12Pem(data, password, label);
  if (pem.trusted.empty()) {
    std::string stashed = stashedPassword(keyFile);
    if (!stashed.empty() && stashed != password) pem = pkcs12Pem(data, stashed, label);
    wipeString(stashed);
  }
  if (pem.trusted.empty()) return LDAP_PARAM_ERROR;

  TemporaryPem trusted(pem.trusted);
  if (!trusted.ready()) return LDAP_LOCAL_ERROR;
  if (!presentCertificate || pem.certificate.empty()) return makeTlsContext(handle, trusted.path());
  TemporaryPem certificate(pem.certificate), key(pem.key);
  wipeString(pem.key);
  if (!certificate.ready() || !key.ready()) return LDAP_LOCAL_ERROR;
  return makeTlsContext(handle, trusted.path(), certificate.path(), key.path());
}

}  // namespace

// ---- LDAConnectionToLDAP ---------------------------------------------------------

LDAConnectionToLDAP::LDAConnectionToLDAP(const std::string& host, int port, const std::string& user,
                                         const std::string& password)
    : host_(host), port_(port), user_(user), password_(password) {
  webtrace::Scope scope("LDAConnectionToLDAP::LDAConnectionToLDAP(...)");
  try {
    init_and_bind(host, port, user, password);
  } catch (...) {
    // No destructor runs for an object whose constructor throws: release the handle here.
    if (handle_ != nullptr) ldap_unbind_ext_s(handle_, nullptr, nullptr);
    handle_ = nullptr;
    wipeString(password_);
    throw;
  }
}

LDAConnectionToLDAP::~LDAConnectionToLDAP() {
  wipeString(password_);
  if (handle_ == nullptr) return;
  webtrace::write("ldap_unbind");
  int rc = ldap_unbind_ext_s(handle_, nullptr, nullptr);
  handle_ = nullptr;
  if (rc != LDAP_SUCCESS) {
    const char* text = ldap_err2string(rc);
    std::cerr << "Unbind operation unsuccessful: rc  = " << dirclient_result_code(rc)
              << ", txt = " << (text != nullptr ? text : "NO ERROR MESSAGE FOUND!") << "\n";
  }
}

LDAConnectionToLDAP* LDAConnectionToLDAP::theConnection() {
  auto& connection = ldapSingleton();
  if (!connection) {
    webtrace::Scope scope("LDAConnectionToLDAP::theConnection()");
    LDAServer* server = LDAServer::theServer();
    LDAUser* user = LDAUser::theUser();
    auto made = std::make_unique<LDAConnectionToLDAP>("localhost", server->getPortNumber(),
                                                      user->normalizedDN(), user->userPassword());
    made->set_Sizelimit(server->getSearchSizeLimit());
    made->set_Timelimit(server->getSearchTimeLimit());
    made->set_Deref(LDAP_DEREF_ALWAYS);
    connection = std::move(made);
  }
  return connection.get();
}

void LDAConnectionToLDAP::theConnection_delete() { ldapSingleton().reset(); }

void LDAConnectionToLDAP::init_and_bind(const std::string& host, const int& port,
                                        const std::string& user, const std::string& password) {
  init(host, port);
  bind(user, password);
}

void LDAConnectionToLDAP::init(const std::string& host, const int& port) {
  webtrace::Scope scope("LDAConnectionToLDAP::init(const IString&, const int&)");
  // A server that drops the connection (one that demands a certificate we do not have)
  // makes the next write fail with an LDAP error, not end the program.
  lda::ignore_broken_pipes();
  LDASSL* ssl = LDASSL::theSSL();
  LDASSL::Security security = ssl->getSecurity();
  if (security != LDASSL::SSL_off) {
    const std::string& keyFile = ssl->get_Kdb_Filename();
    if (!keyFile.empty()) {
      LDAP* secure = openHandle(ldapUrl("ldaps", "localhost", ssl->getSecurePortNum()));
      if (secure != nullptr) {
        webtrace::write("ldap_set_option(LDAP_OPT_X_TLS_*)");
        std::string password;
        try {
          password = ssl->get_Kdb_Password();
        } catch (const std::exception&) {
          // no password to be had: the stash beside the key database may still open it
        }
        bool clientAuthentication = false;
        std::string label;
        try {
          clientAuthentication = ssl->getAuthType() == 2;
          label = ssl->get_Kdb_Label();
        } catch (const std::exception&) {
          // not known: no certificate is presented; a server that demands one refuses
        }
        int rc = prepareTls(secure, keyFile, password, label, clientAuthentication);
        wipeString(password);
        if (rc == LDAP_OPT_SUCCESS) {
          handle_ = secure;
        } else {
          ldap_unbind_ext_s(secure, nullptr, nullptr);
        }
      }
    }
  }
  if (handle_ == nullptr && security != LDASSL::SSL_only)
    handle_ = openHandle(ldapUrl("ldap", host, port));
  if (handle_ == nullptr)
    LDA_THROW(LDAPAPIError2(52), "LDAConnectionToLDAP::init(const IString&, const int&)");
}

void LDAConnectionToLDAP::bind(const std::string& user, const std::string& password) {
  webtrace::Scope scope("LDAConnectionToLDAP::bind(const IString&, const IString&)");
  webtrace::write("ldap_simple_bind_s");
  struct berval credentials;
  credentials.bv_val = const_cast<char*>(password.c_str());
  credentials.bv_len = password.size();
  int rc = ldap_sasl_bind_s(get_ld(), user.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr,
                            nullptr, nullptr);
  // The signed-on user's password changed elsewhere: that user's sessions end now.
  if (rc == LDAP_INVALID_CREDENTIALS) LDAUser::bindRefused(user, password);
  if (rc != LDAP_SUCCESS)
    throwLdap(rc, "LDAConnectionToLDAP::bind(const IString&, const IString&)");
}

LDAP* LDAConnectionToLDAP::get_ld() const {
  if (handle_ == nullptr) LDA_THROW(LDAPAPIError2(52), "LDAConnectionToLDAP::get_ld()");
  return handle_;
}

int LDAConnectionToLDAP::getIntOption(int option) const {
  int value = 0;
  int rc = ldap_get_option(get_ld(), option, &value);
  if (rc != LDAP_OPT_SUCCESS) throwOption("LDAConnectionToLDAP::get_option()");
  return value;
}

void LDAConnectionToLDAP::setIntOption(int option, int value) {
  int rc = ldap_set_option(get_ld(), option, &value);
  if (rc != LDAP_OPT_SUCCESS) throwOption("LDAConnectionToLDAP::set_option()");
}

int LDAConnectionToLDAP::get_Sizelimit() const { return getIntOption(LDAP_OPT_SIZELIMIT); }
void LDAConnectionToLDAP::set_Sizelimit(int value) { setIntOption(LDAP_OPT_SIZELIMIT, value); }
int LDAConnectionToLDAP::get_Timelimit() const { return getIntOption(LDAP_OPT_TIMELIMIT); }
void LDAConnectionToLDAP::set_Timelimit(int value) { setIntOption(LDAP_OPT_TIMELIMIT, value); }
int LDAConnectionToLDAP::get_Deref() const { return getIntOption(LDAP_OPT_DEREF); }
void LDAConnectionToLDAP::set_Deref(int value) { setIntOption(LDAP_OPT_DEREF, value); }
// libldap has no referral hop limit of its own (it refuses the option both ways): the
// connection keeps the value, which shows in print.
int LDAConnectionToLDAP::get_Ref_Hop_Limit() const {
  get_ld();
  return refHopLimit_;
}
void LDAConnectionToLDAP::set_Ref_Hop_Limit(int value) {
  get_ld();
  refHopLimit_ = value;
}

int LDAConnectionToLDAP::get_Referrals() const { return getIntOption(LDAP_OPT_REFERRALS); }

void LDAConnectionToLDAP::set_Referrals(int value) {
  // libldap takes the values LDAP_OPT_ON and LDAP_OPT_OFF themselves, not a pointer.
  int rc = ldap_set_option(get_ld(), LDAP_OPT_REFERRALS, value != 0 ? LDAP_OPT_ON : LDAP_OPT_OFF);
  if (rc != LDAP_OPT_SUCCESS) throwOption("LDAConnectionToLDAP::set_Referrals(int)");
}

std::string LDAConnectionToLDAP::get_SSL_Cipher() const {
  char* value = nullptr;
  int rc = ldap_get_option(get_ld(), LDAP_OPT_X_TLS_CIPHER_SUITE, &value);
  if (rc != LDAP_OPT_SUCCESS) throwOption("LDAConnectionToLDAP::get_SSL_Cipher()");
  std::string text = value != nullptr ? value : "";
  ldap_memfree(value);
  return text;
}

void LDAConnectionToLDAP::set_SSL_Cipher(const std::string& value) {
  int rc = ldap_set_option(get_ld(), LDAP_OPT_X_TLS_CIPHER_SUITE, value.c_str());
  if (rc != LDAP_OPT_SUCCESS) throwOption("LDAConnectionToLDAP::set_SSL_Cipher()");
}

int LDAConnectionToLDAP::get_SSL_Client_Timeout() const {
  struct timeval* value = nullptr;
  int rc = ldap_get_option(get_ld(), LDAP_OPT_NETWORK_TIMEOUT, &value);
  if (rc != LDAP_OPT_SUCCESS) throwOption("LDAConnectionToLDAP::get_SSL_Client_Timeout()");
  int seconds = value != nullptr ? static_cast<int>(value->tv_sec) : 0;
  ldap_memfree(value);
  return seconds;
}

void LDAConnectionToLDAP::set_SSL_Client_Timeout(int seconds) {
  struct timeval value {};
  value.tv_sec = seconds;
  int rc = ldap_set_option(get_ld(), LDAP_OPT_NETWORK_TIMEOUT, seconds > 0 ? &value : nullptr);
  if (rc != LDAP_OPT_SUCCESS) throwOption("LDAConnectionToLDAP::set_SSL_Client_Timeout(int)");
}

void LDAConnectionToLDAP::print(std::ostream& out) const {
  out << "Connection {host = " << host_ << ", port = " << port_ << ", userid = " << user_ << "}\n"
      << "Connection Options"
      << "{sizelimit = " << get_Sizelimit() << ", timelimit = " << get_Timelimit()
      << ", referrals = " << get_Referrals() << ", deref = " << get_Deref()
      << ", refhoplimit = " << get_Ref_Hop_Limit() << "}";
}

std::ostream& operator<<(std::ostream& out, const LDAConnectionToLDAP& connection) {
  connection.print(out);
  return out;
}

// ---- LDAConnectionToCFG ----------------------------------------------------------

LDAConnectionToCFG::LDAConnectionToCFG(const std::string& host, int port, const std::string& user,
                                       const std::string& password)
    : host_(host), port_(port), user_(user), password_(password) {
  webtrace::Scope scope("LDAConnectionToCFG::LDAConnectionToCFG(...)");
  try {
    init_and_bind(host, port, user, password);
  } catch (...) {
    if (handle_ != nullptr) cfg_unbind(handle_);
    handle_ = nullptr;
    wipeString(password_);
    throw;
  }
}

LDAConnectionToCFG::~LDAConnectionToCFG() {
  wipeString(password_);
  if (handle_ == nullptr) return;
  webtrace::write("cfg_unbind");
  int rc = cfg_unbind(handle_);
  handle_ = nullptr;
  if (rc != 0) {
    const char* text = cfg_err2string(rc);
    std::cerr << "Unbind operation unsuccessful: rc  = " << rc
              << ", txt = " << (text != nullptr ? text : "NO ERROR MESSAGE FOUND!") << "\n";
  }
}

LDAConnectionToCFG* LDAConnectionToCFG::theCFGConnection() {
  auto& connection = cfgSingleton();
  if (!connection) {
    webtrace::Scope scope("LDAConnectionToCFG::theCFGConnection()");
    LDAServer* server = LDAServer::theServer();
    LDAUser* user = LDAUser::theUser();
    connection = std::make_unique<LDAConnectionToCFG>("localhost", server->getPortNumber(),
                                                      user->normalizedDN(), user->userPassword());
  }
  return connection.get();
}

void LDAConnectionToCFG::theCFGConnection_delete() { cfgSingleton().reset(); }

void LDAConnectionToCFG::init_and_bind(const std::string& host, const int& port,
                                       const std::string& user, const std::string& password) {
  init(host, port);
  bind(user, password);
}

void LDAConnectionToCFG::init(const std::string& host, const int& port) {
  webtrace::Scope scope("LDAConnectionToCFG::init(const IString&, const int&)");
  webtrace::write("cfg_init");
  handle_ = cfg_init(host.c_str(), port);
  if (handle_ == nullptr)
    LDA_THROW(LDAPAPIError2(90), "LDAConnectionToCFG::init(const IString&, const int&)");
}

void LDAConnectionToCFG::bind(const std::string& user, const std::string& password) {
  webtrace::Scope scope("LDAConnectionToCFG::bind(const IString&, const IString&)");
  webtrace::write("cfg_bind_s");
  int rc = cfg_bind_s(get_cfg(), user.c_str(), password.c_str(), 128);
  if (rc != 0)
    LDA_THROW(CFGAPIError(handle_, rc), "LDAConnectionToCFG::bind(const IString&, const IString&)");
}

_CFG* LDAConnectionToCFG::get_cfg() const {
  if (handle_ == nullptr) LDA_THROW(LDAPAPIError2(90), "LDAConnectionToCFG::get_cfg()");
  return handle_;
}

void LDAConnectionToCFG::print(std::ostream& out) const {
  out << "CFGConnection {host = " << host_ << ", port = " << port_ << ", userid = " << user_ << "}";
}

std::ostream& operator<<(std::ostream& out, const LDAConnectionToCFG& connection) {
  connection.print(out);
  return out;
}
