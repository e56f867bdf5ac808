// LDIF lines: the cases of the format, a property test of writing then reading random
// values, and the same values cross-checked against OpenLDAP's LDIF functions both ways.
#include "ldif_line.h"

#include <gtest/gtest.h>
#include <lber.h>
#include <ldif.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dirclient_debug.h"

namespace {

using Bytes = std::string;

// Checks the LDIF line functions by passing text through small wrappers that turn their C buffers
// into std::string values. Reading goes through parse, which splits off the first line, decodes it
// and returns the outcome as one value; writing goes through make, which copies and frees the
// allocated line. Table tests fix the single cases of the format, and a property test sends random
// values through both directions and through OpenLDAP's functions. Values are handled by length
// throughout, since they may hold zero bytes. The debug test changes process-wide settings and
// puts them back before it compares.
struct Parsed {
  // Holds the result of parse_line, or 99 if there was no line to parse.
  int rc = 0;
  std::string type;
  Bytes value;
  int url = 0;
  int base64 = 0;
};

// Only the first logical line of text is parsed; anything after it serves to show where that line
// ends.
Parsed parse(std::string text, int mode = LDIF_SKIP_ONE_BLANK) {
  // The line functions take char pointers that are not const, so they get a private copy that can
  // be written to, closed by the zero byte that marks its end.
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  char* cursor = buffer.data();
  char* line = next_ldif_line(&cursor);
  Parsed p;
  if (line == nullptr) {
    // 99 differs from 0, -1 and -2, the results the tables expect, so a missing line cannot pass
    // as a parse result.
    p.rc = 99;
    return p;
  }
  char* type = nullptr;
  char* value = nullptr;
  // No real length is negative, so the check for 0 on an empty value proves that parse_line stored
  // a length and did not just leave the variable alone.
  int length = -7;
  p.rc = parse_line(line, &type, &value, &length, mode, &p.url, &p.base64);
  // A line without a colon can fail before a type is found, and building a string from a null
  // pointer is undefined.
  if (type != nullptr) p.type = type;
  // Copying by length keeps zero bytes, and the copy is made while the buffer still exists. For
  // the other results value is not read at all.
  if (p.rc == LDIF_LINE_OK) p.value.assign(value, static_cast<std::size_t>(length));
  if (p.rc == LDIF_LINE_EMPTY_VALUE) {
    EXPECT_EQ(length, 0);
  }
  return p;
}

// The line comes from the C allocator and belongs to the caller, hence std::free. EXPECT is used
// because ASSERT returns without a value and does not compile in a function that returns a string.
// On null the result is an empty text.
std::string make(const std::string& type, const Bytes& value) {
  char* line = make_ldif_line(type.c_str(), value.data(), value.size());
  EXPECT_NE(line, nullptr);
  std::string text = line != nullptr ? line : "";
  std::free(line);
  return text;
}

// Counts only lines closed by a line feed: "a\nb\n" gives a and b, while "a\nb" gives just a. The
// line feeds are left out, so sizes compared with the fold width do not include them.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// OpenLDAP reads one of our lines.
bool openldap_parse(const std::string& text, std::string* type, Bytes* value) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  char* next = buffer.data();
  char* line = ldif_getline(&next);
  if (line == nullptr) return false;
  struct berval name {
  }, bytes{};
  // Set by OpenLDAP when the value has memory of its own. Otherwise the value points into the
  // buffer and must not be freed, which is why both strings are copied before the function
  // returns.
  int allocated = 0;
  if (ldif_parse_line2(line, &name, &bytes, &allocated) != 0) return false;
  type->assign(name.bv_val, name.bv_len);
  // An empty value may come back with a null pointer, which is replaced because assign needs a
  // valid pointer even for length 0.
  value->assign(bytes.bv_val != nullptr ? bytes.bv_val : "", bytes.bv_len);
  if (allocated) ber_memfree(bytes.bv_val);
  return true;
}

// OpenLDAP writes a line.
std::string openldap_make(const std::string& type, const Bytes& value) {
  char* line = ldif_put_wrap(LDIF_PUT_VALUE, type.c_str(), value.data(), value.size(), 0);
  std::string text = line != nullptr ? line : "";
  // Memory from OpenLDAP goes back through its own function, not through std::free, since the two
  // allocators need not be the same.
  ber_memfree(line);
  return text;
}

