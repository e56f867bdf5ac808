// The trace front end: which records are written for which mask bits, exit-record types,
// the safe formatter's error codes and the debug mirror.
#include "ldtr.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "dirclient_debug.h"

namespace {

// Checks the trace front end by installing two sinks, one for trace records and one for the debug
// mirror, and comparing what reaches them under different event masks. A test sets the mask, runs
// a scope or a macro, and then reads the collected records in the order they were written. Both
// sinks append to globals that the fixture clears before each test, and the mask is put back to 0
// afterwards. The formatter that builds the record texts is also tested directly, through a
// variadic wrapper and without the fixture.
struct Record {
  uint32_t type;
  uint32_t id;
  uintptr_t object;
  std::string payload;
  // Tells a record without data from one with an empty text, as payload is empty in both cases.
  bool has_payload;
};

std::vector<Record> g_records;
std::vector<std::string> g_mirrored;

// Copies by length, because an exit record carries a binary number whose zero bytes would end a C
// string early.
void record_sink(uint32_t type, uint32_t id, uintptr_t object, uint32_t length, const void* data) {
  g_records.push_back({type, id, object,
                       data != nullptr ? std::string(static_cast<const char*>(data), length) : "",
                       data != nullptr});
}

void debug_sink(unsigned int, const char* text) { g_mirrored.emplace_back(text); }

// The payload is the raw four bytes of the result. They are copied out with memcpy because a
// character buffer need not be aligned for an int32_t.
int32_t exit_result(const Record& record) {
  int32_t value = 0;
  EXPECT_EQ(record.payload.size(), sizeof value);
  std::memcpy(&value, record.payload.data(), sizeof value);
  return value;
}

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_records.clear();
    g_mirrored.clear();
    trc_set_sink(record_sink);
    dirclient_set_debug_sink(debug_sink);
    // The mirror's own mask is fully open, so a text missing from g_mirrored was held back by the
    // trace front end and not by the debug level.
    write_ldap_debug(0xFFFFFFFF);
  }
  void TearDown() override {
    // Events are switched off before the sinks are removed, so no record is produced while the
    // sinks change.
    trc_set_events(0);
    trc_set_sink(nullptr);
    dirclient_set_debug_sink(nullptr);
    write_ldap_debug(0);
  }
};

// The low byte is zero in both identifiers, which leaves room for a probe number or a level to be
// combined with them without changing the function part.
constexpr uint32_t kFunctionId = 0x28010200;
constexpr uint32_t kMainId = 0x28010100;

// The value 0x1234 is the object that the entry record must carry. set_rc returns its argument, so
// the same number is both the function's result and the content of the exit record.
int traced_function(int result) {
  ldtr_function_scope<kFunctionId> scope(0x1234);
  LDTR_ENTRY(scope);
  return scope.set_rc(result);
}

int traced_main(int result) {
  ldtr_main_scope<kMainId> scope;
  LDTR_MAIN_ENTRY(scope, "Trace initialized in main.\n");
  return scope.set_rc(result);
}

// The formatter takes a pointer to the argument list, so this wrapper builds one. The null-list
// case has to call the formatter directly.
int safer(std::size_t size, char* buffer, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int rc = safer_vsprintf(size, buffer, format, &arguments);
  va_end(arguments);
  return rc;
}

}  // namespace

