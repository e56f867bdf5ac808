#include "store_lock.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "home.h"
#include "secure_file.h"
#include "unique_fd.h"

namespace lda::store {

namespace {

constexpr off_t kSlotSize = 64;  // a slot's name in the lock file
constexpr int kNameTries = 20;   // a holder names itself right after locking: 20 x 5 ms

// SQLite's unix locks on a database file: PENDING_BYTE (1 GiB), RESERVED_BYTE after it,
// then the 510 shared bytes. The store's lock stays clear of all of them.
constexpr off_t kSqliteLockFirst = 0x40000000;
constexpr off_t kSqliteLockBytes = 512;
constexpr off_t kDatabaseLockFirst = kSqliteLockFirst + 1024;
static_assert(kDatabaseLockFirst >= kSqliteLockFirst + kSqliteLockBytes);

// Where a lock's mode and slots lie in the file that holds them: the database file (one
// byte each, past SQLite's) or a lock file of its own (the mode byte 0, 64-byte slots that
// hold the names as well).
struct Layout {
  off_t mode = 0;
  off_t first_slot = kSlotSize;
  off_t slot_size = kSlotSize;

  off_t slot(int n) const { return first_slot + slot_size * n; }
  off_t end() const { return slot(kLockSlots); }
};

constexpr Layout kDatabaseLayout{kDatabaseLockFirst, kDatabaseLockFirst + 1, 1};
constexpr Layout kLockFileLayout{};

off_t name_offset(int slot) { return kSlotSize * (slot + 1); }

// A range of a file, for F_OFD_*: l_pid must be 0.
struct flock range(short type, off_t start, off_t length) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  return lock;
}

short mode_type(LockMode mode) { return mode == LockMode::exclusive ? F_WRLCK : F_RDLCK; }

// Whether another open file holds a lock on the range that excludes type.
bool held_elsewhere(int fd, short type, off_t start, off_t length) {
  struct flock probe = range(type, start, length);
  return ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

std::string system_text(int error) { return std::string(strerror(error)); }

// The descriptors of database files this process opened, none of which is ever closed: a
// close of any descriptor of a file drops every POSIX lock the process holds on it, and
// this process's SQLite connections hold theirs so. One descriptor per file serves the
// looks at who holds a lock; those of released locks are kept beside them.
struct KeptDescriptors {
  std::mutex mutex;
  std::map<std::pair<dev_t, ino_t>, int> lookers;
  std::vector<int> released;
};

KeptDescriptors& kept_descriptors() {
  static KeptDescriptors* kept = new KeptDescriptors;  // outlives every StoreLock
  return *kept;
}

// Keeps fd, a descriptor of a database file that holds no lock any more (and that no
// program started meanwhile shares, when reusable).
void keep_descriptor(int fd, bool reusable) {
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  KeptDescriptors& kept = kept_descriptors();
  std::lock_guard<std::mutex> guard(kept.mutex);
  struct stat st {};
  if (reusable && ::fstat(fd, &st) == 0 &&
      kept.lookers.emplace(std::make_pair(st.st_dev, st.st_ino), fd).second)
    return;
  kept.released.push_back(fd);
}

// A descriptor of the database file path names, to look at its locks with; -1 when there
// is no such regular file.
int looking_descriptor(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  KeptDescriptors& kept = kept_descriptors();
  std::lock_guard<std::mutex> guard(kept.mutex);
  const auto key = std::make_pair(st.st_dev, st.st_ino);
  if (auto found = kept.lookers.find(key); found != kept.lookers.end()) return found->second;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);  // no database file, so no lock of SQLite's on it either
    return -1;
  }
  kept.lookers.emplace(std::make_pair(opened.st_dev, opened.st_ino), fd);
  return fd;
}

// A lock file is a regular file, never followed through a symbolic link (a root run would
// write its slot into the link's target) and never a FIFO (opening one waits for a
// writer); one O_CREAT makes is the folder's owner's (lda::open_regular_file). A
// descriptor, or -1 and errno.
int open_lock_file(const std::string& path, int flags) {
  return lda::open_regular_file(path, flags, 0600);
}

