// The entry record and its LDIF form, and the entry pass's assembly of entries from lines:
// DN forms, dropped entries, stray attributes, URL values, access-control data set aside.
#include "entry_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "../support/staged_home.h"
#include "../support/temp_dir.h"

namespace lda::massload {
namespace {

::testing::Environment* const g_home =
    ::testing::AddGlobalTestEnvironment(new StagedHomeEnvironment);

int merge_text(Entry* e, const char* type, const std::string& value) {
  berval one{static_cast<ber_len_t>(value.size()), const_cast<char*>(value.data())};
  berval* vals[] = {&one, nullptr};
  return attr_merge(e, type, vals);
}

std::string printed(const Entry* e, bool members) {
  int length = -1;
  char* text = members ? entry2str(e, &length, 1) : entry2str_wo_members(e, &length, 1, 0, 0);
  EXPECT_NE(text, nullptr);
  std::string out = text != nullptr ? text : "";
  EXPECT_EQ(length, static_cast<int>(out.size()));
  std::free(text);
  return out;
}

TEST(EntryRecord, MergesValuesByTypeAndPrintsThemInOrder) {
  EntryPtr e(entry_alloc());
  ASSERT_EQ(entry_set_dn(e.get(), "cn=Group,o=example"), 0);
  ASSERT_EQ(merge_text(e.get(), "objectclass", "groupOfNames"), 0);
  ASSERT_EQ(merge_text(e.get(), "member", "cn=a,o=example"), 0);
  ASSERT_EQ(merge_text(e.get(), "cn", "Group"), 0);
  ASSERT_EQ(merge_text(e.get(), "Member", "cn=b,o=example"), 0);  // same type, other case
  ASSERT_EQ(merge_text(e.get(), "description", std::string("a\nb", 3)), 0);
  ASSERT_EQ(merge_text(e.get(), "uniqueMember", "cn=c,o=example"), 0);

  Attribute* member = attr_find(e.get(), "MEMBER");
  ASSERT_NE(member, nullptr);
  ASSERT_NE(member->a_vals[1], nullptr);
  EXPECT_STREQ(member->a_vals[1]->bv_val, "cn=b,o=example");
  EXPECT_EQ(member->a_vals[2], nullptr);

  EXPECT_EQ(printed(e.get(), true),
            "dn: cn=Group,o=example\n"
            "objectclass: groupOfNames\n"
            "member: cn=a,o=example\n"
            "member: cn=b,o=example\n"
            "cn: Group\n"
            "description:: YQpi\n"
            "uniqueMember: cn=c,o=example\n");
  EXPECT_EQ(printed(e.get(), false),
            "dn: cn=Group,o=example\n"
            "objectclass: groupOfNames\n"
            "cn: Group\n"
            "description:: YQpi\n");
}

TEST(EntryRecord, KeepsBinaryValuesWholeAndRefusesNullArguments) {
  EntryPtr e(entry_alloc());
  ASSERT_EQ(entry_set_dn(e.get(), "cn=x"), 0);
  std::string bytes("\0\xff\x01", 3);
  ASSERT_EQ(merge_text(e.get(), "jpegPhoto", bytes), 0);
  Attribute* photo = attr_find(e.get(), "jpegphoto");
  ASSERT_NE(photo, nullptr);
  EXPECT_EQ(std::string(photo->a_vals[0]->bv_val, photo->a_vals[0]->bv_len), bytes);
  EXPECT_EQ(photo->a_vals[0]->bv_val[3], '\0');
  EXPECT_EQ(printed(e.get(), true), "dn: cn=x\njpegPhoto:: AP8B\n");
  EXPECT_EQ(attr_merge(nullptr, "cn", nullptr), 1);
  EXPECT_EQ(attr_merge(e.get(), nullptr, nullptr), 1);
  EXPECT_EQ(entry_set_dn(e.get(), nullptr), 1);
  entry_free(nullptr);
}

class EntryPass : public ::testing::Test {
 protected:
  struct Result {
    std::vector<std::string> keys;
    std::vector<std::string> texts;
    EntryPassCounts counts;
    std::string stderr_text;
    int rc = -1;
  };

  Result run(const std::string& ldif, const AttributeRules& rules = {}) {
    std::string path = dir_.file("in.ldif");
    std::ofstream(path, std::ios::binary) << ldif;
    Result result;
    std::FILE* input = open_ldif_input(path.c_str());
    EXPECT_NE(input, nullptr);
    if (input == nullptr) return result;
    InputText text;
    testing::internal::CaptureStderr();
    result.rc = entry_pass(
        input, text, rules,
        [&](AssembledEntry& entry) {
          result.keys.push_back(entry.key);
          result.texts.push_back(printed(entry.entry.get(), true));
          return 0;
        },
        &result.counts);
    result.stderr_text = testing::internal::GetCapturedStderr();
    std::fclose(input);
    return result;
  }

