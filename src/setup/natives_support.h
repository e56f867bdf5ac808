// What the natives of the configuration program's classes share: the guard that keeps
// every C++ failure inside the native, and Java strings in and out.
#pragma once

#include <jni.h>

#include <optional>
#include <string>

#include "jni_text.h"

namespace lda::setup {

// Runs body; anything it throws becomes fallback (no exception crosses into Java).
template <typename Result, typename Body>
Result guarded(Result fallback, Body body) noexcept {
  try {
    return body();
  } catch (...) {
    return fallback;
  }
}

// A Java string of text, or the empty string when text cannot be one.
inline jstring java_string_or_empty(JNIEnv* env, const std::string& text) {
  jstring result = java_string(env, text);
  if (result || env->ExceptionCheck()) return result;
  return env->NewStringUTF("");
}

// The result code for a text argument that cannot be passed on whole (a NUL, an unpaired
// surrogate, or a character the local code set lacks).
inline constexpr int kTextRefused = 89;

}  // namespace lda::setup
