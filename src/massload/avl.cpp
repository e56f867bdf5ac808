// The AVL tree library (avl.h). Insertion is recursive; the depth is logarithmic in the
// number of elements, so the stack stays small.
#include "avl.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Result of an insertion step below a node.
enum class Grew { kNo, kYes };

// Left subtree two higher than the right: rotate right (single or double) so that the
// subtree's height is what it was before the insertion.
void rebalance_left(Avlnode** cell) {
  Avlnode* node = *cell;
  Avlnode* left = node->avl_left;
  if (left->avl_bf == -1) {
    node->avl_left = left->avl_right;
    left->avl_right = node;
    node->avl_bf = 0;
    left->avl_bf = 0;
    *cell = left;
    return;
  }
  Avlnode* grand = left->avl_right;
  left->avl_right = grand->avl_left;
  node->avl_left = grand->avl_right;
  grand->avl_left = left;
  grand->avl_right = node;
  node->avl_bf = grand->avl_bf == -1 ? 1 : 0;
  left->avl_bf = grand->avl_bf == 1 ? -1 : 0;
  grand->avl_bf = 0;
  *cell = grand;
}

// The mirror of rebalance_left.
void rebalance_right(Avlnode** cell) {
  Avlnode* node = *cell;
  Avlnode* right = node->avl_right;
  if (right->avl_bf == 1) {
    node->avl_right = right->avl_left;
    right->avl_left = node;
    node->avl_bf = 0;
    right->avl_bf = 0;
    *cell = right;
    return;
  }
  Avlnode* grand = right->avl_left;
  right->avl_left = grand->avl_right;
  node->avl_right = grand->avl_left;
  grand->avl_right = right;
  grand->avl_left = node;
  node->avl_bf = grand->avl_bf == 1 ? -1 : 0;
  right->avl_bf = grand->avl_bf == -1 ? 1 : 0;
  grand->avl_bf = 0;
  *cell = grand;
}

// A subtree of the node at *cell grew on side (-1 left, 1 right): adjust its balance and
// say whether the node's own subtree grew.
Grew absorb_growth(Avlnode** cell, int side) {
  Avlnode* node = *cell;
  if (node->avl_bf == -side) {
    node->avl_bf = 0;
    return Grew::kNo;
  }
  if (node->avl_bf == 0) {
    node->avl_bf = static_cast<signed char>(side);
    return Grew::kYes;
  }
  if (side < 0)
    rebalance_left(cell);
  else
    rebalance_right(cell);
  return Grew::kNo;
}

int insert_at(Avlnode** cell, void* element, AVL_CMP cmp, AVL_DUP dup, Grew* grew) {
  if (*cell == nullptr) {
    auto* node = static_cast<Avlnode*>(std::calloc(1, sizeof(Avlnode)));
    if (node == nullptr) return -1;
    node->avl_data = element;
    *cell = node;
    *grew = Grew::kYes;
    return 0;
  }
  int order = cmp(element, (*cell)->avl_data);
  if (order == 0) {
    *grew = Grew::kNo;
    return dup != nullptr ? dup((*cell)->avl_data, element) : -1;
  }
  int side = order < 0 ? -1 : 1;
  Avlnode** below = side < 0 ? &(*cell)->avl_left : &(*cell)->avl_right;
  int rc = insert_at(below, element, cmp, dup, grew);
  if (rc == 0 && *grew == Grew::kYes) *grew = absorb_growth(cell, side);
  return rc;
}

int walk(const Avlnode* node, AVL_APPLY fn, void* argument, int stop, int order) {
  if (node == nullptr) return AVL_NOMORE;
  if (order == AVL_PREORDER && fn(node->avl_data, argument) == stop) return stop;
  if (walk(node->avl_left, fn, argument, stop, order) == stop) return stop;
  if (order == AVL_INORDER && fn(node->avl_data, argument) == stop) return stop;
  if (walk(node->avl_right, fn, argument, stop, order) == stop) return stop;
  if (order == AVL_POSTORDER && fn(node->avl_data, argument) == stop) return stop;
  return AVL_NOMORE;
}

}  // namespace

extern "C" int tree_insert(Avlnode** root, void* element, AVL_CMP cmp, AVL_DUP dup) {
  Grew grew = Grew::kNo;
  return insert_at(root, element, cmp, dup, &grew);
}

extern "C" void* tree_find(const Avlnode* root, const void* key, AVL_CMP cmp) {
  while (root != nullptr) {
    int order = cmp(key, root->avl_data);
    if (order == 0) return root->avl_data;
    root = order < 0 ? root->avl_left : root->avl_right;
  }
  return nullptr;
}

extern "C" int tree_apply(const Avlnode* root, AVL_APPLY fn, void* argument, int stop, int order) {
  if (order != AVL_PREORDER && order != AVL_INORDER && order != AVL_POSTORDER) {
    std::fprintf(stderr, "Invalid traversal type %d\n", order);
    return -1;
  }
  return walk(root, fn, argument, stop, order);
}

extern "C" int tree_free(Avlnode* root, AVL_FREE fn) {
  if (root == nullptr) return 0;
  int count = tree_free(root->avl_left, fn) + tree_free(root->avl_right, fn) + 1;
  if (fn != nullptr) fn(root->avl_data);
  std::free(root);
  return count;
}

extern "C" int tree_refuse_duplicate(void*, void*) { return -1; }
