// txnplug: the directory server's transaction plug-in. It offers two extended operations:
// start transaction, which opens a transaction for the client's connection through txnsys
// and answers with a new transaction id, and end transaction, which checks the request and
// echoes the id. Committing or rolling back, and forgetting the connection's transaction,
// are the server's work after a successful end.
#include <lber.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ldtr.h"
#include "srvplugapi.h"
#include "txnsys.h"

namespace {

// The trace scopes take these ids as template arguments, one id for each traced entry point, so
// they have to stay compile-time constants.
constexpr uint32_t kInitId = 0x3C030100;
constexpr uint32_t kOpsId = 0x3C030200;
constexpr uint32_t kStartId = 0x3C030300;
constexpr uint32_t kEndId = 0x3C030400;

// Used twice: tranExtOpInit accepts only these two as configured arguments, and tranOps picks the
// handler by them. A change here therefore has to be matched in the plug-in's configuration, or
// the load fails.
constexpr const char* kStartOid = "1.3.18.0.2.12.5";
constexpr const char* kEndOid = "1.3.18.0.2.12.6";

// Turns a pointer into the type that the "%lx" of the trace entry calls expects.
unsigned long as_number(const void* pointer) {
  return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pointer));
}

// A failure of the start: traced, and recorded for the connection.
void start_failure(Slapi_Connection* connection, const char* text) {
  // The text goes through "%s", so a percent sign in it is printed and not read as a format. The
  // connection may be null, because the caller also reports the failure to get one.
  LDTR_DEBUG(LDTR_LEVEL_ERROR, "%s", text);
  if (connection != nullptr) tran_api_set_err(connection, text);
}

// The connection's transaction id: the time's digits, the connection's identifying text and
// its number run together. Null without memory.
char* get_tranid(const Slapi_Connection* connection) {
  const char* text = connection->c_id_text != nullptr ? connection->c_id_text : "";
  // With a null buffer and size 0, snprintf only returns the length needed. Time 1700000000, text
  // "a" and number 7 give "1700000000a7": size 12, so 13 bytes with the terminator. No separator
  // is written, so the id cannot be split back into its parts.
  const int size = std::snprintf(nullptr, 0, "%ld%s%d", static_cast<long>(std::time(nullptr)),
                                 text, connection->c_number);
  auto* id = static_cast<char*>(slapi_ch_malloc(static_cast<size_t>(size) + 1));
  if (id == nullptr) return nullptr;
  // The clock is read again here, but the measured size bounds the write, so the text cannot
  // overrun the block.
  std::snprintf(id, static_cast<size_t>(size) + 1, "%ld%s%d",
                static_cast<long>(std::time(nullptr)), text, connection->c_number);
  LDTR_DEBUG(LDTR_LEVEL_PLUGIN, "get_tranid <== id = %s\n", id);
  return id;
}

// A new berval holding the text's characters: 0, or 90 (out null) without memory.
int createResultValue(const char* text, struct berval** out) {
  *out = nullptr;
  auto* value = static_cast<struct berval*>(slapi_ch_calloc(1, sizeof(struct berval)));
  const size_t length = std::strlen(text);
  char* bytes = value != nullptr ? static_cast<char*>(slapi_ch_malloc(length + 1)) : nullptr;
  // One test covers both allocations, since bytes stays null when the struct itself could not be
  // had. On this path the struct is released and the caller has nothing to free.
  if (bytes == nullptr) {
    LDTR_DEBUG(LDTR_LEVEL_ERROR, "calloc failed!\n");
    slapi_ch_free(value);
    return 90;
  }
  std::memcpy(bytes, text, length + 1);
  // The terminator is copied too but not counted, so the client receives just the characters. The
  // caller owns the result and releases struct and bytes together with ber_bvfree.
  value->bv_len = length;
  value->bv_val = bytes;
  *out = value;
  return 0;
}

// The end request's value: the commit byte, then the id. 0, 90 without memory, 2 when the
// value holds no commit byte.
int parseResultValue(const struct berval* value, int* commit, char** id) {
  *id = nullptr;
  // The length test comes before the subtraction below, which would wrap around for an empty
  // value.
  if (value == nullptr || value->bv_len < 1 || value->bv_val == nullptr) return 2;
  *commit = value->bv_val[0] != 0 ? 1 : 0;
  // The rest after the commit byte is the id. The bytes 1, '4', '2' give commit 1, length 2 and id
  // "42". A value of one byte gives an empty id and still succeeds.
  const size_t length = value->bv_len - 1;
  *id = static_cast<char*>(slapi_ch_malloc(length + 1));
  if (*id == nullptr) return 90;
  // A berval is counted and need not end in a zero byte, hence memcpy and a terminator added by
  // hand.
  std::memcpy(*id, value->bv_val + 1, length);
  (*id)[length] = '\0';
  return 0;
}

