// SSL for the managed server. The key database is a PKCS#12 file; the certificate label is
// a certificate's friendly name in it; its password is stashed, encoded, in a 0600 file
// beside it (".sth"). slapd (GnuTLS) reads PEM files, so the layer extracts the labelled
// certificate and its key into 0600 PEM files at each start. The version 3 cipher mask's
// bits map through one table to GnuTLS cipher names.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "secure_file.h"
#include "srvadmin.h"
#include "srvadmin_slapd.h"
#include "stashutil.h"

namespace srvadmin_slapd {

namespace {

// Bit of the version 3 mask, and the GnuTLS cipher it allows. Ordered from the oldest
// cipher to the strongest; the default mask (4096 | 8192) allows the two AES-GCM ciphers.
struct CipherBit {
  int bit;
  const char* gnutls_cipher;
};
constexpr CipherBit kCipherTable[] = {
    {256, "3DES-CBC"},           {512, "AES-128-CBC"},  {1024, "AES-256-CBC"},
    {2048, "CHACHA20-POLY1305"}, {4096, "AES-128-GCM"}, {8192, "AES-256-GCM"},
};

struct Pkcs12Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

std::string openssl_reason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown reason";
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

template <typename Writer>
std::string pem_text(Writer write) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || !write(bio.get()))
    throw Failure(SLAPD_FAILED, "cannot write PEM: " + openssl_reason());
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

std::string label_of(X509* cert) {
  int length = 0;
  unsigned char* alias = X509_alias_get0(cert, &length);
  return alias == nullptr ? std::string() : std::string(reinterpret_cast<char*>(alias), length);
}

}  // namespace

std::string cipher_priority(int mask) {
  std::string ciphers;
  for (const auto& entry : kCipherTable)
    if (mask & entry.bit) ciphers += std::string(":+") + entry.gnutls_cipher;
  if (ciphers.empty()) return "NORMAL";
  return "NORMAL:-CIPHER-ALL" + ciphers;
}

int supported_cipher_mask() {
  int mask = 0;
  for (const auto& entry : kCipherTable) mask |= entry.bit;
  return mask;
}

std::string stash_file_name(const std::string& key_database) {
  std::size_t slash = key_database.find_last_of('/');
  std::size_t dot = key_database.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return key_database + ".sth";
  return key_database.substr(0, dot) + ".sth";
}

void write_stash(const std::string& key_database, const std::string& password) {
  char* encoded = nullptr;
  int rc = _slapd_utils_encode_buffer(password.c_str(), &encoded);
  if (rc != STASH_OK) throw Failure(rc, "cannot encode the key database password");
  std::string text = std::string(encoded) + "\n";
  _slapd_utils_free_buffer(encoded);
  try {
    lda::write_file_atomically(stash_file_name(key_database), text, 0600);
  } catch (const std::exception& e) {
    throw Failure(SLAPD_FAILED, e.what());
  }
}

