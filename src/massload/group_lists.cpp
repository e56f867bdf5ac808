/*
 * Answers nested-group questions from hash maps instead of list walks. Nodes are appended to
 * desc_, and readers of the relation go through it backwards, so stored positions stay valid while
 * callers still see the newest first. group_desc_add collects ancestors and descendants into the
 * work lists, then passes each combination to group_desc_insert, the one place where the relation
 * grows.
 */
#include "group_lists.h"

#include <cinttypes>

#include "ldtr.h"

namespace lda::massload {

void GroupLists::member_grp_add(int32_t eid, const std::string& dn) {
  member_grp_[dn].push_back(eid);
}

std::vector<int32_t> GroupLists::member_grp_parents(const std::string& dn) const {
  auto found = member_grp_.find(dn);
  if (found == member_grp_.end()) return {};
  return found->second;
}

void GroupLists::group_entry_add(int32_t eid, const std::string& dn) {
  // emplace leaves a DN that is already present untouched, so its first EID stays.
  group_entry_.emplace(dn, eid);
}

int GroupLists::group_entry_dn2id(const std::string& dn, const StoreDnLookup& lookup,
                                  int32_t* eid) {
  *eid = -1;
  if (auto found = group_entry_.find(dn); found != group_entry_.end()) {
    *eid = found->second;
    return 0;
  }
  if (!lookup) return 0;
  int rc = lookup(dn.c_str(), eid);
  if (rc != 0) return rc;
  // An unknown DN is not remembered, so a later call can still find it in the store.
  if (*eid != -1) group_entry_add(*eid, dn);
  return 0;
}

void GroupLists::group_desc_insert(int32_t aeid, int32_t deid, int32_t usage) {
  // The offered value is the position the new node will take in desc_; nodes are never removed, so
  // it stays right.
  auto [slot, added] = desc_index_.try_emplace({aeid, deid}, desc_.size());
  if (!added) {
    desc_[slot->second].usage += usage;
    return;
  }
  desc_.push_back({aeid, deid, usage});
  by_aeid_[aeid].push_back(slot->second);
  by_deid_[deid].push_back(slot->second);
}

void GroupLists::init_work_lists() {
  ancestors_.assign(1, 0);
  descendants_.assign(1, DescendantWork{0, 0});
}

int GroupLists::group_desc_add(int32_t aeid, int32_t deid) {
  if (aeid == -1 || deid == -1) return 1;
  // Each work list is the walk of the relation from its front (newest first) adding at the
  // front of the list that starts with one node: the matches oldest first, then that node.
  ancestors_.clear();
  if (auto found = by_deid_.find(aeid); found != by_deid_.end())
    for (std::size_t index : found->second) ancestors_.push_back(desc_[index].aeid);
  ancestors_.push_back(aeid);
  descendants_.clear();
  if (auto found = by_aeid_.find(deid); found != by_aeid_.end())
    for (std::size_t index : found->second) descendants_.push_back({desc_[index].deid, 0});
  descendants_.push_back({deid, 1});
  // With (1,2) stored, adding 2 over 3 gives ancestors 1 and 2 and the descendant 3 with usage 1,
  // so (1,3,1) and (2,3,1) are inserted. The work lists hold copied ids, so inserting does not
  // disturb these loops.
  for (int32_t ancestor : ancestors_) {
    if (ancestor == deid) {
      if (trcEvents & LDTR_MASK_DEBUG)
        ldtr_fun(LDTR_TYPE_DEBUG)
            .debug(LDTR_LEVEL_ERROR, "group_desc_list_add: Failed cycle detection. rc = %d\n", 19);
      return 19;
    }
    for (const DescendantWork& descendant : descendants_)
      group_desc_insert(ancestor, descendant.deid, descendant.usage);
  }
  return 0;
}

std::vector<GroupDesc> GroupLists::group_desc_list() const {
  return {desc_.rbegin(), desc_.rend()};
}

bool GroupLists::print_group_desc(std::FILE* file) const {
  for (auto node = desc_.rbegin(); node != desc_.rend(); ++node)
    if (std::fprintf(file, "%ld,%ld,%ld\n", static_cast<long>(node->aeid),
                     static_cast<long>(node->deid), static_cast<long>(node->usage)) < 0)
      return false;
  return true;
}

}  // namespace lda::massload
