/* srvadmin: the server administration library.
 *
 * The web administration, the task classes and the set-up natives read and change the
 * managed directory server through these operations: its run state, settings, SSL, logs,
 * activity, database and suffixes, replicas, and a few helpers (DN normalisation and
 * checks, time formatting, code-page conversion, local drives).
 *
 * Conventions every implementation keeps:
 * - Every operation whose name begins with "slapd_" returns an int: 0 success, otherwise a
 *   code (the codes below name the ones callers test for). Getters that answer
 *   SLAPD_NOT_SET leave their output untouched.
 * - Back-end operations take the back-end name first ("rdbm"; "RDBM" is accepted too).
 * - Texts come back in caller buffers, each given with its size in bytes; a text that
 *   does not fit gives SLAPD_TOO_LONG and an empty buffer, never a cut text.
 * - Lists come back library-owned and are released with their free operation.
 * - Long operations (create, drop, configure, clean, exists, alias and instance setters,
 *   LDIF backup and restore) take the caller's output and error descriptors last; -1
 *   means "none" and the library's tools then write nowhere.
 * - Passwords passed in or out are never logged by the library.
 *
 * There are two implementations: the one over a managed OpenLDAP slapd, and an
 * in-process test double (srvadmin_double.h). The DN, time and code-page helpers are
 * shared by both (lda_srvadmin_common).
 */
#ifndef LDA_SRVADMIN_H
#define LDA_SRVADMIN_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- result codes callers test for ---------------------------------------------- */
#define SLAPD_SUCCESS 0
#define SLAPD_FAILED (-1)        /* a failure with no more particular code */
#define SLAPD_NO_SUCH_ENTRY 14   /* freeing an already freed or empty list */
#define SLAPD_ALREADY_STOPPED 16 /* cleaning settings of a stopped server */
#define SLAPD_DN_INVALID 26      /* a DN that is not well formed */
#define SLAPD_NOT_SET 63         /* a setting that has no value */
#define SLAPD_SUFFIX_EXISTS 67   /* adding a suffix that is there already */
#define SLAPD_ERRLOG_MISSING 70  /* the error log cannot be read */
#define SLAPD_NO_DATABASE 76     /* the database does not exist */
#define SLAPD_NOT_SUPPORTED 80   /* the server offers nothing for this query */
#define SLAPD_LDIF_NOT_LOADED 85 /* an LDIF restore that the loader refused */
#define SLAPD_TOO_LONG 89        /* a text that does not fit the caller's buffer */
#define SLAPD_PARAM_ERROR 89     /* a null or malformed argument */
#define SLAPD_CHECK_FAILED 93    /* a credential call with a wrong check word */
#define SLAPD_PORT_IN_USE 98     /* another program listens on the port */
#define SLAPD_PORT_PRIVILEGED 99 /* the server's user may not listen on the port */

/* The back end of the relational store. */
#define SLAPD_BACKEND_RDBM "rdbm"

/* ---- run state and control -------------------------------------------------------- */
/* Run states of slapd_run_state and slapd_running. */
enum { SLAPD_STOPPED = 0, SLAPD_STARTING = 1, SLAPD_RUNNING = 2, SLAPD_STOPPING = 3 };

int slapd_run_state(int* state);
/* The same state; 0 while the server process exists in any state, SLAPD_NOT_SET when
 * there is no server process. */
int slapd_running(int* state);
/* Start and stop return once the request is made; callers poll slapd_run_state. */
int slapd_start(void);
/* Why the last start did not bring the server up, from the error log's lines written since
 * that start: the layer's own refusal, else the server's last lines before it ended
 * (joined by "; "). SLAPD_NOT_SET while the server runs, or when the log says nothing. */
int slapd_start_failure(char* buffer, size_t size);
int slapd_stop(void);

