// The delimited reader: every quoting case the load files use.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "delimited.h"

namespace {

using lda::quarn::DelimitedFormat;
using lda::quarn::DelimitedReader;
using lda::quarn::DelimitedRecord;

// Each record as its fields joined by "/" ("<null>" for NULL), or "!" and the error.
std::vector<std::string> read_all(const std::string& input, DelimitedFormat format) {
  // The whole input is written before anything reads it, so it must fit into the pipe's buffer; a
  // larger one would block the write for good.
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // With the write end closed the reader meets the end of the input after the last byte. Left
  // open, it would wait for more.
  close(fds[1]);
  DelimitedReader reader(fds[0], format);
  DelimitedRecord record;
  std::vector<std::string> out;
  while (reader.next(record)) {
    // A bad record still makes next return true, with its error set, so the loop goes on to the
    // record after it.
    if (!record.error.empty()) {
      out.push_back("!" + std::to_string(record.line) + " " + record.error);
      continue;
    }
    std::string joined;
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
      if (i) joined += "/";
      // Keeps NULL apart from an empty string: "1,,3" gives "1/<null>/3", while "1,||" gives "1/".
      joined += record.fields[i].null ? "<null>" : record.fields[i].text;
    }
    out.push_back(joined);
  }
  close(fds[0]);
  return out;
}

TEST(DelimitedReader, QuotingCases) {
  DelimitedFormat bar{',', '|', true};
  // The last member is delimiter priority. Under bar a line end in an open string is text; here it
  // ends the record, and the rest of the string, b",2, is read as a record of its own.
  DelimitedFormat quote{',', '"', false};
  struct Case {
    const char* input;
    DelimitedFormat format;
    std::vector<std::string> records;
    const char* intent;
  } cases[] = {
      {"1,|a|,|b|\n", bar, {"1/a/b"}, "strings and a bare number"},
      {"1,|a||b|\n", bar, {"1/a|b"}, "a doubled delimiter stands for one"},
      {"1,||||\n", bar, {"1/|"}, "a value that is only the delimiter"},
      {"1,||\n", bar, {"1/"}, "an empty string is not NULL"},
      {"1,,3\n", bar, {"1/<null>/3"}, "an empty field is NULL"},
      {"1,\n", bar, {"1/<null>"}, "an empty last field is NULL"},
      {"1,|a,b|\n", bar, {"1/a,b"}, "the column delimiter inside a string"},
      {"1,|line1\nline2|,2\n", bar, {"1/line1\nline2/2"}, "a line end inside a string"},
      {"1,|a\r\nb|\r\n", bar, {"1/a\r\nb"}, "CR LF kept inside, dropped outside"},
      {"1,2\r\n3,4\r\n", bar, {"1/2", "3/4"}, "CR LF record ends"},
      {"1,2", bar, {"1/2"}, "no line end after the last record"},
      {"\n\n1,2\n\n", bar, {"1/2"}, "blank lines hold no record"},
      {"1,|a|  ,2\n", bar, {"1/a/2"}, "blanks after a closing delimiter"},
      {"1,|a|b,2\n3\n", bar, {"!1 text follows the closing string delimiter", "3"},
       "text after the closing delimiter makes the record bad, the next one is read"},
      {"1,|open\n", bar, {"!1 a string is not closed before the end of the file"},
       "an unclosed string at the end"},
      {"1,\"a\nb\",2\n3\n", quote,
       {"!1 a string is not closed before the end of the line", "b\"/2", "3"},
       "without delimiter priority a line end ends the record"},
      {"x,\"say \"\"hi\"\"\"\n", quote, {"x/say \"hi\""}, "double quotes as the delimiter"},
      {"a|b\n", bar, {"a|b"}, "a delimiter inside a bare field is text"},
      {"\xc3\xa4,|\xe2\x82\xac|\n", bar, {"\xc3\xa4/\xe2\x82\xac"}, "UTF-8 passes untouched"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(read_all(k.input, k.format), k.records) << k.intent;
  }
}

// Strings are scanned many bytes at a time: a doubled delimiter or a line end at each
// place within and across such blocks is still found, and text after it is kept.
TEST(DelimitedReader, StopBytesAtEveryPlaceOfALongString) {
  DelimitedFormat bar{',', '|', true};
  // The two fillers add up to 40 bytes whatever the place, so only the position of the stop moves,
  // from the first byte of the string to just before its closing delimiter.
  for (std::size_t at = 0; at <= 40; ++at) {
    const std::string before(at, 'a');
    // A byte above 0x7f is negative where char is signed, so a scan that compares bytes wrongly
    // would show here. It also differs from the filler before the stop.
    const std::string after(40 - at, '\xe9');
    for (const std::string stop : {"||", "\n"}) {
      // The field and the record after the string show that the reader stands at the right byte
      // once the string is closed.
      const std::string input = "1,|" + before + stop + after + "|,2\n3\n";
      const std::string value = before + (stop == "||" ? "|" : "\n") + after;
      EXPECT_EQ(read_all(input, bar), (std::vector<std::string>{"1/" + value + "/2", "3"}))
          << "stop " << (stop == "||" ? "delimiter" : "line end") << " after " << at << " bytes";
    }
  }
}

TEST(DelimitedReader, OtherColumnDelimiterAndLineNumbers) {
  DelimitedFormat format{';', '\'', true};
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string input = "1;'a\nb'\n\n2;'c'\n";
  ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fds[1]);
  DelimitedReader reader(fds[0], format);
  DelimitedRecord r;
  ASSERT_TRUE(reader.next(r));
  EXPECT_EQ(r.line, 1);
  EXPECT_EQ(r.fields[1].text, "a\nb");
  // The same record object is filled again, so nothing of the first record may remain in it.
  ASSERT_TRUE(reader.next(r));
  EXPECT_EQ(r.line, 4) << "lines inside strings and blank lines are counted";
  EXPECT_EQ(r.fields[1].text, "c");
  EXPECT_FALSE(reader.next(r));
  close(fds[0]);
}

}  // namespace
