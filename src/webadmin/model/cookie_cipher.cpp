// RC2 comes from OpenSSL 3's legacy provider. It is loaded into a library context of our
// own, so the rest of the process (libldap's TLS, anything else using OpenSSL) keeps the
// default set of algorithms and never sees the legacy ones.
#include "cookie_cipher.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "hex.h"
#include "home.h"
#include "registry.h"

namespace lda::model {
namespace {

struct LibraryContext {
  OSSL_LIB_CTX* context = nullptr;
  OSSL_PROVIDER* legacy = nullptr;
  OSSL_PROVIDER* base = nullptr;
  EVP_CIPHER* rc2 = nullptr;

  LibraryContext() {
    context = OSSL_LIB_CTX_new();
    if (context == nullptr) return;
    legacy = OSSL_PROVIDER_load(context, "legacy");
    base = OSSL_PROVIDER_load(context, "default");
    if (legacy != nullptr && base != nullptr) rc2 = EVP_CIPHER_fetch(context, "RC2-CBC", nullptr);
  }
  ~LibraryContext() {
    EVP_CIPHER_free(rc2);
    if (base != nullptr) OSSL_PROVIDER_unload(base);
    if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
    OSSL_LIB_CTX_free(context);
  }
};

const EVP_CIPHER* rc2_cipher() {
  static LibraryContext library;
  return library.rc2;
}

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

std::optional<std::string> run_rc2(bool encrypt, std::string_view key, int effective_bits,
                                   std::string_view iv, std::string_view text, bool padding) {
  const EVP_CIPHER* cipher = rc2_cipher();
  if (cipher == nullptr || key.empty() || key.size() > 128 || iv.size() != 8) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
  if (!context) return std::nullopt;
  int enc = encrypt ? 1 : 0;
  // The cipher first, then the key length and effective bits, then key and IV: RC2's key
  // schedule depends on both lengths.
  if (EVP_CipherInit_ex2(context.get(), cipher, nullptr, nullptr, enc, nullptr) != 1)
    return std::nullopt;
  if (EVP_CIPHER_CTX_set_key_length(context.get(), static_cast<int>(key.size())) != 1)
    return std::nullopt;
  unsigned int bits = static_cast<unsigned int>(effective_bits);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_CIPHER_PARAM_RC2_KEYBITS, &bits),
                         OSSL_PARAM_construct_end()};
  if (EVP_CIPHER_CTX_set_params(context.get(), params) != 1) return std::nullopt;
  if (EVP_CipherInit_ex2(context.get(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data()), enc, nullptr) != 1)
    return std::nullopt;
  EVP_CIPHER_CTX_set_padding(context.get(), padding ? 1 : 0);

  std::vector<unsigned char> out(text.size() + 8);
  int written = 0;
  int last = 0;
  bool ok = EVP_CipherUpdate(context.get(), out.data(), &written,
                             reinterpret_cast<const unsigned char*>(text.data()),
                             static_cast<int>(text.size())) == 1 &&
            EVP_CipherFinal_ex(context.get(), out.data() + written, &last) == 1;
  std::optional<std::string> result;
  if (ok) result.emplace(reinterpret_cast<const char*>(out.data()), written + last);
  wipe(out.data(), out.size());
  return result;
}

template <std::size_t N>
std::array<unsigned char, N> parse_hex_setting(const std::string& text, const char* name) {
  std::array<unsigned char, N> bytes{};
  if (text.size() != 2 * N)
    throw KeyMaterialError(std::string("registry value ") + name + " must be " +
                               std::to_string(2 * N) + " hexadecimal digits",
                           EINVAL);
  for (std::size_t i = 0; i < N; ++i) {
    int high = lda::hex_digit_value(text[2 * i]);
    int low = lda::hex_digit_value(text[2 * i + 1]);
    if (high < 0 || low < 0)
      throw KeyMaterialError(std::string("registry value ") + name +
                                 " holds a character that is not a hexadecimal digit",
                             EINVAL);
    bytes[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return bytes;
}

std::string setting(const char* name, const char* built_in) {
  auto value = registry::Registry::open_default().get_string(kServerKey, name);
  return value ? *value : std::string(built_in);
}

constexpr std::string_view kTagKeyLabel = "ldapweb cookie integrity key";

using Digest = std::array<unsigned char, kCookieTagSize>;

Digest hmac_sha256(const unsigned char* key, std::size_t key_size, std::string_view data) {
  Digest digest{};
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), key, static_cast<int>(key_size),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data(),
           &size) == nullptr ||
      size != digest.size()) {
    throw std::runtime_error("HMAC-SHA-256 is not available");
  }
  return digest;
}

