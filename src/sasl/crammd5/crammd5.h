// crammech: the CRAM-MD5 SASL mechanism (RFC 2195) as a client plug-in.
//
// ldap_plugin_init registers one operation, the bind (301). The bind reads from its block
// 106 connection, 201 bind DN, 204 mechanism, 202 credentials (a berval holding the
// password), 206 and 205 controls; asks the server for a challenge, answers with the
// HMAC-MD5 of the challenge keyed with the password as 32 hexadecimal characters (the user
// is named by the bind DN, not in the answer), and on success sets 203 to the server's
// final credentials, which the caller frees with ber_bvfree.
//
// A server that refuses the digest alone with "other" (80) or a protocol error (2) and no
// credentials wants the user in the response: when the bind DN's first RDN is a single uid
// or cn, the exchange runs once more with a new challenge and the response
// "<that value> <digest>" (RFC 2195). Otherwise, or when that fails too, its result stands.
//
// It returns 0, the server's or the client library's result code, 82 when the server sends
// no challenge, 49 when the challenge or the password has no value, or 90.
#pragma once

#include "dirclient_plugin.h"

#define CRAMMECH_EXPORT __attribute__((visibility("default")))

extern "C" {
CRAMMECH_EXPORT int ldap_plugin_init(LDAPPluginPBlock* block);
CRAMMECH_EXPORT int cram_md5_sasl_bind(LDAPPluginPBlock* block);
}
