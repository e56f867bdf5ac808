/*
 * Binds to an LDAP server with a Kerberos ticket through GSS-API, and can first obtain that ticket
 * from a name and a password. The entry points share only the parameter block: the ticket step
 * leaves a Kerberos context and a memory cache in it and names that cache to GSS-API, so a bind
 * without explicit credentials finds the ticket. The bind step trades context tokens with the
 * server, answers its security-layer offer and leaves the security context in the block for the
 * dispose step. The cache must be destroyed before the Kerberos context is freed, because
 * destroying it needs that context.
 */
#include "gsskrb.h"

#include <gssapi/gssapi_krb5.h>
#include <krb5.h>
#include <netdb.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "dirclient_codes.h"
#include "dirclient_debug.h"

namespace {

// Steps and GSS-API failures are traced at the entry/exit level, failures of the krb5 library at
// the error level.
constexpr unsigned int kDebugLevel = DIRCLIENT_DEBUG_ENTRY_EXIT;
constexpr unsigned int kKerberosDebugLevel = DIRCLIENT_DEBUG_ERROR;

// The bind's result when gss_init_sec_context fails; the reason is in the major and minor status
// put in the block.
constexpr int kGssFailure = 208;
// The bind's result when there is no host name or gss_import_name refuses the target. No exchange
// result is published to the block on these paths.
constexpr int kNameNotFormed = -1;
constexpr int kKerberosFailure = 1;

// The target is "LDAP@<host>" in a buffer of 1024 bytes: at most 1019 host characters.
// Where the KDC knows no such service, the registered service name of LDAP (RFC 4752,
// lower case) is asked for once more before anything reaches the server.
constexpr const char* kTargetPrefix = "LDAP@";
constexpr const char* kStandardTargetPrefix = "ldap@";
constexpr size_t kMaxTargetHostLength = 1019;
constexpr const char* kLocalHost = "localhost";

// The answer to the server's security-layer offer, wrapped without confidentiality. It
// asks for no layer, so the offer must allow binding without one (its first byte's bit 1).
const unsigned char kSecurityLayerAnswer[4] = {0x00, 0x00, 0x10, 0x00};
// A mask for the offer's first byte: 0x07 & 0x01 is 1, so binding without a layer is allowed; 0x06
// & 0x01 is 0, so it is not.
constexpr unsigned char kNoSecurityLayer = 0x01;
// One byte of layer bits and three bytes of buffer size; an offer of another length is refused.
constexpr size_t kOfferLength = 4;

constexpr const char* kCacheType = "MEMORY";

// Whether the server's unwrapped offer (layers, then the largest buffer) allows a bind
// without a security layer.
bool offer_allows_no_layer(const gss_buffer_desc& offer) {
  // The length and pointer tests come first because the last test reads the first byte.
  return offer.length == kOfferLength && offer.value != nullptr &&
         (static_cast<const unsigned char*>(offer.value)[0] & kNoSecurityLayer) != 0;
}

// One value for the whole process, made on first use: override_local_host_name writes it and
// get_fq_name reads it.
std::optional<std::string>& local_host_override() {
  static std::optional<std::string> host;
  return host;
}

// Keeps the connection's bind flag at 1 for as long as the bind runs.
class BindFlag {
 public:
  // Dereferences the connection at once, so the caller must have ruled out null.
  explicit BindFlag(LDAPPluginConnection* connection) : connection_(connection) {
    connection_->sasl_bind_in_progress = 1;
  }
  // Runs on every way out of the bind, early returns and exceptions included, so the flag cannot
  // stay set after it.
  ~BindFlag() { connection_->sasl_bind_in_progress = 0; }
  // A copy would clear the flag when it died, while the bind was still running.
  BindFlag(const BindFlag&) = delete;
  BindFlag& operator=(const BindFlag&) = delete;

