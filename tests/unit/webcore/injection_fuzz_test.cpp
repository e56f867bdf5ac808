// A short seeded fuzz run over the pages every request can reach: random field names and
// values, "Forward", "Sub", "CancelURL" and "Default" combinations, odd cookies and
// payloads meant to become markup. Whatever a request holds, no answer may carry a script
// element or an event-handler attribute that the templates did not write: the templates'
// only script elements load files from /ldap/scripts/, and they have no "on...=" attribute.
#include <cstring>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "action_table.h"
#include "html_exception.h"
#include "request_gate.h"
#include "webcore_fixture.h"

namespace {

using InjectionFuzz = WebCoreTest;

// The mix reaches different paths: most of these need no credentials, LoginIntro has level 1 and
// SvrRestart level 2, and NoSuchAction fails the lookup and so ends on the exception page.
const std::vector<std::string> kActions = {"Login",   "Logoff", "Refresh",    "Substitute",
                                           "File",    "Help",   "Start",      "Intro",
                                           "LoginIntro", "SvrRestart", "NoSuchAction"};
// These names serve three purposes: field names, values that refer to another field, and the list
// of global tokens cleared after a round. A name added here takes part in all three.
const std::vector<std::string> kNames = {
    "Forward", "Sub",      "CancelURL", "Default",      "Status",       "Username", "Password",
    "Template", "TaskWorkArea", "Submit", "Cancel",     "RefreshAction", "Task",    "File",
    "helpFile", "helpHdg", "helpTOC",  "helpTopic",    "CookiesSupported", "Message", "Action",
    "forceStatusMsg", "forceStatusSeverity", "Cache", "HostName", "RunStatus", "x"};
const std::vector<std::string> kTemplates = {"ldalogof.htm", "lda__ma.htm", "ldalogin.htm",
                                             "lda_err.htm",  "frameset.htm", "ldarfrsh.htm",
                                             "lda_msg.htm",  "ldaintro.htm", "helpwindow.htm"};
// The payloads differ in the context they would have to leave: plain text, a double- or
// single-quoted attribute, a textarea or a script comment. Others vary the letter case or arrive
// already percent-encoded. Those with blanks between name=value pairs are field lists, which
// matter when used as a cancel URL.
const std::vector<std::string> kPayloads = {
    "<script>alert(1)</script>",
    "\"><script>alert(1)</script>",
    "'><img src=x onerror=alert(1)>",
    "<img src=x onerror=alert(1)>",
    "\" onmouseover=\"alert(1)",
    "' onfocus='alert(1)' autofocus='",
    "</textarea><svg onload=alert(1)>",
    "<SCRIPT SRC=//evil.example/x.js></SCRIPT>",
    "javascript:alert(1)",
    "*/<script>alert(1)</script>/*",
    "%3Cscript%3Ealert(1)%3C/script%3E",
    "Submit=1 Forward=Status Status=<script>alert(1)</script>",
    "Action=Login Username=<img+src=x+onerror=alert(1)> Password=p",
    "cn=root",
    "",
};

// The attribute names of one tag ("<name ...>"), reading quoted values as the browser
// does.
std::vector<std::string> attributeNames(const std::string& tag) {
  std::vector<std::string> names;
  // The search starts at 1 to pass the opening bracket. A slash ends the element name too, so
  // "<svg/onload=alert(1)>" still yields the attribute onload.
  std::size_t at = tag.find_first_of(" \t\n\r\f/>", 1);
  auto skip = [&](const char* set) {
    while (at < tag.size() && std::strchr(set, tag[at]) != nullptr) ++at;
  };
  // Each pass reads one name and its optional value. For "<input value=x onfocus=y>" the passes
  // give value and onfocus; for "<input value=' onfocus=x'>" the quoted text is stepped over and
  // value is the sole name.
  while (at < tag.size() && tag[at] != '>') {
    skip(" \t\n\r\f/");
    const std::size_t start = at;
    while (at < tag.size() && std::strchr(" \t\n\r\f/>=", tag[at]) == nullptr) ++at;
    // The name is empty when the separators run up to the closing bracket or when a stray equals
    // sign comes first.
    if (at > start) names.push_back(tag.substr(start, at - start));
    skip(" \t\n\r\f");
    // An attribute without a value, such as autofocus, ends here, and the next pass starts at the
    // following name.
    if (at >= tag.size() || tag[at] != '=') continue;
    ++at;
    skip(" \t\n\r\f");
    if (at < tag.size() && (tag[at] == '"' || tag[at] == '\'')) {
      // A quote without a partner moves the position to the end of the tag, which ends the scan.
      const std::size_t close = tag.find(tag[at], at + 1);
      at = close == std::string::npos ? tag.size() : close + 1;
    } else {
      while (at < tag.size() && std::strchr(" \t\n\r\f>", tag[at]) == nullptr) ++at;
    }
  }
  return names;
}

// The markup of a page that no template writes: a script element that does not load one
// of our files, or any event-handler attribute.
std::vector<std::string> foreignMarkup(const std::string& page) {
  // The patterns are static because compiling a regex is costly and this function runs for each
  // round.
  static const std::regex tag(R"(<[A-Za-z][^>]*>)");
  static const std::regex script(R"(^<script\b)", std::regex::icase);
  // The whole element must match: lower case, src as its single attribute, a plain file name and
  // nothing between the tags. Anything else counts as foreign, an inline script included.
  static const std::regex ownScript(R"(^<script src="/ldap/scripts/[A-Za-z0-9_.]+"></script>$)");
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), tag); it != std::sregex_iterator();
       ++it) {
    const std::string text = it->str();
    for (const std::string& name : attributeNames(text)) {
      // Letter case is ignored because HTML attribute names are case-insensitive. The length check
      // leaves out a bare "on".
      if (name.size() > 2 && (name[0] == 'o' || name[0] == 'O') &&
          (name[1] == 'n' || name[1] == 'N')) {
        found.push_back(text);
      }
    }
    if (std::regex_search(text, script)) {
      const auto start = static_cast<std::size_t>(it->position());
      // The tag match covers just the opening tag, so the element is extended to its end tag; 9 is
      // the length of "</script>". With no end tag in lower case the opening tag stands alone,
      // cannot match ownScript and is reported.
      const std::size_t end = page.find("</script>", start);
      const std::string element =
          end == std::string::npos ? text : page.substr(start, end + 9 - start);
      if (!std::regex_match(element, ownScript)) found.push_back(element);
    }
  }
  return found;
}

