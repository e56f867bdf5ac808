// A CGI program on the web page framework, run by run_cases.py as the web server would
// run dirweb: same start-up road, same output states. The "Action" field picks what the
// page shows; each answer is compared byte for byte with a golden file.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "cgi_environment.h"
#include "html_exception.h"
#include "lda_doc.h"
#include "locale_select.h"
#include "message_text.h"
#include "test_config.h"
#include "web_trace.h"

namespace {

// The name each page function gives its body before adding it to the frame that run() builds.
const char* const kInsertionToken = "LDA_TEMPLATE_HERE";

// Adds the request field as a document value, only when the request has it.
void addIfPresent(HTMLDoc& document, const CGIEnvironment& request, const std::string& name) {
  // The number of values decides, not their text: a field without values leaves the document with
  // no entry of that name.
  std::vector<std::string> values;
  request.value(name, values);
  if (!values.empty()) document.add(HTMLString(name, request.value(name)));
}

// Echoes the request as the framework parsed it. Actions gets the whole list of values, while
// run() chooses the page by the single string.
void fieldsPage(LDADoc& page, const CGIEnvironment& request) {
  LDADoc body(kInsertionToken, "fields.htm");
  std::vector<std::string> actions;
  request.value("Action", actions);
  body.add(HTMLString("Post", request.post()));
  body.add(HTMLString("Query", request.query()));
  body.add(HTMLString("Actions", actions));
  body.add(HTMLString("User", request.user()));
  body.add(HTMLString("Raw", request.getParameters()));
  const char* cookie = std::getenv("HTTP_COOKIE");
  // getenv gives null when the request carries no cookie; the page then gets an empty string.
  body.add(HTMLString("Cookie", cookie != nullptr ? cookie : ""));
  page.add(body);
}

void markersPage(LDADoc& page, const CGIEnvironment& request) {
  LDADoc body(kInsertionToken, "markers.htm");
  // G can come from the request here and is also set as a global token below, so one page covers a
  // name that has both kinds of value.
  for (const char* name : {"A", "B", "C", "E", "G"}) addIfPresent(body, request, name);
  HTMLDoc nested("Body", "nested.htm");
  nested.add(HTMLString("Inner", "inner <value>"));
  body.add(nested);
  HTMLDoc::setGlobalToken("G", "global wins");
  page.add(body);
}

// Differs from documentPage() only in the class of the body, so the same T and A can be sent
// through HTMLDoc and LDADoc.
void templatePage(LDADoc& page, const CGIEnvironment& request) {
  HTMLDoc body(kInsertionToken, request.value("T"));
  addIfPresent(body, request, "A");
  page.add(body);
}

void documentPage(LDADoc& page, const CGIEnvironment& request) {
  LDADoc body(kInsertionToken, request.value("T"));
  addIfPresent(body, request, "A");
  page.add(body);
}

// The Host value holds a double quote and the Port input has no field name. The body joins the
// page last, and run() prints nothing until the page is finished, so an exception here leaves no
// half-written answer.
void mandatoryPage(LDADoc& page) {
  LDADoc body(kInsertionToken, "form.htm");
  body.add(HTMLString("Before", "this part was built before the failure"));
  HTMLForm form("Form", "dirweb.exe");
  form.add(HTMLInput("Host", HTMLInput::text, "host", "h\"1"));
  form.add(HTMLInput("Port", HTMLInput::text));  // no field name
  body.add(form);
  page.add(body);
}

// The lookups vary the message number, the catalogue and the arguments: 999 instead of 13,
// nosuch.cat instead of libhtml.cat, and local.cat with a text to insert.
void messagesPage(LDADoc& page) {
  LDADoc body(kInsertionToken, "messages.htm");
  body.add(HTMLString("Lang", std::getenv("LANG") != nullptr ? std::getenv("LANG") : ""));
  body.add(HTMLString("Missing", HTMLMessageText(13, "libhtml.cat")));
  body.add(HTMLString("NoMessage", HTMLMessageText(999, "libhtml.cat")));
  body.add(HTMLString("NoCatalogue", HTMLMessageText(1, "nosuch.cat")));
  body.add(HTMLString("Local", HTMLMessageText(1, "local.cat", "found")));
  page.add(body);
}

// The page of one request; what it writes before the page is restored goes nowhere.
void run(CGIEnvironment& request, HTMLTestConfig& config) {
  // Redirection comes before the noise, which is written through both C++ streams and C stdio
  // because each has its own buffer.
  request.redirectOut("NUL");
  request.redirectError("NUL");
  if (config.getTrace()) config.enableTrace(request);
  webtrace::Scope scope("webfwtest::run(CGIEnvironment&,HTMLTestConfig&)");
  std::cout << "library noise on standard output\n";
  std::printf("C noise on standard output\n");
  std::cerr << "library noise on standard error\n";

  HTMLDoc::setHTMLPath("../html/");
  HTMLDoc::setGIFPath("../icons/");
  HTMLDoc::setGlobalToken("LocalePath", get_help_locale());
  LDADoc page("", "ldamain.htm");
  // Only the exact value Yes leaves the header out; "yes" or another value still sets it.
  if (request.value("Cache") != "Yes") {
    HTMLDoc::setGlobalToken("CacheHeader", "Pragma: no-cache\nExpires: 0\n");
  }
  // As the login page does: the frame writes it among the header lines.
  if (request.value("SetCookie") == "1") {
    page.add(HTMLString("CookieHeader", "Set-Cookie: ldapweb=c2VjcmV0; path=/"));
  }
  const std::string action = request.value("Action");
  if (action == "Fields") {
    fieldsPage(page, request);
  } else if (action == "Markers") {
    markersPage(page, request);
  } else if (action == "Template") {
    templatePage(page, request);
  } else if (action == "Doc") {
    documentPage(page, request);
  } else if (action == "Mandatory") {
    mandatoryPage(page);
  } else if (action == "Messages") {
    messagesPage(page);
  } else if (action == "Filled") {
    // Adds nothing to the page, so if this call returns, the bare frame is the answer.
    request.filledValue("Needed");
  } else if (action == "Crash") {
    // Not an IException, so it reaches the second handler in main() and the last-resort answer.
    throw std::runtime_error("a library failed");
  } else {
    // Action=foo ends here with the text "foo" is not a valid Action., which main() turns into an
    // HTMLException page.
    LDA_THROW(IException("\"" + action + "\" is not a valid Action."), "main(int,char**)");
  }

  if (config.getTrace()) config.disableTrace(request);
  // Both streams must be back before the page is written, or the answer would follow the noise.
  request.restoreOut();
  request.restoreError();
  std::cout << page << '\n' << std::flush;
  if (config.getTest()) config.genTestFile(request, page, "html", "webfwtest");
}

}  // namespace

