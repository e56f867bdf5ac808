/*
 * Computes an HMAC-MD5 digest with OpenSSL and renders such a 16-byte digest as lowercase hex. The
 * digest buffer needs 16 bytes, the text buffer 33.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "dirclient_plugin.h"

extern "C" void hmac_md5(const unsigned char* text, int text_length, const unsigned char* key,
                         int key_length, unsigned char* digest) {
  static const unsigned char empty[1] = {0};
  // A null pointer or negative length counts as empty input.
  if (text == nullptr || text_length < 0) text = empty, text_length = 0;
  if (key == nullptr || key_length < 0) key = empty, key_length = 0;
  unsigned int length = 0;
  HMAC(EVP_md5(), key, key_length, text, static_cast<size_t>(text_length), digest, &length);
}

extern "C" void pt(char* text, const unsigned char* digest) {
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    text[2 * i] = hex[digest[i] >> 4];
    text[2 * i + 1] = hex[digest[i] & 0x0f];
  }
  text[32] = '\0';
}