/* Whether the server, started by this caller, could listen on port where it listens:
 * SLAPD_PORT_IN_USE when another program listens on it (the managed server's own
 * listener does not count), SLAPD_PORT_PRIVILEGED when the port is one only a privileged
 * program may take and the caller is not one. Settings callers check a new port first. */
int slapd_check_port(int port);

/* ---- settings --------------------------------------------------------------------- */
int slapd_get_portnum(int* port);
int slapd_set_portnum(int port);
int slapd_get_secure_portnum(int* port);
int slapd_set_secure_portnum(int port);
int slapd_get_time_limit(int* seconds);
int slapd_set_time_limit(int seconds);
int slapd_get_size_limit(int* entries);
int slapd_set_size_limit(int entries);

/* Password encryption. */
enum { SLAPD_PW_CRYPT = 0, SLAPD_PW_SHA = 1, SLAPD_PW_NONE = 2, SLAPD_PW_IMASK = 3 };
int slapd_get_pwencryption(int* method);
int slapd_set_pwencryption(int method);

/* Schema checking. */
enum {
  SLAPD_SCHEMA_V3 = 0,
  SLAPD_SCHEMA_V2 = 1,
  SLAPD_SCHEMA_V3_LENIENT = 2,
  SLAPD_SCHEMA_NONE = 3
};
int slapd_get_schema_check(int* mode);
int slapd_set_schema_check(int mode);

/* ---- SSL ------------------------------------------------------------------------ */
/* Security modes. */
enum { SLAPD_SECURITY_NONE = 1, SLAPD_SECURITY_SSL_ONLY = 2, SLAPD_SECURITY_SSL = 3 };
int slapd_get_security(int* mode);
int slapd_set_security(int mode);
/* Client authentication: 0 server authentication only, 1 server and client; the getter
 * answers SLAPD_NOT_SET when none is configured. */
int slapd_get_ssl_auth_type(int* type);
int slapd_set_ssl_auth_type(int type);
/* Version 3 cipher masks: bits 256 to 8192. SLAPD_NOT_SET or SLAPD_NOT_SUPPORTED from the
 * supported-ciphers query mean that none is supported. */
int slapd_get_ssl_v3_ciphers(int* mask);
int slapd_set_ssl_v3_ciphers(int mask);
int slapd_get_ssl_v3_ciphers_supported(int* mask);
/* Key database: file ("none" when there is none), certificate label, password. */
int slapd_get_ssl_keyring_name(char* buffer, size_t size);
int slapd_set_ssl_keyring_name(const char* name);
int slapd_get_ssl_certificate(char* buffer, size_t size);
int slapd_set_ssl_certificate(const char* label);
int slapd_get_ssl_keyring_pw(char* buffer, size_t size);
int slapd_set_ssl_keyring_pw(const char* password);
/* Whether the server can start with these SSL settings, checked as a start checks them:
 * for a mode other than SLAPD_SECURITY_NONE the key database (a path beginning with "/"
 * names a file below the home) must be a PKCS#12 file that opens with password (empty:
 * the password stashed beside it) and holds the certificate labelled label ("" or "none":
 * the key's own) with its key, and with client authentication (auth_type 1) the
 * certificates that sign client certificates. 0 when it can; SLAPD_FAILED with the
 * reason in reason (the password never appears in it). Nothing is written. */
int slapd_check_ssl(int mode, const char* keyring, const char* label, const char* password,
                    int auth_type, char* reason, size_t size);

/* Whether the server can take the schema file (a settings value: one beginning with "/"
 * lies below the installation home) beside the schema files the settings name. 0 when it
 * can; SLAPD_FAILED with the reason in reason: a definition that cannot be read, one that
 * redefines what the server itself defines, or the server's schema check's own words.
 * Nothing is written to the settings. */
int slapd_check_schema_file(const char* file, char* reason, size_t size);