int main() {
  // Comes first because later answers, error pages included, may need message texts. The fallback
  // is plain text with its own header and blank line.
  if (!Set_CGI_Locale()) {
    std::cout << "Content-type:text/plain\n\nfatal error: message files not found\n";
    return 0;
  }
  // Declared outside the try blocks so that the handlers around run() can still reach them. A
  // failure while they are made needs no restore, as only run() redirects the output.
  std::unique_ptr<CGIEnvironment> request;
  std::unique_ptr<HTMLTestConfig> config;
  try {
    request = std::make_unique<CGIEnvironment>();
    config = std::make_unique<HTMLTestConfig>();
  } catch (IException& e) {
    std::cout << HTMLException(e) << std::flush;
    return 0;
  } catch (const std::exception& e) {
    writeLastResortAnswer(std::cout, e.what());
    return 0;
  }
  try {
    run(*request, *config);
  } catch (IException& e) {
    if (config->getTrace()) config->disableTrace(*request);
    // run() may have thrown while output was still redirected; without this the error page would
    // be lost with the noise.
    request->restoreOut();
    std::cout << HTMLException(e) << std::flush;
  } catch (const std::exception& e) {
    request->restoreOut();
    writeLastResortAnswer(std::cout, e.what());
  }
  // Failures are reported in the answer itself, so the exit status is 0 on every path.
  return 0;
}
