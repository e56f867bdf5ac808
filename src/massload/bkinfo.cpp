/*
 * Releases the parent-DN tree and the DN lookup context at destruction.
 */
#include "bkinfo.h"

#include "pdn_tree.h"

bkinfo::~bkinfo() {
  free_pdn_tree(this);
  store_context_release(&context);
}
