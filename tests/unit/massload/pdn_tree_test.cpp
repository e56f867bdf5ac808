// The parent-DN tree over a back end with real suffixes, and the DN ancestry helpers.
#include "pdn_tree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "utilcore_dn_tree.h"

namespace {

struct SuffixBackend {
  char suffix1[16] = "o=example";
  char suffix2[16] = "DC=Test, DC=Org";
  char* suffixes[3] = {suffix1, suffix2, nullptr};
  Backend be{};
  SuffixBackend() { be.be_suffix = suffixes; }
};

std::vector<std::string> tree_dns(bkinfo& info) {
  std::vector<std::string> dns;
  tree_apply(
      info.pdn_tree,
      [](void* e, void* a) {
        static_cast<std::vector<std::string>*>(a)->push_back(static_cast<pdn_node*>(e)->dn);
        return 0;
      },
      &dns, 80, AVL_INORDER);
  return dns;
}

TEST(DnGetParent, CasesOfRdnsQuotesAndEscapes) {
  struct Case {
    const char* dn;
    int rc;
    const char* parent;  // null: none
  } cases[] = {
      {"cn=a,o=x", 0, "o=x"},
      {"cn=a, o=x", 0, "o=x"},       // blanks after the comma dropped
      {"o=x", 0, nullptr},           // the top
      {"cn=a\\,b,o=x", 0, "o=x"},    // an escaped comma stays in the RDN
      {"cn=\"a,b\",o=x", 0, "o=x"},  // so does a quoted one
      {"cn=a;o=x", 0, "o=x"},        // the old separator
      {"", 34, nullptr},
      {"cn=a\\", 34, nullptr},      // trailing backslash
      {"cn=\"a,o=x", 34, nullptr},  // open quote
      {"cn=a,", 34, nullptr},       // empty parent
  };
  for (const Case& c : cases) {
    char* parent = reinterpret_cast<char*>(1);
    EXPECT_EQ(dn_get_parent(nullptr, c.dn, &parent), c.rc) << c.dn;
    if (c.parent == nullptr)
      EXPECT_EQ(parent, nullptr) << c.dn;
    else
      EXPECT_STREQ(parent, c.parent) << c.dn;
    std::free(parent);
  }
  EXPECT_EQ(dn_get_parent(nullptr, nullptr, nullptr), 1);
}

TEST(BeIssuffix, ComparesWithTheNormalisedSuffixes) {
  SuffixBackend backend;
  EXPECT_NE(be_issuffix(&backend.be, "o=example"), 0);
  EXPECT_NE(be_issuffix(&backend.be, "O=EXAMPLE"), 0);
  EXPECT_NE(be_issuffix(&backend.be, "dc=test,dc=org"), 0);
  EXPECT_EQ(be_issuffix(&backend.be, "ou=a,o=example"), 0);
  EXPECT_EQ(be_issuffix(&backend.be, "example"), 0);
  EXPECT_EQ(be_issuffix(nullptr, "o=example"), 0);
}

TEST(PdnTree, EntryThreeLevelsBelowASuffixAddsExactlyItsThreeAncestors) {
  SuffixBackend backend;
  bkinfo info;
  ASSERT_EQ(add_pdn(&backend.be, &info, "cn=x,ou=b,ou=a,o=example"), 0);
  EXPECT_EQ(tree_dns(info),
            (std::vector<std::string>{"o=example", "ou=a,o=example", "ou=b,ou=a,o=example"}));
  // A sibling and a repeat add nothing; a suffix entry adds itself only.
  ASSERT_EQ(add_pdn(&backend.be, &info, "cn=y,ou=b,ou=a,o=example"), 0);
  ASSERT_EQ(add_pdn(&backend.be, &info, "cn=x,ou=b,ou=a,o=example"), 0);
  ASSERT_EQ(add_pdn(&backend.be, &info, "dc=test,dc=org"), 0);
  EXPECT_EQ(tree_dns(info).size(), 4u);
  pdn_node* node = find_pdn(&info, "ou=a,o=example");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->eid, 0);
  EXPECT_EQ(node->status, PDN_UNKNOWN);
  EXPECT_EQ(find_pdn(&info, "cn=x,ou=b,ou=a,o=example"), nullptr);  // a leaf is not a parent
  // Each element leads to its parent's, also when the parent was in the tree before.
  ASSERT_EQ(add_pdn(&backend.be, &info, "cn=z,ou=c,ou=a,o=example"), 0);
  pdn_node* top = find_pdn(&info, "o=example");
  pdn_node* c = find_pdn(&info, "ou=c,ou=a,o=example");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->parent, node);
  EXPECT_EQ(find_pdn(&info, "ou=b,ou=a,o=example")->parent, node);
  EXPECT_EQ(node->parent, top);
  EXPECT_EQ(top->parent, nullptr);
  EXPECT_EQ(find_pdn(&info, "dc=test,dc=org")->parent, nullptr);
}

TEST(PdnTree, DnOutsideEverySuffixStopsAtTheTopAndSucceeds) {
  SuffixBackend backend;
  bkinfo info;
  EXPECT_EQ(add_pdn(&backend.be, &info, "cn=x,o=elsewhere"), 0);
  EXPECT_EQ(tree_dns(info), (std::vector<std::string>{"o=elsewhere"}));
  EXPECT_EQ(find_pdn(&info, "o=elsewhere")->parent, nullptr);  // its parent cannot be made
  EXPECT_EQ(add_pdn(&backend.be, &info, "cn=x\\"), 34);
}

TEST(PdnTree, InsertingAPresentDnSucceedsAndKeepsTheElement) {
  bkinfo info;
  ASSERT_EQ(insert_pdn_to_pdn_tree(&info, "o=example"), 0);
  pdn_node* first = find_pdn(&info, "o=example");
  first->eid = 3;
  first->status = PDN_IN_STORE;
  EXPECT_EQ(insert_pdn_to_pdn_tree(&info, "o=example"), 0);
  EXPECT_EQ(find_pdn(&info, "o=example"), first);
  EXPECT_EQ(first->eid, 3);
  EXPECT_EQ(free_pdn_tree(&info), 1);
  EXPECT_EQ(info.pdn_tree, nullptr);
}

}  // namespace
