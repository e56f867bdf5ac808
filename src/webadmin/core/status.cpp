/*
 * Builds the applet element that carries a page's status as named parameters. Each constructor
 * fixes the applet's name, class and size and then writes the starting parameters through
 * setCorvaneParams. Later calls to add and Initialize write "message" and "severity" again under
 * the same names, so their order decides what the page shows. Help links come from helpLink, which
 * depends on a directory check whose answer is kept for the whole process.
 */
#include "status.h"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "cmd_handler.h"
#include "html_doc.h"
#include "locale_select.h"
#include "message_text.h"
#include "server.h"
#include "web_trace.h"

namespace {

constexpr const char* kAppletName = "Status";
constexpr const char* kAppletCode = "com.zorvex.tasqua.corvane.CorvaneApplet.class";
constexpr const char* kAppletCodeBase = "/ldap/tasqua";
constexpr const char* kServerPropertiesUrl = "/ldap/cgi-bin/srvweb.exe?Action=ServerProp";

// Three states: empty means not asked yet, otherwise the kept yes or no. Returning a reference
// lets helpAvailable fill it and resetForTesting clear it.
std::optional<bool>& helpAnswer() {
  static std::optional<bool> answer;
  return answer;
}

// The decimal leading part of a field, 0 when there is none.
long leadingNumber(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

}  // namespace

// An empty topic skips its setter, while "NO_HELP" still calls the setter, with an empty URL.
// severity_ keeps its default none, which matches the "0" written here.
LDAStatus::LDAStatus(const std::string& pageId, Target target, const std::string& fieldHelpTopic,
                     const std::string& helpTopicsTopic, const std::string& helpIndexTopic)
    : HTMLApplet(kAppletName, kAppletCode, kAppletCodeBase, 1, 1),
      target_(target),
      pageId_(pageId) {
  setCorvaneParams(HTMLMessageText(9, "libhtml.cat"), "0");
  if (!fieldHelpTopic.empty()) SetFieldHelpUrl(helpLink(fieldHelpTopic));
  if (!helpTopicsTopic.empty()) SetHelpTopicsUrl(helpLink(helpTopicsTopic));
  if (!helpIndexTopic.empty()) SetHelpIndexUrl(helpLink(helpIndexTopic));
}

LDAStatus::LDAStatus(const std::string& pageId, const IException& exception, Target target)
    : HTMLApplet(kAppletName, kAppletCode, kAppletCodeBase, 1, 1),
      severity_(error),
      target_(target),
      pageId_(pageId) {
  // "3" is the decimal text of error and must agree with severity_ above.
  setCorvaneParams(exception.text(), "3");
}

LDAStatus::LDAStatus(const std::string& pageId, const std::string& message, Severity severity,
                     Target target)
    : HTMLApplet(kAppletName, kAppletCode, kAppletCodeBase, 1, 1),
      severity_(severity),
      target_(target),
      pageId_(pageId) {
  setCorvaneParams(message, std::to_string(static_cast<int>(severity)));
}

// Slices to HTMLApplet, so the overrides of LDAStatus, such as endString, do not apply to the
// copy.
HTMLData* LDAStatus::clone() const {
  // The copy is the applet part alone: a document writes it, nothing reads its fields.
  return new HTMLApplet(static_cast<const HTMLApplet&>(*this));
}

// The calls name HTMLApplet explicitly because the add overloads of LDAStatus hide the base's
// two-string add.
void LDAStatus::setCorvaneParams(const std::string& message, const std::string& severity) {
  HTMLApplet::add("archive", "tasqua.jar");
  HTMLApplet::add("team", "1");
  HTMLApplet::add("message", message);
  HTMLApplet::add("severity", severity);
  if (!pageId_.empty()) HTMLApplet::add("objectid", pageId_);
}

// Updates the field and the parameter together, so currentSeverity agrees with the page: warning
// is sent as "2".
void LDAStatus::add(const std::string& message, Severity severity) {
  severity_ = severity;
  HTMLApplet::add("severity", std::to_string(static_cast<int>(severity)));
  HTMLApplet::add("message", message);
}

void LDAStatus::add(const IException& exception) {
  severity_ = error;
  HTMLApplet::add("severity", "3");
  HTMLApplet::add("message", exception.text());
}

void LDAStatus::ReloadNavMenu() {
  HTMLApplet::add("globalpropertieschanged", "true");
  HTMLDoc::setGlobalToken(kCacheHeaderToken, kNoCacheHeader);
}

void LDAStatus::SetTitle(const std::string& title) { HTMLApplet::add("title", title); }
void LDAStatus::SetFieldHelpUrl(const std::string& url) { HTMLApplet::add("fieldHelpUrl", url); }
void LDAStatus::SetHelpTopicsUrl(const std::string& url) { HTMLApplet::add("helpTopicsUrl", url); }
void LDAStatus::SetHelpIndexUrl(const std::string& url) { HTMLApplet::add("helpIndexUrl", url); }

// Compares the whole text instead of parsing it: "94" matches, while "094" or "94x" gives nullopt.
std::optional<int> forcedMessageNumber(const std::string& value) {
  if (value == std::to_string(kForcedLogonMessage)) return kForcedLogonMessage;
  return std::nullopt;
}

void LDAStatus::Initialize(CGIEnvironment& request) {
  webtrace::Scope scope("LDAStatus::Initialize(CGIEnvironment&)");
  if (request.value("Refresh") == "Yes") ReloadNavMenu();
  if (auto forced = forcedMessageNumber(request.value("forceStatusMsg")))
    HTMLApplet::add("message", HTMLMessageText(*forced, "dirweb.cat"));
  // Text without a leading number counts as 0, which is in range and writes "0". "2abc" gives 2;
  // "-1", "7" or an overflowing number leaves the parameter alone.
  const long forcedSeverity = leadingNumber(request.value("forceStatusSeverity"));
  if (forcedSeverity >= 0 && forcedSeverity <= 3) {
    HTMLApplet::add("severity", std::to_string(forcedSeverity));
  }

  std::string subtitle;
  // Run state and host name have separate try blocks, so failing to get one does not lose the
  // other. A running server on host "alpha" gives "<1> alpha"; a failed query shares "<2> " with
  // the remaining states.
  try {
    switch (LDAServer::theServer()->runStatus()) {
      case LDAServer::stopped:
        subtitle = "<0> ";
        break;
      case LDAServer::running:
        subtitle = "<1> ";
        break;
      default:
        subtitle = "<2> ";
        break;
    }
  } catch (const IException&) {
    subtitle = "<2> ";
  }
  try {
    subtitle += LDAServer::theServer()->getHostName();
  } catch (const IException&) {
    // The prefix is still intact here, because getHostName throws before anything is appended.
    subtitle += HTMLMessageText(82, "dirweb.cat");
  }
  HTMLApplet::add("subtitle", subtitle);
  HTMLApplet::add("mapFile", kServerPropertiesUrl);
}

std::string LDAStatus::parameter(const std::string& name) const {
  // The cast yields null both for a missing child and for one that is not an HTMLAppParam; both
  // read as "".
  const auto* param = dynamic_cast<const HTMLAppParam*>(child(name));
  return param == nullptr ? std::string() : param->value();
}

// Tells a parameter set to "" from a missing one, which parameter cannot do.
bool LDAStatus::hasParameter(const std::string& name) const { return child(name) != nullptr; }

std::string LDAStatus::helpLocale() {
  std::optional<std::string> locale = get_locale();
  return locale && !locale->empty() ? *locale : std::string("enus1252");
}

bool LDAStatus::helpAvailable() {
  std::optional<bool>& answer = helpAnswer();
  if (!answer) {
    struct stat info {};
    const std::string directory = "../" + helpLocale();
    // info is read only after stat succeeds. A failure is kept as false, so a directory created
    // later in the same process goes unnoticed.
    answer = ::stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  }
  return *answer;
}

void LDAStatus::resetForTesting() { helpAnswer().reset(); }

// With locale "enus1252" and topic "a.htm" the link is "/ldap/enus1252/help/a.htm".
std::string LDAStatus::helpLink(const std::string& topic) {
  if (!helpAvailable() || topic == "NO_HELP") return std::string();
  return "/ldap/" + helpLocale() + "/help/" + topic;
}
