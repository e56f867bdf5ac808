#include "login_pages.h"

#include <optional>

#include "entry.h"
#include "html_doc.h"
#include "message_text.h"
#include "server.h"
#include "user.h"
#include "web_trace.h"

namespace {

constexpr const char* kDirwebUrl = "/ldap/cgi-bin/dirweb.exe?Action=";
constexpr int kInvalidCredentials = 49;  // the LDAP result of a wrong DN or password

std::string encoded(std::string value) { return CGIEnvironment::encode(value); }

// The refresh handler of a login or logoff: set the refresh action and show its page.
void handOnToRefresh(CGIEnvironment& request, LDARefresh& refresh, LDADoc& document,
                     const std::string& token, const std::string& refreshAction) {
  request.remove("RefreshAction");
  request.addQuery("RefreshAction", refreshAction);
  refresh.LDACMDHD::command(document, token);
}

}  // namespace

// ---- LDARefresh ------------------------------------------------------------------

LDARefresh::LDARefresh(CGIEnvironment& request)
    : LDACMDHD(request), status_("logon", 0, "", "", "") {
  status_.Initialize(request);
}

void LDARefresh::clearCookieHeader(LDADoc& document) {
  addTextValue(document, "CookieHeader", LDAUser::cookieHeader(kClearedCookieValue));
  noCacheHeader(document);
}

void LDARefresh::noCacheHeader(LDADoc&) {
  HTMLDoc::setGlobalToken(kCacheHeaderToken, kNoCacheHeader);
}

void LDARefresh::defaultMethod(LDADoc& document, const std::string& token) {
  webtrace::Scope scope("LDARefresh::defaultMethod(LDADoc&,const IString&)");
  LDADoc page(token, "ldarfrsh.htm");
  addTextValue(page, "RefreshContent",
               std::string(kDirwebUrl) + "Refresh&Submit=Submit&RefreshAction=" +
                   encoded(request_.value("RefreshAction")));
  document.add(&page);
}

void LDARefresh::submit(LDADoc& document, const std::string& token) {
  webtrace::Scope scope("LDARefresh::submit(LDADoc&,const IString&)");
  LDADoc page(token, "ldarfrsh.htm");
  const std::string action = request_.value("RefreshAction");
  LDAUser* user = LDAUser::theUser();
  const std::string& dn = user->normalizedDN();
  const std::string& password = user->userPassword();
  const bool loggedIn = !dn.empty() && !password.empty();
  if (action == "Login" && loggedIn) {
    addTextValue(page, "RefreshContent", std::string(kDirwebUrl) + "LoginIntro");
    const LDAUser check(dn, password, "");
    addTextValue(page, "DisableNavMenu", check.hasAdminAuthority() ? "No" : "Yes");
  } else if (action == "Logoff" && !loggedIn) {
    addTextValue(page, "RefreshContent", std::string(kDirwebUrl) + "Login&CookiesSupported=Yes");
  } else {
    addTextValue(page, "RefreshContent",
                 std::string(kDirwebUrl) + encoded(action) + "&CookiesSupported=No");
  }
  document.add(&page);
}

// ---- LDALogin --------------------------------------------------------------------

LDALogin::LDALogin(CGIEnvironment& request) : LDACMDHD(request), status_("logon", 0, "", "", "") {
  status_.Initialize(request);
}

std::string LDALogin::loginUser() const {
  std::string user = request_.value("Username");
  if (user.empty()) user = request_.value("REMOTE_USER");
  if (user.empty()) user = LDAUser::theUser()->normalizedDN();
  return user;
}

std::string LDALogin::loginPassword() const {
  std::string password = request_.value("Password");
  if (password.empty()) password = request_.value("HTTP_PW");
  if (password.empty()) password = LDAUser::theUser()->userPassword();
  return password;
}

void LDALogin::defaultMethod(LDADoc& document, const std::string& token) {
  webtrace::Scope scope("LDALogin::defaultMethod(LDADoc&,const IString&)");
  LDADoc page(token, "ldalogin.htm");
  LDAUser* user = LDAUser::theUser();
  addTextValue(page, "RunStatus", LDAServer::theServer()->isRunning() ? "ON" : "OFF");
  // The form starts empty: whoever opens it is about to sign on, and the DN of whoever
  // used this browser before is not theirs to see. The page's own empty value also keeps
  // a forwarded one out.
  addTextValue(page, "Username", "");
  const std::string cookiesSupported = request_.value("CookiesSupported");
  if (cookiesSupported == "No") {
    status_.add(HTMLMessageText(40, "dirweb.cat"), LDAStatus::error);
  } else if (cookiesSupported == "Yes") {
    status_.ReloadNavMenu();
  }
  if (user->cookieState() == LDAUser::badCookie) {
    status_.add(HTMLMessageText(39, "dirweb.cat"), LDAStatus::error);
    status_.ReloadNavMenu();
  }
  page.add(&status_);
  document.add(&page);
}

