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

#include <cstdio>
#include <string>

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
int access_control_pass(bkinfo* info, const AclTables& tables, std::FILE* input,
                        InputText& text, AclPassCounts* counts);

// Propagates the access-control and owner sources of every parent DN of the tree to its
// descendants whose source is lower (COMMIT_CNT_MAX updates per commit, 10000 unset): 0, or
// 80 at the first node that fails.
int propagate_sources(bkinfo* info, const AclTables& tables);

}  // namespace lda::massload

#endif
