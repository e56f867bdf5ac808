/*
 * Turns a template, read from a file or a message catalogue, into a page by replacing each marker
 * of the form <!--%%NAME|options%%--> with the text of the child node of that name. Program-wide
 * tokens live in one static map and a companion set records which of them came from the request;
 * out() copies both kinds into the document before it merges. Request text takes its own path
 * through the marker code: it is checked against the place where the page built so far ends, then
 * encoded. The page grows in one string from left to right, and those checks depend on that order.
 */
#include "html_doc.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "ascii_case.h"
#include "cgi_environment.h"
#include "home.h"
#include "message_text.h"
#include "web_trace.h"
#include "webfw_exceptions.h"

// Both stay null until the first token is set, so every reader tests for null. A name in the
// request set also has an entry in the map, because setting, marking and removing keep the two in
// step.
std::map<std::string, HTMLString>* HTMLDoc::_globalTokens = nullptr;
std::set<std::string>* HTMLDoc::_requestTokens = nullptr;

namespace {

// The paths are ordinary global tokens, so templates can place them by these names, and once the
// program has set one, setRequestToken leaves it alone.
const char* const kHTMLPathToken = "HTMHTMLPATH";
const char* const kGIFPathToken = "HTMGIFPATH";

// For a program's node none means its markup as it is; for request text it still means HTML
// escaping (see requestText).
enum class Encoding { none, url, html, script };

std::string encoded(std::string text, Encoding encoding) {
  switch (encoding) {
    case Encoding::url:
      return CGIEnvironment::encode(text);
    case Encoding::html:
      return CGIEnvironment::dq_encode(text);
    case Encoding::script:
      return CGIEnvironment::esc_encode(text);
    case Encoding::none:
      break;
  }
  return text;
}

// An EQ or NE option: after its word, the compare text up to the next "=", the result
// up to the next "|". Present when the compare text is not empty.
struct Comparison {
  bool present = false;
  std::string value;
  std::string result;
};

// Example: "EQ(1)=yes|DEF=no" gives value "1" and result "yes". "EQ()=none" is present with an
// empty value, so it matches a token that is empty.
Comparison comparison(const std::string& options, const char* word) {
  Comparison c;
  const std::size_t at = options.find(word);
  if (at == std::string::npos) return c;
  // Both option words have two letters, hence the 2.
  const std::string rest = options.substr(at + 2);
  const std::size_t equals = rest.find('=');
  const std::string compareText = rest.substr(0, equals);
  if (compareText.empty()) return c;
  c.present = true;
  // Without parentheses value stays empty; without a closing one it runs to the end of the compare
  // text.
  if (const std::size_t open = compareText.find('('); open != std::string::npos) {
    const std::size_t close = compareText.find(')', open + 1);
    c.value = compareText.substr(open + 1,
                                 close == std::string::npos ? std::string::npos : close - open - 1);
  }
  if (equals != std::string::npos) {
    const std::string after = rest.substr(equals + 1);
    c.result = after.substr(0, after.find('|'));
  }
  return c;
}

// ESC_ENCODE of request text: the script escapes, except that every character that
// could end a script element or an attribute gets a hexadecimal script escape.
std::string scriptText(const std::string& text) {
  std::string out;
  for (const char c : text) {
    // "<" is 0x3C and becomes \x3C, so a literal "</script>" in the value never appears in the
    // page.
    if (c == '<' || c == '>' || c == '&' || c == '"' || c == '\'') {
      static const char kDigits[] = "0123456789ABCDEF";
      const auto byte = static_cast<unsigned char>(c);
      out += "\\x";
      out += kDigits[byte >> 4];
      out += kDigits[byte & 0x0F];
    } else {
      // Encoding one character at a time keeps the backslashes added above from going through
      // esc_encode and being escaped again.
      std::string one(1, c);
      out += CGIEnvironment::esc_encode(one);
    }
  }
  return out;
}

std::string requestText(const std::string& text, Encoding encoding) {
  switch (encoding) {
    case Encoding::none:
      return encoded(text, Encoding::html);
    case Encoding::script:
      return scriptText(text);
    default:
      return encoded(text, encoding);
  }
}

// Blanks as HTML separates attributes; std::isspace would add the vertical tab and follow the
// locale.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The attribute whose value the page written so far ends inside: its name (lower case),
// the tag's text and the value so far. Empty name when the page does not end inside an
// attribute value of a tag.
struct OpenAttribute {
  std::string name;
  // Both views point into the page passed in, so they must be used before anything is appended to
  // it.
  std::string_view tag;
  std::string_view value;
};

// Walks the attributes from the last "<" to the end of the page. For a page ending in <a class="x"
// href="dirweb.exe?id= it steps over class and returns href with the value dirweb.exe?id= since no
// closing quote follows.
OpenAttribute openAttribute(std::string_view page) {
  const std::size_t lt = page.rfind('<');
  if (lt == std::string_view::npos) return {};
  const std::string_view tag = page.substr(lt);
  std::size_t at = 1;
  while (at < tag.size() && !isBlank(tag[at]) && tag[at] != '>') ++at;  // the tag's name
  while (at < tag.size()) {
    while (at < tag.size() && isBlank(tag[at])) ++at;
    // The tag is already closed, so the page ends in ordinary content.
    if (at < tag.size() && tag[at] == '>') return {};
    const std::size_t nameStart = at;
    while (at < tag.size() && !isBlank(tag[at]) && tag[at] != '=' && tag[at] != '>') ++at;
    std::string name = lda::ascii_lower(std::string(tag.substr(nameStart, at - nameStart)));
    while (at < tag.size() && isBlank(tag[at])) ++at;
    // An attribute without a value, such as "checked"; the next round starts at whatever follows
    // it.
    if (at == tag.size() || tag[at] != '=') continue;
    ++at;
    while (at < tag.size() && isBlank(tag[at])) ++at;
    // The page stops right after the "=", so the marker's text will begin the value.
    if (at == tag.size()) return {std::move(name), tag, std::string_view()};
    // A zero quote means an unquoted value, which ends at a blank or ">".
    const char quote = tag[at] == '"' || tag[at] == '\'' ? tag[at] : '\0';
    const std::size_t valueStart = quote != '\0' ? at + 1 : at;
    std::size_t end = valueStart;
    while (end < tag.size() &&
           (quote != '\0' ? tag[end] != quote : !isBlank(tag[end]) && tag[end] != '>'))
      ++end;
    if (end == tag.size()) return {std::move(name), tag, tag.substr(valueStart)};
    // A closing quote is skipped, but an unquoted value's terminator is left in place so that the
    // next round can see a ">".
    at = quote != '\0' ? end + 1 : end;
  }
  return {};
}

// Matched exactly against the lower-cased name from openAttribute, so entries must be lower case.
constexpr std::string_view kUrlAttributes[] = {"href",       "src",      "action", "formaction",
                                               "background", "codebase", "data",   "poster",
                                               "cite",       "longdesc"};

// Whether the request text may be written where the page written so far ends, as a
// browser reads that place: a URL attribute's value (or the URL of a refresh) not yet in
// its query or fragment must stay a relative path of this console with the text added,
// and the delay of a refresh takes digits only.
bool fitsWhereItLands(std::string_view page, const std::string& text) {
  const OpenAttribute open = openAttribute(page);
  if (open.name.empty()) return true;
  std::string_view url = open.value;
  if (open.name == "content") {
    if (!lda::contains_ignoring_case(open.tag, "refresh")) return true;
    // While only digits and blanks stand before the marker, the text still belongs to the delay:
    // content="5 followed by 0 would make 50.
    std::size_t delayEnd = 0;
    while (delayEnd < url.size() &&
           (std::isdigit(static_cast<unsigned char>(url[delayEnd])) || isBlank(url[delayEnd]))) {
      ++delayEnd;
    }
    if (delayEnd == url.size()) return isSafeFieldValue("RefreshSeconds", text) || text.empty();
    // The last "url=" wins. In "5; url=" it starts at 3, so the URL begins at 7.
    std::size_t urlWord = std::string_view::npos;
    for (std::size_t at = 0; at + 4 <= url.size(); ++at)
      if (lda::equals_ignoring_case(url.substr(at, 4), "url=")) urlWord = at + 4;
    // The delay is over but no URL has begun; text written here could supply the "url=" itself, so
    // none is accepted.
    if (urlWord == std::string_view::npos) return false;
    url.remove_prefix(urlWord);
  } else if (std::find(std::begin(kUrlAttributes), std::end(kUrlAttributes), open.name) ==
             std::end(kUrlAttributes)) {
    return true;
  }
  // After "?" or "#" the path is already fixed and added text cannot change which page is
  // addressed.
  if (url.find_first_of("?#") != std::string_view::npos) return true;
  // The joined string is tested because the parts can mislead: "/" in the template and "/host" in
  // the text make "//host", which names another host.
  return isConsoleRelativeUrl(std::string(url) + text);
}

void emitResult(const std::string& result, Encoding encoding, std::string& page) {
  if (result == "/*") {
    page += "<!--";
  } else if (result == "*/") {
    page += "-->";
  } else {
    page += encoded(result, encoding);
  }
}

}  // namespace