Digest tag_of(const WebKey& key, std::string_view encrypted) {
  Digest tag_key = hmac_sha256(key.data(), key.size(), kTagKeyLabel);
  Digest tag = hmac_sha256(tag_key.data(), tag_key.size(), encrypted);
  wipe(tag_key.data(), tag_key.size());
  return tag;
}

}  // namespace

std::string cookie_tag(const WebKey& key, std::string_view encrypted) {
  const Digest tag = tag_of(key, encrypted);
  return std::string(reinterpret_cast<const char*>(tag.data()), tag.size());
}

bool cookie_tag_matches(const WebKey& key, std::string_view encrypted, std::string_view tag) {
  if (tag.size() != kCookieTagSize) return false;
  const Digest expected = tag_of(key, encrypted);
  return CRYPTO_memcmp(expected.data(), tag.data(), expected.size()) == 0;
}

void wipe(void* data, std::size_t size) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  while (size-- > 0) *p++ = 0;
}

std::optional<std::string> rc2_cbc(bool encrypt, std::string_view key, int effective_bits,
                                   std::string_view iv, std::string_view text) {
  return run_rc2(encrypt, key, effective_bits, iv, text, true);
}

std::optional<std::string> rc2_cbc_unpadded(bool encrypt, std::string_view key, int effective_bits,
                                            std::string_view iv, std::string_view text) {
  return run_rc2(encrypt, key, effective_bits, iv, text, false);
}

std::optional<WebKey> read_web_key_file(const std::string& path) {
  // Opened first and checked through the descriptor, so the file checked is the file read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    int failure = errno;
    throw KeyMaterialError("web key file " + path + " cannot be opened: " + std::strerror(failure),
                           failure);
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    int failure = errno;
    throw KeyMaterialError("web key file " + path + " cannot be examined", failure);
  }
  if (!S_ISREG(info.st_mode))
    throw KeyMaterialError("web key file " + path + " is not a regular file", EACCES);
  if (info.st_uid != ::geteuid() && info.st_uid != 0)
    throw KeyMaterialError("web key file " + path + " belongs to another user", EACCES);
  if ((info.st_mode & 07777 & ~static_cast<mode_t>(0640)) != 0)
    throw KeyMaterialError("web key file " + path + " has a mode other than 0600 or 0640", EACCES);

  std::string contents;
  char chunk[512];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      int failure = errno;
      wipe(contents.data(), contents.size());
      throw KeyMaterialError("web key file " + path + " cannot be read", failure);
    }
    if (got == 0) break;
    contents.append(chunk, static_cast<std::size_t>(got));
    if (contents.size() > 4096) break;  // a key file is a few lines
  }
  wipe(chunk, sizeof chunk);

  WebKey key{};
  std::size_t count = 0;
  std::istringstream in(contents);
  std::string word;
  bool malformed = false;
  while (in >> word) {
    char* end = nullptr;
    unsigned long number = std::strtoul(word.c_str(), &end, 16);
    if (end == word.c_str() || *end != '\0' || count == kWebKeySize) {
      malformed = true;
      break;
    }
    key[count++] = static_cast<unsigned char>(number & 0xFF);
  }
  wipe(word.data(), word.size());
  wipe(contents.data(), contents.size());
  if (malformed || count != kWebKeySize) {
    wipe(key.data(), key.size());
    throw KeyMaterialError("web key file " + path + " must hold exactly 24 hexadecimal numbers",
                           EINVAL);
  }
  return key;
}

WebKey default_web_key() {
  std::string text = setting(kWebKeySetting, kWebKeyBuiltIn);
  WebKey key = parse_hex_setting<kWebKeySize>(text, kWebKeySetting);
  wipe(text.data(), text.size());
  return key;
}

CookieIv cookie_iv() {
  return parse_hex_setting<kCookieIvSize>(setting(kCookieIvSetting, kCookieIvBuiltIn),
                                          kCookieIvSetting);
}

WebKey cookie_key(const std::string& key_file) {
  if (auto from_file = read_web_key_file(key_file)) return *from_file;
  return default_web_key();
}

}  // namespace lda::model
