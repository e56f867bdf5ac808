/* confkit: the server configuration file through an LDAP-shaped interface.
 *
 * The configuration file (by default <home>/etc/slapd32.conf) is an LDIF text of entries
 * under "cn=Configuration". A caller makes a handle with cfg_init, binds it (which loads
 * the file), searches, adds, modifies and deletes entries, and unbinds. There is no
 * server: every call works on the file in the caller's process. A change is written to
 * the file at once; other handles and processes see it on their next call.
 *
 * Results are LDAP result codes (0 success), with extended codes from 1000 whose texts
 * cfg_err2string gives. After a failed call the detail getters describe what failed.
 *
 * Ownership: confkit allocates what it returns and takes it back through its own free
 * functions: result chains with cfg_msgfree, attribute cursors with cfg_ber_free, value
 * arrays with cfg_value_free, DNs, attribute names and the copy of option
 * CFG_OPT_CONFIG_FILE with cfg_memfree. Texts returned as const char* are not freed:
 * cfg_dump_exception and cfg_tree_view keep theirs in the handle until its next
 * resetting call, the detail getters' texts belong to the last error, cfg_get_enum's list
 * to the attribute type table, cfg_err2string's texts and the two installation buffers
 * are static.
 *
 * A handle is used by one thread at a time. Writers in several processes are serialised
 * by a lock file beside the configuration file ("<file>.lock").
 */
#ifndef CONFKIT_H
#define CONFKIT_H

#include <ldap.h> /* LDAPMod, LDAP_AUTH_SIMPLE */

