/*
 * Turns the process's environment and standard input into two multimaps of decoded fields, one for
 * the POST body and one for the query string. Construction reads the body, splits both texts and
 * then hands the fields that "Forward" names to HTMLDoc, so page tokens change as a side effect of
 * building an object. Lookups and later edits work on the two maps alone and do not touch the raw
 * body or the tokens. The encoders are static and independent of the request. Redirection keeps a
 * stack of saved descriptors for each output stream, which the destructor unwinds.
 */
#include "cgi_environment.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string_view>

#include "hex.h"
#include "html_doc.h"
#include "web_trace.h"
#include "webfw_exceptions.h"

namespace {

// The POST body: CONTENT_LENGTH bytes at most, stopping after the first newline; what
// follows a NUL byte is not part of it.
std::string readPostBody() {
  const std::string announced = CGIEnvironment::variable("CONTENT_LENGTH");
  // A sign or a blank is not a digit either, so "-5" gives an empty body here and never reaches
  // stoul.
  if (announced.empty() || announced.find_first_not_of("0123456789") != std::string::npos) {
    return std::string();
  }
  const std::size_t digits = announced.find_first_not_of('0');
  if (digits == std::string::npos) return std::string();  // zero
  // Counting the digits without leading zeros first keeps stoul from overflowing on a huge number.
  // The limit, 1048576, has seven digits: 1048576 is accepted, while 1048577 and any eight-digit
  // length are refused.
  if (announced.size() - digits > 7 ||
      std::stoul(announced.substr(digits)) > CGIEnvironment::kMaxPostBody) {
    LDA_THROW(HTMLRequestTooLarge(announced.substr(digits), CGIEnvironment::kMaxPostBody),
              "CGIEnvironment::CGIEnvironment()");
  }
  const std::size_t length = std::stoul(announced.substr(digits));
  std::string body;
  body.reserve(length);
  std::array<char, 4096> buffer;
  // One read may return less than was asked for, so the loop goes on until the announced length is
  // there. End of input or an error other than EINTR ends it early, and the bytes read so far are
  // kept.
  while (body.size() < length) {
    const std::size_t want = std::min(buffer.size(), length - body.size());
    const ssize_t got = ::read(STDIN_FILENO, buffer.data(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    body.append(buffer.data(), static_cast<std::size_t>(got));
    // Only the bytes just added are searched, since earlier blocks had no newline. The newline
    // itself stays in the body.
    if (const std::size_t newline = body.find('\n', body.size() - got);
        newline != std::string::npos) {
      body.resize(newline + 1);
      break;
    }
  }
  if (const std::size_t nul = body.find('\0'); nul != std::string::npos) body.resize(nul);
  return body;
}

// Values are not encoded again, so the text cannot always be split back: a value "x&y" would come
// apart into two fields. The order is that of the map, by name, not that of the request.
std::string joinFields(const std::multimap<std::string, CGIEnvironment::CGIInput>& fields) {
  std::string text;
  for (const auto& [name, field] : fields) {
    if (!text.empty()) text += '&';
    text += field.name + "=" + field.value;
  }
  return text;
}

}  // namespace

CGIEnvironment::CGIEnvironment() {
  rawBody_ = readPostBody();
  initialize(rawBody_, variable("QUERY_STRING"));
}

CGIEnvironment::CGIEnvironment(const std::string& post, const std::string& query) {
  initialize(post, query);
}

// Both loops end because each restore removes one entry, even one whose redirection had failed.
CGIEnvironment::~CGIEnvironment() {
  // Leave the process's streams as they were found.
  while (!savedOut_.empty()) restoreOut();
  while (!savedError_.empty()) restoreError();
}

// Both texts must be split before forward() runs, because it looks up the names and their values
// in both maps.
void CGIEnvironment::initialize(const std::string& post, const std::string& query) {
  webtrace::Scope scope("CGIEnvironment::initialize(const IString&,const IString&)");
  split(post, postFields_);
  split(query, queryFields_);
  forward();
}

// "a=1&&b=x=y&c" gives a with "1", b with "x=y" (only the first "=" separates) and c with an empty
// value; the empty token between the two "&" is skipped.
void CGIEnvironment::split(const std::string& text, Fields& fields) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    const std::string token = text.substr(start, end - start);
    start = end + 1;
    if (token.empty()) continue;
    const std::size_t equals = token.find('=');
    // A field whose name is empty or decodes to nothing ("=x", "%zz=x") cannot be
    // looked up: it is left out.
    const std::string name = token.substr(0, equals);
    // The check decodes a copy, and the raw name goes on to addField, which decodes it once.
    // Passing the decoded name would decode twice: "%2541" would become "%41" and then "A".
    std::string decoded = name;
    if (decode(decoded).empty()) continue;
    addField(fields, name, equals == std::string::npos ? std::string() : token.substr(equals + 1),
             "nameValuePair");
  }
}

