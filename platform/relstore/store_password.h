/* Stored passwords: the store keeps userPassword and secretKey values as salted hashes,
 * "{SSHA256}" followed by the base64 of SHA-256(password + salt) and the 16-byte salt.
 *
 * rdbm_attr_encode_pwd_secretkey replaces, in place, every userPassword and secretKey value
 * (the type by a name in any case or by its OID, with any options) of the entry given in
 * the clear by its hash: 0, 90 when memory or the random source
 * fails. A value that already names a scheme the directory server checks ({MD5}, {SMD5},
 * {SHA}, {SSHA}, {SHA256}, {SSHA256}, {SHA384}, {SSHA384}, {SHA512}, {SSHA512}, {CRYPT}; the
 * name in any case) is a hash made elsewhere and is kept as given. verify_password compares
 * a given password with a stored value (a hash in any of those schemes, or a clear text kept
 * by an older store) in constant time: 0 when they match, 1 otherwise. Thread-safe.
 */
#ifndef LDA_RELSTORE_STORE_PASSWORD_H
#define LDA_RELSTORE_STORE_PASSWORD_H

#include "utilcore_entry.h"

#ifdef __cplusplus
extern "C" {
#endif

struct store_context;
int rdbm_attr_encode_pwd_secretkey(struct store_context* context, Entry* entry);
/* Whether the values of an attribute type are kept hashed (userPassword, by a name in any
 * case or its OID, and secretKey; with any options): 1 or 0. */
int is_secret_attribute_type(const char* type);
int verify_password(const char* given, int given_length, const char* stored, int stored_length,
                    int flags);

#ifdef __cplusplus
}
#endif

#endif
