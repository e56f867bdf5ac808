// The owner of an iconv conversion descriptor, and whole-text conversion through it.
#pragma once

#include <errno.h>
#include <iconv.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace lda {

struct IconvCloser {
  void operator()(iconv_t handle) const { iconv_close(handle); }
};
using IconvHandle = std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvCloser>;

// A descriptor from `from` to `to`; null when iconv has no such conversion.
inline IconvHandle open_iconv(const char* to, const char* from) {
  iconv_t handle = iconv_open(to, from);
  return IconvHandle(handle == reinterpret_cast<iconv_t>(-1) ? nullptr : handle);
}

// The whole of text converted, or nullopt when a character has no form in the target
// code set or the input is not valid in its own: nothing is dropped or replaced.
inline std::optional<std::string> convert_all(iconv_t handle, std::string_view text) {
  std::string out(text.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(text.data());
  size_t in_left = text.size();
  char* at = out.data();
  size_t out_left = out.size();
  while (in_left > 0) {
    if (iconv(handle, &in, &in_left, &at, &out_left) != static_cast<size_t>(-1)) continue;
    if (errno != E2BIG) return std::nullopt;
    size_t used = static_cast<size_t>(at - out.data());
    out.resize(out.size() * 2);
    at = out.data() + used;
    out_left = out.size() - used;
  }
  if (iconv(handle, nullptr, nullptr, &at, &out_left) == static_cast<size_t>(-1))
    return std::nullopt;
  out.resize(static_cast<size_t>(at - out.data()));
  return out;
}

}  // namespace lda
