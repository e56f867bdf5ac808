#include "ldif_line.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "dirclient_debug.h"
#include "utilcore.h"

namespace {

constexpr int kFoldColumn = 76;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Byte classes: bit 1 safe, bit 2 safe as the first byte.
struct ByteClasses {
  unsigned char bits[256] = {};
  signed char base64[256] = {};
  constexpr ByteClasses() {
    for (int c = 0; c < 256; ++c) {
      const bool safe =
          (c >= 0x02 && c <= 0x09) || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x7E);
      // A value written in the clear must not begin with white space of any kind: every
      // reader skips white space after the ":", so a leading tab would be lost.
      const bool initial =
          safe && c != ' ' && c != ':' && c != '<' && c != '\t' && c != 0x0B && c != 0x0C;
      bits[c] = static_cast<unsigned char>((safe ? 1 : 0) | (initial ? 2 : 0));
      base64[c] = -1;
    }
    for (int i = 0; i < 64; ++i)
      base64[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  }
};
constexpr ByteClasses kClasses;

inline bool is_safe(unsigned char c) { return (kClasses.bits[c] & 1) != 0; }
inline bool is_safe_initial(unsigned char c) { return (kClasses.bits[c] & 2) != 0; }
// Blank as the locale has it. Every locale classifies the ASCII bytes alike (space and \t
// to \r), so only the others ask the locale's table, through a call.
inline bool is_blank(unsigned char c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return std::isspace(c) != 0;
}

bool all_safe(const unsigned char* bytes, std::size_t length) {
  if (length == 0) return true;
  if (!is_safe_initial(bytes[0])) return false;
  for (std::size_t i = 1; i < length; ++i)
    if (!is_safe(bytes[i])) return false;
  return true;
}

std::size_t type_length(const char* type) {
  const char* colon = std::strchr(type, ':');
  return colon != nullptr ? static_cast<std::size_t>(colon - type) : std::strlen(type);
}

// Writes bytes in the clear, folding before a byte whenever the column has passed 76.
char* put_folded(char* p, const unsigned char* bytes, std::size_t length, int* column) {
  std::size_t i = 0;
  while (i < length) {
    if (*column > kFoldColumn) {
      *p++ = '\n';
      *p++ = ' ';
      *column = 1;
    }
    // Everything up to the next fold point goes in one copy.
    std::size_t run = static_cast<std::size_t>(kFoldColumn + 1 - *column);
    if (run > length - i) run = length - i;
    std::memcpy(p, bytes + i, run);
    p += run;
    i += run;
    *column += static_cast<int>(run);
  }
  return p;
}

char* put_type(char* p, const char* type, std::size_t length) {
  std::memcpy(p, type, length);
  return p + length;
}

void put_base64_line(char** out, const char* type, std::size_t tlen, const unsigned char* bytes,
                     std::size_t length) {
  char* p = put_type(*out, type, tlen);
  *p++ = ':';
  *p++ = ':';
  *p++ = ' ';
  int column = static_cast<int>(tlen) + 3;
  put_base64(&p, bytes, bytes + length, &column);
  *p++ = '\n';
  *out = p;
}

void debug_text(unsigned int level, const char* text) {
  if (ldap_debug != 0) PrintDebug(level, "%s", text);
}

// Decodes base64 in place from value up to its end or its first line feed. The decoded
// length, or -1 for a character outside the alphabet or a group cut short.
int decode_base64(char* value, const char* type) {
  unsigned char* in = reinterpret_cast<unsigned char*>(value);
  unsigned char* out = in;
  const unsigned char* end = in + std::strcspn(value, "\n");
  // Whole groups without padding, the common case, first.
  while (end - in > 4) {
    const int a = kClasses.base64[in[0]], b = kClasses.base64[in[1]], c = kClasses.base64[in[2]],
              d = kClasses.base64[in[3]];
    if ((a | b | c | d) < 0) break;  // padding or a bad character: the careful loop below
    const unsigned bits = (static_cast<unsigned>(a) << 18) | (static_cast<unsigned>(b) << 12) |
                          (static_cast<unsigned>(c) << 6) | static_cast<unsigned>(d);
    out[0] = static_cast<unsigned char>(bits >> 16);
    out[1] = static_cast<unsigned char>(bits >> 8);
    out[2] = static_cast<unsigned char>(bits);
    out += 3;
    in += 4;
  }
  while (in < end) {
    if (end - in < 4) {
      if (ldap_debug != 0)
        PrintDebug(DIRCLIENT_DEBUG_ERROR, "invalid base 64 encoding: %d characters left over\n",
                   static_cast<int>(end - in));
      return -1;
    }
    int digits[4];
    int pad_at = 4;
    for (int k = 0; k < 4; ++k) {
      const unsigned char c = in[k];
      if (c == '=' && k >= 2) {
        if (pad_at == 4) pad_at = k;
        digits[k] = 0;
        continue;
      }
      digits[k] = kClasses.base64[c];
      if (digits[k] < 0 || pad_at != 4) {
        if (ldap_debug != 0) {
          // One byte of a password is still a part of it: name no byte of one.
          const bool secret = attr_is_password(type) != 0;
          PrintDebug(DIRCLIENT_DEBUG_ERROR, "invalid base 64 encoding char (%c) 0x%x\n",
                     secret ? '*' : static_cast<int>(c), secret ? 0u : c);
        }
        return -1;
      }
    }
    const unsigned bits =
        (static_cast<unsigned>(digits[0]) << 18) | (static_cast<unsigned>(digits[1]) << 12) |
        (static_cast<unsigned>(digits[2]) << 6) | static_cast<unsigned>(digits[3]);
    *out++ = static_cast<unsigned char>(bits >> 16);
    if (pad_at >= 3) *out++ = static_cast<unsigned char>(bits >> 8);
    if (pad_at == 4) *out++ = static_cast<unsigned char>(bits);
    in += 4;
    if (pad_at != 4) break;  // "=" ends the data
  }
  *out = '\0';
  return static_cast<int>(out - reinterpret_cast<unsigned char*>(value));
}

}  // namespace

