// dirweb: the web administration's CGI program, started by the web server once per
// request. It chooses the message locale, resolves the request's "Action" to its row,
// applies the row's credential level (a request without the login it needs is shown the
// start page with a status message), lets the row's handler fill the page and writes it.
// Any IException that reaches it becomes the exception page; the exit status is always 0.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "action_table.h"
#include "cgi_environment.h"
#include "html_doc.h"
#include "html_exception.h"
#include "locale_select.h"
#include "message_text.h"
#include "model.h"
#include "srvadmin.h"
#include "test_config.h"
#include "user.h"

namespace {

constexpr const char* kNullDevice = "NUL";

// The store's instance: the back end "RDBM"'s, else "LDAPQUARN".
void Set_Quarn_Instance() {
  char buffer[16] = {};
  std::string name = "LDAPQUARN";
  if (slapd_db_get_instance("RDBM", buffer, sizeof buffer) == 0) {
    buffer[sizeof buffer - 1] = '\0';
    name = buffer;
  }
  ::setenv("QUARNINSTANCE", name.c_str(), 1);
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
      if (!user->hasAdminAuthority()) {
        request.addPost("forceStatusMsg", HTMLMessageText(94, "dirweb.cat"));
        request.addPost("forceStatusSeverity", "3");
        entry.forceLogin(request);
      }
      break;
    default:
      break;
  }
}

// Steps after the locale: the guarded page road and its exception page.
void answer(CGIEnvironment& request, HTMLTestConfig& testConfig) {
  try {
    request.redirectOut(kNullDevice);
    request.redirectError(kNullDevice);
    if (testConfig.getTrace()) testConfig.enableTrace(request);
    HTMLDoc::setHTMLPath("../html/");
    HTMLDoc::setGIFPath("../icons/");
    HTMLDoc::setGlobalToken("LocalePath", get_help_locale());
    LDAUser::theUser();
    LDACMDHDEntry entry(request.value("Action").c_str());
    applyCredentialGate(entry, request);
    entry.run(request, testConfig);
  } catch (IException& exception) {
    if (testConfig.getTrace()) testConfig.disableTrace(request);
    request.restoreOut();
    exception.addLocation(LDA_LOCATION("main(int,char**,char**)"));
    std::cout << HTMLException(exception) << std::flush;
  } catch (const std::exception& exception) {
    // Not ours to show as a page, but the web server still gets an answer.
    if (testConfig.getTrace()) testConfig.disableTrace(request);
    request.restoreOut();
    writeLastResortAnswer(std::cout, exception.what());
  }
}

}  // namespace

int main(int, char**, char**) {
  if (!Set_CGI_Locale()) {
    std::cout << "Content-type:text/plain\n\n"
              << "fatal error: message files not found\n"
              << std::flush;
    return 0;
  }
  try {
    Set_Quarn_Instance();
    CGIEnvironment request;
    {
      HTMLTestConfig testConfig;
      answer(request, testConfig);
      LDAWSA::Cleanup();
    }
  } catch (IException& exception) {
    // The request or the test configuration could not be built: nothing was redirected.
    std::cout << HTMLException(exception) << std::flush;
  } catch (const std::exception& exception) {
    std::cout.clear();
    writeLastResortAnswer(std::cout, exception.what());
  }
  return 0;
}
