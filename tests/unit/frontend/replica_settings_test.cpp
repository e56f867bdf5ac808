// Replica entry attributes as settings: add and replace set a field (the last value
// stays), delete brings back its default, names and keywords in any case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "replication.h"

namespace {

// Runs a table of single changes against replica settings that start from the same filled state.
// For each case the test applies seven adds to a new ReplicaSettings, checks that they took,
// applies the case's change and compares the fields through one line of text, so a change that
// also touches a neighbouring field fails.
struct SettingCase {
  const char* name;
  int op;
  const char* attribute;
  std::vector<const char*> values;
  std::string expected;  // host port method ssl interval dn credentials
};

// The order is fixed and empty fields are not marked: without a bind DN two blanks stand before
// pw, and without credentials the line ends in a blank.
std::string show(const ReplicaSettings& s) {
  return s.host + " " + std::to_string(s.port) + " " + std::to_string(s.bind_method) + " " +
         std::to_string(s.use_ssl) + " " + std::to_string(s.interval) + " " + s.bind_dn + " " +
         s.credentials;
}

TEST(ReplicaSettings, CaseTable) {
  const std::string changed = "h 1636 2 1 30 cn=m pw";
  // A delete gives the same result with a value and without one: port 1636 becomes 389 both ways.
  // An unknown bind method is stored as 86 and does not keep the earlier 2.
  const SettingCase cases[] = {
      {"host", LDAP_MOD_ADD, "REPLICAHOST", {"a", "b"}, "b 1636 2 1 30 cn=m pw"},
      {"port replaced", LDAP_MOD_REPLACE, "replicaPort", {"2389"}, "h 2389 2 1 30 cn=m pw"},
      {"port deleted with a value goes back to 389", LDAP_MOD_DELETE, "replicaPort", {"1636"}, "h 389 2 1 30 cn=m pw"},
      {"port deleted without values", LDAP_MOD_DELETE, "replicaPort", {}, "h 389 2 1 30 cn=m pw"},
      {"method simple any case", LDAP_MOD_REPLACE, "replicaBindMethod", {"SIMPLE"}, "h 1636 1 1 30 cn=m pw"},
      {"method unknown", LDAP_MOD_REPLACE, "replicaBindMethod", {"digest"}, "h 1636 86 1 30 cn=m pw"},
      {"method deleted", LDAP_MOD_DELETE, "replicaBindMethod", {}, "h 1636 1 1 30 cn=m pw"},
      {"ssl false", LDAP_MOD_REPLACE, "replicaUseSSL", {"false"}, "h 1636 2 0 30 cn=m pw"},
      {"ssl deleted", LDAP_MOD_DELETE, "replicaUseSSL", {"TRUE"}, "h 1636 2 0 30 cn=m pw"},
      {"interval deleted", LDAP_MOD_DELETE, "replicaUpdateTimeInterval", {}, "h 1636 2 1 0 cn=m pw"},
      {"bind DN deleted", LDAP_MOD_DELETE, "replicaBindDn", {}, "h 1636 2 1 30  pw"},
      {"credentials deleted", LDAP_MOD_DELETE, "replicaCredentials", {}, "h 1636 2 1 30 cn=m "},
      {"another attribute", LDAP_MOD_DELETE, "description", {}, changed},
  };
  for (const SettingCase& c : cases) {
    ReplicaSettings s;
    const char* start[][2] = {{"replicaHost", "h"},       {"replicaPort", "1636"},
                              {"replicaBindMethod", "GSSAPI"}, {"replicaUseSSL", "True"},
                              {"replicaUpdateTimeInterval", "30"}, {"replicaBindDn", "cn=m"},
                              {"replicaCredentials", "pw"}};
    for (auto& [attribute, value] : start) {
      const char* values[] = {value, nullptr};
      apply_replica_setting(s, LDAP_MOD_ADD, attribute, values);
    }
    ASSERT_EQ(show(s), changed);
    std::vector<const char*> values = c.values;
    // The null closes the value list, so a case without values passes an array that holds just the
    // null, not a null pointer.
    values.push_back(nullptr);
    apply_replica_setting(s, c.op, c.attribute, values.data());
    EXPECT_EQ(show(s), c.expected) << c.name;
  }
}

}  // namespace