/* ---- administrator credentials of a back end ------------------------------------------
 * Exported under these three names, which callers rely on. Each takes a check word: the
 * low 32 bits of the address of the (first) buffer passed, exclusive-or'd with
 * SLAPD_CREDENTIAL_CHECK (slapd_credential_check computes it); a wrong word gives
 * SLAPD_CHECK_FAILED. The word only catches callers that do not speak this interface:
 * what protects the credentials is the mode of the files that hold them. */
#define SLAPD_CREDENTIAL_CHECK 0x5A17C3E9u
static inline uint32_t slapd_credential_check(const void* buffer) {
  return (uint32_t)(uintptr_t)buffer ^ SLAPD_CREDENTIAL_CHECK;
}
/* The administrator DN (a 1024-byte buffer is always enough). */
int slapd_get_ssl_v2_ciphers(const char* backend, char* dn, size_t size, uint32_t check);
/* The administrator password (a 256-byte buffer is always enough). */
int slapd_get_ssl_v2_ciphers_supported(const char* backend, char* password, size_t size,
                                       uint32_t check);
/* Sets both; the check word is formed from dn. */
int slapd_set_ssl_v2_ciphers(const char* backend, const char* dn, const char* password,
                             uint32_t check);

/* ---- logs ----------------------------------------------------------------------- */
enum { SLAPD_LOG_ERROR = 1 };
int slapd_get_log_paths(int which, char* buffer, size_t size);
int slapd_set_log_paths(int which, const char* path);
int slapd_get_log_level(int* level); /* 0, 1 or 2 */
int slapd_set_log_level(int level);
/* The error log's lines, oldest first; released with slapd_free_errors. */
typedef struct slapd_error_lines slapd_error_lines;
int slapd_read_error_log(slapd_error_lines** handle, int* count, char*** lines);
int slapd_free_errors(slapd_error_lines* handle);
int slapd_log_clear(void);
/* The library's own messages: hush silences them; CGI mode frames them for a web page. */
int slapd_log_setHush(int on);
int slapd_log_getHush(void);
int slapd_log_set_CGImode(int mode, const char* text);
int slapd_log_get_CGImode(void);

/* ---- activity ------------------------------------------------------------------- */
typedef struct slapd_snapshot slapd_snapshot;

struct slapd_current_activity {
  const char* current_time;
  int threads;
  int connections;
  int allowed_connections;
  int threads_waiting_to_write;
};

struct slapd_total_activity {
  int connections;
  int operations_initiated;
  int operations_completed;
  int entries_sent;
  const char* start_time;
};

/* One client connection; the texts name the peer and the bound DN, the counters the
 * operations initiated and completed; state begins with "r" reading or "w" writing. */
struct slapd_connection {
  int number;
  const char* peer;
  const char* bound_dn;
  int operations_initiated;
  int operations_completed;
  const char* state;
};

/* Takes a snapshot bound as dn; the records below live as long as the snapshot. */
int slapd_snapshot_activity(slapd_snapshot** snapshot, const char* dn, const char* password);
int slapd_current_act(slapd_snapshot* snapshot, const struct slapd_current_activity** current);
int slapd_total_act(slapd_snapshot* snapshot, const struct slapd_total_activity** total);
int slapd_conn_act(slapd_snapshot* snapshot, int* count,
                   const struct slapd_connection** connections);
int slapd_free_snapshot(slapd_snapshot* snapshot);

/* ---- database ------------------------------------------------------------------- */
int slapd_db_exists(const char* backend, int out, int err); /* SLAPD_NO_DATABASE when none */
int slapd_db_configure(const char* backend, int out, int err);
int slapd_db_clean(const char* backend, int out, int err);
/* Undoes the database settings named by mask: 1 user, 2 instance, 4 alias. */
int slapd_db_clean_dbsettings(const char* backend, int mask);
int slapd_db_get_alias(const char* backend, char* buffer, size_t size);
int slapd_db_set_alias(const char* backend, const char* alias, int out, int err);
int slapd_db_get_instance(const char* backend, char* buffer, size_t size);
int slapd_db_set_instance(const char* backend, const char* instance, int out, int err);
int slapd_db_query_instance(const char* instance, const char* alias);
int slapd_db_get_user(const char* backend, char* buffer, size_t size);
int slapd_db_set_user(const char* backend, const char* user, const char* password);
int slapd_db_reset_dbpw(const char* password);
int slapd_add_logon_right(const char* user);
int slapd_db_get_readonly(const char* backend, int* readonly);
/* The store's entries and the bytes its files take; SLAPD_NO_DATABASE when it was never
 * made. */
