#include "stream_converter.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

namespace lda::cpconv {

namespace {

// Room kept before each read for the bytes of a character that the previous block cut.
// No code set iconv knows has characters this long; a longer unconverted tail is an error.
constexpr std::size_t kMaxCarry = 64;

// Plain ASCII is copied past the converter only in runs that fill a chunk of this many
// bytes: shorter runs would cost more converter calls than they save.
constexpr std::size_t kAsciiChunk = 16;

bool isUtf8Name(const std::string& name) {
  std::string folded;
  for (char c : name) {
    if (c != '-' && c != '_') folded += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return folded == "UTF8";
}

// Converts in as a whole with a fresh state; true when all of it converted.
bool convertWhole(iconv_t handle, const char* in, std::size_t size, std::string& out, int& error) {
  iconv(handle, nullptr, nullptr, nullptr, nullptr);
  char buffer[1024];
  char* inPtr = const_cast<char*>(in);
  std::size_t inLeft = size;
  char* outPtr = buffer;
  std::size_t outLeft = sizeof buffer;
  std::size_t rc = iconv(handle, &inPtr, &inLeft, &outPtr, &outLeft);
  error = rc == static_cast<std::size_t>(-1) ? errno : 0;
  if (error == 0) iconv(handle, nullptr, nullptr, &outPtr, &outLeft);
  out.assign(buffer, static_cast<std::size_t>(outPtr - buffer));
  return error == 0;
}

// True when codeSet is UTF-8, or a single-byte code set in which 0x00-0x7F are ASCII. In
// both, a byte below 0x80 at a character boundary is a whole ASCII character, and the
// byte after a character never continues it: such bytes may bypass the converter.
bool passesAsciiThrough(const std::string& codeSet) {
  if (isUtf8Name(codeSet)) return true;
  iconv_t probe = iconv_open("UTF-8", codeSet.c_str());
  if (probe == reinterpret_cast<iconv_t>(-1)) return false;
  std::unique_ptr<std::remove_pointer_t<iconv_t>, int (*)(iconv_t)> closer(probe, iconv_close);

  std::string ascii(128, '\0');
  for (int byte = 0; byte < 128; ++byte) ascii[static_cast<std::size_t>(byte)] = static_cast<char>(byte);
  std::string out;
  int error = 0;
  if (!convertWhole(probe, ascii.data(), ascii.size(), out, error) || out != ascii) return false;
  // Single-byte: no high byte on its own is the start of a longer character.
  for (int byte = 0x80; byte < 0x100; ++byte) {
    char in = static_cast<char>(byte);
    if (!convertWhole(probe, &in, 1, out, error) && error == EINVAL) return false;
  }
  return true;
}

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// The first byte at or after p that is not ASCII, or end.
const char* firstNonAscii(const char* p, const char* end) {
  while (p + 8 <= end) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if (word & kHighBits) break;
    p += 8;
  }
  while (p < end && static_cast<unsigned char>(*p) < 0x80) ++p;
  return p;
}

// Where the next long run of ASCII begins after p, or end. Runs are found by whole
// kAsciiChunk-byte steps, so every run of twice that length is found and short ones,
// which are not worth leaving the converter for, cost one test per step.
const char* nextLongAsciiRun(const char* p, const char* end) {
  for (const char* chunk = p; chunk + kAsciiChunk <= end; chunk += kAsciiChunk) {
    std::uint64_t first;
    std::uint64_t second;
    std::memcpy(&first, chunk, 8);
    std::memcpy(&second, chunk + 8, 8);
    if (((first | second) & kHighBits) == 0) {
      const char* start = chunk;
      while (start > p && static_cast<unsigned char>(start[-1]) < 0x80) --start;
      return start;
    }
  }
  return end;
}

// The number of line ends in [p, end).
std::uint64_t countLines(const char* p, const char* end) {
  std::uint64_t lines = 0;
  while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p))))) {
    ++lines;
    ++p;
  }
  return lines;
}

// The output side of a run: a buffer handed to the sink whenever it fills.
class Output {
 public:
  Output(const Sink& sink, std::size_t capacity) : sink_(sink), buffer_(capacity) {}

  char* position() { return buffer_.data() + used_; }
  std::size_t space() const { return buffer_.size() - used_; }
  void advanceTo(const char* p) { used_ = static_cast<std::size_t>(p - buffer_.data()); }

  bool append(const char* data, std::size_t size) {
    while (size > 0) {
      if (space() == 0 && !flush()) return false;
      std::size_t n = std::min(size, space());
      std::memcpy(position(), data, n);
      used_ += n;
      data += n;
      size -= n;
    }
    return true;
  }