 private:
  LDAPPluginConnection* connection_;
};

// The caller's status pointer is optional. Each later GSS-API step overwrites the value, so the
// caller is left with the last one stored.
void store_major(int* major_out, OM_uint32 major) {
  if (major_out != nullptr) *major_out = static_cast<int>(major);
}

// Every text gss_display_status has for one status of the given kind.
void print_status(OM_uint32 status, int kind) {
  // gss_display_status keeps its place here between calls: it must start at 0, and it is 0 again
  // once the last text has been given.
  OM_uint32 message_context = 0;
  do {
    OM_uint32 minor = 0;
    gss_buffer_desc text{0, nullptr};
    if (gss_display_status(&minor, status, kind, GSS_C_NO_OID, &message_context, &text) !=
        GSS_S_COMPLETE)
      return;
    // The length bounds the output because a GSS buffer is counted and need not end in a null
    // byte.
    PrintDebug(kDebugLevel, "%.*s\n", static_cast<int>(text.length),
               static_cast<const char*>(text.value));
    gss_release_buffer(&minor, &text);
  } while (message_context != 0);
}

// Kerberos resources of the initial ticket; each is released with the context it came from.
struct KerberosContextFree {
  void operator()(krb5_context context) const { krb5_free_context(context); }
};
using KerberosContext = std::unique_ptr<std::remove_pointer_t<krb5_context>, KerberosContextFree>;

// Holds a plain copy of the context pointer, as the two deleters below do. The KerberosContext
// must therefore outlive the object, which ldap_plugin_krb_init_tkt ensures by declaring it first.
struct PrincipalFree {
  krb5_context context;
  void operator()(krb5_principal principal) const { krb5_free_principal(context, principal); }
};
using Principal = std::unique_ptr<std::remove_pointer_t<krb5_principal>, PrincipalFree>;

// A cache not handed to the caller is destroyed, ticket and all.
struct CacheDestroy {
  krb5_context context;
  // Destroying removes the stored credentials as well as the handle; krb5_cc_close would give up
  // only the handle.
  void operator()(krb5_ccache cache) const { krb5_cc_destroy(context, cache); }
};
using Cache = std::unique_ptr<std::remove_pointer_t<krb5_ccache>, CacheDestroy>;

struct DefaultRealmFree {
  krb5_context context;
  void operator()(char* realm) const { krb5_free_default_realm(context, realm); }
};
using DefaultRealm = std::unique_ptr<char, DefaultRealmFree>;

}  // namespace

namespace krbsasl {

// An empty optional brings back the system's own host name.
void override_local_host_name(std::optional<std::string> host) {
  local_host_override() = std::move(host);
}

std::optional<std::string> get_fq_name_from_registry(const char* host) {
  // Linux keeps no domain in a registry: the resolver's canonical name is the host's
  // fully qualified name (from /etc/hosts or DNS, as the system is set up).
  if (host == nullptr) return std::nullopt;
  // With both address families admitted, a host that has only IPv6 addresses resolves too.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
  std::optional<std::string> name;
  // getaddrinfo puts the canonical name in the first entry only, so the rest of the list need not
  // be walked. An empty name counts as none.
  if (found->ai_canonname != nullptr && found->ai_canonname[0] != '\0') name = found->ai_canonname;
  freeaddrinfo(found);
  return name;
}

// The override replaces only the gethostname step: its value still goes through the resolver, and
// an empty override fails just as an unreadable host name does.
std::optional<std::string> get_fq_name() {
  std::string host;
  if (local_host_override()) {
    host = *local_host_override();
  } else {
    char buffer[512] = {};
    // One byte less than the zeroed buffer is offered, so the name stays null-terminated even if
    // it is cut.
    if (gethostname(buffer, sizeof buffer - 1) == 0) host = buffer;
  }
  if (host.empty()) {
    PrintDebug(kDebugLevel, "can't get hostname\n");
    return std::nullopt;
  }
  auto name = get_fq_name_from_registry(host.c_str());
  if (!name) PrintDebug(kDebugLevel, "can't get fully qualified name of %s\n", host.c_str());
  return name;
}

// Points GSS-API at the credential cache it uses when a bind brings no credentials of its own. A
// null name changes nothing and counts as success; a failure is 1, not a GSS status.
int set_krb5_ccname(const char* name) {
  if (name == nullptr) return 0;
  OM_uint32 minor = 0;
  return gss_krb5_ccache_name(&minor, name, nullptr) == GSS_S_COMPLETE ? 0 : 1;
}

// Cuts at the first "@" and then drops everything up to the first "=" of the user part:
// "uid=alice@REALM" gives user "alice" and realm "REALM". Without "@" the realm stays unset, and
// the ticket step then uses the default realm. The realm is cut off first, so an "=" inside it
// does no harm.
TicketName split_bind_dn(const std::string& bind_dn) {
  TicketName result;
  std::string user = bind_dn;
  if (auto at = bind_dn.find('@'); at != std::string::npos) {
    user = bind_dn.substr(0, at);
    result.realm = bind_dn.substr(at + 1);
  }
  if (auto equals = user.find('='); equals != std::string::npos) user.erase(0, equals + 1);
  result.user = user;
  return result;
}

// Sends one token as a SASL bind and judges the reply. It releases the token's buffer whatever
// happens, so the token must be one GSS-API allocated. The reply's credentials land in
// *server_credentials, and those of the round before are freed here. The bind DN is null because
// the Kerberos token itself carries the identity.
int SendToken(gss_buffer_t token, int expected, LDAPPluginConnection* connection,
              const char* mechanism, LDAPControl** server_controls, LDAPControl** client_controls,
              struct berval** server_credentials, gss_ctx_id_t context, OM_uint32* minor) {
  // The token being sent may have been computed from this earlier reply; it is kept aside because
  // the call below writes to the same variable.
  berval* held = *server_credentials;
  berval sent{static_cast<ber_len_t>(token->length), static_cast<char*>(token->value)};
  int rc = ldap_plugin_sasl_bind_s(connection, nullptr, mechanism, &sent, server_controls,
                                   client_controls, server_credentials);
  // While the context is being built the expected code is "in progress", and success is accepted
  // too. For the final answer the expected code is success itself, so "in progress" then counts as
  // a failure.
  bool answered = rc == expected || rc == LDAP_SUCCESS;

