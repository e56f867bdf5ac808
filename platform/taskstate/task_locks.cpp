/*
 * Serialises work on task records with advisory file locks: a tasks lock for the etc directory and
 * a run lock for each task. Nested TasksLock scopes share one descriptor and count their depth,
 * and the last one out closes it. A run lock belongs to whoever holds the descriptor returned.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "taskstate.h"

namespace lda::taskstate {

namespace {

// The process's one tasks lock.
struct HeldLock {
  int fd = -1;
  int depth = 0;
  unsigned generation = 0;  // release_all makes older scopes let go of nothing
};

HeldLock& held() {
  static HeldLock lock;
  return lock;
}

int open_lock_file(const std::string& path, int extraFlags) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | extraFlags, 0600);
}

}  // namespace

std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

TasksLock::TasksLock(const std::string& etcDirectory) {
  HeldLock& lock = held();
  // Only the outermost scope locks; flock on a second open of the file would wait for this
  // process's own lock.
  if (lock.depth == 0) {
    const int fd = open_lock_file(etcDirectory + "/tasks.lock", O_CLOEXEC);
    if (fd < 0) return;  // without the file the work goes on unlocked, as before
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    lock.fd = fd;
  }
  ++lock.depth;
  generation_ = lock.generation;
  counted_ = true;
}

TasksLock::~TasksLock() {
  HeldLock& lock = held();
  if (!counted_ || generation_ != lock.generation || lock.depth == 0) return;
  if (--lock.depth == 0 && lock.fd >= 0) {
    ::close(lock.fd);
    lock.fd = -1;
  }
}

void TasksLock::release_all() {
  HeldLock& lock = held();
  if (lock.fd >= 0) ::close(lock.fd);
  lock.fd = -1;
  lock.depth = 0;
  // A scope from before this call now sees another generation, so its destructor leaves alone a
  // lock taken since.
  ++lock.generation;
}

std::string run_lock_path(const std::string& statusFile) {
  std::string path = statusFile;
  // backup.tsk gives backup.run; a name without that ending just gets .run added.
  if (path.size() > 4 && path.compare(path.size() - 4, 4, ".tsk") == 0) path.resize(path.size() - 4);
  return path + ".run";
}

int take_run_lock(const std::string& statusFile) {
  // Opened without O_CLOEXEC, so the descriptor and its lock can pass to a program started by
  // exec.
  const int fd = open_lock_file(run_lock_path(statusFile), 0);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool run_lock_free(const std::string& statusFile) {
  const int fd = open_lock_file(run_lock_path(statusFile), O_CLOEXEC);
  if (fd < 0) return false;
  // The probe holds the lock for a moment and gives it back by closing. A file that cannot be
  // opened counts as not free.
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

}  // namespace lda::taskstate