int slapd_db_statistics(const char* backend, long long* entries, long long* bytes);
int slapd_db_set_readonly(const char* backend, int readonly);
int slapd_db_get_dbconnections(const char* backend, int* count);
int slapd_db_set_dbconnections(const char* backend, int count);
/* Creates the store at location; utf8 non-zero makes a UTF-8 store. */
int slapd_db_create_instance(const char* location, int utf8, int out, int err);
int slapd_db_drop(const char* backend, int out, int err);
int slapd_perfboost(void);
/* 1 when the described store holds UTF-8, 0 when not, another code on failure. */
int slapd_is_quarndb_utf8(const char* backend, const char* user, const char* password,
                          const char* instance, const char* alias, int out, int err);
/* The wizard's connection test: 0, or the store's own code (10007, 1013, 1403, 1032,
 * 11007) passed on. */
int slapd_db_connect(const char* instance, const char* alias, const char* user,
                     const char* password);
/* The set-up natives' connection test: connects as user with the stored password and
 * puts the store's description into buffer. */
int slapd_db_connect_info(const char* instance, const char* alias, const char* user, char* buffer,
                          size_t size);
int slapd_db_start_defdb(void);
int slapd_db_stop_defdb(void);
int slapd_db_restart_defdb(void);
int slapd_db_create_changelog(int size);
int slapd_db_drop_changelog(int out, int err);
int slapd_db_backup_to_LDIF(const char* backend, const char* file, int out, int err);
/* SLAPD_LDIF_NOT_LOADED when the loader refused the file. */
int slapd_db_create_from_LDIF(const char* backend, const char* file, int out, int err);
/* Replaces the entries of every suffix with those of an LDIF file (as
 * slapd_db_backup_to_LDIF writes it), the server being stopped: each suffix's database is
 * loaded fresh beside the live one and swapped in once every suffix is loaded, so a
 * refused or cut-short load changes nothing. SLAPD_LDIF_NOT_LOADED when the server runs,
 * an entry lies outside every suffix or the loader refused the file. */
int slapd_db_restore_from_LDIF(const char* backend, const char* file, int out, int err);
/* The two halves of slapd_db_restore_from_LDIF, for a caller that swaps more than the
 * server's entries at once. Stage loads the file into fresh databases beside the live ones
 * (the server stopped; the reason of a refusal also goes to err) and changes nothing else;
 * swap puts every staged database in place of the live one, and finishes the swap of a
 * run cut short (SLAPD_NO_SUCH_ENTRY when nothing is staged); discard removes what is
 * staged. */
int slapd_db_stage_from_LDIF(const char* backend, const char* file, int out, int err);
/* Stage for a restore that replaces the configuration and the schema files as well: the
 * entries are split by the suffixes of the configuration file config and loaded with its
 * schema (config null: the home's own), where a schema file it names that is a target of
 * schema_stages (pairs of a target and the staged file that replaces it, ended by a null;
 * null for none) is read from its staged file. */
int slapd_db_stage_from_LDIF_as(const char* backend, const char* file, const char* config,
                                const char* const* schema_stages, int out, int err);
int slapd_db_swap_staged(const char* backend, int out, int err);
int slapd_db_discard_staged(const char* backend);
int slapd_db_backup_Quarn(const char* instance, const char* directory, const char* log);