// Takes raw text and decodes it here. The exception, with emptyNameText as its message, comes
// before the insertion, so the map is unchanged when it is thrown.
void CGIEnvironment::addField(Fields& fields, const std::string& name, const std::string& value,
                              const char* emptyNameText) {
  CGIInput field{name, value};
  decode(field.name);
  if (!field.value.empty()) decode(field.value);
  // A name that decodes to nothing ("=x", or "%zz=x") cannot be looked up either.
  if (field.name.empty()) throw std::invalid_argument(emptyNameText);
  // The key is a copy, because the field keeps its own name and is moved in the same call.
  std::string key = field.name;
  fields.emplace(std::move(key), std::move(field));
}

bool CGIEnvironment::isReservedToken(const std::string& name) {
  static const std::set<std::string> reserved = {"LDA_TEMPLATE_HERE", "CacheHeader", "CookieHeader",
                                                 "HTMLURL",           "HTMHTMLPATH", "HTMGIFPATH",
                                                 "LocalePath"};
  return reserved.count(name) != 0;
}

// "Forward" names request fields whose values the next page's templates see as global
// tokens. They are request text (HTMLDoc::setRequestToken): escaped wherever they land,
// never in the place of a value the program set. A reserved token or a value with a line
// break or NUL is never copied: nothing from a request may reach a header line.
void CGIEnvironment::forward() const {
  std::vector<std::string> names;
  value("Forward", names);
  for (const std::string& name : names) {
    if (isReservedToken(name)) {
      webtrace::write("forward refused: " + name);
      continue;
    }
    const std::string text = value(name);
    // The length 3 is needed: without it the string would end before the NUL and the NUL would not
    // be searched for. An encoded "%00" or "%0A" becomes such a byte only in decode, after the
    // body was cut.
    if (text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
      webtrace::write("forward refused: " + name);
      continue;
    }
    webtrace::write("forward name: " + name);
    HTMLDoc::setRequestToken(name, text);
  }
}

std::vector<CGIEnvironment::CGIInput> CGIEnvironment::queryFields() const {
  std::vector<CGIInput> fields;
  for (const auto& [name, field] : queryFields_) fields.push_back(field);
  return fields;
}

// Presence decides, not content: an empty POST field still hides a query field of the same name.
std::string CGIEnvironment::value(const std::string& name) const {
  if (auto it = postFields_.find(name); it != postFields_.end()) return it->second.value;
  if (auto it = queryFields_.find(name); it != queryFields_.end()) return it->second.value;
  return std::string();
}

void CGIEnvironment::value(const std::string& name, std::vector<std::string>& values) const {
  for (const Fields* fields : {&postFields_, &queryFields_}) {
    auto [first, last] = fields->equal_range(name);
    // Fields of equal name come out in the order they were added. The values are appended, so what
    // the caller already had in the vector stays.
    for (auto it = first; it != last; ++it) values.push_back(it->second.value);
  }
}

void CGIEnvironment::value(const std::string& name, std::multiset<std::string>& values) const {
  std::vector<std::string> found;
  value(name, found);
  values.insert(found.begin(), found.end());
}

std::string CGIEnvironment::filledValue(const std::string& name) const {
  std::string text = value(name);
  if (text.empty())
    LDA_THROW(HTMLValueNotFoundX(name), "CGIEnvironment::filledValue(const IString&)");
  return text;
}

void CGIEnvironment::filledValue(const std::string& name, std::vector<std::string>& values) const {
  const std::size_t before = values.size();
  value(name, values);
  // The size is compared with the one before because the vector may not have been empty. A field
  // that is present but empty counts as found here, unlike in the single-value form.
  if (values.size() == before) {
    LDA_THROW(HTMLValueNotFoundX(name),
              "CGIEnvironment::filledValue(const IString&,ISequence<IString>&)");
  }
}

std::string CGIEnvironment::post() const { return joinFields(postFields_); }

std::string CGIEnvironment::query() const { return joinFields(queryFields_); }

std::string CGIEnvironment::variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string CGIEnvironment::user() const { return variable("REMOTE_USER"); }

// Plain text that may hold "+" or "%" must go through encode first, since addField decodes it:
// "a+b" would be stored as "a b".
void CGIEnvironment::addPost(const std::string& name, const std::string& value) {
  addField(postFields_, name, value, "name");
}

void CGIEnvironment::addQuery(const std::string& name, const std::string& value) {
  addField(queryFields_, name, value, "name");
}

// Erases every POST field of that name. The name is compared as given, not decoded as in addPost.
void CGIEnvironment::removePost(const std::string& name) { postFields_.erase(name); }

void CGIEnvironment::removeQuery(const std::string& name) { queryFields_.erase(name); }

void CGIEnvironment::remove(const std::string& name) {
  removePost(name);
  removeQuery(name);
}

