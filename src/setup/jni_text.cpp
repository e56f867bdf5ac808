/*
 * Converts between Java strings and UTF-8 by way of UTF-16; the intermediate copy made while
 * reading a Java string is overwritten, since that string may be a password.
 */
#include "jni_text.h"

#include <string.h>

#include "utf16.h"

namespace lda::setup {

std::optional<std::string> utf8_of(JNIEnv* env, jstring text) {
  if (!text) return std::nullopt;
  const jchar* units = env->GetStringChars(text, nullptr);
  if (!units) return std::nullopt;
  std::u16string wide(reinterpret_cast<const char16_t*>(units),
                      static_cast<std::size_t>(env->GetStringLength(text)));
  env->ReleaseStringChars(text, units);
  std::optional<std::string> result = utf16_to_utf8(wide);
  ::explicit_bzero(wide.data(), wide.size() * sizeof(char16_t));
  return result;
}

jstring java_string(JNIEnv* env, const std::string& text) {
  std::optional<std::u16string> wide = utf8_to_utf16(text);
  if (!wide) return nullptr;
  return env->NewString(reinterpret_cast<const jchar*>(wide->data()),
                        static_cast<jsize>(wide->size()));
}

void wipe(std::string& secret) {
  ::explicit_bzero(secret.data(), secret.size());
  // Clearing comes second: it sets the size to 0, after which the overwrite would cover no bytes.
  secret.clear();
}

}  // namespace lda::setup
