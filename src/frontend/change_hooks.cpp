/*
 * Reports success from each change hook without touching its arguments, so an add, delete, modify
 * or modify RDN carries on as if replication had accepted it.
 */
#include "change_hooks.h"

extern "C" int AddAddChangeEntry(Backend*, Slapi_Connection*, Operation*, const char*, void*) {
  return 0;
}
extern "C" int AddDeleteChangeEntry(Backend*, Slapi_Connection*, Operation*, const char*, void*) {
  return 0;
}
extern "C" int AddModifyChangeEntry(Backend*, Slapi_Connection*, Operation*, const char*,
                                    struct ldapmod**, void*) {
  return 0;
}
extern "C" int AddModRdnChangeEntry(Backend*, Slapi_Connection*, Operation*, const char*,
                                    const char*, int, void*) {
  return 0;
}