void LDALogin::submit(LDADoc& document, const std::string& token) {
  webtrace::Scope scope("LDALogin::submit(LDADoc&,const IString&)");
  const std::string user = loginUser();
  const std::string password = loginPassword();
  bool known = false;
  // Why the log-on failed, in words, when the server said more than "no".
  std::optional<HTMLMessageText> refusal;
  if (!user.empty() && !password.empty()) {
    try {
      LDAUser candidate(user, password, "");
      known = candidate.exists();
    } catch (const LDAPAPIError2& error) {
      refusal = error.resultCode() == kInvalidCredentials
                    ? HTMLMessageText(272, "dirweb.cat")
                    : HTMLMessageText(273, "dirweb.cat", error.text());
    } catch (const IException& error) {
      refusal = HTMLMessageText(273, "dirweb.cat", error.text());
    }
  }
  if (known) {
    // Every session whose cookie came with this request ends: a cookie another service
    // of the host planted, or another user's, must not outlive this login.
    LDAUser::theUser()->endRequestSessions();
    LDARefresh refresh(request_);
    processHeader(document, "SetCookie");
    handOnToRefresh(request_, refresh, document, token, "Login");
    return;
  }
  LDADoc page(token, "ldalogin.htm");
  addTextValue(page, "Username", user);
  addTextValue(page, "RunStatus", LDAServer::theServer()->isRunning() ? "ON" : "OFF");
  std::string message = refusal.value_or(HTMLMessageText(92, "dirweb.cat"));
  // The page takes this browser's cookie away, so the sessions its cookies name end too:
  // a copy of one must not stay a credential that nobody can log off. When that cannot be
  // recorded the cookie stays, and the page says the session is still signed on.
  try {
    LDAUser::theUser()->endRequestSessions();
    processHeader(document, "ClearCookie");
  } catch (const OSError& error) {
    message += " " + HTMLMessageText(250, "dirweb.cat", error.text(error.textCount() - 1));
    LDARefresh::noCacheHeader(document);
  }
  status_.add(message, LDAStatus::error);
  page.add(&status_);
  document.add(&page);
}

void LDALogin::processHeader(LDADoc& document, const std::string& request) {
  webtrace::Scope scope("LDALogin::processHeader(LDADoc&,const IString&)");
  if (request == "SetCookie") {
    const std::string user = loginUser();
    const std::string password = loginPassword();
    if (!user.empty() && !password.empty()) {
      addTextValue(document, "CookieHeader",
                   LDAUser::cookieHeader(LDAUser::makeCookieValue(user, password)));
      LDARefresh::noCacheHeader(document);
      return;
    }
  }
  LDARefresh::clearCookieHeader(document);
}

// ---- LDALogoff -------------------------------------------------------------------

LDALogoff::LDALogoff(CGIEnvironment& request)
    : LDACMDHD(request), status_("logoff", 0, "", "", "") {
  status_.Initialize(request);
}

void LDALogoff::defaultMethod(LDADoc& document, const std::string& token) {
  webtrace::Scope scope("LDALogoff::defaultMethod(LDADoc&,const IString&)");
  LDADoc page(token, "ldalogof.htm");
  LDAUser* user = LDAUser::theUser();
  if (user->normalizedDN().empty()) {
    status_.add(HTMLMessageText(94, "dirweb.cat"), LDAStatus::error);
  } else {
    if (request_.value("CookiesSupported") == "No") {
      status_.add(HTMLMessageText(40, "dirweb.cat"), LDAStatus::error);
    }
    // Escaped first: the display form adds markup of its own (non-breaking blanks).
    std::string shown = user->normalizedDN();
    HTMLifyDistinguishedName(CGIEnvironment::dq_encode(shown));
    addTextValue(page, "Username", shown);
  }
  page.add(&status_);
  document.add(&page);
}

void LDALogoff::submit(LDADoc& document, const std::string& token) {
  webtrace::Scope scope("LDALogoff::submit(LDADoc&,const IString&)");
  // The cookie this browser held may have been copied: its session ends on the server.
  // Other sign-ons, this user's elsewhere included, keep theirs.
  LDAUser* user = LDAUser::theUser();
  if (user->cookieState() == LDAUser::validCredentials) {
    try {
      user->endSession();
    } catch (const OSError& error) {
      // Still signed on: the page says so, and the cookie stays for another try.
      status_.add(HTMLMessageText(250, "dirweb.cat", error.text(error.textCount() - 1)),
                  LDAStatus::error);
      defaultMethod(document, token);
      return;
    }
  }
  LDARefresh refresh(request_);
  processHeader(document, "ClearCookie");
  handOnToRefresh(request_, refresh, document, token, "Logoff");
}

void LDALogoff::processHeader(LDADoc& document, const std::string&) {
  LDARefresh::clearCookieHeader(document);
}
