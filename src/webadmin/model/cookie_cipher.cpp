// AES and SHA-256 come from OpenSSL's block-level functions (AES_set_encrypt_key and the
// GCM mode of modes.h, SHA256_Init...), not from EVP: a cipher or digest fetched through
// EVP makes libcrypto read its configuration file, start its providers and build its name
// tables, about ten times the work of the rest of a signed-on page, on every request. The
// block-level functions are deprecated in OpenSSL 3 but kept for exactly this use; the
// bytes are the same (EVP and RFC 4231 cross-checks in the tests).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "cookie_cipher.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/aes.h>
#include <openssl/modes.h>
#include <openssl/sha.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include "hex.h"
#include "home.h"
#include "registry.h"
#include "secure_file.h"
#include "unique_fd.h"

namespace lda::model {
namespace {

// AES-256 on one block, in the form GCM asks for.
void aes_block(const unsigned char in[16], unsigned char out[16], const void* key) {
  AES_encrypt(in, out, static_cast<const AES_KEY*>(key));
}

// The AES key schedule and GCM state, wiped and released when they go.
class GcmState {
 public:
  explicit GcmState(const SealKey& key) {
    AES_set_encrypt_key(key.data(), static_cast<int>(key.size() * 8), &schedule_);
    gcm_ = CRYPTO_gcm128_new(&schedule_, aes_block);
  }
  ~GcmState() {
    if (gcm_ != nullptr) CRYPTO_gcm128_release(gcm_);
    wipe(&schedule_, sizeof schedule_);
  }
  GcmState(const GcmState&) = delete;
  GcmState& operator=(const GcmState&) = delete;
  // Starts a message: its IV and additional data. False when the state could not be made.
  bool start(const unsigned char* iv, std::string_view aad) {
    if (gcm_ == nullptr) return false;
    CRYPTO_gcm128_setiv(gcm_, iv, kSealIvSize);
    return CRYPTO_gcm128_aad(gcm_, reinterpret_cast<const unsigned char*>(aad.data()),
                             aad.size()) == 0;
  }
  GCM128_CONTEXT* get() { return gcm_; }

 private:
  AES_KEY schedule_{};
  GCM128_CONTEXT* gcm_ = nullptr;
};

}  // namespace

// Over the block-level digest.
Digest hmac_sha256(const unsigned char* key, std::size_t key_size, std::string_view data) {
  constexpr std::size_t kBlock = SHA256_CBLOCK;
  unsigned char pad[kBlock] = {};
  SHA256_CTX context;
  if (key_size > kBlock) {
    SHA256_Init(&context);
    SHA256_Update(&context, key, key_size);
    SHA256_Final(pad, &context);
  } else {
    std::memcpy(pad, key, key_size);
  }
  for (unsigned char& byte : pad) byte ^= 0x36;
  Digest inner{};
  SHA256_Init(&context);
  SHA256_Update(&context, pad, kBlock);
  SHA256_Update(&context, data.data(), data.size());
  SHA256_Final(inner.data(), &context);
  for (unsigned char& byte : pad) byte ^= 0x36 ^ 0x5c;
  Digest digest{};
  SHA256_Init(&context);
  SHA256_Update(&context, pad, kBlock);
  SHA256_Update(&context, inner.data(), inner.size());
  SHA256_Final(digest.data(), &context);
  wipe(pad, sizeof pad);
  wipe(inner.data(), inner.size());
  wipe(&context, sizeof context);
  return digest;
}

void wipe(void* data, std::size_t size) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  while (size-- > 0) *p++ = 0;
}

