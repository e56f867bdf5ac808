// The web key and the sign-on sessions' cipher.
//
// The cookie "ldapweb" names a session and carries that session's own random key; the
// session record on the server keeps the user's DN and password sealed under that key
// with AES-256-GCM (NIST SP 800-38D, web_sessions.h). Neither the cookie nor the record
// alone gives the password back. The web key (a file the configuration tool or the first
// sign-on writes) keys the hashes that name sessions and users in the record file, so a
// copy of that file names nothing without the key either.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lda::model {

inline constexpr std::size_t kWebKeySize = 24;
using WebKey = std::array<unsigned char, kWebKeySize>;

// The web key file as the web programs see it from their CGI directory. Its folder,
// <home>/webk, is the one folder of the home the web programs write in: the key when
// there is none yet, and the sign-on sessions (web_sessions.h).
inline constexpr const char* kWebKeyFilePath = "../../webk/webk";

// How long a login cookie is good for, in seconds: the registry value (a number under
// lda::kServerKey) when it is a positive number, else eight hours.
inline constexpr const char* kCookieLifetimeSetting = "WebCookieLifetime";
inline constexpr long kCookieLifetimeDefault = 8L * 60 * 60;
long cookie_lifetime();

// A key or session file that exists but may not be used. The text names the file and the
// reason, never key material.
class KeyMaterialError : public std::runtime_error {
 public:
  KeyMaterialError(std::string what, int error_code)
      : std::runtime_error(std::move(what)), error_code_(error_code) {}
  // The errno that describes the failure (EACCES for a key file with the wrong owner or
  // mode, EINVAL for malformed contents).
  int error_code() const { return error_code_; }

 private:
  int error_code_;
};

// Reads the web key file: 24 hexadecimal numbers separated by white space, the low 8 bits
// of each a key byte. nullopt when the file does not exist. The file must be a regular
// file owned by the effective user or by root, with no permission beyond 0640; one that
// fails that, cannot be read, or holds other than 24 numbers throws KeyMaterialError.
std::optional<WebKey> read_web_key_file(const std::string& path);

// The cookie key: the key file's. When there is no key file a fresh random key is
// written there first (mode 0600, in the key file's format, made exclusively so that two
// programs racing end with the one key that won, which is read back); a key that cannot
// be made throws KeyMaterialError naming the file. No built-in key stands in for it.
WebKey cookie_key(const std::string& key_file = kWebKeyFilePath);

inline constexpr std::size_t kDigestSize = 32;
using Digest = std::array<unsigned char, kDigestSize>;

// HMAC-SHA-256 (RFC 2104) of data under the key.
Digest hmac_sha256(const unsigned char* key, std::size_t key_size, std::string_view data);

// Overwrites memory that held key material so the compiler cannot drop the writes.
void wipe(void* data, std::size_t size);

// AES-256-GCM with a fresh random 96-bit IV and a 128-bit tag. seal answers IV, cipher
// text and tag in one string, the tag covering aad too; open answers the plain text, or
// nullopt when the tag does not match (another key, other aad, a changed byte) or the
// text is too short to be sealed. seal throws KeyMaterialError (EIO) when no random IV
// can be had.
inline constexpr std::size_t kSealKeySize = 32;
inline constexpr std::size_t kSealIvSize = 12;
inline constexpr std::size_t kSealTagSize = 16;
using SealKey = std::array<unsigned char, kSealKeySize>;
std::string aes_gcm_seal(const SealKey& key, std::string_view aad, std::string_view plain);
std::optional<std::string> aes_gcm_open(const SealKey& key, std::string_view aad,
                                        std::string_view sealed);

}  // namespace lda::model
