#include "load_fields.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include "eids.h"
#include "store_text.h"

namespace lda::massload {
namespace {

// The byte lengths of value's characters in order, or null when it is not UTF-8.
std::optional<std::vector<int>> character_lengths(std::string_view value) {
  std::vector<int> lengths;
  std::string text(value);  // char_len reads up to the terminating NUL
  for (std::size_t at = 0; at < text.size();) {
    int length = char_len(text.c_str() + at);
    if (length <= 0) return std::nullopt;
    lengths.push_back(length);
    at += static_cast<std::size_t>(length);
  }
  return lengths;
}

// Whether every byte is ASCII other than NUL: such a value is valid, and its characters
// are its bytes, so it needs no lengths (almost every value of a directory).
bool plain_ascii(std::string_view value) {
  for (unsigned char c : value)
    if (c == 0 || c >= 0x80) return false;
  return true;
}

}  // namespace

void append_string_field(std::string* row, std::string_view value, char delimiter) {
  row->reserve(row->size() + value.size() + 2);
  row->push_back(delimiter);
  // Whole runs between delimiters are appended at once; each delimiter is doubled.
  for (std::size_t at = value.find(delimiter); at != std::string_view::npos;
       at = value.find(delimiter)) {
    row->append(value.substr(0, at + 1));
    row->push_back(delimiter);
    value.remove_prefix(at + 1);
  }
  row->append(value);
  row->push_back(delimiter);
}

std::optional<std::string> reverse_characters(std::string_view value) {
  if (plain_ascii(value)) return reverse_bytes(value);
  std::optional<std::vector<int>> lengths = character_lengths(value);
  if (!lengths) return std::nullopt;
  std::string reversed;
  reversed.reserve(value.size());
  std::size_t end = value.size();
  for (auto length = lengths->rbegin(); length != lengths->rend(); ++length) {
    end -= static_cast<std::size_t>(*length);
    reversed.append(value.substr(end, static_cast<std::size_t>(*length)));
  }
  return reversed;
}

std::string reverse_bytes(std::string_view value) { return {value.rbegin(), value.rend()}; }

std::optional<LongValueColumns> long_value_columns(std::string_view value, bool by_characters) {
  if (plain_ascii(value)) {
    const std::size_t cut = std::min(value.size(), kValuePrefixBytes);
    return LongValueColumns{std::string(value.substr(0, cut)),
                            reverse_bytes(value.substr(value.size() - cut))};
  }
  std::optional<std::vector<int>> lengths = character_lengths(value);
  if (!lengths) return std::nullopt;
  if (value.size() <= kValuePrefixBytes) {
    std::optional<std::string> reversed =
        by_characters ? reverse_characters(value) : std::optional(reverse_bytes(value));
    return LongValueColumns{std::string(value), *reversed};
  }
  std::optional<std::string> prefix = cut_at_character(std::string(value), kValuePrefixBytes);
  std::size_t tail = 0;
  for (auto length = lengths->rbegin();
       length != lengths->rend() && tail + static_cast<std::size_t>(*length) <= kValuePrefixBytes;
       ++length)
    tail += static_cast<std::size_t>(*length);
  return LongValueColumns{*prefix, *reverse_characters(value.substr(value.size() - tail))};
}

std::optional<std::string> string_value_row(int32_t eid, std::string_view value, char delimiter,
                                            bool long_columns, bool by_characters,
                                            const std::string* ldif_line) {
  std::string row = std::to_string(eid) + ",";
  append_string_field(&row, value, delimiter);
  row.push_back(',');
  if (!long_columns) {
    std::optional<std::string> reversed =
        by_characters ? reverse_characters(value) : std::optional(reverse_bytes(value));
    if (!reversed) return std::nullopt;
    append_string_field(&row, *reversed, delimiter);
  } else {
    std::optional<LongValueColumns> columns = long_value_columns(value, by_characters);
    if (!columns) return std::nullopt;
    append_string_field(&row, columns->prefix, delimiter);
    row.push_back(',');
    append_string_field(&row, columns->reversed_tail, delimiter);
    if (ldif_line != nullptr) {
      row.push_back(',');
      append_string_field(&row, *ldif_line, delimiter);
    }
  }
  row.push_back('\n');
  return row;
}

EntryRow entry_row(const EntryRowFields& fields, std::string_view entry_text, char delimiter) {
  std::size_t delimiters = 0;
  for (char c : entry_text) delimiters += c == delimiter ? 1 : 0;
  bool in_blob = entry_text.size() + delimiters > kEntryTextInRowBytes;
  std::string row = std::to_string(fields.eid) + "," + std::to_string(fields.parent_eid) + ",";
  for (const std::string* field : {&fields.dn_trunc, &fields.dn, &fields.creator, &fields.creator,
                                   &fields.timestamp, &fields.timestamp}) {
    append_string_field(&row, *field, delimiter);
    row.push_back(',');
  }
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
  if (now == static_cast<std::time_t>(-1)) return std::nullopt;
  if (now != last) {
    std::tm parts{};
    if (gmtime_r(&now, &parts) == nullptr) return std::nullopt;
    char made[80];
    std::snprintf(made, sizeof made, "%04d-%02d-%02d-%02d.%02d.%02d.000000",
                  parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                  parts.tm_min, parts.tm_sec);
    text = made;
    last = now;
  }
  return text;
}

}  // namespace lda::massload
