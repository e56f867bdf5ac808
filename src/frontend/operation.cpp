/*
 * Keeps a singly linked list of heap records, without locking: op_add appends a zeroed record with
 * its own parameter block, and op_delete unlinks a record before op_free releases what it holds.
 */
#include "operation.h"

#include <sys/time.h>

#include <cstdlib>

#include "ldtr.h"

Operation* op_add(Operation** list, BerElement* ber, long msgid, unsigned long tag, int opid,
                  int connid) {
  // Zeroed memory leaves the owned pointers null, which op_free's tests rely on for fields never
  // filled in.
  Operation* op = static_cast<Operation*>(std::calloc(1, sizeof(Operation)));
  if (op == nullptr) return nullptr;
  op->o_pblock = slapi_pblock_new();
  // On either failure ber is untouched and stays the caller's to free.
  if (op->o_pblock == nullptr) {
    std::free(op);
    return nullptr;
  }
  op->o_ber = ber;
  op->o_msgid = msgid;
  op->o_tag = tag;
  op->o_flags = 0xFFFFFFFFu;
  op->o_opid = opid;
  op->o_connid = connid;
  op->o_result = -99;
  timeval now{};
  gettimeofday(&now, nullptr);
  op->o_time = now.tv_sec;
  // Truncates: 250999 microseconds give 250.
  op->o_time_ms = static_cast<int>(now.tv_usec / 1000);
  // end addresses the link itself, so an empty list needs no special case.
  Operation** end = list;
  while (*end != nullptr) end = &(*end)->o_next;
  *end = op;
  return op;
}

void op_delete(Operation** list, Operation* op) {
  for (Operation** link = list; *link != nullptr; link = &(*link)->o_next) {
    if (*link == op) {
      *link = op->o_next;
      op_free(op);
      return;
    }
  }
  LDTR_DEBUG(LDTR_LEVEL_PLUGIN, "op_delete : Operation id %d not found.\n",
             op != nullptr ? op->o_opid : -1);
}

void op_free(Operation* op) {
  if (op == nullptr) return;
  if (op->o_ber != nullptr) ber_free(op->o_ber, 1);
  slapi_ch_free(op->o_bound_dn);
  slapi_ch_free(op->o_bound_ndn);
  if (op->o_request_controls != nullptr) ldap_controls_free(op->o_request_controls);
  if (op->o_response_controls != nullptr) ldap_controls_free(op->o_response_controls);
  slapi_pblock_destroy(op->o_pblock);
  if (op->o_results != nullptr) {
    // The buffer goes first, because its pointer lives in the holder freed next.
    slapi_ch_free(op->o_results->buffer);
    slapi_ch_free(op->o_results);
  }
  slapi_ch_free(op->o_buffer);
  slapi_ch_free(op->o_text1);
  slapi_ch_free(op->o_text2);
  std::free(op);
}
