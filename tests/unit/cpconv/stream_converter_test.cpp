// The streaming converter behind fromutf8 and toutf8: whatever the read sizes, the output
// must equal one whole-input iconv conversion, and a failure must say where it happened
// and keep everything converted before it.
#include "stream_converter.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace {

using lda::cpconv::StreamConverter;
using lda::cpconv::StreamResult;

// The whole input in one iconv call: what the stream must reproduce.
std::string referenceConvert(const std::string& to, const std::string& from,
                             const std::string& input) {
  // iconv_open takes the target code set first and the source second. This helper, convert() and
  // the StreamConverter constructor all keep that order, so swapped arguments would still compile
  // and convert the wrong way.
  iconv_t handle = iconv_open(to.c_str(), from.c_str());
  EXPECT_NE(handle, reinterpret_cast<iconv_t>(-1));
  // Four bytes of room for each input byte, plus 16 so that empty input still gets a real buffer.
  // One ISO-8859-1 accent becomes two UTF-8 bytes and has 20 to go into.
  std::string out(input.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(input.data());
  std::size_t inLeft = input.size();
  char* outPtr = out.data();
  std::size_t outLeft = out.size();
  // A result other than -1 is a count of irreversible conversions, not an error. No closing call
  // with null input flushes held-back state, so the samples for stateful code sets end in a
  // newline, which leaves nothing pending.
  EXPECT_NE(iconv(handle, &in, &inLeft, &outPtr, &outLeft), static_cast<std::size_t>(-1));
  iconv_close(handle);
  // The length comes from what iconv left unused, not from a search for a NUL, because one sample
  // has NUL bytes that belong to the output.
  out.resize(out.size() - outLeft);
  return out;
}

// Status and output travel together because a failed run is checked for both: where it stopped and
// what it had already written.
struct Converted {
  StreamResult result;
  std::string output;
};

// Feeds input in reads of at most readSize bytes; the sink collects the output.
Converted convert(const std::string& to, const std::string& from, const std::string& input,
                  std::size_t readSize,
                  std::size_t blockSize = StreamConverter::kDefaultBlockSize) {
  // Each run gets a new converter, so no shift state or held-back bytes can pass from one read
  // size to the next.
  StreamConverter converter(to, from, blockSize);
  std::size_t position = 0;
  Converted run;
  run.result = converter.run(
      [&](char* buffer, std::size_t size) -> ssize_t {
        // The smallest of buffer room, read size and remaining input. Ten bytes in reads of 7
        // arrive as 7, 3 and then 0, and the 0 tells the converter that the input has ended.
        // Copying at position == size() is allowed and copies nothing.
        std::size_t n = std::min({size, readSize, input.size() - position});
        input.copy(buffer, n, position);
        position += n;
        return static_cast<ssize_t>(n);
      },
      [&](const char* data, std::size_t size) {
        run.output.append(data, size);
        return true;
      });
  return run;
}

// The first count decides where middle falls. With 4094 letters before it, a two-byte accent takes
// offsets 4094 and 4095, so a first read of 4095 bytes ends between its two halves.
std::string longLine(std::size_t asciiBefore, const std::string& middle, std::size_t asciiAfter) {
  return std::string(asciiBefore, 'a') + middle + std::string(asciiAfter, 'z') + "\n";
}

// Read sizes that cut every character of the samples at every place, and the normal one.
const std::vector<std::size_t> kReadSizes = {1, 2, 3, 5, 7, 4095, 1 << 20};

// The source comes before the target here, the reverse of the argument order of convert() and
// referenceConvert(), so name the fields when passing them on.
struct Sample {
  const char* intent;
  const char* from;
  const char* to;
  std::string input;
};

// Prose where ASCII and accented letters alternate at every step, longer than the stretches
// the converter takes in one go, as UTF-8.
std::string denseAccents(int lines) {
  std::string text;
  // Each round adds exactly one newline, which the fault tests rely on for line numbers. The
  // accents used exist in both ISO-8859-1 and CP1252, so the text can be converted to either and
  // back.
  for (int line = 0; line < lines; ++line)
    text +=
        "\xC3\xA0 l'\xC3\xA9t\xC3\xA9 d\xC3\xA9j\xC3\xA0 na\xC3\xAFve \xC3\x86r\xC3\xB8 "
        "\xC3\xA7"
        "a \xC3\xB1\xC3\xA9\xC3\xA8\xC3\xAA\xC3\xAB\xC3\xAC\xC3\xAD\xC3\xAE\xC3\xAF"
        "\xC3\xB0\xC3\xB1\xC3\xB2\xC3\xB3\xC3\xB4\xC3\xB5\xC3\xB6 x\n";
  return text;
}

std::vector<Sample> samples() {
  // The literal is split before "bing" because a hex escape takes in every hex digit that follows,
  // and b is one. Joined, \xB8b would no longer be a single byte.
  const std::string accents =
      "M\xC3\xBCller, Jos\xC3\xA9 \xC3\x86r\xC3\xB8sk\xC3\xB8"
      "bing 100% na\xC3\xAFve\n";
  // Every input here must convert completely, since the test expects the status converted. The NUL
  // sample passes its length of 6 explicitly; without it the string would end at the first NUL,
  // after one byte.
  return {
      {"empty input", "UTF-8", "ISO-8859-1", ""},
      {"accents between short and long ASCII runs", "UTF-8", "ISO-8859-1",
       accents + longLine(40, accents, 70) + accents},
      {"NUL bytes are characters, not line ends", "UTF-8", "ISO-8859-1",
       std::string("a\0b\xC3\xA9\0", 6) + std::string(40, '\0') + "\n"},
      {"a line far longer than 4095 bytes with an accent across the old cut", "UTF-8", "ISO-8859-1",
       longLine(4094, "\xC3\xA9\xC3\xA8", 9000)},
      {"euro and typographic quotes into the Windows code page", "UTF-8", "CP1252",
       "\xE2\x82\xAC 5 \xE2\x80\x9Cquoted\xE2\x80\x9D " + std::string(50, '-') + "\n"},
      {"dense accents into ISO-8859-1", "UTF-8", "ISO-8859-1", denseAccents(20)},
      {"dense accents back from ISO-8859-1", "ISO-8859-1", "UTF-8",
       referenceConvert("ISO-8859-1", "UTF-8", denseAccents(20))},
      {"dense two-byte characters from EUC-JP between single ASCII letters", "EUC-JP", "UTF-8",
       [] {
         std::string text;
         // Every seventh round adds two bytes and no letter, the others two bytes and an x. That
         // makes 29 short and 171 long pieces, so the characters do not stay at a fixed distance
         // from each other.
         for (int i = 0; i < 200; ++i) text += i % 7 == 0 ? "\x8E\xB1" : "\xC6\xFCx";
         return text + "\n";
       }()},
      {"back from ISO-8859-1: every high byte becomes two", "ISO-8859-1", "UTF-8",
       "M\xFCller \xE9\xE8\xFF" + std::string(64, 'x') + "\xA0\n"},
      {"a code set that joins a letter with the accent after it", "CP1258", "UTF-8",
       "Vie\xF2\xEAt a\xEC " + std::string(40, 'v') + "a\xEC\n"},
      {"a code set that splits a letter from its accent", "UTF-8", "CP1258",
       "Vi\xE1\xBB\x87t " + std::string(40, 'v') + " \xC3\xA1\n"},
      {"Cyrillic from KOI8-R", "KOI8-R", "UTF-8",
       "\xF0\xD2\xC9\xD7\xC5\xD4 " + std::string(40, 'k') + "\xE1\xC2\n"},
      {"Cyrillic into KOI8-R", "UTF-8", "KOI8-R",
       "\xD0\x9F\xD1\x80\xD0\xB8 " + std::string(40, 'k') + "\n"},
      {"plain ASCII as the local code set", "UTF-8", "ANSI_X3.4-1968", "only ascii %s\n"},
      {"multi-byte local code set", "UTF-8", "EUC-JP",
       "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E " + std::string(40, 'j') + " \xE3\x81\x82\n"},
      {"from a code set whose second bytes look like ASCII", "GB18030", "UTF-8",
       "\x81\x40" + std::string(40, 'x') +
           "\x81\x30\x81\x30"
           "abc\x81\x7E" +
           std::string(33, 'y') + "\n"},
      {"into a code set whose second bytes look like ASCII", "UTF-8", "GB18030",
       "\xE4\xB8\x82" + std::string(40, 'x') + "\xC2\x80" + std::string(20, 'q') +
           "\xF0\x9F\x98\x80\xE4\xB8\x82\n"},
      {"from EUC-JP: two- and three-byte characters and half-width kana", "EUC-JP", "UTF-8",
       "Jos\x8F\xAB\xB1 \xC6\xFC\xCB\xDC " + std::string(40, 'e') + "\x8E\xB1\x8F\xAB\xB1\n"},
      {"from Shift JIS, whose second bytes include the backslash", "SHIFT_JIS", "UTF-8",
       "\x95\x5C\\ " + std::string(40, 's') + "\x83\x5C\x95\x5C\n"},
      {"from a code set where one code gives two characters", "BIG5-HKSCS", "UTF-8",
       "\x88\x62 \x88\x64" + std::string(40, 'h') + "\xA4\x40\n"},
      {"a code set that joins a kana with the mark after it", "UTF-8", "EUC-JISX0213",
       "\xE3\x81\x8B x \xE3\x81\x8B\xE3\x82\x9A " + std::string(40, 'k') + "\xE3\x81\x8B\n"},
      {"a code set that shifts in and out", "UTF-8", "ISO-2022-JP",
       "\xE6\x97\xA5\xE6\x9C\xAC " + std::string(40, 's') + " \xE6\x97\xA5\n"},
      {"backslash and tilde into Shift JIS", "UTF-8", "SHIFT_JIS",
       "C:\\dir\\~x \xE6\x97\xA5 " + std::string(40, 'd') + "\n"},
  };
}

// The expected bytes are computed once for each sample and compared with seven runs, so a
// difference between runs can come only from where the reads cut the input.
TEST(StreamConverter, OutputEqualsWholeConversionForEveryReadSize) {
  for (const Sample& sample : samples()) {
    const std::string expected = referenceConvert(sample.to, sample.from, sample.input);
    for (std::size_t readSize : kReadSizes) {
      SCOPED_TRACE(std::string(sample.intent) + ", reads of " + std::to_string(readSize));
      Converted run = convert(sample.to, sample.from, sample.input, readSize);
      EXPECT_EQ(run.result.status, StreamResult::converted);
      EXPECT_EQ(run.output, expected);
    }
  }
}

// The input is first turned into ISO-8859-1 and then streamed back, so the expected output is the
// original text. The read size of 1 << 20 keeps the reader from being the limit and leaves the
// block size of 7 to do the cutting.
TEST(StreamConverter, SmallBlocksAndSmallOutputBufferGiveTheSameBytes) {
  // A tiny block makes the output buffer fill inside one converter call.
  const std::string input = longLine(100, "\xC3\xA9\xC3\xA8\xC3\xAA", 300) + "tail\n";
  Converted run =
      convert("UTF-8", "ISO-8859-1", referenceConvert("ISO-8859-1", "UTF-8", input), 1 << 20, 7);
  EXPECT_EQ(run.result.status, StreamResult::converted);
  EXPECT_EQ(run.output, input);
}

// There is no source field because every fault is fed as UTF-8. The split between before and rest
// marks the fault: before.size() is the offset the converter must report.
struct Fault {
  const char* intent;
  const char* to;
  std::string before;  // converts; the fault is the first byte after it
  std::string rest;
  StreamResult::Status status;
  int errorNumber;
};

TEST(StreamConverter, AFaultStopsWhereItIsAndKeepsWhatCameBefore) {
  const std::string before = "line one\nline \xC3\xA9two\n" + std::string(50, 'x');
  std::string manyLines;
  for (int line = 0; line < 3000; ++line) manyLines += "entry " + std::to_string(line) + "\n";
  // A character cut by a read looks the same as one cut by the end of input until more bytes
  // arrive. Only the real end may give incompleteInput with EINVAL; with reads of one byte, an
  // early verdict would fail every case that has an accent.
  const std::vector<Fault> faults = {
      {"a byte that cannot start a character", "ISO-8859-1", before,
       "\xFF"
       "after\n",
       StreamResult::invalidInput, EILSEQ},
      {"a cut character followed by long ASCII", "ISO-8859-1", before,
       "\xC3" + std::string(40, 'a') + "\n", StreamResult::invalidInput, EILSEQ},
      {"an overlong form of an ASCII character", "ISO-8859-1", before, "\xC0\xAF\n",
       StreamResult::invalidInput, EILSEQ},
      {"a character the target has no place for", "ISO-8859-1", before, "\xE2\x82\xAC!\n",
       StreamResult::invalidInput, EILSEQ},
      {"the input ends inside a character", "ISO-8859-1", before, "\xE2\x82",
       StreamResult::incompleteInput, EINVAL},
      {"multi-byte target, malformed input", "EUC-JP", before, "\xED\xA0\x80 after\n",
       StreamResult::invalidInput, EILSEQ},
      {"multi-byte target, a character it has no place for", "EUC-JP", before + "\xE6\x97\xA5",
       "\xF0\x9F\x98\x80 after\n", StreamResult::invalidInput, EILSEQ},
      {"thousands of lines before the fault", "ISO-8859-1", manyLines + "bad \xC3\xA9", "\xFF\n",
       StreamResult::invalidInput, EILSEQ},
      {"a character the target has no place for, amid dense accents", "ISO-8859-1",
       denseAccents(3) + "\xC3\xA9\xC3\xA8", "\xE2\x82\xAC\xC3\xA9\xC3\xA8" + denseAccents(3),
       StreamResult::invalidInput, EILSEQ},
      {"a cut character amid dense accents", "ISO-8859-1", denseAccents(3) + "a\xC3\xA9",
       "\xC3" + denseAccents(3), StreamResult::invalidInput, EILSEQ},
  };
  for (const Fault& fault : faults) {
    const std::string expectedOutput = referenceConvert(fault.to, "UTF-8", fault.before);
    // Lines count from 1, and the fault is on the line after the last newline before it. With 3000
    // complete lines in front, the expected number is 3001.
    const auto expectedLine =
        static_cast<std::uint64_t>(std::count(fault.before.begin(), fault.before.end(), '\n')) + 1;
    for (std::size_t readSize : kReadSizes) {
      SCOPED_TRACE(std::string(fault.intent) + ", reads of " + std::to_string(readSize));
      Converted run = convert(fault.to, "UTF-8", fault.before + fault.rest, readSize);
      EXPECT_EQ(run.result.status, fault.status);
      EXPECT_EQ(run.result.errorNumber, fault.errorNumber);
      // The offset counts input bytes, not output bytes. For the 70-byte prefix the ISO-8859-1
      // output is only 69 bytes long, because its accent shrinks to one.
      EXPECT_EQ(run.result.inputOffset, fault.before.size());
      EXPECT_EQ(run.result.inputLine, expectedLine);
      EXPECT_EQ(run.output, expectedOutput);
    }
  }
}

TEST(StreamConverter, AnUndefinedByteAmidDenseAccentsStopsTheWayBackToUtf8) {
  // Windows-1252 leaves 0x81 undefined; the bytes before it alternate ASCII and accents.
  const std::string dense = referenceConvert("CP1252", "UTF-8", denseAccents(3));
  // The first prefix ends with a newline, the second with three accented bytes directly before the
  // fault, so the stop is tested both at a line start and inside a run of high bytes.
  for (const std::string& before : {dense, dense + "\xE9\xE8\xE0"}) {
    const std::string input = before + "\x81\xE9" + dense;
    const std::string expectedOutput = referenceConvert("UTF-8", "CP1252", before);
    for (std::size_t readSize : kReadSizes) {
      SCOPED_TRACE("reads of " + std::to_string(readSize));
      Converted run = convert("UTF-8", "CP1252", input, readSize);
      EXPECT_EQ(run.result.status, StreamResult::invalidInput);
      EXPECT_EQ(run.result.errorNumber, EILSEQ);
      EXPECT_EQ(run.result.inputOffset, before.size());
      EXPECT_EQ(run.result.inputLine, 4U);
      EXPECT_EQ(run.output, expectedOutput);
    }
  }
}

TEST(StreamConverter, ReadAndWriteFailuresAreReportedWithTheirErrno) {
  StreamConverter converter("ISO-8859-1", "UTF-8");
  int reads = 0;
  std::string output;
  StreamResult result = converter.run(
      [&](char* buffer, std::size_t) -> ssize_t {
        // The first call delivers two bytes and the second fails, so the converter already holds
        // good input when the error comes.
        if (reads++ == 0) {
          buffer[0] = 'o';
          buffer[1] = 'k';
          return 2;
        }
        // errno is set immediately before the return because -1 says only that the read failed;
        // the reason has to be picked up from errno.
        errno = EIO;
        return -1;
      },
      [&](const char* data, std::size_t size) {
        output.append(data, size);
        return true;
      });
  EXPECT_EQ(result.status, StreamResult::readFailed);
  EXPECT_EQ(result.errorNumber, EIO);
  EXPECT_EQ(output, "ok") << "what was read before the failure is still written";

  StreamConverter full("UTF-8", "ISO-8859-1");
  bool given = false;
  result = full.run(
      [&](char* buffer, std::size_t) -> ssize_t {
        // One byte, then end of input. The run therefore ends even if the converter reads again
        // before it tries to write.
        if (given) return 0;
        given = true;
        buffer[0] = 'x';
        return 1;
      },
      [](const char*, std::size_t) {
        errno = ENOSPC;
        return false;
      });
  EXPECT_EQ(result.status, StreamResult::writeFailed);
  EXPECT_EQ(result.errorNumber, ENOSPC);
}

TEST(StreamConverter, UnknownCodeSetFailsToOpen) {
  // The constructor itself must throw, before any run(). FAIL() is reached only if it does not,
  // and an exception of another type escapes this handler and fails the test as well.
  try {
    StreamConverter converter("NO-SUCH-CODESET", "UTF-8");
    FAIL() << "opened a converter to an unknown code set";
  } catch (const lda::cpconv::ConverterOpenError& error) {
    // EINVAL is what iconv_open sets for a pair of code sets it does not support, and the
    // exception carries it on to the caller.
    EXPECT_EQ(error.code(), EINVAL);
  }
}

}  // namespace
