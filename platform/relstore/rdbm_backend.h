// The relational store's back end ("rdbm"): the record it keeps on each back end
// (be_private), its configure, init and close slots, its replication slots and its locks.
//
// Configuration (rdbm_back_config, SLAPI_CONF_MODE):
//   0  one line: the keyword (argument 0, any case) and its value. Flat keywords
//      "databasename", "dbuserid", "dbuserpw", "dbinstance", "dbconnections", "dblocation",
//      "useprocessidpw"; the LDIF attributes "zorvex-slapdDbName", "zorvex-slapdDbUserID",
//      "zorvex-slapdDbUserPW", "zorvex-slapdDbInstance", "zorvex-slapdDbConnections",
//      "zorvex-slapdDbLocation", "zorvex-slapdUseProcessIdPw". A password is decoded with
//      stashutil (a clear text is taken as it stands). Another keyword: message 161, 1.
//   1  the reader's finish: name, user, password and instance must all be set and be valid
//      store names: message 160 naming the first that is not, 1.
//   2  massload's start: connects to the database of the instance and makes the store
//      tables that are missing. 80 when the store cannot be opened (message 162).
//
// The replication slots keep the replication queue in the store (slapi_repl.h); each
// answers 1 when the back end is not started, 80 when the store fails, and commits before
// it returns. The first of them puts the store in write-ahead journal mode with the
// normal sync level: a committed change survives the process being killed, a power loss
// can take back only the last commits and never damages the store, and the device is
// flushed only at checkpoints, not for each change on its way in or out of the queue.
// Closing the back end brings the rollback journal back. RdbmInitializeReplicasList
// answers 0: the replica entries are read by the front end's start-up load.
//
// Start-up only, on the main thread; the record's lock is for the worker threads.
#pragma once

#include <pthread.h>

#include <memory>
#include <string>

#include "slapi_backend.h"
#include "store_connection.h"

// The back end's private record (be_private). The bulk loader reads it by role.
struct RdbmPrivate {
  std::string database;  // the database name
  std::string user;
  std::string password;  // clear
  std::string instance;
  int connections = 0;
  std::string location;
  bool use_process_id_pw = false;

  // Set once connected (mode 2): the table schema (the upper-cased user) and the
  // qualified table names.
  std::string schema;
  std::string entry_table;
  std::string desc_table;
  std::string group_desc_table;
  std::string source_table;
  std::string member_group_table;
  std::string acl_prop_table;
  std::string owner_prop_table;
  std::unique_ptr<lda::store::StoreConnection> connection;
  long next_eid = 0;
  pthread_mutex_t access_lock = PTHREAD_MUTEX_INITIALIZER;
  // Set once the replication slots have put the store in write-ahead journal mode.
  bool queue_journal_set = false;
  // The store is in write-ahead journal mode (its queued changes synced at each commit).
  bool queue_wal = false;
  // In write-ahead mode, the connection of the queue's own writes: its commits go without a
  // sync (the slots sync what needs it), so that the store connection keeps its full sync
  // level without a switch per change. Null when it could not be opened (the slots then
  // switch the store connection's level around each write).
  std::unique_ptr<lda::store::StoreConnection> queue_connection;
};

// The table names of a store, unqualified.
inline constexpr const char* kRdbmEntryTable = "LDAP_ENTRY";
inline constexpr const char* kRdbmDescTable = "LDAP_DESC";
inline constexpr const char* kRdbmGroupDescTable = "LDAP_GRP_DESC";
inline constexpr const char* kRdbmSourceTable = "SRC";
inline constexpr const char* kRdbmMemberGroupTable = "MEMBERGROUP";
inline constexpr const char* kRdbmAclPropTable = "ACLPROP";
inline constexpr const char* kRdbmOwnerPropTable = "OWNERPROP";
// The access-control permissions and the owners of entries.
inline constexpr const char* kRdbmAclPermTable = "ACLPERM";
inline constexpr const char* kRdbmEntryOwnerTable = "ENTRYOWNER";
// The stored replication queue: the changes, which replica has sent which, and whether the
// replication service is on.
inline constexpr const char* kRdbmReplChangeTable = "LDAP_REPL_CHANGE";
inline constexpr const char* kRdbmReplSentTable = "LDAP_REPL_SENT";
inline constexpr const char* kRdbmReplServiceTable = "LDAP_REPL_SERVICE";

