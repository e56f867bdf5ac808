#include "store_password.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <pthread.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

constexpr char kScheme[] = "{SSHA256}";
constexpr std::size_t kSaltBytes = 16;

// The digest is looked up once: SHA256() fetches it from the providers on every call,
// which costs a bulk load of many passwords more than the hashing.
const EVP_MD* sha256() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

std::string digest_with_salt(const char* password, std::size_t length, const unsigned char* salt) {
  std::string input(password, length);
  input.append(reinterpret_cast<const char*>(salt), kSaltBytes);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (const EVP_MD* md = sha256(); md == nullptr ||
      EVP_Digest(input.data(), input.size(), digest, nullptr, md, nullptr) != 1) {
    OPENSSL_cleanse(input.data(), input.size());
    throw std::runtime_error("the SHA-256 digest is not available");
  }
  OPENSSL_cleanse(input.data(), input.size());
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest) +
         std::string(reinterpret_cast<const char*>(salt), kSaltBytes);
}

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The schemes a stored value may name, as the directory server checks them: a digest of
// the password, or of the password and a salt that follows the digest.
struct Scheme {
  const char* name;  // with its braces
  const char* digest;
  bool salted;
};
constexpr Scheme kSchemes[] = {
    {"{MD5}", "MD5", false},       {"{SMD5}", "MD5", true},
    {"{SHA}", "SHA1", false},      {"{SSHA}", "SHA1", true},
    {"{SHA256}", "SHA256", false}, {"{SSHA256}", "SHA256", true},
    {"{SHA384}", "SHA384", false}, {"{SSHA384}", "SHA384", true},
    {"{SHA512}", "SHA512", false}, {"{SSHA512}", "SHA512", true},
    {"{CRYPT}", nullptr, false},
};

// The scheme a value begins with (its name in any case), or null.
const Scheme* scheme_of(const char* value, std::size_t length) {
  for (const Scheme& s : kSchemes) {
    const std::size_t n = std::strlen(s.name);
    if (length > n && strncasecmp(value, s.name, n) == 0) return &s;
  }
  return nullptr;
}

// A value that names a scheme is a hash already, made elsewhere: it is kept as given.
bool is_hash(const berval* v) { return scheme_of(v->bv_val, v->bv_len) != nullptr; }

std::optional<std::string> decode_base64(const std::string& encoded) {
  if (encoded.empty() || encoded.size() % 4 != 0) return std::nullopt;
  std::string raw(3 * encoded.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                          reinterpret_cast<const unsigned char*>(encoded.data()),
                          static_cast<int>(encoded.size()));
  if (n < 0) return std::nullopt;
  // Decoding fills the padding with zero bytes: they are not data.
  std::size_t length = static_cast<std::size_t>(n);
  for (std::size_t i = encoded.size(); i > 0 && encoded[i - 1] == '='; --i) --length;
  raw.resize(length);
  return raw;
}

// Whether given is the password of a value in a scheme's form (the part after the name).
bool matches(const Scheme& scheme, const std::string& given, const std::string& hash) {
  if (scheme.digest == nullptr) {
    if (given.find('\0') != std::string::npos) return false;  // crypt reads up to a zero
    crypt_data data{};
    const char* made = crypt_r(given.c_str(), hash.c_str(), &data);
    const bool same = made != nullptr && made[0] != '*' && std::strlen(made) == hash.size() &&
                      CRYPTO_memcmp(made, hash.data(), hash.size()) == 0;
    OPENSSL_cleanse(&data, sizeof data);
    return same;
  }
  const std::optional<std::string> raw = decode_base64(hash);
  if (!raw) return false;
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, scheme.digest, nullptr),
                                                     EVP_MD_free);
  if (md == nullptr) return false;
  const std::size_t size = static_cast<std::size_t>(EVP_MD_get_size(md.get()));
  if (scheme.salted ? raw->size() <= size : raw->size() != size) return false;
  std::string input = given + raw->substr(size);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool made = EVP_Digest(input.data(), input.size(), digest, &length, md.get(), nullptr) == 1;
  OPENSSL_cleanse(input.data(), input.size());
  return made && length == size && CRYPTO_memcmp(digest, raw->data(), size) == 0;
}

