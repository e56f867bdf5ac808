// The configuration line reader: logical lines, argument splitting and code-set conversion.
#include "config_line.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../support/staged_home.h"
#include "../support/temp_dir.h"
#include "msgcore.h"

namespace {

::testing::Environment* const g_home =
    ::testing::AddGlobalTestEnvironment(new StagedHomeEnvironment);

struct Logical {
  std::string text;
  int counter;
};

std::vector<Logical> read_all(const std::string& content) {
  std::FILE* file = fmemopen(const_cast<char*>(content.data()), content.size(), "r");
  EXPECT_NE(file, nullptr);
  std::vector<Logical> lines;
  int counter = 12345;
  int error = -1;
  reset_config_line_reader(&counter);
  EXPECT_EQ(counter, -1);
  while (char* line = read_config_line(file, &counter, &error)) {
    EXPECT_EQ(error, 0);
    lines.push_back({line, counter});
  }
  EXPECT_EQ(error, 0);
  const int at_end = counter;
  EXPECT_EQ(read_config_line(file, &counter, &error), nullptr);
  EXPECT_EQ(counter, at_end) << "a call past the end counts no line";
  std::fclose(file);
  return lines;
}

std::vector<std::string> split(std::string line, int* count) {
  std::vector<char> text(line.begin(), line.end());
  text.push_back('\0');
  std::vector<char*> arguments(CONFIG_MAX_ARGUMENTS + 1, nullptr);
  split_config_line(text.data(), count, arguments.data());
  std::vector<std::string> out;
  if (*count <= CONFIG_MAX_ARGUMENTS) {
    EXPECT_EQ(arguments[static_cast<std::size_t>(*count)], nullptr);
    for (int i = 0; i < *count; ++i) out.emplace_back(arguments[static_cast<std::size_t>(i)]);
  }
  return out;
}

std::vector<int> g_messages;
void message_sink(const msgcore_record* record) { g_messages.push_back(record->number); }

}  // namespace

