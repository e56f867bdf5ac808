// The request gate: every dirweb request passes it after the request is read and before
// its action is dispatched, so a page that is added later inherits it.
//
// - A request that is not a POST changes nothing: it loses the button fields "Submit",
//   "Cancel", "Default", "ClearResults" and "ClearResultsAndRestart" and a "Task" of
//   "ClearItems" (the page shows its prompt), and the action "SvrRestart" becomes
//   "SvrRestartInit" (the confirmation). The refresh step of a login or logoff, which
//   reaches dirweb through a page's automatic reload, keeps its "Submit": it only reads
//   the cookie and names the next page.
// - A POST must name this server's own origin in its Origin header, or, without one, in
//   its Referer; the origin is the scheme ("https" when HTTPS is "on" or "1") and
//   HTTP_HOST. A password-like field (HTMLTestConfig::isPasswordField) in the query
//   string, also one nested in a query value such as a cancel URL, is refused too,
//   whatever the method: the web server logs URLs.
// A refused request raises LDARequestRefused (dirweb.cat message 216) before anything is
// changed; the program shows it on the exception page.
#pragma once

#include <string>

#include "cgi_environment.h"
#include "exception.h"

class LDARequestRefused : public IException {
 public:
  LDARequestRefused();
  const char* name() const override { return "LDARequestRefused"; }
};

class LDARequestGate {
 public:
  // The CGI variables the gate reads.
  struct Origin {
    std::string method;   // REQUEST_METHOD
    std::string origin;   // HTTP_ORIGIN
    std::string referer;  // HTTP_REFERER
    std::string https;    // HTTPS
    std::string host;     // HTTP_HOST
    static Origin fromEnvironment();
  };

  // Checks and trims the request as above; raises LDARequestRefused.
  static void apply(CGIEnvironment& request, const Origin& origin = Origin::fromEnvironment());

  // "http://host" or "https://host" for this server, or "" when HTTP_HOST is missing.
  static std::string ownOrigin(const Origin& origin);
  // True when the POST's Origin (else Referer) names ownOrigin.
  static bool isSameOrigin(const Origin& origin);

 private:
  static void disarm(CGIEnvironment& request);
};
