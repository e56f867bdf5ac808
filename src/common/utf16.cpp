/*
 * Turns text between UTF-8 and UTF-16 one character at a time and gives up on the first bad one.
 * Each direction works through a code point value held in a long: decode_utf8 feeds the surrogate
 * split, and the surrogate join feeds encode_utf8. No state outlives a call.
 */
#include "utf16.h"

namespace lda {

namespace {

// Decodes one character at text[i], advancing i; -1 when the bytes there are not a
// well-formed UTF-8 sequence.
long decode_utf8(std::string_view text, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) return text[i++] == '\0' ? -1 : lead;
  int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || i + length > text.size()) return -1;
  // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four.
  long value = lead & (0x7F >> length);
  for (int k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return -1;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr long kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must reach.
  if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return -1;
  i += length;
  return value;
}

void encode_utf8(long value, std::string& out) {
  if (value < 0x80) {
    out += static_cast<char>(value);
    return;
  }
  int length = value < 0x800 ? 2 : value < 0x10000 ? 3 : 4;
  static constexpr unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
  out += static_cast<char>(kLead[length] | (value >> (6 * (length - 1))));
  for (int k = length - 2; k >= 0; --k)
    out += static_cast<char>(0x80 | ((value >> (6 * k)) & 0x3F));
}

}  // namespace

std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    long value = decode_utf8(text, i);
    if (value < 0) return std::nullopt;
    if (value < 0x10000) {
      out += static_cast<char16_t>(value);
    } else {
      // U+1F600 leaves 0xF600, whose upper ten bits give D83D and lower ten DE00.
      value -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (value >> 10));
      out += static_cast<char16_t>(0xDC00 + (value & 0x3FF));
    }
  }
  return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    long unit = text[i];
    if (unit == 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return std::nullopt;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return std::nullopt;
      // The pre-increment consumes the low surrogate, so the loop's own step moves past the pair.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    encode_utf8(unit, out);
  }
  return out;
}

}  // namespace lda