// Forgets the id the start stored in the connection.
void clear_connection_id(Slapi_Connection* connection) {
  slapi_ch_free(connection->c_transaction_id);
  // StartTransaction takes a non-null id as a sign of an open transaction, so a pointer left here
  // would refuse the connection's next start and point to freed memory.
  connection->c_transaction_id = nullptr;
}

// The request's OID and value, the connection and the operation: 0, or -1 when a get fails.
int get_request(Slapi_PBlock* pb, char** oid, struct berval** request,
                Slapi_Connection** connection) {
  void* operation = nullptr;
  // The gets stop at the first failure, so later outputs keep the null the callers gave them. The
  // operation is only checked for being obtainable and is not handed back.
  if (slapi_pblock_get(pb, SLAPI_EXT_OP_REQ_OID, oid) != 0 ||
      slapi_pblock_get(pb, SLAPI_EXT_OP_REQ_VALUE_BER, request) != 0 ||
      slapi_pblock_get(pb, SLAPI_CONNECTION_REC, connection) != 0 ||
      slapi_pblock_get(pb, SLAPI_OPERATION, &operation) != 0)
    return -1;
  return 0;
}

// Builds the id, stores it in the connection, opens the transaction and only then prepares the
// reply. Each failure after that point has to undo the steps before it: end the transaction, clear
// the stored id, free the copies.
int StartTransaction(Slapi_PBlock* pb) {
  ldtr_main_scope<kStartId> scope(reinterpret_cast<uintptr_t>(pb));
  LDTR_MAIN_ENTRY(scope, "pb=0x%lx", as_number(pb));
  LDTR_DEBUG(LDTR_LEVEL_PLUGIN, "StartTransaction ==>\n");
  char* oid = nullptr;
  struct berval* request = nullptr;
  Slapi_Connection* connection = nullptr;
  if (get_request(pb, &oid, &request, &connection) != 0 || connection == nullptr) {
    start_failure(connection, "StartTransaction: slapi_pblock_get failed!\n");
    if (connection != nullptr) connection->c_error = 1;
    return scope.set_rc(1);
  }
  // One transaction per connection: a second start is refused before anything is allocated or
  // changed, so the open one is left as it was.
  if (connection->c_transaction_id != nullptr) {
    start_failure(connection, "Multiple StartTransactions issued before EndTransaction is done!\n");
    slapi_printmessage(0, 2, 138);
    connection->c_error = 53;
    return scope.set_rc(53);
  }
  char* oid_copy = slapi_ch_strdup(oid);
  if (oid_copy == nullptr) {
    start_failure(connection, "StartTransaction: slapi_ch_strdup failed!\n");
    connection->c_error = 1;
    return scope.set_rc(90);
  }
  char* id = get_tranid(connection);
  if (id == nullptr) {
    start_failure(connection, "StartTransaction: get_tranid failed!\n");
    connection->c_error = 90;
    slapi_ch_free(oid_copy);
    return scope.set_rc(90);
  }
  // From here the connection owns the id, and failure paths release it through
  // clear_connection_id, never directly. The fields are filled in first because the create call
  // below receives nothing but the connection.
  connection->c_transaction_id = id;
  connection->c_transaction_active = 1;
  connection->c_transaction_word = 0;
  connection->c_error = 0;
  const int created = tran_api_create_transaction(connection);
  if (created != 0) {
    char text[256];
    // Keeps at most 255 characters of the error text; a longer one is cut off, still terminated.
    std::snprintf(text, sizeof text, "%s", tran_api_system_err());
    LDTR_DEBUG(LDTR_LEVEL_ERROR, "%s\n", text);
    slapi_send_ldap_result(pb, created, nullptr, text, 0, nullptr);
    connection->c_transaction_active = 0;
    clear_connection_id(connection);
    slapi_ch_free(oid_copy);
    // The result has already been sent to the client above; -1 is the plug-in API's value for
    // that, so that the server does not send a second one.
    return scope.set_rc(-1);
  }
  struct berval* value = nullptr;
  if (const int rc = createResultValue(id, &value); rc != 0) {
    start_failure(connection, "StartTransaction: createResultValue failed!\n");
    connection->c_error = rc;
    // The transaction already exists at this point, so it is ended while the connection still
    // carries its id, and only then is the id cleared.
    tran_api_end_transaction(connection);
    clear_connection_id(connection);
    slapi_ch_free(oid_copy);
    return scope.set_rc(rc);
  }
  if (slapi_pblock_set(pb, SLAPI_EXT_OP_RET_OID, oid_copy) != 0 ||
      slapi_pblock_set(pb, SLAPI_EXT_OP_RET_VALUE, value) != 0) {
    start_failure(connection, "StartTransaction: slapi_pblock_set failed!\n");
    connection->c_error = 1;
    tran_api_end_transaction(connection);
    clear_connection_id(connection);
    // Both reply slots are emptied before the memory is freed, whichever set failed, so the block
    // keeps no pointer to freed memory.
    slapi_pblock_set(pb, SLAPI_EXT_OP_RET_OID, nullptr);
    slapi_pblock_set(pb, SLAPI_EXT_OP_RET_VALUE, nullptr);
    slapi_ch_free(oid_copy);
    ber_bvfree(value);
    return scope.set_rc(1);
  }
  LDTR_DEBUG(LDTR_LEVEL_PLUGIN, "StartTransaction <== rc = %d, id = %s\n", 0, id);
  // The OID copy and the value are not freed on success, since the parameter block now points to
  // them for the reply.
  return scope.set_rc(0);
}

