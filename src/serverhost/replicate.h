// serverhost's replication: with --server, every store back end is started, the replica
// threads are allowed and the stored changes and replica entries are loaded as the server
// does at start; --wait returns when every queue is empty.
#pragma once

#include <ldap.h>

// Starts the store back ends and loads replication. 0 or the first failure.
int start_replication();

// Waits until every replication queue is empty, then prints one line per replica,
// "replica <dn> <host>:<port> sent=<n> retried=<n>", and ends the replica threads.
void wait_replication();

// Keeps an applied add, delete, modify or rename (new_rdn, delete_old_rdn) of an entry
// below cn=localhost (the replica entries) in its back end's store, as the server does
// before the change hooks run.
struct Backend;
void keep_local_entry(Backend* be, const char* type, const char* dn, LDAPMod** attributes,
                      const char* new_rdn, int delete_old_rdn);
