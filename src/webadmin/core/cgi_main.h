// What the main programs dirweb and srvweb share: the answer when no message catalogue
// can be opened, and the guarded part of a request with its exception page.
#pragma once

#include <exception>
#include <iostream>

#include "cgi_environment.h"
#include "html_exception.h"
#include "locale_select.h"
#include "test_config.h"

// The null device as the request environment names it.
inline constexpr const char* kNullDevice = "NUL";

// Chooses the message locale; when no catalogue opens, writes the two-line plain-text
// answer and returns false.
inline bool chooseLocaleOrAnswerFatal() {
  if (Set_CGI_Locale()) return true;
  std::cout << "Content-type:text/plain\n\n"
            << "fatal error: message files not found\n"
            << std::flush;
  return false;
}

// Runs the request's guarded part. An IException becomes the exception page, anything
// else the plain-text answer (the web server always gets one); before either, the trace
// is switched off and standard output (and standard error when restoreError) restored.
// The exception page's technical details (class, functions, source files) are only for
// a visitor signedOn says is signed on.
template <class Road>
void runGuarded(CGIEnvironment& request, HTMLTestConfig& testConfig, bool restoreError,
                bool (*signedOn)(), Road road) {
  auto restore = [&] {
    if (testConfig.getTrace()) testConfig.disableTrace(request);
    request.restoreOut();
    if (restoreError) request.restoreError();
  };
  try {
    road();
  } catch (IException& exception) {
    restore();
    exception.addLocation(LDA_LOCATION("main(int,char**,char**)"));
    bool details = false;
    try {
      details = signedOn();
    } catch (...) {
      // Whoever it is cannot be told: nobody is signed on.
    }
    std::cout << HTMLException(exception, details) << std::flush;
  } catch (const std::exception& exception) {
    restore();
    writeLastResortAnswer(std::cout, exception.what());
  }
}