std::optional<std::string> read_stash(const std::string& key_database) {
  std::string text;
  try {
    text = lda::read_whole_file(stash_file_name(key_database));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  char* clear = nullptr;
  if (_slapd_utils_decode_buffer(text.c_str(), &clear) != STASH_OK) return std::nullopt;
  if (clear == nullptr) return text;  // a stash written by hand holds the clear text
  std::string password = clear;
  _slapd_utils_free_buffer(clear);
  return password;
}

namespace {

// The key database opened: its key, the labelled certificate and the PEM text of every
// other certificate it carries.
struct KeyMaterial {
  std::unique_ptr<EVP_PKEY, KeyFree> key;
  std::unique_ptr<X509, X509Free> cert;
  std::unique_ptr<STACK_OF(X509), StackFree> others;
  X509* chosen = nullptr;  // cert or one of others
  std::string ca;
};

KeyMaterial open_key_database(const std::string& key_database, const std::string& password,
                              const std::string& label) {
  std::string data;
  try {
    data = lda::read_whole_file(key_database);
  } catch (const std::exception& e) {
    throw Failure(SLAPD_FAILED, std::string("cannot read the key database: ") + e.what());
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  std::unique_ptr<PKCS12, Pkcs12Free> p12(
      d2i_PKCS12(nullptr, &bytes, static_cast<long>(data.size())));
  if (!p12)
    throw Failure(SLAPD_FAILED, "the key database " + key_database + " is not a PKCS#12 file");
  EVP_PKEY* key_raw = nullptr;
  X509* cert_raw = nullptr;
  STACK_OF(X509)* others_raw = nullptr;
  if (!PKCS12_parse(p12.get(), password.c_str(), &key_raw, &cert_raw, &others_raw))
    throw Failure(SLAPD_FAILED, "cannot open the key database " + key_database +
                                    " (wrong password?): " + openssl_reason());
  KeyMaterial m;
  m.key.reset(key_raw);
  m.cert.reset(cert_raw);
  m.others.reset(others_raw);
  if (!m.key) throw Failure(SLAPD_FAILED, "the key database " + key_database + " holds no key");

  // The labelled certificate: the key's own, or one of the others whose friendly name
  // it is; it must belong to the key.
  X509* cert = m.cert.get();
  STACK_OF(X509)* others = m.others.get();
  if (cert && (label.empty() || label_of(cert) == label)) m.chosen = cert;
  for (int i = 0; m.chosen == nullptr && others && i < sk_X509_num(others); ++i) {
    X509* candidate = sk_X509_value(others, i);
    if (label_of(candidate) == label) m.chosen = candidate;
  }
  if (m.chosen == nullptr)
    throw Failure(SLAPD_FAILED, "the key database holds no certificate labelled \"" + label + "\"");
  if (X509_check_private_key(m.chosen, m.key.get()) != 1)
    throw Failure(SLAPD_FAILED, "the certificate \"" + label + "\" does not belong to the key");

  for (int i = 0; others && i < sk_X509_num(others); ++i) {
    X509* c = sk_X509_value(others, i);
    if (c != m.chosen) m.ca += pem_text([c](BIO* b) { return PEM_write_bio_X509(b, c) == 1; });
  }
  if (m.chosen != cert && cert)
    m.ca += pem_text([cert](BIO* b) { return PEM_write_bio_X509(b, cert) == 1; });
  return m;
}

TlsFiles write_pem_files(const KeyMaterial& m, const std::string& directory) {
  TlsFiles files{directory + "/cert.pem", directory + "/key.pem", ""};
  X509* chosen = m.chosen;
  try {
    lda::write_file_atomically(
        files.certificate,
        pem_text([chosen](BIO* b) { return PEM_write_bio_X509(b, chosen) == 1; }), 0600);
    std::string key_pem = pem_text([&](BIO* b) {
      return PEM_write_bio_PrivateKey(b, m.key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
    lda::write_file_atomically(files.key, key_pem, 0600);
    OPENSSL_cleanse(key_pem.data(), key_pem.size());
    if (!m.ca.empty()) {
      files.ca = directory + "/ca.pem";
      lda::write_file_atomically(files.ca, m.ca, 0600);
    } else {
      std::remove((directory + "/ca.pem").c_str());
    }
  } catch (const std::system_error& e) {
    throw Failure(SLAPD_FAILED, e.what());
  }
  return files;
}

}  // namespace

TlsFiles extract_pkcs12(const std::string& key_database, const std::string& password,
                        const std::string& label, const std::string& directory) {
  return write_pem_files(open_key_database(key_database, password, label), directory);
}

void check_tls_settings(const ServerSettings& s, const std::string& directory) {
  if (s.key_database.empty()) throw Failure(SLAPD_FAILED, "SSL is on but no key database is set");
  KeyMaterial m = open_key_database(s.key_database, s.key_password, s.certificate_label);
  if (s.client_auth && m.ca.empty())
    throw Failure(SLAPD_FAILED,
                  "client authentication needs the certificates that sign client "
                  "certificates in the key database " +
                      s.key_database);
  if (!directory.empty()) write_pem_files(m, directory);
}

}  // namespace srvadmin_slapd
