// The access-control stage of a load: the third pass over the input, which applies each
// entry's access-control and owner data (aclEntry, aclPropagate, aclSource, entryOwner,
// ownerPropagate, ownerSource; store_acl.h gives the values' form) after the entries are
// loaded, and the propagation of the sources from every parent DN to its descendants.
//
// Fast mode writes the rows to the load files aclsrc, aclperm, aclprop, entryowner and
// ownerprop for the access-control script; per-entry mode writes the same rows into the
// store, one transaction per entry. An entry whose data cannot be applied keeps nothing of
// it: per entry its transaction rolls back, fast mode writes an entry's rows only once all
// its values were read, and its aclsrc row is "EID,-1,-1".
//
// Results: 0 or LDAP result codes (1 a file error, 80 a store failure). Single-threaded;
// the store connection's automatic commit is off while the stage runs.
#ifndef LDA_MASSLOAD_ACL_DATA_H
#define LDA_MASSLOAD_ACL_DATA_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bkinfo.h"
#include "parent_dn_pass.h"

namespace lda::massload {

// The qualified tables of the stage.
struct AclTables {
  std::string desc;       // LDAP_DESC (DEID, AEID)
  std::string source;     // SRC (EID, ACLSRC, OWNSRC)
  std::string acl_prop;   // ACLPROP (EID, ACLPROP)
  std::string owner_prop; // OWNERPROP (EID, OWNERPROP)
  std::string acl_perm;   // ACLPERM
  std::string owner;      // ENTRYOWNER
};

struct AclPassCounts {
  long attempted = 0;
  long passed = 0;
  int file_flags = 0;  // AclFileFlags (load_scripts.h) of the fast files written
};

// Reads input from its start and applies every entry's data (bkinfo::acl_mode 1 or 4).
// eids, when given, are the EIDs the entry pass gave the file's entries, in their order:
// the k-th entry of the pass is not looked up in the store (whose DN index -I may have
// dropped) but takes the k-th of them. Without it each entry's EID comes from the store.
int access_control_pass(bkinfo* info, const AclTables& tables, std::FILE* input,
                        InputText& text, const std::vector<int32_t>* eids,
                        AclPassCounts* counts);

// Fast mode for a file without access-control or owner data, whose entries got eids in
// the entry pass: what access_control_pass would write, without reading the file again,
// the aclsrc row "EID,-1,-1" of every entry. 0 or 1.
int write_plain_sources(bkinfo* info, const std::vector<int32_t>& eids, AclPassCounts* counts);

// Before the stage runs again after a run killed inside it: removes the rows of this load's
// entries (those from the EID of ldap_entry's first row on) from the access-control and
// owner tables, and their sources (fast mode) or resets them to -1 (per-entry mode); in fast
// mode also the killed run's fast files. 0, or 80 after a message on standard error.
int clear_acl_rows(bkinfo* info, const AclTables& tables, bool fast);

// Propagates the access-control and owner sources of every parent DN of the tree to its
// descendants whose source is lower (COMMIT_CNT_MAX updates per commit, 10000 unset): 0, or
// 80 at the first node that fails.
int propagate_sources(bkinfo* info, const AclTables& tables);

}  // namespace lda::massload

#endif
