// ldap_ssl_start: a connection's TLS set-up from a key database.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "dirclient_codes.h"
#include "dirclient_debug.h"
#include "dirclient_plugin.h"

namespace {

constexpr int kDebugLevel = 0x10;

struct Pkcs12Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct CertsFree {
  void operator()(STACK_OF(X509)* s) const { sk_X509_pop_free(s, X509_free); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// The certificates of a PKCS#12 key database as PEM text; empty when the data is no
// PKCS#12 file or the password does not open it.
std::string trusted_pem(const std::string& data, const char* password) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  std::unique_ptr<PKCS12, Pkcs12Free> p12(d2i_PKCS12(nullptr, &bytes, static_cast<long>(data.size())));
  if (!p12) return {};
  EVP_PKEY* key_raw = nullptr;
  X509* cert_raw = nullptr;
  STACK_OF(X509)* others_raw = nullptr;
  if (PKCS12_parse(p12.get(), password, &key_raw, &cert_raw, &others_raw) != 1) return {};
  std::unique_ptr<EVP_PKEY, KeyFree> key(key_raw);
  std::unique_ptr<X509, CertFree> cert(cert_raw);
  std::unique_ptr<STACK_OF(X509), CertsFree> others(others_raw);
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio) return {};
  if (cert && PEM_write_bio_X509(bio.get(), cert.get()) != 1) return {};
  for (int i = 0; others && i < sk_X509_num(others.get()); ++i)
    if (PEM_write_bio_X509(bio.get(), sk_X509_value(others.get(), i)) != 1) return {};
  char* text = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &text);
  return size > 0 ? std::string(text, static_cast<size_t>(size)) : std::string();
}

bool is_pem(const std::string& data) { return data.find("-----BEGIN CERTIFICATE-----") != std::string::npos; }

// The handle trusts exactly the certificates of ca_file, demands a trusted certificate of
// the server, and makes its TLS context, which reads the file at once.
int trust_file(LDAP* ld, const char* ca_file) {
  const int demand = LDAP_OPT_X_TLS_DEMAND;
  const int client = 0;
  int rc = ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, ca_file);
  if (rc == LDAP_OPT_SUCCESS) rc = ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
  if (rc == LDAP_OPT_SUCCESS) rc = ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &client);
  return rc == LDAP_OPT_SUCCESS ? LDAP_SUCCESS : DIRCLIENT_LOCAL_ERROR;
}

// TLS on the open connection once the trust is set (rc 0): 0, or the handshake's failure
// as this system numbers it (91 when the server's certificate is not trusted).
int handshake(LDAP* ld, int rc) {
  if (rc != LDAP_SUCCESS) return rc;
  rc = ldap_install_tls(ld);
  return rc == LDAP_SUCCESS ? 0 : dirclient_result_code(rc);
}

}  // namespace

extern "C" int ldap_ssl_start(LDAP* ld, const char* key_database, const char* password, const char* label) try {
  (void)label;  // the connection presents no certificate of its own
  if (ld == nullptr || key_database == nullptr || *key_database == '\0') return DIRCLIENT_PARAM_ERROR;
  std::ifstream in(key_database, std::ios::binary);
  if (!in) {
    PrintDebug(kDebugLevel, "ldap_ssl_start: cannot read the key database %s\n", key_database);
    return DIRCLIENT_PARAM_ERROR;
  }
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (is_pem(data)) return handshake(ld, trust_file(ld, key_database));
  std::string pem = trusted_pem(data, password != nullptr ? password : "");
  ERR_clear_error();
  if (pem.empty()) {
    PrintDebug(kDebugLevel, "ldap_ssl_start: the key database %s does not open\n", key_database);
    return DIRCLIENT_PARAM_ERROR;
  }
  // The certificates reach libldap through a private temporary file, gone once the TLS
  // context has read it.
  std::string path = (std::filesystem::temp_directory_path() / "lda-ssl-XXXXXX").string();
  const int fd = mkstemp(path.data());  // mode 0600
  if (fd < 0) return DIRCLIENT_LOCAL_ERROR;
  const bool written = ::write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size());
  ::close(fd);
  const int rc = written ? trust_file(ld, path.c_str()) : DIRCLIENT_LOCAL_ERROR;
  ::unlink(path.c_str());
  return handshake(ld, rc);
} catch (...) {
  return DIRCLIENT_NO_MEMORY;
}