#ifdef __cplusplus
extern "C" {
#endif

/* The handle (opaque). */
typedef struct _CFG _CFG;

/* A node of a search result chain: an entry, an attribute or a value (opaque; walk it
 * with the functions below). */
typedef struct _CFGMessage _CFGMessage;

/* The position of cfg_first_attribute / cfg_next_attribute in an entry's attributes. */
typedef struct CFGAttributeCursor CFGAttributeCursor;

/* Options of cfg_set_option / cfg_get_option. Options 1000 to 1004 are flags: set them
 * with CFG_OPT_ON or CFG_OPT_OFF (any non-null value is on); cfg_get_option stores 1 or 0
 * into an int. Option 1005 is the configuration file name: set it with a C string (null
 * clears it), get a copy into a char* (free it with cfg_memfree). */
typedef enum CFGOption {
  CFG_OPT_EXTENDED_ERRORS = 1000,   /* handle, default on: cfg_perror reports extended codes */
  CFG_OPT_ERROR_DETAIL = 1001,      /* handle, default off: cfg_perror adds the error's text */
  CFG_OPT_ERROR_LOCATION = 1002,    /* process, default off: texts begin "[unit:line] " */
  CFG_OPT_ERROR_CAUSE = 1003,       /* process, default on: texts include the nested cause */
  CFG_OPT_DELETE_NON_LEAVES = 1004, /* handle, default off: cfg_delete_s removes subtrees */
  CFG_OPT_CONFIG_FILE = 1005        /* handle: the configuration file name */
} CFGOption;

#define CFG_OPT_ON ((const void*)1)
#define CFG_OPT_OFF ((const void*)0)

/* Search scopes (as LDAP's). */
#define CFG_SCOPE_BASE 0
#define CFG_SCOPE_ONELEVEL 1
#define CFG_SCOPE_SUBTREE 2

/* Extended result codes (cfg_get_exterror); cfg_err2string gives their texts. */
typedef enum CFGExtError {
  CFG_UNEXPECTED_ERROR = 1000,
  CFG_INVALID_FILENAME = 1001,
  CFG_INVALID_FILE_FORMAT = 1002,
  CFG_FILE_NOT_FOUND = 1003,
  CFG_FILE_OPEN_FAILED = 1004,
  CFG_INVALID_VALUE = 1005,
  CFG_NOT_MULTI_VALUED = 1006,
  CFG_NOT_IN_OBJECT_CLASS = 1007,
  CFG_NO_BINARY_FORM = 1008,
  CFG_NO_STRING_FORM = 1009,
  CFG_UNKNOWN_MOD_OP = 1010,
  CFG_DN_MISSING_ATTRIBUTE = 1011,
  CFG_DN_INVALID_ATTRIBUTE = 1012,
  CFG_DN_MISSING_VALUE = 1013,
  CFG_DN_INVALID_VALUE = 1014,
  CFG_INTEGER_OUT_OF_RANGE = 1015,
  CFG_INVALID_INTEGER = 1016,
  CFG_NOT_ENUMERATED_VALUE = 1017,
  CFG_INVALID_LENGTH = 1018,
  CFG_NOT_IN_BITMASK = 1019,
  CFG_INVALID_OID = 1020,
  CFG_INVALID_DOMAIN = 1021,
  CFG_INVALID_URL = 1022,
  CFG_INVALID_URL_PROTOCOL = 1023,
  CFG_INVALID_KERBEROS_DN = 1024,
  CFG_INVALID_ENVIRONMENT = 1025,
  CFG_INVALID_PATH = 1026,
  CFG_DIRECTORY_NOT_FOUND = 1027,
  CFG_DIRECTORY_ACCESS_DENIED = 1028,
  CFG_INVALID_FILE_NAME = 1029,
  CFG_FILE_MISSING = 1030,
  CFG_FILE_ACCESS_DENIED = 1031,
  CFG_PLUGIN_DIRECTIVE = 1032,
  CFG_PLUGIN_NOT_FOUND = 1033,
  CFG_PLUGIN_LOAD_FAILED = 1034,
  CFG_PLUGIN_INIT_NOT_FOUND = 1035
} CFGExtError;

/* ---- handle, options, binding ------------------------------------------------------ */

/* A new handle; host and port are accepted and not read. Null when memory is short.
 * Every call also sets the process-wide options 1002 off and 1003 on. */
_CFG* cfg_init(const char* host, int port);

/* Loads the configuration file (option 1005, else getDefaultConfigFilename()) and checks
 * the credentials. method must be LDAP_AUTH_SIMPLE (128), else 86. dn and password both
 * null bind anonymously; both non-empty must match the administrator DN and password of
 * "cn=Configuration"; anything else gives 49. A failed bind keeps an earlier binding. */
int cfg_bind_s(_CFG* handle, const char* dn, const char* password, int method);

/* Frees the handle and everything it holds; 89 for a null handle. */
int cfg_unbind(_CFG* handle);

/* Clears the result, the last error and the cached texts; 89 for a null handle. */
int cfg_reset(_CFG* handle);

/* 0, 89 for a null handle, or the check's code when a file name is refused (21 for a
 * length outside 1 to 260); an unknown option is ignored. */
int cfg_set_option(_CFG* handle, int option, const void* value);
/* out is an int* for options 1000 to 1004 and a char** for option 1005. */
int cfg_get_option(_CFG* handle, int option, void* out);

/* Frees a string returned by confkit; null is allowed. */
void cfg_memfree(void* p);

/* The installation home and "<home>/etc/slapd32.conf", in static buffers overwritten by
 * the next call; null when the home is unknown or too long (256 and 260 bytes). */
const char* getInstallPath(void);
const char* getDefaultConfigFilename(void);

/* The entries as a tree, one line per entry (graphic: code page 437 box characters).
 * Kept in the handle until its next reset; null when the handle is not bound. */
const char* cfg_tree_view(_CFG* handle, int graphic);

/* ---- search and result walking ------------------------------------------------------- */

/* Entries at base (CFG_SCOPE_*) that match filter, a single term without parentheses:
 * "attr=value", "attr=*" or "attr" ("objectclass=*" when empty). attrs: a null-terminated
 * list of attribute names, or null for all. *result: the chain, or null when nothing
 * matched. Password values come back decoded: each is decoded when cfg_get_values first
 * reads it (90 there when memory runs short). */
int cfg_search_s(_CFG* handle, const char* base, int scope, const char* filter,
                 char** attrs, int attrsonly, _CFGMessage** result);

_CFGMessage* cfg_first_entry(_CFG* handle, _CFGMessage* chain);
_CFGMessage* cfg_next_entry(_CFG* handle, _CFGMessage* entry);
int cfg_count_entries(_CFG* handle, _CFGMessage* chain);

/* A copy of the entry's DN (cfg_memfree). */
char* cfg_get_dn(_CFG* handle, _CFGMessage* entry);

int cfg_count_attributes(_CFG* handle, _CFGMessage* entry);
/* A copy of the first attribute's name (cfg_memfree) and a new cursor (cfg_ber_free). */
char* cfg_first_attribute(_CFG* handle, _CFGMessage* entry, CFGAttributeCursor** cursor);
/* A copy of the next attribute's name, or null at the end. */
char* cfg_next_attribute(_CFG* handle, _CFGMessage* entry, CFGAttributeCursor* cursor);
void cfg_ber_free(CFGAttributeCursor* cursor);

/* Copies of the values of the entry's attribute type (any case), null-terminated
 * (cfg_value_free); null with result 16 when the entry lacks the attribute, 90 when memory
 * runs short. */
char** cfg_get_values(_CFG* handle, _CFGMessage* entry, const char* type);
int cfg_count_values(char** values);
void cfg_value_free(char** values);

/* Frees a result chain; null is allowed. Returns 0. */
int cfg_msgfree(_CFGMessage* chain);

/* ---- changes --------------------------------------------------------------------------- */

/* Each change is written to the file at once; a failed change leaves the loaded
 * configuration and the file as they were. Values are strings (mod_values); the binary
 * flag LDAP_MOD_BVALUES with values is refused. */
int cfg_add_s(_CFG* handle, const char* dn, LDAPMod** mods);
int cfg_modify_s(_CFG* handle, const char* dn, LDAPMod** mods);
int cfg_delete_s(_CFG* handle, const char* dn);

/* ---- errors ---------------------------------------------------------------------------- */

/* The text of a result code: LDAP's texts below 1000, confkit's from 1000. Static. */
const char* cfg_err2string(int code);

/* Writes "prefix: text\n" (or "code: text\n" without a prefix) to standard error, for
 * the extended code when option 1000 is on; option 1001 adds the error's own text. */
void cfg_perror(_CFG* handle, const char* prefix);

int cfg_get_errno(_CFG* handle);
int cfg_get_exterror(_CFG* handle);

/* The full description of the last error; null when there is none. */
const char* cfg_dump_exception(_CFG* handle);

/* Details of the last error (none of these reset the handle). */
const char* cfg_get_file_name(_CFG* handle);
int cfg_get_file_line(_CFG* handle);
const char* cfg_get_entry(_CFG* handle);
const char* cfg_get_attribute(_CFG* handle);
const char* cfg_get_value(_CFG* handle);
/* The constraints of the attribute type whose check failed. */
const char* const* cfg_get_enum(_CFG* handle);
unsigned int cfg_get_bitmask(_CFG* handle);
int cfg_get_minimum(_CFG* handle);
int cfg_get_maximum(_CFG* handle);
int cfg_get_is_single(_CFG* handle);

#ifdef __cplusplus
}
#endif

#endif
