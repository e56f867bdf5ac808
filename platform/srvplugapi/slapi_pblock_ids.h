/* Parameter-block identifiers: the one list that the server front end, the tools, the plug-in
 * host and the server plug-ins share. Ids marked (int) hold an int: slapi_pblock_set takes a
 * pointer to the int and slapi_pblock_get writes the int through an int pointer. Every other
 * id holds a pointer: set takes the pointer itself, get writes it through a pointer to a
 * pointer of the right type.
 */
#ifndef LDA_SLAPI_PBLOCK_IDS_H
#define LDA_SLAPI_PBLOCK_IDS_H

/* The plug-in being initialised. */
#define SLAPI_PLUGIN_KIND 5      /* (int) plug-in type, SLAPI_PLUGIN_TYPE_* */
#define SLAPI_PLUGIN_ARGV 6      /* char**: the directive's arguments */
#define SLAPI_PLUGIN_ARG_COUNT 7 /* (int) */

/* Results of the internal operations. */
#define SLAPI_INTERNAL_RESULT 15       /* (int) LDAP result code */
#define SLAPI_INTERNAL_ENTRY_COUNT 195 /* (int) entries a search found */

/* A configuration line handed to a back end's configure function. */
#define SLAPI_CONF_FILE_NAME 40   /* char* */
#define SLAPI_CONF_LINE_NUMBER 41 /* (int) */
#define SLAPI_CONF_ARG_COUNT 42   /* (int) */
#define SLAPI_CONF_ARG_VECTOR 43  /* char** */
#define SLAPI_CONF_MODE -9        /* (int) SLAPI_CONF_MODE_* */
#define SLAPI_CONF_MODE_LINE 0
#define SLAPI_CONF_MODE_FINISH 1
#define SLAPI_CONF_MODE_MASSLOAD 2

/* The records of an operation. */
#define SLAPI_BACKEND_REC 130    /* Backend* */
#define SLAPI_CONNECTION_REC 131 /* Slapi_Connection* */
#define SLAPI_OPERATION 132      /* Operation* */

/* A modify DN operation's new superior (in the operation's own block): char*, null when
 * the entry stays under its parent. */
#define SLAPI_MODRDN_NEWSUPERIOR 102

/* Extended operations. */
#define SLAPI_EXT_OP_REQ_OID 160       /* char*: the request's OID */
#define SLAPI_EXT_OP_REQ_VALUE_BER 161 /* struct berval*: the request value, or null */
#define SLAPI_EXT_OP_RET_OID 162       /* char* from slapi_ch_*: the response OID */
#define SLAPI_EXT_OP_RET_VALUE 163     /* struct berval* from slapi_ch_* or liblber */

#define SLAPI_PLUGIN_EXT_OP_FN 300      /* SLAPI_FUNC: the extended-operation handler */
#define SLAPI_PLUGIN_EXT_OP_OIDLIST 301 /* char**: null-terminated OIDs it handles */

/* Audit. */
#define SLAPI_AUDIT_DATA 1100 /* Slapi_AuditData*, see slapi_audit.h */
#define SLAPI_AUDIT_FN 1101   /* SLAPI_FUNC: the audit callback */

/* Change log. */
#define SLAPI_CL_SKIP -4        /* (int) -1: the change is not logged */
#define SLAPI_BE_START_FN -26   /* SLAPI_FUNC: called once per back end at start */
#define SLAPI_CL_INFO -28       /* the change-log plug-in's state record */
#define SLAPI_CL_MAXENTRIES -30 /* (int) maximum change-log entries, 0 no limit */

/* Event notification limits. */
#define SLAPI_EVENT_ENABLE -42       /* (int) */
#define SLAPI_EVENT_MAX_TOTAL -43    /* (int) */
#define SLAPI_EVENT_MAX_PER_CONN -44 /* (int) */