// Works from the request alone: it splits the value, then answers with the request's OID and a
// fresh berval of the id. It makes no txnsys call and leaves the connection's transaction fields
// untouched.
int EndTransaction(Slapi_PBlock* pb) {
  ldtr_main_scope<kEndId> scope(reinterpret_cast<uintptr_t>(pb));
  LDTR_MAIN_ENTRY(scope, "pb=0x%lx", as_number(pb));
  LDTR_DEBUG(LDTR_LEVEL_PLUGIN, "IN  EndTransaction\n");
  char* oid = nullptr;
  struct berval* request = nullptr;
  Slapi_Connection* connection = nullptr;
  if (get_request(pb, &oid, &request, &connection) != 0) {
    LDTR_DEBUG(LDTR_LEVEL_ERROR, "EndTransaction: slapi_pblock_get failed!\n");
    return scope.set_rc(1);
  }
  int commit = 0;
  char* id = nullptr;
  // A failed parse leaves id null, so there is nothing to free on this return.
  if (const int rc = parseResultValue(request, &commit, &id); rc != 0) {
    LDTR_DEBUG(LDTR_LEVEL_ERROR, "EndTransaction: parseResultValue failed!\n");
    return scope.set_rc(rc);
  }
  char* oid_copy = slapi_ch_strdup(oid);
  if (oid_copy == nullptr) {
    LDTR_DEBUG(LDTR_LEVEL_ERROR, "EndTransaction: slapi_ch_strdup failed!\n");
    slapi_ch_free(id);
    return scope.set_rc(90);
  }
  struct berval* value = nullptr;
  if (const int rc = createResultValue(id, &value); rc != 0) {
    LDTR_DEBUG(LDTR_LEVEL_ERROR, "EndTransaction: createResultValue failed!\n");
    slapi_ch_free(oid_copy);
    slapi_ch_free(id);
    return scope.set_rc(rc);
  }
  if (slapi_pblock_set(pb, SLAPI_EXT_OP_RET_OID, oid_copy) != 0 ||
      slapi_pblock_set(pb, SLAPI_EXT_OP_RET_VALUE, value) != 0) {
    LDTR_DEBUG(LDTR_LEVEL_ERROR, "EndTransaction: slapi_pblock_set failed!\n");
    // As in the start, the block must let go of both pointers before they are freed.
    slapi_pblock_set(pb, SLAPI_EXT_OP_RET_OID, nullptr);
    slapi_pblock_set(pb, SLAPI_EXT_OP_RET_VALUE, nullptr);
    ber_bvfree(value);
    slapi_ch_free(oid_copy);
    slapi_ch_free(id);
    return scope.set_rc(1);
  }
  LDTR_DEBUG(LDTR_LEVEL_PLUGIN, "EndTransaction completed successfully\n");
  // The reply holds its own copy of the id, so the parsed one is released on success as well.
  slapi_ch_free(id);
  return scope.set_rc(0);
}

// Sends the request to the handler for its OID and passes the handler's code on unchanged. The
// handlers catch nothing themselves; an exception from either ends here as 1 instead of reaching
// the server.
int tranOps(Slapi_PBlock* pb) noexcept try {
  ldtr_main_scope<kOpsId> scope(reinterpret_cast<uintptr_t>(pb));
  LDTR_MAIN_ENTRY(scope, "pb=0x%lx", as_number(pb));
  LDTR_DEBUG(LDTR_LEVEL_PLUGIN, "IN  tranOps\n");
  char* oid = nullptr;
  if (slapi_pblock_get(pb, SLAPI_EXT_OP_REQ_OID, &oid) != 0 || oid == nullptr)
    return scope.set_rc(1);
  if (std::strcmp(oid, kStartOid) == 0) return scope.set_rc(StartTransaction(pb));
  if (std::strcmp(oid, kEndOid) == 0) return scope.set_rc(EndTransaction(pb));
  // The plug-in API's value for an extended operation this plug-in does not handle.
  return scope.set_rc(-2);
} catch (...) {
  return 1;
}

