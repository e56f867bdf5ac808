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
// A cookie signs its user on only while its session is live (web_sessions.h): its random
// part names a session the login recorded on the server, which ends at the expiry (issue
// time and cookie lifetime, cookie_cipher.h), at the logoff of that session, or when the
// user's password changes through the console or a bind with the cookie's password is
// refused. The tag must also be of the current sign-off generation and younger than the
// lifetime; a cookie of the older form, with the bare tag "LDAP", is a bad cookie.
//
// A browser may send several "ldapweb" cookies (another service of the host can set one
// for a narrower path, which then comes first). Only those naming a live session count:
// one of them is taken when they are all the same user's; live sessions of different
// users sign nobody on (a bad cookie), and the login that follows ends them all.
//
// No password, cookie value or decrypted cookie text is ever traced or put in an error.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "model.h"
#include "web_sessions.h"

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
  // wrong, it does not decrypt, its tag is not a current one (above), its DN is longer
  // than a DN may be or its session is not live. A session file that cannot be read
  // raises OSError.
  void setCookieValue(const std::string& value);
  // The same for every "ldapweb" value of a request, in the order sent (above).
  void takeCookies(const std::vector<std::string>& values);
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
  // The cookie value also opens its session (makeCookieValue raises OSError when the
  // session cannot be recorded).
  //
  // Ends the session of the cookie this user was taken from (a logoff); the request's
  // other cookies keep theirs. OSError when the end cannot be recorded.
  void endSession();
  // Ends every session whose cookie came with this request (a login, before its own
  // cookie is made, or a failed one, whose page clears the cookie). OSError when the end
  // cannot be recorded; a request without such cookies changes nothing.
  void endRequestSessions();
  // Ends every session of the user (a password change). OSError as above.
  static void endSessionsOf(const std::string& dn);
  // A bind with these credentials was refused: when they are the signed-on user's, that
  // user's password changed elsewhere and the user's sessions end. Never raises.
  static void bindRefused(const std::string& dn, const std::string& password);

  // Drops the singleton (tests).
  static void resetForTesting();

 private:
  // What a cookie that opens and has a current tag carries.
  struct SignOn {
    lda::model::SessionName session;
    std::string password;
    std::string value;
  };
  static std::optional<SignOn> openSignOn(const std::string& value);

  std::string objectDN_;
  std::string normalizedDN_;
  std::string password_;
  std::string cookieValue_;
  CookieState cookieState_ = noCookie;
  unsigned char bundleFlag_ = 0;
  std::int64_t authTime_ = 0;
  std::int64_t lastAccess_ = 0;
  std::optional<lda::model::SessionName> session_;        // the live session taken
  std::vector<lda::model::SessionName> requestSessions_;  // every session the cookies name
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
