/*
 * Builds a tree keyed by DN text, in which each element can point to its parent's element. add_pdn
 * climbs from a DN towards its suffix through insert_pdn_to_pdn_tree and find_pdn, stopping early
 * at an ancestor already present. The root lives in bkinfo, so these calls share one tree until
 * free_pdn_tree empties it.
 */
#include "pdn_tree.h"

#include <cstdlib>
#include <cstring>

#include "ldtr.h"
#include "utilcore_dn_tree.h"

namespace {

void trace_debug(const char* format, const char* text) {
  if (trcEvents & LDTR_MASK_DEBUG) ldtr_fun(LDTR_TYPE_DEBUG).debug(LDTR_LEVEL_ERROR, format, text);
}

// The parent pointer is left alone, since that element belongs to the same tree and is freed on
// its own visit.
void free_pdn(void* element) {
  auto* node = static_cast<pdn_node*>(element);
  std::free(node->dn);
  std::free(node);
}

int trace_pdn(void* element, void*) {
  auto* node = static_cast<pdn_node*>(element);
  if (trcEvents & LDTR_MASK_DEBUG) {
    ldtr_fun(LDTR_TYPE_DEBUG).debug(LDTR_LEVEL_PROGRESS, "pdn:    %s\n", node->dn);
    ldtr_fun(LDTR_TYPE_DEBUG).debug(LDTR_LEVEL_PROGRESS, "eid:    %d\n", node->eid);
    ldtr_fun(LDTR_TYPE_DEBUG).debug(LDTR_LEVEL_PROGRESS, "status: %d\n", node->status);
  }
  return 0;
}

}  // namespace

int pdn_compare(const void* a, const void* b) {
  return std::strcmp(static_cast<const pdn_node*>(a)->dn, static_cast<const pdn_node*>(b)->dn);
}

int insert_pdn_to_pdn_tree(bkinfo* info, const char* dn) {
  auto* node = static_cast<pdn_node*>(std::calloc(1, sizeof(pdn_node)));
  if (node == nullptr) return 90;
  node->dn = strdup(dn);
  if (node->dn == nullptr) {
    std::free(node);
    return 90;
  }
  int rc = tree_insert(&info->pdn_tree, node, pdn_compare, tree_refuse_duplicate);
  if (rc == 0) return 0;
  // -1: present already (or no memory for the tree node, which the next insertion of the
  // same DN meets again); either way this element is not in the tree.
  bool present = find_pdn(info, dn) != nullptr;
  free_pdn(node);
  return present ? 0 : 90;
}

pdn_node* find_pdn(bkinfo* info, const char* dn) {
  // The key borrows dn only for the comparison, which reads it, so the const_cast changes nothing
  // and the key needs no freeing.
  pdn_node key{const_cast<char*>(dn), 0, 0, nullptr};
  return static_cast<pdn_node*>(tree_find(info->pdn_tree, &key, pdn_compare));
}

int add_pdn(Backend* be, bkinfo* info, const char* dn) {
  if (be_issuffix(be, dn)) return insert_pdn_to_pdn_tree(info, dn);
  // The climb frees current at each step, so it starts from a copy and leaves the caller's dn
  // intact.
  char* current = strdup(dn);
  if (current == nullptr) return 90;
  int rc = 0;
  pdn_node* child = nullptr;  // the element of current when this call inserted it
  // With suffix "o=x", "cn=a,ou=b,o=x" inserts "ou=b,o=x", then "o=x", and links the first to the
  // second. A following "cn=c,ou=b,o=x" finds "ou=b,o=x" at once and stops with nothing to link.
  for (;;) {
    char* parent = nullptr;
    rc = dn_get_parent(be, current, &parent);
    if (rc != 0 || parent == nullptr) {
      trace_debug("dn %s has no valid suffix or domain\n", current);
      trace_debug("%s", "dn_get_parent failed\n");
      break;
    }
    std::free(current);
    current = parent;
    // A parent already present had its own ancestors added when it went in.
    if (pdn_node* present = find_pdn(info, current); present != nullptr) {
      if (child != nullptr) child->parent = present;
      break;
    }
    if ((rc = insert_pdn_to_pdn_tree(info, current)) != 0) break;
    // The insertion returns only a code, so the element is looked up again to link it.
    pdn_node* inserted = find_pdn(info, current);
    if (child != nullptr) child->parent = inserted;
    child = inserted;
    if (be_issuffix(be, current)) break;
  }
  std::free(current);
  return rc;
}

void trace_pdn_tree(bkinfo* info) {
  tree_apply(info->pdn_tree, trace_pdn, nullptr, -1, AVL_INORDER);
}

int free_pdn_tree(bkinfo* info) {
  int count = tree_free(info->pdn_tree, free_pdn);
  info->pdn_tree = nullptr;
  return count;
}
