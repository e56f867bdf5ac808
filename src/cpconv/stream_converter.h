// Streaming code-set conversion with iconv, for fromutf8 and toutf8.
//
// The input is read in large blocks, not lines: a character that straddles two blocks is
// carried over to the next one, so block boundaries never show in the output and any line
// length converts. NUL bytes are ordinary characters. Conversion stops at the first input
// that the converter rejects; everything converted before it has been handed to the sink.
// The output is byte for byte what one iconv call over the whole input gives: the fast
// paths for common code sets only replay answers that iconv gave for single characters.
#pragma once

#include <iconv.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace lda::cpconv {

// Where input comes from: fills up to size bytes of buffer and returns how many it read,
// 0 at the end of the input, or -1 with errno set.
using Source = std::function<ssize_t(char* buffer, std::size_t size)>;

// Where output goes: takes all size bytes, or returns false with errno set.
using Sink = std::function<bool(const char* data, std::size_t size)>;

// How a conversion run ended.
struct StreamResult {
  enum Status {
    converted,        // all input converted and written
    invalidInput,     // a character that is malformed or has no mapping in the target
    incompleteInput,  // the input ends inside a multi-byte character
    readFailed,       // the source failed (errorNumber)
    writeFailed,      // the sink failed (errorNumber)
  };
  Status status = converted;
  int errorNumber = 0;            // errno of the failure: EILSEQ, EINVAL, or the I/O error
  std::uint64_t inputOffset = 0;  // bytes of input converted before the failure (0-based)
  std::uint64_t inputLine = 1;    // line of the input at inputOffset (1-based)
};

// Thrown when iconv cannot open a converter between the two code sets; code() is the
// errno (EINVAL for an unknown code set).
class ConverterOpenError : public std::runtime_error {
 public:
  ConverterOpenError(int errorNumber, const std::string& what)
      : std::runtime_error(what), errorNumber_(errorNumber) {}
  int code() const { return errorNumber_; }

 private:
  int errorNumber_;
};

struct IconvCloser {
  void operator()(iconv_t handle) const { iconv_close(handle); }
};
using IconvHandle = std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvCloser>;

// An owned converter from fromCode to toCode, or an empty handle (errno says why) when
// iconv cannot convert between them.
IconvHandle openIconv(const char* toCode, const char* fromCode);

class StreamConverter {
 public:
  static constexpr std::size_t kDefaultBlockSize = 256 * 1024;

  // Opens an iconv converter from fromCode to toCode (names as iconv_open takes them).
  // blockSize is the read size; tests use tiny ones to cut characters at every place.
  StreamConverter(const std::string& toCode, const std::string& fromCode,
                  std::size_t blockSize = kDefaultBlockSize);

  // Converts the whole source into the sink. One converter runs one stream.
  StreamResult run(const Source& source, const Sink& sink);

 private:
  // How characters get converted. Beside plain iconv, conversions to and from UTF-8 have
  // fast paths that only replay what iconv made of each character on its own, and only
  // for characters whose bytes do not depend on their neighbours; whatever they do not
  // know (a malformed or unmappable character) goes to iconv, which reports it.
  enum class Mode {
    iconvOnly,
    utf8ToUtf8,      // runs of ASCII are copied; iconv checks the rest
    fromUtf8Cached,  // characters looked up by code point
    toUtf8Cached,    // characters looked up by their first one or two bytes
  };

  // What iconv makes of one character on its own: length bytes, or, when length is
  // negative, one of the states k* in the .cpp.
  struct CharForm {
    signed char length;
    char bytes[7];
  };

  class Output;  // the output buffer of a run

  static bool replay(const CharForm& form, char*& out);

  // Fast paths: convert from position until a character they cannot take or end, and
  // advance position over what they converted; false when the sink failed.
  bool encodeCached(const char*& position, const char* end, Output& output);
  bool decodeCached(const char*& position, const char* end, Output& output);
  template <typename Quick, typename Step>
  bool fastPath(const char*& position, const char* end, Output& output, Quick quick, Step step);
  CharForm convertCharacter(iconv_t probe, const char* sequence, std::size_t length) const;

  IconvHandle handle_;
  std::size_t blockSize_;
  Mode mode_ = Mode::iconvOnly;
  IconvHandle probe_;                // converts single characters for the tables
  std::vector<CharForm> charForms_;  // by code point below 0x10000 (from UTF-8), or by
                                     // first byte then by first two bytes (to UTF-8)
};

}  // namespace lda::cpconv
