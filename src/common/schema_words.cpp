/*
 * Splits the text in one pass from left to right, each branch moving the position past what it
 * consumed.
 */
#include "schema_words.h"

#include <cctype>

namespace lda {

std::vector<std::string> schema_words(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++at;
    } else if (c == '(' || c == ')') {
      out.emplace_back(1, c);
      ++at;
    } else if (c == '\'') {
      std::size_t end = text.find('\'', at + 1);
      // An unclosed quote leaves the position one past the end, which the loop's "<" test still
      // stops; '' gives an empty word.
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(at + 1, end - at - 1));
      at = end + 1;
    } else {
      std::size_t end = at;
      while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) &&
             text[end] != '(' && text[end] != ')' && text[end] != '\'')
        ++end;
      out.push_back(text.substr(at, end - at));
      at = end;
    }
  }
  return out;
}

}  // namespace lda