std::string aes_gcm_seal(const SealKey& key, std::string_view aad, std::string_view plain) {
  std::string sealed(kSealIvSize + plain.size() + kSealTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  if (::getrandom(out, kSealIvSize, 0) != static_cast<ssize_t>(kSealIvSize))
    throw KeyMaterialError("no random bytes for a session's seal", EIO);
  GcmState gcm(key);
  if (!gcm.start(out, aad) ||
      CRYPTO_gcm128_encrypt(gcm.get(), reinterpret_cast<const unsigned char*>(plain.data()),
                            out + kSealIvSize, plain.size()) != 0)
    throw KeyMaterialError("a session's credentials cannot be sealed", EIO);
  CRYPTO_gcm128_tag(gcm.get(), out + kSealIvSize + plain.size(), kSealTagSize);
  return sealed;
}

std::optional<std::string> aes_gcm_open(const SealKey& key, std::string_view aad,
                                        std::string_view sealed) {
  if (sealed.size() < kSealIvSize + kSealTagSize) return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  const std::size_t length = sealed.size() - kSealIvSize - kSealTagSize;
  std::string plain(length, '\0');
  GcmState gcm(key);
  const bool opened =
      gcm.start(in, aad) &&
      CRYPTO_gcm128_decrypt(gcm.get(), in + kSealIvSize,
                            reinterpret_cast<unsigned char*>(plain.data()), length) == 0 &&
      CRYPTO_gcm128_finish(gcm.get(), in + kSealIvSize + length, kSealTagSize) == 0;
  if (opened) return plain;
  wipe(plain.data(), plain.size());
  return std::nullopt;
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

long cookie_lifetime() {
  auto value = registry::Registry::open_default().get_number(kServerKey, kCookieLifetimeSetting);
  return value && *value > 0 ? *value : kCookieLifetimeDefault;
}

namespace {

std::string folder_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

[[noreturn]] void key_file_failure(const std::string& path, const char* what) {
  int failure = errno;
  throw KeyMaterialError(
      "web key file " + path + " cannot be made (" + what + "): " + std::strerror(failure),
      failure);
}

// The key file's text for key: three lines of eight items " 0x" and two hexadecimal digits.
std::string key_file_text(const WebKey& key) {
  std::string text;
  for (std::size_t i = 0; i < key.size(); ++i) {
    text += " 0x" + lda::lower_hex(reinterpret_cast<const char*>(&key[i]), 1);
    if (i % 8 == 7) text += '\n';
  }
  return text;
}

// A new random key at path unless a file is there already: written whole to a temporary
// file beside it and linked to the name, which fails when another program got there
// first; either way the file at path afterwards is the one key everybody reads.
void create_web_key_file(const std::string& path) {
  const std::string folder = folder_of(path);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) key_file_failure(path, "folder");
  WebKey key{};
  if (::getrandom(key.data(), key.size(), 0) != static_cast<ssize_t>(key.size()))
    key_file_failure(path, "random bytes");
  std::string text = key_file_text(key);
  wipe(key.data(), key.size());
  unsigned int suffix = 0;
  ::getrandom(&suffix, sizeof suffix, 0);
  const std::string temporary =
      folder + "/.webk." + std::to_string(::getpid()) + "." + std::to_string(suffix);
  lda::UniqueFd fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    wipe(text.data(), text.size());
    key_file_failure(path, "temporary file");
  }
  const bool written =
      ::fchmod(fd.get(), 0600) == 0 &&
      ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
      ::fsync(fd.get()) == 0 && ::close(fd.release()) == 0;
  wipe(text.data(), text.size());
  const bool linked = written && (::link(temporary.c_str(), path.c_str()) == 0 || errno == EEXIST);
  const int failure = errno;
  ::unlink(temporary.c_str());
  errno = failure;
  if (!linked) key_file_failure(path, written ? "link" : "write");
  lda::UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() >= 0) ::fsync(directory.get());
}

}  // namespace

WebKey cookie_key(const std::string& key_file) {
  if (auto from_file = read_web_key_file(key_file)) return *from_file;
  create_web_key_file(key_file);
  if (auto made = read_web_key_file(key_file)) return *made;
  errno = ENOENT;
  key_file_failure(key_file, "read back");
}

}  // namespace lda::model
