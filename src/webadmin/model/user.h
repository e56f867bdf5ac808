// The signed-on user of one request, rebuilt in each process from, in this order, the
// single-sign-on library (absent on this platform), the login cookie "ldapweb", or the
// web server's authenticated user. It answers whether anybody is signed on and whether
// it is the directory's administrator, and owns the login cookie's format:
//
//   plain text  tag "$" DN "$" password (everything after the second "$" is the
//               password, so a password may hold "$"; a DN may not)
//   tag         "LDAP/" sign-off generation "/" issue time (seconds since 1970) "/"
//               16 hexadecimal digits of random: no two logins give the same cookie
//   value       the plain text RC2-encrypted (cookie_cipher.h), then URL-encoded
//   header      "Set-Cookie: ldapweb=<value>; path=<the program's folder>; HttpOnly;
//               SameSite=Strict"
//
// A cookie is good while its generation is the current one (a logoff moves on to the
// next) and it is younger than the cookie lifetime (cookie_cipher.h); a cookie of the
// older form, with the bare tag "LDAP", is a bad cookie.
//
// No password, cookie value or decrypted cookie text is ever traced or put in an error.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "model.h"

class LDAUser : public LDAModel {
 public:
  enum CookieState : unsigned char { noCookie = 0, badCookie = 1, validCredentials = 2 };

  // The singleton; made and filled from the request on first use.
  static LDAUser* theUser();

  LDAUser(const std::string& dn, const std::string& password, const std::string& cookie);
  ~LDAUser() override;
  std::string asDebugInfo() const override { return "LDAUser"; }

  void setUserDN(const std::string& dn);
  // Takes the value of the "ldapweb" cookie: "" and "0" change nothing; otherwise the
  // credentials it carries, or none (a bad cookie) when its integrity tag is missing or
  // wrong, it does not decrypt, its tag is not a current one (above) or its DN is longer
  // than a DN may be.
  void setCookieValue(const std::string& value);
  void parseHTTPCookie();
  void parseBundleCookie();

  bool hasAdminAuthority(const std::string& dn, const std::string& password) const;
  bool hasAdminAuthority() const;
  bool exists();

  static std::string getAdminDN();
  static std::string getAdminPW();

  void setAuthtime();
  void setLastAccess();
  std::int64_t getLastAccess() const { return lastAccess_; }
  std::int64_t getAuthAge() const;

  const std::string& objectDN() const { return objectDN_; }
  const std::string& normalizedDN() const { return normalizedDN_; }
  const std::string& userPassword() const { return password_; }
  const std::string& cookieValue() const { return cookieValue_; }
  CookieState cookieState() const { return cookieState_; }
  bool fromBundle() const { return bundleFlag_ != 0; }

  // The cookie value for a DN and password (login page), and the header line that sets
  // it for the folder of the program the request came through (SCRIPT_NAME); "0" is the
  // value that logs off.
  static std::string makeCookieValue(const std::string& dn, const std::string& password);
  static std::string cookieHeader(const std::string& value);
  // Ends every cookie made so far (a logoff): the next sign-off generation. OSError when
  // the generation cannot be kept.
  static void endSignOns();

  // Drops the singleton (tests).
  static void resetForTesting();

 private:
  std::string objectDN_;
  std::string normalizedDN_;
  std::string password_;
  std::string cookieValue_;
  CookieState cookieState_ = noCookie;
  unsigned char bundleFlag_ = 0;
  std::int64_t authTime_ = 0;
  std::int64_t lastAccess_ = 0;
};

// The cookie cipher over a string in place. A key file that exists but may not be used
// throws OSError; a cipher that fails leaves the string as it was.
void rc2_encrypt(std::string& text);
void rc2_decrypt(std::string& text);

// The login cookie value of a plain text: encrypted, followed by its integrity tag, and
// URL-encoded. A cipher that fails raises LDAPAPIError2 (82); a key file that may not be
// used, OSError.
std::string sealCookieText(const std::string& plain);
// The plain text of a login cookie value as the browser sends it (URL-encoded: the
// encrypted text followed by its integrity tag, cookie_cipher.h). nullopt for a bad
// cookie: a tag that is missing or wrong, or a text that does not decrypt. A key file
// that may not be used throws OSError.
std::optional<std::string> openCookieValue(const std::string& value);
