/*
 * Makes plug-ins, attaches them to back ends or to the server-wide lists, and copies global
 * settings to where back ends and plug-ins read them. Registration builds a parameter block with
 * newPlugin or newExtop and then enters it in the extended operation list, the audit list or a
 * back end. The DN extended operation is built in: register_dn_extop lets initDnExOp install the
 * handler, which decodes the request, normalises its DNs and encodes one answer for each.
 * server_state() is shared throughout, so settings must be in it before
 * set_common_backend_settings or publish_settings runs.
 */
#include "directives.h"

#include <lber.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backend.h"
#include "ldtr.h"
#include "msgcore.h"
#include "server_state.h"
#include "utilcore.h"
#include "utilcore_server.h"

namespace {

struct FixedSpec {
  const char* library;
  const char* init;
  const char* const* oids;
};

FixedSpec fixed(FixedPlugin which) {
  if (which == FixedPlugin::notification) return {"notifyplug.dll", "EventInit", kNotificationOids};
  return {"txnplug.dll", "tranExtOpInit", kTransactionOids};
}

// A null-terminated list of copies, from malloc; null without memory.
char** copy_list(const char* const* texts, int count) {
  // The zeroed extra slot keeps the list null-terminated at every step, so charray_free can
  // release a half-filled one.
  auto** list = static_cast<char**>(std::calloc(static_cast<size_t>(count) + 1, sizeof(char*)));
  if (list == nullptr) return nullptr;
  for (int i = 0; i < count; ++i) {
    // A null text becomes "", since a null entry would end the list early for whoever walks it.
    list[i] = strdup(texts[i] != nullptr ? texts[i] : "");
    if (list[i] == nullptr) {
      charray_free(list);
      return nullptr;
    }
  }
  return list;
}

// Sets *rc to 90 when the OID list cannot be copied, 80 when newPlugin gives nothing, else 0. The
// list stays this function's own and is freed either way.
Slapi_PBlock* make_fixed(FixedPlugin which, int* rc) {
  const FixedSpec spec = fixed(which);
  char** oids = copy_list(spec.oids, 2);
  if (oids == nullptr) {
    *rc = 90;
    return nullptr;
  }
  Slapi_PBlock* plugin = newPlugin(SLAPI_PLUGIN_TYPE_EXTENDEDOP, spec.library, spec.init, 2, oids);
  charray_free(oids);
  *rc = plugin == nullptr ? 80 : 0;
  return plugin;
}

// True only for a DN strictly below the other: "ou=a,o=b" ends with "o=b" and has "," at index
// 8-3-1=4, while "foo=b" has "o" before the match and fails. Bytes are compared, so both DNs need
// the same normalised form.
bool ends_with_component(const std::string& longer, const std::string& shorter) {
  return longer.size() > shorter.size() &&
         longer.compare(longer.size() - shorter.size(), shorter.size(), shorter) == 0 &&
         longer[longer.size() - shorter.size() - 1] == ',';
}

template <typename T>
T get(Slapi_PBlock* pb, int id, int* rc) {
  // Starts as zero or null, so a failed lookup does not hand back an indeterminate value.
  T value{};
  *rc = slapi_pblock_get(pb, id, &value);
  return value;
}

struct BerCloser {
  // The 1 releases the element's buffer together with the element.
  void operator()(BerElement* ber) const { ber_free(ber, 1); }
};

// The request: { INTEGER flag, OCTET STRING DN, ... }. 0, or 2 when it is not that.
int read_request(BerElement* in, ber_int_t* flag, std::vector<std::string>* dns) {
  ber_len_t length = 0;
  if (ber_peek_tag(in, &length) != LBER_SEQUENCE) return 2;
  char* last = nullptr;
  // Also sets last, the end mark that the loop below needs to know where the sequence stops.
  if (ber_first_element(in, &length, &last) != LBER_INTEGER) return 2;
  if (ber_scanf(in, "i", flag) == LBER_ERROR) return 2;
  // A request with no DN after the flag is accepted and leaves the vector empty.
  for (ber_tag_t tag = ber_next_element(in, &length, last); tag != LBER_DEFAULT;
       tag = ber_next_element(in, &length, last)) {
    if (tag != LBER_OCTETSTRING) return 2;
    struct berval value = {0, nullptr};
    // "m" yields a pointer into the element's buffer, not an allocation: value must not be freed,
    // and the bytes are copied before the element goes.
    if (ber_scanf(in, "m", &value) == LBER_ERROR) return 2;
    dns->emplace_back(value.bv_val, value.bv_len);
  }
  return 0;
}

// The response: { { INTEGER code, OCTET STRING form or "" } ... }. 0, 80 or 90.
int write_response(ber_int_t flag, const std::vector<std::string>& dns, struct berval** response) {
  std::unique_ptr<BerElement, BerCloser> out(ber_alloc_t(LBER_USE_DER));
  if (!out) {
    LDTR_DEBUG(LDTR_LEVEL_ERROR, "ber_alloc_t failed\n");
    return 90;
  }
  int rc = ber_printf(out.get(), "{") == -1 ? 80 : 0;
  for (const std::string& dn : dns) {
    if (rc != 0) break;
    DnNormalized* normal = dn_normalize_esc(dn.c_str());
    if (normal == nullptr) return 90;
    // A DN that cannot be normalised does not fail the request: its entry carries the error code
    // and "". Otherwise flag 0 selects dn_case and any other flag dn_light. The text belongs to
    // normal, which is therefore freed only after encoding.
    const char* text = normal->rc != 0 ? "" : (flag == 0 ? normal->dn_case : normal->dn_light);
    if (ber_printf(out.get(), "{is}", static_cast<ber_int_t>(normal->rc), text) == -1) rc = 80;
    dn_normalized_free(normal);
  }
  if (rc == 0 && ber_printf(out.get(), "}") == -1) rc = 80;
  if (rc == 80) {
    LDTR_DEBUG(LDTR_LEVEL_ERROR, "ber_printf failed\n");
    return rc;
  }
  // Allocates the berval in *response, which from here on is the caller's to release or pass on.
  if (ber_flatten(out.get(), response) == -1) {
    LDTR_DEBUG(LDTR_LEVEL_ERROR, "ber_flatten failed\n");
    return 80;
  }
  return 0;
}

// The answers of the DN extended operation: one { code, text } per DN of the request.
// 0, 2 (no value, or one not { INTEGER, OCTET STRING... }), 80 (encoding), 90 (memory).
int answer_dns(const struct berval* request, struct berval** response) {
  if (request == nullptr || request->bv_val == nullptr || request->bv_len == 0) return 2;
  std::unique_ptr<BerElement, BerCloser> in(ber_init(const_cast<struct berval*>(request)));
  if (!in) {
    LDTR_DEBUG(LDTR_LEVEL_ERROR, "ber_init2 failed\n");
    return 90;
  }
  ber_int_t flag = 0;
  std::vector<std::string> dns;
  if (const int rc = read_request(in.get(), &flag, &dns); rc != 0) return rc;
  return write_response(flag, dns, response);
}

}  // namespace

