/*
 * Turns a password into a framed printable text and back, behind four C entry points. Encoding
 * lays out a version byte, the text XORed with a keystream and a four-byte check word, then writes
 * these as base64 between the frame signs. Decoding undoes the steps in reverse and accepts a text
 * only when each of them fits. Both directions must agree on keystream, check word and byte order,
 * or values already stored stop decoding.
 */
#include "stashutil.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr unsigned char kVersion = 0x5A;
constexpr const char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The keystream that obscures the text; deterministic, so a stored value is stable.
struct Keystream {
  uint32_t state;
  // The seed depends only on the text's length, so decode can rebuild it from the byte count.
  explicit Keystream(size_t length) : state(0x9E3779B9u ^ static_cast<uint32_t>(length * 2654435761u)) {
    // A xorshift state of zero stays zero for good, and the text would then pass through
    // unchanged.
    if (state == 0) state = 0x6D2B79F5u;
  }
  unsigned char next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<unsigned char>(state >> 24);
  }
};

// A 32-bit FNV-1a hash over the version byte, the clear text and a closing byte.
uint32_t check_word(const unsigned char* clear, size_t n) {
  uint32_t h = 2166136261u;
  auto mix = [&](unsigned char c) {
    h ^= c;
    h *= 16777619u;
  };
  mix(kVersion);
  for (size_t i = 0; i < n; ++i) mix(clear[i]);
  mix(0xA5);
  return h;
}

uint32_t check_word(const std::string& clear) {
  return check_word(reinterpret_cast<const unsigned char*>(clear.data()), clear.size());
}

std::string base64_encode(const std::string& in) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) |
                 uint8_t(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One byte left over gives two digits and two padding signs: for "A" (0x41) n is 0x410000, both
  // digits are 16, and the result is QQ==.
  if (i + 1 == in.size()) {
    uint32_t n = uint32_t(uint8_t(in[i])) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Decodes size base64 digits at in into out (room for size / 4 * 3 bytes); n is the count.
bool base64_decode(const char* in, size_t size, unsigned char* out, size_t& n) {
  // Filled once, on the first call. '=' keeps -1, so misplaced padding is refused like a foreign
  // character.
  static const signed char* const digit = [] {
    static signed char table[256];
    for (int i = 0; i < 256; ++i) table[i] = -1;
    for (int i = 0; i < 64; ++i) table[uint8_t(kAlphabet[i])] = static_cast<signed char>(i);
    return table;
  }();
  if (size == 0 || size % 4 != 0) return false;
  n = 0;
  for (size_t i = 0; i < size; i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      // Padding may stand only in the last two places of the last group, with no digit after it:
      // QQ== passes, QQ=A fails.
      if (c == '=' && i + 4 == size && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (pad > 0 || (v[k] = digit[uint8_t(c)]) < 0) {
        return false;
      }
    }
    uint32_t bits = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | v[3];
    out[n++] = uint8_t(bits >> 16);
    if (pad < 2) out[n++] = uint8_t((bits >> 8) & 0xFF);
    if (pad < 1) out[n++] = uint8_t(bits & 0xFF);
  }
  return true;
}

char* copy_out(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p != nullptr) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

void wipe(std::string& s) {
  // Stores through a volatile pointer are not optimised away, even though the text is dropped
  // right after.
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// True when text is an encoded password; its clear text then goes to *clear unless that
// is null. The work area is on the stack for the passwords of any configuration, and
// wiped before it goes.
bool decode(const char* text, std::string* clear) {
  size_t len = std::strlen(text);
  if (len < 2 || text[0] != '>' || text[len - 1] != '<') return false;
  const size_t size = len - 2;
  if (size == 0 || size % 4 != 0) return false;
  const size_t room = size / 4 * 3;
  unsigned char small[256];
  std::unique_ptr<unsigned char[]> large;
  unsigned char* raw = small;
  // The stack area is enough for 340 digits, that is 255 bytes or a password of 250 bytes.
  if (room > sizeof small) {
    large.reset(new unsigned char[room]);
    raw = large.get();
  }
  // Declared after large, so it is destroyed first and wipes a heap block before that is freed. It
  // also covers every return below.
  struct Wiper {
    unsigned char* bytes;
    size_t size;
    ~Wiper() {
      volatile unsigned char* p = bytes;
      for (size_t i = 0; i < size; ++i) p[i] = 0;
    }
  } wiper{raw, room};
  size_t got = 0;
  if (!base64_decode(text + 1, size, raw, got)) return false;
  // The version byte and the four check bytes must be there; an encoded empty password has exactly
  // these five.
  if (got < 5 || raw[0] != kVersion) return false;
  const size_t n = got - 5;
  unsigned char* plain = raw + 1;
  uint32_t stored = (uint32_t(raw[n + 1]) << 24) | (uint32_t(raw[n + 2]) << 16) |
                    (uint32_t(raw[n + 3]) << 8) | raw[n + 4];
  Keystream ks(n);
  for (size_t i = 0; i < n; ++i) plain[i] = uint8_t(plain[i] ^ ks.next());
  // A zero byte inside would cut the result short as a C string, so it is refused too.
  if (stored != check_word(plain, n) || std::memchr(plain, '\0', n) != nullptr) return false;
  if (clear != nullptr) clear->assign(reinterpret_cast<const char*>(plain), n);
  return true;
}

}  // namespace

extern "C" int _slapd_utils_encode_buffer(const char* clear, char** encoded) {
  if (encoded == nullptr) return STASH_PARAM_ERROR;
  *encoded = nullptr;
  if (clear == nullptr) return STASH_PARAM_ERROR;
  std::string text(clear);
  std::string raw(1, char(kVersion));
  Keystream ks(text.size());
  // XOR is its own inverse: decode applies the same keystream to get the text back.
  for (unsigned char c : text) raw += char(c ^ ks.next());
  uint32_t check = check_word(text);
  // High byte first, as decode reads it. A 7-byte password makes 12 bytes here, so 16 digits and
  // 18 characters with the frame.
  raw += char(check >> 24);
  raw += char((check >> 16) & 0xFF);
  raw += char((check >> 8) & 0xFF);
  raw += char(check & 0xFF);
  std::string framed = ">" + base64_encode(raw) + "<";
  wipe(text);
  *encoded = copy_out(framed);
  return *encoded != nullptr ? STASH_OK : STASH_NO_MEMORY;
}

extern "C" int _slapd_utils_decode_buffer(const char* encoded, char** clear) {
  if (clear == nullptr) return STASH_PARAM_ERROR;
  *clear = nullptr;
  if (encoded == nullptr) return STASH_PARAM_ERROR;
  std::string text;
  // An encoded empty password goes on and yields an empty string, which differs from the null
  // given here.
  if (!decode(encoded, &text)) return STASH_OK;
  *clear = copy_out(text);
  wipe(text);
  return *clear != nullptr ? STASH_OK : STASH_NO_MEMORY;
}

// The wipe ends at the first zero byte, which is the real end: neither the base64 text nor a
// decoded password has one inside.
extern "C" void _slapd_utils_free_buffer(char* buffer) {
  if (buffer == nullptr) return;
  volatile char* p = buffer;
  while (*p != '\0') *p++ = 0;
  std::free(buffer);
}

extern "C" int stash_is_encoded(const char* text) {
  if (text == nullptr) return 0;
  return decode(text, nullptr) ? 1 : 0;
}
