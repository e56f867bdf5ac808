// The text helpers of srvadmin that need no server: time formatting and the conversion of
// the server tools' output for a page.
#include "srvadmin_buffer.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "srvadmin.h"

namespace {

struct IconvCloser {
  void operator()(iconv_t cd) const { iconv_close(cd); }
};

// Whether text is well-formed UTF-8: the tools' output in a UTF-8 (or plain C) locale is
// copied once it passes this.
bool is_utf8(const char* text) {
  // iconv from UTF-8 to UTF-8 rejects exactly the ill-formed sequences.
  iconv_t cd = iconv_open("UTF-8", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::unique_ptr<void, IconvCloser> guard(cd);
  std::string in(text);
  std::string out(in.size() * 4 + 4, '\0');
  char* inp = in.data();
  size_t inleft = in.size();
  char* outp = out.data();
  size_t outleft = out.size();
  return iconv(cd, &inp, &inleft, &outp, &outleft) != static_cast<size_t>(-1);
}

}  // namespace

extern "C" {

int slapd_strftime(char* buffer, size_t size, const char* format, time_t when) {
  if (buffer == nullptr || size == 0 || format == nullptr) return SLAPD_PARAM_ERROR;
  buffer[0] = '\0';
  if (format[0] == '\0') return SLAPD_SUCCESS;
  struct tm local {};
  if (localtime_r(&when, &local) == nullptr) return SLAPD_FAILED;
  if (strftime(buffer, size, format, &local) == 0) {
    buffer[0] = '\0';  // too long (or a format that yields nothing, which counts alike)
    return SLAPD_TOO_LONG;
  }
  return SLAPD_SUCCESS;
}

int slapd_iconv(const char* line, char* buffer, size_t size) {
  if (line == nullptr || buffer == nullptr || size == 0) return SLAPD_PARAM_ERROR;
  buffer[0] = '\0';
  const char* codeset = nl_langinfo(CODESET);
  // A process that never chose a locale reports ASCII; the tools write UTF-8 then.
  bool utf8 = codeset == nullptr || std::strcmp(codeset, "UTF-8") == 0 ||
              std::strcmp(codeset, "ANSI_X3.4-1968") == 0;
  if (utf8) {
    size_t length = std::strlen(line);
    if (!is_utf8(line)) return SLAPD_PARAM_ERROR;
    if (length >= size) return SLAPD_TOO_LONG;
    std::memcpy(buffer, line, length + 1);
    return SLAPD_SUCCESS;
  }
  iconv_t cd = iconv_open("UTF-8", codeset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return SLAPD_FAILED;
  std::unique_ptr<void, IconvCloser> guard(cd);
  std::string in(line);
  char* inp = in.data();
  size_t inleft = in.size();
  char* outp = buffer;
  size_t outleft = size - 1;
  if (iconv(cd, &inp, &inleft, &outp, &outleft) == static_cast<size_t>(-1)) {
    int failure = errno;
    buffer[0] = '\0';
    return failure == E2BIG ? SLAPD_TOO_LONG : SLAPD_PARAM_ERROR;
  }
  *outp = '\0';
  return SLAPD_SUCCESS;
}

const char* const* slapd_get_reserved_dns(void) {
  static const char* const kReserved[] = {"cn=localhost", "cn=schema", "cn=monitor",
                                          "cn=configuration", nullptr};
  return kReserved;
}

}  // extern "C"

namespace srvadmin {

int copy_out(const std::string& value, char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return SLAPD_PARAM_ERROR;
  if (value.size() >= size) {
    buffer[0] = '\0';
    return SLAPD_TOO_LONG;
  }
  std::memcpy(buffer, value.c_str(), value.size() + 1);
  return SLAPD_SUCCESS;
}

}  // namespace srvadmin
