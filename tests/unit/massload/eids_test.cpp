// EIDs against a real store: tree statuses from rows loaded beforehand (exact DNs), the
// next EID and its limit, parent EIDs, and cutting text at character boundaries.
#include "eids.h"

#include <gtest/gtest.h>

#include <string>

#include "pdn_tree.h"
#include "store_fixture.h"
#include "store_text.h"

namespace lda::massload {
namespace {

class Eids : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    if (HasFatalFailure()) return;
    tables_.entry_table = "LDAPUSER.LDAP_ENTRY";
    exec(
        "CREATE TABLE LDAPUSER.LDAP_ENTRY (EID INTEGER NOT NULL PRIMARY KEY, PEID INTEGER, "
        "DN_TRUNC VARCHAR(240) NOT NULL, DN LONG VARCHAR NOT NULL, ENTRYDATA LONG VARCHAR)");
    be_.be_suffix = suffixes_;
  }
  void store(int eid, const std::string& dn) {
    exec("INSERT INTO LDAPUSER.LDAP_ENTRY (EID, PEID, DN_TRUNC, DN) VALUES (" +
         std::to_string(eid) + ", -1, '" + *dn_trunc(dn) + "', '" + dn + "')");
  }
  char suffix_[16] = "o=x";
  char* suffixes_[2] = {suffix_, nullptr};
  Backend be_{};
};

TEST_F(Eids, TreeNodesGetStoredEidsByExactDn) {
  store(3, "o=x");
  store(4, "ou=a_b,o=x");
  store(5, "ou=a%,o=x");
  bkinfo info;
  for (const char* dn : {"o=x", "ou=a_b,o=x", "ou=axb,o=x", "ou=a%,o=x", "ou=aq,o=x"})
    ASSERT_EQ(insert_pdn_to_pdn_tree(&info, dn), 0);
  ASSERT_EQ(lookup_tree_eids(tables_, &info), 0);
  struct Case {
    const char* dn;
    int32_t eid;
    int status;
  } cases[] = {
      {"o=x", 3, PDN_IN_STORE},       {"ou=a_b,o=x", 4, PDN_IN_STORE},
      {"ou=axb,o=x", 0, PDN_IN_FILE},                                 // "_" is no wildcard
      {"ou=a%,o=x", 5, PDN_IN_STORE}, {"ou=aq,o=x", 0, PDN_IN_FILE},  // nor is "%"
  };
  for (const Case& c : cases) {
    pdn_node* node = find_pdn(&info, c.dn);
    ASSERT_NE(node, nullptr) << c.dn;
    EXPECT_EQ(node->eid, c.eid) << c.dn;
    EXPECT_EQ(node->status, c.status) << c.dn;
  }
}

TEST_F(Eids, ParentEidsFollowTheTree) {
  store(3, "o=x");
  bkinfo info;
  ASSERT_EQ(add_pdn(&be_, &info, "cn=p,ou=later,o=x"), 0);
  ASSERT_EQ(add_pdn(&be_, &info, "cn=q,o=x"), 0);
  ASSERT_EQ(lookup_tree_eids(tables_, &info), 0);
  struct Case {
    const char* dn;
    int rc;
    int32_t parent;
  } cases[] = {
      {"o=x", 0, -1},                  // a suffix
      {"cn=q,o=x", 0, 3},              // parent in the store
      {"cn=p,ou=later,o=x", 32, 0},    // parent further on in the file
      {"cn=r,ou=unknown,o=x", 32, 0},  // parent nowhere
  };
  for (const Case& c : cases) {
    int32_t parent = 0;
    EXPECT_EQ(get_parent_eid(&be_, &info, c.dn, &parent), c.rc) << c.dn;
    if (c.rc == 0) {
      EXPECT_EQ(parent, c.parent) << c.dn;
    }
  }
  find_pdn(&info, "ou=later,o=x")->status = PDN_WRITTEN;
  find_pdn(&info, "ou=later,o=x")->eid = 9;
  int32_t parent = 0;
  EXPECT_EQ(get_parent_eid(&be_, &info, "cn=p,ou=later,o=x", &parent), 0);
  EXPECT_EQ(parent, 9);
}

TEST_F(Eids, NextEidFromTheHighestAndTheLimit) {
  struct Case {
    std::vector<int> stored;
    int64_t next;
  } cases[] = {
      {{}, 3},
      {{1}, 3},
      {{2}, 3},  // 2 + 1
      {{7, 40}, 41},
      {{2147483646}, 2147483647},
      {{2147483647}, 2147483648},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM LDAPUSER.LDAP_ENTRY");
    for (int eid : c.stored) store(eid, "cn=e" + std::to_string(eid) + ",o=x");
    int64_t next = 0;
    ASSERT_EQ(get_next_eid(tables_, &next), 0);
    EXPECT_EQ(next, c.next);
  }
  int64_t next = 2147483647;
  int32_t eid = 0;
  EXPECT_EQ(take_eid(&next, &eid), 0);
  EXPECT_EQ(eid, 2147483647);
  testing::internal::CaptureStderr();
  EXPECT_EQ(take_eid(&next, &eid), 80);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("No entry identifier is left"),
            std::string::npos);
  StoreTables missing = tables_;
  missing.entry_table = "LDAPUSER.NO_SUCH";
  EXPECT_EQ(get_next_eid(missing, &next), 80);
  EXPECT_EQ(lookup_tree_eids(missing, nullptr), 80);
}

TEST(CharLen, Utf8Characters) {
  struct Case {
    const char* text;
    int length;
  } cases[] = {
      {"", 0},
      {"a", 1},
      {"\xc3\xa9", 2},
      {"\xe2\x82\xac", 3},
      {"\xf0\x9f\x98\x80", 4},
      {"\xc3", -1},
      {"\x80", -1},
      {"\xc0\xaf", -1},
      {"\xe0\x80\xaf", -1},
      {"\xed\xa0\x80", -1},
      {"\xf4\x90\x80\x80", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(char_len(c.text), c.length) << c.text;
}

TEST(CutAtCharacter, TwoAndThreeByteCharactersStraddlingTheLimit) {
  std::string two = std::string(239, 'a') + "\xc3\xa9" + "tail";     // bytes 239-240
  std::string three = std::string(238, 'a') + "\xe2\x82\xac" + "z";  // bytes 238-240
  std::string exact = std::string(240, 'a');
  std::string longer = std::string(300, 'b');
  EXPECT_EQ(*dn_trunc(two), std::string(239, 'a'));
  EXPECT_EQ(*dn_trunc(three), std::string(238, 'a'));
  EXPECT_EQ(*dn_trunc(exact), exact);
  EXPECT_EQ(dn_trunc(longer)->size(), 240u);
  EXPECT_FALSE(dn_trunc("a\xff").has_value());
}

}  // namespace
}  // namespace lda::massload
