// Strict conversion between UTF-8 and UTF-16, the form the Java runtime keeps its strings
// in. The runtime's own byte form ("modified UTF-8") writes a character beyond U+FFFF as
// two 3-byte surrogates and cannot read real 4-byte UTF-8, so every text that crosses to
// or from Java goes through these instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lda {

// nullopt when text is not well-formed UTF-8 (overlong forms, surrogates, values above
// U+10FFFF, cut sequences) or holds a NUL: no text is ever cut short or patched.
std::optional<std::u16string> utf8_to_utf16(std::string_view text);

// nullopt when text holds an unpaired surrogate or a NUL.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

}  // namespace lda