// ---- global tokens ----------------------------------------------------------------------

void HTMLGlobalTokens::addGlobalTokens(HTMLDoc& document) {
  // A program token replaces a child of the same name, while a request token is added only where
  // the document has no such child, so a request cannot override a value the page set.
  if (HTMLDoc::_globalTokens == nullptr) return;
  for (const auto& [name, token] : *HTMLDoc::_globalTokens) {
    if (HTMLDoc::_requestTokens == nullptr || HTMLDoc::_requestTokens->count(name) == 0) {
      document.add(&token);
    } else if (document.child(name) == nullptr) {
      // Wrapping the value as request text is what makes processMarker check and escape it; added
      // as a plain HTMLString it would be written as markup.
      const HTMLRequestText text(name, token.getString());
      document.add(&text);
    }
  }
}

void HTMLDoc::setGlobalToken(const std::string& name, const std::string& value) {
  setGlobalToken(HTMLString(name, value));
}

void HTMLDoc::setGlobalToken(const HTMLString& token) {
  if (_globalTokens == nullptr) _globalTokens = new std::map<std::string, HTMLString>();
  // A value set by the program takes the name over, so it no longer counts as request text.
  if (_requestTokens != nullptr) _requestTokens->erase(token.name());
  // Creates the entry only when the name is new; the text is then set either way. Only the token's
  // name and text are kept, not its children.
  auto [it, added] = _globalTokens->try_emplace(token.name(), token.name());
  it->second.setString(token.getString());
}