  // Only an answer to our last context token carries the security-layer offer; a failed
  // bind's own result says more than a missing offer would.
  if (answered && token->length == 0) {
    berval* offer = *server_credentials;
    if (offer == nullptr || offer->bv_val == nullptr) {
      rc = LDAP_INVALID_CREDENTIALS;
      answered = false;
    } else {
      // Borrows the reply's memory, so only the output buffer is released below.
      gss_buffer_desc input{offer->bv_len, offer->bv_val};
      gss_buffer_desc output{0, nullptr};
      int confidential = 0;
      // Unwrapping also checks the offer's integrity under the context, so an altered offer fails
      // here before its bits are read.
      OM_uint32 major = gss_unwrap(minor, context, &input, &output, &confidential, nullptr);
      if (major != GSS_S_COMPLETE) {
        rc = LDAP_INAPPROPRIATE_AUTH;
        answered = false;
      } else if (!offer_allows_no_layer(output)) {
        // Our answer asks for no layer: sending it to this server could only fail.
        PrintDebug(kDebugLevel,
                   "SendToken(): the server demands a security layer; this client binds "
                   "without one\n");
        rc = LDAP_INAPPROPRIATE_AUTH;
        answered = false;
      }
      // Reached from all three outcomes of the unwrap; releasing a buffer that was never filled is
      // allowed.
      OM_uint32 ignored = 0;
      gss_release_buffer(&ignored, &output);
    }
  }

  OM_uint32 ignored = 0;
  gss_release_buffer(&ignored, token);
  if (answered) {
    // Folds "in progress" into success, so callers have a single value to test.
    rc = LDAP_SUCCESS;
  } else {
    PrintDebug(kDebugLevel, "SendToken() returns rc = %d \n", rc);
  }
  if (held != nullptr) ber_bvfree(held);
  return rc;
}

}  // namespace krbsasl

using namespace krbsasl;

// Stops at the first operation the block refuses and returns that code; the operations set before
// it stay registered.
extern "C" int ldap_plugin_init(LDAPPluginPBlock* block) {
  const struct {
    int id;
    LDAPPluginOperation operation;
  } operations[] = {
      {LDAP_PLUGIN_SASL_BIND_OPERATION, ldap_plugin_sasl_bind_s_prepare},
      {LDAP_PLUGIN_SASL_DISPOSE_OPERATION, ldap_plugin_sasl_dispose},
      {LDAP_PLUGIN_KRB_INIT_TICKET_OPERATION, ldap_plugin_krb_init_tkt},
      {LDAP_PLUGIN_KRB_DESTROY_CACHE_OPERATION, ldap_plugin_krb_destroy_cache},
      {LDAP_PLUGIN_KRB_FREE_CONTEXT_OPERATION, ldap_plugin_krb_free_context},
  };
  for (const auto& entry : operations) {
    int rc = ldap_plugin_pblock_set(block, entry.id, reinterpret_cast<void*>(entry.operation));
    if (rc != LDAP_SUCCESS) return rc;
  }
  return LDAP_SUCCESS;
}