// Draws the length and the kind first, then the bytes. Kind 0 is mostly unprintable and exercises
// base64, kinds 1 and 2 are printable text, and kind 3 puts a random byte at positions 0, 17, 34
// and so on. Up to 320 bytes make a value span several folded lines, and length 0 gives the empty
// value.
Bytes random_value(std::mt19937& random) {
  std::uniform_int_distribution<int> length_of(0, 320);
  std::uniform_int_distribution<int> kind_of(0, 3);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> printable(0x20, 0x7E);
  const int length = length_of(random);
  const int kind = kind_of(random);
  Bytes value;
  for (int i = 0; i < length; ++i) {
    if (kind == 0)
      value += static_cast<char>(byte(random));  // any bytes
    else if (kind == 3 && i % 17 == 0)
      value += static_cast<char>(byte(random));  // mostly text, some odd bytes
    else
      value += static_cast<char>(printable(random));
  }
  return value;
}

// The names are 1 to 22 characters long, so the first fold falls at different places in the value;
// one carries an option after a semicolon.
const char* const kTypes[] = {"cn", "description", "userCertificate;binary", "x", "o"};

}  // namespace

// Reading lines: continuations, base64, the URL marker and the two failure results.
TEST(LdifLineRead, Cases) {
  // The columns after rc are what the line should decode to. For a failing row the value, url and
  // base64 columns are not compared.
  struct Case {
    const char* intent;
    std::string text;
    int mode;
    int rc;
    std::string type;
    Bytes value;
    int url;
    int base64;
  } cases[] = {
      {"continuation joined", "cn: a\n b\n", LDIF_SKIP_BLANKS, 0, "cn", "ab", 0, 0},
      {"base64", "cn:: YWJj", LDIF_SKIP_BLANKS, 0, "cn", "abc", 0, 1},
      {"base64 with one pad", "cn:: YWI=", LDIF_SKIP_BLANKS, 0, "cn", "ab", 0, 1},
      {"base64 with two pads", "cn:: YQ==", LDIF_SKIP_BLANKS, 0, "cn", "a", 0, 1},
      {"base64 folded", "cn:: YW\n Jj", LDIF_SKIP_BLANKS, 0, "cn", "abc", 0, 1},
      {"base64 zero byte kept", "cn:: AGI=", LDIF_SKIP_BLANKS, 0, "cn", Bytes("\0b", 2), 0, 1},
      {"bad base64 character", "cn:: Y*Jj", LDIF_SKIP_BLANKS, -1, "cn", "", 0, 1},
      {"bad fourth base64 character", "cn:: YWJ*", LDIF_SKIP_BLANKS, -1, "cn", "", 0, 1},
      {"base64 group cut short", "cn:: YWJjZ", LDIF_SKIP_BLANKS, -1, "cn", "", 0, 1},
      {"URL marker", "jpegPhoto:< file:///tmp/a.jpg", LDIF_SKIP_BLANKS, 0, "jpegPhoto",
       "file:///tmp/a.jpg", 1, 0},
      {"no value", "cn:", LDIF_SKIP_BLANKS, -2, "cn", "", 0, 0},
      {"only blanks after the colon", "cn:   ", LDIF_SKIP_BLANKS, -2, "cn", "", 0, 0},
      {"no colon", "cn a", LDIF_SKIP_BLANKS, -1, "", "", 0, 0},
      {"blanks around the type", "  cn  : x", LDIF_SKIP_BLANKS, 0, "cn", "x", 0, 0},
      {"mode -1 skips one blank only", "cn:  x", LDIF_SKIP_ONE_BLANK, 0, "cn", " x", 0, 0},
      {"mode 0 skips every blank", "cn:  x", LDIF_SKIP_BLANKS, 0, "cn", "x", 0, 0},
      {"mode 1 trims the end", "cn: x  ", LDIF_TRIM_VALUE, 0, "cn", "x", 0, 0},
      {"mode 0 keeps the end", "cn: x  ", LDIF_SKIP_BLANKS, 0, "cn", "x  ", 0, 0},
      {"folded right after the colon", "cn:\n  x", LDIF_SKIP_ONE_BLANK, 0, "cn", "x", 0, 0},
      {"empty base64 value", "cn::", LDIF_SKIP_BLANKS, 0, "cn", "", 0, 1},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.text, c.mode);
    EXPECT_EQ(p.rc, c.rc) << c.intent;
    // Lets the row without a colon skip the type check, because no type is expected there. The bad
    // base64 rows still check it: the type is found before the value fails to decode.
    if (c.rc != -1 || !c.type.empty()) {
      EXPECT_EQ(p.type, c.type) << c.intent;
    }
    if (c.rc == 0) {
      EXPECT_EQ(p.value, c.value) << c.intent;
      EXPECT_EQ(p.url, c.url) << c.intent;
      EXPECT_EQ(p.base64, c.base64) << c.intent;
    }
  }
}

