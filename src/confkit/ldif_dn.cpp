/*
 * Parses the text of a distinguished name into pairs, RDNs and a DN, and compares, hashes, cuts
 * and writes the result. The parsers share one string_view by reference: parsePair consumes a pair
 * and stops after its value, parseRdn judges the "+" or separator found there, and LDIF_DN::parse
 * moves on to the next RDN. A second set of functions walks the same grammar without building
 * objects, for LDIF_DN::check. RDNs are stored root first, the reverse of the text, so ancestor
 * tests and cuts work from the front of the vector.
 */
#include "ldif_dn.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "hex.h"
#include "ldif_exception.h"
#include "ldif_util.h"

namespace confkit {

namespace {

// Reads one escape at the backslash that begins text; appends what it stands for.
void takeEscape(std::string_view& text, std::string& value) {
  if (text.size() < 2) throw CFG_ERROR(34, 1014, "Invalid escape sequence: \\");
  std::string_view after = text.substr(1);
  unsigned char byte = 0;
  // A hex pair is tried before a special character: \2C gives a comma and consumes three bytes, \,
  // gives the same comma and consumes two. A backslash before anything else raises 1014.
  if (takeHexPair(after, byte)) {
    value += static_cast<char>(byte);
    text = after;
    return;
  }
  if (isDnSpecial(static_cast<unsigned char>(after[0]))) {
    value += after[0];
    text = after.substr(1);
    return;
  }
  throw CFG_ERROR(34, 1014, "Invalid escape sequence: " + std::string(text.substr(0, 3)));
}

// Reads one type=value pair and leaves text at the next byte that is not blank; whether that byte
// may follow a pair is for parseRdn to decide. A leading letter or digit picks the character set
// for the rest of the type.
LDIF_AVA parsePair(std::string_view& text) {
  if (text.empty()) throw CFG_ERROR(34, 1011, "Missing RDN attribute");
  LDIF_AVA ava;
  auto first = static_cast<unsigned char>(text[0]);
  const bool name = isLetter(first);
  if (!name && !isDigit(first)) {
    std::size_t eq = text.find('=');
    std::string_view shown = eq == std::string_view::npos ? text.substr(0, 20) : text.substr(0, eq);
    throw CFG_ERROR(34, 1012, "Invalid attribute sytax: " + std::string(shown));
  }
  std::size_t n = 1;
  if (name) {
    while (n < text.size() && isAttrNameChar(static_cast<unsigned char>(text[n]))) ++n;
  } else {
    while (n < text.size() && isOidChar(static_cast<unsigned char>(text[n]))) ++n;
  }
  ava.type.assign(text.data(), n);
  text = trimLeading(text.substr(n));
  if (text.empty()) throw CFG_ERROR(34, 1013, "Missing RDN value: " + ava.type);
  if (text[0] != '=') {
    throw CFG_ERROR(34, 1012, "Invalid character in RDN attribute: " + std::string(1, text[0]));
  }
  text = trimLeading(text.substr(1));

  // A value missing at the end of the text counts as an empty one, so "cn=" parses and is written
  // back as cn="".
  if (text.empty()) {
    ava.form = LDIF_AVA::quoted;
  } else if (text[0] == '#') {
    ava.form = LDIF_AVA::hexadecimal;
    text.remove_prefix(1);
    // Digits are taken in pairs, so an odd one stays in text and makes parseRdn raise 1014: "#414"
    // gives the byte 0x41 and leaves "4".
    unsigned char byte = 0;
    while (takeHexPair(text, byte)) ava.value += static_cast<char>(byte);
    text = trimLeading(text);
  } else if (text[0] == '"') {
    ava.form = LDIF_AVA::quoted;
    text.remove_prefix(1);
    while (!text.empty() && text[0] != '"') {
      if (text[0] == '\\') {
        takeEscape(text, ava.value);
      } else {
        std::size_t n = 1;
        while (n < text.size() && text[n] != '"' && text[n] != '\\') ++n;
        ava.value.append(text.substr(0, n));
        text.remove_prefix(n);
      }
    }
    if (!text.empty()) text.remove_prefix(1);  // the closing quote
    text = trimLeading(text);
  } else {
    ava.form = LDIF_AVA::plain;
    std::size_t keep = 0;  // escaped characters are never trimmed
    while (!text.empty() &&
           (text[0] == '\\' || !isDnSpecial(static_cast<unsigned char>(text[0])))) {
      if (text[0] == '\\') {
        takeEscape(text, ava.value);
        keep = ava.value.size();
      } else {
        std::size_t n = 1;
        while (n < text.size() && !isDnSpecial(static_cast<unsigned char>(text[n]))) ++n;
        ava.value.append(text.substr(0, n));
        text.remove_prefix(n);
      }
    }
    // Trailing blanks are dropped, but not below keep, the length at the last escape. For a\20
    // followed by a plain space, value has 3 bytes and keep is 2, so end stops at 2 and the
    // escaped space survives.
    std::size_t end = ava.value.size();
    while (end > keep && isSpace(static_cast<unsigned char>(ava.value[end - 1]))) --end;
    ava.value.resize(end);
    text = trimLeading(text);
  }
  return ava;
}

// Collects pairs joined by "+" and leaves the separator in text for LDIF_DN::parse. A "+" with
// nothing after it raises 1011, because parsePair is then called on empty text.
LDIF_RDN parseRdn(std::string_view& text) {
  if (text.empty()) throw CFG_ERROR(34, 1011, "Missing RDN attribute");
  LDIF_RDN rdn;
  for (;;) {
    rdn.add(parsePair(text));
    if (text.empty() || text[0] == ',' || text[0] == ';') return rdn;
    if (text[0] != '+') {
      throw CFG_ERROR(34, 1014, "Invalid character in RDN value: " + std::string(1, text[0]));
    }
    text = trimLeading(text.substr(1));
  }
}

// The grammar of parsePair and parseRdn, keeping nothing: false where they would raise.
bool validEscape(std::string_view& text) {
  if (text.size() < 2) return false;
  std::string_view after = text.substr(1);
  unsigned char byte = 0;
  if (takeHexPair(after, byte)) {
    text = after;
    return true;
  }
  if (!isDnSpecial(static_cast<unsigned char>(after[0]))) return false;
  text = after.substr(1);
  return true;
}

// Has to accept exactly what parsePair accepts, since LDIF_DN::check takes a true result as final
// and does not parse again. A change to one grammar needs the same change in the other.
bool validPair(std::string_view& text) {
  if (text.empty()) return false;
  auto first = static_cast<unsigned char>(text[0]);
  bool (*member)(unsigned char) = isLetter(first)  ? isAttrNameChar
                                  : isDigit(first) ? isOidChar
                                                   : nullptr;
  if (member == nullptr) return false;
  std::size_t n = 0;
  while (n < text.size() && member(static_cast<unsigned char>(text[n]))) ++n;
  text = trimLeading(text.substr(n));
  if (text.empty() || text[0] != '=') return false;
  text = trimLeading(text.substr(1));
  if (text.empty()) return true;
  if (text[0] == '#') {
    text.remove_prefix(1);
    unsigned char byte = 0;
    while (takeHexPair(text, byte)) {
    }
  } else if (text[0] == '"') {
    text.remove_prefix(1);
    while (!text.empty() && text[0] != '"') {
      if (text[0] != '\\') {
        text.remove_prefix(1);
      } else if (!validEscape(text)) {
        return false;
      }
    }
    if (!text.empty()) text.remove_prefix(1);
  } else {
    while (!text.empty() &&
           (text[0] == '\\' || !isDnSpecial(static_cast<unsigned char>(text[0])))) {
      if (text[0] != '\\') {
        text.remove_prefix(1);
      } else if (!validEscape(text)) {
        return false;
      }
    }
  }
  text = trimLeading(text);
  return true;
}

// Blank text is the valid empty DN, but a separator with nothing after it fails, because validPair
// then gets empty text.
bool validDn(std::string_view text) {
  text = trimLeading(text);
  if (text.empty()) return true;
  for (;;) {
    for (;;) {  // one RDN
      if (!validPair(text)) return false;
      if (text.empty() || text[0] == ',' || text[0] == ';') break;
      if (text[0] != '+') return false;
      text = trimLeading(text.substr(1));
    }
    if (text.empty()) return true;
    text = trimLeading(text.substr(1));
  }
}

// Bytes that would break a line of the configuration file are always escaped.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

// The form takes no part, so cn="a" and CN=A are equal. LDIF_RDN::add sorts and drops duplicates
// by this order.
int LDIF_AVA::compare(const LDIF_AVA& other) const {
  int c = compareNoCase(type, other.type);
  if (c != 0) return c;
  return compareNoCase(value, other.value);
}

std::string LDIF_AVA::text() const {
  std::string out;
  appendText(out);
  return out;
}

void LDIF_AVA::appendText(std::string& out) const {
  out += type;
  out += '=';
  if (value.empty()) {
    out += "\"\"";
    return;
  }
  switch (form) {
    case hexadecimal:
      out += '#';
      for (char c : value) lda::append_hex_byte(out, static_cast<unsigned char>(c));
      break;
    case quoted:
      out += '"';
      for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        if (isControl(u)) {
          out += '\\';
          lda::append_hex_byte(out, u);
          continue;
        }
        if (c == '\\' || c == '"') out += '\\';
        out += c;
      }
      out += '"';
      break;
    case plain: {
      // Outer spaces are written as hex pairs, because the parser would trim them: " a b " has
      // first 1 and last 4 and becomes \20a b\20. In a value of spaces alone, first reaches the
      // size, so each space is escaped.
      std::size_t first = 0;
      while (first < value.size() && isSpace(static_cast<unsigned char>(value[first]))) ++first;
      std::size_t last = value.size();
      while (last > first && isSpace(static_cast<unsigned char>(value[last - 1]))) --last;
      if (first == 0 && last == value.size() &&
          std::none_of(value.begin(), value.end(), [](char c) {
            auto u = static_cast<unsigned char>(c);
            return isControl(u) || isDnSpecial(u);
          })) {
        out += value;  // nothing to escape
        break;
      }
      for (std::size_t i = 0; i < value.size(); ++i) {
        auto u = static_cast<unsigned char>(value[i]);
        if (i < first || i >= last || isControl(u)) {
          out += '\\';
          lda::append_hex_byte(out, u);
        } else {
          if (isDnSpecial(u)) out += '\\';
          out += value[i];
        }
      }
      break;
    }
  }
}

// The second call moves the inline pair into many_, and size() and ava() switch over once many_ is
// not empty. If the second pair equals the first, many_ stays at one element and the size is still
// 1.
void LDIF_RDN::add(LDIF_AVA ava) {
  if (size() == 0) {  // the common case: one pair
    one_ = std::move(ava);
    count_ = 1;
    return;
  }
  if (many_.empty()) {
    many_.push_back(std::move(one_));
    one_ = LDIF_AVA();
    count_ = 0;
  }
  auto it = std::lower_bound(many_.begin(), many_.end(), ava,
                             [](const LDIF_AVA& a, const LDIF_AVA& b) { return a.compare(b) < 0; });
  if (it != many_.end() && it->compare(ava) == 0) return;
  many_.insert(it, std::move(ava));
}

std::size_t LDIF_RDN::hash() const {
  // FNV-1a over each type and value folded, the lengths keeping "ab"+"c" from "a"+"bc".
  std::uint64_t h = 14695981039346656037ull;
  auto mix = [&h](unsigned char c) {
    h ^= c;
    h *= 1099511628211ull;
  };
  for (std::size_t i = 0; i < size(); ++i) {
    const LDIF_AVA& a = ava(i);
    for (char c : a.type) mix(static_cast<unsigned char>(toLower(c)));
    mix('=');
    for (char c : a.value) mix(static_cast<unsigned char>(toLower(c)));
    // The length goes in low byte first: 300 adds 0x2C and 0x01, 3 adds 0x03, and 0 adds nothing
    // before the closing zero byte.
    for (std::size_t n = a.value.size(); n != 0; n >>= 8) mix(static_cast<unsigned char>(n));
    mix(0);
  }
  return static_cast<std::size_t>(h);
}

// Comparing by position is enough because add keeps the pairs sorted. A difference ignored here
// must be ignored by hash too, or the child index of LDIF_Entry would miss equal names.
bool LDIF_RDN::operator==(const LDIF_RDN& other) const {
  if (size() != other.size()) return false;
  for (std::size_t i = size(); i-- > 0;) {  // values differ first
    const LDIF_AVA& a = ava(i);
    const LDIF_AVA& b = other.ava(i);
    if (!equalsNoCase(a.value, b.value) || !equalsNoCase(a.type, b.type)) return false;
  }
  return true;
}

std::string LDIF_RDN::text() const {
  std::string out;
  appendText(out);
  return out;
}

void LDIF_RDN::appendText(std::string& out) const {
  for (std::size_t i = 0; i < size(); ++i) {
    if (i > 0) out += " + ";
    ava(i).appendText(out);
  }
}

// When the leading pairs are equal, the RDN with more pairs sorts first: cn=a + sn=b against cn=a
// gives -1.
int LDIF_RDN::compare(const LDIF_RDN& other) const {
  std::size_t n = std::min(size(), other.size());
  for (std::size_t i = 0; i < n; ++i) {
    int c = ava(i).compare(other.ava(i));
    if (c != 0) return c;
  }
  if (size() == other.size()) return 0;
  return size() > other.size() ? -1 : 1;
}

LDIF_DN LDIF_DN::parse(std::string_view whole) {
  LDIF_DN dn;
  std::string_view text = trimLeading(whole);
  if (text.empty()) return dn;
  // One RDN more than commas, the usual separator (a ";" only grows the vector): found
  // by memchr rather than a test of every byte.
  std::size_t rdns = 1;
  const char* p = text.data();
  const char* const end = p + text.size();
  // The search length is 0 after a comma in the last byte, which ends the loop. Quoted or escaped
  // commas are counted too and merely reserve more room.
  while ((p = static_cast<const char*>(std::memchr(p, ',', static_cast<std::size_t>(end - p)))) !=
         nullptr) {
    ++rdns;
    ++p;
  }
  dn.rdns_.reserve(rdns);
  try {
    for (;;) {
      dn.rdns_.push_back(parseRdn(text));
      if (text.empty()) break;
      if (text[0] != ',' && text[0] != ';') {
        throw CFG_ERROR(80, 1000, "Unexpected syntax error").setValue(std::string(text));
      }
      text = trimLeading(text.substr(1));
    }
  } catch (LDIF_Exception& e) {
    // The whole text is set here because parseRdn and parsePair see a shrinking view and cannot
    // name the full DN.
    e.setValue(std::string(whole));
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    throw CFG_ERROR(80, 1000, "System error parsing dn").setValue(std::string(whole));
  }
  std::reverse(dn.rdns_.begin(), dn.rdns_.end());  // the root side first
  return dn;
}

// Valid text is settled without building a DN; for the rest, parse runs just for its exception,
// which carries the code and message.
void LDIF_DN::check(std::string_view text) {
  if (!validDn(text)) parse(text);  // raises the error
}

std::string LDIF_DN::text() const {
  std::string out;
  for (std::size_t i = rdns_.size(); i-- > 0;) {
    rdns_[i].appendText(out);
    if (i > 0) out += ", ";
  }
  return out;
}

// Going from the root side keeps the names under one ancestor together in a sort, and a descendant
// comes before its ancestor, since the longer name gives -1.
int LDIF_DN::compare(const LDIF_DN& other) const {
  std::size_t n = std::min(rdns_.size(), other.rdns_.size());
  for (std::size_t i = 0; i < n; ++i) {
    int c = rdns_[i].compare(other.rdns_[i]);
    if (c != 0) return c;
  }
  if (rdns_.size() == other.rdns_.size()) return 0;
  return rdns_.size() > other.rdns_.size() ? -1 : 1;
}

bool LDIF_DN::operator==(const LDIF_DN& other) const {
  if (rdns_.size() != other.rdns_.size()) return false;
  for (std::size_t i = rdns_.size(); i-- > 0;) {  // leaves differ first
    if (!(rdns_[i] == other.rdns_[i])) return false;
  }
  return true;
}

LDIF_DN LDIF_DN::parent() const {
  LDIF_DN p = *this;
  if (!p.rdns_.empty()) p.rdns_.pop_back();
  return p;
}

// Counting stops at the first difference from the root: cn=a, ou=b, o=c and cn=a, ou=d, o=c share
// 1, although their leaves are equal.
std::size_t LDIF_DN::commonLength(const LDIF_DN& other) const {
  std::size_t n = std::min(rdns_.size(), other.rdns_.size());
  std::size_t i = 0;
  while (i < n && rdns_[i] == other.rdns_[i]) ++i;
  return i;
}

LDIF_DN LDIF_DN::common(const LDIF_DN& other) const { return head(commonLength(other)); }

// cn=a, ou=b, o=c relative to ou=b, o=c skips 2 and leaves cn=a. With no shared root the full name
// comes back.
LDIF_DN LDIF_DN::relativeTo(const LDIF_DN& other) const {
  LDIF_DN r;
  std::size_t skip = commonLength(other);
  r.rdns_.assign(rdns_.begin() + static_cast<std::ptrdiff_t>(skip), rdns_.end());
  return r;
}

// The count is capped at the size, so a larger n empties the DN instead of running past its end.
void LDIF_DN::dropLeading(std::size_t n) {
  rdns_.erase(rdns_.begin(), rdns_.begin() + static_cast<std::ptrdiff_t>(std::min(n, size())));
}

LDIF_DN LDIF_DN::head(std::size_t n) const {
  LDIF_DN r;
  r.rdns_.assign(rdns_.begin(), rdns_.begin() + static_cast<std::ptrdiff_t>(std::min(n, size())));
  return r;
}

}  // namespace confkit
