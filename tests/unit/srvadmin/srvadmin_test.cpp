// srvadmin: the shared DN, time and code-page operations, and the test double's scripting.
#include "srvadmin.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "../support/temp_dir.h"
#include "srvadmin_double.h"

namespace {

// Runs one of the two in-place normalisers on a copy of dn in a buffer of exactly size bytes. The
// terminator is copied only if it fits.
std::string normalise(const std::string& dn, size_t size = 1024, bool utf8 = false) {
  std::string buffer(size, '\0');
  std::memcpy(buffer.data(), dn.c_str(), std::min(dn.size() + 1, size));
  char* result =
      utf8 ? Normalize_utf8_DN(buffer.data(), size) : Normalize_lcp_DN(buffer.data(), size);
  // Keeps a refusal apart from an empty DN, and a std::string can't be built from null.
  if (result == nullptr) return "<null>";
  return std::string(result);
}

TEST(SrvadminDn, NormalisesSpacingSeparatorsAndTypeCase) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"cn=Admin", "cn=Admin"},
      {" CN = Admin , O = Example ", "cn=Admin,o=Example"},
      {"cn=Admin;o=Example", "cn=Admin,o=Example"},  // the old separator
      {"cn=a+SN=b,o=x", "cn=a+sn=b,o=x"},            // multi-valued RDN
      {"cn=a\\, b,o=x", "cn=a\\, b,o=x"},            // escaped comma kept
      {"cn=trailing\\ ,o=x", "cn=trailing\\ ,o=x"},  // escaped blank is significant
      {"cn=\"quoted, value\",o=x", "cn=\"quoted, value\",o=x"},
      {"2.5.4.3=x", "2.5.4.3=x"},
      {"cn=#0403616263", "cn=#0403616263"},
      {"", ""},
      // Not well formed: left as it stands.
      {"not a dn", "not a dn"},
      {"cn=a,,o=x", "cn=a,,o=x"},
      {"cn=a\\", "cn=a\\"},
  };
  // Text that isn't a DN comes back unchanged and not as null, so a caller can't tell from the
  // result alone that it was malformed.
  for (const auto& c : cases) EXPECT_EQ(normalise(c.in), c.out) << c.in;
}

TEST(SrvadminDn, RefusesWhatDoesNotFitInsteadOfCutting) {
  // The normalised text must fit with its terminator; the buffer is untouched otherwise.
  std::string buffer = "cn=abc";
  // Six characters and the zero byte that resize adds make 7, so the text fits exactly.
  buffer.resize(7);
  EXPECT_NE(Normalize_lcp_DN(buffer.data(), 7), nullptr);
  std::string unterminated = "cn=abcdefg";  // no terminator within the 4 bytes given
  // Only "cn=a" lies within the given size. The result has to be null even though a terminator
  // follows further on in memory.
  EXPECT_EQ(Normalize_lcp_DN(unterminated.data(), 4), nullptr);
  EXPECT_EQ(unterminated, "cn=abcdefg");
  EXPECT_EQ(Normalize_lcp_DN(nullptr, 10), nullptr);
}

TEST(SrvadminDn, Utf8FormChecksTheEncoding) {
  EXPECT_EQ(normalise("CN=J\xc3\xbcrgen", 1024, true), "cn=J\xc3\xbcrgen");
  // The lone lead byte makes the text invalid, so even the type keeps its capitals, unlike in the
  // line above.
  EXPECT_EQ(normalise("CN=bad\xc3", 1024, true), "CN=bad\xc3");  // left as it stands
  EXPECT_EQ(slapd_validate_utf8_dn("cn=J\xc3\xbcrgen,o=x"), 0);
  EXPECT_EQ(slapd_validate_utf8_dn("cn=bad\xff"), SLAPD_DN_INVALID);
  EXPECT_EQ(slapd_validate_utf8_dn("cn=\xed\xa0\x80"), SLAPD_DN_INVALID);  // a surrogate
  // Correctly encoded but without an attribute type: the check covers the DN's form as well as its
  // bytes.
  EXPECT_EQ(slapd_validate_utf8_dn("=x"), SLAPD_DN_INVALID);
}

TEST(SrvadminDn, ValidityAndExplode) {
  EXPECT_EQ(slapd_dn_valid("cn=a, o=b", 0, nullptr, nullptr), 0);
  EXPECT_EQ(slapd_dn_valid("cn=a<b", 0, nullptr, nullptr), SLAPD_DN_INVALID);
  EXPECT_EQ(slapd_dn_valid(nullptr, 0, nullptr, nullptr), SLAPD_DN_INVALID);

  // The parts come back normalised, one for each RDN, so the two values joined by "+" stay
  // together in parts[0]. A null pointer ends the array.
  char** parts = lcp_explode_dn("CN=Root User + uid=7 , O=Example", 0);
  ASSERT_NE(parts, nullptr);
  EXPECT_STREQ(parts[0], "cn=Root User+uid=7");
  EXPECT_STREQ(parts[1], "o=Example");
  EXPECT_EQ(parts[2], nullptr);
  lcp_free_exploded_dn(parts);

  // A second argument of 1 drops the types and leaves the bare values.
  parts = lcp_explode_dn("cn=x,o=y", 1);
  ASSERT_NE(parts, nullptr);
  EXPECT_STREQ(parts[0], "x");
  lcp_free_exploded_dn(parts);
  EXPECT_EQ(lcp_explode_dn("garbage", 0), nullptr);
}