namespace {

// What a bind's end step needs to know of the exchange.
struct ExchangeState {
  // Handed to the block after the exchange, even a failed one, and deleted by
  // ldap_plugin_sasl_dispose.
  gss_ctx_id_t context = GSS_C_NO_CONTEXT;
  OM_uint32 major = 0;
  OM_uint32 minor = 0;
  // The server's latest reply, owned here: SendToken frees the one it replaces and the bind frees
  // the last.
  berval* server_credentials = nullptr;
  // The first call failed because the KDC knows no such service: nothing was sent.
  bool service_unknown = false;
};

// The context exchange and the security-layer answer.
int exchange(LDAPPluginConnection* connection, const char* mechanism, gss_name_t target,
             gss_cred_id_t claimant, int requested_flags, LDAPControl** server_controls,
             LDAPControl** client_controls, int* major_out, ExchangeState& state) {
  // These are references into the state, so every early return below leaves the current context,
  // status and reply where the bind step reads them.
  gss_ctx_id_t& context = state.context;
  OM_uint32& major = state.major;
  OM_uint32& minor = state.minor;
  berval*& server_credentials = state.server_credentials;
  OM_uint32 flags = static_cast<OM_uint32>(requested_flags) | GSS_C_MUTUAL_FLAG | GSS_C_REPLAY_FLAG;
  gss_buffer_desc input{0, nullptr};
  // The first call has no server token to pass on; later rounds point this at the server's reply.
  gss_buffer_t input_token = GSS_C_NO_BUFFER;
  for (bool first = true;; first = false) {
    gss_buffer_desc output{0, nullptr};
    OM_uint32 returned_flags = 0;
    // The library creates the context on the first call and continues the same one afterwards, so
    // the handle must be carried from round to round.
    major = gss_init_sec_context(&minor, claimant, &context, target, GSS_C_NO_OID, flags, 0,
                                 GSS_C_NO_CHANNEL_BINDINGS, input_token, nullptr, &output,
                                 &returned_flags, nullptr);
    store_major(major_out, major);
    PrintDebug(kDebugLevel, "gss_init_sec_context()  gss_major = %u  gss_minor = %u\n", major,
               minor);
    if ((returned_flags & GSS_C_MUTUAL_FLAG) == 0)
      PrintDebug(kDebugLevel, "gss_init_sec_context() returns with Mutual Authentication OFF\n");
    if ((returned_flags & GSS_C_DELEG_FLAG) == 0)
      PrintDebug(kDebugLevel, "gss_init_sec_context() returns with Delgation OFF\n");

    if (major != GSS_S_COMPLETE && major != GSS_S_CONTINUE_NEEDED) {
      PrintDebug(kDebugLevel, "Could not obtain security context  maj_stat = %u\n", major);
      print_status(major, GSS_C_GSS_CODE);
      print_status(minor, GSS_C_MECH_CODE);
      OM_uint32 ignored = 0;
      gss_release_buffer(&ignored, &output);
      // Only the first round qualifies, since no token has gone to the server yet. Kerberos error
      // codes are negative, hence the cast before comparing with the unsigned minor status.
      state.service_unknown =
          first && minor == static_cast<OM_uint32>(KRB5KDC_ERR_S_PRINCIPAL_UNKNOWN);
      return kGssFailure;
    }
    // An empty token is sent as well: when the context is complete and nothing is left to say,
    // that empty bind draws the security-layer offer from the server.
    int rc = SendToken(&output, LDAP_SASL_BIND_IN_PROGRESS, connection, mechanism, server_controls,
                       client_controls, &server_credentials, context, &minor);
    if (rc != LDAP_SUCCESS) return rc;
    // Tested only after sending, because the call that completes the context can still produce a
    // token the server needs.
    if (major == GSS_S_COMPLETE) break;

    // The context still needs a server token, so a reply without one cannot be continued.
    if (server_credentials == nullptr || server_credentials->bv_val == nullptr)
      return LDAP_INVALID_CREDENTIALS;
    // Points into the reply instead of copying it; the reply lives until the next SendToken, which
    // comes after the library has read it.
    input.length = server_credentials->bv_len;
    input.value = server_credentials->bv_val;
    input_token = &input;
    // Delegation is asked for again only if this round granted it; other flags from the caller
    // apply to the first call alone.
    flags = (returned_flags & GSS_C_DELEG_FLAG) | GSS_C_MUTUAL_FLAG | GSS_C_REPLAY_FLAG;
  }

  // The cast only satisfies the buffer's non-const pointer: gss_wrap reads this input and puts its
  // result in a buffer of its own, which SendToken can release.
  gss_buffer_desc answer{sizeof kSecurityLayerAnswer,
                         const_cast<unsigned char*>(kSecurityLayerAnswer)};
  gss_buffer_desc wrapped{0, nullptr};
  major = gss_wrap(&minor, context, 0, GSS_C_QOP_DEFAULT, &answer, nullptr, &wrapped);
  store_major(major_out, major);
  if (major != GSS_S_COMPLETE) {
    OM_uint32 ignored = 0;
    gss_release_buffer(&ignored, &wrapped);
    return LDAP_INAPPROPRIATE_AUTH;
  }
  // The answer ends the exchange: only the server's success completes the bind, a server
  // still "in progress" has not accepted it.
  return SendToken(&wrapped, LDAP_SUCCESS, connection, mechanism, server_controls, client_controls,
                   &server_credentials, context, &minor);
}

}  // namespace