// Entry and exit records of function and main-level scopes for each mask.
TEST_F(TraceTest, ScopeRecordsFollowTheMask) {
  // The result matters only together with the mask. Result 7 under 0x10000 ends in the normal exit
  // 0x032B0000, but under 0x20000 it ends in the error exit 0x030C0000; result 0 under 0x20000 is
  // again a normal exit. Main-level scopes follow the same pattern with bits 0x1000 and 0x2000.
  struct Case {
    const char* intent;
    bool main_level;
    uint32_t mask;
    int result;
    std::vector<uint32_t> types;
  } cases[] = {
      {"nothing when no bit is set", false, 0, 0, {}},
      {"entry and normal exit", false, 0x10000, 0, {0x032A0000, 0x032B0000}},
      {"entry bit alone: non-zero result still a normal exit",
       false,
       0x10000,
       7,
       {0x032A0000, 0x032B0000}},
      {"error-exit bit alone, result 0: normal exit", false, 0x20000, 0, {0x032B0000}},
      {"error-exit bit alone, non-zero result", false, 0x20000, 7, {0x030C0000}},
      {"both bits, non-zero result", false, 0x30000, -1, {0x032A0000, 0x030C0000}},
      {"main level entry text and exit", true, 0x1000, 3, {0x03200000, 0x03210000}},
      {"main level error exit", true, 0x2000, 3, {0x030B0000}},
      {"main level, function bits do nothing", true, 0x30000, 3, {}},
      {"function scope, main bits do nothing", false, 0x3000, 3, {}},
  };
  for (const auto& c : cases) {
    g_records.clear();
    trc_set_events(c.mask);
    c.main_level ? traced_main(c.result) : traced_function(c.result);
    std::vector<uint32_t> types;
    for (const auto& r : g_records) types.push_back(r.type);
    EXPECT_EQ(types, c.types) << c.intent;
    if (!g_records.empty()) {
      const Record& exit = g_records.back();
      // The last record is an exit unless its type is one of the two entry types, which hold no
      // result to compare.
      if (exit.type != 0x03200000 && exit.type != 0x032A0000) {
        EXPECT_EQ(exit_result(exit), c.result) << c.intent;
        EXPECT_EQ(exit.id, c.main_level ? kMainId : kFunctionId) << c.intent;
      }
    }
  }
  // The table compares types, so the contents of the entry records are checked here: main level
  // carries its text, a function carries its object and no data.
  trc_set_events(0x1000);
  g_records.clear();
  traced_main(0);
  ASSERT_EQ(g_records.size(), 2u);
  EXPECT_EQ(g_records[0].payload, "Trace initialized in main.\n");
  trc_set_events(0x10000);
  g_records.clear();
  traced_function(0);
  ASSERT_EQ(g_records.size(), 2u);
  EXPECT_FALSE(g_records[0].has_payload);
  EXPECT_EQ(g_records[0].object, 0x1234u);
}

// A disabled record evaluates none of its arguments.
TEST_F(TraceTest, DisabledRecordsEvaluateNoArgument) {
  int evaluated = 0;
  // Each evaluation raises the counter, so the test sees whether a macro touched its arguments
  // even when nothing was written.
  auto argument = [&evaluated] { return ++evaluated; };
  trc_set_events(0);
  LDTR_DEBUG(LDTR_LEVEL_CONFIG, "value %d\n", argument());
  ldtr_function_scope<kFunctionId> scope;
  LDTR_SCOPE_DEBUG(scope, LDTR_LEVEL_CONFIG, "value %d\n", argument());
  LDTR_SCOPE_ERROR(scope, LDTR_TYPE_ERROR, LDTR_MASK_ERROR, 3, "value %d\n", argument());
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(g_records.empty());
  EXPECT_TRUE(g_mirrored.empty());
  // Exactly one evaluation is expected although the text is formatted for both the record and the
  // mirror.
  trc_set_events(LDTR_MASK_DEBUG);
  LDTR_DEBUG(LDTR_LEVEL_CONFIG, "value %d\n", argument());
  EXPECT_EQ(evaluated, 1);
}

