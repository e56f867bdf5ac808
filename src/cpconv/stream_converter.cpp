#include "stream_converter.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>

namespace lda::cpconv {

IconvHandle openIconv(const char* toCode, const char* fromCode) {
  iconv_t handle = iconv_open(toCode, fromCode);
  return IconvHandle(handle == reinterpret_cast<iconv_t>(-1) ? nullptr : handle);
}

namespace {

// Room kept before each read for the bytes of a character that the previous block cut.
// No code set iconv knows has characters this long; a longer unconverted tail is an error.
constexpr std::size_t kMaxCarry = 64;

// Plain ASCII is copied past the converter only in runs that fill a chunk of this many
// bytes: shorter runs would cost more converter calls than they save.
constexpr std::size_t kAsciiChunk = 16;

// States of a table entry (CharForm), beside a length of 0 to 7 bytes.
constexpr signed char kUnknown = -1;     // not asked yet
constexpr signed char kUnmappable = -2;  // iconv rejects it: iconv must say so in the stream
constexpr signed char kNotAlone = -3;    // its bytes depend on what stands around it
constexpr signed char kLonger = -4;      // the start of a longer character

// The longest character of any code set, in bytes, that the tables take.
constexpr std::size_t kMaxCharLength = 4;

// Where the tables of the conversion to UTF-8 begin in charForms_.
constexpr std::size_t kFirstByteTable = 0;
constexpr std::size_t kTwoByteTable = 256;

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

bool isUtf8Name(const std::string& name) {
  std::string folded;
  for (char c : name) {
    if (c != '-' && c != '_')
      folded += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return folded == "UTF8";
}

// Converts in on its own, from the initial state. Returns 0 when its bytes came at once
// and left the converter in its initial state (nothing held back to join with what
// follows, no shift to undo): then those bytes stand for in anywhere in a stream. Returns
// iconv's errno when it fails, and -1 when the bytes depend on what follows.
int convertAlone(iconv_t handle, const char* in, std::size_t size, std::string& out) {
  iconv(handle, nullptr, nullptr, nullptr, nullptr);
  char buffer[1024];
  char* inPtr = const_cast<char*>(in);
  std::size_t inLeft = size;
  char* outPtr = buffer;
  std::size_t outLeft = sizeof buffer;
  if (iconv(handle, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<std::size_t>(-1)) {
    return errno;
  }
  out.assign(buffer, static_cast<std::size_t>(outPtr - buffer));
  char* tailStart = outPtr;
  if (iconv(handle, nullptr, nullptr, &outPtr, &outLeft) == static_cast<std::size_t>(-1) ||
      outPtr != tailStart) {
    return -1;
  }
  return 0;
}

std::string asciiBytes() {
  std::string ascii(128, '\0');
  for (std::size_t byte = 0; byte < ascii.size(); ++byte) ascii[byte] = static_cast<char>(byte);
  return ascii;
}

// True when the converter from `from` to `to` turns the ASCII characters into the same
// bytes, alone (see convertAlone): the condition for copying ASCII past the converter and
// for the character tables.
bool keepsAscii(const char* to, const char* from) {
  IconvHandle probe = openIconv(to, from);
  if (!probe) return false;
  const std::string ascii = asciiBytes();
  std::string out;
  return convertAlone(probe.get(), ascii.data(), ascii.size(), out) == 0 && out == ascii;
}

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

// The number of ASCII bytes at the start of the eight bytes in word, of which one at
// least is not ASCII.
inline std::size_t leadingAscii(std::uint64_t word) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(word & kHighBits)) / 8;
  } else {
    return static_cast<std::size_t>(std::countl_zero(word & kHighBits)) / 8;
  }
}

// The length a UTF-8 sequence with this first byte claims; 1 for a byte that starts none.
std::size_t utf8SequenceLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

bool isContinuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The number of line ends in [p, end), sixteen bytes at a time: it runs over every byte
// of the input, only so that an error can name its line.
std::uint64_t countLines(const char* p, const char* end) {
  using Bytes = unsigned char __attribute__((vector_size(16)));
  std::uint64_t lines = 0;
  while (end - p >= 16) {
    // Each lane counts the line ends at its place, up to 255 of them.
    Bytes lanes{};
    for (int block = 0; block < 255 && end - p >= 16; ++block, p += 16) {
      Bytes bytes;
      std::memcpy(&bytes, p, sizeof bytes);
      lanes -= reinterpret_cast<Bytes>(bytes == '\n');  // -1 where a line ends
    }
    for (int lane = 0; lane < 16; ++lane) lines += lanes[lane];
  }
  for (; p < end; ++p) lines += *p == '\n';
  return lines;
}

}  // namespace