  bool flush() {
    if (used_ == 0) return true;
    if (!sink_(buffer_.data(), used_)) return false;
    used_ = 0;
    return true;
  }

 private:
  const Sink& sink_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
};

}  // namespace

StreamConverter::StreamConverter(const std::string& toCode, const std::string& fromCode,
                                 std::size_t blockSize)
    : blockSize_(std::max<std::size_t>(blockSize, 1)) {
  iconv_t handle = iconv_open(toCode.c_str(), fromCode.c_str());
  if (handle == reinterpret_cast<iconv_t>(-1)) {
    int error = errno;
    throw ConverterOpenError(error, std::strerror(error));
  }
  handle_.reset(handle);
  asciiPassThrough_ = passesAsciiThrough(fromCode) && passesAsciiThrough(toCode);
}

StreamResult StreamConverter::run(const Source& source, const Sink& sink) {
  StreamResult result;
  Output output(sink, std::max<std::size_t>(blockSize_, 4096));
  std::vector<char> input(blockSize_ + kMaxCarry);
  std::size_t carried = 0;  // unconverted bytes at the front of input, cut off by a read
  iconv_t handle = handle_.get();

  // Marks the failure at p (inside input) and counts the lines before it. What was
  // converted before p still goes to the sink.
  auto fail = [&](StreamResult::Status status, int error, const char* p) {
    output.flush();
    result.status = status;
    result.errorNumber = error;
    result.inputOffset += static_cast<std::uint64_t>(p - input.data());
    result.inputLine += static_cast<std::uint64_t>(countLines(input.data(), p));
    return result;
  };
  auto writeFailure = [&]() {
    result.status = StreamResult::writeFailed;
    result.errorNumber = errno;
    return result;
  };

  // Converts [*from, stop) into the output; on return *from is where conversion stopped.
  // Returns 0, or EILSEQ, or EINVAL when the stretch ends inside a character, or -1 when the
  // sink failed.
  auto convert = [&](const char** from, const char* stop) -> int {
    char* inPtr = const_cast<char*>(*from);
    std::size_t inLeft = static_cast<std::size_t>(stop - *from);
    while (inLeft > 0) {
      if (output.space() < 16 && !output.flush()) return -1;
      char* outPtr = output.position();
      std::size_t outLeft = output.space();
      std::size_t rc = iconv(handle, &inPtr, &inLeft, &outPtr, &outLeft);
      int error = rc == static_cast<std::size_t>(-1) ? errno : 0;
      output.advanceTo(outPtr);
      *from = inPtr;
      if (error == E2BIG) {
        if (!output.flush()) return -1;
        continue;
      }
      if (error != 0) return error;
    }
    return 0;
  };

  for (;;) {
    ssize_t got;
    do {
      got = source(input.data() + carried, input.size() - carried);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return fail(StreamResult::readFailed, errno, input.data());
    if (got == 0) break;

    const char* p = input.data();
    const char* end = p + carried + static_cast<std::size_t>(got);
    int error = 0;
    while (p < end && error == 0) {
      const char* stop = end;
      if (asciiPassThrough_) {
        const char* plain = firstNonAscii(p, end);
        if (!output.append(p, static_cast<std::size_t>(plain - p))) return writeFailure();
        p = plain;
        stop = nextLongAsciiRun(p, end);
      }
      error = convert(&p, stop);
      // A stretch that stops before the block's end stops at a whole character, so a
      // character cut there is malformed, not cut by the read.
      if (error == EINVAL && stop != end) error = EILSEQ;
    }
    if (error < 0) return writeFailure();
    if (error != 0 && error != EINVAL) return fail(StreamResult::invalidInput, error, p);

    // Keep the tail of a character that the read cut for the next block.
    std::size_t consumed = static_cast<std::size_t>(p - input.data());
    carried = static_cast<std::size_t>(end - p);
    if (carried >= kMaxCarry) return fail(StreamResult::invalidInput, EILSEQ, p);
    result.inputOffset += consumed;
    result.inputLine += static_cast<std::uint64_t>(countLines(input.data(), p));
    std::memmove(input.data(), p, carried);
  }

  if (carried > 0) {
    return fail(StreamResult::incompleteInput, EINVAL, input.data());
  }
  // Return a stateful target to its initial state.
  if (output.space() < 64 && !output.flush()) return writeFailure();
  char* outPtr = output.position();
  std::size_t outLeft = output.space();
  iconv(handle, nullptr, nullptr, &outPtr, &outLeft);
  output.advanceTo(outPtr);
  if (!output.flush()) return writeFailure();
  return result;
}

}  // namespace lda::cpconv