// What a lock file that cannot be opened is: a symbolic link or some other kind of file
// stands in its place, or the system's reason.
std::string open_failure_text(const std::string& path, int error) {
  if (error == ELOOP || error == EINVAL || error == EISDIR || error == ENXIO || error == EMLINK)
    return "The lock file " + path +
           " is not a regular file (a symbolic link, a folder, a FIFO or a file with another "
           "name stands in its place); remove it";
  return "The lock file " + path + " cannot be opened: " + system_text(error);
}

std::optional<LockHolder> parse_name(const char* text, const char* end) {
  LockHolder holder;
  auto [rest, error] = std::from_chars(text, end, holder.pid);
  if (error != std::errc() || holder.pid <= 0 || rest == end || *rest != ' ') return std::nullopt;
  const char* name_end = std::find(rest + 1, end, '\n');
  if (name_end == end) return std::nullopt;
  holder.program.assign(rest + 1, name_end);
  return holder;
}

std::optional<LockHolder> read_name(int names_fd, int slot) {
  char text[kSlotSize + 1] = {};
  const ssize_t got = ::pread(names_fd, text, kSlotSize, name_offset(slot));
  if (got <= 0) return std::nullopt;
  auto holder = parse_name(text, text + got);
  // A name left by a holder that has gone names nobody.
  if (holder && ::kill(holder->pid, 0) != 0 && errno == ESRCH) return std::nullopt;
  return holder;
}

std::string read_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The processes whose open files of the file fd is open on lock slot_start (as their
// fdinfo shows; only those this user may look at): the holders of a slot whose name is
// gone, the programs a holder started included.
std::vector<LockHolder> holders_from_open_files(int fd, off_t slot_start) {
  std::vector<LockHolder> holders;
  struct stat held {};
  if (::fstat(fd, &held) != 0) return holders;
  std::unique_ptr<DIR, int (*)(DIR*)> processes(::opendir("/proc"), ::closedir);
  if (!processes) return holders;
  while (const dirent* process = ::readdir(processes.get())) {
    pid_t pid = 0;
    const char* name = process->d_name;
    const char* name_end = name + std::strlen(name);
    if (std::from_chars(name, name_end, pid).ptr != name_end || pid <= 0) continue;
    const std::string base = std::string("/proc/") + name;
    std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir((base + "/fd").c_str()), ::closedir);
    if (!fds) continue;
    bool holds = false;
    while (const dirent* entry = ::readdir(fds.get())) {
      if (entry->d_name[0] == '.') continue;
      struct stat st {};
      const std::string fd_path = base + "/fd/" + entry->d_name;
      if (::stat(fd_path.c_str(), &st) != 0 || st.st_dev != held.st_dev ||
          st.st_ino != held.st_ino)
        continue;
      std::ifstream info(base + "/fdinfo/" + entry->d_name);
      for (std::string line; !holds && std::getline(info, line);) {
        if (line.rfind("lock:", 0) != 0 || line.find("OFDLCK") == std::string::npos) continue;
        std::istringstream fields(line.substr(line.find("OFDLCK")));
        // The kernel merges a holder's neighbouring ranges of one type (an exclusive mode
        // byte and its slot): a range that covers the slot holds it.
        std::string kind, advisory, type, owner, file, end;
        long long start = -1;
        fields >> kind >> advisory >> type >> owner >> file >> start >> end;
        holds = start >= 0 && start <= slot_start &&
                (end == "EOF" || std::atoll(end.c_str()) >= slot_start);
      }
      if (holds) break;
    }
    if (holds) holders.push_back(LockHolder{pid, read_line(base + "/comm")});
  }
  return holders;
}

// The holders of the slots of fd's lock, named from names_path (or their open files).
std::vector<LockHolder> named_holders(int fd, const Layout& layout, const std::string& names_path,
                                      int names_fd) {
  std::vector<LockHolder> holders;
  UniqueFd own_names(names_fd < 0 ? open_lock_file(names_path, O_RDONLY | O_CLOEXEC) : -1);
  if (names_fd < 0) names_fd = own_names.get();
  for (int slot = 0; slot < kLockSlots; ++slot) {
    if (!held_elsewhere(fd, F_WRLCK, layout.slot(slot), layout.slot_size)) continue;
    std::optional<LockHolder> named = names_fd >= 0 ? read_name(names_fd, slot) : std::nullopt;
    if (named) {
      holders.push_back(*named);
      continue;
    }
    std::vector<LockHolder> found = holders_from_open_files(fd, layout.slot(slot));
    holders.insert(holders.end(), found.begin(), found.end());
  }
  return holders;
}