// Needs a list that ends in a null pointer. It also serves a half-filled list, because the zeroed
// slots after the last copy end the loop.
void free_list(char** list) {
  for (char** p = list; *p != nullptr; ++p) slapi_ch_free(*p);
  slapi_ch_free(list);
}

}  // namespace

// Checks the two configured OIDs, then registers a copied list of them and tranOps as the handler.
// C linkage and default visibility keep the name findable when the library is loaded. Failures,
// exceptions included, come back as -1.
extern "C" __attribute__((visibility("default"))) int tranExtOpInit(Slapi_PBlock* pb) noexcept try {
  ldtr_main_scope<kInitId> scope(reinterpret_cast<uintptr_t>(pb));
  LDTR_MAIN_ENTRY(scope, "pb=0x%lx", as_number(pb));
  LDTR_DEBUG(LDTR_LEVEL_PLUGIN, "IN  tranExtOpInit\n");
  int count = 0;
  char** arguments = nullptr;
  if (slapi_pblock_get(pb, SLAPI_PLUGIN_ARG_COUNT, &count) != 0 ||
      slapi_pblock_get(pb, SLAPI_PLUGIN_ARGV, &arguments) != 0) {
    LDTR_DEBUG(LDTR_LEVEL_ERROR, "tranExtOpInit couldn't get init args\n");
    return scope.set_rc(-1);
  }
  if (count != 2 || arguments == nullptr) {
    LDTR_DEBUG(LDTR_LEVEL_ERROR, "tranExtOpInit requires %d OIDs, %s and %s\n", 2, kStartOid,
               kEndOid);
    return scope.set_rc(-1);
  }
  // Two OIDs and the null that ends the list. Zeroed memory supplies that null and lets free_list
  // run at any stage of the loop.
  auto** list = static_cast<char**>(slapi_ch_calloc(3, sizeof(char*)));
  if (list == nullptr) {
    LDTR_DEBUG(LDTR_LEVEL_ERROR, "tranExtOpInit strdup OID %s failed\n", arguments[0]);
    return scope.set_rc(-1);
  }
  for (int i = 0; i < 2; ++i) {
    // A null argument is treated as empty text, which fails the comparison below and can still be
    // printed in the message.
    const char* oid = arguments[i] != nullptr ? arguments[i] : "";
    // Each argument is checked by itself, so the two OIDs may come in either order.
    if (strcasecmp(oid, kStartOid) != 0 && strcasecmp(oid, kEndOid) != 0) {
      LDTR_DEBUG(LDTR_LEVEL_ERROR, "tranExtOpInit has invalid OID %s, only %s and %s allowed\n",
                 oid, kStartOid, kEndOid);
      free_list(list);
      return scope.set_rc(-1);
    }
    list[i] = slapi_ch_strdup(oid);
    if (list[i] == nullptr) {
      LDTR_DEBUG(LDTR_LEVEL_ERROR, "tranExtOpInit strdup OID %s failed\n", oid);
      free_list(list);
      return scope.set_rc(-1);
    }
  }
  // Once this succeeds the block refers to the list, so the list is freed afterwards only if the
  // next set fails.
  if (slapi_pblock_set(pb, SLAPI_PLUGIN_EXT_OP_OIDLIST, list) != 0) {
    LDTR_DEBUG(LDTR_LEVEL_ERROR,
               "tranExtOpInit failed at slapi_pblock_set: SLAPI_PLUGIN_EXT_OP_OIDLIST\n");
    free_list(list);
    return scope.set_rc(-1);
  }
  if (slapi_pblock_set(pb, SLAPI_PLUGIN_EXT_OP_FN, reinterpret_cast<void*>(&tranOps)) != 0) {
    LDTR_DEBUG(LDTR_LEVEL_ERROR,
               "tranExtOpInit failed at slapi_pblock_set: SLAPI_PLUGIN_EXT_OP_FN\n");
    slapi_pblock_set(pb, SLAPI_PLUGIN_EXT_OP_OIDLIST, nullptr);  // the failed block is freed
    free_list(list);                                            // without what it points to
    return scope.set_rc(-1);
  }
  return scope.set_rc(0);
} catch (...) {
  return -1;
}