int plugin_type(const char* name) {
  static const std::pair<const char*, int> types[] = {
      {"preoperation", SLAPI_PLUGIN_TYPE_PREOPERATION}, {"database", SLAPI_PLUGIN_TYPE_DATABASE},
      {"postoperation", SLAPI_PLUGIN_TYPE_POSTOPERATION}, {"extendedop", SLAPI_PLUGIN_TYPE_EXTENDEDOP},
      {"audit", SLAPI_PLUGIN_TYPE_AUDIT}};
  for (const auto& [word, type] : types)
    if (name != nullptr && strcasecmp(name, word) == 0) return type;
  return -1;
}

// The words are type, library, init function, then arguments: five words give argc 2, starting at
// words[3]. Fewer than three words or an unknown type gives 1, a failed name completion 90, a
// plug-in that cannot be made 80.
int plugin_directive(Backend* be, int count, char** words) {
  const int type = count >= 3 ? plugin_type(words[0]) : -1;
  if (type < 0) {
    LDTR_DEBUG(LDTR_LEVEL_CONFIG, "Plugin type is in error\n");
    return 1;
  }
  char* file = get_fullname(words[1], get_base_directory());
  if (file == nullptr) return 90;
  const int argc = count - 3;
  Slapi_PBlock* plugin = newPlugin(type, file, words[2], argc, argc < 1 ? nullptr : words + 3);
  std::free(file);
  if (plugin == nullptr) return 80;
  ServerState& s = server_state();
  int rc = 0;
  if (type == SLAPI_PLUGIN_TYPE_EXTENDEDOP) rc = newExtendedOp(be, &s.extended_ops, plugin);
  // Audit plug-ins go only into the server-wide list and leave here. An extended operation goes
  // into its list above and is then inserted for the back end as well.
  if (type == SLAPI_PLUGIN_TYPE_AUDIT) {
    rc = insertAuditPlugin(&s.audit_plugins, plugin);
    if (rc == 0) s.audit_present = true;
    return rc;
  }
  if (rc != 0) return rc;
  rc = insertPlugin(be, plugin);
  if (rc != 0) {
    LDTR_DEBUG(LDTR_LEVEL_ERROR, "insert Plugins failed\n");
    return rc;
  }
  if (type != SLAPI_PLUGIN_TYPE_DATABASE || be == nullptr) return 0;
  // Must follow insertPlugin, because the slots are filled from the plug-ins the back end already
  // has, and must precede the be_init call, which uses a slot.
  if (assign_backend_functions(be) != 0) {
    LDTR_DEBUG(LDTR_LEVEL_CONFIG, "assignBackendFuncs failed\n");
    return 1;
  }
  if (be->be_init != nullptr) {
    set_current_backend(be);
    be->be_init(be);
  }
  return 0;
}