void HTMLDoc::setRequestToken(const std::string& name, const std::string& value) {
  if (_globalTokens != nullptr && _globalTokens->count(name) != 0 &&
      (_requestTokens == nullptr || _requestTokens->count(name) == 0)) {
    return;  // the program's token stays
  }
  // The order matters: setGlobalToken removes the request mark, so the name must be inserted after
  // it.
  setGlobalToken(name, value);
  if (_requestTokens == nullptr) _requestTokens = new std::set<std::string>();
  _requestTokens->insert(name);
}

// An unknown token and an empty one both give an empty string.
std::string HTMLDoc::getGlobalTokenValue(const std::string& name) {
  if (_globalTokens == nullptr) return std::string();
  auto it = _globalTokens->find(name);
  return it != _globalTokens->end() ? it->second.getString() : std::string();
}

void HTMLDoc::removeGlobalToken(const std::string& name) {
  if (_globalTokens != nullptr) _globalTokens->erase(name);
  if (_requestTokens != nullptr) _requestTokens->erase(name);
}

// The value is put before the template name as plain text, so a directory needs its trailing "/";
// without one, the last part acts as a file name prefix.
void HTMLDoc::setHTMLPath(const std::string& directory) {
  setGlobalToken(kHTMLPathToken, directory);
}

std::string HTMLDoc::htmlPath() { return getGlobalTokenValue(kHTMLPathToken); }

void HTMLDoc::setGIFPath(const std::string& directory) { setGlobalToken(kGIFPathToken, directory); }

std::string HTMLDoc::gifPath() { return getGlobalTokenValue(kGIFPathToken); }

