// The bulk loader's LDIF reading: the version check, logical lines, the header, "file:"
// URLs and the conversion from a local code set through iconv.
#include "ldif_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "../support/staged_home.h"
#include "../support/temp_dir.h"
#include "dirclient_xlate.h"
#include "msgcore.h"

namespace lda::massload {
namespace {

::testing::Environment* const g_home =
    ::testing::AddGlobalTestEnvironment(new StagedHomeEnvironment);

struct Message {
  int number;
  std::vector<std::string> arguments;
};
std::vector<Message>& messages() {
  static std::vector<Message> seen;
  return seen;
}

class LdifReader : public testing::Test {
 protected:
  void SetUp() override {
    messages().clear();
    msgcore_set_sink([](const msgcore_record* r) {
      messages().push_back({r->number, {r->arguments, r->arguments + r->argument_count}});
    });
  }
  void TearDown() override { msgcore_set_sink(nullptr); }
  std::string write(const std::string& name, const std::string& text) {
    std::ofstream(dir_.file(name), std::ios::binary) << text;
    return dir_.file(name);
  }
  // Every logical line of a file, with the line counter after it.
  std::vector<std::pair<std::string, int>> lines(const std::string& text) {
    std::FILE* input = std::fopen(write("in.ldif", text).c_str(), "r");
    LdifLineReader reader;
    std::vector<std::pair<std::string, int>> out;
    int line = -1, error = 0;
    while (const char* logical = reader.read_ldif_line(input, &line, &error))
      out.emplace_back(logical, line);
    std::fclose(input);
    EXPECT_EQ(error, 0);
    return out;
  }
  TempDir dir_{"massload-reader"};
};

TEST_F(LdifReader, OpenChecksOnlyTheFirstLineThatCounts) {
  struct Case {
    const char* intent;
    const char* text;
    bool opens;
  } cases[] = {
      {"version 1", "# c\n\nversion: 1\ndn: o=x\n", true},
      {"version 2 refused", "# c\n\nversion: 2\ndn: o=x\n", false},
      {"version 2 with CRLF refused", "\r\nversion: 2\r\n", false},
      {"a later version line is not examined", "dn: o=x\nversion: 2\n", true},
      {"no version at all", "dn: o=x\n", true},
  };
  for (const Case& c : cases) {
    messages().clear();
    std::string path = write("v.ldif", c.text);
    std::FILE* input = open_ldif_input(path.c_str());
    EXPECT_EQ(input != nullptr, c.opens) << c.intent;
    if (input != nullptr) std::fclose(input);
    if (c.opens) {
      EXPECT_TRUE(messages().empty()) << c.intent;
    } else {
      ASSERT_EQ(messages().size(), 1u) << c.intent;
      EXPECT_EQ(messages()[0].number, 2044);
      EXPECT_EQ(messages()[0].arguments, (std::vector<std::string>{"ldiftostore", path}));
    }
  }
  EXPECT_EQ(open_ldif_input(dir_.file("missing").c_str()), nullptr);
}

TEST_F(LdifReader, LogicalLinesJoinContinuationsAndCountPhysicalLines) {
  std::string long_value(10000, 'x');
  struct Case {
    const char* intent;
    std::string text;
    std::vector<std::pair<std::string, int>> expected;
  } cases[] = {
      {"the first call gives an empty line; a continuation loses one character",
       "dn: o=x\ndescription: a\n  b\n\tc\n\ncn: y\n",
       {{"", 0}, {"dn: o=x", 1}, {"description: a bc", 4}, {"", 5}, {"cn: y", 6}}},
      {"CRLF line ends", "dn: o=x\r\ncn: a\r\n b\r\n", {{"", 0}, {"dn: o=x", 1}, {"cn: ab", 3}}},
      {"a 10,000-character line is one line",
       "cn: " + long_value + "\nsn: s\n",
       {{"", 0}, {"cn: " + long_value, 1}, {"sn: s", 2}}},
      {"no line feed at the end", "cn: a", {{"", 0}, {"cn: a", 1}}},
  };
  for (const Case& c : cases) EXPECT_EQ(lines(c.text), c.expected) << c.intent;
}

TEST_F(LdifReader, CharsetCountsOnlyDirectlyAfterVersion) {
  struct Case {
    const char* intent;
    std::vector<std::pair<const char*, const char*>> lines;
    std::vector<HeaderStep> steps;
    const char* codeset;  // null: none declared
    int warning;          // a message number, or 0
  } cases[] = {
      {"version then charset",
       {{"version", "1"}, {"charset", "ISO-8859-1"}, {"dn", "o=x"}},
       {HeaderStep::kConsumed, HeaderStep::kConsumed, HeaderStep::kNotHeader},
       "CP1252",
       0},
      {"charset without version",
       {{"charset", "ISO-8859-1"}},
       {HeaderStep::kNotHeader},
       nullptr,
       0},
      {"charset after another line",
       {{"version", "1"}, {"dn", "o=x"}, {"charset", "GBK"}},
       {HeaderStep::kConsumed, HeaderStep::kNotHeader, HeaderStep::kNotHeader},
       nullptr,
       0},
      {"unknown charset",
       {{"version", "1"}, {"charset", "KOI8-Q"}, {"charset", "GBK"}},
       {HeaderStep::kConsumed, HeaderStep::kConsumed, HeaderStep::kNotHeader},
       nullptr,
       2068},
      {"multi-byte",
       {{"version", "1"}, {"charset", "Shift-JIS"}},
       {HeaderStep::kConsumed, HeaderStep::kConsumed},
       "CP932",
       0},
  };
  for (const Case& c : cases) {
    messages().clear();
    LdifHeader header;
    DeclaredCodeset declared;
    for (std::size_t i = 0; i < c.lines.size(); ++i)
      EXPECT_EQ(ldif_header_step(header, declared, c.lines[i].first, c.lines[i].second), c.steps[i])
          << c.intent << " line " << i;
    EXPECT_EQ(declared.declared(), c.codeset != nullptr) << c.intent;
    if (c.codeset != nullptr) {
      EXPECT_STREQ(declared.charset->codeset, c.codeset) << c.intent;
    }
    EXPECT_EQ(messages().empty() ? 0 : messages()[0].number, c.warning) << c.intent;
  }
  EXPECT_TRUE(find_charset("Shift-JIS")->multibyte);
  EXPECT_FALSE(find_charset("ISO-8859-15")->multibyte);
}

// Every row of the character-set table names a code set that iconv knows.
TEST_F(LdifReader, EveryCharsetRowOpensAConverter) {
  for (const char* value :
       {"ISO-8859-1", "ISO-8859-2",  "ISO-8859-5", "ISO-8859-6", "ISO-8859-7", "ISO-8859-8",
        "ISO-8859-9", "ISO-8859-15", "ZORVEX437",  "ZORVEX850",  "ZORVEX852",  "ZORVEX857",
        "ZORVEX862",  "ZORVEX864",   "ZORVEX866",  "ZORVEX869",  "TIS-620",    "ZORVEX1250",
        "ZORVEX1251", "ZORVEX1253",  "ZORVEX1254", "ZORVEX1255", "ZORVEX1256", "EUC-JP",
        "EUC-KR",     "EUC-CN",      "EUC-TW",     "Shift-JIS",  "GBK",        "Big5",
        "KSC",        "GB18030"}) {
    const CharsetInfo* row = find_charset(value);
    ASSERT_NE(row, nullptr) << value;
    EXPECT_EQ(ldap_set_iconv_local_codepage(row->codeset), 0) << value;
  }
  EXPECT_NE(ldap_set_iconv_local_codepage("NO-SUCH-SET"), 0);
}

TEST_F(LdifReader, LocalValuesBecomeUtf8) {
  struct Case {
    const char* codeset;
    std::string local;
    int rc;
    std::string utf8;
  } cases[] = {
      {"CP1252", "M\xfcller \x80", 0, "M\xc3\xbcller \xe2\x82\xac"},
      {"CP932", "\x93\xfa\x96{", 0, "\xe6\x97\xa5\xe6\x9c\xac"},
      {"CP932", "\x93", 84, "\x93"},  // cut inside a character: message 2062, value kept
      {"CP1252", "", 0, ""},
  };
  Utf8Converter converter;
  for (const Case& c : cases) {
    messages().clear();
    ASSERT_EQ(ldap_set_iconv_local_codepage(c.codeset), 0);
    std::string value = c.local;
    EXPECT_EQ(converter.local_to_utf8(7, &value), c.rc) << c.codeset;
    EXPECT_EQ(value, c.utf8);
    if (c.rc != 0) {
      ASSERT_EQ(messages().size(), 1u);
      EXPECT_EQ(messages()[0].number, 2062);
      EXPECT_EQ(messages()[0].arguments, std::vector<std::string>{"7"});
    }
  }
}

TEST_F(LdifReader, FileUrlsReadTheWholeFileInBinary) {
  std::string photo("\xff\xd8\0\n\r\nend", 9);
  std::string path = write("photo.jpg", photo);
  struct Case {
    std::string url;
    int rc;
    int message;
  } cases[] = {
      {"file://" + path, 0, 0},
      {"file:" + path, 0, 0},
      {"file:////" + path, 0, 0},
      {"file://" + dir_.file("missing"), -1, 2060},
      {"http://example.invalid/x", -1, 2061},
  };
  for (const Case& c : cases) {
    messages().clear();
    std::string value = c.url;
    EXPECT_EQ(read_file_url(&value, 12), c.rc) << c.url;
    if (c.rc == 0) {
      EXPECT_EQ(value, photo) << c.url;
    }
    EXPECT_EQ(messages().empty() ? 0 : messages()[0].number, c.message) << c.url;
  }
  std::string empty;
  EXPECT_EQ(read_url_file(write("empty", "").c_str(), &empty, 1), 0);
}

}  // namespace
}  // namespace lda::massload
