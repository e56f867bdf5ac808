// printf into a std::string, for the loader's fixed texts (script lines, status-file lines).
#ifndef LDA_MASSLOAD_FORMAT_TEXT_H
#define LDA_MASSLOAD_FORMAT_TEXT_H

#include <string>

namespace lda::massload {

std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace lda::massload

#endif