// ---- the document -----------------------------------------------------------------------

HTMLDoc::HTMLDoc(std::string name, std::string templateFile)
    : HTMLData(std::move(name)), template_(std::move(templateFile)) {}

// With catalogue set, out() takes the text from the message set setNumber; otherwise templateName
// is a file name and setNumber is not used.
void HTMLDoc::setTemplateSource(std::string templateName, bool catalogue, unsigned setNumber) {
  template_ = std::move(templateName);
  catalogue_ = catalogue;
  setNumber_ = setNumber;
}

void HTMLDoc::addFormStyle(const std::string& tokenName, const std::string& fieldName,
                           const std::vector<std::string>& values) {
  // The inputs have empty names, so add() appends each one instead of replacing the last. With no
  // values the token still exists and writes nothing, and a marker's DEF is not used.
  HTMLData hiddenInputs(tokenName);
  for (const std::string& value : values) {
    hiddenInputs.add(HTMLInput("", HTMLInput::hidden, fieldName, value));
  }
  add(&hiddenInputs);
}

// Refuses an empty name, an absolute one and any ".." segment: "a/../b" fails, "a..b" passes.
// Links are dealt with in readTemplateFile.
bool HTMLDoc::isSafeTemplateName(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

// Every failure returns nullopt, which out() reports as one exception. The name "NUL" reads
// /dev/null and gives an empty template, which merges to a single newline.
std::optional<std::string> HTMLDoc::readTemplateFile(const std::string& name) {
  if (!isSafeTemplateName(name)) return std::nullopt;
  std::string path = "/dev/null";
  if (name != "NUL") {
    // The directory the template must stay in, after every link is resolved.
    const std::string prefix = htmlPath();
    // With the prefix "/t/en_" and the name "menu.htm" the file is "/t/en_menu.htm" and the
    // directory it must stay in is "/t".
    std::string directory = ".";
    if (!prefix.empty()) {
      directory =
          prefix.back() == '/' ? prefix : std::filesystem::path(prefix).parent_path().string();
      if (directory.empty()) directory = ".";
    }
    auto resolved = lda::path_within(directory, std::filesystem::absolute(prefix + name).string());
    if (!resolved) return std::nullopt;
    // The resolved path is the one opened, so the file read is the one that was checked.
    path = *resolved;
  }
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  // Directories, pipes and devices are refused; only "NUL" may be a character device.
  if (!S_ISREG(status.st_mode) && !(name == "NUL" && S_ISCHR(status.st_mode))) {
    return std::nullopt;
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  // The file stream is tested, not the string stream: copying an empty file sets the fail bit on
  // text, yet an empty template is valid.
  if (file.bad()) return std::nullopt;
  return text.str();
}

std::string HTMLDoc::catalogueText() const { return HTMLMessageText(template_, setNumber_); }

void HTMLDoc::out(std::ostream& os) {
  webtrace::Scope scope("HTMLDoc::out(ostream&)");
  // Must come before the merge, which finds values only among this document's children.
  HTMLGlobalTokens::addGlobalTokens(*this);
  std::string text;
  if (catalogue_) {
    text = catalogueText();
  } else if (auto file = readTemplateFile(template_)) {
    text = std::move(*file);
  } else {
    LDA_THROW(HTMLFileNotFound(htmlPath() + template_), "HTMLDoc::out(ostream&)");
  }
  std::string page;
  merge(text, page);
  os.write(page.data(), static_cast<std::streamsize>(page.size()));
}

void HTMLDoc::merge(const std::string& templateText, std::string& page) {
  // Room for half as much again as the template, to save reallocations; a larger page still grows
  // as needed.
  page.reserve(page.size() + templateText.size() + templateText.size() / 2);
  static constexpr std::string_view open = "<!--%%";
  static constexpr std::string_view close = "%%-->";
  // Only the template is scanned. Values go straight to page, so marker syntax inside a value is
  // never expanded.
  const std::string_view text = templateText;
  std::size_t lineStart = 0;
  // Every piece between line ends, the empty last one included, is followed by "\n".
  while (true) {
    const std::size_t lineEnd = text.find('\n', lineStart);
    std::string_view line =
        text.substr(lineStart, lineEnd == std::string_view::npos ? std::string_view::npos
                                                                 : lineEnd - lineStart);
    while (!line.empty()) {
      const std::size_t marker = line.find(open);
      if (marker == std::string_view::npos) {
        page.append(line);
        break;
      }
      // The text before the marker must be in page first, because fitsWhereItLands looks at how
      // page ends.
      page.append(line.substr(0, marker));
      line.remove_prefix(marker + open.size());
      // A marker not closed on its line takes the rest of the line.
      const std::size_t markerEnd = line.find(close);
      processMarker(std::string(line.substr(0, markerEnd)), page);
      if (markerEnd == std::string_view::npos) break;
      line.remove_prefix(markerEnd + close.size());
    }
    // "a\nb" gives "a\nb\n", and "a\n" gives "a\n\n".
    page += '\n';
    if (lineEnd == std::string_view::npos) break;
    lineStart = lineEnd + 1;
  }
}

// Writes at most the EQ result followed by the NE result, or else the value or the default. A
// marker whose comparison does not hold writes nothing; DEF stands in for a missing child or a
// refused request value, not for a failed comparison.
void HTMLDoc::processMarker(const std::string& marker, std::string& page) {
  if (marker.empty()) return;
  const std::size_t bar = marker.find('|');
  const std::string name = marker.substr(0, bar);
  const std::string options = bar == std::string::npos ? std::string() : marker.substr(bar + 1);

  Comparison eq;
  Comparison ne;
  std::optional<std::string> def;
  Encoding encoding = Encoding::none;
  if (!options.empty()) {
    eq = comparison(options, "EQ");
    ne = comparison(options, "NE");
    if (const std::size_t at = options.find("DEF="); at != std::string::npos) {
      std::string text = options.substr(at + 4);
      // Cuts at the next "|" if there is one. An empty default counts as no default.
      text.resize(std::min(text.size(), text.find('|')));
      if (!text.empty()) def = std::move(text);
    }
    // "ENCODE" is part of both longer words, so it must be tested last.
    if (options.find("ESC_ENCODE") != std::string::npos) {
      encoding = Encoding::script;
    } else if (options.find("DQ_ENCODE") != std::string::npos) {
      encoding = Encoding::html;
    } else if (options.find("ENCODE") != std::string::npos) {
      encoding = Encoding::url;
    }
  }
  if (name.empty()) return;

  HTMLData* node = child(name);
  if (node == nullptr) {
    if (def) emitResult(*def, encoding, page);
    return;
  }
  // Taken before the general path because toString would return request text already escaped:
  // "a&b" would be compared as "a&amp;b" and then encoded a second time.
  if (const auto* text = dynamic_cast<const HTMLRequestText*>(node)) {
    // Judged where it lands: a value a URL field or a refresh delay may not take is
    // dropped (the marker's default stands in for it, else it is empty).
    std::string value = text->getString();
    // Three tests: the value was dropped when the node was made, the field name does not allow it,
    // or the attribute the page is inside does not.
    if (text->dropped() || !isSafeFieldValue(name, value) || !fitsWhereItLands(page, value)) {
      if (def) {
        emitResult(*def, encoding, page);
        return;
      }
      // A refused value without a default goes on as empty, so EQ() still matches it.
      value.clear();
    }
    // The result is template text, so it goes through emitResult with the marker's encoding rather
    // than through requestText.
    if (eq.present && value == eq.value) emitResult(eq.result, encoding, page);
    if (ne.present && value != ne.value) emitResult(ne.result, encoding, page);
    if (!eq.present && !ne.present) page += requestText(value, encoding);
    return;
  }
  // The plain case: the node and its children are written as markup.
  if (!eq.present && !ne.present && encoding == Encoding::none) {
    page += toString(*node);
    return;
  }
  // Comparisons see the node's whole output, children included, before any encoding.
  const std::string value = toString(*node);
  if (eq.present && value == eq.value) emitResult(eq.result, encoding, page);
  if (ne.present && value != ne.value) emitResult(ne.result, encoding, page);
  if (!eq.present && !ne.present) page += encoded(value, encoding);
}
