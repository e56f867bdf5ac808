// The change hooks every back end's companion record starts with: the add hook and the
// delete, modify and modify RDN hooks of replication. They answer 0 (nothing to replicate)
// until replication is built over them.
#pragma once

#include "slapi_backend.h"

extern "C" {
int AddAddChangeEntry(Backend* be, void* change, void* operation);
int AddDeleteChangeEntry(Backend* be, void* change, void* operation);
int AddModifyChangeEntry(Backend* be, void* change, void* operation);
int AddModRdnChangeEntry(Backend* be, void* change, void* operation);
}
