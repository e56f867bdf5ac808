// srvweb: the server-properties program that every dirweb page's status block names as
// its data source. Whatever the request, it answers with one plain-text document telling
// who is signed on, whether that is the administrator, the server's host name and the
// help locale, merged from the template "LDAPServer_props". It changes nothing.
#include <sys/stat.h>

#include <exception>
#include <iostream>
#include <string>

#include "cgi_environment.h"
#include "cgi_main.h"
#include "child_process.h"
#include "cmd_handler.h"
#include "connection.h"
#include "debug_model.h"
#include "html_doc.h"
#include "html_exception.h"
#include "lda_doc.h"
#include "locale_select.h"
#include "server.h"
#include "test_config.h"
#include "user.h"
#include "web_trace.h"

namespace {

constexpr const char* kResponseHeader =
    "Content-type: text/plain; charset=iso-8859-1\nPragma: no-cache\nExpires: 0\n"
    "X-Content-Type-Options: nosniff\n\n";

bool isDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void AddLocale(LDADoc& document) {
  std::string locale;
  std::string present = "No";
  try {
    locale = get_help_locale();
    if (!locale.empty() && isDirectory("../" + locale)) present = "Yes";
  } catch (const IException&) {
  }
  addTextValue(document, "LocalePath", locale);
  addTextValue(document, "IsLocalePathPresent", present);
}

void GenerateServerPropFile(CGIEnvironment&, LDADoc& document, HTMLTestConfig&) {
  webtrace::Scope scope("GenerateServerPropFile(CGIEnvironment&,LDADoc&,HTMLTestConfig&)");
  std::string userName;
  std::string hostName;
  std::string authenticated = "No";
  std::string admin = "No";
  std::string bundle = "No";
  try {
    hostName = LDAServer::theServer()->getHostName();
    LDAUser* user = LDAUser::theUser();
    userName = user->normalizedDN();
    if (user->fromBundle()) bundle = "Yes";
    if (!userName.empty()) {
      authenticated = "Yes";
      if (user->hasAdminAuthority()) admin = "Yes";
    }
  } catch (const IException&) {
    // What was found so far stays; the rest keeps its default.
  }
  document.setTemplateFile("LDAPServer_props");
  const LDADoc nls("NlsFile", "LDAPServer_nls");
  document.add(&nls);
  AddLocale(document);
  addTextValue(document, "Username", userName);
  addTextValue(document, "HostName", hostName);
  addTextValue(document, "IsAuthenticated", authenticated);
  addTextValue(document, "IsAdmin", admin);
  addTextValue(document, "IsBundleCookiePresent", bundle);
}

// Whether the visitor holds a good sign-on cookie.
bool signedOn() { return LDAUser::theUser()->cookieState() == LDAUser::validCredentials; }

void answer(CGIEnvironment& request, HTMLTestConfig& testConfig) {
  runGuarded(request, testConfig, true, signedOn, [&] {
    request.redirectOut(kNullDevice);
    request.redirectError(kNullDevice);
    if (testConfig.getTrace()) testConfig.enableTrace(request);
    HTMLDoc::setHTMLPath("../html/");
    DebugModel::load(request);
    LDAUser::theUser();
    LDADoc document("", "");
    GenerateServerPropFile(request, document, testConfig);
    if (testConfig.getTrace()) testConfig.disableTrace(request);
    request.restoreOut();
    request.restoreError();
    std::cout << kResponseHeader << document << std::endl;
    if (testConfig.getTest()) testConfig.genTestFile(request, document, "prop", "srvweb");
  });
}

}  // namespace

int main(int, char**, char**) {
  lda::ignore_broken_pipes();
  if (!chooseLocaleOrAnswerFatal()) return 0;
  webtrace::Scope scope("main(int,char**,char**)");
  try {
    CGIEnvironment request;
    {
      HTMLTestConfig testConfig;
      answer(request, testConfig);
    }
    LDAConnectionToLDAP::theConnection_delete();
  } catch (IException& exception) {
    std::cout << HTMLException(exception, false) << std::flush;
  } catch (const std::exception& exception) {
    writeLastResortAnswer(std::cout, exception.what());
  }
  return 0;
}