char* next_ldif_line(char** cursor) {
  char* line = *cursor;
  if (line == nullptr || *line == '\n' || *line == '\0') return nullptr;
  // Each continuation is joined in place: the text after a line break and its blank moves
  // up to where the line break stood. Nothing marks the joint, so a value keeps every byte.
  char* end = nullptr;  // where the joined line ends so far; null while nothing was joined
  char* p = line;
  for (;;) {
    char* feed = std::strchr(p, '\n');
    if (feed == nullptr) {
      if (end != nullptr) std::memmove(end, p, std::strlen(p) + 1);
      *cursor = nullptr;
      return line;
    }
    const unsigned char after = static_cast<unsigned char>(feed[1]);
    if (end == nullptr) {
      end = feed;
    } else {
      std::memmove(end, p, static_cast<std::size_t>(feed - p));
      end += feed - p;
    }
    if (after != '\n' && after != '\0' && is_blank(after)) {
      p = feed + 2;
      continue;
    }
    *end = '\0';
    *cursor = feed + 1;
    return line;
  }
}

int parse_line(char* line, char** type, char** value, int* value_length, int white_space_mode,
               int* url, int* base64) {
  char* s = line;
  while (is_blank(static_cast<unsigned char>(*s))) ++s;
  *type = s;
  char* colon = std::strchr(s, ':');
  if (colon == nullptr) {
    debug_text(DIRCLIENT_DEBUG_CONFIG, "parse_line missing ':'\n");
    return LDIF_LINE_BAD;
  }
  const char marker = colon[1];
  char* end_of_type = colon;
  while (end_of_type > s && is_blank(static_cast<unsigned char>(end_of_type[-1]))) --end_of_type;
  *end_of_type = '\0';

  const bool is_base64 = marker == ':';
  const bool is_url = marker == '<';
  if (url != nullptr) *url = is_url ? 1 : 0;
  if (base64 != nullptr) *base64 = is_base64 ? 1 : 0;

  // A line given as it stood in the text may still hold its continuations: each line feed
  // and the space after it carry no data. Most lines have none, and are left as they are.
  char* v = (is_base64 || is_url) ? colon + 2 : colon + 1;
  char* out = v + std::strcspn(v, "\n");
  for (char* in = out; *in != '\0';) {
    if (in[0] == '\n' && in[1] == ' ') {
      in += 2;
    } else {
      const std::size_t run = 1 + std::strcspn(in + 1, "\n");
      std::memmove(out, in, run);
      out += run;
      in += run;
    }
  }
  *out = '\0';
  if (white_space_mode == LDIF_SKIP_ONE_BLANK) {
    if (is_blank(static_cast<unsigned char>(*v))) ++v;
  } else {
    while (is_blank(static_cast<unsigned char>(*v))) ++v;
  }
  *value = v;
  if (*v == '\0' && !is_base64) {
    *value_length = 0;
    debug_text(DIRCLIENT_DEBUG_CONFIG, "parse_line missing value- setting length=0\n");
    return LDIF_LINE_EMPTY_VALUE;
  }

  if (white_space_mode == LDIF_TRIM_VALUE) {
    while (out > v && is_blank(static_cast<unsigned char>(out[-1]))) --out;
    *out = '\0';
  }

  if (is_base64) {
    const int decoded = decode_base64(v, *type);
    if (decoded < 0) return LDIF_LINE_BAD;
    *value_length = decoded;
  } else {
    *value_length = static_cast<int>(out - v);
  }
  return LDIF_LINE_OK;
}