// A moved-from container has no specified content, so the clears make sure other ends up empty.
// Nothing is forwarded here; that happened when other was built.
void CGIEnvironment::replaceFields(CGIEnvironment& other) {
  postFields_ = std::move(other.postFields_);
  queryFields_ = std::move(other.queryFields_);
  rawBody_ = std::move(other.rawBody_);
  other.postFields_.clear();
  other.queryFields_.clear();
  other.rawBody_.clear();
}

std::string& CGIEnvironment::decode(std::string& s) {
  webtrace::write("CGIEnvironment::decode");
  // The plus signs must go before the percent sequences are decoded, or the "+" that comes from
  // "%2B" would turn into a blank.
  for (char& c : s) {
    if (c == '+') c = ' ';
  }
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t percent = s.find('%', pos);
    if (percent == std::string::npos) break;
    out.append(s, pos, percent - pos);
    const int high = percent + 1 < s.size() ? lda::hex_digit_value(s[percent + 1]) : -1;
    const int low = percent + 2 < s.size() ? lda::hex_digit_value(s[percent + 2]) : -1;
    if (high >= 0 && low >= 0) out += static_cast<char>(high * 16 + low);
    // Good or bad, the sequence takes three characters: "50%zz1" gives "501". The minimum keeps
    // pos within the string for a cut-off end such as "%4", so the append after the loop cannot
    // throw. Decoded bytes go to out and are not scanned again.
    pos = std::min(percent + 3, s.size());
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
  return s;
}

// "a b&" becomes "a+b%26", which decode turns back. The reserve covers the worst case of three
// characters for each byte.
std::string& CGIEnvironment::encode(std::string& s) {
  webtrace::write("CGIEnvironment::encode");
  std::string out;
  out.reserve(s.size() * 3);
  for (char c : s) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == ' ') {
      out += '+';
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else {
      out += '%';
      lda::append_hex_byte(out, byte);
    }
  }
  s = std::move(out);
  return s;
}

// Not to be applied twice: "<" gives "&lt;", and a second call would make that "&amp;lt;". The
// single quote is left as it is.
std::string& CGIEnvironment::dq_encode(std::string& s) {
  webtrace::write("CGIEnvironment::dq_encode");
  // One plain pass finds the first character to escape (find_first_of tries each of the
  // four for every character); most texts have none and go back as they are.
  auto first = std::find_if(s.begin(), s.end(),
                            [](char c) { return c == '"' || c == '&' || c == '<' || c == '>'; });
  if (first == s.end()) return s;
  std::string out(s.begin(), first);
  out.reserve(s.size() + 16);
  for (char c : std::string_view(s).substr(static_cast<std::size_t>(first - s.begin()))) {
    switch (c) {
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  s = std::move(out);
  return s;
}

// Each input character is handled once, so the backslashes added here are not doubled. Characters
// without a case pass unchanged.
std::string& CGIEnvironment::esc_encode(std::string& s) {
  webtrace::write("CGIEnvironment::esc_encode");
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += c;
    }
  }
  s = std::move(out);
  return s;
}

namespace {

// The C++ streams go first, since they may hand their text to the C library's buffers, which
// fflush(nullptr) then writes out for all output streams.
void flushAll() {
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  std::fflush(nullptr);
}

}  // namespace

void CGIEnvironment::redirect(int stream, const std::string& file, std::vector<int>& saved) {
  const std::string path = file == "NUL" ? "/dev/null" : file;
  // Without O_TRUNC, the end of a longer old file stays behind the new text. O_CLOEXEC covers only
  // this extra descriptor; the copy that dup2 puts on the stream is inherited by programs started
  // later.
  const int opened = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Whatever is buffered belongs to the old target.
  flushAll();
  // An entry is pushed even when the open failed, so each redirect has one restore to match. A
  // failed dup is stored as -1, which restore removes without touching the stream.
  saved.push_back(::dup(stream));
  if (opened >= 0) {
    ::dup2(opened, stream);
    ::close(opened);
  }
  flushAll();
}

void CGIEnvironment::restore(int stream, std::vector<int>& saved) {
  // Must come before the descriptor changes, so that text still buffered reaches the redirected
  // file and not the earlier target.
  flushAll();
  if (saved.empty()) return;
  const int previous = saved.back();
  saved.pop_back();
  if (previous >= 0) {
    ::dup2(previous, stream);
    ::close(previous);
  }
}

// Output and error have separate stacks, so their redirections may overlap in any order; within
// one stream the last is undone first.
void CGIEnvironment::redirectOut(const std::string& file) {
  redirect(STDOUT_FILENO, file, savedOut_);
}

void CGIEnvironment::redirectError(const std::string& file) {
  redirect(STDERR_FILENO, file, savedError_);
}

void CGIEnvironment::restoreOut() { restore(STDOUT_FILENO, savedOut_); }

void CGIEnvironment::restoreError() { restore(STDERR_FILENO, savedError_); }

std::string CGIEnvironment::asString() const {
  return "CGIEnvironment(" + std::to_string(postFields_.size()) + " POST fields, " +
         std::to_string(queryFields_.size()) + " query fields)";
}
