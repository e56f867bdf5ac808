// The change hooks every back end's companion record starts with: the add hook and the
// delete, modify and modify RDN hooks of replication (signatures in slapi_backend.h). They
// answer 0 (nothing to replicate) until replication is built over them.
#pragma once

#include "slapi_backend.h"

extern "C" {
int AddAddChangeEntry(Backend* be, Slapi_Connection* connection, Operation* operation,
                      const char* dn, void* entry);
int AddDeleteChangeEntry(Backend* be, Slapi_Connection* connection, Operation* operation,
                         const char* dn, void* entry);
int AddModifyChangeEntry(Backend* be, Slapi_Connection* connection, Operation* operation,
                         const char* dn, struct ldapmod** modifications, void* entry);
int AddModRdnChangeEntry(Backend* be, Slapi_Connection* connection, Operation* operation,
                         const char* dn, const char* new_rdn, int delete_old_rdn, void* entry);
}
