// The bulk loader's run state: one record made at start-up and freed at the end of the
// run. Every stage of a run works on it. Single-threaded: the loader runs on one thread.
#ifndef LDA_MASSLOAD_BKINFO_H
#define LDA_MASSLOAD_BKINFO_H

#include "avl.h"
#include "group_lists.h"

struct bkinfo {
  Avlnode* pdn_tree = nullptr;  // the parent-DN tree (pdn_tree.h)
  // The group lists (group_lists.h): member_grp_list, group_desc_list, the two work lists
  // and group_entry_list.
  lda::massload::GroupLists groups;
  bkinfo() = default;
  bkinfo(const bkinfo&) = delete;
  bkinfo& operator=(const bkinfo&) = delete;
  ~bkinfo();
};

#endif