  TempDir dir_{"massload-entry-pass"};
};

TEST_F(EntryPass, AssemblesEntriesWithBothDnForms) {
  Result r =
      run("version: 1\n\ndn: CN=Ann Lee, o=Example\ncn: Ann\n Lee\nsn: Lee\n\n"
          "# comment\ndn: o=example\nobjectclass: organization\n");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.keys, (std::vector<std::string>{"cn=ANN LEE,o=EXAMPLE", "o=EXAMPLE"}));
  ASSERT_EQ(r.texts.size(), 2u);
  EXPECT_EQ(r.texts[0], "dn: cn=Ann Lee,o=Example\ncn: AnnLee\nsn: Lee\n");
  EXPECT_EQ(r.counts.attempted, 2);
  EXPECT_EQ(r.counts.errors, 0);
  EXPECT_EQ(r.stderr_text, "");
}

TEST_F(EntryPass, KeepsEveryByteOfAValueButTheLineEnd) {
  Result r = run("dn: cn=a,o=x\r\nuserPassword: pass word \r\ndescription:  two  \n"
                 "cn: a\t\n\n");
  EXPECT_EQ(r.rc, 0);
  ASSERT_EQ(r.texts.size(), 1u);
  // Written back in base64, as RFC 2849 asks of a value that ends in a blank.
  EXPECT_EQ(r.texts[0],
            "dn: cn=a,o=x\nuserPassword:: cGFzcyB3b3JkIA==\ndescription:: dHdvICA=\n"
            "cn:: YQk=\n");  // "pass word ", "two  ", "a\t"
}

TEST_F(EntryPass, DropsWhatCannotBeWrittenWhole) {
  struct Case {
    const char* intent;
    const char* ldif;
    std::vector<std::string> keys;
    long attempted;
    int errors;
    const char* stderr_text;
  } cases[] = {
      {"a second dn drops the entry", "dn: o=a\ndn: o=b\ncn: x\n\ndn: o=c\n", {"o=C"}, 2, 0, ""},
      {"a bad line drops the entry",
       "dn: o=a\nnocolon\ncn: x\n\ndn: o=c\n",
       {"o=C"},
       2,
       1,
       "Invalid line 2 detected\n"},
      {"an attribute before any dn",
       "cn: x\n\ndn: o=c\n",
       {"o=C"},
       1,
       1,
       "attribute cn at line 1 is not preceded by a dn\n"},
      {"a missing file drops the entry",
       "dn: o=a\njpegphoto:< file:///nonexistent/p.jpg\n\n",
       {},
       1,
       1,
       "Url processing failed at line 2\n"},
      {"the local host entry is skipped",
       "dn: CN=LocalHost\ncn: x\n\ndn: o=c\n",
       {"o=C"},
       1,
       0,
       ""},
  };
  for (const Case& c : cases) {
    Result r = run(c.ldif);
    EXPECT_EQ(r.rc, 0) << c.intent;
    EXPECT_EQ(r.keys, c.keys) << c.intent;
    EXPECT_EQ(r.counts.attempted, c.attempted) << c.intent;
    EXPECT_EQ(r.counts.errors, c.errors) << c.intent;
    // The catalogue message of a missing file comes first; the pass's own line ends it.
    std::string want = c.stderr_text;
    EXPECT_EQ(
        r.stderr_text.substr(r.stderr_text.size() - std::min(want.size(), r.stderr_text.size())),
        want)
        << c.intent;
    EXPECT_EQ(r.stderr_text.empty(), want.empty()) << c.intent;
  }
}

TEST_F(EntryPass, SetsAsideAccessControlDataAndUnknownInheritOnCreate) {
  AttributeRules rules;
  rules.known = [](const char* type) {
    return strcasecmp(type, "inheritoncreate") != 0 && strcasecmp(type, "madeup") != 0;
  };
  rules.access_control = [](const char* type) { return strcasecmp(type, "aclentry") == 0; };
  Result r =
      run("dn: o=a\naclEntry: group:cn=x:normal:rsc\nInheritOnCreate: TRUE\n"
          "madeup: kept\ncn: a\n",
          rules);
  EXPECT_EQ(r.rc, 0);
  ASSERT_EQ(r.texts.size(), 1u);
  EXPECT_EQ(r.texts[0], "dn: o=a\nmadeup: kept\ncn: a\n");
  EXPECT_TRUE(r.counts.acl_data);

  Result store_classes = run("dn: o=a\nentryOwner: access-id:cn=x\nownerPropagate: TRUE\ncn: a\n");
  ASSERT_EQ(store_classes.texts.size(), 1u);
  EXPECT_EQ(store_classes.texts[0], "dn: o=a\ncn: a\n");
  EXPECT_TRUE(store_classes.counts.acl_data);
}

TEST_F(EntryPass, ReadsFileValuesAndStopsOnTheConsumersResult) {
  std::string photo = dir_.file("p.bin");
  std::ofstream(photo, std::ios::binary) << std::string("\x01\x02", 2);
  Result r = run("dn: o=a\njpegphoto:< file://" + photo + "\n");
  ASSERT_EQ(r.texts.size(), 1u);
  EXPECT_EQ(r.texts[0], "dn: o=a\njpegphoto:: AQI=\n");

  std::string path = dir_.file("two.ldif");
  std::ofstream(path) << "dn: o=a\n\ndn: o=b\n";
  std::FILE* input = open_ldif_input(path.c_str());
  ASSERT_NE(input, nullptr);
  InputText text;
  EntryPassCounts counts;
  int seen = 0;
  EXPECT_EQ(entry_pass(
                input, text, {}, [&](AssembledEntry&) { return ++seen == 1 ? 90 : 0; }, &counts),
            90);
  std::fclose(input);
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace lda::massload
