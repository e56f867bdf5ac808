#include "store_text.h"

#include <cstdint>
#include <cstring>

namespace {

bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the character at s, whose first byte is 0x80 or above, with at most
// available bytes to read; -1 when it is not a character.
inline int multibyte_length(const unsigned char* s, std::size_t available) {
  int length = s[0] >= 0xC2 && s[0] <= 0xDF   ? 2
               : s[0] >= 0xE0 && s[0] <= 0xEF ? 3
               : s[0] >= 0xF0 && s[0] <= 0xF4 ? 4
                                              : -1;
  if (length < 0 || static_cast<std::size_t>(length) > available) return -1;
  for (int i = 1; i < length; ++i)
    if (!continuation(s[i])) return -1;
  // Overlong three- and four-byte forms, surrogates, and code points above U+10FFFF.
  if ((s[0] == 0xE0 && s[1] < 0xA0) || (s[0] == 0xED && s[1] >= 0xA0) ||
      (s[0] == 0xF0 && s[1] < 0x90) || (s[0] == 0xF4 && s[1] >= 0x90))
    return -1;
  return length;
}

// Whether the eight bytes at s are all ASCII other than NUL.
inline bool eight_plain_bytes(const unsigned char* s) {
  constexpr uint64_t kLow = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  uint64_t word;
  std::memcpy(&word, s, sizeof word);
  return (word & kHigh) == 0 && ((word - kLow) & ~word & kHigh) == 0;
}

// A byte-at-a-time automaton over the sequences char_len accepts. Each state is a shift
// (six bits apart) into the byte's row, whose six bits there are the next state; the
// shifts need not wait on a table read, so mixed text is checked without branches.
enum Utf8State : unsigned {
  kStart,        // between characters
  kFailed,       // not UTF-8, for good
  kLast1,        // one continuation byte left
  kLast2,        // two left
  kLast3,        // three left
  kAfterE0,      // A0-BF, then one more
  kAfterED,      // 80-9F, then one more (no surrogates)
  kAfterF0,      // 90-BF, then two more
  kAfterF4,      // 80-8F, then two more (nothing above U+10FFFF)
  kUtf8States
};

constexpr unsigned next_state(unsigned state, unsigned byte) {
  const bool tail = byte >= 0x80 && byte <= 0xBF;
  switch (state) {
    case kStart:
      if (byte >= 0x01 && byte <= 0x7F) return kStart;
      if (byte >= 0xC2 && byte <= 0xDF) return kLast1;
      if (byte == 0xE0) return kAfterE0;
      if (byte == 0xED) return kAfterED;
      if (byte >= 0xE1 && byte <= 0xEF) return kLast2;
      if (byte == 0xF0) return kAfterF0;
      if (byte >= 0xF1 && byte <= 0xF3) return kLast3;
      if (byte == 0xF4) return kAfterF4;
      return kFailed;
    case kLast1: return tail ? kStart : kFailed;
    case kLast2: return tail ? kLast1 : kFailed;
    case kLast3: return tail ? kLast2 : kFailed;
    case kAfterE0: return byte >= 0xA0 && byte <= 0xBF ? kLast1 : kFailed;
    case kAfterED: return byte >= 0x80 && byte <= 0x9F ? kLast1 : kFailed;
    case kAfterF0: return byte >= 0x90 && byte <= 0xBF ? kLast2 : kFailed;
    case kAfterF4: return byte >= 0x80 && byte <= 0x8F ? kLast2 : kFailed;
    default: return kFailed;
  }
}

struct Utf8Rows {
  uint64_t row[256];
};

constexpr Utf8Rows make_utf8_rows() {
  Utf8Rows rows{};
  for (unsigned byte = 0; byte < 256; ++byte)
    for (unsigned state = 0; state < kUtf8States; ++state)
      rows.row[byte] |= static_cast<uint64_t>(next_state(state, byte) * 6) << (state * 6);
  return rows;
}

constexpr Utf8Rows kUtf8Rows = make_utf8_rows();

}  // namespace

extern "C" int char_len(const char* text) {
  if (text == nullptr) return -1;
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  if (s[0] == 0) return 0;
  if (s[0] < 0x80) return 1;
  // A NUL ends the text, and it is no continuation byte: four bytes can be offered.
  return multibyte_length(s, 4);
}

extern "C" int utf8_valid(const char* text, unsigned long length) {
  if (text == nullptr) return length == 0 ? 1 : 0;
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  uint64_t state = kStart * 6;
  std::size_t at = 0;
  constexpr std::size_t kBlock = 16;
  for (; length - at >= kBlock; at += kBlock) {
    // Plain text between characters passes eight bytes at a time.
    if ((state & 63) == kStart * 6 && eight_plain_bytes(s + at) && eight_plain_bytes(s + at + 8))
      continue;
    for (std::size_t i = 0; i < kBlock; ++i) state = kUtf8Rows.row[s[at + i]] >> (state & 63);
    if ((state & 63) == kFailed * 6) return 0;
  }
  for (; at < length; ++at) state = kUtf8Rows.row[s[at]] >> (state & 63);
  return (state & 63) == kStart * 6 ? 1 : 0;
}

extern "C" int utf8toDB(const char* text, int length, char** out, int* out_length,
                        int* out_is_new) {
  if (out == nullptr) return -1;
  *out = nullptr;
  if (text == nullptr || length < 1) return -1;
  // The terminating NUL is counted in length, and no character may precede it.
  if (utf8_valid(text, static_cast<unsigned long>(length - 1)) == 0) return -1;
  *out = const_cast<char*>(text);
  if (out_length != nullptr) *out_length = length;
  if (out_is_new != nullptr) *out_is_new = 0;
  return 0;
}

extern "C" int xlate_using_utf8toDB(const char* dn, char* out, int out_size, char* trunc,
                                    int* truncated) {
  if (dn == nullptr || out == nullptr || trunc == nullptr || out_size < 1) return -1;
  int cut = -1;
  int at = 0;
  for (;;) {
    int step = char_len(dn + at);
    if (step < 0) return -1;
    if (cut < 0 && (step == 0 || at + step > DN_TRUNC_BYTES)) cut = at;
    if (step == 0) break;
    at += step;
  }
  if (at >= out_size) return -1;
  std::memcpy(out, dn, static_cast<std::size_t>(at) + 1);
  std::memcpy(trunc, dn, static_cast<std::size_t>(cut));
  trunc[cut] = '\0';
  if (truncated != nullptr) *truncated = cut < at ? 1 : 0;
  return 0;
}
