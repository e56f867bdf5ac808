#include "store_password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <pthread.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

constexpr char kScheme[] = "{SSHA256}";
constexpr std::size_t kSchemeLength = sizeof kScheme - 1;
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

bool is_hash(const berval* v) {
  return v->bv_len >= kSchemeLength && std::strncmp(v->bv_val, kScheme, kSchemeLength) == 0;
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

extern "C" int rdbm_attr_encode_pwd_secretkey(store_context*, Entry* entry) try {
  if (entry == nullptr) return 0;
  for (Attribute* a = entry->e_attrs; a != nullptr; a = a->a_next) {
    if (strcasecmp(a->a_type, "userPassword") != 0 && strcasecmp(a->a_type, "secretKey") != 0)
      continue;
    for (berval** v = a->a_vals; v != nullptr && *v != nullptr; ++v)
      if (!is_hash(*v) && !encode_value(*v)) return 90;
  }
  return 0;
} catch (...) {
  return 90;
}

extern "C" int verify_password(const char* given, int given_length, const char* stored,
                               int stored_length, int) try {
  if (given == nullptr || stored == nullptr || given_length < 0 || stored_length < 0) return 1;
  std::string value(stored, static_cast<std::size_t>(stored_length));
  if (value.compare(0, kSchemeLength, kScheme) != 0) {
    return given_length == stored_length &&
                   CRYPTO_memcmp(given, stored, static_cast<std::size_t>(given_length)) == 0
               ? 0
               : 1;
  }
  std::string encoded = value.substr(kSchemeLength);
  std::string raw(3 * encoded.size() / 4 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                          reinterpret_cast<const unsigned char*>(encoded.data()),
                          static_cast<int>(encoded.size()));
  std::size_t expected = SHA256_DIGEST_LENGTH + kSaltBytes;
  if (n < static_cast<int>(expected)) return 1;  // decoding pads with zero bytes
  raw.resize(expected);
  std::string again = digest_with_salt(
      given, static_cast<std::size_t>(given_length),
      reinterpret_cast<const unsigned char*>(raw.data() + SHA256_DIGEST_LENGTH));
  return CRYPTO_memcmp(again.data(), raw.data(), expected) == 0 ? 0 : 1;
} catch (...) {
  return 1;
}
