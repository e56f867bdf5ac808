#include "store_lock.h"
#include "secure_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <thread>

namespace lda::store {

namespace {

// The lock of the whole file, for F_OFD_*: l_pid must be 0.
struct flock whole_file(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return lock;
}

std::optional<pid_t> read_pid(int fd) {
  char text[32] = {};
  ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return std::nullopt;
  pid_t pid = 0;
  auto [end, error] = std::from_chars(text, text + got, pid);
  if (error != std::errc() || end == text || *end != '\n' || pid <= 0) return std::nullopt;
  return pid;
}

// Whether another open file holds the lock: F_OFD_GETLK answers F_UNLCK when ours could
// be taken.
bool held_elsewhere(int fd) {
  struct flock probe = whole_file(F_WRLCK);
  return ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

// The holder's pid. It writes the pid right after taking the lock, so an empty file is
// given a moment before the pid is reported unknown.
std::optional<pid_t> holder_pid(int fd) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (auto pid = read_pid(fd)) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

std::string holder_text(std::optional<pid_t> pid) {
  return pid ? "process " + std::to_string(*pid) : "another process";
}

std::string system_text(int error) { return std::string(strerror(error)); }

}  // namespace

std::string store_lock_path(const std::string& database_file) {
  const std::string suffix = ".db";
  if (database_file.size() > suffix.size() &&
      database_file.compare(database_file.size() - suffix.size(), suffix.size(), suffix) == 0)
    return database_file.substr(0, database_file.size() - suffix.size()) + ".lock";
  return database_file + ".lock";
}

StoreLock StoreLock::acquire(const std::string& database_file) {
  const std::string path = store_lock_path(database_file);
  // No O_CLOEXEC: the loader processes this program starts inherit the lock.
  auto fd = std::make_unique<UniqueFd>(::open(path.c_str(), O_RDWR | O_CREAT, 0600));
  if (fd->get() >= 0) lda::keep_folder_owner(path);
  if (fd->get() < 0) {
    int error = errno;
    throw StoreError(SQLITE_CANTOPEN,
                     "The lock file " + path + " cannot be opened: " + system_text(error));
  }
  struct flock lock = whole_file(F_WRLCK);
  if (::fcntl(fd->get(), F_OFD_SETLK, &lock) != 0) {
    int error = errno;
    if (error != EAGAIN && error != EACCES)
      throw StoreError(SQLITE_IOERR,
                       "The lock file " + path + " cannot be locked: " + system_text(error));
    auto holder = holder_pid(fd->get());
    throw StoreLockedError("The store database " + database_file + " is in use by " +
                               holder_text(holder) + " (lock file " + path + ")",
                           holder);
  }
  std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd->get(), 0) != 0 ||
      ::pwrite(fd->get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    int error = errno;
    throw StoreError(SQLITE_IOERR,
                     "The lock file " + path + " cannot be written: " + system_text(error));
  }
  return StoreLock(std::move(fd), path);
}

std::optional<pid_t> store_lock_holder(const std::string& database_file) {
  UniqueFd fd(::open(store_lock_path(database_file).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0 || !held_elsewhere(fd.get())) return std::nullopt;
  auto pid = holder_pid(fd.get());
  // Held, but by a holder that wrote no pid: still held, the pid is not known.
  return pid ? pid : std::optional<pid_t>(0);
}

void refuse_if_store_locked(const std::string& database_file, const std::string& what) {
  auto holder = store_lock_holder(database_file);
  if (!holder) return;
  auto pid = *holder > 0 ? holder : std::nullopt;
  throw StoreLockedError("The store database " + database_file + " is in use by " +
                             holder_text(pid) + " (lock file " + store_lock_path(database_file) +
                             "): " + what,
                         pid);
}

}  // namespace lda::store
