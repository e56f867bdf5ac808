#include "crammd5.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <new>
#include <optional>
#include <string>

#include "dirclient_codes.h"
#include "dirclient_debug.h"

namespace {

constexpr size_t kDigestLength = 16;
constexpr size_t kHexLength = 2 * kDigestLength;
constexpr unsigned int kDebugLevel = DIRCLIENT_DEBUG_ENTRY_EXIT;

// What every request of one bind carries.
struct BindArguments {
  LDAPPluginConnection* connection = nullptr;
  char* dn = nullptr;
  char* mechanism = nullptr;
  berval* password = nullptr;
  LDAPControl** server_controls = nullptr;
  LDAPControl** client_controls = nullptr;
};

// Overwrites a secret before its memory is given back.
class Wiped {
 public:
  Wiped() = default;
  ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  std::string text;
};

// One challenge and its answer: the digest of the challenge keyed with the password as
// hexadecimal text, with "<user> " in front when a user is given. The server's final
// credentials come back in *server_credentials on success.
int challenge_and_answer(const BindArguments& a, const std::optional<std::string>& user,
                         berval** server_credentials) {
  berval* challenge = nullptr;
  int rc = ldap_plugin_sasl_bind_s(a.connection, a.dn, a.mechanism, nullptr, a.server_controls,
                                   a.client_controls, &challenge);
  if (rc != LDAP_SASL_BIND_IN_PROGRESS) {
    if (challenge != nullptr) ber_bvfree(challenge);
    return rc;
  }
  if (challenge == nullptr) return DIRCLIENT_LOCAL_ERROR;
  if (challenge->bv_val == nullptr || a.password == nullptr || a.password->bv_val == nullptr) {
    ber_bvfree(challenge);
    return LDAP_INVALID_CREDENTIALS;
  }

  unsigned char digest[kDigestLength];
  hmac_md5(reinterpret_cast<const unsigned char*>(challenge->bv_val),
           static_cast<int>(challenge->bv_len),
           reinterpret_cast<const unsigned char*>(a.password->bv_val),
           static_cast<int>(a.password->bv_len), digest);
  ber_bvfree(challenge);
  char hex[kHexLength + 1];
  pt(hex, digest);
  OPENSSL_cleanse(digest, sizeof digest);

  // The response is a password equivalent for this challenge: leave nothing of it behind.
  Wiped response;
  response.text.reserve((user ? user->size() + 1 : 0) + kHexLength);
  if (user) response.text.append(*user).append(1, ' ');
  response.text.append(hex, kHexLength);
  OPENSSL_cleanse(hex, sizeof hex);

  berval answer{response.text.size(), response.text.data()};
  return ldap_plugin_sasl_bind_s(a.connection, a.dn, a.mechanism, &answer, a.server_controls,
                                 a.client_controls, server_credentials);
}

// The user to name in a response: the value of the DN's first RDN when that RDN is a
// single uid or cn; nothing otherwise.
std::optional<std::string> user_of_dn(const char* dn) {
  if (dn == nullptr || dn[0] == '\0') return std::nullopt;
  LDAPDN parsed = nullptr;
  if (ldap_str2dn(dn, &parsed, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS || parsed == nullptr)
    return std::nullopt;
  std::optional<std::string> user;
  LDAPRDN first = parsed[0];
  if (first != nullptr && first[0] != nullptr && first[1] == nullptr) {
    const LDAPAVA* ava = first[0];
    std::string type(ava->la_attr.bv_val, ava->la_attr.bv_len);
    if ((strcasecmp(type.c_str(), "uid") == 0 || strcasecmp(type.c_str(), "cn") == 0) &&
        ava->la_value.bv_len > 0)
      user.emplace(ava->la_value.bv_val, ava->la_value.bv_len);
  }
  ldap_dnfree(parsed);
  return user;
}

// A server that finds no user name in the digest-only response says so with "other" or a
// protocol error and nothing more.
bool refused_for_missing_name(int rc, const berval* server_credentials) {
  return (rc == LDAP_OTHER || rc == LDAP_PROTOCOL_ERROR) && server_credentials == nullptr;
}

}  // namespace

extern "C" int ldap_plugin_init(LDAPPluginPBlock* block) {
  return ldap_plugin_pblock_set(block, LDAP_PLUGIN_SASL_BIND_OPERATION,
                                reinterpret_cast<void*>(&cram_md5_sasl_bind));
}

extern "C" int cram_md5_sasl_bind(LDAPPluginPBlock* block) try {
  BindArguments a;
  int rc = LDAP_SUCCESS;
  if ((rc = ldap_plugin_pblock_get(block, LDAP_PLUGIN_CONNECTION, &a.connection)) != LDAP_SUCCESS ||
      (rc = ldap_plugin_pblock_get(block, LDAP_PLUGIN_BIND_DN, &a.dn)) != LDAP_SUCCESS ||
      (rc = ldap_plugin_pblock_get(block, LDAP_PLUGIN_MECHANISM, &a.mechanism)) != LDAP_SUCCESS ||
      (rc = ldap_plugin_pblock_get(block, LDAP_PLUGIN_CREDENTIALS, &a.password)) != LDAP_SUCCESS ||
      (rc = ldap_plugin_pblock_get(block, LDAP_PLUGIN_SERVER_CONTROLS, &a.server_controls)) !=
          LDAP_SUCCESS ||
      (rc = ldap_plugin_pblock_get(block, LDAP_PLUGIN_CLIENT_CONTROLS, &a.client_controls)) !=
          LDAP_SUCCESS)
    return rc;

  // The digest alone first: the user is named by the bind DN. A server that wants the user
  // in the response itself (RFC 2195's "<user> <digest>") is asked once more that way.
  berval* server_credentials = nullptr;
  rc = challenge_and_answer(a, std::nullopt, &server_credentials);
  if (refused_for_missing_name(rc, server_credentials)) {
    if (auto user = user_of_dn(a.dn)) {
      PrintDebug(kDebugLevel, "cram_md5_sasl_bind: the server wants the user in the response; "
                              "answering a new challenge as %s\n", user->c_str());
      rc = challenge_and_answer(a, user, &server_credentials);
    }
  }

  if (rc != LDAP_SUCCESS) {
    if (server_credentials != nullptr) ber_bvfree(server_credentials);
    return rc;
  }
  rc = ldap_plugin_pblock_set(block, LDAP_PLUGIN_SERVER_CREDENTIALS, server_credentials);
  if (rc != LDAP_SUCCESS && server_credentials != nullptr) ber_bvfree(server_credentials);
  return rc;
} catch (const std::bad_alloc&) {
  return DIRCLIENT_NO_MEMORY;
} catch (...) {
  return DIRCLIENT_LOCAL_ERROR;
}
