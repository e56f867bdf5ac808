// The words of a schema definition ("( 2.5.4.35 NAME 'userPassword' SUP ... )"): "(" and
// ")", quoted texts without their quotes (an unclosed one runs to the end), and the other
// words, split at white space and before parentheses and quotes.
#pragma once

#include <string>
#include <vector>

namespace lda {

std::vector<std::string> schema_words(const std::string& text);

}  // namespace lda
