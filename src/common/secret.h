// Comparing secrets (passwords, keys) without a timing side channel.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace lda {

// True when a and b are the same bytes. Takes time that depends only on their lengths:
// it walks the longer of the two whole, whatever the first difference.
inline bool secrets_equal(std::string_view a, std::string_view b) {
  const std::size_t length = std::max(a.size(), b.size());
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    difference |= static_cast<unsigned char>(x ^ y);
  }
  return difference == 0;
}

}  // namespace lda
