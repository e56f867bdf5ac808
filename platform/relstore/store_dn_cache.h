/* The EID of a stored DN, through a cache of the DNs found so far.
 *
 * The context names the connection and the entry table; its cache is made on first use and
 * freed by store_context_release. The DN is compared exactly (the store keeps the
 * case-normalised DN). Not thread-safe: one context per thread.
 */
#ifndef LDA_RELSTORE_STORE_DN_CACHE_H
#define LDA_RELSTORE_STORE_DN_CACHE_H

#include <stdint.h>

#include "dbx.h"

#ifdef __cplusplus
extern "C" {
#endif

struct Backend;

typedef struct store_context {
  struct Backend* sc_backend;
  void* sc_reserved[2];
  DBXHDBC sc_hdbc;
  const char* sc_entry_table; /* the qualified entry table */
  void* sc_cache;             /* owned; made on first use */
} store_context;

/* *eid gets the EID of dn, or -1 when the store does not hold it: 0, or 80 when the store
 * fails (or dn is not UTF-8). flags: 0. */
int dn_cache_dn2id(store_context* context, const char* dn, int32_t* eid, int flags);
/* Frees the context's cache and its statement: call it before the connection is freed. */
void store_context_release(store_context* context);

#ifdef __cplusplus
}
#endif

#endif
