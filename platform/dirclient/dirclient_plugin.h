/* dirclient: client plug-ins (SASL mechanisms in shared libraries).
 *
 * A client plug-in is a shared library with one export, ldap_plugin_init(block). The
 * client loads it (ldap_plugin_load), hands ldap_plugin_init a fresh parameter block, and
 * the plug-in registers its operations there (ids 301-305). Every later call of an
 * operation gets a parameter block of its own that carries the connection, the bind
 * arguments and, on return, the results.
 *
 * Everything here is a C interface: the plug-ins are loaded with dlopen and resolve these
 * functions from the shared library lda_dirclient_plugin, which also carries the debug
 * print (dirclient_debug.h) and the result-code mapping (dirclient_codes.h). A program
 * that loads plug-ins links lda_dirclient_plugin (not the static lda_dirclient), so that
 * it and its plug-ins share one debug word and one sink.
 */
#ifndef LDA_DIRCLIENT_PLUGIN_H
#define LDA_DIRCLIENT_PLUGIN_H

#include <lber.h>
#include <ldap.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the connection a plug-in binds on (parameter 106) -------------------------------- */

/* OpenLDAP's handle and the flag that a plug-in's SASL bind sets to 1 while it runs on
 * this connection and back to 0 when it ends. The flag is ours: nothing is ever written
 * into OpenLDAP's handle. */
typedef struct ldap_plugin_connection {
  LDAP* ld;
  int sasl_bind_in_progress;
} LDAPPluginConnection;

/* ---- parameter blocks ---------------------------------------------------------------- */

/* Identifiers of the client parameter block. Values marked (int) are copied in and out
 * through a pointer to an int; all others are pointers, stored as given and never freed
 * by the block. */
enum {
  LDAP_PLUGIN_CONNECTION = 106,          /* LDAPPluginConnection* */
  LDAP_PLUGIN_HOST = 107,                /* char*: the server's host name */
  LDAP_PLUGIN_BIND_DN = 201,             /* char* */
  LDAP_PLUGIN_CREDENTIALS = 202,         /* struct berval* */
  LDAP_PLUGIN_SERVER_CREDENTIALS = 203,  /* struct berval*: the caller frees it (ber_bvfree) */
  LDAP_PLUGIN_MECHANISM = 204,           /* char*: the SASL mechanism name */
  LDAP_PLUGIN_CLIENT_CONTROLS = 205,     /* LDAPControl** */
  LDAP_PLUGIN_SERVER_CONTROLS = 206,     /* LDAPControl** */
  LDAP_PLUGIN_GSS_FLAGS = 208,           /* (int) GSS-API request flags */
  LDAP_PLUGIN_GSS_MAJOR = 209,           /* (int) major status of the last GSS-API call */
  LDAP_PLUGIN_GSS_MINOR = 210,           /* (int) minor status of the last GSS-API call */
  LDAP_PLUGIN_GSS_CONTEXT = 211,         /* gss_ctx_id_t */
  LDAP_PLUGIN_SASL_BIND_OPERATION = 301, /* LDAPPluginOperation */
  LDAP_PLUGIN_SASL_DISPOSE_OPERATION = 302,
  LDAP_PLUGIN_KRB_INIT_TICKET_OPERATION = 303,
  LDAP_PLUGIN_KRB_DESTROY_CACHE_OPERATION = 304,
  LDAP_PLUGIN_KRB_FREE_CONTEXT_OPERATION = 305,
  LDAP_PLUGIN_KRB_BIND_DN = 306,  /* char*: whose initial ticket is wanted */
  LDAP_PLUGIN_KRB_PASSWORD = 307, /* char* */
  LDAP_PLUGIN_KRB_CONTEXT = 308,  /* krb5_context */
  LDAP_PLUGIN_KRB_CACHE = 309,    /* krb5_ccache */
  LDAP_PLUGIN_GSS_MAJOR_OUT = 310 /* int*: where the bind stores each major status */
};

typedef struct ldap_plugin_pblock LDAPPluginPBlock;

/* A plug-in operation: 0 on success, else a result code. */
typedef int (*LDAPPluginOperation)(LDAPPluginPBlock* block);

/* A new, empty block (every pointer null, every int 0); null without memory. */
LDAPPluginPBlock* ldap_plugin_pblock_new(void);

/* Reads id into *value: a pointer id writes a void* (or function pointer) there, an int
 * id an int. An id never set reads as null or 0. 0 on success; 89 (parameter error) for a
 * null block or value or an unknown id. */
int ldap_plugin_pblock_get(LDAPPluginPBlock* block, int id, void* value);