// The holders, given the moment a holder needs to name itself after locking.
std::vector<LockHolder> holders_of(int fd, const Layout& layout, const std::string& names_path,
                                   int names_fd) {
  std::vector<LockHolder> holders;
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    holders = named_holders(fd, layout, names_path, names_fd);
    if (!holders.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return holders;
}

std::string this_program() {
  std::string name = program_invocation_short_name;
  for (char& c : name)
    if (c == '\n' || c == ' ') c = '_';
  return name.substr(0, kSlotSize - 16);
}

// Takes a free slot of fd's lock; its number, or -1 when every slot is taken (the lock
// is held all the same, this holder just goes unnamed).
int take_slot(int fd, const Layout& layout) {
  for (int slot = 0; slot < kLockSlots; ++slot) {
    struct flock lock = range(F_WRLCK, layout.slot(slot), layout.slot_size);
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return slot;
  }
  return -1;
}

// Names this process in slot of the lock file names_fd is open on.
void write_name(int names_fd, int slot, const std::string& path) {
  const std::string text = std::to_string(::getpid()) + " " + this_program() + "\n";
  const std::string padded = text + std::string(kSlotSize - text.size(), '\0');
  if (::pwrite(names_fd, padded.data(), padded.size(), name_offset(slot)) !=
      static_cast<ssize_t>(padded.size())) {
    const int error = errno;
    throw StoreError(SQLITE_IOERR,
                     "The lock file " + path + " cannot be written: " + system_text(error));
  }
}

bool same_file(int fd, const std::string& path) {
  struct stat held {
  }, named{};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// A descriptor of database_file (made empty, mode 0600, when absent and make_absent is set;
// made tells). Throws NoDatabaseError when it is absent, StoreError when it is no regular
// file or cannot be opened.
int open_database_file(const std::string& database_file, bool make_absent, bool& made) {
  made = false;
  int fd = -1;
  if (make_absent) {
    fd = lda::open_regular_file(database_file, O_RDWR | O_CREAT | O_EXCL, 0600);
    made = fd >= 0;
    if (fd < 0 && errno != EEXIST)
      throw StoreError(SQLITE_CANTOPEN, "The store database " + database_file +
                                            " cannot be made: " + system_text(errno));
  }
  // A FIFO in its place is never waited on; a link is followed, as SQLite follows it, but
  // for root not one another user could have planted.
  if (fd < 0) fd = lda::open_for_root(database_file, O_RDWR | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT)
    throw NoDatabaseError("The store database " + database_file + " does not exist");
  if (fd < 0)
    throw StoreError(SQLITE_CANTOPEN, "The store database " + database_file +
                                          " cannot be opened to lock it: " + system_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);  // no database file, so no lock of SQLite's on it either
    throw StoreError(SQLITE_CANTOPEN,
                     "The store database " + database_file + " is not a regular file");
  }
  return fd;
}

}  // namespace