// Debug texts: record and mirror both carry the whole text (the argument list is copied
// before it is formatted twice); the error level is written as a warning.
TEST_F(TraceTest, DebugTextsAreRecordedAndMirrored) {
  trc_set_events(LDTR_MASK_DEBUG);
  LDTR_DEBUG(LDTR_LEVEL_CONFIG, "reading %s line %d\n", "slapd.conf", 12);
  LDTR_DEBUG(LDTR_LEVEL_ERROR, "failed: %s\n", "no file");
  ldtr_function_scope<kFunctionId> scope(9);
  LDTR_SCOPE_DEBUG(scope, LDTR_LEVEL_PLUGIN, "in scope %d\n", 1);
  ASSERT_EQ(g_records.size(), 3u);
  EXPECT_EQ(g_records[0].type, 0x03400000u);
  // Outside a scope the identifier is the level itself; inside a scope it is the function
  // identifier with the level's low byte added.
  EXPECT_EQ(g_records[0].id, LDTR_LEVEL_CONFIG);
  EXPECT_EQ(g_records[0].payload, "reading slapd.conf line 12\n");
  EXPECT_EQ(g_records[1].type, 0x03070000u);
  EXPECT_EQ(g_records[2].id, kFunctionId | (LDTR_LEVEL_PLUGIN & 0xFF));
  EXPECT_EQ(g_records[2].object, 9u);
  EXPECT_EQ(g_mirrored, (std::vector<std::string>{"reading slapd.conf line 12\n",
                                                  "failed: no file\n", "in scope 1\n"}));
}

// Errors and probes put the probe number in the identifier's low byte; no mirror.
TEST_F(TraceTest, ErrorsCarryTheirProbeNumber) {
  trc_set_events(LDTR_MASK_ERROR | LDTR_MASK_STORE_ERROR);
  ldtr_function_scope<kFunctionId> scope(5);
  // Only the low byte of the probe number is kept: 0x103 becomes 0x03, so the identifier is
  // 0x28010203 and the function part stays intact.
  LDTR_SCOPE_ERROR(scope, LDTR_TYPE_ERROR, LDTR_MASK_ERROR, 0x103, "cannot open %s\n", "f");
  scope(LDTR_TYPE_STORE_ERROR).write_probe(4);
  // The object given here, 77, replaces the scope's own 5 for this one record.
  scope(LDTR_TYPE_ERROR).error_for(2, 77, "other\n");
  // Without a scope there is no function identifier to combine with, so the number is recorded as
  // given.
  ldtr_fun(LDTR_TYPE_ERROR).error(0x0F030100, "plain %d\n", 1);
  ASSERT_EQ(g_records.size(), 4u);
  EXPECT_EQ(g_records[0].id, kFunctionId | 0x03);
  EXPECT_EQ(g_records[0].payload, "cannot open f\n");
  EXPECT_EQ(g_records[1].type, 0x03040000u);
  EXPECT_EQ(g_records[1].id, kFunctionId | 4);
  EXPECT_FALSE(g_records[1].has_payload);
  EXPECT_EQ(g_records[2].object, 77u);
  EXPECT_EQ(g_records[3].id, 0x0F030100u);
  EXPECT_TRUE(g_mirrored.empty());
}

// The safe formatter's error codes, in the order it checks them.
TEST(SaferVsprintf, ErrorCodes) {
  char buffer[64];
  EXPECT_EQ(safer(sizeof buffer, nullptr, "x"), 1);
  EXPECT_EQ(safer(0, buffer, "x"), 2);
  EXPECT_EQ(safer(sizeof buffer, buffer, nullptr), 3);
  EXPECT_EQ(safer_vsprintf(sizeof buffer, buffer, "x", nullptr), 4);
  // The format alone already fills the 4 bytes and leaves no room for the closing zero, so it is
  // refused before formatting. Code 9 below is the same shortage found after formatting, when a
  // short format produces a long text.
  EXPECT_EQ(safer(4, buffer, "abcd"), 5);
  std::string long_format(500, 'a');
  // Larger than any format used with it, so the buffer check cannot answer before the limit on the
  // format's length does. That limit lies between 499, accepted, and 500, refused.
  std::vector<char> big(8192);
  EXPECT_EQ(safer(big.size(), big.data(), long_format.c_str()), 6);
  EXPECT_EQ(safer(big.size(), big.data(), std::string(499, 'a').c_str()), 0);
  // 70 "%s" become 70 x 8 characters: past the 500-byte work area.
  std::string many;
  for (int i = 0; i < 70; ++i) many += "%s";
  // The format itself is 140 characters and passes the length limit; its expanded form of 560 does
  // not fit. One argument for seventy conversions is enough because the refusal comes before any
  // argument is read.
  EXPECT_EQ(safer(big.size(), big.data(), many.c_str(), ""), 7);
  EXPECT_EQ(safer(8, buffer, "%s", "12345678"), 9);  // 8 characters do not fit in 8 bytes
  EXPECT_EQ(safer(9, buffer, "%s", "12345678"), 0);
  EXPECT_STREQ(buffer, "12345678");
  // This wide character has no form in the C locale that a program starts in, so the formatting
  // call itself fails.
  EXPECT_EQ(safer(sizeof buffer, buffer, "%lc", static_cast<wint_t>(0x10FFFF)), 8);
}

