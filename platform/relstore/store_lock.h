// The lock every writer of a store database takes, and the one protocol of the home's
// other locks (the restore lock): whoever loads, restores, widens or serves a database
// holds it, so that no two of them change one database at once.
//
// The lock file is <database>.lock beside the database's <database>.db. Its byte 0 is the
// mode: a writer that must be alone (massload, restoretask, widcol) takes an exclusive
// lock on it, one that only needs the database to stay as it is while it works (serverhost,
// the managed server's start) a shared one; any number of shared holders go together. Each
// holder then takes one free slot of kLockSlots (64 bytes each, from byte 64) and writes
// "<pid> <program>\n" into it, so that a refusal names who holds the lock. Every lock is
// an open-file-description lock (fcntl F_OFD_SETLK): it belongs to the open file, not to
// the process, so a program started with the descriptor inherits it (massload's loader
// processes do) and it lasts until the last descriptor of that open file closes. The
// descriptor is opened without close-on-exec for that reason.
//
// The lock file must be a regular file: a symbolic link, a folder or a FIFO in its place is
// refused naming it, never followed or waited on.
// The lock is advisory: it guards against our own programs only, and it is never waited
// for. Nothing removes the lock file: the lock only holds while every taker locks the file
// the path names, so a lock taken on a file that has gone from the path (or been
// replaced) is let go and taken again on the path's file. A holder whose file is removed
// while it holds it takes the path's new file too: a thread of each StoreLock looks every
// 100 ms, so a taker that makes the new file within that moment of the removal still gets
// in (the removal is an administrator's mistake; this narrows it, it cannot close it).
// Threads: a StoreLock is used from one thread; its watcher touches only its own state.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store_connection.h"

namespace lda::store {

constexpr int kLockSlots = 64;

enum class LockMode { exclusive, shared };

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

// A held lock; released (for this process) when the object goes. Movable, not copyable.
class StoreLock {
 public:
  // Takes the lock of database_file at once in mode and names this process in a slot.
  // Throws StoreLockedError, naming the holders, when it is held in a mode that excludes
  // this one, and StoreError when the lock file cannot be made or locked.
  static StoreLock acquire(const std::string& database_file, LockMode mode = LockMode::exclusive);
  // The same on a lock file named directly (the home's restore lock); what is what the
  // refusal says is in use, as in "The restore of this home".
  static StoreLock acquire_file(const std::string& lock_file, LockMode mode,
                                const std::string& what);

  StoreLock(StoreLock&&) noexcept;
  StoreLock& operator=(StoreLock&&) noexcept;
  ~StoreLock();

  // The descriptor holding the lock; children started while it is open inherit the lock.
  int fd() const;
  const std::string& path() const;

  struct State;

 private:
  explicit StoreLock(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The home's restore journal exists (a refusal like the lock's, with no holder): a restore has
// begun to change the home and has not finished; its next run would replace whatever is written
// meanwhile.
class RestorePendingError : public StoreLockedError {
 public:
  explicit RestorePendingError(const std::string& text) : StoreLockedError(text, {}) {}
};

// What every writer but restoretask calls before it touches database_file: takes its lock
// in mode (StoreLock::acquire), then refuses, with RestorePendingError, while the home's
// restore journal exists. The journal is looked at once the lock is held: a restore
// writes its journal only while it holds the locks of the databases it restores.
StoreLock lock_store_database(const std::string& database_file, LockMode mode);

// Whether database_file is not there (and so has nothing a lock could guard): what a
// writer whose lock could not be taken for another reason than a holder asks before it
// goes on without one. A database that cannot be looked at counts as there.
bool store_database_absent(const std::string& database_file);

// Who holds the lock of database_file now (in any mode), or nothing when nobody does or
// there is no lock file. Throws nothing.
std::vector<LockHolder> store_lock_holders(const std::string& database_file);

// The first holder's pid (0 when none has named itself), or nothing when nobody holds the
// lock. Throws nothing.
std::optional<pid_t> store_lock_holder(const std::string& database_file);

}  // namespace lda::store