// Keeps the block in the server state and enters it in the extended operation list with no back
// end. On failure the state's pointer becomes null and 80 or 90 is returned.
int register_fixed_extop(FixedPlugin which) {
  int rc = 0;
  Slapi_PBlock* plugin = make_fixed(which, &rc);
  ServerState& s = server_state();
  (which == FixedPlugin::notification ? s.notification_plugin : s.transaction_plugin) = plugin;
  if (plugin == nullptr) return rc;
  if (which == FixedPlugin::notification) s.notification_registered = true;
  return newExtendedOp(nullptr, &s.extended_ops, plugin);
}

// Replaces only the pointer in the server state; unlike register_fixed_extop it adds nothing to
// the extended operation list. A failure leaves notification_registered as it was.
int renew_fixed(FixedPlugin which) {
  int rc = 0;
  Slapi_PBlock* plugin = make_fixed(which, &rc);
  ServerState& s = server_state();
  (which == FixedPlugin::notification ? s.notification_plugin : s.transaction_plugin) = plugin;
  if (plugin != nullptr && which == FixedPlugin::notification) s.notification_registered = true;
  return rc;
}

// Touches only the given back end: neither the server state nor the extended operation list learns
// of this block.
int register_fixed_on_backend(Backend* be, FixedPlugin which) {
  int rc = 0;
  Slapi_PBlock* plugin = make_fixed(which, &rc);
  if (plugin == nullptr) return rc;
  return insertPlugin(be, plugin);
}

int register_quenplug_and_kerberos(Backend* be, bool kerberos, bool identity_map) {
  Slapi_PBlock* quen = newPlugin(SLAPI_PLUGIN_TYPE_PREOPERATION, "quenplug.dll", "DSPInit", 0,
                                 nullptr);
  if (quen == nullptr) return 90;
  if (int rc = insertPlugin(be, quen); rc != 0) return rc;
  if (!kerberos) return 0;
  const ServerState& s = server_state();
  const char* arguments[] = {s.krb_realm.c_str(), s.krb_admin_dn.c_str(), s.admin_dn.c_str()};
  char** list = copy_list(arguments, 3);
  if (list == nullptr) return 90;
  // With identity_map the count of 4 takes in the null that closes the list; copy_list allocates
  // that slot beyond the three texts.
  Slapi_PBlock* krb = newPlugin(SLAPI_PLUGIN_TYPE_PREOPERATION, "kerbplug.dll", "krbInit",
                                identity_map ? 4 : 3, list);
  charray_free(list);
  if (krb == nullptr) return 80;
  return insertPlugin(be, krb);
}

