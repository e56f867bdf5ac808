/*
 * Splits configuration text into logical lines and supplies the ASCII-only comparisons, name check
 * and hex decoding that go with it. LDIF_Line::read takes one logical line per call; the caller
 * passes back the position and the returned line number to get the next, until the type is
 * endOfFile. Name and value are views into the caller's text unless carriage returns or
 * continuations force a copy into the object, so each read invalidates what the previous one gave.
 */
#include "ldif_util.h"

#include <algorithm>

#include "hex.h"
#include "ldif_exception.h"

namespace confkit {

// Bytes are compared unsigned, so those from 0x80 up sort after ASCII. When one text is a prefix
// of the other, the shorter sorts first: "ab" against "ABC" gives -1.
int compareNoCase(std::string_view a, std::string_view b) {
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(toLower(a[i]));
    unsigned char y = static_cast<unsigned char>(toLower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool equalsNoCaseSlow(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (toLower(a[i]) != toLower(b[i])) return false;
  }
  return true;
}

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = toLower(c);
  return out;
}

bool takeHexPair(std::string_view& text, unsigned char& byte) {
  if (text.size() < 2) return false;
  const int high = lda::hex_digit_value(text[0]);
  const int low = lda::hex_digit_value(text[1]);
  // A failed call leaves both text and byte untouched. On success "4a" gives 4 * 16 + 10 = 74.
  if (high < 0 || low < 0) return false;
  byte = static_cast<unsigned char>(high * 16 + low);
  text.remove_prefix(2);
  return true;
}

bool isAttributeName(std::string_view name) {
  if (name.empty()) return false;
  auto first = static_cast<unsigned char>(name[0]);
  bool (*member)(unsigned char) = isLetter(first) ? isAttrNameChar : isDigit(first) ? isOidChar
                                                                                     : nullptr;
  if (member == nullptr) return false;
  for (char c : name) {
    if (!member(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

namespace {

// The physical line at pos (without its line feed, carriage returns removed); moves pos
// past the line feed.
std::string physicalLine(std::string_view text, std::size_t& pos) {
  std::size_t end = text.find('\n', pos);
  if (end == std::string_view::npos) end = text.size();
  std::string line(text.substr(pos, end - pos));
  if (line.find('\r') != std::string::npos) {
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
  }
  pos = end < text.size() ? end + 1 : end;
  return line;
}

// True when the physical line at pos continues the logical line before it: after its
// carriage returns are removed it is not empty and begins with white space.
bool continues(std::string_view text, std::size_t pos) {
  while (pos < text.size() && text[pos] == '\r') ++pos;
  // A line holding only spaces also counts as a continuation, whereas "\r\n" or an empty line ends
  // the value.
  return pos < text.size() && text[pos] != '\n' && isSpace(static_cast<unsigned char>(text[pos]));
}

}  // namespace

int LDIF_Line::read(std::string_view text, std::size_t& pos, int lastLine, bool returns) {
  name_ = std::string_view();
  value_ = std::string_view();
  nameOwned_ = false;
  valueOwned_ = false;
  type_ = endOfFile;
  // Set before anything can throw, so lineNumber() names the offending line after an exception.
  lineNumber_ = lastLine + 1;
  if (pos >= text.size()) return lastLine;

  // The physical line; copied only when it holds carriage returns to remove.
  std::size_t end = text.find('\n', pos);
  if (end == std::string_view::npos) end = text.size();
  std::string_view line = text.substr(pos, end - pos);
  bool cleaned = false;
  if (returns && line.find('\r') != std::string_view::npos) {
    std::size_t at = pos;
    owned_ = physicalLine(text, at);
    line = owned_;
    cleaned = true;
  }
  pos = end < text.size() ? end + 1 : end;

  int consumed = lastLine + 1;
  // Tested first, so line[0] below always exists.
  if (isBlank(line)) {
    type_ = blankLine;
    return consumed;
  }
  if (line[0] == '#') {
    type_ = comment;
    value_ = line;
    valueOwned_ = cleaned;
    return consumed;
  }
  std::size_t colon = line.find(':');
  // The line itself is not named: it may hold a password. Its number is.
  if (colon == std::string_view::npos) throw CFG_ERROR(91, 1002, "Expected ':'");
  if (colon == 0) throw CFG_ERROR(91, 1002, "Line begins with ':'");

  name_ = line.substr(0, colon);
  if (cleaned) {
    // The name must be copied here: it views owned_, which is rewritten below to hold the value.
    ownedName_.assign(name_);
    nameOwned_ = true;
  }
  type_ = colon == 2 && toLower(line[0]) == 'd' && toLower(line[1]) == 'n' ? dn
                                                                                  : attribute;
  // A run of colons counts as one separator, so "cn:: x" gives "x"; later colons stay in the
  // value.
  std::size_t start = colon;
  while (start < line.size() && line[start] == ':') ++start;
  std::string_view first = trimLeading(line.substr(start));

  // Continuation lines begin with white space; the first character is dropped.
  if (!continues(text, pos)) {
    if (cleaned) {
      owned_.erase(0, static_cast<std::size_t>(first.data() - owned_.data()));
      owned_.resize(trimTrailing(owned_).size());
      valueOwned_ = true;
    } else {
      value_ = trimTrailing(first);
    }
    return consumed;
  }
  // Trailing space is kept until all parts are joined: "ab " followed by the line " cd" gives "ab
  // cd".
  std::string value(first);
  while (continues(text, pos)) {
    std::string next = physicalLine(text, pos);
    // continues() guarantees at least one character here, so starting at index 1 cannot be out of
    // range.
    value.append(next, 1, std::string::npos);
    ++consumed;
  }
  value.resize(trimTrailing(value).size());
  owned_ = std::move(value);
  valueOwned_ = true;
  // With lastLine 4 and two continuations this returns 7, while lineNumber_ stays 5.
  return consumed;
}

std::string LDIF_Line::text() const {
  if (type_ == dn || type_ == attribute) {
    std::string out(name_);
    out += ": ";
    out += value();
    return out;
  }
  // Comments keep their "#"; blank lines and the end of the file give an empty string.
  return std::string(value());
}

const char* LDIF_Line::typeName(Type type) {
  switch (type) {
    case endOfFile: return "endOfFile";
    case blankLine: return "blankLine";
    case comment: return "comment";
    case dn: return "dn";
    case attribute: return "attribute";
  }
  return "UNKNOWN";
}

}  // namespace confkit