// next_ldif_line: one line per call, null at an empty line and at the end.
TEST(LdifLineRead, SplitsABufferIntoLines) {
  // The continuation has two spaces: the first marks the fold and is dropped, the second belongs
  // to the value, so the joined line is "cn: a b". The last line has no line feed and must still
  // be returned.
  char text[] = "dn: cn=a\ncn: a\n  b\nsn: c\n\ndn: cn=b";
  char* cursor = text;
  std::vector<std::string> lines;
  while (char* line = next_ldif_line(&cursor)) lines.emplace_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"dn: cn=a", "cn: a b", "sn: c"}));
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(*cursor, '\n');  // the empty line ends the record
  // The cursor stays on the empty line, so the caller has to step over it to reach the next
  // record; calling again without this would give null again.
  ++cursor;
  EXPECT_STREQ(next_ldif_line(&cursor), "dn: cn=b");
  // A null cursor marks the end of the buffer, and passing it in once more is allowed and gives
  // null.
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(next_ldif_line(&cursor), nullptr);
}

// A value keeps every byte a line can hold in the clear (all but zero, line feed and
// carriage return, which come in base64), folded or not, and reads back the same after
// being written again.
TEST(LdifLineRead, KeepsEveryByteOfAValue) {
  // Holds 31 values: 29 control bytes placed between a and b, byte 0x7F, and one value with 0x01
  // at both ends.
  std::vector<Bytes> values;
  for (int c = 0x01; c <= 0x1F; ++c)
    if (c != '\n' && c != '\r') values.push_back("a" + Bytes(1, static_cast<char>(c)) + "b");
  // The literal is split because a hex escape takes every hex digit that follows, so an unbroken b
  // would become part of the number.
  values.push_back("a\x7f" "b");
  values.push_back("\x01\x01" "starts and ends\x01");
  for (const Bytes& value : values) {
    for (const bool folded : {false, true}) {
      // Folded: the line breaks right before the odd byte.
      const std::string text =
          folded ? "description: " + value.substr(0, 1) + "\n " + value.substr(1) + "\nsn: x\n"
                 : "description: " + value + "\nsn: x\n";
      const Parsed p = parse(text, LDIF_SKIP_BLANKS);
      ASSERT_EQ(p.rc, 0) << testing::PrintToString(value);
      EXPECT_EQ(p.value, value) << testing::PrintToString(value) << " folded " << folded;
      // The second round may use the other form: a byte such as 0x01 was read in the clear here
      // but is written in base64, and the value must not change.
      const Parsed again = parse(make("description", p.value), LDIF_SKIP_BLANKS);
      EXPECT_EQ(again.value, value) << testing::PrintToString(value);
    }
  }
  // Zero and carriage return come in base64, and stay.
  for (const auto& [text, value] : std::vector<std::pair<std::string, Bytes>>{
           {"cn:: YQBi", Bytes("a\0b", 3)},
           {"cn:: YQ1i", "a\rb"},
           {"cn:: DQ0=", "\r\r"},
           {"cn:: AAEN\n Cg==", Bytes("\0\x01\r\n", 4)}}) {
    // In the last row the fold falls between two groups: AAEN gives 00 01 0D and Cg== gives 0A, so
    // the joined value has four bytes.
    const Parsed p = parse(text, LDIF_SKIP_BLANKS);
    ASSERT_EQ(p.rc, 0) << text;
    EXPECT_EQ(p.value, value) << text;
    EXPECT_EQ(parse(make("cn", p.value), LDIF_SKIP_BLANKS).value, value) << text;
  }
}

