#include "store_text.h"

namespace {

bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

extern "C" int char_len(const char* text) {
  if (text == nullptr) return -1;
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  if (s[0] == 0) return 0;
  if (s[0] < 0x80) return 1;
  int length = s[0] >= 0xC2 && s[0] <= 0xDF   ? 2
               : s[0] >= 0xE0 && s[0] <= 0xEF ? 3
               : s[0] >= 0xF0 && s[0] <= 0xF4 ? 4
                                              : -1;
  if (length < 0) return -1;
  for (int i = 1; i < length; ++i)
    if (!continuation(s[i])) return -1;
  // Overlong three- and four-byte forms, surrogates, and code points above U+10FFFF.
  if ((s[0] == 0xE0 && s[1] < 0xA0) || (s[0] == 0xED && s[1] >= 0xA0) ||
      (s[0] == 0xF0 && s[1] < 0x90) || (s[0] == 0xF4 && s[1] >= 0x90))
    return -1;
  return length;
}