// Reads the bind's parameters, runs the exchange for one or two target names and publishes
// context, major and minor status in the block. These are set after a failed exchange too, so
// ldap_plugin_sasl_dispose is due in either case.
extern "C" int ldap_plugin_sasl_bind_s_prepare(LDAPPluginPBlock* block) try {
  LDAPPluginConnection* connection = nullptr;
  int rc = ldap_plugin_pblock_get(block, LDAP_PLUGIN_CONNECTION, &connection);
  if (rc != LDAP_SUCCESS) return rc;
  if (connection == nullptr) return DIRCLIENT_PARAM_ERROR;
  // Placed after the null check and before the remaining reads, so the flag covers every later
  // return.
  BindFlag flag(connection);

  char* host = nullptr;
  // Service tickets are issued for a host's real name, so exactly "localhost" is replaced by this
  // machine's fully qualified name; any other name is used as given.
  if ((rc = ldap_plugin_pblock_get(block, LDAP_PLUGIN_HOST, &host)) != LDAP_SUCCESS) return rc;
  std::optional<std::string> host_name;
  if (host != nullptr && std::strcmp(host, kLocalHost) == 0)
    host_name = get_fq_name();
  else if (host != nullptr)
    host_name = host;

  char* mechanism = nullptr;
  LDAPControl** server_controls = nullptr;
  LDAPControl** client_controls = nullptr;
  int requested_flags = 0;
  berval* credentials = nullptr;
  int* major_out = nullptr;
  if ((rc = ldap_plugin_pblock_get(block, LDAP_PLUGIN_MECHANISM, &mechanism)) != LDAP_SUCCESS ||
      (rc = ldap_plugin_pblock_get(block, LDAP_PLUGIN_SERVER_CONTROLS, &server_controls)) !=
          LDAP_SUCCESS ||
      (rc = ldap_plugin_pblock_get(block, LDAP_PLUGIN_CLIENT_CONTROLS, &client_controls)) !=
          LDAP_SUCCESS ||
      (rc = ldap_plugin_pblock_get(block, LDAP_PLUGIN_GSS_FLAGS, &requested_flags)) !=
          LDAP_SUCCESS ||
      (rc = ldap_plugin_pblock_get(block, LDAP_PLUGIN_CREDENTIALS, &credentials)) != LDAP_SUCCESS ||
      (rc = ldap_plugin_pblock_get(block, LDAP_PLUGIN_GSS_MAJOR_OUT, &major_out)) != LDAP_SUCCESS)
    return rc;

  // Without a host name there is no target to ask a ticket for.
  if (!host_name) {
    PrintDebug(kDebugLevel, "ldap_plugin_sasl_bind_s_prepare: no host name for the target\n");
    return kNameNotFormed;
  }
  gss_cred_id_t claimant = GSS_C_NO_CREDENTIAL;
  // The pointer itself is the credential handle; it does not point to password bytes. Without one,
  // GSS-API takes its default credentials, such as the cache named by the ticket step.
  if (credentials != nullptr && credentials->bv_val != nullptr)
    claimant = reinterpret_cast<gss_cred_id_t>(credentials->bv_val);

  // A longer name is cut, not refused: 5 prefix characters and 1019 of the host make 1024.
  std::string host_part = host_name->substr(0, kMaxTargetHostLength);
  ExchangeState state;
  gss_name_t target = GSS_C_NO_NAME;
  // For host "h" this tries "LDAP@h" and, only if the KDC does not know that service, "ldap@h".
  for (const char* prefix : {kTargetPrefix, kStandardTargetPrefix}) {
    std::string target_text = prefix + host_part;
    gss_buffer_desc name_buffer{target_text.size(), target_text.data()};
    OM_uint32 minor = 0;
    OM_uint32 major = gss_import_name(&minor, &name_buffer, GSS_C_NT_HOSTBASED_SERVICE, &target);
    store_major(major_out, major);
    if (major != GSS_S_COMPLETE) return kNameNotFormed;

    // The second try starts clean. Nothing is lost by the reset: the first try got no reply, and
    // its context was deleted below.
    state = ExchangeState{};
    rc = exchange(connection, mechanism, target, claimant, requested_flags, server_controls,
                  client_controls, major_out, state);
    // Comparing pointers is enough, since prefix is a copy of one of the two constants.
    if (!state.service_unknown || prefix == kStandardTargetPrefix) break;
    PrintDebug(kDebugLevel, "ldap_plugin_sasl_bind_s_prepare: the KDC knows no %s; trying %s%s\n",
               target_text.c_str(), kStandardTargetPrefix, host_part.c_str());
    OM_uint32 ignored = 0;
    if (state.context != GSS_C_NO_CONTEXT)
      gss_delete_sec_context(&ignored, &state.context, GSS_C_NO_BUFFER);
    gss_release_name(&ignored, &target);
  }

  // Released only now because the exchange's last token may have been built from it.
  if (state.server_credentials != nullptr) ber_bvfree(state.server_credentials);
  // The block takes these two through the address of an int, but the context as the handle itself.
  int major_value = static_cast<int>(state.major);
  int minor_value = static_cast<int>(state.minor);
  ldap_plugin_pblock_set(block, LDAP_PLUGIN_GSS_CONTEXT, state.context);
  ldap_plugin_pblock_set(block, LDAP_PLUGIN_GSS_MAJOR, &major_value);
  ldap_plugin_pblock_set(block, LDAP_PLUGIN_GSS_MINOR, &minor_value);
  PrintDebug(kDebugLevel, "ldap_plugin_sasl_bind_s_prepare() returns rc = %d \n", rc);
  OM_uint32 ignored = 0;
  gss_release_name(&ignored, &target);
  return rc;
} catch (const std::bad_alloc&) {
  PrintDebug(kDebugLevel, "ldap_plugin_sasl_bind_s_prepare:no memory\n");
  return DIRCLIENT_NO_MEMORY;
}