// Writing: which values go to base64, and folding at 76 columns.
TEST(LdifLineWrite, Base64WhenTheValueIsNotSafeText) {
  // The base64 column is the form the writer must choose. A leading blank, colon or less-than
  // would be taken as part of the separator on reading, while the same characters further in are
  // harmless and stay in the clear.
  struct Case {
    const char* intent;
    Bytes value;
    bool base64;
  } cases[] = {
      {"plain text", "John Smith", false},
      {"colon inside", "a:b<c", false},
      {"leading space", " a", true},
      {"leading colon", ":a", true},
      {"leading less-than", "<a", true},
      {"leading tab", "\ta", true},
      {"line feed inside", "a\nb", true},
      {"carriage return inside", "a\rb", true},
      {"byte 0x80", "caf\x80", true},
      {"UTF-8 text", "M\xc3\xbcller", true},
      {"zero byte", Bytes("a\0b", 3), true},
      {"byte 0x7F", "a\x7f", true},
      {"byte 0x01", "a\x01", true},
      {"trailing space", "a ", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    const std::string line = make("cn", c.value);
    // Searching backwards from position 0 tests whether the line starts with the prefix. The two
    // prefixes cannot be confused, since they differ at their fourth character.
    EXPECT_EQ(line.rfind(c.base64 ? "cn:: " : "cn: ", 0), 0u) << c.intent << ": " << line;
    Parsed p = parse(line);
    // An empty value is written in the clear and reads back as its own result code, not as success
    // with length 0.
    if (c.value.empty()) {
      EXPECT_EQ(p.rc, LDIF_LINE_EMPTY_VALUE);
    } else {
      EXPECT_EQ(p.rc, 0) << c.intent;
      EXPECT_EQ(p.value, c.value) << c.intent;
    }
  }
  EXPECT_EQ(make("cn", "abc"), "cn: abc\n");
  EXPECT_EQ(make("cn", " abc"), "cn:: IGFiYw==\n");
  EXPECT_EQ(make("cn:ignored", "x"), "cn: x\n");  // the type ends at its colon
}

TEST(LdifLineWrite, FoldsAt76Columns) {
  // The 200 characters split into 74, 76 and 50. The first line is 4 + 74 = 78 wide with its type,
  // and a full continuation is 77 wide with its leading space.
  const Bytes value(200, 'v');
  const auto lines = lines_of(make("cn", value));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "cn: " + std::string(74, 'v'));
  EXPECT_EQ(lines[1], " " + std::string(76, 'v'));
  EXPECT_EQ(lines[2], " " + std::string(50, 'v'));
  // Base64 folds the same way, from the column after "cn:: ".
  const auto encoded = lines_of(make("cn", Bytes(120, '\x80')));
  ASSERT_EQ(encoded.size(), 3u);
  // 120 bytes make 160 base64 characters, split into 72, 76 and 12. The 2 is the type, the 3 is
  // the colons and the space.
  EXPECT_EQ(encoded[0].size(), 2u + 3u + 72u);
  EXPECT_EQ(encoded[1].size(), 77u);
  EXPECT_EQ(parse(make("cn", Bytes(120, '\x80'))).value, Bytes(120, '\x80'));
}

TEST(LdifLineWrite, RawValues) {
  auto raw_line = [](const char* display, std::size_t display_length, const char* raw,
                     std::size_t raw_length) {
    char* line = make_ldif_line_raw("cn", display, display_length, raw, raw_length);
    std::string text = line;
    std::free(line);
    return text;
  };
  // A named array gives both arguments the same address. That identity, not equal content, is what
  // the first check below depends on.
  const char raw[] = "abc";
  // With the same pointer for both, abc goes to base64 although it is plain text; with a null
  // display pointer the same bytes stay in the clear. A separate display text is written only
  // while the raw value is safe text or absent.
  EXPECT_EQ(raw_line(raw, 3, raw, 3), "cn:: YWJj\n");          // display is the raw value itself
  EXPECT_EQ(raw_line("shown", 5, "\x80x", 2), "cn:: gHg=\n");  // raw value not safe
  EXPECT_EQ(raw_line("shown", 5, "abc", 3), "cn: shown\n");
  EXPECT_EQ(raw_line(nullptr, 0, "abc", 3), "cn: abc\n");
  EXPECT_EQ(raw_line("shown", 5, nullptr, 0), "cn: shown\n");
}

