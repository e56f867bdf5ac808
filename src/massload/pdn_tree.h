// The parent-DN tree: every DN that is the parent or a further ancestor of an entry of the
// input, with its EID and where it lives (the store, the input, or written in this run).
// Filled in the first pass (add_pdn), given EIDs from the store, then consulted and updated
// while entries are written. Elements belong to the tree and are freed with it.
#ifndef LDA_MASSLOAD_PDN_TREE_H
#define LDA_MASSLOAD_PDN_TREE_H

#include <cstdint>

#include "bkinfo.h"
#include "slapi_backend.h"

// Where a parent DN lives.
enum {
  PDN_UNKNOWN = 0,  // not looked up yet
  PDN_IN_STORE = 1,
  PDN_IN_FILE = 2,  // only in the input file
  PDN_WRITTEN = 3   // written to the load files in this run
};

struct pdn_node {
  char* dn;     // normalised DN text, from malloc, owned
  int32_t eid;  // 0 until known
  int status;   // PDN_*
  // The element of dn's parent, as add_pdn found it; null for a suffix, and for a DN whose
  // parent could not be made.
  pdn_node* parent;
};

// Orders two pdn_node elements (or a key pdn_node) by the byte order of their DNs.
int pdn_compare(const void* a, const void* b);
// Inserts a new element for dn (EID 0, status 0) unless one is present: 0 (also when
// present), 90 when memory runs out.
int insert_pdn_to_pdn_tree(bkinfo* info, const char* dn);
// The element of dn, or null.
pdn_node* find_pdn(bkinfo* info, const char* dn);
// Inserts dn's ancestors up to (and including) its suffix, each linked to its parent's
// element; a suffix DN inserts itself. 0, or
// dn_get_parent's error, or 90. Reaching the top without a suffix of be writes the trace
// records "dn %s has no valid suffix or domain" and "dn_get_parent failed" and gives 0 (the
// entry fails later, when its parent is not found).
int add_pdn(Backend* be, bkinfo* info, const char* dn);
// Writes every element ("pdn:", "eid:", "status:") as trace debug records, in DN order.
void trace_pdn_tree(bkinfo* info);
// Frees the tree and its elements; the number of nodes freed. Leaves the root empty.
int free_pdn_tree(bkinfo* info);

#endif
