// The schema check of -S yes over a small schema of its own: classes with superiors,
// aliases and options, and the RDN's values added to an entry.
#include "schema_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "../relstore/store_test_home.h"
#include "entry_pass.h"
#include "store_attr_info.h"

namespace lda::massload {
namespace {

// Runs the schema check over entries built in memory, against a small schema written to a home
// directory, and compares both the return code and the reason text. SetUp writes the type and
// class files and then drops the schema state kept in the process, so the next check reads the new
// files. The tests build entries with entry(), pass them to ldcf_api_schema_check or first to
// expand_rdn, and look at the outcome. Since the kept state outlives a single test, both resets
// belong after any change to the schema files and again at teardown.
class SchemaCheckTest : public testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((home_.path() + "/etc").c_str(), 0700);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anything reads it. The cn definition runs over two lines, the second starting with
    // blanks, and gives the type two names.
    std::ofstream(home_.path() + "/etc/test.at")
        << "attributetypes: ( 2.5.4.0 NAME 'objectClass' SYNTAX 1.3.6.1.4.1.1466.115.121.1.38 )\n"
           "attributetypes: ( 2.5.4.3 NAME ( 'cn' 'commonName' )\n"
           "  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15{256} )\n"
           "attributetypes: ( 2.5.4.4 NAME 'sn' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15{256} )\n"
           "attributetypes: ( 1.1.1 NAME 'mail' SYNTAX 1.3.6.1.4.1.1466.115.121.1.26{256} )\n";
    // mailPerson states no kind, yet an entry with that class alone passes the check for a
    // structural class. It adds only mail itself; its need for sn and cn comes from person.
    std::ofstream(home_.path() + "/etc/test.oc")
        << "# classes\n"
           "objectclasses: ( 2.5.6.0 NAME 'top' ABSTRACT MUST objectClass )\n"
           "objectclasses: ( 2.5.6.6 NAME 'person' DESC 'a person' SUP top STRUCTURAL\n"
           "  MUST (sn$cn) )\n"
           "objectclasses: ( 1.1.2 NAME ( 'mailPerson' 'mp' ) SUP person MAY mail )\n"
           "objectclasses: ( 1.3.6.1.4.1.1466.101.120.111 NAME 'extensibleObject' SUP top "
           "AUXILIARY )\n"
           "objectclasses: ( 1.1.3 NAME 'device' SUP top STRUCTURAL MUST cn )\n";
    attr_info_reset();
    schema_check_reset();
  }
  // Runs before home_ is destroyed, so no schema read from this directory is left for a later
  // test.
  void TearDown() override {
    attr_info_reset();
    schema_check_reset();
  }
  // Merges the pairs one at a time, so a type listed twice, such as objectclass, gives one
  // attribute with two values. Lengths come from strlen, so a value cannot hold a null byte.
  static EntryPtr entry(const char* dn,
                        const std::vector<std::pair<const char*, const char*>>& values) {
    EntryPtr e(entry_alloc());
    entry_set_dn(e.get(), dn);
    for (const auto& [type, value] : values) {
      berval one{std::strlen(value), const_cast<char*>(value)};
      berval* vals[] = {&one, nullptr};
      attr_merge(e.get(), type, vals);
    }
    return e;
  }
  // GoogleTest makes a new fixture object for each test, so each starts with its own home, already
  // constructed when SetUp runs.
  StoreTestHome home_;
};

TEST_F(SchemaCheckTest, EntriesAgainstTheirClasses) {
  // An rc of 0 goes with an empty reason; 65 is LDAP's objectClassViolation and goes with the
  // exact text expected.
  struct Case {
    const char* intent;
    std::vector<std::pair<const char*, const char*>> values;
    int rc;
    const char* why;
  };
  // Superiors count in full: mailPerson with only cn fails because person, its superior, requires
  // sn. Person and device both sit directly under top, so neither is above the other and they form
  // no chain, while person and mailPerson do.
  const Case cases[] = {
      {"a person", {{"objectclass", "person"}, {"cn", "a"}, {"sn", "b"}}, 0, ""},
      {"an alias, an option and a class by its second name",
       {{"objectClass", "MP"}, {"commonName", "a"}, {"sn;lang-de", "b"}, {"mail", "m"}},
       0,
       ""},
      {"a superior's attribute missing",
       {{"objectclass", "mailPerson"}, {"cn", "a"}},
       65,
       "the attribute sn that its object classes require is missing"},
      {"an attribute no class allows",
       {{"objectclass", "person"}, {"cn", "a"}, {"sn", "b"}, {"mail", "m"}},
       65,
       "its object classes do not allow the attribute mail"},
      {"extensibleObject allows any",
       {{"objectclass", "person"},
        {"objectclass", "extensibleObject"},
        {"cn", "a"},
        {"sn", "b"},
        {"mail", "m"},
        {"unknownType", "x"}},
       0,
       ""},
      {"person without extensibleObject again",
       {{"objectclass", "person"}, {"cn", "a"}, {"sn", "b"}, {"unknownType", "x"}},
       65,
       "its object classes do not allow the attribute unknownType"},
      {"the classes in another order and case",
       {{"objectclass", "EXTENSIBLEOBJECT"},
        {"objectclass", "Person"},
        {"cn", "a"},
        {"SN", "b"},
        {"unknownType", "x"}},
       0,
       ""},
      {"a class not defined",
       {{"objectclass", "person"}, {"objectclass", "robot"}, {"cn", "a"}, {"sn", "b"}},
       65,
       "the object class robot is not defined"},
      {"no object class", {{"cn", "a"}}, 65, "it has no objectClass"},
      // The server takes one chain of structural classes, and not none.
      {"two structural classes that are no chain",
       {{"objectclass", "Person"}, {"objectclass", "device"}, {"cn", "a"}, {"sn", "b"}},
       65,
       "its structural object classes Person and device are not one chain"},
      {"a structural class and its superior",
       {{"objectclass", "person"}, {"objectclass", "mailPerson"}, {"cn", "a"}, {"sn", "b"}},
       0,
       ""},
      {"no structural class", {{"objectclass", "extensibleObject"}, {"cn", "a"}}, 65,
       "it has no structural object class"},
  };
  // Twice: the second round meets the rules kept from the first, and the lists of the
  // round differ only in order, case or one class more.
  for (int round = 1; round <= 2; ++round) {
    for (const Case& c : cases) {
      EntryPtr e = entry("cn=a,o=x", c.values);
      // A fresh string for each case, so that an empty reason after success cannot be text left by
      // the case before.
      std::string why;
      EXPECT_EQ(ldcf_api_schema_check(e.get(), &why), c.rc) << c.intent << ", round " << round;
      EXPECT_EQ(why, c.why) << c.intent << ", round " << round;
    }
  }
}

