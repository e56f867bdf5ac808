// dirweb: the web administration's CGI program, started by the web server once per
// request. It chooses the message locale, passes the request through the request gate
// (request_gate.h), resolves its "Action" to its row, applies the row's credential level
// (a request without the login it needs is shown the start page with a status message),
// lets the row's handler fill the page and writes it.
// Any IException that reaches it becomes the exception page; the exit status is always 0.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "action_table.h"
#include "cgi_environment.h"
#include "cgi_main.h"
#include "child_process.h"
#include "html_doc.h"
#include "html_exception.h"
#include "locale_select.h"
#include "message_text.h"
#include "model.h"
#include "request_gate.h"
#include "srvadmin.h"
#include "status.h"
#include "test_config.h"
#include "user.h"

namespace {

// The store's instance: the back end "RDBM"'s, else "LDAPQUARN". It takes the
// configuration file, so it is set only for the pages that may need it (below).
void Set_Quarn_Instance() {
  char buffer[16] = {};
  std::string name = "LDAPQUARN";
  if (slapd_db_get_instance("RDBM", buffer, sizeof buffer) == 0) {
    buffer[sizeof buffer - 1] = '\0';
    name = buffer;
  }
  ::setenv("QUARNINSTANCE", name.c_str(), 1);
}

// The login form and the start page, which every visit passes through, neither open the
// store nor start a program: they skip the configuration read the store's instance takes.
bool needsStoreInstance(const LDACMDHDEntry& entry) {
  const std::string_view action = entry.getAction();
  return action != "Login" && action != "Start";
}

// Applies the row's credential level; a request without it becomes the start page.
void applyCredentialGate(LDACMDHDEntry& entry, CGIEnvironment& request) {
  LDAUser* user = LDAUser::theUser();
  switch (entry.required_credentials()) {
    case 1:
      if (user->cookieState() == LDAUser::badCookie || user->normalizedDN().empty() ||
          user->userPassword().empty()) {
        entry.forceLogin(request);
      }
      break;
    case 2:
      // Nobody signed on has no authority: no need to read the administrator from the
      // configuration (and an empty one there lets no anonymous request in).
      if (user->normalizedDN().empty() || user->userPassword().empty() ||
          !user->hasAdminAuthority()) {
        request.remove("forceStatusMsg");
        request.addPost("forceStatusMsg", std::to_string(kForcedLogonMessage));
        request.addPost("forceStatusSeverity", "3");
        entry.forceLogin(request);
      }
      break;
    default:
      break;
  }
}

// Whether the visitor holds a good sign-on cookie.
bool signedOn() { return LDAUser::theUser()->cookieState() == LDAUser::validCredentials; }

// Steps after the locale: the guarded page road and its exception page (standard error
// stays on the null device).
void answer(CGIEnvironment& request, HTMLTestConfig& testConfig) {
  runGuarded(request, testConfig, false, signedOn, [&] {
    request.redirectOut(kNullDevice);
    request.redirectError(kNullDevice);
    if (testConfig.getTrace()) testConfig.enableTrace(request);
    HTMLDoc::setHTMLPath("../html/");
    HTMLDoc::setGIFPath("../icons/");
    HTMLDoc::setGlobalToken("LocalePath", get_help_locale());
    LDAUser::theUser();
    LDARequestGate::apply(request);
    LDACMDHDEntry entry(request.value("Action").c_str());
    applyCredentialGate(entry, request);
    if (needsStoreInstance(entry)) Set_Quarn_Instance();
    entry.run(request, testConfig);
  });
}

}  // namespace

int main(int, char**, char**) {
  lda::ignore_broken_pipes();
  if (!chooseLocaleOrAnswerFatal()) return 0;
  try {
    CGIEnvironment request;
    {
      HTMLTestConfig testConfig;
      answer(request, testConfig);
      LDAWSA::Cleanup();
    }
  } catch (IException& exception) {
    // The request or the test configuration could not be built: nothing was redirected.
    std::cout << HTMLException(exception, false) << std::flush;
  } catch (const std::exception& exception) {
    std::cout.clear();
    writeLastResortAnswer(std::cout, exception.what());
  }
  return 0;
}
