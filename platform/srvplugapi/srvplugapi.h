/* srvplugapi: the directory server's plug-in interface, as the front end, the tools and the
 * server plug-ins call it. Plug-ins link against this library (libsrvplugapi.so) with
 * -Wl,--no-undefined; the plug-in host program (plughost) and the tools load them through it.
 *
 * Results are 0 on success unless a call says otherwise; LDAP result codes elsewhere.
 * Memory handed to the server (response OIDs and values, OID lists, anything the server
 * frees) comes from the server's allocator, slapi_ch_*.
 *
 * Thread safety: every call may be made from any thread; one parameter block is used by one
 * thread at a time.
 */
#ifndef LDA_SRVPLUGAPI_H
#define LDA_SRVPLUGAPI_H

#include <lber.h>
#include <ldap.h>
#include <stddef.h>
#include <stdint.h>

#include "slapi_audit.h"
#include "slapi_pblock_ids.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct slapi_pblock Slapi_PBlock;
typedef int (*SLAPI_FUNC)(Slapi_PBlock* pb);

/* ---- parameter blocks ------------------------------------------------------------------ */

/* A new empty block, or null without memory. */
Slapi_PBlock* slapi_pblock_new(void);
/* Frees the block (not what its pointers point to). Null is ignored. */
void slapi_pblock_destroy(Slapi_PBlock* pb);
/* Int ids (see slapi_pblock_ids.h): value points to the int. Pointer ids: value is the
 * pointer. 0, or -1 (null block, no memory). */
int slapi_pblock_set(Slapi_PBlock* pb, int id, void* value);
/* Int ids: out is an int*. Pointer ids: out is a pointer to the pointer. An id never set
 * gives 0 or null. 0, or -1 (null block or out). */
int slapi_pblock_get(Slapi_PBlock* pb, int id, void* out);
/* Gives what slapi_pblock_get gives; a block that keeps a cache of (id, value) pairs in call
 * order answers a match at the cache cursor from it. */
int pblock_get_cached(Slapi_PBlock* pb, int id, void* out);

/* ---- the server's allocator ------------------------------------------------------------ */

/* Null only when memory runs out. slapi_ch_free takes the block itself (null is ignored). */
void* slapi_ch_malloc(size_t size);
void* slapi_ch_calloc(size_t count, size_t size);
void* slapi_ch_realloc(void* block, size_t size);
char* slapi_ch_strdup(const char* text);
void slapi_ch_free(void* block);

/* ---- the server's records that plug-ins read -------------------------------------------- */

/* A client connection (SLAPI_CONNECTION_REC). */
typedef struct Slapi_Connection {
  int32_t c_transaction_active; /* 1 while a transaction is open */
  char* c_transaction_id;       /* from slapi_ch_*, null when none */
  int32_t c_transaction_word;   /* set to 0 when a transaction starts */
  int32_t c_error;              /* the connection's last error code */
  char* c_id_text;              /* identifying text, used in transaction ids */
  int32_t c_number;             /* connection number, used in transaction ids */
} Slapi_Connection;

/* ---- internal operations ---------------------------------------------------------------
 * Each returns a new block holding SLAPI_INTERNAL_RESULT (searches also
 * SLAPI_INTERNAL_ENTRY_COUNT), or null without memory; free it with
 * slapi_free_search_results_internal (searches) or slapi_pblock_destroy.
 * Scope: LDAP_SCOPE_BASE, LDAP_SCOPE_ONELEVEL, LDAP_SCOPE_SUBTREE. The filter may be an
 * equality "(type=value)" or a presence "(type=*)" test (null: every entry); other filters
 * give LDAP_FILTER_ERROR. */
Slapi_PBlock* slapi_search_internal(const char* base, int scope, const char* filter,
                                    LDAPControl** controls, char** attributes, int attrs_only);
/* Adds an entry: 0, 68 when it exists, 34 for a bad DN. */
Slapi_PBlock* slapi_add_internal(const char* dn, LDAPMod** attributes, LDAPControl** controls,
                                 int log_change);
/* Deletes an entry: 0, or 32 when there is none. */
Slapi_PBlock* slapi_delete_internal(const char* dn, LDAPControl** controls, int log_change);
void slapi_free_search_results_internal(Slapi_PBlock* pb);

