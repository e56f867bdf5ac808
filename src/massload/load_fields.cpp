/*
 * Turns values and entries into the text of delimited rows, working only on strings and never
 * opening a file. Row builders append to one string field by field, leaving the quoting to
 * append_string_field, or to append_reversed_field for plain ASCII. Reversed and cut columns are
 * made first on the undoubled value, with a byte-wise short path for plain ASCII and a UTF-8 check
 * before any character-wise work. Invalid text comes back as an empty optional or false, which the
 * caller must test. The timestamp text is cached per thread.
 */
#include "load_fields.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <utility>

#include "store_text.h"

namespace lda::massload {
namespace {

// Whether every byte is ASCII other than NUL: such a value is valid, and its characters
// are its bytes (almost every value of a directory).
bool plain_ascii(std::string_view value) {
  for (unsigned char c : value)
    if (c == 0 || c >= 0x80) return false;
  return true;
}

bool utf8(std::string_view value) { return utf8_valid(value.data(), value.size()) != 0; }

// In valid UTF-8, a character begins at every byte that is no continuation byte.
bool continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// value, valid UTF-8, reversed character by character.
std::string reverse_valid(std::string_view value) {
  std::string reversed;
  reversed.reserve(value.size());
  std::size_t end = value.size();
  while (end > 0) {
    // Steps back from the last byte to the lead byte of its character, so the bytes inside a
    // character keep their order. This relies on valid UTF-8.
    std::size_t begin = end - 1;
    while (begin > 0 && continuation(value[begin])) --begin;
    reversed.append(value.substr(begin, end - begin));
    end = begin;
  }
  return reversed;
}

}  // namespace

void append_string_field(std::string* row, std::string_view value, char delimiter) {
  // Room for the two enclosing delimiters and the value as it stands; doubled delimiters may still
  // make the row grow.
  row->reserve(row->size() + value.size() + 2);
  row->push_back(delimiter);
  // Whole runs between delimiters are appended at once; each delimiter is doubled.
  for (std::size_t at = value.find(delimiter); at != std::string_view::npos;
       at = value.find(delimiter)) {
    // The run includes the delimiter found, and the push after it makes the pair: with delimiter
    // ", the value a"b gives a"" here and b after the loop.
    row->append(value.substr(0, at + 1));
    row->push_back(delimiter);
    value.remove_prefix(at + 1);
  }
  row->append(value);
  row->push_back(delimiter);
}

std::optional<std::string> reverse_characters(std::string_view value) {
  if (plain_ascii(value)) return reverse_bytes(value);
  // A value with a NUL byte also gets here, since plain_ascii refuses it, and utf8_valid decides.
  if (!utf8(value)) return std::nullopt;
  return reverse_valid(value);
}

std::string reverse_bytes(std::string_view value) { return {value.rbegin(), value.rend()}; }

std::optional<LongValueColumns> long_value_columns(std::string_view value, bool by_characters) {
  if (plain_ascii(value)) {
    // For 300 ASCII bytes the prefix is bytes 0 to 239 and the tail is bytes 299 down to 60, so
    // the two may overlap.
    const std::size_t cut = std::min(value.size(), kValuePrefixBytes);
    return LongValueColumns{std::string(value.substr(0, cut)),
                            reverse_bytes(value.substr(value.size() - cut))};
  }
  if (!utf8(value)) return std::nullopt;
  // Only here does by_characters matter: a longer value is always reversed by characters.
  if (value.size() <= kValuePrefixBytes)
    return LongValueColumns{std::string(value),
                            by_characters ? reverse_valid(value) : reverse_bytes(value)};
  // The first whole characters within the prefix's bytes, and the last ones.
  std::size_t cut = kValuePrefixBytes;
  while (cut > 0 && continuation(value[cut])) --cut;
  // The tail moves forward to a character's start, so it never exceeds 240 bytes: at 300 bytes it
  // begins at 60, or at 61 when byte 60 ends a two-byte character.
  std::size_t tail = value.size() - kValuePrefixBytes;
  while (tail < value.size() && continuation(value[tail])) ++tail;
  return LongValueColumns{std::string(value.substr(0, cut)), reverse_valid(value.substr(tail))};
}

namespace {

// Appends eid and a comma.
void append_eid(std::string* rows, int32_t eid) {
  // An int32_t takes at most 11 characters, sign included; to_chars writes no NUL, hence the
  // append by end pointer.
  char digits[16];
  const auto made = std::to_chars(digits, digits + sizeof digits, eid);
  rows->append(digits, made.ptr);
  rows->push_back(',');
}

// Appends value, plain ASCII, reversed as a string field.
void append_reversed_field(std::string* rows, std::string_view value, char delimiter) {
  rows->push_back(delimiter);
  for (auto c = value.rbegin(); c != value.rend(); ++c) {
    rows->push_back(*c);
    if (*c == delimiter) rows->push_back(delimiter);
  }
  rows->push_back(delimiter);
}

}  // namespace

bool append_string_value_row(std::string* rows, int32_t eid, std::string_view value,
                             char delimiter, bool long_columns, bool by_characters,
                             const std::string* ldif_line) {
  // The EID and value are appended before the value is known to be valid, so a failure cuts rows
  // back to this length and earlier rows survive.
  const std::size_t before = rows->size();
  append_eid(rows, eid);
  append_string_field(rows, value, delimiter);
  rows->push_back(',');
  if (!long_columns && plain_ascii(value)) {
    append_reversed_field(rows, value, delimiter);
  } else if (!long_columns) {
    // Byte reversal cannot fail, so only the character-wise choice can leave this empty.
    std::optional<std::string> reversed =
        by_characters ? reverse_characters(value) : std::optional(reverse_bytes(value));
    if (!reversed) {
      rows->resize(before);
      return false;
    }
    append_string_field(rows, *reversed, delimiter);
  } else {
    std::optional<LongValueColumns> columns = long_value_columns(value, by_characters);
    if (!columns) {
      rows->resize(before);
      return false;
    }
    append_string_field(rows, columns->prefix, delimiter);
    rows->push_back(',');
    append_string_field(rows, columns->reversed_tail, delimiter);
    // The LDIF line is written only in this branch; without long columns it is ignored.
    if (ldif_line != nullptr) {
      rows->push_back(',');
      append_string_field(rows, *ldif_line, delimiter);
    }
  }
  rows->push_back('\n');
  return true;
}

std::optional<std::string> string_value_row(int32_t eid, std::string_view value, char delimiter,
                                            bool long_columns, bool by_characters,
                                            const std::string* ldif_line) {
  std::string row;
  if (!append_string_value_row(&row, eid, value, delimiter, long_columns, by_characters,
                               ldif_line))
    return std::nullopt;
  return row;
}

EntryRow entry_row(const EntryRowFields& fields, std::string_view entry_text, char delimiter) {
  std::size_t delimiters = 0;
  for (char c : entry_text) delimiters += c == delimiter ? 1 : 0;
  // With 24000 bytes of text, 4 delimiters inside it keep it in the row and 5 send it to the blob
  // file. The enclosing pair is not counted.
  bool in_blob = entry_text.size() + delimiters > kEntryTextInRowBytes;
  std::string row = std::to_string(fields.eid) + "," + std::to_string(fields.parent_eid) + ",";
  for (const std::string_view field : {fields.dn_trunc, fields.dn, fields.creator, fields.creator,
                                       fields.timestamp, fields.timestamp}) {
    append_string_field(&row, field, delimiter);
    row.push_back(',');
  }
  // Both branches fill the same two columns, text and file name, leaving one empty: EID 7 gives
  // ,"7.blob" here and "text", otherwise. The row's column count stays fixed.
  if (in_blob) {
    row.append(",");
    append_string_field(&row, std::to_string(fields.eid) + ".blob", delimiter);
  } else {
    append_string_field(&row, entry_text, delimiter);
    row.append(",");
  }
  row.append("," + std::to_string(entry_text.size()) + "\n");
  return {std::move(row), in_blob};
}

std::optional<std::string> get_gmt_timestamp() {
  // Every entry of a load asks; the text changes once a second.
  thread_local std::time_t last = static_cast<std::time_t>(-1);
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  // Tested before the cache, because -1 is also the initial value of last; the first successful
  // call therefore always formats.
  if (now == static_cast<std::time_t>(-1)) return std::nullopt;
  if (now != last) {
    std::tm parts{};
    if (gmtime_r(&now, &parts) == nullptr) return std::nullopt;
    char made[80];
    std::snprintf(made, sizeof made, "%04d-%02d-%02d-%02d.%02d.%02d.000000",
                  parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                  parts.tm_min, parts.tm_sec);
    // The cache changes only once gmtime_r has succeeded, so after a failure the next call tries
    // again.
    text = made;
    last = now;
  }
  return text;
}

}  // namespace lda::massload