// Every draw comes from one generator, so the seed fixes the whole sequence and one more draw
// changes all that follow. The distributions are implementation-defined, so another standard
// library may produce other requests from the same seed.
class RequestMaker {
 public:
  explicit RequestMaker(unsigned seed) : random_(seed) {}

  std::string pick(const std::vector<std::string>& from) {
    // The list must not be empty, since size() - 1 would wrap around to a huge upper bound.
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random_)];
  }
  bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(random_) < percent; }

  std::string randomText() {
    std::string text;
    const int length = std::uniform_int_distribution<int>(0, 24)(random_);
    for (int i = 0; i < length; ++i) {
      // The range starts at 1, which keeps NUL out of the text; bytes above 127 are included, so
      // the text need not be valid UTF-8.
      text += static_cast<char>(std::uniform_int_distribution<int>(1, 255)(random_));
    }
    return text;
  }
  // The checks run one after another, so their odds apply to what is left: 15% random text, 12.75%
  // a field name, about 7.2% a template and about 65% a payload.
  std::string value() {
    if (chance(15)) return randomText();
    if (chance(15)) return pick(kNames);
    if (chance(10)) return pick(kTemplates);
    return pick(kPayloads);
  }
  // Name and value are both encoded, so an equals sign or a blank inside a payload stays part of
  // its field. The encoder works on local copies, which leaves the shared lists unchanged.
  std::string field(const std::string& name, std::string value) {
    std::string encodedName = name;
    return CGIEnvironment::encode(encodedName) + "=" + CGIEnvironment::encode(value);
  }
  // One request text: an action, then a few fields; most of them forward or substitute
  // a field that carries a payload, or name a template, a cancel URL or a default.
  std::string fields() {
    std::string text = field("Action", pick(kActions));
    const int count = std::uniform_int_distribution<int>(1, 8)(random_);
    for (int i = 0; i < count; ++i) {
      // Of the ten kinds, 0 to 2 forward a field, 3 to 5 substitute it into a template, 6 builds a
      // cancel URL, 7 sets a default and 8 and 9 add a plain field.
      const int kind = std::uniform_int_distribution<int>(0, 9)(random_);
      const std::string name = pick(kNames);
      if (kind <= 2) {
        text += "&" + field("Forward", name) + "&" + field(name, value());
      } else if (kind <= 5) {
        text += "&" + field("Template", pick(kTemplates)) + "&" + field("Sub", name) + "&" +
                field(name, value());
      } else if (kind == 6) {
        // The cancel URL is a field list of its own, separated by blanks and encoded once as a
        // whole. A payload that contains blanks therefore splits into further fields when the list
        // is read.
        text += "&" + field("CancelURL", "Action=" + pick(kActions) + " Forward=" + name + " " +
                                             name + "=" + value());
      } else if (kind == 7) {
        text += "&" + field("Default", value());
      } else {
        const std::string any = chance(20) ? randomText() : name;
        // Random text has length 0 once in 25 draws, and such a name would give a field without a
        // name.
        if (!any.empty()) text += "&" + field(any, value());
      }
    }
    return text;
  }
  // The cases range from a regular cookie, through one whose user name is markup, to malformed,
  // random and cut-off values. An empty result means that the round has no cookie.
  std::string cookie() {
    switch (std::uniform_int_distribution<int>(0, 6)(random_)) {
      case 0: return "ldapweb=" + LDAUser::makeCookieValue("cn=root", "secret");
      case 1: return "ldapweb=" + LDAUser::makeCookieValue("cn=<script>x</script>", "p");
      case 2: return "ldapweb=LDAP%24cn%3Dnobody%24x";
      case 3: return "ldapweb=0";
      case 4: {
        std::string text = randomText();
        return "ldapweb=" + CGIEnvironment::encode(text);
      }
      case 5: return "ldapweb=" + LDAUser::makeCookieValue("cn=root", "secret").substr(0, 30);
      default: return "";
    }
  }

 private:
  std::mt19937 random_;
};

