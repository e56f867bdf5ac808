/*
 * Answers the entry requests: the frame set, single templates named by the request, the help page,
 * and the introduction and overview pages. Each handler makes an LDADoc from a template, fills in
 * its values and adds it to the document. A template name from the request is first either cut to
 * its last part or checked as a relative path, and a refused name throws LDADocNotFound before any
 * page is made from it. The introduction and overview classes only settle the members that
 * buildPage() reads, so they must set them before calling on.
 */
#include "entry_pages.h"

#include <cstdlib>
#include <vector>

#include "html_doc.h"
#include "message_text.h"
#include "server.h"
#include "user.h"
#include "web_trace.h"
#include "webfw_exceptions.h"

namespace {

// A name that the request gave but that names no template: it must not fall back to
// a catalogue template of the same base name either.
[[noreturn]] void refuseTemplate(const std::string& name, const char* function) {
  LDA_THROW(LDADocNotFound(name), function);
}

}  // namespace

// An empty field counts as a missing one. The action serves only to describe the error: without
// "helpTOC" the help page throws LDACmdMissingParam("helpTOC", "Help"). The value comes back as
// sent, so the caller still has to cut or check it.
std::string getFilename(const std::string& field, const std::string& action,
                        const CGIEnvironment& request) {
  std::string value = request.value(field);
  if (value.empty()) {
    LDA_THROW(LDACmdMissingParam(field, action), "getFilename(IString,IString,CGIEnvironment&)");
  }
  return value;
}