// Logical lines and the counter of the last physical line of each.
TEST(ConfigLineReader, JoinsContinuationLines) {
  struct Case {
    const char* intent;
    std::string content;
    std::vector<std::pair<std::string, int>> lines;
  } cases[] = {
      {"continuation keeps its leading blank", "a b\n c\nd\n", {{"", 0}, {"a b c", 2}, {"d", 3}}},
      {"include is never continued, and numbering stays right after it",
       "include x\n y\nz\n",
       {{"", 0}, {"include x", 1}, {" y", 2}, {"z", 3}}},
      {"INCLUDE in any case", "INCLUDE x\n\ty\n", {{"", 0}, {"INCLUDE x", 1}, {"\ty", 2}}},
      {"an empty line ends a logical line and is one",
       "a\n\nb\n",
       {{"", 0}, {"a", 1}, {"", 2}, {"b", 3}}},
      {"carriage returns are stripped", "a\r\n b\r\nc\r\n", {{"", 0}, {"a b", 2}, {"c", 3}}},
      {"no line feed at the end", "a\n b", {{"", 0}, {"a b", 2}}},
      {"tab continues a line", "suffix o=x\n\t o=y\n", {{"", 0}, {"suffix o=x\t o=y", 2}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, int>> got;
    for (const auto& line : read_all(c.content)) got.emplace_back(line.text, line.counter);
    EXPECT_EQ(got, c.lines) << c.intent;
  }
}

// Lines are read whole, however long: nothing is cut and read as a new line.
TEST(ConfigLineReader, ReadsLongLinesWhole) {
  const std::string value(5000, 'v');
  const auto lines = read_all("suffix " + value + "\n " + value + "\nnext\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].text, "suffix " + value + " " + value);
  EXPECT_EQ(lines[1].counter, 2);
  EXPECT_EQ(lines[2].text, "next");
}

TEST(ConfigLineReader, SplitsArguments) {
  struct Case {
    const char* intent;
    std::string line;
    std::vector<std::string> arguments;
  } cases[] = {
      {"blanks and tabs separate", "a  b\tc", {"a", "b", "c"}},
      {"quotes keep blanks", "x \"a b\" y", {"x", "a b", "y"}},
      {"adjacent quoted parts join", "\"a\"\"b\"", {"ab"}},
      {"quotes inside a word", "pre\"fix suf\"fix", {"prefix suffix"}},
      {"an empty quoted argument", "a \"\" b", {"a", "", "b"}},
      {"leading and trailing blanks", "  a  ", {"a"}},
      {"nothing", "   ", {}},
  };
  for (const auto& c : cases) {
    int count = -1;
    EXPECT_EQ(split(c.line, &count), c.arguments) << c.intent;
    EXPECT_EQ(count, static_cast<int>(c.arguments.size())) << c.intent;
  }
  std::string thousand, thousand_and_one;
  for (int i = 0; i < 1000; ++i) thousand += "w ";
  thousand_and_one = thousand + "last";
  int count = 0;
  EXPECT_EQ(split(thousand, &count).size(), 1000u);
  EXPECT_EQ(count, 1000);
  split(thousand_and_one, &count);
  EXPECT_EQ(count, CONFIG_TOO_MANY_ARGUMENTS);
}

// Conversion to UTF-8 from the current locale's code set; a byte that is not of the code
// set gives null and message 105.
TEST(ConfigLineReader, ConvertsToUtf8) {
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  close_config_converter();
  msgcore_set_sink(message_sink);
  g_messages.clear();
  char* converted = xlate_string_to_utf8(strdup("o=example"));
  ASSERT_NE(converted, nullptr);
  EXPECT_STREQ(converted, "o=example");
  std::free(converted);
  EXPECT_EQ(xlate_string_to_utf8(nullptr), nullptr);
  EXPECT_EQ(xlate_string_to_utf8(strdup("caf\xe9")), nullptr);  // not ASCII
  EXPECT_EQ(g_messages, std::vector<int>{105});

  char out[16];
  std::size_t size = sizeof out;
  EXPECT_EQ(xlate_utf8_to_localcp("abc", 3, out, &size), 0);
  EXPECT_EQ(size, 3u);
  close_config_converter();
  msgcore_set_sink(nullptr);
}

// Shift JIS reads the ASCII bytes of the backslash and the tilde as the yen sign and the
// overline: text of those bytes converts, it is not taken to be UTF-8 already.
TEST(ConfigLineReader, AsciiBytesAreConvertedWhereTheCodeSetReadsThemOtherwise) {
  TempDir dir("lda-sjis");
  const std::string command =
      "localedef -c -i ja_JP -f SHIFT_JIS '" + dir.file("ja_JP.SJIS") + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) == -1) GTEST_SKIP() << "localedef cannot run";
  setenv("LOCPATH", dir.path().c_str(), 1);
  if (std::setlocale(LC_ALL, "ja_JP.SJIS") == nullptr) GTEST_SKIP() << "no Shift JIS locale";
  close_config_converter();
  for (int pass = 0; pass < 2; ++pass) {  // the second with the converter already open
    char* converted = xlate_string_to_utf8(strdup("cn=a\\b~"));
    ASSERT_NE(converted, nullptr);
    EXPECT_EQ(std::string(converted),
              "cn=a\xC2\xA5"
              "b\xE2\x80\xBE")
        << "pass " << pass;
    std::free(converted);
  }
  close_config_converter();
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  unsetenv("LOCPATH");
}

namespace {

// A locale whose code set is named "CP932" (glibc's Windows-31J character map under that
// name), compiled into a temporary LOCPATH; empty when it cannot be made here.
std::string make_cp932_locale(const TempDir& dir) {
  const std::string charmap = dir.file("CP932");
  const std::string command =
      "zcat /usr/share/i18n/charmaps/WINDOWS-31J.gz | sed 's/^<code_set_name> .*/<code_set_name> "
      "CP932/' > '" + charmap + "' && localedef -c -i ja_JP -f '" + charmap + "' '" +
      dir.file("ja_JP.CP932") + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0 ? "ja_JP.CP932" : "";
}

}  // namespace

// A code set named after code page 932 is converted, as its superset where iconv knows
// that name and else under its own: never a failure to open (message 104).
TEST(ConfigLineReader, CodePage932IsConverted) {
  TempDir dir("lda-cp932");
  const std::string locale = make_cp932_locale(dir);
  if (locale.empty()) GTEST_SKIP() << "localedef or the Windows-31J character map is missing";
  setenv("LOCPATH", dir.path().c_str(), 1);
  ASSERT_NE(std::setlocale(LC_ALL, locale.c_str()), nullptr);
  close_config_converter();
  msgcore_set_sink(message_sink);
  g_messages.clear();
  struct Case {
    const char* intent;
    std::string local;
    std::string utf8;
  } cases[] = {
      {"ASCII", "o=example", "o=example"},
      {"hiragana A", "cn=\x82\xa0", "cn=\xe3\x81\x82"},
      {"a character only code page 932 has (circled 1)", "\x87\x40", "\xe2\x91\xa0"},
  };
  for (const Case& k : cases) {
    char* converted = xlate_string_to_utf8(strdup(k.local.c_str()));
    ASSERT_NE(converted, nullptr) << k.intent;
    EXPECT_EQ(std::string(converted), k.utf8) << k.intent;
    std::free(converted);
  }
  char out[16];
  std::size_t size = sizeof out;
  EXPECT_EQ(xlate_utf8_to_localcp("cn=\xe3\x81\x82", 6, out, &size), 0);
  EXPECT_EQ(std::string(out, size), "cn=\x82\xa0");
  EXPECT_TRUE(g_messages.empty()) << "message " << g_messages.front();
  close_config_converter();
  msgcore_set_sink(nullptr);
  std::setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
}
