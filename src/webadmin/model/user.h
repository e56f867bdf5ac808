// The signed-on user of one request, rebuilt in each process from, in this order, the
// single-sign-on library (absent on this platform), the login cookie "ldapweb", or the
// web server's authenticated user. It answers whether anybody is signed on and whether
// it is the directory's administrator, and owns the login cookie's format:
//
//   value       32 hexadecimal digits of the session id and 64 of the session's key,
//               both random (128 and 256 bits): no two logins give the same cookie
//   header      "Set-Cookie: ldapweb=<value>; path=<the program's folder>; HttpOnly;
//               SameSite=Strict"
//
// The cookie carries neither the DN nor the password: the session record (web_sessions.h)
// keeps them sealed under the session's key, exactly as the login page took them ("$",
// blanks at either end and all), so neither a cookie without the record nor the record
// without the cookie gives the password back. A cookie signs its user on only while its
// session is live: until its expiry (issue time and cookie lifetime, cookie_cipher.h, the
// lifetime as the registry says now), the logoff of that session, or a change of the
// user's password through the console or a bind with the session's password refused.
// Values of any other form (the older encrypted ones among them) are bad cookies.
//
// A browser may send several "ldapweb" cookies (another service of the host can set one
// for a narrower path, which then comes first). Only those naming a live session count:
// one of them is taken when they are all the same user's; live sessions of different
// users sign nobody on (a bad cookie), and the login that follows ends them all.
//
// No password, cookie value or session key is ever traced or put in an error.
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
  // credentials of its session, or none (a bad cookie) when it is not of the form above,
  // its session is not live or its key does not open the record, or its DN is longer
  // than a DN may be. A key or session file that cannot be read raises OSError.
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
  // session cannot be recorded, or when the session file is full and holds none of this
  // user's sessions to end in its place).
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
  // What a cookie whose session is live carries.
  struct SignOn {
    lda::model::SessionName session;
    std::string dn;  // normalised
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
  std::optional<lda::model::SessionName> session_;  // the live session taken
  std::vector<std::string> requestSessions_;        // the id of every session the cookies name
};

// The credentials a login cookie value stands for, read through its session record as
// every request reads them: the DN and password exactly as the login took them. nullopt
// for a bad cookie or a session that is not live. A key or session file that cannot be
// read raises OSError.
struct CookieCredentials {
  std::string dn;
  std::string password;
  ~CookieCredentials();
};
std::optional<CookieCredentials> openCookieValue(const std::string& value);

// The one text that every spelling of a DN naming the same user gives: each RDN's
// attribute types in lower case, values with their escapes undone (hexadecimal pairs and
// "#" BER strings too), outer blanks dropped, inner runs of blanks made one and ASCII
// letters in upper case, the values of one RDN in order. The sessions count and end a
// user's sign-ons by it. A DN libldap cannot read stands for itself, upper-cased.
std::string sessionUserOf(const std::string& dn);
