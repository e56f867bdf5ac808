// The nested group lists: cycles, transitive insertion, usage counts and lookups.
#include "group_lists.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace lda::massload {

void PrintTo(const GroupDesc& d, std::ostream* os) {
  *os << "(" << d.aeid << "," << d.deid << "," << d.usage << ")";
}

namespace {

TEST(GroupDesc, RelationsAndCycles) {
  struct Case {
    const char* intent;
    std::vector<GroupDesc> stored;  // inserted first, in this order
    int32_t aeid, deid;
    int rc;
    std::vector<GroupDesc> list;  // in list order, newest first
  } cases[] = {
      {"A names B, B names A", {{10, 11, 1}}, 11, 10, 19, {{10, 11, 1}}},
      {"a group naming itself", {}, 10, 10, 19, {}},
      {"A contains B when B contains C is stored",
       {{11, 12, 1}},
       10,
       11,
       0,
       {{10, 11, 1}, {10, 12, 0}, {11, 12, 1}}},
      {"X contains A, then A names B: X gets B too",
       {{9, 10, 1}},
       10,
       11,
       0,
       {{10, 11, 1}, {9, 11, 1}, {9, 10, 1}}},
      // The pairs of the ancestors met before the cycle stay; the entry fails, so they are
      // never loaded.
      {"C below B below A names A: a cycle from deep down",
       {{10, 11, 1}, {11, 12, 1}, {10, 12, 0}},
       12,
       10,
       19,
       {{11, 10, 1}, {11, 11, 0}, {10, 12, 0}, {11, 12, 1}, {10, 11, 1}}},
      {"a -1 EID", {}, -1, 10, 1, {}},
  };
  for (const Case& c : cases) {
    GroupLists lists;
    for (const GroupDesc& d : c.stored) lists.group_desc_insert(d.aeid, d.deid, d.usage);
    EXPECT_EQ(lists.group_desc_add(c.aeid, c.deid), c.rc) << c.intent;
    EXPECT_EQ(lists.group_desc_list(), c.list) << c.intent;
  }
}

TEST(GroupDesc, InsertingARelationTwiceAddsItsUsages) {
  GroupLists lists;
  lists.group_desc_insert(1, 2, 1);
  lists.group_desc_insert(3, 4, 1);
  lists.group_desc_insert(1, 2, 2);
  EXPECT_EQ(lists.group_desc_list(), (std::vector<GroupDesc>{{3, 4, 1}, {1, 2, 3}}));
  ASSERT_EQ(lists.group_desc_add(5, 1), 0);
  EXPECT_EQ(lists.group_desc_add(5, 1), 0);
  EXPECT_EQ(lists.group_desc_list()[0], (GroupDesc{5, 1, 2}));
  EXPECT_EQ(lists.group_desc_list()[1], (GroupDesc{5, 2, 0}));
}

TEST(GroupDesc, PrintsEveryNodeInListOrder) {
  GroupLists lists;
  lists.group_desc_insert(1, 2, 1);
  lists.group_desc_insert(7, 8, 0);
  char buffer[64] = {};
  std::FILE* file = fmemopen(buffer, sizeof buffer, "w");
  ASSERT_TRUE(lists.print_group_desc(file));
  std::fclose(file);
  EXPECT_STREQ(buffer, "7,8,0\n1,2,1\n");
}

TEST(GroupEntry, ListFirstThenTheStoreWhichJoinsTheList) {
  GroupLists lists;
  lists.group_entry_add(5, "cn=g,o=x");
  lists.group_entry_add(6, "cn=g,o=x");  // the earlier pair is the last in list order
  int store_calls = 0;
  StoreDnLookup store = [&](const char* dn, int32_t* eid) {
    ++store_calls;
    *eid = std::string(dn) == "cn=stored,o=x" ? 40 : -1;
    return std::string(dn) == "cn=broken,o=x" ? 80 : 0;
  };
  struct Case {
    const char* dn;
    int rc;
    int32_t eid;
    int calls;
  } cases[] = {
      {"cn=g,o=x", 0, 5, 0},        {"CN=G,O=X", 0, -1, 1},       // exact comparison
      {"cn=stored,o=x", 0, 40, 2},  {"cn=stored,o=x", 0, 40, 2},  // now in the list
      {"cn=broken,o=x", 80, -1, 3},
  };
  for (const Case& c : cases) {
    int32_t eid = 0;
    EXPECT_EQ(lists.group_entry_dn2id(c.dn, store, &eid), c.rc) << c.dn;
    EXPECT_EQ(eid, c.eid) << c.dn;
    EXPECT_EQ(store_calls, c.calls) << c.dn;
  }
}

TEST(MemberGroup, ParentsOfADnOldestFirst) {
  GroupLists lists;
  lists.member_grp_add(3, "cn=g,o=x");
  lists.member_grp_add(4, "cn=h,o=x");
  lists.member_grp_add(5, "cn=g,o=x");
  EXPECT_EQ(lists.member_grp_parents("cn=g,o=x"), (std::vector<int32_t>{3, 5}));
  EXPECT_TRUE(lists.member_grp_parents("cn=none,o=x").empty());
}

TEST(WorkLists, InitGivesEachOneZeroedNode) {
  GroupLists lists;
  lists.group_desc_add(1, 2);
  lists.init_work_lists();
  ASSERT_EQ(lists.ancestor_work_list().size(), 1u);
  EXPECT_EQ(lists.ancestor_work_list()[0], 0);
  ASSERT_EQ(lists.descendant_work_list().size(), 1u);
  EXPECT_EQ(lists.descendant_work_list()[0].usage, 0);
}

}  // namespace
}  // namespace lda::massload
