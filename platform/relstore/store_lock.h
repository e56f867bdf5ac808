// The load lock of a store database: whoever loads, replaces or serves a database holds
// it, so that two of them never work on one database at once.
//
// The lock file is <database>.lock beside the database's <database>.db. It holds the
// holder's pid as decimal text and a newline; the lock itself is an open-file-description
// write lock (fcntl F_OFD_SETLK) on the whole file. Such a lock belongs to the open file,
// not to the process: a program started with the descriptor inherits the lock (massload's
// loader processes do), and it lasts until the last descriptor of that open file closes,
// so a holder killed while its children still work keeps the database locked. The
// descriptor is opened without close-on-exec for that reason.
//
// The lock is advisory: it guards against our own programs only, and it is never waited
// for. The file stays when the lock is released; only the lock tells whether it is held,
// the text only who took it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "store_connection.h"
#include "unique_fd.h"

namespace lda::store {

// <database>.lock for <database>.db (any other name gets ".lock" appended).
std::string store_lock_path(const std::string& database_file);

// The lock is held by another open file; holder() is the pid its lock file names (none
// when the holder has not written it yet).
class StoreLockedError : public StoreError {
 public:
  StoreLockedError(const std::string& text, std::optional<pid_t> holder)
      : StoreError(SQLITE_BUSY, text), holder_(holder) {}
  std::optional<pid_t> holder() const { return holder_; }

 private:
  std::optional<pid_t> holder_;
};

// A held load lock; released (for this process) when the object goes.
class StoreLock {
 public:
  // Takes the lock of database_file at once and writes this process's pid into the lock
  // file. Throws StoreLockedError, naming the holder's pid, when it is held, and
  // StoreError when the lock file cannot be made or locked.
  static StoreLock acquire(const std::string& database_file);

  StoreLock(StoreLock&&) = default;
  StoreLock& operator=(StoreLock&&) = default;

  // The descriptor holding the lock; children started while it is open inherit the lock.
  int fd() const { return fd_->get(); }
  const std::string& path() const { return path_; }

 private:
  StoreLock(std::unique_ptr<UniqueFd> fd, std::string path)
      : fd_(std::move(fd)), path_(std::move(path)) {}
  std::unique_ptr<UniqueFd> fd_;
  std::string path_;
};

// The pid named by the lock file of database_file while its lock is held (0 when the
// holder has written none), or nothing when nobody holds it or there is no lock file.
// Throws nothing.
std::optional<pid_t> store_lock_holder(const std::string& database_file);

// Throws StoreLockedError when the lock of database_file is held, with a message naming
// the database and the holder's pid; what is refused is said by the caller's text, as in
// "cannot restore". Takes no lock.
void refuse_if_store_locked(const std::string& database_file, const std::string& what);

}  // namespace lda::store
