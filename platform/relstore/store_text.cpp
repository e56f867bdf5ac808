#include "store_text.h"

#include <cstring>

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

extern "C" int utf8toDB(const char* text, int length, char** out, int* out_length,
                        int* out_is_new) {
  if (out == nullptr) return -1;
  *out = nullptr;
  if (text == nullptr || length < 1) return -1;
  for (int at = 0; at < length - 1;) {
    int step = char_len(text + at);
    if (step <= 0) return -1;
    at += step;
  }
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
