// serverhost's replication: with --server, every store back end is started, the replica
// threads are allowed and the stored changes and replica entries are loaded as the server
// does at start; --wait returns when every queue is empty (or its limit passes).
#pragma once

#include <ldap.h>

#include <string>
#include <vector>

// Starts the store back ends and loads replication. First drops from the stored queues
// each change drops names (its number, or the DN of the entry whose changes all go),
// naming each dropped change on standard output ("dropped change 7: the modify of <dn>").
// With threads false no replica is sent anything (the queues are loaded to be listed).
// 0, 1 when a name matches no queued change (said on standard error), or the first
// failure.
int start_replication(const std::vector<std::string>& drops, bool threads);

// Prints one line per change queued for a replica: "queued change <n>: the <operation> of
// <dn>, for <replica dn> (<host>:<port>)"; "queued nothing" when there is none.
void list_queued();

// The exit status of a wait that ended with changes a replica refused still queued.
inline constexpr int kWaitRefused = 5;

// Waits until no replica can send a queued change any more (every queue empty, or what is
// left refused), or limit seconds have passed when limit is above 0; every ten seconds of
// waiting, and at the limit, names on standard error each replica still owed changes
// (host:port, how many, why its last attempt failed). Each refused change is named on
// standard error with the replica's reason and the option that drops it. Then prints one
// line per replica, "replica <dn> <host>:<port> sent=<n> retried=<n>", and ends the replica
// threads (stop_replication). 0; 3 when the limit passed first; kWaitRefused when refused
// changes are left.
int wait_replication(int limit);

// Ends the replica threads and joins them, so that the process may end (what is still
// queued stays in the store).
void stop_replication();

// Keeps an applied add, delete, modify or rename (new_rdn, delete_old_rdn) of an entry
// below cn=localhost (the replica entries) in its back end's store, as the server does
// before the change hooks run.
// A rename with new_superior (null: none) moves the entry under it. 0, or the store's
// refusal.
struct Backend;
int keep_local_entry(Backend* be, const char* type, const char* dn, LDAPMod** attributes,
                     const char* new_rdn, int delete_old_rdn, const char* new_superior);

// Whether the DN is cn=localhost or lies below it (those entries are kept in the store).
bool is_local_entry(const char* dn);
