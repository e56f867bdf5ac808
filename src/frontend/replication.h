// Replication: every change of a store back end goes to the back end's replicas, each an
// LDAP server described by a replica entry (object class "replicaObject"). The change hooks
// store each change through the back end and queue it; one thread per replica
// (RiProcess) binds to its server and sends the queued changes in order, retrying with
// growing pauses (5, 10, 20, 40, then 60 seconds).
//
// Each queued change records the replicas that owe it: those present when it was queued,
// or for a change loaded at start-up those not on its sent list. A replica sends only what
// it owes; a change leaves the queue, wherever it stands, once nobody owes it (also when
// the last replica goes). A replica added while changes are queued owes none of them.
//
// A change a replica refuses (an answer that is no failure of the sending: a schema
// violation, no such entry; a repeated add's 68 or a modify's 16 or 20 where the change
// cannot have reached the replica before) stays owed, is named by message 70 with its
// number, and waits, with that replica's later changes of the same entries, until it is
// dropped (repl_drop_stored) or a later run sends it again; its other changes go on.
//
// One process at a time sends a replica its changes (rdbm_replica_sender_lock): the
// thread of another waits for that process, and then takes what the store says.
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

// Waits until no replica of any back end can send a queued change any more (every queue is
// empty, or what is left was refused: repl_queued) or timeout passes: true when none can.
bool repl_wait_empty(std::chrono::milliseconds timeout);

// A change queued for a replica.
struct ReplQueued {
  std::string replica;  // its entry's DN (normalised), host and port
  std::string host;
  int port = 0;
  unsigned long id = 0;     // the change's number
  std::string operation;    // "add", "delete", "modify" or "rename"
  std::string dn;           // the entry it changes
  std::string refused;      // why the replica refused it in this run; "" when it did not
};
// Every change queued for each replica (in queue order, replica by replica within a
// change), or only those refused.
std::vector<ReplQueued> repl_queued(bool refused_only);

// Drops from the back end's stored queue the change of that number, or every change of
// the entry of that DN (any case or spacing): no replica is sent them. For use before the
// stored changes are loaded. The dropped changes are added to *dropped (replica fields
// empty). 0 or the store's failure.
int repl_drop_stored(Backend* be, const std::string& change, std::vector<ReplQueued>* dropped);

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
