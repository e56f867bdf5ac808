// The DN operations of srvadmin that need no server: parsing, normalisation, splitting
// and checks. One parser serves them all, so a DN that one of them accepts the others
// accept too.
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "srvadmin.h"

namespace {

// One attribute-value assertion as written, with the type folded to lower case and the
// value's unescaped outer blanks gone.
struct Ava {
  std::string type;
  // Escapes, quotes and a leading "#" stay in the text, so write_rdn can put the value back
  // without escaping it again.
  std::string value;
};
using Rdn = std::vector<Ava>;

// Plain range tests do not depend on the process's locale and are well defined for bytes that are
// negative as char; such bytes are neither letters nor digits here.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Recursive descent over one DN: parse splits at separators, parse_ava reads one type and its
// value, and parse_value finds where the value ends. The results are copies, so they outlive the
// text. pos_ is not reset, so each DN needs a new parser.
class DnParser {
 public:
  explicit DnParser(std::string_view text) : text_(text) {}

  // The RDNs of the DN, or nullopt when it is not well formed. The empty DN has none.
  std::optional<std::vector<Rdn>> parse() {
    std::vector<Rdn> rdns;
    skip_blanks();
    // A text of blanks alone counts as the empty DN and succeeds with no RDNs.
    if (at_end()) return rdns;
    for (;;) {
      Rdn rdn;
      for (;;) {
        auto ava = parse_ava();
        if (!ava) return std::nullopt;
        rdn.push_back(std::move(*ava));
        // "+" joins another assertion to the same RDN: "cn=a+sn=b,o=x" gives two RDNs, the first
        // with two assertions.
        if (peek() != '+') break;
        ++pos_;
      }
      rdns.push_back(std::move(rdn));
      if (at_end()) return rdns;
      // parse_ava has already skipped trailing blanks, so anything else here is stray text, such
      // as the b in cn="a"b.
      if (peek() != ',' && peek() != ';') return std::nullopt;
      // Past a separator another assertion must follow, so "cn=a," is refused.
      ++pos_;
    }
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // The NUL returned at the end matches no letter, digit or separator, so callers can test it
  // without a bounds check.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  void skip_blanks() {
    while (!at_end() && text_[pos_] == ' ') ++pos_;
  }

  std::optional<Ava> parse_ava() {
    skip_blanks();
    Ava ava;
    // A type is a keyword (letter, then letters, digits, hyphens) or a dotted OID,
    // optionally written with the old "OID." prefix.
    std::size_t start = pos_;
    if (text_.substr(pos_, 4) == "OID." || text_.substr(pos_, 4) == "oid.") pos_ += 4;
    if (is_alpha(peek())) {
      while (is_alpha(peek()) || is_digit(peek()) || peek() == '-') ++pos_;
    } else if (is_digit(peek())) {
      while (is_digit(peek()) || peek() == '.') ++pos_;
      // At least one digit was consumed before this, so pos_ - 1 is a valid index.
      if (text_[pos_ - 1] == '.') return std::nullopt;
    } else {
      return std::nullopt;
    }
    // Copying from start keeps an "OID." prefix in the type, folded to "oid.".
    for (std::size_t i = start; i < pos_; ++i) ava.type += lower(text_[i]);
    skip_blanks();
    if (peek() != '=') return std::nullopt;
    ++pos_;
    skip_blanks();
    if (!parse_value(ava.value)) return std::nullopt;
    skip_blanks();
    return ava;
  }

