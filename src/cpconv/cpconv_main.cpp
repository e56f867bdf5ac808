// fromutf8 and toutf8: convert a text file between UTF-8 and the code set of the current
// locale and write it to standard output. One source built twice; LDA_CPCONV_TO_UTF8 picks
// the direction.
//
// Exit status: 0 when everything was converted; 1 for a usage error, an input that cannot
// be opened or read, an output that cannot be written, or a locale code set that iconv
// does not know; 2 for input that cannot be converted (what came before it is written).
#include <fcntl.h>
#include <langinfo.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "stream_converter.h"

#ifndef LDA_CPCONV_TO_UTF8
#error "build with LDA_CPCONV_TO_UTF8 set to 0 (fromutf8) or 1 (toutf8)"
#endif

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUnconvertible = 2;

void printHelp(const char* program) {
  std::printf("usage: %s (inputfile) \n", program);
#if LDA_CPCONV_TO_UTF8
  std::printf("Converts a text file from the code set of the current locale to UTF-8.\n");
#else
  std::printf("Converts a text file from UTF-8 to the code set of the current locale.\n");
#endif
  std::printf(
      "Reads inputfile, or standard input when none is named, and writes the result to\n"
      "standard output. The locale comes from LC_ALL, LC_CTYPE or LANG.\n"
      "Exit status: 0 converted; 1 usage, file or locale error; 2 input that cannot be\n"
      "converted (everything before it is written).\n");
}

// The variable the character-type locale comes from: LC_ALL, LC_CTYPE or LANG, the first
// that is set and not empty.
std::string localeSource() {
  for (const char* name : {"LC_ALL", "LC_CTYPE"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return name;
  }
  return "LANG";
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : "cpconv";
  // Our own lines name the tool without its directory; the usage line shows argv[0].
  const char* tool = std::strrchr(program, '/') ? std::strrchr(program, '/') + 1 : program;
  // Only the code set matters to the conversion: a locale whose other categories cannot
  // be had still converts, one whose character type cannot be had would convert as ASCII.
  const bool localeSet = std::setlocale(LC_ALL, "") != nullptr ||
                         std::setlocale(LC_CTYPE, "") != nullptr;

  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    printHelp(program);
    return 0;
  }
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    std::fprintf(stderr, "usage: %s (inputfile) \n", program);
    return kExitFailed;
  }
  if (!localeSet) {
    const std::string from = localeSource();
    const char* value = std::getenv(from.c_str());
    std::fprintf(stderr, "%s: the locale \"%s\" (%s) cannot be set: it is not installed or its "
                 "name is wrong\n", tool, value != nullptr ? value : "", from.c_str());
    return kExitFailed;
  }

  int inputFd = STDIN_FILENO;
  std::string inputName = "standard input";
  if (argc == 2) {
    inputName = std::string("input file \"") + argv[1] + "\"";
    inputFd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (inputFd < 0) {
      int error = errno;
      std::fprintf(stderr, "cannot open input file \"%s\"\n", argv[1]);
      std::fprintf(stderr, "%s: %s\n", tool, std::strerror(error));
      return kExitFailed;
    }
  }

  const std::string localCodeSet = nl_langinfo(CODESET);
#if LDA_CPCONV_TO_UTF8
  const std::string toCode = "UTF-8", fromCode = localCodeSet;
#else
  const std::string toCode = localCodeSet, fromCode = "UTF-8";
#endif

  try {
    lda::cpconv::StreamConverter converter(toCode, fromCode);
    auto source = [inputFd](char* buffer, std::size_t size) { return read(inputFd, buffer, size); };
    auto sink = [](const char* data, std::size_t size) {
      return writeAll(STDOUT_FILENO, data, size);
    };
    lda::cpconv::StreamResult result = converter.run(source, sink);
    const char* reason = std::strerror(result.errorNumber);
    auto line = static_cast<unsigned long long>(result.inputLine);
    auto offset = static_cast<unsigned long long>(result.inputOffset);
    switch (result.status) {
      case lda::cpconv::StreamResult::converted:
        return 0;
      case lda::cpconv::StreamResult::invalidInput:
        std::fprintf(stderr, "ldap_iconv() failed: %s\n", reason);
        std::fprintf(stderr, "%s: cannot convert line %llu (byte offset %llu) from %s to %s\n",
                     tool, line, offset, fromCode.c_str(), toCode.c_str());
        return kExitUnconvertible;
      case lda::cpconv::StreamResult::incompleteInput:
        std::fprintf(stderr, "ldap_iconv() failed: %s\n", reason);
        std::fprintf(stderr,
                     "%s: the input ends inside a character on line %llu (byte offset %llu)\n",
                     tool, line, offset);
        return kExitUnconvertible;
      case lda::cpconv::StreamResult::readFailed:
        std::fprintf(stderr, "%s: cannot read %s: %s\n", tool, inputName.c_str(), reason);
        return kExitFailed;
      case lda::cpconv::StreamResult::writeFailed:
        std::fprintf(stderr, "%s: cannot write standard output: %s\n", tool, reason);
        return kExitFailed;
    }
  } catch (const lda::cpconv::ConverterOpenError& error) {
    std::fprintf(stderr, "ldap_iconv_open() failed: %s\n", error.what());
    return kExitFailed;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", tool, error.what());  // out of memory
    return kExitFailed;
  }
  return kExitFailed;
}
