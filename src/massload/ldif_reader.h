// Reading the bulk loader's LDIF input (RFC 2849 lines): opening it with its version check,
// logical lines (continuations joined), the optional "version"/"charset" header, "file:" URL
// values and the conversion of values from the declared local code set to UTF-8.
//
// Lines are read whole, however long, and a CR before the line feed is dropped. Messages go
// through msgcore (catalogue set 3). Not thread-safe: the passes of a run read one file from
// one thread; the declared code set is process-wide (dirclient_xlate.h).
#ifndef LDA_MASSLOAD_LDIF_READER_H
#define LDA_MASSLOAD_LDIF_READER_H

#include <cstdio>
#include <string>

namespace lda::massload {

// Opens path for the passes: null when it cannot be read or its first line that is not a
// comment or empty is a "version" line with a value other than 1 (message 2044 with
// "ldiftostore" and path). The caller closes the stream.
std::FILE* open_ldif_input(const char* path);

// The logical-line reader's buffers, shared by the passes of a run. A pass that read the
// whole file leaves the look-ahead empty for the next.
class LdifLineReader {
 public:
  // The next logical line (continuation lines joined, each losing its first character), or
  // null at the end of the file or on error (*error 90 when memory runs out). *line: the
  // number of the last physical line the logical line took (set it to -1 before a pass). The
  // first call of a pass gives an empty line. The text stays valid until the next call.
  const char* read_ldif_line(std::FILE* input, int* line, int* error);
  // The bytes of the line read last: more than its strlen when it holds a NUL byte.
  std::size_t length() const { return logical_.size(); }

 private:
  bool read_physical(std::FILE* input);
  std::string lookahead_;
  std::string logical_;
  char* physical_ = nullptr;
  std::size_t physical_size_ = 0;

 public:
  LdifLineReader() = default;
  LdifLineReader(const LdifLineReader&) = delete;
  LdifLineReader& operator=(const LdifLineReader&) = delete;
  ~LdifLineReader();
};

// One row of the character-set table: the "charset" value, the iconv code set it is read
// in, and whether that code set is multi-byte.
struct CharsetInfo {
  const char* charset;
  const char* codeset;
  bool multibyte;
};
// The row of a "charset" value (compared without regard to case), or null.
const CharsetInfo* find_charset(const char* value);

// The code set a file declared; once set it stays for the run.
struct DeclaredCodeset {
  const CharsetInfo* charset = nullptr;
  bool declared() const { return charset != nullptr; }
  bool multibyte() const { return charset != nullptr && charset->multibyte; }
};

// The header of one pass: 1 expecting "version", 2 expecting "charset", 0 over.
struct LdifHeader {
  int state = 1;
};
enum class HeaderStep { kNotHeader, kConsumed, kFailed };
// Feeds one parsed line to the header. A "version" line in state 1 and a "charset" line in
// state 2 are consumed; an unknown charset prints message 2068 (warning) and ends the
// header; a known one declares its code set (kFailed when the converter cannot be set up).
// Any other line ends the header and is the caller's.
HeaderStep ldif_header_step(LdifHeader& header, DeclaredCodeset& declared, const char* type,
                            const char* value);

// The content of the file at path, read in binary mode, or -1 when it cannot be opened or
// read in full (message 2060 with line). Its length otherwise.
long read_url_file(const char* path, std::string* content, int line);
// Replaces a "file:" URL value by the content of the file it names: 0, or -1 after message
// 2061 (not a "file:" URL) or 2060 (unreadable file). The caller drops the entry on -1.
int read_file_url(std::string* value, int line);

// Converts a value from the declared code set to UTF-8, with a buffer kept between calls.
class Utf8Converter {
 public:
  // 0 and the converted value; 90 when the buffer cannot grow; the converter's error after
  // message 2062 with line.
  int local_to_utf8(int line, std::string* value);

 private:
  std::string buffer_;
};

}  // namespace lda::massload

#endif
