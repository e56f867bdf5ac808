// krbsasl: the GSSAPI (Kerberos 5) SASL mechanism as a client plug-in.
//
// The client loads the library and calls ldap_plugin_init, which registers five operations
// in the block (ids 301-305). Nothing is kept between calls: the security context, the
// statuses, the Kerberos context and the credential cache travel in the caller's blocks.
//
//   bind (301)          block: 106 connection, 107 host, 202 credentials (value field: a
//                       gss_cred_id_t, or none), 204 mechanism, 205/206 controls, 208 flags,
//                       310 int* for each major status. Sets 211 context, 209/210 statuses.
//                       0, or a failed step's result code, 48, 49, 90, 208 or -1.
//                       The target is "LDAP@<host>"; when the KDC knows no such service,
//                       "ldap@<host>" (the registered name) is tried once before anything
//                       is sent. The answer to the server's security-layer offer asks for
//                       no layer (00 00 10 00); an offer that demands a layer gives 48.
//   dispose (302)       deletes the context in 211 and frees the block itself.
//   initial ticket (303) block: 306 bind DN, 307 password. Obtains a ticket-granting ticket
//                       into a new memory cache and names that cache for the GSS-API calls
//                       of this thread; sets 308 Kerberos context and 309 cache. 0, 1 for a
//                       failed Kerberos step (nothing is left behind then), 90, or 89.
//   destroy cache (304) destroys the cache in 309 (with the context in 308).
//   free context (305)  frees the Kerberos context in 308.
//
// The cache name set by the initial ticket is per thread (gss_krb5_ccache_name): the bind
// that is to use the ticket runs on the thread that obtained it.
#pragma once

#include <gssapi/gssapi.h>

#include <optional>
#include <string>

#include "dirclient_plugin.h"

#define KRBSASL_EXPORT __attribute__((visibility("default")))

extern "C" {
KRBSASL_EXPORT int ldap_plugin_init(LDAPPluginPBlock* block);
KRBSASL_EXPORT int ldap_plugin_sasl_bind_s_prepare(LDAPPluginPBlock* block);
KRBSASL_EXPORT int ldap_plugin_sasl_dispose(LDAPPluginPBlock* block);
KRBSASL_EXPORT int ldap_plugin_krb_init_tkt(LDAPPluginPBlock* block);
KRBSASL_EXPORT int ldap_plugin_krb_destroy_cache(LDAPPluginPBlock* block);
KRBSASL_EXPORT int ldap_plugin_krb_free_context(LDAPPluginPBlock* block);
}

namespace krbsasl {

// Sends one token as a SASL bind request and takes the server's answer into
// *server_credentials (the credentials held on entry are freed). An empty token is the
// client's last context token: the server's wrapped security-layer offer that answers it
// is unwrapped and checked only for allowing no layer (48 when it does not unwrap or
// demands a layer, 49 when there is none). A result
// equal to expected, or 0, gives 0; any other is returned. The token is released.
int SendToken(gss_buffer_t token, int expected, LDAPPluginConnection* connection,
              const char* mechanism, LDAPControl** server_controls, LDAPControl** client_controls,
              struct berval** server_credentials, gss_ctx_id_t context, OM_uint32* minor);

// This machine's fully qualified name, or nothing when it has no name or the resolver
// does not know it.
std::optional<std::string> get_fq_name();

// The fully qualified name of host as the resolver gives it, or nothing.
std::optional<std::string> get_fq_name_from_registry(const char* host);

// Names the credential cache the GSS-API calls of this thread use (null leaves it): 0, or
// 1 when it cannot be set.
int set_krb5_ccname(const char* name);

// The user and realm of an initial ticket's bind DN: the realm is what follows the first
// "@" (nothing without one: the default realm is meant); the user is what precedes it,
// less everything up to and including its first "=".
struct TicketName {
  std::string user;
  std::optional<std::string> realm;
};
TicketName split_bind_dn(const std::string& bind_dn);

// For tests: get_fq_name takes this as the machine's host name instead of asking the
// system (an empty name is a machine without one); nothing restores the system's answer.
void override_local_host_name(std::optional<std::string> host);

}  // namespace krbsasl
