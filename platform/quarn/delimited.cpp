#include "delimited.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace lda::quarn {

DelimitedReader::DelimitedReader(int fd, DelimitedFormat format)
    : fd_(fd), format_(format), buffer_(1u << 20) {}

int DelimitedReader::peek() {
  if (position_ == filled_) {
    if (at_end_) return -1;
    ssize_t n;
    do {
      n = ::read(fd_, buffer_.data(), buffer_.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
    position_ = 0;
    filled_ = static_cast<std::size_t>(n);
    if (n == 0) {
      at_end_ = true;
      return -1;
    }
  }
  return static_cast<unsigned char>(buffer_[position_]);
}

int DelimitedReader::get() {
  int c = peek();
  if (c >= 0) {
    ++position_;
    if (c == '\n') ++line_;
  }
  return c;
}

void DelimitedReader::skip_to_line_end() {
  int c;
  while ((c = get()) >= 0 && c != '\n') {
  }
}

bool DelimitedReader::next(DelimitedRecord& record) {
  record.fields.clear();
  record.error.clear();
  // Blank lines hold no record.
  for (;;) {
    int c = peek();
    if (c < 0) return false;
    if (c == '\n') {
      get();
      continue;
    }
    if (c == '\r') {
      get();
      if (peek() == '\n') {
        get();
        continue;
      }
      // A lone carriage return starts a record of its own text.
      record.line = line_;
      record.fields.push_back({"\r", false});
      break;
    }
    record.line = line_;
    break;
  }

  const char column = format_.column_delimiter;
  const char string = format_.string_delimiter;
  std::size_t bytes = 0;
  auto append = [&](DelimitedField& field, char c) {
    if (++bytes > kMaxRecordBytes) {
      if (record.error.empty()) record.error = "the record is longer than the load program takes";
      return;
    }
    field.text += c;
  };

  if (!record.fields.empty()) {
    // The lone carriage return case above: go on with that field.
  } else {
    record.fields.emplace_back();
  }
  for (;;) {
    DelimitedField& field = record.fields.back();
    int c = peek();
    if (c == string && field.text.empty()) {
      // A string field.
      get();
      bool closed = false;
      for (;;) {
        c = get();
        if (c < 0) break;
        if (c == string) {
          if (peek() == string) {
            get();
            append(field, string);
            continue;
          }
          closed = true;
          break;
        }
        if (c == '\n' && !format_.delimiter_priority) {
          record.error = "a string is not closed before the end of the line";
          return true;
        }
        append(field, static_cast<char>(c));
      }
      if (!closed) {
        record.error = "a string is not closed before the end of the file";
        return true;
      }
      // After the closing delimiter only blanks may come before the next delimiter.
      for (;;) {
        c = peek();
        if (c == ' ' || c == '\t') {
          get();
          continue;
        }
        break;
      }
      if (c == '\r') {
        get();
        c = peek();
        if (c != '\n') {
          record.error = "text follows the closing string delimiter";
          skip_to_line_end();
          return true;
        }
      }
      if (c < 0) return true;
      if (c == '\n') {
        get();
        return true;
      }
      if (c == column) {
        get();
        record.fields.emplace_back();
        continue;
      }
      record.error = "text follows the closing string delimiter";
      skip_to_line_end();
      return true;
    }
    // A plain field: up to the next column delimiter or the end of the line.
    for (;;) {
      c = get();
      if (c < 0 || c == '\n') {
        if (c == '\n' && !field.text.empty() && field.text.back() == '\r') field.text.pop_back();
        if (field.text.empty()) field.null = true;
        return true;
      }
      if (c == column) {
        if (field.text.empty()) field.null = true;
        record.fields.emplace_back();
        break;
      }
      append(field, static_cast<char>(c));
    }
  }
}

}  // namespace lda::quarn
