/*
 * Turns the bytes of an LDIF file into logical lines and values. open_ldif_input checks the
 * version on a stream of its own, then opens the file afresh for the caller; LdifLineReader joins
 * folded lines by always reading one physical line ahead. ldif_header_step follows the version and
 * charset lines at the top and sets the local code page, which Utf8Converter's conversion of
 * values then relies on. The URL functions replace a "file:" value with the content of the file it
 * names.
 */
#include "ldif_reader.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dirclient_xlate.h"
#include "ldif_line.h"
#include "msgcore.h"

namespace lda::massload {
namespace {

constexpr int kMessageSet = 3;

// The charset values a file may declare and the iconv names they are read in.
constexpr CharsetInfo kCharsets[] = {
    {"ISO-8859-1", "CP1252", false},
    {"ISO-8859-2", "ISO-8859-2", false},
    {"ISO-8859-5", "ISO-8859-5", false},
    {"ISO-8859-6", "ISO-8859-6", false},
    {"ISO-8859-7", "ISO-8859-7", false},
    {"ISO-8859-8", "ISO-8859-8", false},
    {"ISO-8859-9", "ISO-8859-9", false},
    {"ISO-8859-15", "ISO-8859-15", false},
    {"ZORVEX437", "CP437", false},
    {"ZORVEX850", "CP850", false},
    {"ZORVEX852", "CP852", false},
    {"ZORVEX857", "CP857", false},
    {"ZORVEX862", "CP862", false},
    {"ZORVEX864", "CP864", false},
    {"ZORVEX866", "CP866", false},
    {"ZORVEX869", "CP869", false},
    {"TIS-620", "CP874", false},
    {"ZORVEX1250", "CP1250", false},
    {"ZORVEX1251", "CP1251", false},
    {"ZORVEX1253", "CP1253", false},
    {"ZORVEX1254", "CP1254", false},
    {"ZORVEX1255", "CP1255", false},
    {"ZORVEX1256", "CP1256", false},
    {"EUC-JP", "EUC-JP", true},
    {"EUC-KR", "EUC-KR", true},
    {"EUC-CN", "EUC-CN", true},
    {"EUC-TW", "EUC-TW", true},
    {"Shift-JIS", "CP932", true},
    {"GBK", "GBK", true},
    {"Big5", "BIG5", true},
    {"KSC", "CP949", true},
    {"GB18030", "GB18030", true},
};

bool skipped_at_open(const char* line) {
  return line[0] == '#' || line[0] == '\0' || std::strcmp(line, "\n") == 0 ||
         std::strcmp(line, "\r\n") == 0;
}

// Whether the first line of path that counts is an acceptable "version" line (or none).
bool version_accepted(const char* path) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return false;
  char* text = nullptr;
  std::size_t size = 0;
  bool accepted = true;
  // Only the first line that is neither blank nor a comment decides, hence the break at the end of
  // the body. A line that is no version line, or that does not parse, is accepted here.
  while (getline(&text, &size, file) != -1) {
    if (skipped_at_open(text)) continue;
    // The line end is cut so that "version: 1" from a file with CR LF ends still compares equal to
    // "1".
    text[std::strcspn(text, "\r\n")] = '\0';
    char *type = nullptr, *value = nullptr;
    int length = 0;
    if (parse_line(text, &type, &value, &length, LDIF_TRIM_VALUE, nullptr, nullptr) >= 0 &&
        strcasecmp(type, "version") == 0 && std::strcmp(value, "1") != 0)
      accepted = false;
    break;
  }
  std::free(text);
  std::fclose(file);
  return accepted;
}

// After "file:": a run of slashes keeps one, none before a drive letter.
std::string url_path(const std::string& value) {
  std::size_t start = 5;
  std::size_t first = value.find_first_not_of('/', start);
  // Either no slash follows "file:" or nothing but slashes does, and the rest is kept unchanged.
  if (first == start || first == std::string::npos) return value.substr(start);
  bool drive = first + 1 < value.size() && value[first + 1] == ':';
  return value.substr(drive ? first : first - 1);
}

}  // namespace

std::FILE* open_ldif_input(const char* path) {
  if (path == nullptr || access(path, R_OK) != 0) return nullptr;
  if (!version_accepted(path)) {
    PrintMessage(kMessageSet, MSG_KIND_ERROR, 2044, "ldiftostore", path);
    return nullptr;
  }
  std::FILE* input = std::fopen(path, "r");
  // Each pass reads the whole file: in large reads rather than stdio's pages.
  if (input != nullptr) std::setvbuf(input, nullptr, _IOFBF, 1 << 20);
  return input;
}

// getline allocates physical_ with malloc and reuses it from line to line, so it is released with
// free.
LdifLineReader::~LdifLineReader() { std::free(physical_); }

// Reads the next physical line into lookahead_ without its line end; false at the end.
bool LdifLineReader::read_physical(std::FILE* input) {
  ssize_t length = getline(&physical_, &physical_size_, input);
  // getline gives -1 both at the end and on a read error; read_ldif_line tells them apart with
  // ferror.
  if (length < 0) return false;
  // The newline has to go first, as the carriage return stands before it. A last line without a
  // newline keeps its full text.
  if (length > 0 && physical_[length - 1] == '\n') --length;
  if (length > 0 && physical_[length - 1] == '\r') --length;
  lookahead_.assign(physical_, static_cast<std::size_t>(length));
  return true;
}

