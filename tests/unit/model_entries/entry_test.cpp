// The directory entry: its sets, the modification list they make, its DN forms, and what
// printing it shows.
#include "entry.h"

#include <ldap.h>

#include <sstream>

#include "entries_fixture.h"

namespace {

using Values = std::vector<std::string>;

struct Attr {
  const char* name;
  Values values;
};

// A row of the modification table. The first five lists fill the five sets of a fresh entry, and
// expected is what those sets must turn into; an empty expected list means there is nothing to
// change.
struct ModCase {
  const char* intent;
  std::vector<Attr> retrieved, defaulted, toSet, toAdd, toRemove;
  std::vector<LDAModRecord> expected;
};

// Equal only when op, type and values agree at the same position, so the order of records and of
// the values inside one both count: {"2","3"} differs from {"3","2"} here, although the entry
// itself takes reordered values for unchanged.
bool sameRecords(const std::vector<LDAModRecord>& a, const std::vector<LDAModRecord>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].op != b[i].op || a[i].type != b[i].type || a[i].values != b[i].values) return false;
  return true;
}

// Text for a failed row: each record as its operation number, type and values. An empty list gives
// empty text, so nothing after the intent means no record was made.
std::string show(const std::vector<LDAModRecord>& records) {
  std::string text;
  for (const auto& r : records) {
    text += std::to_string(r.op) + " " + r.type + ":";
    for (const auto& v : r.values) text += " " + v;
    text += "; ";
  }
  return text;
}

TEST(ModificationList, TableOfCases) {
  const ModCase cases[] = {
      {"equal values in another order: no change",
       {{"a", {"x", "y"}}},
       {},
       {{"a", {"y", "x"}}},
       {},
       {},
       {}},
      {"the same single value: no change", {{"a", {"x"}}}, {}, {{"a", {"x"}}}, {}, {}, {}},
      {"a name compares without regard to case", {{"CN", {"x"}}}, {}, {{"cn", {"x"}}}, {}, {}, {}},
      {"different values: one replace",
       {{"a", {"x", "y"}}},
       {},
       {{"a", {"x"}}},
       {},
       {},
       {{mod_replace, "a", {"x"}}}},
      {"a value that differs only in case is a change",
       {{"a", {"X"}}},
       {},
       {{"a", {"x"}}},
       {},
       {},
       {{mod_replace, "a", {"x"}}}},
      {"set but not retrieved: add", {}, {}, {{"a", {"x"}}}, {}, {}, {{mod_add, "a", {"x"}}}},
      {"defaulted and set: one record, from to set",
       {},
       {{"a", {"d"}}},
       {{"a", {"x"}}},
       {},
       {},
       {{mod_add, "a", {"x"}}}},
      {"defaulted only: add", {}, {{"a", {"d"}}}, {}, {}, {}, {{mod_add, "a", {"d"}}}},
      {"values to add and to remove",
       {{"m", {"1"}}},
       {},
       {},
       {{"m", {"2", "3"}}},
       {{"m", {"1"}}},
       {{mod_add, "m", {"2", "3"}}, {mod_delete, "m", {"1"}}}},
      {"order: to set, defaulted, to add, to remove",
       {{"s", {"old"}}},
       {{"d", {"1"}}},
       {{"s", {"new"}}},
       {{"p", {"a"}}},
       {{"q", {"b"}}},
       {{mod_replace, "s", {"new"}},
        {mod_add, "d", {"1"}},
        {mod_add, "p", {"a"}},
        {mod_delete, "q", {"b"}}}},
  };
  for (const auto& c : cases) {
    LDADirEntry entry(std::string("cn=test"));
    for (const auto& a : c.retrieved) entry.add_attribute(a.name, LDADirAttrValues(a.values));
    for (const auto& a : c.defaulted)
      entry.add_default_attribute(a.name, LDADirAttrValues(a.values));
    for (const auto& a : c.toSet) entry.add_set_attribute(a.name, LDADirAttrValues(a.values));
    for (const auto& a : c.toAdd)
      entry.add_attribute_with_values_to_add(a.name, LDADirAttrValues(a.values));
    for (const auto& a : c.toRemove)
      entry.add_attribute_with_values_to_remove(a.name, LDADirAttrValues(a.values));
    LDAModList list;
    entry.allocate_and_init_mods(list);
    EXPECT_TRUE(sameRecords(list.records(), c.expected))
        << c.intent << ": " << show(list.records());
  }
}

