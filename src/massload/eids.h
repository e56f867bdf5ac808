// Entry identifiers for a bulk load: the EIDs and statuses of the parent-DN tree's nodes
// from the store, the next free EID, and an entry's parent EID. EIDs are 32-bit; the store
// is UTF-8, so a DN is stored as it is and DN_TRUNC is its first 240 bytes cut at a
// character boundary.
#ifndef LDA_MASSLOAD_EIDS_H
#define LDA_MASSLOAD_EIDS_H

#include <cstdint>
#include <optional>
#include <string>

#include "bkinfo.h"
#include "group_store.h"
#include "pdn_tree.h"
#include "slapi_backend.h"

namespace lda::massload {

// The largest EID; an entry that would need more fails.
inline constexpr int64_t kMaxEid = 2147483647;
// The first EID of a store without entries.
inline constexpr int64_t kFirstEid = 3;

// The first bytes of text, at most limit, ending at a character boundary; null for text
// that is not UTF-8.
std::optional<std::string> cut_at_character(const std::string& text, std::size_t limit);
// The DN_TRUNC column of a DN: its first 240 bytes at a character boundary.
std::optional<std::string> dn_trunc(const std::string& dn);

// Gives every node of the tree its EID and status 1 when the store holds its DN (compared
// exactly), else status 2. 0, or 80 when a node's DN is not UTF-8 or a statement fails.
int lookup_tree_eids(const StoreTables& tables, bkinfo* info);
// The next EID from the store's highest: 3 without entries (or a highest below 2), else the
// highest plus one (beyond kMaxEid when the store holds the largest: take_eid then fails
// rather than start again at 3). 0, or 80 when the statement fails.
int get_next_eid(const StoreTables& tables, int64_t* next);
// Takes the next EID and advances the counter: 0, or 80 after a message on standard error
// when no EID is left.
int take_eid(int64_t* next, int32_t* eid);
// The parent EID of an entry: -1 for a suffix; the tree node's EID when its parent is in the
// store or written in this run; 32 when it is only in the file (further on) or unknown; or
// dn_get_parent's error.
// parent_node, when given, receives the parent's element on success (null for a suffix).
int get_parent_eid(Backend* be, bkinfo* info, const char* dn, int32_t* parent_eid,
                   pdn_node** parent_node = nullptr);

}  // namespace lda::massload

#endif
