// The entries of a store database as LDIF records, in EID order: each entry's stored text
// (or large object), then its member values from the member tables, then its
// access-control and owner values rebuilt from the access-control tables in the form
// store_acl.h reads (aclEntry, aclPropagate, entryOwner, ownerPropagate).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "store_connection.h"

namespace lda::store {

// Calls emit with the EID and the record (its lines, each ending in a line end, without
// the blank line that ends it) of every entry whose EID is above after. Reads only;
// throws StoreError.
void dump_entries(StoreConnection& store, int64_t after,
                  const std::function<void(int64_t eid, const std::string& record)>& emit);

}  // namespace lda::store