// A held lock: the descriptor of the file that holds it and where its bytes lie.
struct StoreLock::State {
  std::string path;  // the lock file, which names the holders
  int fd = -1;
  Layout layout;
  bool database = false;     // fd is open on a database file (and so never closed)
  bool inherited = false;    // programs started meanwhile may share fd
  std::string made_database;  // the database file this lock made, while it was empty

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  ~State() {
    if (fd < 0) return;
    // A database made only to be locked and never written goes as it came.
    struct stat st {};
    if (!made_database.empty() && ::fstat(fd, &st) == 0 && st.st_size == 0 &&
        same_file(fd, made_database))
      ::unlink(made_database.c_str());
    struct flock unlock = range(F_UNLCK, layout.mode, layout.end() - layout.mode);
    ::fcntl(fd, F_OFD_SETLK, &unlock);
    if (database)
      keep_descriptor(fd, !inherited);
    else
      ::close(fd);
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

StoreLock StoreLock::acquire(const std::string& database_file, LockMode mode, bool inherited,
                             bool make_absent) {
  auto state = std::make_unique<State>();
  state->path = store_lock_path(database_file);
  state->layout = kDatabaseLayout;
  state->database = true;
  bool made = false;
  state->fd = open_database_file(database_file, make_absent, made);
  struct flock lock = range(mode_type(mode), state->layout.mode, 1);
  if (::fcntl(state->fd, F_OFD_SETLK, &lock) != 0) {
    const int error = errno;
    if (error != EAGAIN && error != EACCES)
      throw StoreError(SQLITE_IOERR, "The store database " + database_file +
                                         " cannot be locked: " + system_text(error));
    auto holders = holders_of(state->fd, state->layout, state->path, -1);
    const std::string text = "The store database " + database_file + " is in use by " +
                             holders_text(holders) + " (lock file " + state->path + ")";
    throw StoreLockedError(text, std::move(holders));
  }
  if (made) state->made_database = database_file;
  UniqueFd names(open_lock_file(state->path, O_RDWR | O_CREAT | O_CLOEXEC));
  if (names.get() < 0) throw StoreError(SQLITE_CANTOPEN, open_failure_text(state->path, errno));
  if (const int slot = take_slot(state->fd, state->layout); slot >= 0)
    write_name(names.get(), slot, state->path);
  if (inherited) {
    ::fcntl(state->fd, F_SETFD, 0);
    state->inherited = true;
  }
  return StoreLock(std::move(state));
}

StoreLock StoreLock::acquire_file(const std::string& lock_file, LockMode mode,
                                  const std::string& what) {
  for (;;) {
    auto state = std::make_unique<State>();
    state->path = lock_file;
    state->layout = kLockFileLayout;
    state->fd = open_lock_file(lock_file, O_RDWR | O_CREAT | O_CLOEXEC);
    if (state->fd < 0) throw StoreError(SQLITE_CANTOPEN, open_failure_text(lock_file, errno));
    struct flock lock = range(mode_type(mode), 0, 1);
    if (::fcntl(state->fd, F_OFD_SETLK, &lock) != 0) {
      const int error = errno;
      if (error != EAGAIN && error != EACCES)
        throw StoreError(SQLITE_IOERR,
                         "The lock file " + lock_file + " cannot be locked: " + system_text(error));
      auto holders = holders_of(state->fd, state->layout, lock_file, state->fd);
      const std::string text =
          what + " is in use by " + holders_text(holders) + " (lock file " + lock_file + ")";
      throw StoreLockedError(text, std::move(holders));
    }
    // A file removed or replaced between the open and the lock is nobody's lock.
    if (!same_file(state->fd, lock_file)) continue;
    if (const int slot = take_slot(state->fd, state->layout); slot >= 0)
      write_name(state->fd, slot, lock_file);
    return StoreLock(std::move(state));
  }
}

StoreLock::StoreLock(std::unique_ptr<State> state) : state_(std::move(state)) {}
StoreLock::StoreLock(StoreLock&&) noexcept = default;
StoreLock& StoreLock::operator=(StoreLock&&) noexcept = default;
StoreLock::~StoreLock() = default;

int StoreLock::fd() const { return state_->fd; }
const std::string& StoreLock::path() const { return state_->path; }

namespace {

void refuse_while_restore_pending(const std::string& database_file) {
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
}

// The widening database_file holds unfinished, as its state table records it.
struct Widening {
  std::string table;
  long long new_length = 0;
  int phase = 0;  // the last phase that finished, of 8
};

// The widening database_file holds unfinished, if any; nothing as well when another program
// holds SQLite's lock on the whole file past a short wait (the writer's own open meets that
// lock and says so). Throws StoreError when the file cannot be read.
std::optional<Widening> unfinished_widening(const std::string& database_file) {
  sqlite3* raw = nullptr;
  const int opened =
      sqlite3_open_v2(database_file.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                      nullptr);
  std::unique_ptr<sqlite3, SqliteCloser> db(raw);
  const auto failure = [&](int rc) {
    return StoreError(rc, "The store database " + database_file +
                              " cannot be read to look for an unfinished widening: " +
                              (db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc)));
  };
  if (opened != SQLITE_OK) throw failure(opened);
  // Our own writers cannot change the state table while the caller holds the lock; another
  // program may hold SQLite's lock on the whole file, and the writer's own open meets it.
  sqlite3_busy_timeout(db.get(), kPromptBusyTimeoutMs);
  sqlite3_stmt* raw_find = nullptr;
  int rc = sqlite3_prepare_v2(db.get(),
                              "SELECT name FROM sqlite_master WHERE type = 'table' AND "
                              "upper(name) = ?1",
                              -1, &raw_find, nullptr);
  SqliteStatement find(raw_find);
  if ((rc & 0xff) == SQLITE_BUSY) return std::nullopt;
  if (rc != SQLITE_OK) throw failure(rc);
  sqlite3_bind_text(find.get(), 1, kWideningStateTable, -1, SQLITE_STATIC);
  rc = sqlite3_step(find.get());
  if (rc == SQLITE_DONE || (rc & 0xff) == SQLITE_BUSY) return std::nullopt;
  if (rc != SQLITE_ROW) throw failure(rc);
  const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(find.get(), 0));
  Widening widening;
  sqlite3_stmt* raw_row = nullptr;
  rc = sqlite3_prepare_v2(db.get(),
                          ("SELECT TBNAME, NEW_LENGTH, STATE FROM \"" + name + "\"").c_str(), -1,
                          &raw_row, nullptr);
  SqliteStatement row(raw_row);
  if (rc == SQLITE_OK && sqlite3_step(row.get()) == SQLITE_ROW) {
    const unsigned char* table = sqlite3_column_text(row.get(), 0);
    widening.table = table != nullptr ? reinterpret_cast<const char*>(table) : "";
    widening.new_length = sqlite3_column_int64(row.get(), 1);
    widening.phase = sqlite3_column_int(row.get(), 2);
  }
  return widening;
}

void refuse_while_widening(const std::string& database_file) {
  const std::optional<Widening> widening = unfinished_widening(database_file);
  if (!widening) return;
  std::string table = widening->table;
  std::transform(table.begin(), table.end(), table.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string text = "a widening of the table " + widening->table + " of the store database " +
                     database_file + " has not finished (widcol stopped after its phase " +
                     std::to_string(widening->phase) + " of 8";
  if (widening->phase == 4) text += "; the table is gone and WIDCOL_TMP_0000 holds its rows";
  if (widening->phase == 5) text += "; the table is empty and WIDCOL_TMP_0000 holds its rows";
  text += "): finish it with \"widcol -l " + std::to_string(widening->new_length) + " -t " +
          (table.empty() ? "<table>" : table) +
          " -e widcol.err\" (with the -f of the interrupted run, if it had one); nothing is "
          "written to the database until then";
  throw WideningPendingError(text);
}

}  // namespace

std::optional<StoreLock> lock_store_database(const std::string& database_file,
                                             StoreWriter writer) {
  const bool alone = writer != StoreWriter::backup && writer != StoreWriter::serve;
  std::optional<StoreLock> lock;
  try {
    lock.emplace(StoreLock::acquire(database_file, alone ? LockMode::exclusive : LockMode::shared,
                                    writer == StoreWriter::load, writer == StoreWriter::restore));
  } catch (const NoDatabaseError&) {
    // Nothing there for a lock to guard: the writer's own open says what is missing.
  }
  if (writer != StoreWriter::restore) refuse_while_restore_pending(database_file);
  if (lock && (writer == StoreWriter::load || writer == StoreWriter::drop ||
               writer == StoreWriter::serve))
    refuse_while_widening(database_file);
  return lock;
}

std::vector<LockHolder> store_lock_holders(const std::string& database_file) {
  const int fd = looking_descriptor(database_file);
  if (fd < 0 || !held_elsewhere(fd, F_WRLCK, kDatabaseLayout.mode, 1)) return {};
  auto holders = holders_of(fd, kDatabaseLayout, store_lock_path(database_file), -1);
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