// Ends what a bind left behind and frees the block too, so the caller must not touch the block
// afterwards. The result is 0 even if deleting the context fails; that status is only traced.
extern "C" int ldap_plugin_sasl_dispose(LDAPPluginPBlock* block) {
  gss_ctx_id_t context = GSS_C_NO_CONTEXT;
  if (ldap_plugin_pblock_get(block, LDAP_PLUGIN_GSS_CONTEXT, &context) == LDAP_SUCCESS &&
      context != GSS_C_NO_CONTEXT) {
    OM_uint32 minor = 0;
    OM_uint32 major = gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
    PrintDebug(kDebugLevel, "Deleting gss security context   gss_major = %d  gss_minor = %d\n",
               static_cast<int>(major), static_cast<int>(minor));
    ldap_plugin_pblock_set(block, LDAP_PLUGIN_GSS_CONTEXT, GSS_C_NO_CONTEXT);
  }
  if (block != nullptr) ldap_plugin_pblock_free(block);
  return 0;
}

namespace {

// A failed Kerberos call, traced with the library's own words for its code (and the
// principal it was for, when there is one); the initial ticket's result for it.
int kerberos_failed(krb5_context ctx, const char* call, krb5_error_code code,
                    const std::string& principal = "") {
  // The context is null when krb5_init_context itself failed. The text belongs to the library and
  // goes back to it below.
  const char* text = krb5_get_error_message(ctx, code);
  PrintDebug(kKerberosDebugLevel, "%s() failed%s%s: %s (%ld).\n", call,
             principal.empty() ? "" : " for ", principal.c_str(),
             text != nullptr ? text : "unknown error", static_cast<long>(code));
  krb5_free_error_message(ctx, text);
  return kKerberosFailure;
}

}  // namespace

