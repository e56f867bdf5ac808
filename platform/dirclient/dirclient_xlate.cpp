/*
 * Converts text to UTF-8 through a single iconv handle kept for the whole process, which has to be
 * set before the first conversion.
 */
#include "dirclient_xlate.h"

#include <iconv.h>

#include <cerrno>

namespace {

constexpr int kParamError = 89;
constexpr int kDecodingError = 84;
constexpr int kNoMemory = 90;
const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

iconv_t& converter() {
  static iconv_t handle = kNoConverter;
  return handle;
}

}  // namespace

extern "C" int ldap_set_iconv_local_codepage(const char* codeset) {
  if (codeset == nullptr || *codeset == '\0') return kParamError;
  // Opened before the old converter is closed, so an unknown code set leaves the earlier one in
  // use.
  iconv_t opened = iconv_open("UTF-8", codeset);
  if (opened == kNoConverter) return kParamError;
  if (converter() != kNoConverter) iconv_close(converter());
  converter() = opened;
  return 0;
}

extern "C" int ldap_xlate_local_to_utf8(const char* input, size_t* input_length, char* output,
                                        size_t* output_left) {
  if (converter() == kNoConverter || input == nullptr || input_length == nullptr ||
      output == nullptr || output_left == nullptr)
    return kParamError;
  iconv(converter(), nullptr, nullptr, nullptr, nullptr);  // a fresh shift state
  char* in = const_cast<char*>(input);
  // iconv advances local copies of the pointers, so the caller learns the written size from the
  // counts: the ISO-8859-1 byte E9 with 10 bytes of room leaves *input_length at 0 and
  // *output_left at 8.
  if (iconv(converter(), &in, input_length, &output, output_left) == static_cast<size_t>(-1))
    return errno == E2BIG ? kNoMemory : kDecodingError;
  // Stateful code sets end in their initial shift state.
  if (iconv(converter(), nullptr, nullptr, &output, output_left) == static_cast<size_t>(-1))
    return kNoMemory;
  return 0;
}