// The array has the form the C library takes, which is passed no count: a null pointer ends the
// modifications and another ends each list of values. Hence mods[2] is null after two records, and
// mod_values[2] after the two values of objectClass.
TEST(ModificationList, LdapModArrayIsNullTerminatedAndOwned) {
  LDAModList list;
  list.add({mod_add, "objectClass", {"top", "person"}});
  list.add({mod_delete, "cn", {"x"}});
  LDAPMod** mods = list.mods();
  ASSERT_NE(mods[0], nullptr);
  EXPECT_EQ(mods[0]->mod_op, LDAP_MOD_ADD);
  EXPECT_STREQ(mods[0]->mod_type, "objectClass");
  EXPECT_STREQ(mods[0]->mod_values[1], "person");
  EXPECT_EQ(mods[0]->mod_values[2], nullptr);
  EXPECT_EQ(mods[1]->mod_op, LDAP_MOD_DELETE);
  EXPECT_EQ(mods[2], nullptr);
}

TEST(ModificationList, AnEmptyListSendsNothing) {
  // No connection exists here: a call would fail, so false proves nothing was sent.
  LDADirEntry entry(std::string("cn=test"));
  // Retrieved and to-set values agree, so the modification list comes out empty.
  entry.add_attribute("a", Values{"x"});
  entry.add_set_attribute("a", Values{"x"});
  EXPECT_FALSE(entry.modify_entry());
  EXPECT_FALSE(LDADirEntry(std::string("cn=test")).create_entry());
}

TEST(DirEntry, DnFromRelativeDnAndParent) {
  struct {
    const char* rdn;
    const char* parent;
    const char* dn;
  } cases[] = {
      {"cn=a", "o=b", "cn=a,o=b"},
      {"cn=a,", "o=b", "cn=a,o=b"},       // a comma at the end of rdn is not doubled
      {"cn=a", ",o=b", "cn=a,o=b"},       // nor one at the start of the parent
      {"  cn=a  ", " o=b ", "cn=a,o=b"},  // blanks stripped
      {"", "o=b", "o=b"},                 // the parent alone
      {"cn=a", "", "cn=a"},
  };
  for (const auto& c : cases) {
    LDADirEntry entry(c.rdn, c.parent);
    EXPECT_EQ(entry.get_dn(), c.dn) << "'" << c.rdn << "' + '" << c.parent << "'";
  }
  // A single argument is a whole DN; its relative DN is the part before the first comma.
  LDADirEntry named("cn=Kerberos, cn=Configuration");
  EXPECT_EQ(named.get_relative_dn(), "cn=Kerberos");
}

// Each step fills a set that ranks above the last one: defaulted, then retrieved, then to set. The
// value found must change from "default" to "stored" to "new" while the lower sets still hold
// theirs.
TEST(DirEntry, LookupOrderAndMissingAttributes) {
  LDADirEntry entry(std::string("cn=test"));
  entry.add_default_attribute("a", Values{"default"});
  EXPECT_EQ(entry.get_attribute_value("a"), "default");
  entry.add_attribute("A", Values{"stored"});
  EXPECT_EQ(entry.get_attribute_value("a"), "stored");
  entry.add_set_attribute("a", Values{"new"});
  EXPECT_EQ(entry.get_attribute_value("a"), "new");

  // A missing attribute is not a server fault.
  EXPECT_THROW(entry.get_attribute("missing"), LDAAttributeNotFound);
  // EXPECT_THROW above proves that something is thrown; this proves its place among the classes.
  // The LDAException handler comes first, so it would catch anything derived from that class, and
  // the IException handler takes only what is left.
  try {
    entry.get_attribute("missing");
  } catch (const LDAException&) {
    FAIL() << "a missing attribute must not be an LDAException";
  } catch (const IException&) {
  }
  EXPECT_EQ(entry.get_attribute_value("missing", "fallback"), "fallback");
  EXPECT_THROW(entry.get_set_attribute("b"), LDAAttributeNotFound);

  entry.add_attribute_with_values_to_add("m", Values{"1", "2"});
  EXPECT_TRUE(entry.is_attribute_value_to_be_added("M", "2"));
  EXPECT_FALSE(entry.is_attribute_value_to_be_removed("m", "2"));
  entry.reset_entry();
  EXPECT_TRUE(entry.to_set().empty());
  EXPECT_TRUE(entry.values_to_add().empty());
  // "a" was defaulted, retrieved and set above, so this throws only if reset_entry emptied all
  // three sets.
  EXPECT_THROW(entry.get_attribute("a"), LDAAttributeNotFound);
}