// Whether a line is complete shows only once the next one is read, so each call starts from the
// line read ahead by the previous call and leaves a new one in lookahead_. *line therefore counts
// that extra line too. The returned text lives in logical_ and lasts until the next call. Running
// out of memory sets *error to 90.
const char* LdifLineReader::read_ldif_line(std::FILE* input, int* line, int* error) try {
  logical_ = lookahead_;
  for (;;) {
    ++*line;
    if (!read_physical(input)) {
      lookahead_.clear();
      if (std::ferror(input)) {
        *error = 1;
        return nullptr;
      }
      // At the end the line still held is handed out first; the next call finds nothing left and
      // returns null.
      return logical_.empty() ? nullptr : logical_.c_str();
    }
    // An empty physical line ends the logical line as well, and comes back as an empty string from
    // the next call.
    if (lookahead_.empty() || !std::isspace(static_cast<unsigned char>(lookahead_[0])))
      return logical_.c_str();
    // Just the one leading blank is dropped: "cn: Jo" followed by " hn" gives "cn: John".
    logical_.append(lookahead_, 1);
  }
} catch (const std::bad_alloc&) {
  *error = 90;
  return nullptr;
}

const CharsetInfo* find_charset(const char* value) {
  for (const CharsetInfo& row : kCharsets)
    if (strcasecmp(row.charset, value) == 0) return &row;
  return nullptr;
}

// State 1 waits for a version line and state 2 for a charset line directly after it. Any other
// line sets the state to 0, after which no line counts as header, so a later "charset" is treated
// as ordinary data.
HeaderStep ldif_header_step(LdifHeader& header, DeclaredCodeset& declared, const char* type,
                            const char* given) {
  if (header.state == 1 && strcasecmp(type, "version") == 0) {
    header.state = 2;
    return HeaderStep::kConsumed;
  }
  if (header.state != 2 || strcasecmp(type, "charset") != 0) {
    header.state = 0;
    return HeaderStep::kNotHeader;
  }
  // Cleared before the value is examined, so the header is over whether the charset is known,
  // unknown or fails to be set.
  header.state = 0;
  // The passes keep a value's trailing blanks; a charset name has none that count.
  std::string trimmed(given);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back())))
    trimmed.pop_back();
  const char* value = trimmed.c_str();
  const CharsetInfo* row = find_charset(value);
  if (row == nullptr) {
    // An unknown charset only draws a warning; the line is consumed and the code page and declared
    // stay as they were.
    PrintMessage(kMessageSet, MSG_KIND_WARNING, 2068, value);
    return HeaderStep::kConsumed;
  }
  if (ldap_set_iconv_local_codepage(row->codeset) != 0) return HeaderStep::kFailed;
  // Recorded only after the code page was set, so declared never names a charset that failed.
  declared.charset = row;
  return HeaderStep::kConsumed;
}

long read_url_file(const char* path, std::string* content, int line) try {
  std::FILE* file = std::fopen(path, "rb");
  bool read = false;
  // The size comes from seeking to the end, so a source that cannot seek counts as unreadable.
  if (file != nullptr && std::fseek(file, 0, SEEK_END) == 0) {
    long length = std::ftell(file);
    if (length >= 0 && std::fseek(file, 0, SEEK_SET) == 0) {
      content->resize(static_cast<std::size_t>(length));
      // A short read is a failure; an empty file passes, with 0 bytes wanted and 0 read.
      read = std::fread(content->data(), 1, content->size(), file) == content->size();
    }
  }
  if (file != nullptr) std::fclose(file);
  if (!read) {
    PrintMessage(kMessageSet, MSG_KIND_ERROR, 2060, line);
    content->clear();
    return -1;
  }
  return static_cast<long>(content->size());
} catch (const std::bad_alloc&) {
  content->clear();
  return -1;
}

int read_file_url(std::string* value, int line) {
  if (value->compare(0, 5, "file:") != 0) {
    PrintMessage(kMessageSet, MSG_KIND_ERROR, 2061, line);
    return -1;
  }
  std::string content;
  // Reading into a separate string leaves *value as it was when the file cannot be read.
  if (read_url_file(url_path(*value).c_str(), &content, line) < 0) return -1;
  value->swap(content);
  return 0;
}

int Utf8Converter::local_to_utf8(int line, std::string* value) try {
  // Allows three output bytes for each input byte plus one: a value of 4 bytes gets 13. The buffer
  // only grows and is reused between values.
  std::size_t needed = value->size() * 3 + 1;
  if (buffer_.size() < needed) buffer_.resize(needed);
  std::size_t input_length = value->size();
  // This is needed and not the buffer's size, which may be larger, because the output length is
  // worked out below as needed - left.
  std::size_t left = needed;
  int rc = ldap_xlate_local_to_utf8(value->data(), &input_length, buffer_.data(), &left);
  if (rc != 0) {
    PrintMessage(kMessageSet, MSG_KIND_ERROR, 2062, line);
    return rc;
  }
  value->assign(buffer_.data(), needed - left);
  return 0;
} catch (const std::bad_alloc&) {
  return 90;
}

}  // namespace lda::massload