// Salts come from the random source a block at a time: one call per value cost a bulk
// load more than the hashing. The block is the thread's own and is dropped in the child of
// a fork (whose one thread is the forking one), so no two processes hand out the same salt.
constexpr std::size_t kBlock = 4096;
thread_local unsigned char block[kBlock];
thread_local std::size_t used = kBlock;

void drop_salt_block() {
  OPENSSL_cleanse(block, kBlock);
  used = kBlock;
}

bool take_salt(unsigned char* salt) {
  static const bool watching = ::pthread_atfork(nullptr, nullptr, drop_salt_block) == 0;
  if (!watching) return false;
  if (used + kSaltBytes > kBlock) {
    if (RAND_bytes(block, static_cast<int>(kBlock)) != 1) return false;
    used = 0;
  }
  std::memcpy(salt, block + used, kSaltBytes);
  OPENSSL_cleanse(block + used, kSaltBytes);
  used += kSaltBytes;
  return true;
}

// Replaces one value by its hash: false when memory or the random source fails.
bool encode_value(berval* v) {
  unsigned char salt[kSaltBytes];
  if (!take_salt(salt)) return false;
  std::string hashed = kScheme + base64(digest_with_salt(v->bv_val, v->bv_len, salt));
  char* copy = static_cast<char*>(std::malloc(hashed.size() + 1));
  if (copy == nullptr) return false;
  std::memcpy(copy, hashed.c_str(), hashed.size() + 1);
  OPENSSL_cleanse(v->bv_val, v->bv_len);
  std::free(v->bv_val);
  v->bv_val = copy;
  v->bv_len = hashed.size();
  return true;
}

}  // namespace

namespace {

// Whether the type is userPassword or secretKey however a file spells it: by a name in any
// case or by userPassword's OID, with or without options.
bool is_secret_type(const char* type) {
  const std::string name(type, std::strcspn(type, ";"));
  for (const char* secret : {"userPassword", "2.5.4.35", "secretKey"})
    if (strcasecmp(name.c_str(), secret) == 0) return true;
  return false;
}

}  // namespace

extern "C" int rdbm_attr_encode_pwd_secretkey(store_context*, Entry* entry) try {
  if (entry == nullptr) return 0;
  for (Attribute* a = entry->e_attrs; a != nullptr; a = a->a_next) {
    if (a->a_type == nullptr || !is_secret_type(a->a_type)) continue;
    for (berval** v = a->a_vals; v != nullptr && *v != nullptr; ++v)
      if (!is_hash(*v) && !encode_value(*v)) return 90;
  }
  return 0;
} catch (...) {
  return 90;
}

extern "C" int is_secret_attribute_type(const char* type) {
  return type != nullptr && is_secret_type(type) ? 1 : 0;
}

extern "C" int verify_password(const char* given, int given_length, const char* stored,
                               int stored_length, int) try {
  if (given == nullptr || stored == nullptr || given_length < 0 || stored_length < 0) return 1;
  const std::size_t stored_size = static_cast<std::size_t>(stored_length);
  const Scheme* scheme = scheme_of(stored, stored_size);
  if (scheme == nullptr) {
    return given_length == stored_length &&
                   CRYPTO_memcmp(given, stored, static_cast<std::size_t>(given_length)) == 0
               ? 0
               : 1;
  }
  const std::size_t name_length = std::strlen(scheme->name);
  std::string password(given, static_cast<std::size_t>(given_length));
  const bool same = matches(*scheme, password,
                            std::string(stored + name_length, stored_size - name_length));
  OPENSSL_cleanse(password.data(), password.size());
  return same ? 0 : 1;
} catch (...) {
  return 1;
}
