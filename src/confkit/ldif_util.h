// The line layer of the configuration file: character classes, trims and hexadecimal
// escapes shared by the line, DN, value and filter parsers, and LDIF_Line, which reads
// one logical line (continuations joined, carriage returns removed).
//
// Text is handled as bytes: a Latin-1 or UTF-8 byte in a value or a comment is kept as
// it is and never fails a load. White space is the ASCII set.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace confkit {

inline bool isLetter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool isAttrNameChar(unsigned char c) { return isLetter(c) || isDigit(c) || c == '-'; }
inline bool isOidChar(unsigned char c) { return isDigit(c) || c == '.'; }
inline bool isDnSpecial(unsigned char c) {
  switch (c) {
    case ',': case '=': case '+': case '<': case '>': case '#': case ';': case '\\': case '"':
      return true;
    default:
      return false;
  }
}
inline bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
inline char toLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

inline std::string_view trimLeading(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isSpace(static_cast<unsigned char>(text[i]))) ++i;
  return text.substr(i);
}
inline std::string_view trimTrailing(std::string_view text) {
  std::size_t n = text.size();
  while (n > 0 && isSpace(static_cast<unsigned char>(text[n - 1]))) --n;
  return text.substr(0, n);
}
inline std::string_view trim(std::string_view text) { return trimTrailing(trimLeading(text)); }
inline bool isBlank(std::string_view text) { return trimLeading(text).empty(); }

// Case-insensitive (ASCII) three-way comparison and equality.
int compareNoCase(std::string_view a, std::string_view b);
bool equalsNoCaseSlow(std::string_view a, std::string_view b);
inline bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a == b || equalsNoCaseSlow(a, b);  // the same spelling is the common case
}
std::string lowerCase(std::string_view text);

// When text begins with two hexadecimal digits: removes them and gives their byte.
bool takeHexPair(std::string_view& text, unsigned char& byte);

// True when name is an attribute type name (a letter, then letters, digits and "-") or
// an OID (digits and dots, beginning with a digit).
bool isAttributeName(std::string_view name);

// One logical line of the configuration file.
class LDIF_Line {
 public:
  enum Type { endOfFile = 0, blankLine = 1, comment = 2, dn = 3, attribute = 4 };

  // Reads the next logical line of text from pos; lastLine is the number of the last
  // physical line read so far. Returns the number of the last physical line consumed.
  // Raises 91/1002 for a line without ":" or one that begins with ":". A caller that knows
  // text holds no carriage return says so with returns false: no line is searched for one.
  int read(std::string_view text, std::size_t& pos, int lastLine, bool returns = true);

  // The name and value stay valid while the text read from does (and this line is not
  // read again).
  Type type() const { return type_; }
  std::string_view name() const { return nameOwned_ ? std::string_view(ownedName_) : name_; }
  std::string_view value() const { return valueOwned_ ? std::string_view(owned_) : value_; }
  int lineNumber() const { return lineNumber_; }
  std::string text() const;

  static const char* typeName(Type type);

 private:
  // Views into the text read; a value made of more than one physical line, or cleaned of
  // carriage returns, is put together in owned_ (and so is a name cleaned of them).
  std::string_view name_;
  std::string_view value_;
  std::string owned_;
  std::string ownedName_;
  bool nameOwned_ = false;
  bool valueOwned_ = false;
  Type type_ = endOfFile;
  int lineNumber_ = 0;
};

// Comment and blank lines kept for writing back: a blank line is the empty string.
using LDIF_Comment = std::vector<std::string>;

}  // namespace confkit
