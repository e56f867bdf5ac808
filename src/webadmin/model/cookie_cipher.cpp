// RC2 and SHA-256 come from OpenSSL's block-level functions (RC2_set_key, RC2_cbc_encrypt,
// SHA256_Init...), not from EVP: a cipher or digest fetched through EVP makes libcrypto
// read its configuration file, start its providers (RC2 needs the legacy one) and build its
// name tables, about ten times the work of the rest of a signed-on page, on every request.
// The block-level functions are deprecated in OpenSSL 3 but kept for exactly this use; the
// bytes are the same (RFC 2268 and RFC 4231 vectors in the tests).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "cookie_cipher.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rc2.h>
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

constexpr std::size_t kRc2Block = 8;

// The schedule and chaining value, wiped when they go.
struct Rc2State {
  RC2_KEY schedule{};
  unsigned char iv[kRc2Block] = {};
  ~Rc2State() {
    wipe(&schedule, sizeof schedule);
    wipe(iv, sizeof iv);
  }
};

// PKCS#5 padding: 1 to 8 bytes, each holding their count. The count of a padded block, or 0
// when the padding is malformed.
std::size_t padding_of(const std::vector<unsigned char>& plain) {
  if (plain.empty()) return 0;
  const unsigned char count = plain.back();
  if (count == 0 || count > kRc2Block) return 0;
  for (std::size_t i = plain.size() - count; i < plain.size(); ++i)
    if (plain[i] != count) return 0;
  return count;
}

std::optional<std::string> run_rc2(bool encrypt, std::string_view key, int effective_bits,
                                   std::string_view iv, std::string_view text, bool padding) {
  if (key.empty() || key.size() > 128 || iv.size() != kRc2Block) return std::nullopt;
  // Decryption takes whole blocks only; so does encryption without padding.
  if ((!encrypt || !padding) && text.size() % kRc2Block != 0) return std::nullopt;
  if (!encrypt && padding && text.empty()) return std::nullopt;
  Rc2State state;
  RC2_set_key(&state.schedule, static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(key.data()), effective_bits);
  std::memcpy(state.iv, iv.data(), kRc2Block);

  std::vector<unsigned char> in(text.begin(), text.end());
  if (encrypt && padding) in.resize(text.size() + kRc2Block - text.size() % kRc2Block,
                                    static_cast<unsigned char>(kRc2Block - text.size() % kRc2Block));
  std::vector<unsigned char> out(in.size());
  RC2_cbc_encrypt(in.data(), out.data(), static_cast<long>(in.size()), &state.schedule, state.iv,
                  encrypt ? RC2_ENCRYPT : RC2_DECRYPT);
  std::size_t length = out.size();
  bool ok = true;
  if (!encrypt && padding) {
    const std::size_t count = padding_of(out);
    ok = count != 0;
    length -= count;
  }
  std::optional<std::string> result;
  if (ok) result.emplace(reinterpret_cast<const char*>(out.data()), length);
  wipe(in.data(), in.size());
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

Digest tag_of(const WebKey& key, std::string_view encrypted) {
  Digest tag_key = hmac_sha256(key.data(), key.size(), kTagKeyLabel);
  Digest tag = hmac_sha256(tag_key.data(), tag_key.size(), encrypted);
  wipe(tag_key.data(), tag_key.size());
  return tag;
}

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

unsigned long sign_off_generation(const std::string& file) {
  lda::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return 0;  // no logoff yet
    int failure = errno;
    throw KeyMaterialError("sign-off file " + file + " cannot be read: " + std::strerror(failure),
                           failure);
  }
  char text[32] = {};
  ssize_t got = ::read(fd.get(), text, sizeof text - 1);
  char* end = nullptr;
  unsigned long generation = got > 0 ? std::strtoul(text, &end, 10) : 0;
  if (got <= 0 || end == text || (*end != '\n' && *end != '\0'))
    throw KeyMaterialError("sign-off file " + file + " does not hold a generation number", EINVAL);
  return generation;
}

}  // namespace lda::model
