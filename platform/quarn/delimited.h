// The delimited format the load program reads: records end with a line feed (a carriage
// return before it is dropped), fields are separated by the column delimiter (","), and a
// field that begins with the string delimiter ('"') runs to the next string delimiter
// that is not doubled; a doubled one inside stands for one. With delimiter priority a line
// feed inside a string is part of the value, without it the line feed ends the record
// (and the unclosed string makes the record bad). An empty field without string
// delimiters is NULL; "" is the empty text. Blank lines hold no record and are passed over.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace lda::quarn {

struct DelimitedFormat {
  char column_delimiter = ',';
  char string_delimiter = '"';
  bool delimiter_priority = false;
};

struct DelimitedField {
  std::string text;
  bool null = false;
};

struct DelimitedRecord {
  std::vector<DelimitedField> fields;
  long line = 0;      // the line the record begins on
  std::string error;  // not empty: the record is malformed (it is still consumed)
};

class DelimitedReader {
 public:
  // A record longer than this many bytes is reported as bad rather than held in memory.
  static constexpr std::size_t kMaxRecordBytes = 256u << 20;

  // Reads from an open file descriptor, which stays the caller's.
  DelimitedReader(int fd, DelimitedFormat format);

  // The next record; false at the end of the input. Throws std::system_error when the
  // file cannot be read.
  bool next(DelimitedRecord& record);

 private:
  // The next byte, or -1 at the end.
  int peek() {
    if (position_ == filled_ && !refill()) return -1;
    return static_cast<unsigned char>(buffer_[position_]);
  }
  int get() {
    int c = peek();
    if (c >= 0) {
      ++position_;
      if (c == '\n') ++line_;
    }
    return c;
  }
  bool refill();
  // Moves the bytes up to the first stop byte (or the end of the buffer) into text, as far
  // as the record limit allows; the stop byte stays unread.
  void take_until(char stop1, char stop2, std::string& text, std::size_t& bytes,
                  std::string& error);
  void skip_to_line_end();

  int fd_;
  DelimitedFormat format_;
  std::vector<char> buffer_;
  std::size_t position_ = 0;
  std::size_t filled_ = 0;
  bool at_end_ = false;
  long line_ = 1;
};

}  // namespace lda::quarn