/* Back-end operation type numbers: the ids under which a "database" plug-in sets its
 * functions (SLAPI_FUNC-shaped pointers; the server calls each with its own arguments) and
 * which getAllPluginFuncs looks up. */
#define SLAPI_PLUGIN_DB_BIND_FN 200
#define SLAPI_PLUGIN_DB_UNBIND_FN 201
#define SLAPI_PLUGIN_DB_SEARCH_FN 202
#define SLAPI_PLUGIN_DB_COMPARE_FN 203
#define SLAPI_PLUGIN_DB_MODIFY_FN 204
#define SLAPI_PLUGIN_DB_MODRDN_FN 205
#define SLAPI_PLUGIN_DB_ADD_FN 206
#define SLAPI_PLUGIN_DB_DELETE_FN 207
#define SLAPI_PLUGIN_DB_ABANDON_FN 208
#define SLAPI_PLUGIN_DB_CONFIG_FN 209
#define SLAPI_PLUGIN_CLOSE_FN 210
#define SLAPI_PLUGIN_DB_REGISTER_SERVICE_FN -10
#define SLAPI_PLUGIN_DB_INSERT_REPL_ENTRIES_FN -11
#define SLAPI_PLUGIN_DB_GET_REPL_ENTRIES_FN -12
#define SLAPI_PLUGIN_DB_REPLICA_DONE_FN -13
#define SLAPI_PLUGIN_DB_INIT_REPL_LIST_FN -14
#define SLAPI_PLUGIN_DB_THREAD_INITIALIZE_FN -15
#define SLAPI_PLUGIN_DB_THREAD_TERMINATE_FN -16
#define SLAPI_PLUGIN_DB_SCHEMA_MODIFY_ATTRTYPE_FN -17
#define SLAPI_PLUGIN_DB_SCHEMA_MODIFY_OBJCLASS_FN -18
#define SLAPI_PLUGIN_DB_INIT_FN -19
#define SLAPI_PLUGIN_DB_NOTIFY_BIND_FN -24
#define SLAPI_PLUGIN_DB_DELETE_PROGRESS_FN -48

/* The replication calls of a back end (be_insert_repl_entries, be_get_repl_entries,
 * be_replica_done, be_register_service, be_delete_progress; slapi_repl.h). */
#define SLAPI_REPL_SERVER_NAME -60 /* char*: "slapd" */
#define SLAPI_REPL_DN -61          /* char*: the changed entry's DN */
#define SLAPI_REPL_TAG -62         /* (int) the operation's request tag */
#define SLAPI_REPL_TEXT -63        /* char*: the change text */
#define SLAPI_REPL_TEXT_LENGTH -64 /* (int) its length */
#define SLAPI_REPL_CHANGE_ID -65   /* unsigned long*: the change id (in, or out on insert) */
#define SLAPI_REPL_REPLICA_DN -66  /* char*: a replica entry's DN, or null */
#define SLAPI_REPL_SERVICE_ON -67  /* (int) 1 on, 0 off */
#define SLAPI_REPL_CHANGES -68     /* ReplStoredChange**: out, the stored changes */
#define SLAPI_REPL_ADD_REPLICA_FN -69 /* ReplAddReplicaFn: how each replica entry is added */
#define SLAPI_REPL_MARK -70        /* (int) be_replica_done: 1 the change may have gone, -1 it
                                      did not (the replica refused it), 0 it has gone */
#define SLAPI_REPL_NEW_REPLICA_DN -71 /* char*: be_delete_progress: the replica's new DN */

/* Plug-in types (SLAPI_PLUGIN_KIND, newPlugin). */
#define SLAPI_PLUGIN_TYPE_DATABASE 1
#define SLAPI_PLUGIN_TYPE_EXTENDEDOP 2
#define SLAPI_PLUGIN_TYPE_PREOPERATION 3
#define SLAPI_PLUGIN_TYPE_POSTOPERATION 4
#define SLAPI_PLUGIN_TYPE_AUDIT 7

#endif
