/* utilcore's server state and helpers that the front end, the back ends and the tools share:
 * the back-end list, the published settings, the thread's current back end, the IP address
 * list, the shutdown flag, file-name completion, DN normal forms, the schema calls and the
 * schema back end's ("ldcf") operations.
 *
 * Memory: texts handed out come from malloc and are freed by the caller with free unless a
 * call says otherwise. The process-wide values are set at start-up on the main thread.
 */
#ifndef LDA_UTILCORE_SERVER_H
#define LDA_UTILCORE_SERVER_H

#include <pthread.h>

#include "slapi_backend.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- process-wide state ----------------------------------------------------------------- */

/* The back-end list, in order of creation (linked through be_next). */
extern Backend* g_backends;

/* What the configuration readers publish when they finish. */
typedef struct SlapiGlobal {
  Backend* backends;    /* the head of g_backends */
  char* admin_dn;       /* the administrator DN (not owned) */
  void* extended_ops;   /* the extended-operation list (a Slapi_PluginList*) */
} SlapiGlobal;
extern SlapiGlobal slapi_global;

/* The thread-specific key under which a thread's current back end is kept (made once by
 * utilcore_thread_key(); callers use pthread_setspecific/getspecific). */
extern pthread_key_t svrthread_key;
pthread_key_t utilcore_thread_key(void);
/* Makes be the calling thread's current back end. */
void set_current_backend(Backend* be);
Backend* current_backend(void);

/* The server's IP addresses (null-terminated, texts from malloc). */
extern char** g_ipAddressList;
extern int g_ipAddressListSize;
/* 0 while the server runs. */
extern volatile int g_slapd_shutdown;

/* Makes the lock the entry-to-text conversion shares. Idempotent. */
void initEnt2StrMutex(void);

/* Tells the service manager the process is still starting (state, wait hint); no effect
 * outside a service. 0. */
int alertSvcMgr(int state, int wait_hint);

/* The installation directory from the registry ("LDAPHome" under the server key), a new
 * text, or null when the registry does not name one. The argument is ignored. */
char* registryGetHome(int which);

/* ---- file names ------------------------------------------------------------------------- */

/* The process-wide base directory for relative names (null: none). A copy is kept. */
void set_base_directory(const char* directory);
const char* get_base_directory(void);

/* The completed name of a configuration file name: a name beginning with "/" lies below the
 * installation home (unless it already begins with the home); another name is taken from
 * base when base is given, else it stands as given. A new text, or null without memory. */
char* get_fullname(const char* name, const char* base);

/* ---- distinguished names ---------------------------------------------------------------- */

/* Normalises dn in place to the server's form (attribute types in lower case, values in
 * upper case, blanks around separators dropped) and returns it; an invalid DN is left as it
 * was and dn is returned as well (dn_check tells). */
char* dn_normalize_case(char* dn);
/* The same, but values keep their case. */
char* dn_normalize_light_esc(char* dn);
/* 0 when dn is a valid DN, 34 when not. */
int dn_check(const char* dn);

/* Both normal forms of a DN, for the DN extended operation. */
typedef struct DnNormalized {
  int rc;          /* 0, or 34 (invalid DN) */
  char* dn_case;   /* the case-normalised form (dn_normalize_case), null when rc != 0 */
  char* dn_light;  /* the light form (dn_normalize_light_esc), null when rc != 0 */
} DnNormalized;
/* Null without memory; free with dn_normalized_free. */
DnNormalized* dn_normalize_esc(const char* dn);
void dn_normalized_free(DnNormalized* result);

/* Rewrites *dn (from malloc) into its case-normalised form; flag 1 also drops blanks
 * around "=". 0 or 34. */
int replace_DN(char** dn, int flag);

/* ---- schema ----------------------------------------------------------------------------- */

/* Flat definitions: "attribute NAME [ALIAS...] SYNTAX" (argv[0] the name; count the words
 * after the keyword) and "objectclass NAME requires A[,B] allows C[,D]" (count the words
 * with the keyword). 0, or 1 after message 10 for a line that cannot be understood. */
int attr_syntax_config(const char* file, int line, int count, char** argv);
int parse_oc(Backend* be, const char* file, int line, int count, char** argv);

/* Reads a schema file of RFC 4512 definitions ("attributetypes: ( ... )",
 * "objectclasses: ( ... )", "ldapsyntaxes", "matchingrules", continuation lines beginning
 * with a blank). 0, or 1 when the file cannot be read or a definition is not closed. */
int ldcf_api_schema_parse(const char* file);
/* The schema check: 1 V2, 2 V3, 3 V3 lenient, 4 none. */
void ldcf_api_set_schema_check(int level);
int ldcf_api_get_schema_check(void);
/* Ends the schema set-up; 0. */
int ldcf_api_schema_complete(void);
/* What the schema calls learnt so far: definitions read and flat definitions kept. */
int ldcf_api_definition_count(void);
/* Forgets the schema read so far (for tests). */
void ldcf_api_schema_reset(void);

/* The schema back end's operations. The schema store is not served by the tools: init and
 * close succeed, every other operation answers 53 (unwilling to perform). */
int ldcf_back_init(Backend* be);
int ldcf_back_close(Backend* be);
int ldcf_back_bind(Slapi_PBlock* pb);
int ldcf_back_unbind(Slapi_PBlock* pb);
int ldcf_back_search(Slapi_PBlock* pb);
int ldcf_back_modify(Slapi_PBlock* pb);
int ldcf_schema_modify_objclass(Slapi_PBlock* pb);
int ldcf_schema_modify_attrtype(Slapi_PBlock* pb);

#ifdef __cplusplus
}
#endif

#endif
