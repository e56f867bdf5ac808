// The login, logoff and refresh pages. The administrator's DN and password travel in the
// encrypted cookie "ldapweb" (user.h), which these pages set and clear; the server keeps
// only the sessions the cookies name (web_sessions.h), which a login opens (ending every
// session whose cookie came with its request) and a logoff ends (its own only). A login or logoff takes three requests: the form's
// submit (sets or clears the cookie and answers with the refresh page), the refresh
// page's own request (checks that the browser kept or dropped the cookie), and the page
// it then names.
//
// The header lines reach the browser through the frame template: the document value
// "CookieHeader" and the global page token "CacheHeader".
#pragma once

#include <string>

#include "cmd_handler.h"
#include "status.h"

class LDARefresh : public LDACMDHD {
 public:
  explicit LDARefresh(CGIEnvironment& request);
  std::string asDebugInfo() const override { return "LDARefresh"; }

  // The refresh page naming the second visit: "dirweb.exe?Action=Refresh&Submit=Submit&
  // RefreshAction=<the request's RefreshAction, URL-encoded>".
  void defaultMethod(LDADoc& document, const std::string& token) override;
  // The second visit: checks the cookie that came back and names the next page.
  void submit(LDADoc& document, const std::string& token) override;

  // Puts the clearing "CookieHeader" into the document and keeps the page out of caches.
  static void clearCookieHeader(LDADoc& document);
  static void noCacheHeader(LDADoc& document);

  LDAStatus& status() { return status_; }

 private:
  LDAStatus status_;
};

class LDALogin : public LDACMDHD {
 public:
  explicit LDALogin(CGIEnvironment& request);
  std::string asDebugInfo() const override { return "LDALogin"; }

  // The login form.
  void defaultMethod(LDADoc& document, const std::string& token) override;
  // A login: checks the credentials, sets the cookie and hands on to the refresh page;
  // the form again with message 92 when a field is empty or the user is not known. A bind
  // that the running server refuses raises its LDAPAPIError2.
  void submit(LDADoc& document, const std::string& token) override;
  // "SetCookie" writes the cookie of the request's credentials; anything else clears it.
  void processHeader(LDADoc& document, const std::string& request) override;

  LDAStatus& status() { return status_; }

 private:
  // The credentials a login uses: the form's, else the web server's, else the cookie's.
  std::string loginUser() const;
  std::string loginPassword() const;

  LDAStatus status_;
};

class LDALogoff : public LDACMDHD {
 public:
  explicit LDALogoff(CGIEnvironment& request);
  std::string asDebugInfo() const override { return "LDALogoff"; }

  void defaultMethod(LDADoc& document, const std::string& token) override;
  // Ends the session of the request's cookie and clears the cookie; when the end cannot
  // be recorded, the logoff page again with message 250 (the session is still live), the
  // cookie left as it was.
  void submit(LDADoc& document, const std::string& token) override;
  // Clears the cookie, whatever is asked.
  void processHeader(LDADoc& document, const std::string& request) override;

  LDAStatus& status() { return status_; }

 private:
  LDAStatus status_;
};

// The value the cookie "ldapweb" has after a logoff.
inline constexpr const char* kClearedCookieValue = "0";
