// Texts across the Java native interface. The interface's own byte form ("modified
// UTF-8") turns a character beyond U+FFFF into two 3-byte surrogates and cannot take real
// 4-byte UTF-8 back, so strings are read and made as UTF-16 and converted here.
#pragma once

#include <jni.h>

#include <optional>
#include <string>

namespace lda::setup {

// The string as UTF-8; nullopt for a null reference or a string holding a NUL or an
// unpaired surrogate.
std::optional<std::string> utf8_of(JNIEnv* env, jstring text);

// A new Java string; null when text is not well-formed UTF-8 or memory is short (a Java
// exception is then pending).
jstring java_string(JNIEnv* env, const std::string& text);

// Overwrites a string that held a secret before it is freed.
void wipe(std::string& secret);

}  // namespace lda::setup