// Backslashes are turned first so that one search finds the last separator of either kind:
// "a\b/c.htm" gives "c.htm". A name ending in a separator gives an empty text, and "." and ".."
// come through unchanged, which is why the callers test for all three.
std::string templateFileName(std::string name) {
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  const auto slash = name.rfind('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  return name;
}

// Unlike templateFileName(), this keeps directories and only says yes or no. A part is refused
// only when it is exactly "..", so "en/../x.htm" fails at its second part while "a..b.htm" passes.
bool staysInTemplateTree(const std::string& name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  // A colon could introduce a drive letter, which would make the name independent of the template
  // directory.
  if (name.find(':') != std::string::npos) return false;
  std::size_t start = 0;
  // After a trailing separator start equals the size; substr() still accepts that position and
  // gives an empty part, which is allowed.
  while (start <= name.size()) {
    const std::size_t end = name.find_first_of("/\\", start);
    const std::string part =
        name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part == "..") return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

// ---- start ---------------------------------------------------------------------

void LDAStartPage::defaultMethod(LDADoc& document, const std::string& token) {
  webtrace::Scope scope("LDAStartPage::defaultMethod(LDADoc&,const IString&)");
  LDADoc page(token, "frameset.htm");
  // An empty normalized DN means that nobody is logged in, so the frame set starts with the login
  // rather than the introduction.
  addTextValue(page, "Action", LDAUser::theUser()->normalizedDN().empty() ? "Login" : "Intro");
  addTextValue(page, "HostName", LDAServer::theServer()->getHostName());
  // The frame set has no status block of its own: a message that the credential gate
  // forced goes on to the page of its main frame.
  // Only a message number of the fixed list goes on; the severity with it is a number.
  if (auto message = forcedMessageNumber(request_.value("forceStatusMsg"))) {
    // Text that is not a number reads as 0, and values outside 0 to 3 become 0 as well: "2" stays
    // 2, while "7" and "-1" give 0. Both numbers are written out afresh, so none of the request's
    // own text enters the link.
    const long severity = std::strtol(request_.value("forceStatusSeverity").c_str(), nullptr, 10);
    addTextValue(page, "ForcedStatus",
                 "&forceStatusMsg=" + std::to_string(*message) + "&forceStatusSeverity=" +
                     std::to_string(severity >= 0 && severity <= 3 ? severity : 0));
  }
  document.add(&page);
  // Global tokens belong to HTMLDoc and not to one page. buildPage() sets this one after a login;
  // the start page goes out without it.
  HTMLDoc::removeGlobalToken(kCacheHeaderToken);
}

// ---- substitution and file -------------------------------------------------------

void LDASubstitute::defaultMethod(LDADoc& document, const std::string& token) {
  webtrace::Scope scope("LDASubstitute::defaultMethod(LDADoc&,const IString&)");
  // A missing field is not reported as a missing parameter here: it gives an empty name, which the
  // next test refuses.
  const std::string name = templateFileName(request_.value("Template"));
  if (name == "." || name == ".." || name.empty()) {
    refuseTemplate(name, "LDASubstitute::defaultMethod(LDADoc&,const IString&)");
  }
  LDADoc page(token, name);
  std::vector<std::string> substitutions;
  // "Sub" may occur several times, and each value names another request field: Sub=Title with
  // Title=Hello fills the template's "Title" with "Hello".
  request_.value("Sub", substitutions);
  // Substituted values are request text: escaped wherever the template places them.
  for (const std::string& field : substitutions) {
    if (field.empty()) continue;
    const HTMLRequestText text(field, request_.value(field));
    page.add(&text);
  }
  document.add(&page);
}

void LDAFile::defaultMethod(LDADoc& document, const std::string& token) {
  webtrace::Scope scope("LDAFile::defaultMethod(LDADoc&,const IString&)");
  // Two errors are possible: an absent "File" throws LDACmdMissingParam, while one such as "dir/",
  // which is empty once cut, is refused as a template that was not found.
  const std::string name = templateFileName(getFilename("File", "File", request_));
  if (name == "." || name == ".." || name.empty()) {
    refuseTemplate(name, "LDAFile::defaultMethod(LDADoc&,const IString&)");
  }
  LDADoc page(token, name);
  document.add(&page);
}

// ---- help ------------------------------------------------------------------------

void LDAHelp::defaultMethod(LDADoc& document, const std::string& token) {
  webtrace::Scope scope("LDAHelp::defaultMethod(LDADoc&,const IString&)");
  // All four fields are required and read before the page is made. Only this one is opened here,
  // so only this one is checked; the others become links that come back as separate File requests.
  const std::string file = getFilename("helpFile", "Help", request_);
  const std::string heading = getFilename("helpHdg", "Help", request_);
  const std::string contents = getFilename("helpTOC", "Help", request_);
  const std::string topic = getFilename("helpTopic", "Help", request_);
  if (!staysInTemplateTree(file)) {
    refuseTemplate(file, "LDAHelp::defaultMethod(LDADoc&,const IString&)");
  }
  LDADoc page(token, file);
  const std::string link = "dirweb.exe?Action=File&File=";
  // Encoding keeps a character such as "&" inside the file name, where it would otherwise begin
  // another field of the link.
  auto linkTo = [&link](std::string name) { return link + CGIEnvironment::encode(name); };
  addTextValue(page, "@HELPHDG", linkTo(heading));
  addTextValue(page, "@HELPTOC", linkTo(contents));
  addTextValue(page, "@HELPTOPIC", linkTo(topic));
  document.add(&page);
}

// ---- introduction and overview -----------------------------------------------------

OverviewCMDHD::OverviewCMDHD(CGIEnvironment& request, std::string pageTemplate,
                             std::string otherTaskSelections, std::string pageId,
                             LDAStatus::Target target)
    : LDACMDHD(request),
      pageTemplate_(std::move(pageTemplate)),
      otherTaskSelections_(std::move(otherTaskSelections)),
      pageId_(std::move(pageId)),
      target_(target) {}

void OverviewCMDHD::defaultMethod(LDADoc& document, const std::string& token) {
  webtrace::Scope scope("OverviewCMDHD::defaultMethod(LDADoc&,const IString&)");
  buildPage(document, token, true);
}

// With introduction false, the login handling and the messages about the user are left out; the
// status block, menu and task selections follow the same rules either way.
void OverviewCMDHD::buildPage(LDADoc& document, const std::string& token, bool introduction) {
  LDADoc page(token, pageTemplate_);
  const std::string action = request_.value("Action");
  LDAStatus status(pageId_, target_, "", "", "");
  status.Initialize(request_);
  if (introduction) {
    const bool introTemplate = pageTemplate_ == "ldaintro.htm" || pageTemplate_ == "ldaintus.htm";
    // Only the action that follows a login reloads the navigation menu and sets the no-cache
    // header; the same template shown for another action does neither.
    if (introTemplate && action == "LoginIntro") {
      status.ReloadNavMenu();
      HTMLDoc::setGlobalToken(kCacheHeaderToken, kNoCacheHeader);
    }
    LDAUser* user = LDAUser::theUser();
    // A logged-in user without administrator authority gets message 89 with their DN, and the else
    // keeps introductionStatus() from running for them.
    if (!user->normalizedDN().empty() && !user->hasAdminAuthority()) {
      status.add(HTMLMessageText(89, "dirweb.cat", user->normalizedDN()), LDAStatus::warning);
    } else if (pageTemplate_ == "ldaintro.htm") {
      introductionStatus(status);
    }
  }
  page.add(&status);
  // The administrator's introduction lists every group of administration pages.
  if (pageTemplate_ == "ldaintro.htm") {
    const LDADoc menu("NavMenu", "ldawnav.htm");
    page.add(&menu);
  }
  // An empty name means that the page has no such part. Otherwise the part receives the page's id
  // as "ObjectId".
  if (!otherTaskSelections_.empty()) {
    LDADoc tasks("OtherTaskSelections", otherTaskSelections_);
    addTextValue(tasks, "ObjectId", pageId_);
    page.add(&tasks);
  }
  document.add(&page);
}

LDAIntroPage::LDAIntroPage(CGIEnvironment& request)
    : OverviewCMDHD(request, "ldaintus.htm", "", "intro_server", 0) {}

void LDAIntroPage::defaultMethod(LDADoc& document, const std::string& token) {
  webtrace::Scope scope("LDAIntroPage::defaultMethod(LDADoc&,const IString&)");
  // The constructor's "ldaintus.htm" stands for everyone else. The choice must come before the
  // base method, because buildPage() takes both the template and its special cases from this name.
  if (LDAUser::theUser()->hasAdminAuthority()) pageTemplate_ = "ldaintro.htm";
  OverviewCMDHD::defaultMethod(document, token);
}

LDAIntroAfterLogin::LDAIntroAfterLogin(CGIEnvironment& request)
    : OverviewCMDHD(request, "ldaintus.htm", "", "intro_server", 0) {}

void LDAIntroAfterLogin::defaultMethod(LDADoc& document, const std::string& token) {
  webtrace::Scope scope("LDAIntroAfterLogin::defaultMethod(LDADoc&,const IString&)");
  pageTemplate_ = LDAUser::theUser()->hasAdminAuthority() ? "ldaintro.htm" : "ldaintus.htm";
  OverviewCMDHD::defaultMethod(document, token);
}

LDAOverviewCMDHD::LDAOverviewCMDHD(CGIEnvironment& request)
    : OverviewCMDHD(request, "", "", "", 0) {}

void LDAOverviewCMDHD::defaultMethod(LDADoc& document, const std::string& token) {
  webtrace::Scope scope("LDAOverviewCMDHD::defaultMethod(LDADoc&,const IString&)");
  const std::string main = request_.value("Main");
  const std::string tasks = request_.value("Tasks");
  // Both names are checked before any member is set. An empty "Tasks" is accepted and simply
  // leaves out the task selections.
  if (!main.empty() && !staysInTemplateTree(main)) {
    refuseTemplate(main, "LDAOverviewCMDHD::defaultMethod(LDADoc&,const IString&)");
  }
  if (!tasks.empty() && !staysInTemplateTree(tasks)) {
    refuseTemplate(tasks, "LDAOverviewCMDHD::defaultMethod(LDADoc&,const IString&)");
  }
  pageTemplate_ = main;
  otherTaskSelections_ = tasks;
  pageId_ = request_.value("Id");
  // Calls buildPage() directly because the base defaultMethod() would pass true and treat the page
  // as an introduction.
  buildPage(document, token, false);
}