/* Stores value under id: a pointer id keeps the pointer itself, an int id copies the int
 * that value points to. 0 on success; 89 for a null block, an unknown id, or an int id
 * without a value. */
int ldap_plugin_pblock_set(LDAPPluginPBlock* block, int id, void* value);

/* Frees the block itself, none of the values it holds. A null block is ignored. */
void ldap_plugin_pblock_free(LDAPPluginPBlock* block);

/* ---- loading a plug-in --------------------------------------------------------------- */

typedef struct ldap_plugin LDAPPlugin;

/* Loads the shared library at path and calls its ldap_plugin_init with a fresh block,
 * which the plugin keeps. 0 and *plugin on success; 89 for a null argument, 82 (local
 * error) when the library cannot be loaded or has no ldap_plugin_init (the reason goes to
 * the debug print), 90 without memory, else what ldap_plugin_init returned. */
int ldap_plugin_load(const char* path, LDAPPlugin** plugin);

/* The operation the plug-in registered under id (301-305), or null. */
LDAPPluginOperation ldap_plugin_operation(const LDAPPlugin* plugin, int id);

/* Frees the registration block and unloads the library. A null plugin is ignored. */
void ldap_plugin_unload(LDAPPlugin* plugin);

/* ---- what plug-ins call -------------------------------------------------------------- */

/* One SASL bind request on the connection, waiting for its answer: OpenLDAP's
 * ldap_sasl_bind_s with the result as this system numbers it (81-97 for client-side
 * errors; 14 while the SASL exchange goes on). Credentials may be null (none sent).
 * *server_credentials receives the server's credentials for results 0 and 14, else null;
 * the caller frees them with ber_bvfree. 89 for a null connection. */
int ldap_plugin_sasl_bind_s(LDAPPluginConnection* connection, const char* dn, const char* mechanism,
                            struct berval* credentials, LDAPControl** server_controls,
                            LDAPControl** client_controls, struct berval** server_credentials);

/* ---- Kerberos binds through the GSSAPI plug-in ---------------------------------------- */

/* Names the shared library of the GSSAPI plug-in that the functions below use. It is
 * loaded on first use and stays loaded for the life of the process; a call after that
 * changes nothing. Without a call: "libkrbsasl.so", found by the dynamic loader. 0, or 89
 * for a null path. */
int ldap_krb_set_plugin(const char* path);

/* An initial ticket for the principal that dn names, got with password into a new memory
 * credential cache, which becomes the process's default cache: the plug-in's ticket
 * operation. ld is the connection the ticket is meant for. 0 with *context and *cache
 * (both freed by ldap_krb_destroy_tkt); 89 for a null argument; 82 when the plug-in cannot
 * be loaded or has no ticket operation; else the operation's result (1 a failed Kerberos
 * step, 90 no memory). Callers serialise ticket work: the default cache is process-wide. */
int ldap_krb_init_tkt(LDAP* ld, const char* dn, const char* password, void** context,
                      void** cache);

/* Destroys a cache and frees a context of ldap_krb_init_tkt. Nulls are ignored. */
void ldap_krb_destroy_tkt(void* context, void* cache);

/* A SASL bind with mechanism GSSAPI on ld to the "ldap" service of host, with the ticket in
 * the default cache: the plug-in's bind operation, then its dispose. 0, 89 for a null
 * argument, 82 when the plug-in cannot be loaded, else the bind's result. */
int ldap_krb_sasl_bind_s(LDAP* ld, const char* host);

/* ---- SSL ------------------------------------------------------------------------------ */

/* Starts SSL on an open connection (ldap_connect): the connection trusts the certificates
 * of a key database and no others, and the server must show a trusted certificate that
 * names the host. The key database is a PKCS#12 file opened with password (the server's
 * own certificate and its chain become the trusted ones) or a file of PEM certificates (no
 * password). label names the certificate to present and is not used: the connection
 * presents none. 0; 89 for a null connection or key database name, or a key database that
 * cannot be read or does not open with the password; 82 when the TLS context cannot be
 * made; else the handshake's failure (91 when the server is not trusted). */
int ldap_ssl_start(LDAP* ld, const char* key_database, const char* password, const char* label);

/* HMAC-MD5 (RFC 2104) of text keyed with key, into the 16 bytes at digest. A null text or
 * key with length 0 is the empty string. */
void hmac_md5(const unsigned char* text, int text_length, const unsigned char* key, int key_length,
              unsigned char* digest);

/* Writes the 16-byte digest as 32 lower-case hexadecimal characters and a zero byte
 * (33 bytes at text). */
void pt(char* text, const unsigned char* digest);

#ifdef __cplusplus
}
#endif

#endif