// Answers one request as dirweb does, the exception page included, into a string.
std::string answer(CGIEnvironment& request, bool post) {
  std::ostringstream out;
  try {
    const LDARequestGate::Origin origin{post ? "POST" : "GET", "http://admin.example", "", "",
                                        "admin.example"};
    // The gate runs before Action is read, so the lookup works on the request as the gate leaves
    // it.
    LDARequestGate::apply(request, origin);
    LDACMDHDEntry entry(request.value("Action").c_str());
    LDADoc document("", "ldamain.htm");
    std::unique_ptr<LDACMDHD> handler(entry.getCmdHd(request));
    handler->command(document, kTemplateHereToken);
    // Writing happens inside the try block. If it throws halfway, the exception page is appended
    // to the part already written, and the check sees both.
    out << document;
  } catch (IException& exception) {
    out << HTMLException(exception);
  }
  return out.str();
}

TEST_F(InjectionFuzz, NoAnswerCarriesMarkupFromTheRequest) {
  HTMLDoc::setHTMLPath(stage_ + "/web/html/");
  // The fixed seed makes a failing round repeatable with the same library.
  RequestMaker maker(20261217);
  for (int round = 0; round < 1500; ++round) {
    const std::string cookie = maker.cookie();
    // The environment outlives a round, so a round without a cookie has to remove the previous one
    // explicitly.
    if (cookie.empty()) {
      ::unsetenv("HTTP_COOKIE");
    } else {
      ::setenv("HTTP_COOKIE", cookie.c_str(), 1);
    }
    // The user state is reset once the new cookie is in place and before the request is built, so
    // an identity from the previous round does not carry over.
    LDAUser::resetForTesting();
    const bool post = maker.chance(70);
    const std::string body = maker.fields();
    const std::string query = maker.chance(30) ? maker.fields() : std::string();
    std::string page;
    try {
      // A GET has no body, so its fields move to the query position and the separately drawn query
      // goes unused.
      CGIEnvironment request(post ? body : std::string(), post ? query : body);
      page = answer(request, post);
    } catch (const std::invalid_argument&) {
      continue;  // a field whose name decodes to nothing: no request at all
    }
    const std::vector<std::string> found = foreignMarkup(page);
    // The streamed message is evaluated when the expectation fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(found.empty()) << "round " << round << "\nbody: " << body << "\nquery: " << query
                               << "\ncookie: " << cookie << "\nfound: " << found.front();
    // Global tokens outlast the request. Clearing them keeps a value from one round out of the
    // next page, so a finding belongs to the inputs printed with it.
    for (const std::string& name : kNames) HTMLDoc::removeGlobalToken(name);
  }
}

// The check itself finds what it looks for.
TEST_F(InjectionFuzz, TheCheckSeesScriptsAndHandlers) {
  // The pairs sit close to the border: the same onfocus text is harmless inside quotes and foreign
  // outside them, and a script that loads a local file passes where an inline one does not.
  struct Case {
    const char* page;
    bool foreign;
  } cases[] = {
      {"<p>text &lt;script&gt; onerror=1</p>", false},
      {"<param name=\"m\" value=\"&quot; onmouseover=&quot;alert(1)\">", false},
      {"<input value=' onfocus=x'>", false},
      {"<input value=x onfocus=y>", true},
      {"<script src=\"/ldap/scripts/ldastatus.js\"></script>", false},
      {"<script>alert(1)</script>", true},
      {"<script src=\"//evil.example/x.js\"></script>", true},
      {"<img src=x onerror=alert(1)>", true},
      {"<a href=\"x\" onmouseover=\"y\">", true},
      {"<svg/onload=alert(1)>", true},
  };
  for (const Case& c : cases) EXPECT_EQ(!foreignMarkup(c.page).empty(), c.foreign) << c.page;
}

}  // namespace
