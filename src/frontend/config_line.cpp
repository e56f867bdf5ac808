#include "config_line.h"

#include <iconv.h>
#include <langinfo.h>
#include <strings.h>
#include <sys/types.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "ldtr.h"
#include "msgcore.h"

namespace {

const iconv_t kClosed = reinterpret_cast<iconv_t>(-1);

struct ReaderState {
  std::string logical;    // the returned logical line
  std::string lookahead;  // the physical line read after it
  // Whether the look-ahead stands for a line of the file (so that appending it counts a
  // line). After an "include" line nothing was read ahead, and nothing may be counted.
  bool lookahead_counts = true;
  bool translate = false;
  std::string code_set;
  iconv_t to_utf8 = kClosed;
  iconv_t to_local = kClosed;
  bool keeps_ascii = false;  // to_utf8 turns ASCII into the same bytes
};

ReaderState& reader() {
  static ReaderState instance;
  return instance;
}

bool begins_with_include(const std::string& line) {
  return line.size() >= 7 && strncasecmp(line.c_str(), "include", 7) == 0;
}

// The names to try for the current locale's code set: code page 932 is converted as its
// superset 943 where iconv knows that name (IBM-943), else under its own (CP932).
std::vector<std::string> local_code_sets() {
  const std::string name = nl_langinfo(CODESET);
  std::string superset = name;
  if (auto at = superset.find("932"); at != std::string::npos) superset.replace(at, 3, "943");
  if (superset == name) return {name};
  return {superset, name};
}

// Opens a converter between the local code set and UTF-8 (from it when to_utf8, else to
// it); code_set becomes the name that opened, or the first name tried when none did,
// with errno set by that first try.
iconv_t open_local_converter(bool to_utf8, std::string& code_set) {
  const std::vector<std::string> names = local_code_sets();
  int first_error = 0;
  for (const std::string& name : names) {
    iconv_t converter = to_utf8 ? iconv_open("UTF-8", name.c_str())
                                : iconv_open(name.c_str(), "UTF-8");
    if (converter != kClosed) {
      code_set = name;
      return converter;
    }
    if (first_error == 0) first_error = errno;
  }
  code_set = names.front();
  errno = first_error;
  return kClosed;
}

// Whether the converter turns the ASCII characters into the same bytes; it is left in its
// initial state.
bool converts_ascii_to_itself(iconv_t converter) {
  char ascii[128];
  for (std::size_t byte = 0; byte < sizeof ascii; ++byte) ascii[byte] = static_cast<char>(byte);
  char out[sizeof ascii * 4];
  char* in = ascii;
  std::size_t left = sizeof ascii;
  char* to = out;
  std::size_t room = sizeof out;
  const bool whole = iconv(converter, &in, &left, &to, &room) != static_cast<std::size_t>(-1);
  iconv(converter, nullptr, nullptr, nullptr, nullptr);
  return whole && left == 0 && to == out + sizeof ascii &&
         std::memcmp(out, ascii, sizeof ascii) == 0;
}

// One converter pass loop shared by both directions.
int convert(iconv_t converter, const char* input, std::size_t length, char* output,
            std::size_t* output_size, const char* failure_trace, bool report) {
  char* in = const_cast<char*>(input);
  std::size_t left = length;
  char* out = output;
  std::size_t room = *output_size;
  int noted = 0;
  while (left > 0) {
    const std::size_t before = left;
    const std::size_t rc = iconv(converter, &in, &left, &out, &room);
    noted = (rc == static_cast<std::size_t>(-1)) ? errno : 0;
    if (left == before) break;
  }
  *output_size = static_cast<std::size_t>(out - output);
  if (noted == 0) return 0;
  const char* text = std::strerror(noted);
  LDTR_DEBUG(LDTR_LEVEL_ERROR, failure_trace, text);
  if (report) PrintMessage(0, MSG_KIND_ERROR, 105, text);
  return left > 0 ? -1 : 0;
}

}  // namespace

void reset_config_line_reader(int* line_counter) {
  ReaderState& r = reader();
  *line_counter = -1;
  r.lookahead.clear();
  r.lookahead_counts = true;
}

char* read_config_line(std::FILE* file, int* line_counter, int* error) {
  ReaderState& r = reader();
  *error = 0;
  try {
    r.logical.assign(r.lookahead);
    if (r.lookahead_counts) ++*line_counter;

    if (begins_with_include(r.logical)) {
      r.lookahead.clear();
      r.lookahead_counts = false;
      return r.logical.data();
    }
    while (getline_and_xlate(r.lookahead, file) == 0) {
      r.lookahead_counts = true;
      const unsigned char first = static_cast<unsigned char>(r.lookahead.c_str()[0]);
      if (first == '\0' || !std::isspace(first)) return r.logical.data();
      r.logical += r.lookahead;
      ++*line_counter;
    }
  } catch (const std::bad_alloc&) {
    PrintMessage(0, MSG_KIND_ERROR, 15);
    *error = 90;
    return nullptr;
  }
  r.lookahead.clear();
  r.lookahead_counts = false;  // nothing more to count until the next reset
  return r.logical.empty() ? nullptr : r.logical.data();
}

