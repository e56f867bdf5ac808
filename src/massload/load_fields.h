// Fields and rows of the delimited load files. A string field is enclosed in the run's
// delimiter, with every delimiter inside it doubled; numeric fields are bare; fields are
// separated by commas and rows end in a line feed. Values are cut and reversed on their raw
// UTF-8 text, and delimiters are doubled only when a field is written, so a cut never splits
// a doubled pair.
#ifndef LDA_MASSLOAD_LOAD_FIELDS_H
#define LDA_MASSLOAD_LOAD_FIELDS_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lda::massload {

// Bytes of a value kept in the prefix and reversed-tail columns.
inline constexpr std::size_t kValuePrefixBytes = 240;

// Appends value to row as a string field: delimiter, the value with each delimiter doubled,
// delimiter.
void append_string_field(std::string* row, std::string_view value, char delimiter);

// value reversed character by character (UTF-8), or null when it is not UTF-8.
std::optional<std::string> reverse_characters(std::string_view value);
// value reversed byte by byte.
std::string reverse_bytes(std::string_view value);

// The columns of a string value in a table with long-value columns: the prefix (the value
// itself up to 240 bytes, else its first whole characters within 240 bytes) and the reversed
// tail (the whole value reversed up to 240 bytes, else its last whole characters within 240
// bytes in reverse character order). by_characters chooses how a short value is reversed.
// Null when the value is not UTF-8.
struct LongValueColumns {
  std::string prefix;
  std::string reversed_tail;
};
std::optional<LongValueColumns> long_value_columns(std::string_view value, bool by_characters);

// The row of one string value: "EID,value,reversed" without long-value columns,
// "EID,value,prefix,tail" with them, and a fifth field, the LDIF line, for member values
// (ldif_line given). Null when the value is not UTF-8.
// The same row appended to rows; false, and rows as it was, when the value is not UTF-8.
bool append_string_value_row(std::string* rows, int32_t eid, std::string_view value,
                             char delimiter, bool long_columns, bool by_characters,
                             const std::string* ldif_line = nullptr);
std::optional<std::string> string_value_row(int32_t eid, std::string_view value, char delimiter,
                                            bool long_columns, bool by_characters,
                                            const std::string* ldif_line = nullptr);

// The entry text above this many bytes (its delimiters counted as doubled) goes to the
// file "<EID>.blob" instead of the entry row.
inline constexpr std::size_t kEntryTextInRowBytes = 24004;

// What the entry row carries besides the entry text.
struct EntryRowFields {
  int32_t eid;
  int32_t parent_eid;     // -1 for a suffix
  std::string_view dn_trunc;   // raw, at most 240 bytes
  std::string_view dn;         // normalised
  std::string_view creator;    // the administrator DN, also the modifier
  std::string_view timestamp;  // "YYYY-MM-DD-hh.mm.ss.000000", also the modify time
};
// The entry row, and whether the entry text must go to "<EID>.blob" (then the row names
// that file and holds no text). The size field is the text's length without doubling.
struct EntryRow {
  std::string row;
  bool in_blob;
};
EntryRow entry_row(const EntryRowFields& fields, std::string_view entry_text, char delimiter);

// The current time in GMT as "YYYY-MM-DD-hh.mm.ss.000000", or null when the clock fails.
std::optional<std::string> get_gmt_timestamp();

}  // namespace lda::massload

#endif
