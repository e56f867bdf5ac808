// serverhost's replication: with --server, every store back end is started, the replica
// threads are allowed and the stored changes and replica entries are loaded as the server
// does at start; --wait returns when every queue is empty (or its limit passes).
#pragma once

#include <ldap.h>

// Starts the store back ends and loads replication. 0 or the first failure.
int start_replication();

// Waits until every replication queue is empty, or limit seconds have passed when limit is
// above 0; every ten seconds of waiting, and at the limit, names on standard error each
// replica still owed changes (host:port, how many, why its last attempt failed). Then prints
// one line per replica, "replica <dn> <host>:<port> sent=<n> retried=<n>", and ends the
// replica threads (stop_replication). False when the limit passed first.
bool wait_replication(int limit);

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