TEST(DirEntry, ValuesAndTheirForms) {
  LDADirAttribute flags("f", Values{"TRUE", "true", ""});
  bool flag = false;
  // Positions count from 1: 1 is "TRUE", 2 is "true" and 3 is the empty value, which reads as
  // false.
  flags.get_value(flag, 1);
  EXPECT_TRUE(flag);
  flags.get_value(flag, 2);  // only an upper-case T counts
  EXPECT_FALSE(flag);
  flags.get_value(flag, 3);
  EXPECT_FALSE(flag);
  std::string text = "unchanged";
  // Position 4 is past the last of three values: the call must empty the text, not leave
  // "unchanged" in it.
  flags.get_value(text, 4);
  EXPECT_EQ(text, "");

  // The explicit length 3 keeps the zero byte and the b after it; built from the literal alone,
  // the string would end at "a". A binary value refuses to be read as text, and the text value
  // below refuses the binary form.
  LDADirAttrValue binary(std::string("a\0b", 3), 1);
  EXPECT_THROW(binary.get_String(), LDAInvalidRequest);
  EXPECT_EQ(binary.get_BerValue().length(), 3u);
  EXPECT_THROW(LDADirAttrValue("text").get_BerValue(), LDAInvalidRequest);
}

// One password goes into each of the to-set, retrieved and defaulted sets. The entry and the
// modification list made from it are printed to the same stream, so a secret shown by either is
// found.
TEST(DirEntry, PrintingHidesPasswords) {
  LDADirEntry entry(std::string("cn=Master Server, cn=Configuration"));
  entry.add_set_attribute("zorvex-slapdMasterPW", Values{"master-secret"});
  entry.add_attribute("userPassword", Values{"user-secret"});
  entry.add_default_attribute("zorvex-slapdLdapCrlPassword", Values{"crl-secret"});
  entry.add_set_attribute("zorvex-slapdMasterDN", Values{"cn=master"});
  std::ostringstream printed;
  printed << entry;
  LDAModList list;
  entry.allocate_and_init_mods(list);
  LDADirEntry::print_mods(printed, list);
  std::string text = printed.str();
  for (const char* secret : {"master-secret", "user-secret", "crl-secret"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  // The search is case-sensitive and the entry's own DN begins with "cn=Master", so this match can
  // come only from the value of zorvex-slapdMasterDN: ordinary values must still be printed.
  EXPECT_NE(text.find("cn=master"), std::string::npos);
  EXPECT_NE(text.find(" is OPTIONALLY present"), std::string::npos);
}

TEST(DirEntry, PasswordAttributeNames) {
  for (const char* name : {"zorvex-slapdAdminPW", "zorvex-slapdDbUserPW", "userPassword",
                           "zorvex-slapdLdapCrlPassword", "replicaCredentials"})
    EXPECT_TRUE(is_password_attribute(name)) << name;
  // zorvex-slapdPwEncryption contains "Pw" and is still no password, so a plain search for those
  // letters would be too wide.
  for (const char* name : {"cn", "zorvex-slapdPort", "zorvex-slapdPwEncryption"})
    EXPECT_FALSE(is_password_attribute(name)) << name;
}

// An ordinary blank is left only after a comma, where a browser may break the line. In the second
// case the outer blanks and those around "=" go, the two after the comma shrink to one, and the
// two between b and c become a single unbreakable one.
TEST(DirEntry, HtmlifiedDistinguishedNames) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"cn=Web Admin,o=Sample Org", "cn=Web&nbsp;Admin, o=Sample&nbsp;Org"},
      // A blank before a comma is not after one: it stays unbreakable.
      {"  cn = a ,  o=b  c ", "cn=a&nbsp;, o=b&nbsp;c"},
      {"cn=x", "cn=x"},
  };
  for (const auto& c : cases) {
    std::string dn = c.in;
    // The function rewrites its argument as well as returning the result, so dn is checked again
    // after the call.
    EXPECT_EQ(HTMLifyDistinguishedName(dn), c.out) << c.in;
    EXPECT_EQ(dn, c.out);
  }
}

class ObjectTest : public EntriesTest {};

TEST_F(ObjectTest, DnValidityAsksTheLibrary) {
  EXPECT_TRUE(LDAObject("o=fine").isDnValid());
  EXPECT_FALSE(LDAObject("not a dn").isDnValid());
}

}  // namespace
