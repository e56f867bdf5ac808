/* The server side of srvplugapi: what the plug-in host program and tests use to drive
 * plug-ins as the directory server would, to inject faults, and to read what plug-ins did.
 * Plug-ins never call these.
 */
#ifndef LDA_SRVPLUGAPI_HOST_H
#define LDA_SRVPLUGAPI_HOST_H

#include "srvplugapi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The answer to an extended operation. */
typedef struct Slapi_ExtendedResult {
  int handled;          /* 0 when no plug-in of the list offers the OID */
  int result;           /* the handler's result (when it sent one itself: that result) */
  int sent;             /* 1 when the handler sent the result with slapi_send_ldap_result */
  char* oid;            /* response OID, or null; free with slapi_ch_free */
  struct berval* value; /* response value, or null; free with ber_bvfree */
} Slapi_ExtendedResult;

/* Runs the extended operation as the server would: finds the plug-in of list whose OID list
 * holds oid (any case), makes an operation block with SLAPI_EXT_OP_REQ_OID,
 * SLAPI_EXT_OP_REQ_VALUE_BER (value, may be null), SLAPI_CONNECTION_REC (connection) and
 * SLAPI_OPERATION, and calls its handler. 0, or 90 without memory. */
int slapi_host_extended_operation(Slapi_PluginList* list, const char* oid,
                                  const struct berval* value, Slapi_Connection* connection,
                                  Slapi_ExtendedResult* result);
void slapi_host_extended_result_free(Slapi_ExtendedResult* result);

/* Hands one audit event to every plug-in of list: a block holding SLAPI_AUDIT_DATA. The
 * first non-zero callback result, else 0. */
int slapi_host_audit_event(Slapi_PluginList* list, int type, void* payload);

/* Calls the SLAPI_BE_START_FN of every plug-in made so far with a block holding
 * SLAPI_BACKEND_REC = backend. The first non-zero result, else 0. */
int slapi_host_start_backend(void* backend);

/* The back end slapi_cl_get_be answers for the suffix (any case). */
void slapi_host_set_changelog_backend(const char* suffix, void* backend);

/* The DN of the change the calling thread is completing, as the server knows it from the
 * operation: the target of the add change-log entry (whose entry argument carries only the
 * attributes). Null or "" forgets it. */
void slapi_host_set_change_dn(const char* dn);

/* What the change-log calls did, one text per call in call order, such as
 * "delete changenumber=3,cn=changelog dn=cn=a,o=x" or "counters next=4 count=3". */
int slapi_host_changelog_count(void);
const char* slapi_host_changelog_call(int index);
void slapi_host_changelog_clear(void);

/* Suffix handlers: the internal search, add and delete (and the change-log calls' entries:
 * values "changenumber", "changetype", "targetdn", "changetime" (UTC, YYYYMMDDhhmmssZ),
 * "changes" (the add's attributes or the modify's changes as LDIF lines), "newrdn" and
 * "deleteoldrdn" (TRUE or FALSE), each present when the change has it)
 * of a DN at or below a handler's suffix go to that handler instead of the in-memory
 * directory; the handler of the longest matching suffix wins. DNs reach a handler twice:
 * as given and in utilcore's normal form (ndn), by which entries are told apart. Each call
 * returns an LDAP result code. The host serialises the calls. */
typedef struct Slapi_SuffixHandler {
  void* context;
  /* values: type, value, type, value, ..., null (types in lower case). 0, 68 (exists). */
  int (*add)(void* context, const char* ndn, const char* dn, const char* const* values);
  /* 0, 32 (no such entry). */
  int (*remove)(void* context, const char* ndn);
  /* Counts the entries at nbase (which must exist: else 32) in scope (LDAP_SCOPE_*) whose
   * values match type=value (value "*": any value; type null: every entry). */
  int (*search)(void* context, const char* nbase, int scope, const char* type, const char* value,
                int* count);
} Slapi_SuffixHandler;
/* Installs a copy of handler for suffix (any form of the DN); a null handler removes the
 * suffix's handler. 0, 34 for a suffix that is no DN, 90 without memory. */
int slapi_host_set_suffix_handler(const char* suffix, const Slapi_SuffixHandler* handler);

/* Does an entry exist in the directory of the internal operations (or its suffix's
 * handler)? 1 or 0. */
int slapi_host_entry_exists(const char* dn);
/* Empties that directory. */
void slapi_host_directory_clear(void);

/* Fault injection, process-wide: slapi_pblock_get and/or slapi_pblock_set of the id fail
 * with -1 on every block. */
#define SLAPI_HOST_FAIL_GET 1
#define SLAPI_HOST_FAIL_SET 2
void slapi_host_fail_pblock(int id, int operations);
/* The allocator answers null after this many more successful allocations (-1: never). */
void slapi_host_fail_allocations_after(long count);
/* Removes every injected fault. */
void slapi_host_clear_faults(void);

/* The last result slapi_send_ldap_result recorded on the block, or -1 when none. */
int slapi_host_sent_result(Slapi_PBlock* pb);

/* Every plug-in block newPlugin or registerPlugin made, in order; null past the end. */
Slapi_PBlock* slapi_host_plugin(int index);

/* The plug-ins insertPlugin registered on the back end, in order; null past the end. */
Slapi_PBlock* slapi_host_backend_plugin(void* backend, int index);
/* Forgets what was registered on the back end (its record is about to be freed). */
void slapi_host_forget_backend(void* backend);

#ifdef __cplusplus
}
#endif

#endif
