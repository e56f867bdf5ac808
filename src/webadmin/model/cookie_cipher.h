// The login cookie's cipher and key material.
//
// The cookie "ldapweb" carries "LDAP$<dn>$<password>" encrypted with RC2 in CBC mode with
// PKCS#5 padding (48 effective key bits, a 24-byte key, an 8-byte IV). The key is the web
// key file's when there is one, else a setting; the IV is a setting. Both settings live
// in the registry stand-in under the server key, so dirweb, srvweb and the set-up natives
// share them; when absent they take the values every installation has always used.
// Only our own programs read the cookie, so it also carries an integrity tag (below).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lda::model {

inline constexpr int kCookieEffectiveKeyBits = 48;
inline constexpr std::size_t kWebKeySize = 24;
inline constexpr std::size_t kCookieIvSize = 8;

using WebKey = std::array<unsigned char, kWebKeySize>;
using CookieIv = std::array<unsigned char, kCookieIvSize>;

// Registry values (under lda::kServerKey) holding the default key and the IV, each as
// hexadecimal text; and their values when the registry has none.
inline constexpr const char* kWebKeySetting = "WebKeyDefault";
inline constexpr const char* kCookieIvSetting = "WebCookieIV";
inline constexpr const char* kWebKeyBuiltIn = "3b6e0f91c7d2a458e1907b3fc26d5a80e94b17f2063dc8a5";
inline constexpr const char* kCookieIvBuiltIn = "5d1e93c0a27b64f8";

// The web key file as the web programs see it from their CGI directory. Its folder,
// <home>/webk, is the one folder of the home the web programs write in: the key when
// there is none yet, and the sign-on sessions (web_sessions.h).
inline constexpr const char* kWebKeyFilePath = "../../webk/webk";
inline constexpr const char* kSignOffFilePath = "../../webk/signoff";

// How long a login cookie is good for, in seconds: the registry value (a number under
// lda::kServerKey, beside the key and IV settings) when it is a positive number, else
// eight hours.
inline constexpr const char* kCookieLifetimeSetting = "WebCookieLifetime";
inline constexpr long kCookieLifetimeDefault = 8L * 60 * 60;
long cookie_lifetime();

// A key file that exists but may not be used, or a setting that is malformed. The text
// names the file or setting and the reason, never key material.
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

// The key and IV settings (registry, else built in); malformed values throw
// KeyMaterialError.
WebKey default_web_key();
CookieIv cookie_iv();

// The cookie key: the key file's. When there is no key file a fresh random key is
// written there first (mode 0600, in the key file's format, made exclusively so that two
// programs racing end with the one key that won, which is read back); a key that cannot
// be made throws KeyMaterialError naming the file. The default key never signs a cookie.
WebKey cookie_key(const std::string& key_file = kWebKeyFilePath);

// The sign-off generation: a login cookie carries the generation it was made in and is
// good only while that is the current one. Logoffs of earlier versions moved it on; now
// a logoff ends its own session only (web_sessions.h) and the number stays as the home
// has it. Kept as decimal text in a file; 0 when the file does not exist. A file that
// cannot be read throws KeyMaterialError naming it.
unsigned long sign_off_generation(const std::string& file = kSignOffFilePath);

// The integrity tag of the login cookie: HMAC-SHA-256 over the encrypted value, keyed
// with a key derived from the cookie key (HMAC-SHA-256 of the cookie key over a fixed
// label), so the RC2 key itself never keys the MAC. The tag follows the encrypted value.
inline constexpr std::size_t kCookieTagSize = 32;
using Digest = std::array<unsigned char, kCookieTagSize>;
std::string cookie_tag(const WebKey& key, std::string_view encrypted);
// True when tag is the tag of encrypted, compared in constant time.
bool cookie_tag_matches(const WebKey& key, std::string_view encrypted, std::string_view tag);

// HMAC-SHA-256 (RFC 2104) of data under the key.
Digest hmac_sha256(const unsigned char* key, std::size_t key_size, std::string_view data);

// Overwrites memory that held key material so the compiler cannot drop the writes.
void wipe(void* data, std::size_t size);

// RC2-CBC with PKCS#5 padding over text. key may be 1 to 128 bytes; effective_bits 1 to
// 1024. nullopt when the cipher refuses (bad padding on decryption, unavailable cipher).
std::optional<std::string> rc2_cbc(bool encrypt, std::string_view key, int effective_bits,
                                   std::string_view iv, std::string_view text);

// The same without padding (the input must be whole blocks); for the RFC 2268 vectors.
std::optional<std::string> rc2_cbc_unpadded(bool encrypt, std::string_view key, int effective_bits,
                                            std::string_view iv, std::string_view text);

}  // namespace lda::model