// The output side of a run: a buffer handed to the sink whenever it fills.
class StreamConverter::Output {
 public:
  // The buffer is not cleared: a run on a small input touches only what it writes.
  Output(const Sink& sink, std::size_t capacity)
      : sink_(sink), buffer_(new char[capacity]), capacity_(capacity) {}

  char* position() { return buffer_.get() + used_; }
  std::size_t space() const { return capacity_ - used_; }
  void advanceTo(const char* p) { used_ = static_cast<std::size_t>(p - buffer_.get()); }

  // Makes room for at least size bytes.
  bool reserve(std::size_t size) { return space() >= size || flush(); }

  bool append(const char* data, std::size_t size) {
    while (size > 0) {
      if (!reserve(1)) return false;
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
    if (!sink_(buffer_.get(), used_)) return false;
    used_ = 0;
    return true;
  }

 private:
  const Sink& sink_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_;
  std::size_t used_ = 0;
};

StreamConverter::StreamConverter(const std::string& toCode, const std::string& fromCode,
                                 std::size_t blockSize)
    : blockSize_(std::max<std::size_t>(blockSize, 1)) {
  handle_ = openIconv(toCode.c_str(), fromCode.c_str());
  if (!handle_) {
    int error = errno;
    throw ConverterOpenError(error, std::strerror(error));
  }

  const bool fromUtf8 = isUtf8Name(fromCode);
  const bool toUtf8 = isUtf8Name(toCode);
  if (fromUtf8 && toUtf8) {
    mode_ = Mode::utf8ToUtf8;
    return;
  }
  if ((!fromUtf8 && !toUtf8) || !keepsAscii(toCode.c_str(), fromCode.c_str())) return;
  probe_ = openIconv(toCode.c_str(), fromCode.c_str());
  if (!probe_) return;
  if (fromUtf8) {
    mode_ = Mode::fromUtf8Cached;
    charForms_.assign(0x10000, CharForm{kUnknown, {}});
  } else {
    mode_ = Mode::toUtf8Cached;
    charForms_.assign(kTwoByteTable + 0x10000, CharForm{kUnknown, {}});
    for (int byte = 0x80; byte < 0x100; ++byte) {
      char lead = static_cast<char>(byte);
      charForms_[kFirstByteTable + byte] = convertCharacter(probe_.get(), &lead, 1);
    }
    // keepsAscii said that ASCII stands for itself, so the table can say so too: the
    // quick step then takes mixed text without asking which kind each byte is.
    for (int byte = 0; byte < 0x80; ++byte)
      charForms_[kFirstByteTable + byte] = CharForm{1, {static_cast<char>(byte)}};
  }
}

// What iconv makes of one character on its own: its bytes when they may stand for it
// anywhere in a stream (see convertAlone), or why not.
StreamConverter::CharForm StreamConverter::convertCharacter(iconv_t probe, const char* sequence,
                                                            std::size_t length) const {
  CharForm form{kNotAlone, {}};
  std::string out;
  int result = convertAlone(probe, sequence, length, out);
  if (result == EILSEQ) {
    form.length = kUnmappable;
  } else if (result == EINVAL) {
    form.length = kLonger;
  } else if (result == 0 && out.size() <= sizeof form.bytes) {
    form.length = static_cast<signed char>(out.size());
    out.copy(form.bytes, out.size());
  }
  return form;
}

// Writes the bytes of a known table entry at out (eight bytes: out has room for them)
// and moves out past them; false, writing nothing, for an entry of another state.
inline bool StreamConverter::replay(const CharForm& form, char*& out) {
  static_assert(sizeof(CharForm) == 8 && offsetof(CharForm, bytes) == 1);
  if constexpr (std::endian::native == std::endian::little) {
    // One load: the length is the low byte and the bytes follow.
    std::uint64_t entry;
    std::memcpy(&entry, &form, sizeof entry);
    const auto length = static_cast<signed char>(entry & 0xFF);
    if (length < 0) return false;
    entry >>= 8;
    std::memcpy(out, &entry, sizeof entry);
    out += length;
  } else {
    if (form.length < 0) return false;
    std::memcpy(out, form.bytes, sizeof form.bytes);
    out += form.length;
  }
  return true;
}

// Runs a fast path over [position, end): ASCII is copied here, eight bytes at a time and
// up to the first other byte of eight at once, so that text where ASCII and other
// characters alternate does not wait on a mispredicted branch per byte. Then quick(p,
// out) may convert the characters that begin in the eight bytes at p by table, stopping
// before the first one it does not take, and returns how many bytes it converted; else
// step(p, out) writes the bytes of the character at p and returns its length, or 0 to
// stop before it.
template <typename Quick, typename Step>
bool StreamConverter::fastPath(const char*& position, const char* end, Output& output, Quick quick,
                               Step step) {
  // A local copy: through the reference, every write to the output would reload it.
  const char* p = position;
  bool stopped = false;
  while (p < end && !stopped) {
    if (!output.reserve(256)) {
      position = p;
      return false;
    }
    // A character takes at least one byte and becomes at most seven.
    const char* stop = p + std::min(static_cast<std::size_t>(end - p), output.space() / 8);
    char* out = output.position();
    while (p < stop) {
      // Far enough from stop for the characters that begin in eight bytes.
      if (stop - p >= 8 * static_cast<std::ptrdiff_t>(kMaxCharLength)) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        std::memcpy(out, p, 8);
        if ((word & kHighBits) == 0) {
          p += 8;
          out += 8;
          continue;
        }
        // The ASCII before the first other byte is copied already: step over it at once
        // rather than byte by byte, where ASCII and other characters alternate.
        const std::size_t plain = leadingAscii(word);
        p += plain;
        out += plain;
        if (const std::size_t length = quick(p, out); length != 0) {
          p += length;
          continue;
        }
      }
      if (static_cast<unsigned char>(*p) < 0x80) {
        *out++ = *p++;
        continue;
      }
      std::size_t length = step(p, out);
      if (length == 0) {
        stopped = true;
        break;
      }
      p += length;
    }
    output.advanceTo(out);
  }
  position = p;
  return true;
}