// Gets a ticket-granting ticket with the password, stores it in a new memory cache and names that
// cache to GSS-API. On success the block receives the Kerberos context and the cache, to be given
// back through ldap_plugin_krb_destroy_cache and then ldap_plugin_krb_free_context. On failure
// both are released here.
extern "C" int ldap_plugin_krb_init_tkt(LDAPPluginPBlock* block) try {
  char* bind_dn = nullptr;
  char* password = nullptr;
  int rc = ldap_plugin_pblock_get(block, LDAP_PLUGIN_KRB_BIND_DN, &bind_dn);
  if (rc != LDAP_SUCCESS) return rc;
  PrintDebug(kDebugLevel, "ldap_plugin_krb_init_tkt, BindDn=%s\n",
             bind_dn != nullptr ? bind_dn : "(null)");
  if ((rc = ldap_plugin_pblock_get(block, LDAP_PLUGIN_KRB_PASSWORD, &password)) != LDAP_SUCCESS)
    return rc;
  if (bind_dn == nullptr || password == nullptr) return DIRCLIENT_PARAM_ERROR;

  krb5_context raw_context = nullptr;
  if (const krb5_error_code code = krb5_init_context(&raw_context); code != 0)
    return kerberos_failed(nullptr, "krb5_init_context", code);
  // Everything made here is released when it goes out of scope, unless it is handed over.
  KerberosContext context(raw_context);
  // The owners declared below use this pointer in their deleters. Locals die in reverse order, so
  // the context, declared before them, goes last.
  krb5_context ctx = context.get();

  TicketName name = split_bind_dn(bind_dn);
  DefaultRealm default_realm(nullptr, DefaultRealmFree{ctx});
  std::string realm;
  if (name.realm) {
    realm = *name.realm;
  } else {
    char* found = nullptr;
    if (const krb5_error_code code = krb5_get_default_realm(ctx, &found); code != 0)
      return kerberos_failed(ctx, "krb5_get_default_realm", code);
    default_realm.reset(found);
    realm = found;
  }
  // A bind DN "uid=alice" with default realm "R" gives "alice@R".
  std::string principal_text = name.user + "@" + realm;

  krb5_principal raw_principal = nullptr;
  if (const krb5_error_code code = krb5_parse_name(ctx, principal_text.c_str(), &raw_principal);
      code != 0)
    return kerberos_failed(ctx, "krb5_parse_name", code);
  Principal client(raw_principal, PrincipalFree{ctx});

  // The ticket-granting service of the user's realm, krbtgt/REALM@REALM, built whole: a
  // service name looked up by host would carry no realm and match no credential.
  raw_principal = nullptr;
  // The length belongs to the realm argument; the name's components follow as null-terminated
  // strings, and the null pointer ends their list.
  if (const krb5_error_code code =
          krb5_build_principal(ctx, &raw_principal, static_cast<unsigned int>(realm.size()),
                               realm.c_str(), "krbtgt", realm.c_str(), nullptr);
      code != 0)
    return kerberos_failed(ctx, "krb5_build_principal", code);
  Principal server(raw_principal, PrincipalFree{ctx});

  krb5_ccache raw_cache = nullptr;
  // A unique name gives each call its own cache, so one user's ticket does not overwrite
  // another's.
  if (const krb5_error_code code = krb5_cc_new_unique(ctx, kCacheType, nullptr, &raw_cache);
      code != 0)
    return kerberos_failed(ctx, "krb5_cc_new_unique", code);
  Cache cache(raw_cache, CacheDestroy{ctx});

  // Records whose cache this is; it has to happen before a credential can be stored.
  if (const krb5_error_code code = krb5_cc_initialize(ctx, cache.get(), client.get()); code != 0)
    return kerberos_failed(ctx, "krb5_cc_initialize", code);

  char* service = nullptr;
  // The password call takes the service as text, not as a principal.
  if (const krb5_error_code code = krb5_unparse_name(ctx, server.get(), &service); code != 0)
    return kerberos_failed(ctx, "krb5_unparse_name", code);
  krb5_creds credentials;
  std::memset(&credentials, 0, sizeof credentials);
  // No prompter is passed, so the library cannot ask a user for anything; start time 0 means valid
  // from now, and null options mean the defaults.
  krb5_error_code code = krb5_get_init_creds_password(ctx, &credentials, client.get(), password,
                                                      nullptr, nullptr, 0, service, nullptr);
  // Freed before the result is looked at, so a failed request does not leak it.
  krb5_free_unparsed_name(ctx, service);
  if (code != 0) return kerberos_failed(ctx, "krb5_get_init_creds_password", code, principal_text);
  code = krb5_cc_store_cred(ctx, cache.get(), &credentials);
  // The cache holds its own copy by now, and a failed store needs the same cleanup.
  krb5_free_cred_contents(ctx, &credentials);
  if (code != 0) return kerberos_failed(ctx, "krb5_cc_store_cred", code);

  const char* cache_name = krb5_cc_get_name(ctx, cache.get());
  if (cache_name == nullptr) {
    PrintDebug(kKerberosDebugLevel, "krb5_cc_get_name() failed.\n");
    return kKerberosFailure;
  }
  // krb5_cc_get_name leaves out the type, but GSS-API needs it to find the cache: name "x" becomes
  // "MEMORY:x".
  std::string full_name = std::string(kCacheType) + ":" + cache_name;
  if ((rc = set_krb5_ccname(full_name.c_str())) != 0) return rc;

  if ((rc = ldap_plugin_pblock_set(block, LDAP_PLUGIN_KRB_CONTEXT, ctx)) != LDAP_SUCCESS ||
      (rc = ldap_plugin_pblock_set(block, LDAP_PLUGIN_KRB_CACHE, cache.get())) != LDAP_SUCCESS) {
    // The context is freed on return, so the block must not keep a pointer to it.
    ldap_plugin_pblock_set(block, LDAP_PLUGIN_KRB_CONTEXT, nullptr);
    return rc;
  }
  // Ownership passes only once both entries are set. The principals and the realm are still freed
  // on return, through the context that now lives on in the block.
  cache.release();
  context.release();
  return LDAP_SUCCESS;
} catch (const std::bad_alloc&) {
  PrintDebug(kDebugLevel, "ldap_plugin_krb_init_tkt():no memory.\n");
  return DIRCLIENT_NO_MEMORY;
}