  bool parse_value(std::string& out) {
    if (peek() == '#') {  // BER-encoded value: "#" and hex pairs
      out += '#';
      ++pos_;
      // Each byte takes two hex digits: "#0401" passes, while "#" and "#040" are refused.
      std::size_t digits = 0;
      while (is_hex(peek())) {
        out += text_[pos_++];
        ++digits;
      }
      return digits > 0 && digits % 2 == 0;
    }
    if (peek() == '"') {  // quoted value, kept with its quotes
      out += text_[pos_++];
      for (;;) {
        if (at_end()) return false;
        char c = text_[pos_++];
        out += c;
        if (c == '"') return true;
        // The character after a backslash is copied unseen, so an escaped quote does not close the
        // value.
        if (c == '\\') {
          if (at_end()) return false;
          out += text_[pos_++];
        }
      }
    }
    // A plain value: runs to an unescaped separator; unescaped trailing blanks go.
    std::size_t kept = 0;  // length of out up to its last significant character
    while (!at_end()) {
      char c = text_[pos_];
      if (c == ',' || c == ';' || c == '+') break;
      if (c == '"' || c == '<' || c == '>') return false;
      if (c == '\\') {
        if (pos_ + 1 >= text_.size()) return false;
        char next = text_[pos_ + 1];
        // A hex digit after the backslash must start a pair. "\2C" is copied as three characters,
        // and its comma is never taken for a separator.
        if (is_hex(next)) {
          if (pos_ + 2 >= text_.size() || !is_hex(text_[pos_ + 2])) return false;
          out.append(text_.substr(pos_, 3));
          pos_ += 3;
        } else {
          out.append(text_.substr(pos_, 2));
          pos_ += 2;
        }
        kept = out.size();
        continue;
      }
      out += c;
      ++pos_;
      // Inner blanks survive because the next significant character moves kept past them.
      if (c != ' ') kept = out.size();
    }
    out.resize(kept);
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Without types the values are still joined by "+": "cn=a+sn=b" becomes "a+b".
std::string write_rdn(const Rdn& rdn, bool with_types) {
  std::string out;
  for (std::size_t i = 0; i < rdn.size(); ++i) {
    if (i > 0) out += '+';
    if (with_types) out += rdn[i].type + "=";
    out += rdn[i].value;
  }
  return out;
}

// " CN = a b ; O = x" becomes "cn=a b,o=x".
std::optional<std::string> normalised(std::string_view dn) {
  auto rdns = DnParser(dn).parse();
  if (!rdns) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < rdns->size(); ++i) {
    if (i > 0) out += ',';
    out += write_rdn((*rdns)[i], true);
  }
  return out;
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra;
    unsigned int code;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    // i + extra is the index of the last continuation byte, so a sequence cut off by the end of
    // the text is refused before it is read.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      code = (code << 6) | (d & 0x3F);
    }
    // Indexed by extra, the smallest code point that needs that many continuation bytes; a lower
    // one is an overlong form, as C0 80 is for 0.
    static const unsigned int kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (code < kMinimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

char* normalise_in_place(char* dn, std::size_t size, bool utf8) {
  if (dn == nullptr || size == 0) return nullptr;
  std::string_view text(dn, strnlen(dn, size));
  if (text.size() == size) return nullptr;  // not terminated within its buffer
  // Returning dn here, as for a malformed DN below, means a non-null result does not prove that
  // the DN was valid.
  if (utf8 && !valid_utf8(text)) return dn;
  auto result = normalised(text);
  if (!result) return dn;
  if (result->size() >= size) return nullptr;
  // The result is a separate string, so overwriting dn cannot disturb its source; the extra byte
  // is the NUL.
  std::memcpy(dn, result->c_str(), result->size() + 1);
  return dn;
}

}  // namespace

extern "C" {

char* Normalize_lcp_DN(char* dn, size_t size) { return normalise_in_place(dn, size, false); }

char* Normalize_utf8_DN(char* dn, size_t size) { return normalise_in_place(dn, size, true); }

char** lcp_explode_dn(const char* dn, int notypes) {
  if (dn == nullptr) return nullptr;
  auto rdns = DnParser(dn).parse();
  if (!rdns) return nullptr;
  // The zeroed extra slot ends the list. It also keeps a partly filled array terminated, so it can
  // be freed if strdup fails. The empty DN gives an array holding just that null.
  auto** parts = static_cast<char**>(std::calloc(rdns->size() + 1, sizeof(char*)));
  if (parts == nullptr) return nullptr;
  for (std::size_t i = 0; i < rdns->size(); ++i) {
    std::string text = write_rdn((*rdns)[i], notypes == 0);
    parts[i] = strdup(text.c_str());
    if (parts[i] == nullptr) {
      lcp_free_exploded_dn(parts);
      return nullptr;
    }
  }
  return parts;
}

void lcp_free_exploded_dn(char** parts) {
  if (parts == nullptr) return;
  for (char** p = parts; *p != nullptr; ++p) std::free(*p);
  std::free(parts);
}

int slapd_dn_valid(const char* dn, int /*flag*/, const char* /*bind_dn*/,
                   const char* /*password*/) {
  if (dn == nullptr) return SLAPD_DN_INVALID;
  // The empty string is valid, unlike a null pointer.
  return DnParser(dn).parse() ? SLAPD_SUCCESS : SLAPD_DN_INVALID;
}

int slapd_validate_utf8_dn(const char* dn) {
  // The encoding is checked separately because the parser lets bytes of 0x80 and above through in
  // values.
  if (dn == nullptr || !valid_utf8(dn)) return SLAPD_DN_INVALID;
  return DnParser(dn).parse() ? SLAPD_SUCCESS : SLAPD_DN_INVALID;
}

}  // extern "C"