Slapi_PBlock* newExtop(int type, SLAPI_FUNC init, int argc, char** argv) {
  Slapi_PBlock* pb = slapi_pblock_new();
  if (pb == nullptr) {
    PrintMessage(0, MSG_KIND_ERROR, 15);
    LDTR_DEBUG(LDTR_LEVEL_ERROR, "newExtop:no more memory\n");
    return nullptr;
  }
  // The order matters: init runs last because it reads the count and arguments back from the
  // block. On failure the block is destroyed, but argv remains the caller's.
  if (slapi_pblock_set(pb, SLAPI_PLUGIN_KIND, &type) != 0 ||
      slapi_pblock_set(pb, SLAPI_PLUGIN_ARG_COUNT, &argc) != 0 ||
      slapi_pblock_set(pb, SLAPI_PLUGIN_ARGV, argv) != 0 || init(pb) != 0) {
    slapi_pblock_destroy(pb);
    return nullptr;
  }
  return pb;
}

extern "C" int initDnExOp(Slapi_PBlock* pb) {
  char** argv = nullptr;
  int argc = 0;
  if (slapi_pblock_get(pb, SLAPI_PLUGIN_ARGV, &argv) != 0) {
    LDTR_DEBUG(LDTR_LEVEL_ERROR, "slapi_pblock_get failed: SLAPI_PLUGIN_ARGV\n");
    return -1;
  }
  slapi_pblock_get(pb, SLAPI_PLUGIN_ARG_COUNT, &argc);
  if (argv == nullptr || argc < 1) {
    LDTR_DEBUG(LDTR_LEVEL_ERROR, "initDnExOp: No arguments.\n");
    return -1;
  }
  // One zeroed slot more than argc, so the OID list ends with a null.
  auto** oids = static_cast<char**>(slapi_ch_calloc(static_cast<size_t>(argc) + 1, sizeof(char*)));
  if (oids == nullptr) return -1;
  for (int i = 0; i < argc; ++i) oids[i] = slapi_ch_strdup(argv[i]);
  if (slapi_pblock_set(pb, SLAPI_PLUGIN_EXT_OP_OIDLIST, oids) != 0 ||
      slapi_pblock_set(pb, SLAPI_PLUGIN_EXT_OP_FN, reinterpret_cast<void*>(dnExOpHandler)) != 0) {
    LDTR_DEBUG(LDTR_LEVEL_ERROR, "initDnExOp: Couldn't set values.\n");
    return -1;
  }
  return 0;
}

extern "C" int dnExOpHandler(Slapi_PBlock* pb) {
  int rc = 0;
  auto* oid = get<char*>(pb, SLAPI_EXT_OP_REQ_OID, &rc);
  if (rc != 0) {
    LDTR_DEBUG(LDTR_LEVEL_ERROR, "slapi_pblock_get failed: SLAPI_EXT_OP_REQ_OID\n");
    return 80;
  }
  // Only checks that the block can supply an operation; the value itself is not used.
  get<void*>(pb, SLAPI_OPERATION, &rc);
  if (rc != 0) {
    LDTR_DEBUG(LDTR_LEVEL_ERROR, "slapi_pblock_get failed: SLAPI_OPERATION\n");
    return 80;
  }
  // Set before the request OID is compared, so a request refused below already carries the
  // response OID.
  if (slapi_pblock_set(pb, SLAPI_EXT_OP_RET_OID, slapi_ch_strdup(kDnExtendedOpOid)) != 0) {
    LDTR_DEBUG(LDTR_LEVEL_ERROR, "slapi_pblock_set failed: SLAPI_EXT_OP_RET_OID\n");
    return 80;
  }
  if (oid == nullptr || strcasecmp(oid, kDnExtendedOpOid) != 0) return 80;
  auto* request = get<struct berval*>(pb, SLAPI_EXT_OP_REQ_VALUE_BER, &rc);
  if (rc != 0) return 80;
  struct berval* response = nullptr;
  rc = answer_dns(request, &response);
  if (rc != 0) return rc;
  // Once set, the response is left to the block; only when setting fails is it freed here.
  if (slapi_pblock_set(pb, SLAPI_EXT_OP_RET_VALUE, response) != 0) {
    LDTR_DEBUG(LDTR_LEVEL_ERROR, "slapi_pblock_set failed: SLAPI_EXT_OP_RET_VALUE\n");
    ber_bvfree(response);
    return 80;
  }
  return 0;
}