// A string argument is cut at 1000 characters without an error. In the second format %%s is a
// literal percent sign followed by s, so the single argument must go to the last conversion.
TEST(SaferVsprintf, CutsStringsAndKeepsDoubledPercent) {
  std::vector<char> buffer(8192);
  const std::string long_text(1500, 'x');
  ASSERT_EQ(safer(buffer.size(), buffer.data(), "[%s]", long_text.c_str()), 0);
  EXPECT_EQ(std::string(buffer.data()), "[" + std::string(1000, 'x') + "]");
  ASSERT_EQ(safer(buffer.size(), buffer.data(), "100%%s %s", "done"), 0);
  EXPECT_STREQ(buffer.data(), "100%s done");
}

// Text records: 8191 characters are written whole; 8192 give the error text instead.
TEST_F(TraceTest, TextRecordLimits) {
  trc_set_events(LDTR_MASK_DEBUG);
  const std::string piece(1000, 'y');
  // Nine string arguments of at most 1000 characters each, cut to the exact length wanted.
  std::string text8191 = std::string(8191 - 8 * 1000, 'z');
  // Eight pieces of 1000 and one of 191 make 8191 characters, which with the closing zero fill
  // 8192 bytes. Nine arguments are needed because each is cut at 1000.
  ldtr_fun(LDTR_TYPE_DEBUG)
      .text(1, 0, "%s%s%s%s%s%s%s%s%s", piece.c_str(), piece.c_str(), piece.c_str(), piece.c_str(),
            piece.c_str(), piece.c_str(), piece.c_str(), piece.c_str(), text8191.c_str());
  // The extra exclamation mark makes 8192 characters, one too many. The record is still written,
  // but with the error text in place of a shortened message.
  ldtr_fun(LDTR_TYPE_DEBUG)
      .text(1, 0, "%s%s%s%s%s%s%s%s%s!", piece.c_str(), piece.c_str(), piece.c_str(), piece.c_str(),
            piece.c_str(), piece.c_str(), piece.c_str(), piece.c_str(), text8191.c_str());
  ldtr_fun(LDTR_TYPE_DEBUG).text(1, 0, "%s", std::string(600, 'f').c_str());
  std::string long_format(500, 'q');
  // The same 500 characters that are refused as a format are accepted as an argument, since the
  // format is then just two characters long.
  ldtr_fun(LDTR_TYPE_DEBUG).text(1, 0, "%s", long_format.c_str());
  ASSERT_EQ(g_records.size(), 4u);
  EXPECT_EQ(g_records[0].payload.size(), 8191u);
  EXPECT_EQ(g_records[1].payload, "!!! safer_vsprintf error 9 !!!");
  EXPECT_EQ(g_records[2].payload.size(), 600u);
  // A format of 500 characters is refused with error 6.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
  ldtr_fun(LDTR_TYPE_DEBUG).text(1, 0, long_format.c_str());
#pragma GCC diagnostic pop
  EXPECT_EQ(g_records.back().payload, "!!! safer_vsprintf error 6 !!!");
}