void split_config_line(char* line, int* count, char** arguments) {
  *count = 0;
  char* p = line;
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\0') break;
    if (*count == CONFIG_MAX_ARGUMENTS) {
      *count = CONFIG_TOO_MANY_ARGUMENTS;
      return;
    }
    arguments[(*count)++] = p;
    // Quotes are dropped as the argument is copied onto itself.
    char* out = p;
    bool quoted = false;
    while (*p != '\0') {
      if (*p == '"') {
        quoted = !quoted;
        ++p;
        continue;
      }
      if (!quoted && (*p == ' ' || *p == '\t')) break;
      *out++ = *p++;
    }
    if (*p != '\0') ++p;  // the separator that ended the argument
    *out = '\0';
  }
  arguments[*count] = nullptr;
}

void enable_config_xlate() { reader().translate = true; }

int getline_and_xlate(std::string& line, std::FILE* file) {
  ReaderState& r = reader();
  if (r.translate && r.to_utf8 == kClosed && open_config_converter() != 0) return -1;
  line.clear();
  // Whole lines, whatever their length: getline grows its buffer as far as the line goes.
  static char* buffer = nullptr;
  static std::size_t size = 0;
  const ssize_t length = ::getline(&buffer, &size, file);
  if (length < 0) return -1;
  std::size_t end = static_cast<std::size_t>(length);
  if (end > 0 && buffer[end - 1] == '\n') --end;
  if (end > 0 && buffer[end - 1] == '\r') --end;
  line.assign(buffer, end);
  return 0;
}

int open_config_converter() {
  ReaderState& r = reader();
  if (r.to_utf8 != kClosed) return 0;
  r.to_utf8 = open_local_converter(true, r.code_set);
  if (r.to_utf8 != kClosed) {
    r.keeps_ascii = converts_ascii_to_itself(r.to_utf8);
    return 0;
  }
  const char* text = std::strerror(errno);
  LDTR_DEBUG(LDTR_LEVEL_ERROR, "iconv_open() failed in getline_and_xlate(): %s\n", text);
  PrintMessage(0, MSG_KIND_ERROR, 104, r.code_set.c_str(), text);
  return -1;
}

int xlate_local_to_utf8(const char* input, std::size_t length, char* output,
                        std::size_t* output_size) {
  ReaderState& r = reader();
  // A value may be converted before any line was read with the translation on.
  if (r.to_utf8 == kClosed && open_config_converter() != 0) {
    *output_size = 0;
    return -1;
  }
  return convert(r.to_utf8, input, length, output, output_size,
                 "iconv() failed in xlate_local_to_utf8(): %s\n", true);
}

bool config_text_is_unchanged(const char* text) {
  if (!reader().keeps_ascii || reader().to_utf8 == kClosed) return false;
  while (static_cast<unsigned char>(*text) - 1U < 0x7FU) ++text;
  return *text == '\0';
}

char* xlate_string_to_utf8(char* text) {
  if (text == nullptr) return nullptr;
  if (config_text_is_unchanged(text)) return text;
  const std::size_t length = std::strlen(text);
  std::size_t size = 3 * length + 3;
  char* out = static_cast<char*>(std::malloc(size));
  if (out == nullptr) {
    std::free(text);
    return nullptr;
  }
  const int rc = xlate_local_to_utf8(text, length + 1, out, &size);
  std::free(text);
  if (rc != 0 || size == 0 || out[size - 1] != '\0') {
    std::free(out);
    return nullptr;
  }
  return out;
}

int xlate_utf8_to_localcp(const char* input, std::size_t length, char* output,
                          std::size_t* output_size) {
  ReaderState& r = reader();
  LDTR_DEBUG(LDTR_LEVEL_ERROR, "entering xlate_utf8_to_localcp,inlen=%d\n",
             static_cast<int>(length));
  if (r.to_local == kClosed) {
    r.to_local = open_local_converter(false, r.code_set);
    if (r.to_local == kClosed) {
      LDTR_DEBUG(LDTR_LEVEL_ERROR, "iconv() failed in xlate_utf8_to_localcp(): %s\n",
                 std::strerror(errno));
      *output_size = 0;
      return -1;
    }
  }
  const int rc = convert(r.to_local, input, length, output, output_size,
                         "iconv() failed in xlate_utf8_to_localcp(): %s\n", false);
  LDTR_DEBUG(LDTR_LEVEL_ERROR, "exiting xlate_utf8_to_localcp()\n");
  return rc;
}

void close_config_converter() {
  ReaderState& r = reader();
  if (r.to_utf8 != kClosed) iconv_close(r.to_utf8);
  if (r.to_local != kClosed) iconv_close(r.to_local);
  r.to_utf8 = kClosed;
  r.to_local = kClosed;
  r.keeps_ascii = false;
  r.code_set.clear();
}
