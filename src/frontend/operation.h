// The operation records of a connection: the record a back end's change hooks receive as
// their operation argument (replication reads o_bound_dn, the change-log plug-in reads the
// block o_pblock). Callers serialise access to one list.
#pragma once

#include <lber.h>
#include <ldap.h>

#include <cstdint>
#include <ctime>

#include "srvplugapi.h"

// Owned by an operation record; owns its buffer.
struct OperationResultBuffer {
  char* buffer;
};

// Every owned field is null until the server fills it, from slapi_ch_* (texts, buffers) or
// liblber/libldap (the BER element, the control lists); op_free releases them all.
struct Operation {
  BerElement* o_ber;                  // the request
  long o_msgid;                       // second value given at creation
  unsigned long o_tag;                // third value given at creation
  std::time_t o_time;                 // creation time, seconds
  int o_time_ms;                      // and milliseconds
  char* o_bound_dn;                   // the DN bound for the operation
  char* o_bound_ndn;                  // second owned text
  uint32_t o_flags;                   // all bits set at creation
  int o_abandoned;                    // 0 at creation
  Operation* o_next;                  // next record of the connection's list
  int o_opid;                         // operation id
  int o_connid;                       // fifth value given at creation
  LDAPControl** o_request_controls;   // owned
  LDAPControl** o_response_controls;  // owned
  Slapi_PBlock* o_pblock;             // the operation's own parameter block
  int o_result;                       // -99 at creation
  int o_status;                       // 0 at creation
  OperationResultBuffer* o_results;   // owned, with its buffer
  char* o_buffer;                     // owned
  char* o_text1;                      // owned
  char* o_text2;                      // owned
};

// Appends a new record at the end of *list: the new record, or null without memory.
Operation* op_add(Operation** list, BerElement* ber, long msgid, unsigned long tag, int opid,
                  int connid);
// Unlinks the record (found by identity) and frees it; a record not in the list is traced
// and left alone.
void op_delete(Operation** list, Operation* op);
// Frees the record and everything it owns.
void op_free(Operation* op);
