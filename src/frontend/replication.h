// Replication: every change of a store back end goes to the back end's replicas, each an
// LDAP server described by a replica entry (object class "replicaObject"). The change hooks
// store each change through the back end and queue it; one thread per replica
// (RiProcess) binds to its server and sends the queued changes in order, retrying with
// growing pauses (5, 10, 20, 40, then 60 seconds).
//
// Each queued change records the replicas that owe it: those present when it was queued,
// or for a change loaded at start-up those not on its sent list. A replica sends only what
// it owes; a change leaves the queue, wherever it stands, once nobody owes it.
//
// Locks, per back end: "Repl_RW_lock" (read by the replica threads while they work,
// written by DeleteReplica) before the queue mutex (queue, replica list, counts, what each
// change is owed). Sends run with the queue mutex released.
#pragma once

#include <ldap.h>

#include <chrono>
#include <string>
#include <vector>

#include "change_hooks.h"
#include "slapi_backend.h"

// LDAP request tags of the queued operations.
inline constexpr int kReplAdd = 104;
inline constexpr int kReplDelete = 74;
inline constexpr int kReplModify = 102;
inline constexpr int kReplModRdn = 108;

struct Replica;

// The settings a replica entry gives (first value of each attribute).
struct ReplicaSettings {
  std::string host;
  int port = 389;
  int bind_method = 1;  // 1 simple, 2 GSSAPI, 86 unknown
  int use_ssl = 0;
  int interval = 0;     // seconds between update runs
  std::string bind_dn;
  std::string credentials;  // clear (an encoded value is decoded)
};

// Applies one modification of a replica attribute (any case) to the settings: add and
// replace set the field from each value in turn, delete brings back its default. Other
// attributes are ignored.
void apply_replica_setting(ReplicaSettings& settings, int op, const char* attribute,
                           const char* const* values);

extern "C" {
// Keeps the replica list in step with the replica entries. entry is the replica entry's
// attributes (null-terminated LDAPMod list). 0 or an LDAP result code.
int AddReplica(Backend* be, const char* dn, LDAPMod** entry, void* connection_value);
int DeleteReplica(Backend* be, const char* dn, void* connection_value);
int RenameReplica(Backend* be, const char* dn, const char* new_dn);
int UpdateReplica(Backend* be, const char* dn, LDAPMod** modifications);

// The replica has sent the change (null DN: the change is done with): 0, 53 without a
// replica-done function, or that function's result.
int ReplicaDone(Backend* be, const char* replica_dn, unsigned long change_id);

// Loads the stored changes of every primary store back end into its queue and reads the
// replica entries kept below cn=localhost (each through AddReplica). 0 or the first
// failure.
int ReplStartupLoad();
}

// Waits until every queue of every back end is empty or timeout passes: true when empty.
bool repl_wait_empty(std::chrono::milliseconds timeout);

// What one replica thread has done.
struct ReplicaCounts {
  std::string dn;
  std::string host;
  int port = 0;
  unsigned long sent = 0;
  unsigned long retried = 0;
  unsigned long owed = 0;  // queued changes it has still to send
  std::string last_error;  // why its last bind or send failed, "" after a change went
};
std::vector<ReplicaCounts> repl_counts();

// Ends every replica thread: sets the shutdown flag, wakes them and waits up to timeout
// for them to end. True when all ended (then every one is joined).
bool repl_shutdown(std::chrono::milliseconds timeout);
// The same without a limit: returns once every replica thread has ended and is joined (a
// thread in the middle of a send ends when the send is answered or times out). What the
// threads use (queues, locks, back ends) may go after it.
void repl_stop_threads();

// The network and operation timeout of replica connections (30 s unless changed).
void repl_set_timeout(std::chrono::seconds timeout);

// Tests: the pause a failing replica takes is reported here instead of waited for, when
// set (the thread still wakes for shutdown and removal).
using ReplPauseObserver = void (*)(int seconds);
void repl_set_pause_observer(ReplPauseObserver observer);

// Frees the changes still queued on a back end (its store keeps them), for a back end that
// is being dropped after repl_shutdown. Replicas still listed are freed too.
void repl_discard_queue(Backend* be);

// Number of changes queued on a back end (under its queue mutex).
int repl_queue_length(Backend* be);
