#include "crammd5.h"

#include <openssl/crypto.h>

#include "dirclient_codes.h"

namespace {

constexpr size_t kDigestLength = 16;
constexpr size_t kHexLength = 2 * kDigestLength;

}  // namespace

extern "C" int ldap_plugin_init(LDAPPluginPBlock* block) {
  return ldap_plugin_pblock_set(block, LDAP_PLUGIN_SASL_BIND_OPERATION,
                                reinterpret_cast<void*>(&cram_md5_sasl_bind));
}

extern "C" int cram_md5_sasl_bind(LDAPPluginPBlock* block) {
  LDAPPluginConnection* connection = nullptr;
  char* dn = nullptr;
  char* mechanism = nullptr;
  berval* password = nullptr;
  LDAPControl** server_controls = nullptr;
  LDAPControl** client_controls = nullptr;
  int rc = LDAP_SUCCESS;
  if ((rc = ldap_plugin_pblock_get(block, LDAP_PLUGIN_CONNECTION, &connection)) != LDAP_SUCCESS ||
      (rc = ldap_plugin_pblock_get(block, LDAP_PLUGIN_BIND_DN, &dn)) != LDAP_SUCCESS ||
      (rc = ldap_plugin_pblock_get(block, LDAP_PLUGIN_MECHANISM, &mechanism)) != LDAP_SUCCESS ||
      (rc = ldap_plugin_pblock_get(block, LDAP_PLUGIN_CREDENTIALS, &password)) != LDAP_SUCCESS ||
      (rc = ldap_plugin_pblock_get(block, LDAP_PLUGIN_SERVER_CONTROLS, &server_controls)) !=
          LDAP_SUCCESS ||
      (rc = ldap_plugin_pblock_get(block, LDAP_PLUGIN_CLIENT_CONTROLS, &client_controls)) !=
          LDAP_SUCCESS)
    return rc;

  berval* challenge = nullptr;
  rc = ldap_plugin_sasl_bind_s(connection, dn, mechanism, nullptr, server_controls, client_controls,
                               &challenge);
  if (rc != LDAP_SASL_BIND_IN_PROGRESS) {
    if (challenge != nullptr) ber_bvfree(challenge);
    return rc;
  }
  if (challenge == nullptr) return DIRCLIENT_LOCAL_ERROR;
  if (challenge->bv_val == nullptr || password == nullptr || password->bv_val == nullptr) {
    ber_bvfree(challenge);
    return LDAP_INVALID_CREDENTIALS;
  }

  unsigned char digest[kDigestLength];
  hmac_md5(reinterpret_cast<const unsigned char*>(challenge->bv_val),
           static_cast<int>(challenge->bv_len),
           reinterpret_cast<const unsigned char*>(password->bv_val),
           static_cast<int>(password->bv_len), digest);
  ber_bvfree(challenge);

  char response[kHexLength + 1];
  pt(response, digest);
  OPENSSL_cleanse(digest, sizeof digest);

  berval answer{kHexLength, response};
  berval* server_credentials = nullptr;
  rc = ldap_plugin_sasl_bind_s(connection, dn, mechanism, &answer, server_controls, client_controls,
                               &server_credentials);
  // The response is a password equivalent for this challenge: leave nothing of it behind.
  OPENSSL_cleanse(response, sizeof response);

  if (rc != LDAP_SUCCESS) {
    if (server_credentials != nullptr) ber_bvfree(server_credentials);
    return rc;
  }
  rc = ldap_plugin_pblock_set(block, LDAP_PLUGIN_SERVER_CREDENTIALS, server_credentials);
  if (rc != LDAP_SUCCESS && server_credentials != nullptr) ber_bvfree(server_credentials);
  return rc;
}