// A schema file the configuration names (the additions file, or an include file not named
// "*.oc") defines classes and types the check knows, beside those of etc/*.oc.
TEST_F(SchemaCheckTest, ClassesOfTheConfigurationsFilesAreKnown) {
  const std::string additions = home_.path() + "/etc/V3.modifiedschema";
  std::ofstream(additions)
      << "attributetypes: ( 2.25.1 NAME 'shoeSize' SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 )\n"
         "objectclasses: ( 2.25.2 NAME 'shoeWearer' SUP top AUXILIARY MUST shoeSize )\n";
  // The file does not end in ".oc", so its definitions come in through this call, made before the
  // first check.
  ASSERT_EQ(attr_info_add_configured(additions.c_str()), 0);
  EntryPtr e = entry("cn=a,o=x", {{"objectclass", "person"}, {"objectclass", "shoeWearer"},
                                  {"cn", "a"}, {"sn", "b"}, {"shoeSize", "44"}});
  std::string why;
  EXPECT_EQ(ldcf_api_schema_check(e.get(), &why), 0) << why;
  // The same entry without shoeSize: the auxiliary class's MUST applies beside those of person.
  EntryPtr bare = entry("cn=a,o=x", {{"objectclass", "person"}, {"objectclass", "shoeWearer"},
                                     {"cn", "a"}, {"sn", "b"}});
  EXPECT_EQ(ldcf_api_schema_check(bare.get(), &why), 65);
  // The reason gives the type in lower case, although the schema declares it as shoeSize.
  EXPECT_EQ(why, "the attribute shoesize that its object classes require is missing");
  // A class the additions file changes is checked as changed.
  std::ofstream(additions, std::ios::app)
      << "objectclasses: ( 2.5.6.6 NAME 'person' SUP top STRUCTURAL MUST cn MAY sn )\n";
  // The checks above have already loaded the old definition of person. Both resets drop it, and
  // the additions file must then be named again.
  attr_info_reset();
  schema_check_reset();
  ASSERT_EQ(attr_info_add_configured(additions.c_str()), 0);
  // Without sn this entry would fail under the person of test.oc; it passes because the appended
  // definition requires only cn.
  EntryPtr unnamed = entry("cn=a,o=x", {{"objectclass", "person"}, {"cn", "a"}});
  EXPECT_EQ(ldcf_api_schema_check(unnamed.get(), &why), 0) << why;
}

// Each type and value pair of the first RDN becomes an attribute value unless the entry already
// holds it.
TEST_F(SchemaCheckTest, TheRdnsValuesJoinTheEntry) {
  EntryPtr e = entry("cn=Anna+sn=Berg,o=x", {{"objectclass", "person"}, {"CN", "ANNA"}});
  ASSERT_EQ(expand_rdn(e.get()), 0);
  const Attribute* cn = attr_find(e.get(), "cn");
  ASSERT_NE(cn, nullptr);
  EXPECT_EQ(cn->a_vals[1], nullptr) << "a value that differs only in case is not added";
  const Attribute* sn = attr_find(e.get(), "sn");
  ASSERT_NE(sn, nullptr);
  EXPECT_STREQ(sn->a_vals[0]->bv_val, "Berg");
  std::string why;
  // The entry was built without sn, which person requires, so it passes only because expand_rdn
  // added Berg.
  EXPECT_EQ(ldcf_api_schema_check(e.get(), &why), 0) << why;

  // The DN holds \2C, the hex escape for a comma: it does not end the RDN, and the stored value is
  // the unescaped "a,b".
  EntryPtr escaped = entry("cn=a\\2Cb,o=x", {});
  ASSERT_EQ(expand_rdn(escaped.get()), 0);
  EXPECT_STREQ(attr_find(escaped.get(), "cn")->a_vals[0]->bv_val, "a,b");

  // A DN of one RDN works the same way, even though this schema does not define the type o.
  EntryPtr top = entry("o=x", {});
  ASSERT_EQ(expand_rdn(top.get()), 0);
  EXPECT_STREQ(attr_find(top.get(), "o")->a_vals[0]->bv_val, "x");

  // The whole DN is parsed, not just its first RDN: the last three begin with a valid cn=a and
  // fail on a part without '=', an empty part and a trailing comma. 34 is LDAP's invalidDNSyntax.
  for (const char* dn : {"not a dn", "cn=a,o", "cn=a,,o=x", "cn=a,o=x,"}) {
    EntryPtr bad = entry(dn, {});
    EXPECT_EQ(expand_rdn(bad.get()), 34) << dn;
  }
}

}  // namespace
}  // namespace lda::massload