// The private record of a back end, or null when it has none (not an "rdbm" back end, or
// not initialised).
RdbmPrivate* rdbm_private(Backend* be);

extern "C" {
// Makes the private record: 0, or 90.
int rdbm_back_init(Backend* be) noexcept;
// Configures (see above). The block holds SLAPI_BACKEND_REC, SLAPI_CONF_MODE and, in mode
// 0, SLAPI_CONF_ARG_COUNT, SLAPI_CONF_ARG_VECTOR (and for flat files SLAPI_CONF_FILE_NAME,
// SLAPI_CONF_LINE_NUMBER).
int rdbm_back_config(Slapi_PBlock* pb) noexcept;
// Disconnects and frees the private record: 0.
int rdbm_back_close(Backend* be) noexcept;

// Makes a named read/write lock ("Repl_RW_lock"): 0, or 90. Free with rdbm_lock_free.
int rdbm_lock_init(pthread_rwlock_t** lock, const char* name) noexcept;
void rdbm_lock_free(pthread_rwlock_t* lock) noexcept;

// The plug-in initialisation a "database" directive names: sets the configure, init and
// close functions and the replication functions below on the plug-in block. 0 or -1.
int rdbm_backend_init(Slapi_PBlock* pb) noexcept;

// Replication slots (slapi_repl.h).
int RdbmInitializeReplicasList(Slapi_PBlock* pb);
int RdbmRegisterService(Slapi_PBlock* pb);
int RdbmGetReplEntries(Slapi_PBlock* pb);
int RdbmReplicaDone(Slapi_PBlock* pb);
int RdbmInsertReplEntries(Slapi_PBlock* pb);
int RdbmDeleteDnFromProgressTable(Slapi_PBlock* pb);
}

// A suffix handler (srvplugapi_host.h) that keeps the entries of the internal operations
// below a suffix in two tables of the back end's database, LDAP_SUFFIX_ENTRY (NDN, DN)
// and LDAP_SUFFIX_VALUE (NDN, TYPE, VALUE), made when missing. The back end must be
// started (mode 2). 0, 1 (not started), or 80 (the tables cannot be made). The handler's
// context is the private record: it is valid until the back end is closed.
// Its calls, like the replication slots, hold the record's access lock: the replica
// threads share the connection.
struct Slapi_SuffixHandler;
int rdbm_suffix_handler(Backend* be, Slapi_SuffixHandler* handler) noexcept;

// Beside the handler, for the entries it keeps (ndn in utilcore's normal form), each in
// one transaction:
// - modify: applies the modifications (add puts the values not already there, delete
//   takes the values given or every value of the type, replace sets the type's values);
//   0, 32 (no such entry), 80.
// - rename: gives the entry a new DN (new_ndn its normal form) and leaves its values as
//   they are; 0, 32 (no such entry), 66 (it has entries below it), 68 (the new DN is
//   taken), 80.
struct ldapmod;
int rdbm_suffix_modify(Backend* be, const char* ndn, ldapmod** mods) noexcept;
int rdbm_suffix_rename(Backend* be, const char* ndn, const char* new_ndn, const char* new_dn) noexcept;

// The sender lock of one replica (its normalised DN) on the back end's store: the process
// that holds it is the one that sends the replica its changes, so that two processes on
// one store never send one queue twice or out of order. Held on a file beside the store's
// database ("<database>.senders", one byte per replica, an open-file-description lock that
// is let go when the descriptor closes or the process ends). A descriptor that holds the
// lock (close it to let go); -1 while another process holds it; -2 when the back end keeps
// no started store or the file cannot be opened.
int rdbm_replica_sender_lock(Backend* be, const char* replica_dn) noexcept;

// Holds a record's access lock for a scope.
class RdbmAccessLock {
 public:
  explicit RdbmAccessLock(RdbmPrivate& p) : mutex_(&p.access_lock) { pthread_mutex_lock(mutex_); }
  ~RdbmAccessLock() { pthread_mutex_unlock(mutex_); }
  RdbmAccessLock(const RdbmAccessLock&) = delete;
  RdbmAccessLock& operator=(const RdbmAccessLock&) = delete;

 private:
  pthread_mutex_t* mutex_;
};
