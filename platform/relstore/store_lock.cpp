#include "store_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "home.h"
#include "secure_file.h"
#include "unique_fd.h"

namespace lda::store {

namespace {

constexpr off_t kSlotSize = 64;
constexpr int kNameTries = 20;  // a holder names itself right after locking: 20 x 5 ms
constexpr auto kWatchPeriod = std::chrono::milliseconds(100);

// A range of the lock file, for F_OFD_*: l_pid must be 0.
struct flock range(short type, off_t start, off_t length) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  return lock;
}

short mode_type(LockMode mode) { return mode == LockMode::exclusive ? F_WRLCK : F_RDLCK; }
off_t slot_offset(int slot) { return kSlotSize * (slot + 1); }

// Whether another open file holds a lock on the range that excludes type.
bool held_elsewhere(int fd, short type, off_t start, off_t length) {
  struct flock probe = range(type, start, length);
  return ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

bool same_file(int fd, const std::string& path) {
  struct stat held {
  }, named{};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

std::optional<LockHolder> read_slot(int fd, int slot) {
  char text[kSlotSize + 1] = {};
  const ssize_t got = ::pread(fd, text, kSlotSize, slot_offset(slot));
  if (got <= 0) return std::nullopt;
  const char* end = text + got;
  LockHolder holder;
  auto [rest, error] = std::from_chars(text, end, holder.pid);
  if (error != std::errc() || holder.pid <= 0 || rest == end || *rest != ' ') return std::nullopt;
  const char* name_end = std::find(rest + 1, end, '\n');
  if (name_end == end) return std::nullopt;
  holder.program.assign(rest + 1, name_end);
  return holder;
}

// The holders whose slots are locked by other open files.
std::vector<LockHolder> named_holders(int fd) {
  std::vector<LockHolder> holders;
  for (int slot = 0; slot < kLockSlots; ++slot) {
    if (!held_elsewhere(fd, F_WRLCK, slot_offset(slot), kSlotSize)) continue;
    if (auto holder = read_slot(fd, slot)) holders.push_back(*holder);
  }
  return holders;
}

// The holders, given the moment a holder needs to name itself after locking.
std::vector<LockHolder> holders_of(int fd) {
  std::vector<LockHolder> holders;
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    holders = named_holders(fd);
    if (!holders.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return holders;
}

std::string system_text(int error) { return std::string(strerror(error)); }

std::string this_program() {
  std::string name = program_invocation_short_name;
  for (char& c : name)
    if (c == '\n' || c == ' ') c = '_';
  return name.substr(0, kSlotSize - 16);
}

// Names this process in a free slot; the slot's lock stays with the open file.
void take_slot(int fd, const std::string& path) {
  const std::string text = std::to_string(::getpid()) + " " + this_program() + "\n";
  const std::string padded = text + std::string(kSlotSize - text.size(), '\0');
  for (int slot = 0; slot < kLockSlots; ++slot) {
    struct flock lock = range(F_WRLCK, slot_offset(slot), kSlotSize);
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) continue;
    if (::pwrite(fd, padded.data(), padded.size(), slot_offset(slot)) !=
        static_cast<ssize_t>(padded.size())) {
      const int error = errno;
      throw StoreError(SQLITE_IOERR,
                       "The lock file " + path + " cannot be written: " + system_text(error));
    }
    return;
  }
  // More holders than slots: the lock is held all the same, this one just goes unnamed.
}

// A lock file is a regular file, never followed through a symbolic link (a root run would
// write its slot into the link's target) and never a FIFO (opening one waits for a
// writer). Opens path so (made when absent) with flags; a descriptor, or -1 and errno.
int open_lock_file(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// What a lock file that cannot be opened is: a symbolic link or some other kind of file
// stands in its place, or the system's reason.
std::string open_failure_text(const std::string& path, int error) {
  if (error == ELOOP || error == EINVAL || error == EISDIR)
    return "The lock file " + path +
           " is not a regular file (a symbolic link, a folder or a FIFO stands in its place); "
           "remove it";
  return "The lock file " + path + " cannot be opened: " + system_text(error);
}

// The mode lock of the file path names, taken on a descriptor of that very file. Returns
// the descriptor, or throws.
std::unique_ptr<UniqueFd> lock_path(const std::string& path, LockMode mode,
                                    const std::string& what) {
  for (;;) {
    // No O_CLOEXEC: the loader processes a holder starts inherit the lock.
    auto fd = std::make_unique<UniqueFd>(open_lock_file(path, O_RDWR | O_CREAT));
    if (fd->get() < 0)
      throw StoreError(SQLITE_CANTOPEN, open_failure_text(path, errno));
    lda::keep_folder_owner(path);  // a root run leaves the file to the home's owner
    struct flock lock = range(mode_type(mode), 0, 1);
    if (::fcntl(fd->get(), F_OFD_SETLK, &lock) != 0) {
      const int error = errno;
      if (error != EAGAIN && error != EACCES)
        throw StoreError(SQLITE_IOERR,
                         "The lock file " + path + " cannot be locked: " + system_text(error));
      auto holders = holders_of(fd->get());
      const std::string text =
          what + " is in use by " + holders_text(holders) + " (lock file " + path + ")";
      throw StoreLockedError(text, std::move(holders));
    }
    // A file removed or replaced between the open and the lock is nobody's lock.
    if (same_file(fd->get(), path)) {
      take_slot(fd->get(), path);
      return fd;
    }
  }
}

}  // namespace

// The held lock files (more than one once the first was removed from under its holder)
// and the thread that keeps the path's file locked.
struct StoreLock::State {
  std::string path;
  LockMode mode;
  std::string what;
  std::vector<std::unique_ptr<UniqueFd>> fds;  // the watcher adds to it
  int first_fd = -1;                           // fds' first, read without the mutex
  std::mutex mutex;
  std::condition_variable stop_wanted;
  bool stop = false;
  std::thread watcher;

  ~State() {
    if (!watcher.joinable()) return;
    {
      std::lock_guard<std::mutex> guard(mutex);
      stop = true;
    }
    stop_wanted.notify_all();
    watcher.join();
  }

  // A lock file removed (or replaced) while held would let the next taker make a new one
  // and go ahead: the path's file is locked again as soon as that is seen.
  void watch() {
    std::unique_lock<std::mutex> guard(mutex);
    while (!stop_wanted.wait_for(guard, kWatchPeriod, [this] { return stop; })) {
      if (same_file(fds.back()->get(), path)) continue;
      try {
        fds.push_back(lock_path(path, mode, what));
      } catch (const StoreError&) {
        // Another process took the new file first; it holds the lock from now on, and
        // its own refusals will not see this one. Nothing more can be done here.
        return;
      }
    }
  }
};

std::string store_lock_path(const std::string& database_file) {
  const std::string suffix = ".db";
  if (database_file.size() > suffix.size() &&
      database_file.compare(database_file.size() - suffix.size(), suffix.size(), suffix) == 0)
    return database_file.substr(0, database_file.size() - suffix.size()) + ".lock";
  return database_file + ".lock";
}

std::string holders_text(const std::vector<LockHolder>& holders) {
  std::vector<std::string> named;
  for (const LockHolder& holder : holders)
    if (holder.pid > 0) named.push_back(std::to_string(holder.pid) + " (" + holder.program + ")");
  if (named.empty()) return "another process";
  std::string text = named.size() == 1 ? "process " : "processes ";
  for (std::size_t i = 0; i < named.size(); ++i) text += (i > 0 ? ", " : "") + named[i];
  return text;
}

StoreLock StoreLock::acquire(const std::string& database_file, LockMode mode) {
  return acquire_file(store_lock_path(database_file), mode, "The store database " + database_file);
}

StoreLock StoreLock::acquire_file(const std::string& lock_file, LockMode mode,
                                  const std::string& what) {
  auto state = std::make_unique<State>();
  state->path = lock_file;
  state->mode = mode;
  state->what = what;
  state->fds.push_back(lock_path(lock_file, mode, what));
  state->first_fd = state->fds.front()->get();
  State* watched = state.get();
  state->watcher = std::thread([watched] { watched->watch(); });
  return StoreLock(std::move(state));
}

StoreLock::StoreLock(std::unique_ptr<State> state) : state_(std::move(state)) {}
StoreLock::StoreLock(StoreLock&&) noexcept = default;
StoreLock& StoreLock::operator=(StoreLock&&) noexcept = default;
StoreLock::~StoreLock() = default;

int StoreLock::fd() const { return state_->first_fd; }
const std::string& StoreLock::path() const { return state_->path; }

StoreLock lock_store_database(const std::string& database_file, LockMode mode) {
  StoreLock lock = StoreLock::acquire(database_file, mode);
  const std::string journal = restore_journal_path();
  bool pending = true;
  try {
    pending = !path_is_absent(journal);
  } catch (const std::system_error&) {
    // A journal that cannot be looked at may well be there.
  }
  if (pending)
    throw RestorePendingError("a restore of this home has not finished (" + journal +
                              "): run restoretask to finish it; the store database " +
                              database_file + " is left as it is");
  return lock;
}

bool store_database_absent(const std::string& database_file) {
  try {
    return path_is_absent(database_file);
  } catch (const std::system_error&) {
    return false;
  }
}

std::vector<LockHolder> store_lock_holders(const std::string& database_file) {
  UniqueFd fd(open_lock_file(store_lock_path(database_file), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0 || !held_elsewhere(fd.get(), F_WRLCK, 0, 1)) return {};
  auto holders = holders_of(fd.get());
  // Held, but by holders that named no one: still held, by someone unknown.
  if (holders.empty()) holders.push_back(LockHolder{});
  return holders;
}

std::optional<pid_t> store_lock_holder(const std::string& database_file) {
  const auto holders = store_lock_holders(database_file);
  if (holders.empty()) return std::nullopt;
  return holders.front().pid;
}

}  // namespace lda::store
