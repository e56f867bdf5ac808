/* The back-end record and its replication companion: the layout the server front end, the
 * utility library (utilcore), the relational store's back end (relstore) and the change-log
 * plug-in share. Each of them reads and writes the fields directly.
 *
 * Ownership: records are made by the front end (new_backend, backend.h) with
 * slapi_ch_calloc, appended to utilcore's g_backends and live for the process. Every text
 * field is a copy from malloc owned by the record; be_private belongs to the back end's
 * own library (made by its init slot, released by its close slot).
 *
 * Threads: records are made and configured on the main thread at start-up; the mutexes and
 * the read/write lock are for the worker threads (replication, change log) that follow.
 */
#ifndef LDA_SLAPI_BACKEND_H
#define LDA_SLAPI_BACKEND_H

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

struct Backend;
typedef struct slapi_pblock Slapi_PBlock;

/* Every operation slot takes the operation's parameter block; the server hands each its
 * own arguments through it (SLAPI_BACKEND_REC, SLAPI_CONF_*, ...). Init and close take the
 * record itself. */
typedef int (*Backend_Op)(Slapi_PBlock* pb);
typedef int (*Backend_InitFn)(struct Backend* be);

/* The change hooks through which a back end reports a completed change (replication
 * wraps them; the change-log plug-in wraps them again). Each gets the back end, the
 * client connection and the operation record (struct Operation, src/frontend/operation.h:
 * o_bound_dn is the DN bound for it), the entry's DN, what the change did, and the entry:
 * its attributes as a null-terminated LDAPMod list for an add, null otherwise. 0 or an
 * LDAP result code. */
struct Operation;
struct Slapi_Connection;
typedef int (*Backend_AddHook)(struct Backend* be, struct Slapi_Connection* connection,
                               struct Operation* operation, const char* dn, void* entry);
typedef int (*Backend_DeleteHook)(struct Backend* be, struct Slapi_Connection* connection,
                                  struct Operation* operation, const char* dn, void* entry);
typedef int (*Backend_ModifyHook)(struct Backend* be, struct Slapi_Connection* connection,
                                  struct Operation* operation, const char* dn,
                                  struct ldapmod** modifications, void* entry);
typedef int (*Backend_ModRdnHook)(struct Backend* be, struct Slapi_Connection* connection,
                                  struct Operation* operation, const char* dn,
                                  const char* new_rdn, int delete_old_rdn, void* entry);

/* Where a replica's master server lives. */
typedef struct MasterServer {
  char* ms_url; /* from malloc, null when none */
  int ms_port;  /* 0 */
} MasterServer;

/* The replication companion of a back end. Zeroed at creation. */
typedef struct ReplInfo {
  pthread_mutex_t ri_insert_mutex;
  int ri_replica_count;
  unsigned long ri_highest_change_id; /* 0 at creation */
  void* ri_queue_head;
  void* ri_queue_tail;
  void* ri_replicas;
  pthread_mutex_t ri_queue_mutex;
  pthread_cond_t ri_queue_cond;
  /* The four change hooks, in the order add, delete, modify, modify RDN. */
  Backend_AddHook ri_add_hook;
  Backend_DeleteHook ri_delete_hook;
  Backend_ModifyHook ri_modify_hook;
  Backend_ModRdnHook ri_modrdn_hook;
  int ri_repl_threads; /* 1: replication threads may start (massload clears it) */
  pthread_rwlock_t* ri_repl_rw_lock; /* "Repl_RW_lock", from rdbm_lock_init */
} ReplInfo;

/* One back end. Made zeroed. */
typedef struct Backend {
  char** be_suffix;      /* null-terminated, grown with charray_add(&be_suffix, ...) */
  char* be_root_dn;      /* administrator DN */
  char* be_root_pw;      /* administrator password (clear) */
  char* be_master_dn;    /* cleared at creation */
  char* be_master_pw;    /* cleared at creation */
  char* be_peer_dn;
  char* be_peer_pw;
  int be_readonly;
  int be_sizelimit;      /* the global size limit at creation */
  int be_timelimit;      /* the global time limit at creation */
  ReplInfo* be_repl;     /* companion record */
  char* be_type;         /* "rdbm", "ldcf", ... (own copy) */
  void* be_private;      /* the store library's private record */
  int be_config_result;  /* 0, or the first failure met while configuring */
  struct Backend* be_next;

  /* Operation slots, in this order. */
  Backend_Op be_bind;
  Backend_Op be_unbind;
  Backend_Op be_search;
  Backend_Op be_compare;
  Backend_Op be_modify;
  Backend_Op be_modrdn;
  Backend_Op be_add;
  Backend_Op be_delete;
  Backend_Op be_config;
  Backend_Op be_notify_bind;
  Backend_Op be_abandon;
  Backend_InitFn be_init;
  Backend_InitFn be_close;
  Backend_Op be_thread_init;
  Backend_Op be_thread_term;
  Backend_Op be_register_service;
  Backend_Op be_get_repl_entries;
  Backend_Op be_replica_done;
  Backend_Op be_insert_repl_entries;
  Backend_Op be_init_repl_list;
  Backend_Op be_delete_progress;
  Backend_Op be_schema_modify_objclass;
  Backend_Op be_schema_modify_attrtype;

  int be_pw_encoding;    /* password encryption code */
  int be_unused1;
  Slapi_PBlock* be_pb;   /* own parameter block, null at creation */
  pthread_mutex_t be_mutex; /* the change-log plug-in takes it */
  int be_cleared1;
  MasterServer* be_master_server; /* null at creation; not owned (the reader's record) */
  int be_server_mode;    /* 1 in the server, 0 in the tools */
  int be_dont_start;     /* set in recovery: massload does not start it */
  int be_primary;        /* 1 on the first "rdbm" back end of the process */
  pthread_mutex_t be_mutex2;
  int be_caller_kind;
  int be_unused2[16];
  int be_cleared2[3];
  pthread_mutex_t be_mutex3;
  pthread_mutex_t be_mutex4;
} Backend;

#ifdef __cplusplus
}
#endif

#endif
