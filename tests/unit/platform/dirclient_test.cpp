#include <gtest/gtest.h>
#include <ldap.h>

#include <string>

#include "dirclient_codes.h"
#include "dirclient_debug.h"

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
