// The nested group lists of a bulk load: which group names which as a member group, the
// transitive group-descendant relation (AEID contains DEID, with a usage count), and the
// group entries known by DN. Loaded from the store at start-up, extended by the input's
// entries, written out as the load file ldap_grp_desc.
//
// The lists keep their historical order (each grows at its front) and their lookup rules,
// but each is indexed by a hash map so that a lookup costs O(1) instead of a walk.
// Single-threaded.
#ifndef LDA_MASSLOAD_GROUP_LISTS_H
#define LDA_MASSLOAD_GROUP_LISTS_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lda::massload {

struct GroupDesc {
  int32_t aeid;
  int32_t deid;
  int32_t usage;
  bool operator==(const GroupDesc&) const = default;
};

struct DescendantWork {
  int32_t deid;
  int32_t usage;
};

// The store's answer for a DN: 0 and the EID (-1 when the DN is not stored), or an LDAP
// result code.
using StoreDnLookup = std::function<int(const char* dn, int32_t* eid)>;

class GroupLists {
 public:
  // member_grp_list: entry eid names the group dn as a member group.
  void member_grp_add(int32_t eid, const std::string& dn);
  // EIDs of the entries naming dn, in the order a walk of the list from its front adds them
  // to the front of a new list (the oldest naming first).
  std::vector<int32_t> member_grp_parents(const std::string& dn) const;

  // group_entry_list.
  void group_entry_add(int32_t eid, const std::string& dn);
  // The group's EID: from the list (the last match in list order, that is the first added),
  // else from lookup, whose known DN then joins the list; -1 when neither knows it. 0 or the
  // lookup's error.
  int group_entry_dn2id(const std::string& dn, const StoreDnLookup& lookup, int32_t* eid);

  // group_desc_list: adds usage to the pair's node, or adds a node at the front.
  void group_desc_insert(int32_t aeid, int32_t deid, int32_t usage);
  // AEID names DEID as a member group: inserts (A, D) for every ancestor A of AEID (and
  // AEID) and every descendant D of DEID (and DEID, usage 1; the others usage 0). 1 for a
  // -1 argument; 19 when DEID is AEID or one of its ancestors (pairs inserted before the
  // cycle was met stay).
  int group_desc_add(int32_t aeid, int32_t deid);
  // The relation in list order (the newest first).
  std::vector<GroupDesc> group_desc_list() const;
  bool group_desc_empty() const { return desc_.empty(); }
  // Writes every node as "%ld,%ld,%ld\n" in list order; false when a write fails.
  bool print_group_desc(std::FILE* file) const;

  // init_bkinfoStruct: both work lists emptied, each holding one zeroed node.
  void init_work_lists();
  const std::vector<int32_t>& ancestor_work_list() const { return ancestors_; }
  const std::vector<DescendantWork>& descendant_work_list() const { return descendants_; }

 private:
  struct PairHash {
    std::size_t operator()(const std::pair<int32_t, int32_t>& p) const {
      return std::hash<uint64_t>()((static_cast<uint64_t>(static_cast<uint32_t>(p.first)) << 32) |
                                   static_cast<uint32_t>(p.second));
    }
  };

  std::unordered_map<std::string, std::vector<int32_t>> member_grp_;  // in insertion order
  std::unordered_map<std::string, int32_t> group_entry_;              // first added wins
  std::vector<GroupDesc> desc_;                                       // in insertion order
  std::unordered_map<std::pair<int32_t, int32_t>, std::size_t, PairHash> desc_index_;
  std::unordered_map<int32_t, std::vector<std::size_t>> by_aeid_, by_deid_;
  // The work lists in list order (front first).
  std::vector<int32_t> ancestors_;
  std::vector<DescendantWork> descendants_;
};

}  // namespace lda::massload

#endif
