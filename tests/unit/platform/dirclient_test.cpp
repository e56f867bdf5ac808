/*
 * Exercises the client layer over OpenLDAP: result codes translated in both directions, debug text
 * filtered by a level word, and text converted between UTF-8 and the current locale. The level,
 * the sink and the locale stay in force after the call that sets them. The debug test therefore
 * clears level and sink at its end, and each conversion case sets its locale first.
 */
#include <gtest/gtest.h>
#include <ldap.h>

#include <string>

#include "dirclient_codes.h"
#include "dirclient_debug.h"
#include "dirclient_locale.h"

TEST(DirclientCodes, MapsOpenLdapClientCodes) {
  struct Case {
    int openldap;
    int ours;
  } cases[] = {
      {LDAP_SERVER_DOWN, 81}, {LDAP_LOCAL_ERROR, 82},  {LDAP_AUTH_UNKNOWN, 86},
      {LDAP_PARAM_ERROR, 89}, {LDAP_NO_MEMORY, 90},    {LDAP_CONNECT_ERROR, 91},
      {LDAP_NOT_SUPPORTED, 92}, {LDAP_REFERRAL_LIMIT_EXCEEDED, 97},
      {LDAP_SUCCESS, 0},      {LDAP_INVALID_CREDENTIALS, 49}, {-18, -18},
  };
  // Each row is read both ways, so no two rows may share a number. OpenLDAP's client codes are
  // negative, LDAP_SERVER_DOWN being -1, and map to 81 and up; 0, 49 and -18 pass through
  // unchanged.
  for (const auto& c : cases) {
    EXPECT_EQ(dirclient_result_code(c.openldap), c.ours) << c.openldap;
    EXPECT_EQ(dirclient_openldap_code(c.ours), c.openldap) << c.ours;
  }
}

TEST(DirclientCodes, EveryClientCodeHasARealText) {
  for (int code = 81; code <= 97; ++code)
    EXPECT_NE(std::string(dirclient_err2string(code)), "Unknown error") << code;
  EXPECT_EQ(std::string(dirclient_err2string(49)), "Invalid credentials");
}

namespace {
// The sink is a plain function that gets no context pointer, so what it receives is gathered here.
std::string g_seen;
void capture(unsigned int, const char* text) { g_seen += text; }
}  // namespace

TEST(DirclientDebug, WritesOnlyWhenTheLevelIsOn) {
  dirclient_set_debug_sink(capture);
  g_seen.clear();
  write_ldap_debug(0);
  PrintDebug(0xc8010000, "off %d\n", 1);
  EXPECT_EQ(g_seen, "");
  write_ldap_debug(0xc8010000);
  PrintDebug(0xc8010000, "on %s %d\n", "x", 2);
  PrintDebug(0x00020000, "other bit\n");
  EXPECT_EQ(g_seen, "on x 2\n");  // no bit in common with the word
  write_ldap_debug(0);
  dirclient_set_debug_sink(nullptr);
}

TEST(DirclientLocale, ConversionsNeverCutOrReplace) {
  ASSERT_EQ(ldap_set_locale("C.UTF-8"), 0);
  EXPECT_STREQ(ldap_get_locale(), "C.UTF-8");
  EXPECT_EQ(ldap_set_locale("xx_YY.NOPE"), 89) << "an unknown locale is refused";
  EXPECT_STREQ(ldap_get_locale(), "C.UTF-8") << "and the previous one stays";

  struct Case {
    const char* intent;
    const char* locale;
    const char* text;
    size_t size;
    int rc;
  };
  const Case cases[] = {
      {"UTF-8 passes whole", "C.UTF-8", "cn=J\xc3\xa4ger \xf0\x9f\x98\x80", 64, 0},
      {"exactly fits with its NUL", "C.UTF-8", "abc", 4, 0},
      {"one byte short is refused, not cut", "C.UTF-8", "abc", 3, 89},
      {"ASCII lacks the umlaut", "C", "cn=J\xc3\xa4ger", 64, 89},
      {"ASCII text in ASCII", "C", "cn=root", 64, 0},
      {"not UTF-8 at all", "C.UTF-8", "cn=\xff", 64, 89},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(ldap_set_locale(c.locale), 0) << c.intent;
    // Filled with x, so the empty first byte expected after a refusal must have been written by
    // the call. "abc" needs 4 bytes with its NUL: size 4 passes, size 3 gives 89.
    std::string out(c.size, 'x');
    EXPECT_EQ(ldap_xlate_utf8_to_local(c.text, out.data(), c.size), c.rc) << c.intent;
    if (c.rc == 0) {
      EXPECT_STREQ(out.c_str(), c.text) << c.intent;
      std::string back(c.size, 'x');
      EXPECT_EQ(ldap_xlate_local_to_utf8(out.c_str(), back.data(), c.size), 0) << c.intent;
      EXPECT_STREQ(back.c_str(), c.text) << c.intent;
    } else {
      EXPECT_EQ(out[0], '\0') << c.intent << ": a refused text leaves the buffer empty";
    }
  }
}
