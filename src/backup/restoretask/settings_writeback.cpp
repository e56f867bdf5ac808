/*
 * Puts a backup copy of the configuration in place while keeping the database settings the caller
 * saved beforehand. The copy first goes to a stage file, where the configuration library searches
 * the back-end entries and replaces their attributes one entry at a time. Only a stage that was
 * fully written is renamed over the live file, under an exclusive lock. Each step reports through
 * the TaskOutput it is given and returns its own nonzero number, which the callers pass up
 * unchanged.
 */
#include "settings_writeback.h"

#include <fcntl.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "file_copy.h"
#include "secure_file.h"
#include "taskutil.h"

namespace lda::backup {

// Order matters: modify_entry walks indexes 0 to 3 and treats index 3 as the location. The closing
// null ends the list when it is passed to cfg_search_s.
const char* const kSettingAttributes[5] = {"zorvex-slapdDbInstance", "zorvex-slapdDbUserID",
                                           "zorvex-slapdDbUserPW", "zorvex-slapdDbLocation",
                                           nullptr};

EntrySettings::~EntrySettings() {
  for (auto& [name, value] : values) {
    // Writing through volatile keeps the compiler from dropping stores to memory that is about to
    // be freed. The declared destructor also suppresses the implicit move, so moving an entry
    // copies it and each object wipes its own strings.
    volatile char* p = value.data();
    for (std::size_t i = 0; i < value.size(); ++i) p[i] = 0;
  }
}

namespace {

// A handle that is unbound when it goes, unless released.
class Handle {
 public:
  Handle() : cfg_(cfg_init(nullptr, 0)) {}
  ~Handle() {
    if (cfg_ != nullptr) cfg_unbind(cfg_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  _CFG* get() const { return cfg_; }
  // Hands ownership to the caller and leaves null behind, so the destructor does not unbind a
  // second time.
  _CFG* release() {
    _CFG* cfg = cfg_;
    cfg_ = nullptr;
    return cfg;
  }

 private:
  _CFG* cfg_;
};

// Reads the error from cfg, so it must run while the handle is still bound. The result comes back
// unchanged, letting callers report and return in one statement.
int cfg_failure(_CFG* cfg, const char* call, TaskOutput& out, int result) {
  const int error = cfg_get_exterror(cfg);
  out.line(TaskutilMessage(39, call, Int2Str(error), static_cast<char*>(nullptr)));
  out.line(cfg_err2string(error));
  return result;
}

// The returned pointer refers into kept and lives only as long as that vector is unchanged. With
// duplicate DNs the first one wins.
const EntrySettings* kept_for(const std::vector<EntrySettings>& kept, const char* dn) {
  for (const EntrySettings& entry : kept) {
    if (dn != nullptr && strcasecmp(entry.dn.c_str(), dn) == 0) return &entry;
  }
  return nullptr;
}

// Whether entry has the location attribute (names compared exactly); -1 on failure.
int has_location(_CFG* cfg, _CFGMessage* entry, TaskOutput& out, int& result) {
  CFGAttributeCursor* cursor = nullptr;
  char* name = cfg_first_attribute(cfg, entry, &cursor);
  // Null means either no attributes or an error; only the handle's error number tells them apart.
  if (name == nullptr && cfg_get_errno(cfg) != 0) {
    result = cfg_failure(cfg, "cfg_first_attribute()", out, 25);
    return -1;
  }
  int found = 0;
  while (name != nullptr) {
    if (std::string(name) == "zorvex-slapdDbLocation") found = 1;
    cfg_memfree(name);
    name = cfg_next_attribute(cfg, entry, cursor);
    if (name == nullptr && cfg_get_errno(cfg) != 0) {
      cfg_ber_free(cursor);
      result = cfg_failure(cfg, "cfg_next_attribute()", out, 26);
      return -1;
    }
  }
  cfg_ber_free(cursor);
  return found;
}

int modify_entry(_CFG* cfg, _CFGMessage* entry, const EntrySettings& settings, TaskOutput& out) {
  int result = 0;
  const int location = has_location(cfg, entry, out, result);
  if (location < 0) return result;
  // The modifications point into values and settings, so both must outlive the cfg_modify_s call.
  std::vector<LDAPMod> mods;
  std::vector<std::vector<char*>> values;
  mods.reserve(4);
  values.reserve(4);
  for (int i = 0; i < 4; ++i) {
    const std::string name = kSettingAttributes[i];
    auto it = settings.values.find(name);
    // If instance, user and location were kept but no password, and the entry has no location,
    // indexes 2 and 3 are skipped and two replacements remain.
    if (it == settings.values.end() || (i == 3 && location == 0)) continue;
    values.push_back({const_cast<char*>(it->second.c_str()), nullptr});
    mods.push_back(LDAPMod{
        LDAP_MOD_REPLACE, const_cast<char*>(kSettingAttributes[i]), {values.back().data()}});
  }
  if (mods.empty()) return 0;
  std::vector<LDAPMod*> list;
  for (LDAPMod& mod : mods) list.push_back(&mod);
  list.push_back(nullptr);
  char* dn = cfg_get_dn(cfg, entry);
  const int rc = cfg_modify_s(cfg, dn, list.data());
  cfg_memfree(dn);
  return rc == 0 ? 0 : cfg_failure(cfg, "cfg_modify_s()", out, 27);
}

int write_entries(_CFG* cfg, _CFGMessage* chain, const std::vector<EntrySettings>& kept,
                  TaskOutput& out) {
  _CFGMessage* entry = cfg_first_entry(cfg, chain);
  if (entry == nullptr && cfg_get_errno(cfg) != 0) {
    return cfg_failure(cfg, "cfg_first_entry()", out, 23);
  }
  if (entry == nullptr) {
    out.line("slapd32.conf has no database information.");
    return 24;
  }
  while (entry != nullptr) {
    char* dn = cfg_get_dn(cfg, entry);
    const EntrySettings* settings = kept_for(kept, dn);
    // The DN can be freed here because the lookup result points into kept, not into this string.
    cfg_memfree(dn);
    if (settings != nullptr) {
      if (int rc = modify_entry(cfg, entry, *settings, out); rc != 0) return rc;
    }
    entry = cfg_next_entry(cfg, entry);
    if (entry == nullptr && cfg_get_errno(cfg) != 0) {
      return cfg_failure(cfg, "cfg_next_entry()", out, 28);
    }
  }
  return 0;
}

// Holds an exclusive advisory lock on path for its lifetime.
class FileLock {
 public:
  explicit FileLock(const std::string& path)
      : fd_(lda::open_regular_file(path, O_RDONLY | O_CREAT, 0644)) {
    // Blocks until another holder releases the lock, and retries when a signal interrupts the
    // wait.
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Resolving links gives every path to the same file one lock name: if a.conf links to /srv/b.conf,
// both yield /srv/b.conf.lock. When resolution fails, the path is used as given.
std::string lock_path(const std::string& config) {
  char* real = ::realpath(config.c_str(), nullptr);
  std::string base = real != nullptr ? real : config;
  std::free(real);
  return base + ".lock";
}

// A rename survives a crash reliably only once its directory is flushed. Errors are ignored here,
// as the new file is already in place.
void sync_directory_of(const std::string& path) {
  const std::string directory = std::filesystem::path(path).parent_path().string();
  const int fd =
      ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

int write_back_settings(const std::string& config_file, const std::vector<EntrySettings>& kept,
                        TaskOutput& out) {
  Handle handle;
  _CFG* cfg = handle.get();
  if (cfg == nullptr) {
    out.line(TaskutilMessage(38, "cfg_init()", "90", static_cast<char*>(nullptr)));
    out.line(cfg_err2string(90));
    return 20;
  }
  cfg_set_option(cfg, CFG_OPT_CONFIG_FILE, config_file.c_str());
  if (cfg_bind_s(cfg, nullptr, nullptr, LDAP_AUTH_SIMPLE) != 0) {
    return cfg_failure(cfg, "cfg_bind_s()", out, 21);
  }
  _CFGMessage* chain = nullptr;
  if (cfg_search_s(cfg, kBackendsBase, CFG_SCOPE_ONELEVEL, kBackendsFilter,
                   const_cast<char**>(kSettingAttributes), 0, &chain) != 0) {
    return cfg_failure(cfg, "cfg_search_s()", out, 22);
  }
  int rc = write_entries(cfg, chain, kept, out);
  cfg_msgfree(chain);
  if (rc != 0) return rc;
  // Unbinds explicitly to check the result; the earlier returns leave this to the destructor.
  if (cfg_unbind(handle.release()) != 0) {
    out.line(TaskutilMessage(39, "cfg_unbind()", "0", static_cast<char*>(nullptr)));
    return 29;
  }
  return 0;
}

int stage_configuration(const std::string& copy, const std::string& config,
                        const std::string& stage, const std::vector<EntrySettings>& kept,
                        TaskOutput& out) {
  struct stat st {};
  // The mask drops the file type bits, so 0100640 becomes 0640. Without an existing config the
  // stage is readable by its owner only.
  const mode_t mode = ::stat(config.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
  auto remove_stage = [&] {
    std::error_code ec;
    std::filesystem::remove(stage, ec);
    std::filesystem::remove(stage + ".lock", ec);
  };
  if (auto failure = copy_file(copy, stage, mode)) {
    remove_stage();
    out.system_error(failure->source ? copy : config, failure->error);
    return failure->source ? 16 : 17;
  }
  if (int rc = write_back_settings(stage, kept, out); rc != 0) {
    remove_stage();
    return rc;
  }
  std::error_code ec;
  std::filesystem::remove(stage + ".lock", ec);
  return 0;
}

int swap_in_configuration(const std::string& stage, const std::string& config, TaskOutput& out) {
  {
    // The inner block releases the lock before the directory is flushed.
    FileLock lock(lock_path(config));
    if (!lock.held()) {  // a link or FIFO planted at its name is refused, never followed
      out.system_error(lock_path(config), errno);
      return 17;
    }
    if (::rename(stage.c_str(), config.c_str()) != 0) {
      out.system_error(config, errno);
      return 17;
    }
  }
  sync_directory_of(config);
  return 0;
}

int restore_configuration(const std::string& copy, const std::string& config,
                          const std::vector<EntrySettings>& kept, TaskOutput& out) {
  const std::string stage = config + ".restore";
  int rc = stage_configuration(copy, config, stage, kept, out);
  if (rc == 0) rc = swap_in_configuration(stage, config, out);
  std::error_code ec;
  // After a successful rename nothing is left to remove; after a failed swap this deletes the
  // leftover stage.
  std::filesystem::remove(stage, ec);
  return rc;
}

}  // namespace lda::backup
