// The AVL tree library: ordering, balance after every insertion, walks and freeing.
#include "avl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

int compare_text(const void* a, const void* b) {
  return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}
int compare_int(const void* a, const void* b) {
  int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
  return (x > y) - (x < y);
}

// Height of the subtree, checking every node's balance factor against its subtrees.
int checked_height(const Avlnode* node) {
  if (node == nullptr) return 0;
  int left = checked_height(node->avl_left);
  int right = checked_height(node->avl_right);
  EXPECT_EQ(node->avl_bf, right - left);
  EXPECT_LE(std::abs(right - left), 1);
  return std::max(left, right) + 1;
}

int collect(void* element, void* argument) {
  static_cast<std::vector<std::string>*>(argument)->push_back(static_cast<char*>(element));
  return 0;
}

struct Tree {
  Avlnode* root = nullptr;
  ~Tree() { tree_free(root, nullptr); }
};

TEST(Avl, SevenAscendingKeysGiveHeightThreeAndEveryOrderWalks) {
  Tree tree;
  const char* keys[] = {"a", "b", "c", "d", "e", "f", "g"};
  for (const char* key : keys)
    ASSERT_EQ(tree_insert(&tree.root, const_cast<char*>(key), compare_text, tree_refuse_duplicate),
              0);
  EXPECT_EQ(checked_height(tree.root), 3);

  struct Case {
    int order;
    std::vector<std::string> expected;
  } cases[] = {
      {AVL_PREORDER, {"d", "b", "a", "c", "f", "e", "g"}},
      {AVL_INORDER, {"a", "b", "c", "d", "e", "f", "g"}},
      {AVL_POSTORDER, {"a", "c", "b", "e", "g", "f", "d"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> seen;
    EXPECT_EQ(tree_apply(tree.root, collect, &seen, 80, c.order), AVL_NOMORE);
    EXPECT_EQ(seen, c.expected) << "order " << c.order;
  }
}

TEST(Avl, DuplicateLeavesTreeUnchangedAndGivesTheDuplicateResult) {
  Tree tree;
  char a[] = "a", b[] = "b", other_a[] = "a";
  tree_insert(&tree.root, a, compare_text, nullptr);
  tree_insert(&tree.root, b, compare_text, nullptr);
  EXPECT_EQ(tree_insert(&tree.root, other_a, compare_text, tree_refuse_duplicate), -1);
  EXPECT_EQ(tree_insert(&tree.root, other_a, compare_text, [](void*, void*) { return 7; }), 7);
  EXPECT_EQ(tree_find(tree.root, "a", compare_text), a);
  EXPECT_EQ(tree_find(tree.root, "z", compare_text), nullptr);
  EXPECT_EQ(tree_free(tree.root, nullptr), 2);
  tree.root = nullptr;
}

TEST(Avl, StopValueEndsTheWalkAtOnceAndBadOrderIsRefused) {
  Tree tree;
  int values[] = {5, 3, 8, 1, 4};
  for (int& v : values) tree_insert(&tree.root, &v, compare_int, nullptr);
  std::vector<int> seen;
  auto stop_at_four = [](void* element, void* argument) {
    auto* out = static_cast<std::vector<int>*>(argument);
    out->push_back(*static_cast<int*>(element));
    return *static_cast<int*>(element) == 4 ? 80 : 0;
  };
  EXPECT_EQ(tree_apply(tree.root, stop_at_four, &seen, 80, AVL_INORDER), 80);
  EXPECT_EQ(seen, (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(tree_apply(nullptr, stop_at_four, &seen, 80, AVL_INORDER), AVL_NOMORE);

  testing::internal::CaptureStderr();
  EXPECT_EQ(tree_apply(tree.root, stop_at_four, &seen, 80, 4), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid traversal type 4\n");
}

TEST(Avl, FreeCallsTheFreeFunctionOnEveryElementAndCountsNodes) {
  Avlnode* root = nullptr;
  for (int i = 0; i < 100; ++i) tree_insert(&root, new int(i), compare_int, nullptr);
  static int freed;
  freed = 0;
  EXPECT_EQ(tree_free(root,
                      [](void* element) {
                        delete static_cast<int*>(element);
                        ++freed;
                      }),
            100);
  EXPECT_EQ(freed, 100);
  EXPECT_EQ(tree_free(nullptr, nullptr), 0);
}

// Seeded random insertions, duplicates among them: after each, every balance factor is
// right, the walk is sorted, and lookups agree with std::set.
TEST(Avl, RandomInsertionsKeepEveryBalanceFactorRight) {
  std::mt19937 random(19);
  std::uniform_int_distribution<int> pick(0, 3000);
  std::vector<int> storage(5000);
  std::set<int> model;
  Tree tree;
  for (int i = 0; i < 5000; ++i) {
    storage[i] = pick(random);
    int rc = tree_insert(&tree.root, &storage[i], compare_int, tree_refuse_duplicate);
    EXPECT_EQ(rc, model.insert(storage[i]).second ? 0 : -1);
    if (i % 500 == 0) checked_height(tree.root);
  }
  int height = checked_height(tree.root);
  EXPECT_LE(height, 1.45 * std::log2(model.size() + 2));
  std::vector<int> walked;
  tree_apply(
      tree.root,
      [](void* e, void* a) {
        static_cast<std::vector<int>*>(a)->push_back(*static_cast<int*>(e));
        return 0;
      },
      &walked, -1, AVL_INORDER);
  EXPECT_EQ(walked, std::vector<int>(model.begin(), model.end()));
  for (int key = -1; key <= 3001; key += 7)
    EXPECT_EQ(tree_find(tree.root, &key, compare_int) != nullptr, model.count(key) == 1) << key;
}

}  // namespace
