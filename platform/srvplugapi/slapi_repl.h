/* What a back end's replication calls exchange with the server front end.
 *
 * be_insert_repl_entries: SLAPI_BACKEND_REC, SLAPI_CONNECTION_REC, SLAPI_OPERATION,
 *   SLAPI_REPL_DN, SLAPI_REPL_TAG, SLAPI_REPL_TEXT, SLAPI_REPL_TEXT_LENGTH and
 *   SLAPI_REPL_CHANGE_ID (written: the new change's id, higher than every earlier one).
 * be_get_repl_entries: SLAPI_REPL_SERVER_NAME, SLAPI_REPL_CHANGES (written: the stored
 *   changes in id order, each with the replicas that have sent it; free with
 *   repl_stored_changes_free).
 * be_replica_done: SLAPI_REPL_SERVER_NAME, SLAPI_REPL_REPLICA_DN and SLAPI_REPL_CHANGE_ID:
 *   the replica has sent the change (or owes it not); a null replica DN removes the change.
 *   With SLAPI_REPL_MARK 1 the change may have gone to the replica (its sending began: a
 *   start-up load lists the replica as REPL_TRIED_PREFIX and its DN); with -1 that mark goes.
 * be_delete_progress: SLAPI_REPL_SERVER_NAME, SLAPI_REPL_REPLICA_DN: forgets what the
 *   replica has sent; with SLAPI_REPL_NEW_REPLICA_DN, gives it to that DN instead.
 * be_init_repl_list: SLAPI_REPL_ADD_REPLICA_FN, called once for every replica entry the
 *   back end keeps below cn=localhost.
 * be_register_service: SLAPI_REPL_SERVER_NAME, SLAPI_REPL_SERVICE_ON.
 * Each answers 0 or an LDAP result code and has committed its work when it returns.
 */
#ifndef LDA_SLAPI_REPL_H
#define LDA_SLAPI_REPL_H

#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif

struct Backend;
struct ldapmod;

/* In a stored change's sent list: the replica DN after it may have been sent the change. */
#define REPL_TRIED_PREFIX "tried:"
/* Adds one replica: (back end, entry DN, the entry's attributes as an LDAPMod list, null). */
typedef int (*ReplAddReplicaFn)(struct Backend* be, const char* dn, struct ldapmod** entry,
                                void* connection_value);

/* One stored change; every text is from malloc and owned by the record. */
typedef struct ReplStoredChange {
  unsigned long id;
  char* dn;
  int tag;
  char* text;
  long time;   /* seconds since the epoch */
  char** sent; /* null-terminated replica DNs, or null */
  struct ReplStoredChange* next;
} ReplStoredChange;

static inline void repl_stored_changes_free(ReplStoredChange* list) {
  while (list != NULL) {
    ReplStoredChange* next = list->next;
    for (char** s = list->sent; s != NULL && *s != NULL; ++s) free(*s);
    free(list->sent);
    free(list->dn);
    free(list->text);
    free(list);
    list = next;
  }
}

#ifdef __cplusplus
}
#endif

#endif
