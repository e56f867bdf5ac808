// A server plug-in for the tests: an extended operation that answers each string of a
// request { INTEGER flag, OCTET STRING... } with { { INTEGER flag, OCTET STRING upper } ... }.
// Its arguments are the OIDs it handles. It traces through its own copy of the trace front
// end, as the server plug-ins do, and every failure path says so in the debug print.
#include <lber.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "dirclient_debug.h"
#include "ldtr.h"
#include "srvplugapi.h"

namespace {

// The trace scope below takes this id as a template argument, so it has to be a compile-time
// constant.
constexpr uint32_t kOperationId = 0x7E030100;

// Hands the result back so that a caller can log, answer the client and return in one expression.
// A null pb means log only: the init functions pass it because no client is waiting for an answer.
int fail(Slapi_PBlock* pb, const char* text, int result) {
  LDTR_DEBUG(LDTR_LEVEL_PLUGIN, "echoplug: %s\n", text);
  PrintDebug(LDTR_LEVEL_PLUGIN, "echoplug: %s\n", text);
  if (pb != nullptr)
    slapi_send_ldap_result(pb, result, nullptr, const_cast<char*>(text), 0, nullptr);
  return result;
}

// Decodes the request with one BER element while it builds the answer in another, then leaves the
// response OID and value in the block for the caller to send. Only the failure paths send a result
// themselves, through fail.
int echo_operation(Slapi_PBlock* pb) {
  ldtr_main_scope<kOperationId> scope(reinterpret_cast<uintptr_t>(pb));
  LDTR_MAIN_ENTRY(scope, "pb=0x%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pb)));
  char* oid = nullptr;
  struct berval* request = nullptr;
  if (slapi_pblock_get(pb, SLAPI_EXT_OP_REQ_OID, &oid) != 0)
    return scope.set_rc(fail(nullptr, "cannot get the request OID", 80));
  if (slapi_pblock_get(pb, SLAPI_EXT_OP_REQ_VALUE_BER, &request) != 0 || request == nullptr)
    return scope.set_rc(fail(pb, "cannot get the request value", 2));

  // Both elements are created before either is tested, so one branch can release whichever of them
  // succeeded.
  BerElement* in = ber_init(request);
  BerElement* out = ber_alloc_t(LBER_USE_DER);
  if (in == nullptr || out == nullptr) {
    if (in != nullptr) ber_free(in, 1);
    if (out != nullptr) ber_free(out, 1);
    return scope.set_rc(fail(pb, "out of memory", 90));
  }
  int result = 0;
  ber_int_t flag = 0;
  ber_len_t length = 0;
  // Enters the request's sequence, reads the flag and opens the outer sequence of the answer,
  // which stays open during the loop.
  if (ber_scanf(in, "{i", &flag) == LBER_ERROR || ber_printf(out, "{") == -1) result = 2;
  // Peeking leaves the string unread for the scan below. Flag 7 with "cn=a" and "o=x" gives
  // {{7,"CN=A"},{7,"O=X"}}; a request without strings gives an empty outer sequence.
  while (result == 0 && ber_peek_tag(in, &length) == LBER_OCTETSTRING) {
    char* text = nullptr;
    if (ber_scanf(in, "a", &text) == LBER_ERROR) {
      result = 2;
      break;
    }
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // bytes above 0x7F are where char is signed.
    for (char* p = text; *p != '\0'; ++p)
      *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    // A failure here ends the loop only at its next test, so the string is still freed first.
    if (ber_printf(out, "{is}", flag, text) == -1) result = 80;
    ber_memfree(text);
  }
  struct berval* answer = nullptr;
  if (result == 0 && (ber_printf(out, "}") == -1 || ber_flatten(out, &answer) != 0)) result = 80;
  // Both elements go on success and failure alike; ber_flatten has put the answer in memory of its
  // own.
  ber_free(in, 1);
  ber_free(out, 1);
  if (result != 0) return scope.set_rc(fail(pb, "bad request value", result));

  // The response gets its own copy of the OID instead of the request's pointer. On success neither
  // this copy nor the answer is freed here, since the block now refers to them.
  char* answer_oid = slapi_ch_strdup(oid);
  if (answer_oid == nullptr || slapi_pblock_set(pb, SLAPI_EXT_OP_RET_OID, answer_oid) != 0 ||
      slapi_pblock_set(pb, SLAPI_EXT_OP_RET_VALUE, answer) != 0) {
    slapi_ch_free(answer_oid);
    ber_bvfree(answer);
    return scope.set_rc(fail(pb, "cannot set the response", 80));
  }
  return scope.set_rc(0);
}

}  // namespace

// Copies the OIDs from the arguments into a list and registers it together with echo_operation. A
// failure returns -1 and goes to the debug print alone.
extern "C" int echo_init(Slapi_PBlock* pb) {
  int count = 0;
  char** arguments = nullptr;
  if (slapi_pblock_get(pb, SLAPI_PLUGIN_ARG_COUNT, &count) != 0 ||
      slapi_pblock_get(pb, SLAPI_PLUGIN_ARGV, &arguments) != 0)
    return fail(nullptr, "echo_init couldn't get init args", -1);
  if (count < 1) return fail(nullptr, "echo_init needs at least one OID", -1);
  // The extra zeroed slot ends the list with a null pointer: two OIDs take three slots.
  auto* oids = static_cast<char**>(slapi_ch_calloc(static_cast<size_t>(count) + 1, sizeof(char*)));
  if (oids == nullptr) return fail(nullptr, "echo_init out of memory", -1);
  for (int i = 0; i < count; ++i) oids[i] = slapi_ch_strdup(arguments[i]);
  if (slapi_pblock_set(pb, SLAPI_PLUGIN_EXT_OP_OIDLIST, oids) != 0 ||
      slapi_pblock_set(pb, SLAPI_PLUGIN_EXT_OP_FN, reinterpret_cast<void*>(&echo_operation)) != 0) {
    for (int i = 0; i < count; ++i) slapi_ch_free(oids[i]);
    slapi_ch_free(oids);
    return fail(nullptr, "echo_init couldn't set values", -1);
  }
  return 0;
}

namespace {

// The audit side: each event is printed on standard output, one line.
int echo_audit(Slapi_PBlock* pb) {
  Slapi_AuditData* data = nullptr;
  // Missing audit data is logged but still answered with 0, so the caller sees no error.
  if (slapi_pblock_get(pb, SLAPI_AUDIT_DATA, &data) != 0 || data == nullptr)
    return fail(nullptr, "echo_audit couldn't get audit data", 0);
  // The type decides which structure the payload points to, so it must be tested before the cast.
  switch (data->type) {
    case SLAPI_AUDIT_CONFIG: {
      const auto* config = static_cast<const AuditConfig*>(data->payload);
      // The path may be null, which %s must not be given.
      std::printf("audit config path=%s on=%d\n", config->logPath ? config->logPath : "",
                  config->auditOn);
      break;
    }
    case SLAPI_AUDIT_TEXT: {
      const auto* text = static_cast<const AuditTextRecord*>(data->payload);
      std::printf("audit text kind=%d text=%s\n", text->kind, text->text);
      break;
    }
    case SLAPI_AUDIT_OPERATION: {
      const auto* record = static_cast<const AuditRecord*>(data->payload);
      const auto* bind = static_cast<const AuditBind*>(record->body);
      std::printf("audit operation=%d dn=%s result=%d name=%s\n", record->operation, record->bindDN,
                  record->result, bind != nullptr ? bind->name : "");
      break;
    }
    default:
      break;
  }
  // Standard output is fully buffered when it goes to a pipe or file; flushing makes the line
  // visible at once.
  std::fflush(stdout);
  return 0;
}

}  // namespace

// Registers the audit function alone and needs no arguments. A failure returns 80 here, not the -1
// of echo_init.
extern "C" int echo_audit_init(Slapi_PBlock* pb) {
  if (slapi_pblock_set(pb, SLAPI_AUDIT_FN, reinterpret_cast<void*>(&echo_audit)) != 0)
    return fail(nullptr, "echo_audit_init couldn't set the audit function", 80);
  return 0;
}
