// auditlogger: the directory server's audit log plug-in. The server hands every audit event
// to the callback that audit_init registers; configuration events replace the plug-in's
// settings, text events and completed operations become records appended to the audit log.
//
// Each record is built whole in memory and appended with write(2) under an open-file-
// description lock on the whole file, so records of threads and processes never interleave;
// a record the disk has no room for is taken back whole.
// Fields are written on one line each: a line break inside a field is written as \0A (\0D
// for a carriage return), and values of password attributes as xxxx.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "audit_format.h"
#include "dirclient_codes.h"
#include "ldtr.h"
#include "secure_file.h"
#include "srvplugapi.h"
#include "utilcore_server.h"

namespace {

constexpr uint32_t kInitId = 0x0F030100;
constexpr uint32_t kCallbackId = 0x0F030200;
constexpr uint32_t kWriterId = 0x0F030300;

// Results of the writing steps.
constexpr int kWriteFailed = -94;
constexpr int kOpenFailed = -95;
constexpr int kNoPath = -96;
constexpr int kNotAudited = -97;
constexpr int kInvalidCode = -98;
constexpr int kNoMemory = -99;

// One configuration as a record reads it: switches and its own copy of the path. A record
// holds its snapshot until it is written, so a path is freed only when no record uses it.
struct Snapshot {
  AuditConfig switches{};
  bool has_path = false;
  std::string path;
  std::string full_path;  // path below the installation home, when that could be made
};

// Reports a condition to the server's message log once per path, until a success clears it.
class Latch {
 public:
  void report(const std::string& path, int message) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (set_ && path_ == path) return;
      set_ = true;
      path_ = path;
    }
    slapi_printmessage(0, 2, message, path.c_str());
  }
  // Every successful record clears: one that finds nothing reported takes no lock.
  void clear() {
    if (!set_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = false;
    path_.clear();
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> set_{false};
  std::string path_;
};

struct State {
  std::mutex config_mutex;  // guards current only for the pointer swap and copy
  std::shared_ptr<const Snapshot> current = std::make_shared<const Snapshot>();
  std::atomic<unsigned long> generation{0};  // how many times current was replaced
  // Threads of this process take turns here before they take the file lock: the lock
  // still keeps other processes' records apart, while this process's writers queue on a
  // cheap in-process lock instead of all waiting in, and being woken by, the kernel's.
  std::mutex append_mutex;
  Latch open_failed;  // message 117
  Latch disk_full;    // message 118
};

State& state() {
  static State* instance = new State;  // lives as long as the loaded library's callers
  return *instance;
}

// The configuration a record is built and written under, valid until this thread's next
// call. Each thread keeps the snapshot it took last and takes the current one again only
// after a configuration event replaced it, so writing threads share no lock or count here.
const Snapshot& current_config() {
  struct Held {
    unsigned long generation = 0;
    std::shared_ptr<const Snapshot> snapshot;
  };
  thread_local Held held;
  if (!held.snapshot || held.generation != state().generation.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(state().config_mutex);
    held.snapshot = state().current;
    held.generation = state().generation.load(std::memory_order_relaxed);
  }
  return *held.snapshot;
}

void set_config(const AuditConfig* config) {
  auto next = std::make_shared<Snapshot>();
  next->switches = *config;
  next->switches.logPath = nullptr;
  if (config->logPath != nullptr) {
    next->has_path = true;
    next->path = config->logPath;
    // The home does not move while the server runs: the file's full name is made once
    // for every record this configuration writes.
    if (next->path.starts_with('/')) {
      std::unique_ptr<char, decltype(&free)> full(get_fullname(next->path.c_str(), nullptr), &free);
      if (full != nullptr) next->full_path = full.get();
    } else {
      next->full_path = next->path;
    }
  }
  std::lock_guard<std::mutex> lock(state().config_mutex);
  state().current = std::move(next);
  state().generation.fetch_add(1, std::memory_order_release);
}

// Writes the whole record: 0, or the errno of the failure with *written the bytes that did
// reach the file before it.
int write_whole(int fd, const std::string& record, size_t* written) {
  size_t& done = *written;
  done = 0;
  while (done < record.size()) {
    const ssize_t n = ::write(fd, record.data() + done, record.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? EIO : errno;
    done += static_cast<size_t>(n);
  }
  return 0;
}

bool lock_whole_file(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  while (::fcntl(fd, F_OFD_SETLKW, &lock) != 0)
    if (errno != EINTR) return false;
  return true;
}

// Appends the record under the file lock: 0, or the errno of the failure. A write that
// fails partway (a full disk) is cut back by what it wrote: under the lock nothing else
// was appended, so the log holds only whole records and the next one starts on a line of
// its own.
int append_whole(int fd, const std::string& record) {
  size_t written = 0;
  const int error = write_whole(fd, record, &written);
  if (error == 0 || written == 0) return error;
  struct stat now {};
  if (::fstat(fd, &now) == 0 && now.st_size >= static_cast<off_t>(written))
    while (::ftruncate(fd, now.st_size - static_cast<off_t>(written)) != 0 && errno == EINTR) {
    }
  return error;
}

// Appends one record to the snapshot's log file: its length, or -94, -95, -96.
int write_record(const Snapshot& config, const std::string& record) {
  ldtr_function_scope<kWriterId> scope;
  LDTR_ENTRY(scope);
  if (!config.has_path) {
    LDTR_SCOPE_DEBUG(scope, LDTR_LEVEL_ERROR, "Audit log file is not specified!\n");
    return scope.set_rc(kNoPath);
  }
  std::string made;  // when the configuration could not make the full name, made here
  if (config.full_path.empty() && config.path.starts_with('/')) {
    std::unique_ptr<char, decltype(&free)> full(get_fullname(config.path.c_str(), nullptr), &free);
    if (full == nullptr) return scope.set_rc(kNoMemory);
    made = full.get();
  }
  const std::string& path = made.empty() ? config.full_path : made;  // "" for an empty name
  // The log is there but for the first record: only a log this call made is given its
  // folder's owner, so that a record costs no more than its open, lock, write and close.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
      lda::keep_folder_owner(path);
    else if (errno == EEXIST)
      fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (fd < 0) {
    LDTR_SCOPE_DEBUG(scope, LDTR_LEVEL_ERROR, "Could not open audit log file %s, errno = %d!\n",
                     path.c_str(), errno);
    state().open_failed.report(path, 117);
    return scope.set_rc(kOpenFailed);
  }
  state().open_failed.clear();

  int error = 0;
  {
    std::lock_guard<std::mutex> turn(state().append_mutex);
    if (!lock_whole_file(fd, F_WRLCK)) error = errno;
    if (error == 0) error = append_whole(fd, record);
    if (!lock_whole_file(fd, F_UNLCK) && error == 0) error = errno;
  }
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    LDTR_SCOPE_DEBUG(scope, LDTR_LEVEL_ERROR, "Could not log an audit entry, errno = %d\n", error);
    if (error == ENOSPC || error == EDQUOT)
      state().disk_full.report(path, 118);
    else
      state().disk_full.clear();
    return scope.set_rc(kWriteFailed);
  }
  state().disk_full.clear();
  return scope.set_rc(static_cast<int>(record.size()));
}

int process_text(const AuditTextRecord* record) {
  const Snapshot& config = current_config();
  if (config.switches.auditOn != 1 && record->kind != 0 && record->kind != 1) return kNotAudited;
  std::string line;
  if (!lda_audit_text_line(record, &line)) return kNoMemory;
  return write_record(config, line);
}

int process_record(const AuditRecord* record) {
  const Snapshot& config = current_config();
  std::string text;
  const int built = lda_audit_record_text(&config.switches, record, &text);
  if (built != 1) return built;  // 0 (switch off), -97, -98, -99
  return write_record(config, text);
}

int audit_callback(Slapi_PBlock* pb) noexcept try {
  ldtr_function_scope<kCallbackId> scope(reinterpret_cast<uintptr_t>(pb));
  LDTR_ENTRY(scope);
  Slapi_AuditData* data = nullptr;
  if (slapi_pblock_get(pb, SLAPI_AUDIT_DATA, &data) != 0 || data == nullptr) {
    LDTR_SCOPE_DEBUG(scope, LDTR_LEVEL_ERROR,
                     "Could not get audit data using slapi_pblock_get()!\n");
    return 0;
  }
  int result = 0;
  switch (data->type) {
    case SLAPI_AUDIT_CONFIG:
      if (data->payload != nullptr) set_config(static_cast<const AuditConfig*>(data->payload));
      return 0;
    case SLAPI_AUDIT_TEXT:
      if (data->payload != nullptr)
        result = process_text(static_cast<AuditTextRecord*>(data->payload));
      break;
    case SLAPI_AUDIT_OPERATION:
      if (data->payload != nullptr)
        result = process_record(static_cast<AuditRecord*>(data->payload));
      break;
    default:
      LDTR_SCOPE_DEBUG(scope, LDTR_LEVEL_ERROR, "Invalid audit data received (type = %d)!\n",
                       data->type);
      return 0;
  }
  if (result < 1)
    LDTR_SCOPE_DEBUG(scope, LDTR_LEVEL_PLUGIN,
                     "audit_process_record: length of data processed is %d.\n", result);
  return 0;
} catch (...) {
  return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int audit_init(Slapi_PBlock* pb) noexcept try {
  ldtr_main_scope<kInitId> scope(reinterpret_cast<uintptr_t>(pb));
  LDTR_MAIN_ENTRY(scope, "pb=0x%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pb)));
  state();
  if (slapi_pblock_set(pb, SLAPI_AUDIT_FN, reinterpret_cast<void*>(&audit_callback)) != 0) {
    LDTR_SCOPE_DEBUG(scope, LDTR_LEVEL_ERROR,
                     "Could not set audit function using slapi_pblock_set()!\n");
    return scope.set_rc(80);
  }
  AuditConfig cleared{};
  set_config(&cleared);
  return scope.set_rc(0);
} catch (...) {
  return 80;
}