/* Suffixes ("trees") of a back end. */
typedef struct slapd_trees slapd_trees;
int slapd_list_db_trees(const char* backend, int* count, slapd_trees** list, char*** dns);
int slapd_free_trees(slapd_trees* list);
int slapd_db_create_tree(const char* backend, const char* suffix); /* SLAPD_SUFFIX_EXISTS */
int slapd_db_delete_suffix(const char* backend, const char* suffix);

/* ---- replicas ------------------------------------------------------------------- */
struct slapd_replica {
  const char* name;
  const char* host;
  const char* bind_dn;
  const char* password;
  int port;
  int kerberos;
  int ssl;
  int update_interval;
};

typedef struct slapd_replicas slapd_replicas;
int slapd_db_list_replicas(const char* backend, int* count, slapd_replicas** list,
                           const struct slapd_replica** records, const char* dn,
                           const char* password);
int slapd_db_get_replica(const char* backend, slapd_replicas** list, const char* name,
                         const struct slapd_replica** record, const char* dn, const char* password);
int slapd_db_free_replicas(slapd_replicas* list);
int slapd_db_create_replica(const char* backend, const char* parent,
                            const struct slapd_replica* record, const char* dn,
                            const char* password);
int slapd_db_modify_replica(const char* backend, const char* replica_dn,
                            const struct slapd_replica* record, const char* dn,
                            const char* password);
int slapd_db_delete_replica(const char* backend, const char* parent, const char* replica_dn,
                            const char* dn, const char* password);

/* ---- DN operations (shared; no server needed) --------------------------------------
 * Normalisation rewrites dn in place (size is its buffer's size) and returns it:
 * attribute types in lower case, no blanks around "=", ",", "+", ";" written as ",",
 * values with their escapes kept and unescaped outer blanks dropped. A DN that is not
 * well formed is left as it stands (a server will refuse it). Null when dn is null or
 * when the normalised text would not fit; dn is then unchanged. Normalize_lcp_DN works on
 * DNs in the process's code page, Normalize_utf8_DN on UTF-8 DNs. */
char* Normalize_lcp_DN(char* dn, size_t size);
char* Normalize_utf8_DN(char* dn, size_t size);
/* The RDNs of dn, first first, normalised as above; with notypes set, only the values.
 * A null-terminated array freed with lcp_free_exploded_dn; null for a malformed DN. */
char** lcp_explode_dn(const char* dn, int notypes);
void lcp_free_exploded_dn(char** parts);
/* 0 valid, SLAPD_DN_INVALID not well formed. flag, dn and password are accepted for the
 * server-side form of the check and unused here. */
int slapd_dn_valid(const char* dn, int flag, const char* bind_dn, const char* password);
/* 0 when dn is valid UTF-8 and well formed, SLAPD_DN_INVALID otherwise. */
int slapd_validate_utf8_dn(const char* dn);
/* The DNs the server keeps for itself; a static null-terminated list. */
const char* const* slapd_get_reserved_dns(void);

/* ---- local drives ----------------------------------------------------------------- */
/* Places with at least min_megabytes free that can hold a store: a null-terminated list
 * released with slapd_free_NT_local_drives; null when there is none. */
char** slapd_get_NT_local_drives(int min_megabytes);
int slapd_free_NT_local_drives(char** drives);

/* ---- helpers (shared) ----------------------------------------------------------- */
/* strftime of when in local time into buffer; SLAPD_TOO_LONG when it does not fit. */
int slapd_strftime(char* buffer, size_t size, const char* format, time_t when);
/* Converts a line of the server tools' output (in the process's code page) into UTF-8
 * for a page; SLAPD_PARAM_ERROR for a byte sequence that is not valid in that code page,
 * SLAPD_TOO_LONG when the result does not fit. */
int slapd_iconv(const char* line, char* buffer, size_t size);

#ifdef __cplusplus
}
#endif

#endif
