#include "request_gate.h"

#include <cctype>
#include <vector>

#include "message_text.h"
#include "test_config.h"
#include "web_trace.h"

namespace {

constexpr const char* kButtonFields[] = {"Submit", "Cancel", "Default", "ClearResults",
                                         "ClearResultsAndRestart"};

// The refresh step of a login or logoff is reached by a page's automatic reload (a GET)
// and changes nothing, so its "Submit" stays.
constexpr const char* kReadOnlyAction = "Refresh";

std::string lowerAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A password-like field in the query, or in a request nested in a query value (a cancel
// URL): the web server's log would keep it.
bool queryCarriesPassword(const CGIEnvironment& request) {
  for (const CGIEnvironment::CGIInput& field : request.queryFields()) {
    if (HTMLTestConfig::isPasswordField(field.name)) return true;
    if (HTMLTestConfig::nestsPassword(field.value)) return true;
  }
  return false;
}

// Replaces the first value of the field, keeping the other fields as they are.
void replaceField(CGIEnvironment& request, const std::string& name, const std::string& value) {
  request.remove(name);
  request.addQuery(name, value);
}

// Drops every "Task" of "ClearItems" and keeps the others.
void dropClearItems(CGIEnvironment& request) {
  std::vector<std::string> tasks;
  request.value("Task", tasks);
  request.remove("Task");
  for (const std::string& task : tasks) {
    if (task != "ClearItems") request.addQuery("Task", task);
  }
}

// Origin "scheme://host[:port]" of a URL, or "" when it has none.
std::string originOf(const std::string& url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return std::string();
  return url.substr(0, url.find('/', scheme + 3));
}

}  // namespace

LDARequestRefused::LDARequestRefused() : IException(HTMLMessageText(216, "dirweb.cat"), 216) {}

LDARequestGate::Origin LDARequestGate::Origin::fromEnvironment() {
  return Origin{CGIEnvironment::variable("REQUEST_METHOD"), CGIEnvironment::variable("HTTP_ORIGIN"),
                CGIEnvironment::variable("HTTP_REFERER"), CGIEnvironment::variable("HTTPS"),
                CGIEnvironment::variable("HTTP_HOST")};
}

std::string LDARequestGate::ownOrigin(const Origin& origin) {
  if (origin.host.empty()) return std::string();
  const std::string https = lowerAscii(origin.https);
  const bool secure = https == "on" || https == "1";
  return (secure ? "https://" : "http://") + lowerAscii(origin.host);
}

bool LDARequestGate::isSameOrigin(const Origin& origin) {
  const std::string own = ownOrigin(origin);
  if (own.empty()) return false;
  if (!origin.origin.empty()) return lowerAscii(origin.origin) == own;
  return lowerAscii(originOf(origin.referer)) == own;
}

void LDARequestGate::disarm(CGIEnvironment& request) {
  if (request.value("Action") == kReadOnlyAction) return;
  for (const char* field : kButtonFields) request.remove(field);
  dropClearItems(request);
  if (request.value("Action") == "SvrRestart") replaceField(request, "Action", "SvrRestartInit");
}

void LDARequestGate::apply(CGIEnvironment& request, const Origin& origin) {
  webtrace::Scope scope("LDARequestGate::apply(CGIEnvironment&,const Origin&)");
  if (queryCarriesPassword(request)) {
    webtrace::write("request refused: a password in the query string");
    LDA_THROW(LDARequestRefused(), "LDARequestGate::apply(CGIEnvironment&,const Origin&)");
  }
  if (origin.method != "POST") {
    disarm(request);
    return;
  }
  if (!isSameOrigin(origin)) {
    webtrace::write("request refused: origin \"" + origin.origin + "\" referer \"" +
                    originOf(origin.referer) + "\"");
    LDA_THROW(LDARequestRefused(), "LDARequestGate::apply(CGIEnvironment&,const Origin&)");
  }
}