bool StreamConverter::encodeCached(const char*& position, const char* end, Output& output) {
  iconv_t probe = probe_.get();
  // A two-byte character whose entry is known (at least kMaxCharLength bytes follow p),
  // with none of the step's other cases to tell apart.
  const CharForm* forms = charForms_.data();
  auto quick = [forms](const char* p, char*& out) -> std::size_t {
    const unsigned lead = static_cast<unsigned char>(p[0]);
    const unsigned next = static_cast<unsigned char>(p[1]);
    if (lead - 0xC2 > 0xDF - 0xC2 || (next & 0xC0) != 0x80) return 0;
    return replay(forms[(lead & 0x1F) << 6 | (next & 0x3F)], out) ? 2 : 0;
  };
  return fastPath(position, end, output, quick, [&, end](const char* p, char*& out) -> std::size_t {
    // Only the shortest form of a character is looked up, so each entry stands for
    // exactly one byte sequence; anything else goes to iconv.
    auto byte = [p](std::size_t i) {
      return static_cast<unsigned>(static_cast<unsigned char>(p[i]));
    };
    unsigned lead = byte(0);
    std::size_t length = 0;
    unsigned codePoint = 0;
    if (lead >= 0xC2 && lead <= 0xDF && p + 1 < end && isContinuation(p[1])) {
      length = 2;
      codePoint = (lead & 0x1F) << 6 | (byte(1) & 0x3F);
    } else if (lead >= 0xE0 && lead <= 0xEF && p + 2 < end && isContinuation(p[1]) &&
               isContinuation(p[2])) {
      codePoint = (lead & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
      length = codePoint >= 0x800 ? 3 : 0;
    } else if (lead >= 0xF0 && lead <= 0xF4 && p + 3 < end && isContinuation(p[1]) &&
               isContinuation(p[2]) && isContinuation(p[3])) {
      codePoint =
          (lead & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
      length = codePoint >= 0x10000 && codePoint <= 0x10FFFF ? 4 : 0;
    }
    CharForm alone{kUnmappable, {}};
    const CharForm* form = &alone;
    if (length == 4) {
      alone = convertCharacter(probe, p, length);  // rare enough to ask each time
    } else if (length != 0) {
      form = &charForms_[codePoint];
      if (form->length == kUnknown) charForms_[codePoint] = convertCharacter(probe, p, length);
    }
    if (form->length < 0) {
      // iconv takes it from here: it reports a bad character, and converts the rest of
      // the stream itself when characters depend on their neighbours.
      if (form->length != kUnmappable) mode_ = Mode::iconvOnly;
      return 0;
    }
    std::memcpy(out, form->bytes, sizeof form->bytes);
    out += form->length;
    return length;
  });
}

bool StreamConverter::decodeCached(const char*& position, const char* end, Output& output) {
  iconv_t probe = probe_.get();
  const CharForm* firstBytes = charForms_.data() + kFirstByteTable;
  // Characters of one byte whose entry is known, up to the first other one.
  auto quick = [firstBytes](const char* p, char*& out) -> std::size_t {
    for (std::size_t i = 0; i < 8; ++i)
      if (!replay(firstBytes[static_cast<unsigned char>(p[i])], out)) return i;
    return 8;
  };
  return fastPath(position, end, output, quick, [&, end](const char* p, char*& out) -> std::size_t {
    // A character is found by its first byte, then by its first two; longer ones are
    // asked each time.
    auto lead = static_cast<unsigned char>(*p);
    const CharForm* form = &charForms_[kFirstByteTable + lead];
    CharForm longer{kUnknown, {}};
    std::size_t length = 1;
    while (form->length == kLonger && length < kMaxCharLength && p + length < end) {
      ++length;
      if (length == 2) {
        CharForm& entry =
            charForms_[kTwoByteTable + (lead << 8 | static_cast<unsigned char>(p[1]))];
        if (entry.length == kUnknown) entry = convertCharacter(probe, p, length);
        form = &entry;
      } else {
        longer = convertCharacter(probe, p, length);
        form = &longer;
      }
    }
    if (form->length < 0) {
      // iconv takes it from here: it reports a bad character, leaves one cut by the
      // block's end for the next block, and converts the rest of the stream itself when
      // characters depend on their neighbours or are longer than the tables know.
      bool cut = form->length == kLonger && p + length == end;
      if (form->length != kUnmappable && !cut) mode_ = Mode::iconvOnly;
      return 0;
    }
    std::memcpy(out, form->bytes, sizeof form->bytes);
    out += form->length;
    return length;
  });
}

StreamResult StreamConverter::run(const Source& source, const Sink& sink) {
  StreamResult result;
  Output output(sink, std::max<std::size_t>(blockSize_, 4096));
  const std::size_t inputSize = blockSize_ + kMaxCarry;
  const std::unique_ptr<char[]> input(new char[inputSize]);  // not cleared, as the output
  std::size_t carried = 0;  // unconverted bytes at the front of input, cut off by a read
  iconv_t handle = handle_.get();

  // Marks the failure at p (inside input) and counts the lines before it. What was
  // converted before p still goes to the sink.
  auto fail = [&](StreamResult::Status status, int error, const char* p) {
    output.flush();
    result.status = status;
    result.errorNumber = error;
    result.inputOffset += static_cast<std::uint64_t>(p - input.get());
    result.inputLine += static_cast<std::uint64_t>(countLines(input.get(), p));
    return result;
  };
  auto writeFailure = [&]() {
    result.status = StreamResult::writeFailed;
    result.errorNumber = errno;
    return result;
  };

  // Converts [*from, stop) with iconv; on return *from is where conversion stopped.
  // Returns 0, EILSEQ, EINVAL (the stretch ends inside a character), or -1 when the sink
  // failed.
  auto convert = [&](const char** from, const char* stop) -> int {
    char* inPtr = const_cast<char*>(*from);
    std::size_t inLeft = static_cast<std::size_t>(stop - *from);
    while (inLeft > 0) {
      if (!output.reserve(16)) return -1;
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

  // Converts [*p, end) as far as it goes; returns as convert does. EINVAL means that the
  // block's end cut the character at *p.
  auto convertBlock = [&](const char** p, const char* end) -> int {
    int error = 0;
    while (*p < end && error == 0) {
      const char* stop = end;
      switch (mode_) {
        case Mode::iconvOnly:
          return convert(p, end);
        case Mode::utf8ToUtf8: {
          const char* plain = firstNonAscii(*p, end);
          if (!output.append(*p, static_cast<std::size_t>(plain - *p))) return -1;
          *p = plain;
          stop = nextLongAsciiRun(*p, end);
          break;
        }
        case Mode::toUtf8Cached:
          if (!decodeCached(*p, end, output)) return -1;
          if (mode_ == Mode::iconvOnly) continue;
          break;
        case Mode::fromUtf8Cached:
          if (!encodeCached(*p, end, output)) return -1;
          if (mode_ == Mode::iconvOnly) continue;
          if (*p < end) {
            stop = std::min(*p + utf8SequenceLength(static_cast<unsigned char>(**p)), end);
          }
          break;
      }
      // The fast path stopped at a character it does not know; iconv converts it or says
      // what is wrong with it. A stretch that stops before the block's end holds whole
      // characters, so one cut there is malformed, not cut by the read.
      error = convert(p, stop);
      if (error == EINVAL && stop != end) error = EILSEQ;
    }
    return error;
  };

  for (;;) {
    ssize_t got;
    do {
      got = source(input.get() + carried, inputSize - carried);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return fail(StreamResult::readFailed, errno, input.get());
    if (got == 0) break;

    const char* p = input.get();
    const char* end = p + carried + static_cast<std::size_t>(got);
    int error = convertBlock(&p, end);
    if (error < 0) return writeFailure();
    if (error != 0 && error != EINVAL) return fail(StreamResult::invalidInput, error, p);

    // Keep the tail of a character that the read cut for the next block.
    carried = static_cast<std::size_t>(end - p);
    if (carried >= kMaxCarry) return fail(StreamResult::invalidInput, EILSEQ, p);
    result.inputOffset += static_cast<std::uint64_t>(p - input.get());
    result.inputLine += countLines(input.get(), p);
    std::memmove(input.get(), p, carried);
  }

  if (carried > 0) return fail(StreamResult::incompleteInput, EINVAL, input.get());
  // Return a stateful target to its initial state.
  if (!output.reserve(64)) return writeFailure();
  char* outPtr = output.position();
  std::size_t outLeft = output.space();
  iconv(handle, nullptr, nullptr, &outPtr, &outLeft);
  output.advanceTo(outPtr);
  if (!output.flush()) return writeFailure();
  return result;
}

}  // namespace lda::cpconv