// Destroys the cache but leaves the context in the block, so it has to run before
// ldap_plugin_krb_free_context. A missing context or cache is a parameter error; otherwise the
// result is the krb5 code.
extern "C" int ldap_plugin_krb_destroy_cache(LDAPPluginPBlock* block) {
  krb5_context context = nullptr;
  krb5_ccache cache = nullptr;
  int rc = ldap_plugin_pblock_get(block, LDAP_PLUGIN_KRB_CONTEXT, &context);
  if (rc == LDAP_SUCCESS) rc = ldap_plugin_pblock_get(block, LDAP_PLUGIN_KRB_CACHE, &cache);
  if (rc != LDAP_SUCCESS) return rc;
  if (context == nullptr || cache == nullptr) return DIRCLIENT_PARAM_ERROR;
  rc = krb5_cc_destroy(context, cache);
  // The cache handle is gone whatever the result: never hand it out again.
  ldap_plugin_pblock_set(block, LDAP_PLUGIN_KRB_CACHE, nullptr);
  return rc;
}

// A block without a context is no error. The entry is cleared after the release so the freed
// context is not found there again.
extern "C" int ldap_plugin_krb_free_context(LDAPPluginPBlock* block) {
  krb5_context context = nullptr;
  int rc = ldap_plugin_pblock_get(block, LDAP_PLUGIN_KRB_CONTEXT, &context);
  if (rc != LDAP_SUCCESS) return rc;
  if (context != nullptr) krb5_free_context(context);
  ldap_plugin_pblock_set(block, LDAP_PLUGIN_KRB_CONTEXT, nullptr);
  return LDAP_SUCCESS;
}