/* Sends an LDAP result for the operation of pb (the host records it on the block). */
void slapi_send_ldap_result(Slapi_PBlock* pb, int result, char* matched, char* text, int entries,
                            struct berval** urls);

/* Prints a server catalogue message, as msgcore's PrintMessage does. */
int slapi_printmessage(int set, int kind, int number, ...);

/* ---- plug-in registry ------------------------------------------------------------------ */

/* A list of plug-ins: the extended operations, the audit plug-ins. Starts as null. */
typedef struct Slapi_PluginList {
  Slapi_PBlock* plugin;
  void* backend;
  struct Slapi_PluginList* next;
} Slapi_PluginList;

/* Loads a plug-in: library is a file name ("x.dll" is the installation's lib/x.so, or
 * lib/libx.so; a path beginning with "/" lies below the installation home), init_name its
 * initialisation function. Makes the plug-in's block with SLAPI_PLUGIN_KIND (type),
 * SLAPI_PLUGIN_ARG_COUNT and SLAPI_PLUGIN_ARGV (a copy of argv, or null when argc < 1) and
 * calls init(block). The block, or null when the library or function cannot be found, init
 * fails or memory runs out (the reason goes to the debug print). */
Slapi_PBlock* newPlugin(int type, const char* library, const char* init_name, int argc,
                        char** argv);
/* Registers an already made plug-in block (a built-in plug-in) the way newPlugin would. */
int registerPlugin(Slapi_PBlock* plugin);
/* Registers the plug-in on the back end (null: the server itself). 0, or 90. */
int insertPlugin(void* backend, Slapi_PBlock* plugin);
/* Appends an extended-operation plug-in to *list. 0, or 90 (no memory), or 80 when the
 * plug-in set no SLAPI_PLUGIN_EXT_OP_FN or SLAPI_PLUGIN_EXT_OP_OIDLIST. */
int newExtendedOp(void* backend, Slapi_PluginList** list, Slapi_PBlock* plugin);
/* Frees the nodes of a list (not the plug-ins). */
void slapi_plugin_list_free(Slapi_PluginList* list);
/* Appends an audit plug-in to *list: 0, 90, or 80 without SLAPI_AUDIT_FN. */
int insertAuditPlugin(Slapi_PluginList** list, Slapi_PBlock* plugin);
/* The functions that the back end's plug-ins set under the operation type number, as a
 * null-terminated array from slapi_ch_malloc (the caller frees it): 0, 80 when none, 90. */
int getAllPluginFuncs(void* backend, int type, SLAPI_FUNC** functions);
/* The server's global block (null until set). */
Slapi_PBlock* getGlobalPBlock(void);
void setGlobalPBlock(Slapi_PBlock* pb);

/* ---- change log ------------------------------------------------------------------------
 * Each change-log call writes the entry "changenumber=<number>,<suffix>" into the
 * directory: 0, 68 when an entry with that number exists, 90. The calls are also recorded
 * (srvplugapi_host.h) for tests. */
int slapi_register_changelog_suffix(const char* suffix);
/* The back end registered for the change-log suffix (srvplugapi_host.h), or null. */
void* slapi_cl_get_be(const char* suffix);
int slapi_add_to_changelog(void* entry, const char* suffix, const char* number, void* operation);
int slapi_delete_changelog(const char* dn, const char* suffix, const char* number, void* operation);
int slapi_modify_changelog(const char* dn, LDAPMod** modifications, const char* suffix,
                           const char* number, void* operation);
int slapi_modifyrdn_changelog(const char* dn, int delete_old_rdn, const char* new_rdn,
                              const char* suffix, const char* number, void* operation);
/* A rename that moves the entry under new_superior: the entry's change text says where it
 * went ("newsuperior: <dn>"); the columns are a rename's. */
int slapi_movedn_changelog(const char* dn, int delete_old_rdn, const char* new_rdn,
                           const char* new_superior, const char* suffix, const char* number,
                           void* operation);
int slapi_sendchangenotification(const char* suffix, int change_type);
int slapi_update_changelog_counters(int next, int count);

#ifdef __cplusplus
}
#endif

#endif
