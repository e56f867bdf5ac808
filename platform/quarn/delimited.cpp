/*
 * Splits delimited text from a descriptor into records, one for each call of next, through a
 * buffer of 1 MiB. next looks at single characters to see what kind of field begins, and leaves
 * the long runs to take_until, which copies up to a stop character and refills the buffer on the
 * way. A malformed or overlong record is still returned, with its error set, and reading can go on
 * with the following one; false means the input has ended. A failed read throws.
 */
#include "delimited.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace lda::quarn {

namespace {

// The first of a or b in [p, end), or end.
const char* find_either(const char* p, const char* end, char a, char b) {
#ifdef __SSE2__
  const __m128i want_a = _mm_set1_epi8(a);
  const __m128i want_b = _mm_set1_epi8(b);
  // Compares 16 bytes at a time. The mask has one bit per byte, the lowest for the first, so
  // counting trailing zeros gives the first hit: matches at bytes 3 and 9 make 0x208, which yields
  // 3. Fewer than 16 remaining bytes go to the plain loop, so nothing past end is loaded.
  for (; end - p >= 16; p += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int hits = _mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, want_a), _mm_cmpeq_epi8(bytes, want_b)));
    if (hits != 0) return p + __builtin_ctz(static_cast<unsigned>(hits));
  }
#endif
  while (p < end && *p != a && *p != b) ++p;
  return p;
}

}  // namespace

DelimitedReader::DelimitedReader(int fd, DelimitedFormat format)
    : fd_(fd), format_(format), buffer_(1u << 20) {}

// Overwrites the buffer from its start, so it may only be called once everything in it has been
// consumed. The end of input is remembered, and later calls return false without reading again.
bool DelimitedReader::refill() {
  if (at_end_) return false;
  ssize_t n;
  do {
    n = ::read(fd_, buffer_.data(), buffer_.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
  position_ = 0;
  filled_ = static_cast<std::size_t>(n);
  if (n == 0) at_end_ = true;
  return n > 0;
}

// Appends everything before the next stop character and leaves the position on that character, for
// the caller to fetch with get. At the end of input it simply returns, and the caller notices when
// get gives a negative value.
void DelimitedReader::take_until(char stop1, char stop2, std::string& text, std::size_t& bytes,
                                 std::string& error) {
  for (;;) {
    if (position_ == filled_ && !refill()) return;
    const char* begin = buffer_.data() + position_;
    const char* end = buffer_.data() + filled_;
    const char* p = find_either(begin, end, stop1, stop2);
    std::size_t span = static_cast<std::size_t>(p - begin);
    // Bytes over the limit are counted and passed over but not stored, so memory stays bounded
    // while the scan still finds the end of the record. The first error is the one kept.
    if (bytes + span > kMaxRecordBytes) {
      if (error.empty()) error = "the record is longer than the load program takes";
    } else {
      text.append(begin, span);
    }
    bytes += span;
    position_ += span;
    if (p < end) return;
  }
}

void DelimitedReader::skip_to_line_end() {
  int c;
  while ((c = get()) >= 0 && c != '\n') {
  }
}

bool DelimitedReader::next(DelimitedRecord& record) {
  record.error.clear();
  // The fields of the previous record are reused, so that their strings keep their
  // storage; the ones this record does not need are dropped when it is complete.
  std::size_t used = 0;
  auto add_field = [&]() -> DelimitedField& {
    if (used == record.fields.size()) record.fields.emplace_back();
    DelimitedField& field = record.fields[used++];
    field.text.clear();
    field.null = false;
    return field;
  };
  // The destructor runs on every way out, early returns included. Without it a record of three
  // fields read after one of five would still show two old fields at its end.
  struct Trim {
    DelimitedRecord& record;
    std::size_t& used;
    ~Trim() { record.fields.resize(used); }
  } trim{record, used};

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
      // A lone carriage return begins the record's first field.
      record.line = line_;
      add_field().text = "\r";
      break;
    }
    record.line = line_;
    add_field();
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

  for (;;) {
    // Taken anew on each round, because add_field may grow the vector and leave earlier references
    // dangling.
    DelimitedField& field = record.fields[used - 1];
    int c = peek();
    // The text is non-empty at this point only after a lone carriage return; a string delimiter
    // following it is then ordinary text.
    if (c == string && field.text.empty()) {
      // A string field.
      get();
      bool closed = false;
      for (;;) {
        take_until(string, '\n', field.text, bytes, record.error);
        c = get();
        if (c < 0) break;
        if (c == string) {
          // A doubled delimiter stands for one inside the string: with '"' as the delimiter,
          // "a""b" is read as a, then one quote, then b.
          if (peek() == string) {
            get();
            append(field, string);
            continue;
          }
          closed = true;
          break;
        }
        // Without delimiter priority a line feed ends the broken record. It has already been
        // consumed, so the next record starts on the following line. With priority the line feed
        // becomes part of the string.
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
      // A string field returns without being marked null, even when nothing stood between its
      // delimiters.
      if (c < 0) return true;
      if (c == '\n') {
        get();
        return true;
      }
      if (c == column) {
        get();
        add_field();
        continue;
      }
      record.error = "text follows the closing string delimiter";
      // The rest of the line is dropped so that the next call starts at a fresh record.
      skip_to_line_end();
      return true;
    }
    // A plain field: up to the next column delimiter or the end of the line.
    for (;;) {
      take_until(column, '\n', field.text, bytes, record.error);
      c = get();
      if (c < 0 || c == '\n') {
        // The carriage return of a CR LF ending is removed before the null test, so an empty last
        // field on such a line still counts as null.
        if (c == '\n' && !field.text.empty() && field.text.back() == '\r') field.text.pop_back();
        if (field.text.empty()) field.null = true;
        return true;
      }
      if (c == column) {
        if (field.text.empty()) field.null = true;
        // A delimiter promises another field, so with ',' as the delimiter the line "a," yields
        // two fields, the second null.
        add_field();
        break;
      }
      append(field, static_cast<char>(c));
    }
  }
}

}  // namespace lda::quarn
