// Load-file fields: delimiters doubled in every string field, values cut and reversed on
// their raw text at character boundaries.
#include "load_fields.h"

#include <gtest/gtest.h>

#include <string>

namespace lda::massload {
namespace {

// A field is the delimiter, the value with each delimiter in it doubled, and the delimiter again.
// "a|b||" thus ends in five bars: two doubled pairs and the closing one. A line feed passes
// through unchanged, and an empty value still gives "||".
TEST(LoadFields, StringFieldsDoubleTheDelimiter) {
  struct Case {
    std::string value;
    char delimiter;
    std::string field;
  } cases[] = {
      {"plain", '|', "|plain|"},  {"a|b||", '|', "|a||b|||||"},      {"", '|', "||"},
      {"what?", '?', "?what???"}, {"line\nend", '|', "|line\nend|"},
  };
  for (const Case& c : cases) {
    std::string row;
    // The row starts empty because the function appends to what is already there.
    append_string_field(&row, c.value, c.delimiter);
    EXPECT_EQ(row, c.field) << c.value;
  }
}

TEST(LoadFields, RowsWithAndWithoutLongValueColumns) {
  std::string member_line = "member: cn=a|b,o=x";
  struct Case {
    const char* intent;
    std::string value;
    // Without long columns the row holds the value and its reverse. With them it holds the value,
    // a prefix and a reversed tail, then the LDIF line if one is given. Reversal comes before
    // doubling: "ab|c" turns into "c|ba" and then "c||ba".
    bool long_columns;
    bool by_characters;
    const std::string* ldif_line;
    std::string row;
  } cases[] = {
      {"short, no long columns, by bytes", "ab|c", false, false, nullptr, "7,|ab||c|,|c||ba|\n"},
      {"multibyte by characters", "a\xc3\xa9", false, true, nullptr,
       "7,|a\xc3\xa9|,|\xc3\xa9"
       "a|\n"},
      {"short with long columns", "xy", true, true, nullptr, "7,|xy|,|xy|,|yx|\n"},
      {"member value with its LDIF line", "cn=a|b,o=x", true, true, &member_line,
       "7,|cn=a||b,o=x|,|cn=a||b,o=x|,|x=o,b||a=nc|,|member: cn=a||b,o=x|\n"},
  };
  for (const Case& c : cases) {
    std::optional<std::string> row =
        string_value_row(7, c.value, '|', c.long_columns, c.by_characters, c.ldif_line);
    ASSERT_TRUE(row.has_value()) << c.intent;
    EXPECT_EQ(*row, c.row) << c.intent;
  }
  // 0xff cannot occur in UTF-8, so there are no characters to reverse and no row is made.
  EXPECT_FALSE(string_value_row(7, "a\xff", '|', true, true).has_value());
  // A NUL byte is no character of the store's text, short or long.
  EXPECT_FALSE(string_value_row(7, std::string("a\0b", 3), '|', true, true).has_value());
  // The NUL sits at byte 300, beyond the 240-byte prefix, so a check of the prefix alone would let
  // it through.
  EXPECT_FALSE(string_value_row(7, std::string(300, 'a') + '\0', '|', true, true).has_value());
  EXPECT_FALSE(reverse_characters(std::string("a\0b", 3)).has_value());
}

// A delimiter at byte 240 of a long value: the prefix is cut from the raw value, so the
// doubled pair is whole and the row stays well formed.
TEST(LoadFields, LongValuesAreCutAtCharacterBoundariesBeforeEscaping) {
  struct Case {
    const char* intent;
    std::string value;
    // Both cuts take at most 240 bytes and give way to a whole character. With 239 "a" and a
    // 2-byte character, byte 240 would split it, so the prefix stops at 239. In the third case the
    // last 240 bytes would begin inside the 3-byte character, so the tail shrinks to 238.
    std::size_t prefix_bytes;
    std::size_t tail_bytes;
  } cases[] = {
      {"2-byte character over byte 240", std::string(239, 'a') + "\xc3\xa9" + "b", 239, 240},
      {"3-byte character over byte 240", std::string(238, 'a') + "\xe2\x82\xac" + "b", 238, 240},
      {"3-byte character ending the tail",
       "b" + std::string(1, 'x') + "\xe2\x82\xac" + std::string(238, 'z'), 240, 238},
      {"delimiter at byte 240", std::string(239, 'a') + "|" + std::string(10, 'c'), 240, 240},
  };
  for (const Case& c : cases) {
    std::optional<LongValueColumns> columns = long_value_columns(c.value, false);
    ASSERT_TRUE(columns.has_value()) << c.intent;
    EXPECT_EQ(columns->prefix, c.value.substr(0, c.prefix_bytes)) << c.intent;
    EXPECT_EQ(columns->reversed_tail.size(), c.tail_bytes) << c.intent;
    // Reversing by characters undoes itself, so turning the tail back must give the raw end of the
    // value.
    EXPECT_EQ(*reverse_characters(columns->reversed_tail),
              c.value.substr(c.value.size() - c.tail_bytes))
        << c.intent;
  }
  // The 240-byte prefix ends exactly in the delimiter. Cutting after doubling would keep half the
  // pair, which would join the closing delimiter and make the field run on.
  std::string with_delimiter = std::string(239, 'a') + "|" + "c";
  std::string row = *string_value_row(1, with_delimiter, '|', true, true);
  // Every delimiter inside a field is doubled: count fields by walking the row.
  int fields = 0;
  for (std::size_t i = row.find('|'); i != std::string::npos;) {
    std::size_t j = i + 1;
    while (true) {
      j = row.find('|', j);
      // A delimiter followed by another is data, so both are skipped; a single one closes the
      // field.
      if (j + 1 < row.size() && row[j + 1] == '|') {
        j += 2;
        continue;
      }
      break;
    }
    ++fields;
    i = row.find('|', j + 1);
  }
  // The three fields are the value, its prefix and its reversed tail.
  EXPECT_EQ(fields, 3);
}

TEST(LoadFields, EntryTextInTheRowUpTo24004BytesDelimitersCounted) {
  EntryRowFields fields{12, 3, "cn=a||b", "cn=a||b,o=x", "cn=admin", "2026-12-17-05.16.00.000000"};
  struct Case {
    const char* intent;
    std::string text;
    // The limit applies to the text after doubling: 24002 bytes plus one delimiter take 24004 and
    // stay in the row, while 24003 plus one take 24005 and move to the blob file.
    bool in_blob;
  } cases[] = {
      {"24004 bytes", std::string(24004, 't'), false},
      {"24005 bytes", std::string(24005, 't'), true},
      {"24003 bytes with a delimiter doubled to 24004", std::string(24002, 't') + "|", false},
      {"24004 bytes with a delimiter", std::string(24003, 't') + "|", true},
  };
  for (const Case& c : cases) {
    EntryRow row = entry_row(fields, c.text, '|');
    EXPECT_EQ(row.in_blob, c.in_blob) << c.intent;
    std::string head =
        "12,3,|cn=a||||b|,|cn=a||||b,o=x|,|cn=admin|,|cn=admin|,|2026-12-17-05.16.00.000000|,"
        "|2026-12-17-05.16.00.000000|,";
    EXPECT_EQ(row.row.substr(0, head.size()), head) << c.intent;
    // The blob file is named after the EID and leaves the text column empty. The size at the end
    // is that of the raw text, without the doubling.
    std::string tail = c.in_blob ? ",|12.blob|," + std::to_string(c.text.size()) + "\n"
                                 : "|,," + std::to_string(c.text.size()) + "\n";
    EXPECT_EQ(row.row.substr(row.row.size() - tail.size()), tail) << c.intent;
  }
  std::string small = entry_row(fields, "dn: x|y\n", '|').row;
  EXPECT_TRUE(small.ends_with("000000|,|dn: x||y\n|,,8\n")) << small;
}

// The value depends on the clock, so the test checks the form: 26 characters, as in
// 2026-12-17-05.16.00.000000, with zero microseconds.
TEST(LoadFields, GmtTimestampHasTheStoreForm) {
  std::optional<std::string> stamp = get_gmt_timestamp();
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(stamp->size(), 26u);
  EXPECT_EQ(stamp->substr(19), ".000000");
  EXPECT_EQ((*stamp)[10], '-');
  EXPECT_EQ((*stamp)[13], '.');
}

}  // namespace
}  // namespace lda::massload