int parse_line(char* line, char** type, char** value, int* value_length, int white_space_mode,
               int* url) {
  return parse_line(line, type, value, value_length, white_space_mode, url, nullptr);
}

void put_base64(char** out, const unsigned char* bytes, const unsigned char* end, int* column) {
  char* p = *out;
  char group[4];
  auto emit = [&](int count) {
    for (int k = 0; k < count; ++k) {
      if (*column > kFoldColumn) {
        *p++ = '\n';
        *p++ = ' ';
        *column = 1;
      }
      *p++ = group[k];
      ++*column;
    }
  };
  while (end - bytes >= 3) {
    const unsigned bits =
        (static_cast<unsigned>(bytes[0]) << 16) | (static_cast<unsigned>(bytes[1]) << 8) | bytes[2];
    group[0] = kAlphabet[(bits >> 18) & 0x3F];
    group[1] = kAlphabet[(bits >> 12) & 0x3F];
    group[2] = kAlphabet[(bits >> 6) & 0x3F];
    group[3] = kAlphabet[bits & 0x3F];
    if (*column + 4 <= kFoldColumn + 1) {  // no fold inside this group
      std::memcpy(p, group, 4);
      p += 4;
      *column += 4;
    } else {
      emit(4);
    }
    bytes += 3;
  }
  if (end - bytes > 0) {
    const bool two = end - bytes == 2;
    const unsigned bits =
        (static_cast<unsigned>(bytes[0]) << 16) | (two ? static_cast<unsigned>(bytes[1]) << 8 : 0);
    group[0] = kAlphabet[(bits >> 18) & 0x3F];
    group[1] = kAlphabet[(bits >> 12) & 0x3F];
    group[2] = two ? kAlphabet[(bits >> 6) & 0x3F] : '=';
    group[3] = '=';
    emit(4);
  }
  *out = p;
}

void put_ldif_line(char** out, const char* type, const char* value, std::size_t length) {
  const std::size_t tlen = type_length(type);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(value);
  if (!all_safe(bytes, length)) {
    put_base64_line(out, type, tlen, bytes, length);
    return;
  }
  char* p = put_type(*out, type, tlen);
  *p++ = ':';
  *p++ = ' ';
  int column = static_cast<int>(tlen) + 1;
  p = put_folded(p, bytes, length, &column);
  *p++ = '\n';
  *out = p;
}

void put_ldif_line_raw(char** out, const char* type, const char* display,
                       std::size_t display_length, const char* raw, std::size_t raw_length) {
  if (raw != nullptr) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(raw);
    if (display == raw || !all_safe(bytes, raw_length)) {
      put_base64_line(out, type, type_length(type), bytes, raw_length);
      return;
    }
  }
  if (display != nullptr)
    put_ldif_line(out, type, display, display_length);
  else
    put_ldif_line(out, type, raw != nullptr ? raw : "", raw != nullptr ? raw_length : 0);
}

std::size_t ldif_line_size(std::size_t type_length, std::size_t value_length) {
  const std::size_t encoded = 4 * ((value_length + 2) / 3);
  const std::size_t widest = encoded > value_length ? encoded : value_length;
  const std::size_t columns = type_length + 3 + widest;
  const std::size_t folds = columns / (kFoldColumn - 1) + 1;
  return columns + 2 * folds + 2;  // line feed and terminating zero
}

char* make_ldif_line(const char* type, const char* value, std::size_t length) {
  char* line = static_cast<char*>(std::malloc(ldif_line_size(type_length(type), length)));
  if (line == nullptr) return nullptr;
  char* p = line;
  put_ldif_line(&p, type, value, length);
  *p = '\0';
  return line;
}

char* make_ldif_line_raw(const char* type, const char* display, std::size_t display_length,
                         const char* raw, std::size_t raw_length) {
  const std::size_t longest = display_length > raw_length ? display_length : raw_length;
  char* line = static_cast<char*>(std::malloc(ldif_line_size(type_length(type), longest)));
  if (line == nullptr) return nullptr;
  char* p = line;
  put_ldif_line_raw(&p, type, display, display_length, raw, raw_length);
  *p = '\0';
  return line;
}