// Property: whatever bytes a value holds, writing then reading gives them back, and
// OpenLDAP reads our lines and we read OpenLDAP's lines to the same bytes.
TEST(LdifLineProperty, RoundTripsAndAgreesWithOpenLdap) {
  // A fixed seed repeats the same cases on every run with the same standard library, so the case
  // number in a failure is enough to find the value again.
  const unsigned seed = 20261217;
  std::mt19937 random(seed);
  for (int i = 0; i < 3000; ++i) {
    // The types take turns, so each of the five gets 600 of the 3000 values.
    const std::string type = kTypes[i % (sizeof kTypes / sizeof kTypes[0])];
    const Bytes value = random_value(random);
    SCOPED_TRACE("seed " + std::to_string(seed) + " case " + std::to_string(i));

    const std::string ours = make(type, value);
    // The size function must cover the line and its closing zero byte, since callers can use it to
    // size a buffer; hence the + 1.
    ASSERT_EQ(ours.size() + 1 <= ldif_line_size(type.size(), value.size()), true);
    // 78 is the widest line the writer makes: a clear first line with its type. Continuations end
    // at 77.
    for (const auto& line : lines_of(ours)) ASSERT_LE(line.size(), 78u);
    Parsed back = parse(ours);
    if (value.empty()) {
      ASSERT_EQ(back.rc, LDIF_LINE_EMPTY_VALUE);
    } else {
      ASSERT_EQ(back.rc, 0) << ours;
      ASSERT_EQ(back.type, type);
      ASSERT_EQ(back.value, value) << ours;
    }

    std::string their_type;
    Bytes their_value;
    // The empty value is included here, because OpenLDAP reports it as success with length 0.
    ASSERT_TRUE(openldap_parse(ours, &their_type, &their_value)) << ours;
    ASSERT_EQ(their_type, type);
    ASSERT_EQ(their_value, value) << "OpenLDAP read our line differently: " << ours;

    // The two texts are never compared with each other, since the writers may choose different
    // forms or folds for one value. What has to agree is the decoded type and bytes.
    const std::string theirs = openldap_make(type, value);
    Parsed read = parse(theirs);
    if (value.empty()) {
      ASSERT_EQ(read.rc, LDIF_LINE_EMPTY_VALUE) << theirs;
    } else {
      ASSERT_EQ(read.rc, 0) << theirs;
      ASSERT_EQ(read.type, type);
      ASSERT_EQ(read.value, value) << "we read OpenLDAP's line differently: " << theirs;
    }
  }
}

namespace {
// A global, because the debug sink is a plain function pointer and cannot carry a capture.
std::vector<std::string> g_debug_texts;
void collect_debug(unsigned int, const char* text) { g_debug_texts.emplace_back(text); }
}  // namespace

// A bad base64 character is reported to the debug print, but no byte of a password is.
TEST(LdifLineRead, ReportsBadBase64WithoutPasswordBytes) {
  dirclient_set_debug_sink(collect_debug);
  // Opens every debug level, so a text that is missing below was not written at all rather than
  // filtered out.
  write_ldap_debug(0xFFFFFFFF);
  g_debug_texts.clear();
  EXPECT_EQ(parse("cn:: Y!Jj").rc, LDIF_LINE_BAD);
  EXPECT_EQ(parse("userPassword:: c2Vj#mV0").rc, LDIF_LINE_BAD);
  EXPECT_EQ(parse("no colon here").rc, LDIF_LINE_BAD);
  // The mask and the sink are shared by the whole process. They are reset before the comparison so
  // that later tests do not add to the collected texts.
  write_ldap_debug(0);
  dirclient_set_debug_sink(nullptr);
  // For cn the bad character appears with its code, ! and 0x21. For userPassword the # is replaced
  // by * and 0x0, so even the one wrong byte stays hidden.
  EXPECT_EQ(g_debug_texts, (std::vector<std::string>{"invalid base 64 encoding char (!) 0x21\n",
                                                     "invalid base 64 encoding char (*) 0x0\n",
                                                     "parse_line missing ':'\n"}));
}