int register_dn_extop() {
  char* oid[] = {const_cast<char*>(kDnExtendedOpOid), nullptr};
  char** oids = copy_list(oid, 1);
  if (oids == nullptr) return 90;
  Slapi_PBlock* pb = newExtop(SLAPI_PLUGIN_TYPE_EXTENDEDOP, initDnExOp, 1, oids);
  if (pb == nullptr) {
    // newExtop has already destroyed its block, so the argument list is all that is left to free.
    charray_free(oids);
    return 90;
  }
  // The block keeps pointing at the argument list: both live as long as the plug-in, which
  // the registry holds.
  if (int rc = registerPlugin(pb); rc != 0) return rc;
  return newExtendedOp(nullptr, &server_state().extended_ops, pb);
}

// Drops DNs that a listed suffix already covers. With "ou=a,o=b" listed, adding "o=b" replaces it
// in position; adding "ou=c,o=b" next changes nothing, as "o=b" covers it. DNs must arrive
// normalised, since the comparison is by bytes.
void SuffixList::add(std::string dn) {
  for (std::string& listed : suffixes_) {
    if (ends_with_component(listed, dn)) {
      listed = std::move(dn);
      return;
    }
    if (listed == dn || ends_with_component(dn, listed)) return;
  }
  // Unrelated suffixes go to the front, so flush_into hands them over newest first.
  suffixes_.insert(suffixes_.begin(), std::move(dn));
}

int SuffixList::flush_into(Backend* be) {
  for (const std::string& dn : suffixes_) {
    char* copy = strdup(dn.c_str());
    // On success the back end's array holds the copy. On failure 90 is returned with the list
    // uncleared, while suffixes added so far stay on the back end.
    if (copy == nullptr || charray_add(&be->be_suffix, copy) != 0) {
      std::free(copy);
      return 90;
    }
  }
  LDTR_DEBUG(LDTR_LEVEL_CONFIG, "Done processing suffix list \n");
  suffixes_.clear();
  return 0;
}

int add_default_referral(const char* url) {
  ServerState& s = server_state();
  s.default_referrals.emplace_back(url);
  for (const std::string& referral : s.default_referrals)
    LDTR_DEBUG(LDTR_LEVEL_CONFIG, "Default referral= %s\n", referral.c_str());
  return 0;
}

namespace {
// An empty setting becomes null, so a back end sees "not set" as a null pointer.
char* copy_or_null(const std::string& text) { return text.empty() ? nullptr : strdup(text.c_str()); }

void replace_text(char** field, const std::string& text) {
  // The field must be null or come from malloc; freeing it first lets the settings be applied
  // again to the same back end.
  std::free(*field);
  *field = copy_or_null(text);
}
}  // namespace

int set_common_backend_settings(Backend* be) {
  ServerState& s = server_state();
  be->be_pw_encoding = s.pw_encoding;
  replace_text(&be->be_root_dn, s.admin_dn);
  replace_text(&be->be_root_pw, s.admin_pw);
  be->be_server_mode = s.server_mode ? 1 : 0;
  be->be_caller_kind = s.caller_kind;
  be->be_sizelimit = s.size_limit;
  be->be_timelimit = s.time_limit;
  replace_text(&be->be_peer_dn, s.peer_dn);
  replace_text(&be->be_peer_pw, s.peer_pw);
  // Points at the server state itself, so later changes to it show through, whereas the texts
  // around it are copies that stay as they were until the next call.
  be->be_master_server = &s.master_server;
  replace_text(&be->be_master_dn, s.master_dn);
  replace_text(&be->be_master_pw, s.master_pw);
  return 0;
}

void publish_settings() {
  ServerState& s = server_state();
  // The global pointer refers to this separate copy, so later edits of admin_dn do not disturb it.
  // Publishing again may move the buffer, which is why the pointer is taken after the assignment.
  s.published_admin_dn = s.admin_dn;
  slapi_global.backends = g_backends;
  slapi_global.admin_dn = s.published_admin_dn.data();
  slapi_global.extended_ops = s.extended_ops;
}

int cipher_value(const char* text) {
  // Null and text without a leading number give 0; "12abc" gives 12.
  const int value = text != nullptr ? std::atoi(text) : 0;
  LDTR_DEBUG(LDTR_LEVEL_ENTRY_EXIT, "Setting Cipher Value to: %d\n", value);
  return value;
}
