// Hexadecimal digits, the one codec for %XX in URLs, \XX in DNs and hex settings.
#pragma once

#include <string>

namespace lda {

// The value of one hexadecimal digit (either case); -1 when c is not one.
inline int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends byte as two upper-case hexadecimal digits.
inline void append_hex_byte(std::string& out, unsigned char byte) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0x0F];
}

}  // namespace lda
