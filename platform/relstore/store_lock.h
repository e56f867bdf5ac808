// The lock every writer of a store database takes, and the one policy all of them follow
// (lock_store_database): whoever loads, restores, widens, serves, backs up or drops a
// database holds its lock, so that no two of them change one database at once.
//
// The lock is held on the database file itself, on a byte range SQLite never locks: its
// unix locks take the 512 bytes from 1 GiB (the pending, reserved and shared bytes of the
// lock-byte page), the store's lock the bytes from 1 GiB + 1 KiB. A database file is never
// replaced while it is in use (a restore writes into it, a drop unlinks it under the lock),
// so removing a file cannot let a second writer in, and nothing watches for that. The
// first byte is the mode: a writer that must be alone (massload, restoretask, widcol, the
// drop) takes an exclusive lock on it, one that only needs the database to stay as it is
// (serverhost, the managed server's start, backuptask) a shared one; any number of shared
// holders go together. Each holder then takes one of kLockSlots slot bytes after it and
// writes "<pid> <program>\n" into the same slot of <database>.lock (64 bytes each, from
// byte 64), so that a refusal names who holds the lock; a slot whose name is gone (the
// lock file removed) is named from the holders' open files where this user can see them.
//
// Every lock is an open-file-description lock (fcntl F_OFD_SETLK): it belongs to the open
// file, not to the process, so it conflicts between two descriptors of one process too,
// and SQLite closing its own descriptors of the file leaves it alone. A descriptor of a
// database file is never closed while the process runs (released locks are unlocked and
// the descriptor kept): closing any descriptor of a file drops every POSIX lock the process
// holds on it, and SQLite's connections hold theirs so. A load's lock is inherited by the
// programs it starts (massload's loader processes) and lasts until the last of them ends;
// every other holder's descriptor is closed on exec.
//
// The lock file must be a regular file: a symbolic link, a folder or a FIFO in its place is
// refused naming it, never followed or waited on. The lock is advisory: it guards against
// our own programs only, and it is never waited for.
// Threads: a StoreLock is used from one thread; no thread runs for it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store_connection.h"

namespace lda::store {

constexpr int kLockSlots = 64;

// The table an unfinished widening (widcol) keeps in the database it works on: from its
// first phase to its last, and only then.
inline constexpr const char* kWideningStateTable = "WIDCOL_STATE_0000";

enum class LockMode { exclusive, shared };

// Who takes a database's lock, which decides its mode and what else refuses it.
enum class StoreWriter {
  load,      // massload: alone; the loader processes it starts hold the lock with it
  widening,  // widcol: alone; goes on with the widening it left unfinished
  restore,   // restoretask: alone; makes an absent database to hold its lock; it is the one
             // that finishes a pending restore, and it replaces a database being widened
  drop,      // the console's drop of a database: alone
  backup,    // backuptask: beside servers; copies a database being widened as it stands
  serve,     // serverhost, the managed server's start: beside each other and backups
};

// One holder of a lock, as its slot names it (pid 0 and no program when the holder has
// not written its slot yet).
struct LockHolder {
  pid_t pid = 0;
  std::string program;
};

// <database>.lock for <database>.db (any other name gets ".lock" appended).
std::string store_lock_path(const std::string& database_file);

// "process 12 (massload)", "processes 12 (serverhost), 14 (serverhost)", or "another
// process" when none has named itself.
std::string holders_text(const std::vector<LockHolder>& holders);

// The lock is held by others in a mode that excludes the one asked for; holders() are
// those that named themselves, holder() the first one's pid.
class StoreLockedError : public StoreError {
 public:
  StoreLockedError(const std::string& text, std::vector<LockHolder> holders)
      : StoreError(SQLITE_BUSY, text), holders_(std::move(holders)) {}
  std::optional<pid_t> holder() const {
    for (const LockHolder& h : holders_)
      if (h.pid > 0) return h.pid;
    return std::nullopt;
  }
  const std::vector<LockHolder>& holders() const { return holders_; }

 private:
  std::vector<LockHolder> holders_;
};

// The home's restore journal exists (a refusal like the lock's, with no holder): a restore has
// begun to change the home and has not finished; its next run would replace whatever is written
// meanwhile.
class RestorePendingError : public StoreLockedError {
 public:
  explicit RestorePendingError(const std::string& text) : StoreLockedError(text, {}) {}
};

// The database holds a widening that has not finished (kWideningStateTable): the table being
// widened may be gone, its rows in widcol's temporary table; a write now would be lost or
// would keep widcol from finishing. The text names the widcol command that finishes it.
class WideningPendingError : public StoreLockedError {
 public:
  explicit WideningPendingError(const std::string& text) : StoreLockedError(text, {}) {}
};

// A held lock; released when the object goes. Movable, not copyable.
class StoreLock {
 public:
  // Takes the lock of database_file at once in mode and names this process in a slot.
  // Throws StoreLockedError, naming the holders, when it is held in a mode that excludes
  // this one; NoDatabaseError when database_file is not there (made, mode 0600, when
  // make_absent is set); StoreError when it or the lock file is no regular file or cannot
  // be opened or locked. Writers call lock_store_database, which adds the policy.
  static StoreLock acquire(const std::string& database_file, LockMode mode = LockMode::exclusive,
                           bool inherited = false, bool make_absent = false);
  // The same on a lock file named directly (the home's restore lock), which holds the mode
  // and the slots itself; what is what the refusal says is in use, as in "The restore of
  // this home".
  static StoreLock acquire_file(const std::string& lock_file, LockMode mode,
                                const std::string& what);

  StoreLock(StoreLock&&) noexcept;
  StoreLock& operator=(StoreLock&&) noexcept;
  ~StoreLock();

  // The descriptor holding the lock.
  int fd() const;
  // The lock file that names the holders.
  const std::string& path() const;

  struct State;

 private:
  explicit StoreLock(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// What every writer of a store database calls before it touches database_file, the one
// policy for all of them: takes its lock in writer's mode and keeps it to the end of the
// run; with a database that is not there, goes on without one (nothing is returned) unless
// the writer makes it (a restore, which gets the lock of the new empty file). Refuses, with
// RestorePendingError, while the home's restore journal exists (but a restore), and with
// WideningPendingError while the database holds an unfinished widening (a load, a drop, a
// server). Both are looked at once the lock is held: a restore writes its journal, and widcol
// its state, only while they hold the locks of the databases they change. Throws
// StoreLockedError naming the holders, and StoreError when the lock cannot be taken for
// another reason (the database file or the lock file no regular file, or not to be opened).
std::optional<StoreLock> lock_store_database(const std::string& database_file, StoreWriter writer);

// Who holds the lock of database_file now (in any mode), or nothing when nobody does or
// there is no database. Throws nothing.
std::vector<LockHolder> store_lock_holders(const std::string& database_file);

// The first holder's pid (0 when none has named itself), or nothing when nobody holds the
// lock. Throws nothing.
std::optional<pid_t> store_lock_holder(const std::string& database_file);

}  // namespace lda::store