TEST(SrvadminText, StrftimeFitsOrRefuses) {
  char buffer[256];
  // 365 days after the epoch is the start of 1971 in UTC but still 1970 in zones west of it, so
  // only the length of the year is checked.
  time_t when = 86400 * 365;
  EXPECT_EQ(slapd_strftime(buffer, sizeof buffer, "%Y", when), 0);
  EXPECT_EQ(std::strlen(buffer), 4u);
  char tiny[3];
  // Four digits and a terminator need 5 bytes and there are 3. The buffer is emptied rather than
  // left with part of the year.
  EXPECT_EQ(slapd_strftime(tiny, sizeof tiny, "%Y", when), SLAPD_TOO_LONG);
  EXPECT_STREQ(tiny, "");
}

TEST(SrvadminText, IconvPassesUtf8AndRefusesBrokenOrLongLines) {
  char buffer[16];
  EXPECT_EQ(slapd_iconv("plain <line>", buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "plain <line>");
  EXPECT_EQ(slapd_iconv("caf\xc3\xa9", buffer, sizeof buffer), 0);
  // A lone 0xE9 isn't valid UTF-8, and the locale in force here gives no other way to read it;
  // LatinLocale below shows the same bytes accepted.
  EXPECT_EQ(slapd_iconv("caf\xe9", buffer, sizeof buffer), SLAPD_PARAM_ERROR);
  // 19 characters against room for 15 and a terminator: refused, and the buffer is emptied.
  EXPECT_EQ(slapd_iconv("0123456789abcdefXYZ", buffer, sizeof buffer), SLAPD_TOO_LONG);
  EXPECT_STREQ(buffer, "");
}

// A Latin-1 locale compiled with localedef into a directory of the test's own and reached
// through LOCPATH, so the test needs no locale installed on the machine.
class LatinLocale : public ::testing::Test {
 protected:
  // A failed assertion in here skips the test body, but TearDown still runs.
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    std::string command = "localedef -i en_US -f ISO-8859-1 '" + dir_ +
                          "/en_US.ISO-8859-1' >/dev/null 2>&1";
    // localedef answers 1 for mere warnings; the compiled locale is what counts.
    int status = std::system(command.c_str());
    ASSERT_TRUE(std::filesystem::exists(dir_ + "/en_US.ISO-8859-1/LC_CTYPE"))
        << "localedef made no en_US.ISO-8859-1 locale (status " << status << ")";
    ::setenv("LOCPATH", dir_.c_str(), 1);
    // Has to follow the setenv, because the C library consults LOCPATH when it loads the locale.
    ASSERT_NE(std::setlocale(LC_CTYPE, "en_US.ISO-8859-1"), nullptr);
  }
  void TearDown() override {
    // The locale belongs to the whole process; left in place, it would make the test that expects
    // "caf\xe9" to be refused depend on the order of tests.
    std::setlocale(LC_CTYPE, "C");
    ::unsetenv("LOCPATH");
  }
  TempDir scratch_{"lda-locale-"};
  std::string dir_ = scratch_.path();
};

TEST_F(LatinLocale, IconvConvertsFromALatinLocale) {
  char buffer[16];
  // In Latin-1 the byte E9 is U+00E9, which UTF-8 writes as the two bytes C3 A9.
  EXPECT_EQ(slapd_iconv("caf\xe9", buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "caf\xc3\xa9");
}

TEST(SrvadminDouble, ScriptsCountsAndCheckWords) {
  // The double's scripts and counts outlive a test, so the exact counts below need a fresh start.
  srvadmin_double::reset();
  int state = -1;
  EXPECT_EQ(slapd_run_state(&state), 0);
  EXPECT_EQ(state, SLAPD_STOPPED);
  srvadmin_double::script("slapd_run_state", 26);
  EXPECT_EQ(slapd_run_state(&state), 26);
  // One result is used up per call: 70 first, then 0, and with the 0 the port is filled in.
  srvadmin_double::script_sequence("slapd_get_portnum", {70, 0});
  int port = 0;
  EXPECT_EQ(slapd_get_portnum(&port), 70);
  EXPECT_EQ(slapd_get_portnum(&port), 0);
  EXPECT_EQ(port, 389);
  // Calls that were scripted to fail are counted too: one plain and one answered with 26.
  EXPECT_EQ(srvadmin_double::calls("slapd_run_state"), 2);
  EXPECT_EQ(srvadmin_double::calls("slapd_get_portnum"), 2);

  char dn[1024];
  const char* root = "cn=root";
  // Same text at another address: its check word doesn't match root, which shows that the word
  // depends on the pointer and not just on the characters.
  std::string copy = root;
  EXPECT_EQ(slapd_set_ssl_v2_ciphers("rdbm", root, "secret", slapd_credential_check(copy.c_str())),
            SLAPD_CHECK_FAILED);  // the word is formed from the buffer actually passed
  EXPECT_EQ(slapd_set_ssl_v2_ciphers("rdbm", root, "secret", slapd_credential_check(root)), 0);
  EXPECT_EQ(slapd_get_ssl_v2_ciphers("rdbm", dn, sizeof dn, 12345), SLAPD_CHECK_FAILED);
  // The word is taken before dn has been filled, and the call then returns the name stored by the
  // successful set above.
  EXPECT_EQ(slapd_get_ssl_v2_ciphers("rdbm", dn, sizeof dn, slapd_credential_check(dn)), 0);
  EXPECT_STREQ(dn, "cn=root");

  slapd_snapshot* snapshot = nullptr;
  ASSERT_EQ(slapd_snapshot_activity(&snapshot, "cn=root", "secret"), 0);
  // Counts snapshots handed out and not yet freed, so it returns to 0 only through
  // slapd_free_snapshot.
  EXPECT_EQ(srvadmin_double::outstanding_lists(), 1);
  EXPECT_EQ(slapd_free_snapshot(snapshot), 0);
  EXPECT_EQ(srvadmin_double::outstanding_lists(), 0);
}

}  // namespace
