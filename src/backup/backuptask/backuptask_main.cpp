// backuptask: backs up every store database the server configuration names, the schema
// files and the configuration file into a backup directory, with the control file that
// restoretask follows. One line per step on the output; the exit code names the failing
// step.
#include <strings.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <system_error>

#include "confkit.h"
#include "control_file.h"
#include "file_copy.h"
#include "home.h"
#include "quarn.h"
#include "secure_file.h"
#include "srvadmin.h"
#include "store_fault.h"
#include "store_lock.h"
#include "task_output.h"
#include "taskutil.h"

namespace {

using lda::backup::TaskOutput;

constexpr const char* kUsage = "Usage: backuptask -d directory [-w file]";
constexpr const char* kHelp =
    "Backs up the store's databases, the schema files and the configuration file into\n"
    "directory, which must exist, with the control file dbback.dat that restoretask\n"
    "follows.\n"
    "  -d directory  the backup folder (made beforehand)\n"
    "  -w file       write the step messages to file (default: standard output)\n";
constexpr const char* kNoDatabases = "slapd32.conf has no database information.";
constexpr int kBackupTries = 5;

// Test fault "backuptask.kill=<point>" (QUARN_FAULTS): the process kills itself with
// SIGKILL at the point: 100 + N after image N, 200 + N after copy N (schema files, then
// the configuration file), 300 before the commit (the control file not yet marked
// complete), 301 inside it (marked, copies renamed, the control file not yet).
void kill_point(long point) {
  static const long armed = lda::store::injected_fault("backuptask.kill").value_or(-1);
  if (armed == point) ::raise(SIGKILL);
}

struct Settings {
  std::string instance, name, user, password;
};

// What this run made, removed again when it fails.
struct Run {
  std::string directory;
  TaskOutput out;
  _CFG* cfg = nullptr;
  std::vector<std::string> images;
  std::vector<std::string> copies;
  std::string control;  // the pending control file's content
  bool control_created = false;
  lda::UniqueFd control_file;  // the pending control file, open for appending
  int copy_count = 0;
  // The store lock of each database backed up, shared, to the end of the run: a load,
  // widening or restore under way would leave an image of a store half changed.
  std::map<std::string, lda::store::StoreLock> store_locks;

  Run() = default;
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run() {
    if (cfg != nullptr) cfg_unbind(cfg);  // a run that ended early
  }

  int fail(int code) {
    if (!images.empty() || control_created || !copies.empty()) {
      lda::backup::discard_backup(directory, copies, images);
    }
    return code;
  }
  void cfg_error(const char* call) {
    out.line(TaskutilMessage(39, call, Int2Str(cfg_get_exterror(cfg)), static_cast<char*>(nullptr)));
  }
};

void wipe(std::string& secret) {
  volatile char* p = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

// The first value of each database attribute of entry, into settings.
int read_settings(Run& run, _CFGMessage* entry, Settings& settings) {
  CFGAttributeCursor* cursor = nullptr;
  char* name = cfg_first_attribute(run.cfg, entry, &cursor);
  if (name == nullptr && cfg_get_errno(run.cfg) != 0) {
    run.cfg_error("cfg_first_attribute()");
    return 11;
  }
  int result = 0;
  while (name != nullptr && result == 0) {
    char** values = cfg_get_values(run.cfg, entry, name);
    if (values == nullptr) {
      run.cfg_error("cfg_get_values()");
      result = 12;
    } else if (values[0] != nullptr) {
      if (strcasecmp(name, "zorvex-slapddbinstance") == 0) settings.instance = values[0];
      if (strcasecmp(name, "zorvex-slapddbname") == 0) settings.name = values[0];
      if (strcasecmp(name, "zorvex-slapddbuserid") == 0) settings.user = values[0];
      if (strcasecmp(name, "zorvex-slapddbuserpw") == 0) settings.password = values[0];
    }
    cfg_value_free(values);
    cfg_memfree(name);
    if (result != 0) break;
    name = cfg_next_attribute(run.cfg, entry, cursor);
    if (name == nullptr && cfg_get_errno(run.cfg) != 0) {
      run.cfg_error("cfg_next_attribute()");
      result = 13;
    }
  }
  cfg_memfree(name);
  cfg_ber_free(cursor);
  return result;
}

int connect_store(Run& run, const Settings& settings) {
  if (!lda::backup::start_database_manager(run.out)) return 16;
  run.out.line(TaskutilMessage(17, settings.name.c_str(), static_cast<char*>(nullptr)));
  return lda::backup::attach_and_force(run.out, settings.instance, settings.user,
                                       settings.password)
             ? 0
             : 16;
}

// Appends text to the pending control file, synced: 0 or the error number. The file is made
// new with the first text and renamed into place (whatever was planted under its name in
// the backup folder is replaced, never written through); later text goes to it by
// descriptor.
int write_control(Run& run, const std::string& text) {
  run.control += text;
  try {
    if (!run.control_created) {
      lda::NewFile file(lda::backup::pending_control_path(run.directory), 0600);
      file.write(text);
      run.control_file = file.commit();
      run.control_created = true;
      return 0;
    }
    std::string_view left = text;
    while (!left.empty()) {
      const ssize_t n = ::write(run.control_file.get(), left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    return ::fsync(run.control_file.get()) == 0 ? 0 : errno;
  } catch (const std::system_error& e) {
    return e.code().value();
  }
}

// Takes the database's store lock, shared (lda::store::lock_store_database): refused
// while a load, a widening or a restore holds it, or a restore of the home is pending.
// Returns 0, or 17 after the line naming the holder.
int lock_database(Run& run, const Settings& settings) {
  std::string path;
  try {
    path = lda::store::database_path(
        settings.instance.empty() ? lda::store::current_instance() : settings.instance,
        settings.name);
    if (run.store_locks.count(path) > 0) return 0;
    if (auto lock = lda::store::lock_store_database(path, lda::store::StoreWriter::backup))
      run.store_locks.emplace(path, std::move(*lock));
  } catch (const lda::store::StoreError& e) {
    // A name the store refuses: its backup says what is wrong.
    if (path.empty()) return 0;
    run.out.line(std::string(e.what()) + "; nothing was backed up.");
    return 17;
  }
  return 0;
}

int backup_database(Run& run, const Settings& settings) {
  if (int rc = connect_store(run, settings); rc != 0) return rc;
  if (int rc = lock_database(run, settings); rc != 0) return rc;
  quarn_status status{};
  char timestamp[QUARN_TIMESTAMP_SIZE] = "";
  int64_t size = 0;
  int rc = 0;
  {
    lda::backup::ProgressReporter progress(run.out, settings.name, "backed up");
    for (int attempt = 1; attempt <= kBackupTries; ++attempt) {
      rc = quarn_backup(settings.name.c_str(), settings.user.c_str(), settings.password.c_str(),
                        run.directory.c_str(), timestamp, &size, &status);
      if (rc != QUARN_IN_USE || attempt == kBackupTries) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (rc < 0 || rc == QUARN_DEVICE_FULL) {
    run.out.line(TaskutilMessage(19, Int2Str(rc), settings.name.c_str(), static_cast<char*>(nullptr)));
    run.out.quarn_text(status);
    return 17;
  }
  run.images.push_back(lda::backup::image_path(run.directory, settings.name, timestamp));
  kill_point(100 + static_cast<long>(run.images.size()));
  if (rc > 0) run.out.quarn_text(status);
  const std::string path = lda::backup::pending_control_path(run.directory);
  if (!run.control_created) {
    if (int error = write_control(run, lda::backup::control_header(run.directory)); error != 0) {
      run.out.system_error(path, error);
      return 18;
    }
  }
  if (int error = write_control(run, lda::backup::database_record(settings.name, timestamp, size));
      error != 0) {
    run.out.system_error(path, error);
    return 18;
  }
  run.out.line(TaskutilMessage(18, settings.name.c_str(), static_cast<char*>(nullptr)));
  return 0;
}

int backup_databases(Run& run) {
  static const char* attrs[] = {"zorvex-slapdDbInstance", "zorvex-slapdDbName",
                                "zorvex-slapdDbUserId", "zorvex-slapdDbUserPW", nullptr};
  _CFGMessage* result = nullptr;
  if (cfg_search_s(run.cfg, "cn=Configuration", CFG_SCOPE_SUBTREE, "zorvex-slapdDbName=*",
                   const_cast<char**>(attrs), 0, &result) != 0) {
    run.cfg_error("cfg_search_s()");
    return 8;
  }
  _CFGMessage* entry = cfg_first_entry(run.cfg, result);
  int rc = 0;
  if (entry == nullptr && cfg_get_errno(run.cfg) != 0) {
    run.cfg_error("cfg_first_entry()");
    rc = 9;
  } else if (entry == nullptr) {
    run.out.line(kNoDatabases);
    rc = 10;
  }
  for (bool first = true; entry != nullptr && rc == 0; first = false) {
    Settings settings;
    rc = read_settings(run, entry, settings);
    if (rc == 0 && first && ::setenv("QUARNINSTANCE", settings.instance.c_str(), 1) != 0) {
      run.out.system_error("putenv()", errno);
      rc = 14;
    }
    const char* current = std::getenv("QUARNINSTANCE");
    if (rc == 0 && strcasecmp(settings.instance.c_str(), current ? current : "") != 0) {
      run.out.line(TaskutilMessage(38, "slapd32.conf", settings.instance.c_str(),
                                   static_cast<char*>(nullptr)));
      rc = 15;
    }
    if (rc == 0) rc = backup_database(run, settings);
    wipe(settings.password);
    if (rc != 0) break;
    entry = cfg_next_entry(run.cfg, entry);
    if (entry == nullptr && cfg_get_errno(run.cfg) != 0) {
      run.cfg_error("cfg_next_entry()");
      rc = 19;
    }
  }
  cfg_msgfree(result);
  return rc;
}

// Copies source to "<copy>.new"; failures give the source's or the copy's exit.
int copy_into_backup(Run& run, const std::string& source, const std::string& copy,
                     std::optional<mode_t> mode, int source_exit, int copy_exit) {
  run.copies.push_back(copy);
  if (auto failure = lda::backup::copy_file(source, copy + lda::backup::kPendingSuffix, mode)) {
    run.out.system_error(failure->source ? source : copy, failure->error);
    return failure->source ? source_exit : copy_exit;
  }
  kill_point(200 + ++run.copy_count);
  return 0;
}

// A schema value: "/" or "\" at its start names a file below the installation directory.
std::string schema_source(std::string value, const std::string& install_path) {
  if (!value.empty() && value[0] == '\\') value[0] = '/';
  if (!value.empty() && value[0] == '/') return lda::resolve_home_path(value, install_path);
  return value;
}

int backup_schema_values(Run& run, _CFGMessage* entry, const std::string& install_path,
                         int& count) {
  CFGAttributeCursor* cursor = nullptr;
  char* name = cfg_first_attribute(run.cfg, entry, &cursor);
  int rc = 0;
  if (name == nullptr && cfg_get_errno(run.cfg) != 0) {
    run.cfg_error("cfg_first_attribute()");
    rc = 24;
  }
  while (name != nullptr && rc == 0) {
    char** values = cfg_get_values(run.cfg, entry, name);
    if (values == nullptr) {
      run.cfg_error("cfg_get_values()");
      rc = 25;
    }
    for (char** v = values; rc == 0 && v != nullptr && *v != nullptr; ++v) {
      const std::string source = schema_source(*v, install_path);
      const std::string copy = run.directory + "/schemafile" + std::to_string(count++) + ".bak";
      rc = write_control(run, lda::backup::file_record("file", copy, source));
      if (rc != 0) {
        run.out.system_error(lda::backup::pending_control_path(run.directory), rc);
        rc = 18;
        break;
      }
      rc = copy_into_backup(run, source, copy, std::nullopt, 26, 27);
    }
    cfg_value_free(values);
    cfg_memfree(name);
    name = nullptr;
    if (rc != 0) break;
    name = cfg_next_attribute(run.cfg, entry, cursor);
    if (name == nullptr && cfg_get_errno(run.cfg) != 0) {
      run.cfg_error("cfg_next_attribute()");
      rc = 24;
    }
  }
  cfg_memfree(name);
  cfg_ber_free(cursor);
  return rc;
}

int backup_schema_files(Run& run, const std::string& install_path) {
  static const char* attrs[] = {"zorvex-slapdIncludeSchema", "zorvex-slapdSchemaAdditions",
                                nullptr};
  run.out.line(TaskutilMessage(20, static_cast<char*>(nullptr)));
  _CFGMessage* result = nullptr;
  if (cfg_search_s(run.cfg, "cn=Zorvex Lumeris, cn=Schemas, cn=Configuration", CFG_SCOPE_BASE,
                   "objectClass=*", const_cast<char**>(attrs), 0, &result) != 0) {
    run.cfg_error("cfg_search_s()");
    return 22;
  }
  _CFGMessage* entry = cfg_first_entry(run.cfg, result);
  int rc = 0;
  if (entry == nullptr) {
    run.cfg_error("cfg_first_entry()");
    rc = 23;
  }
  int count = 0;
  while (entry != nullptr && rc == 0) {
    rc = backup_schema_values(run, entry, install_path, count);
    if (rc != 0) break;
    entry = cfg_next_entry(run.cfg, entry);
    if (entry == nullptr && cfg_get_errno(run.cfg) != 0) {
      run.cfg_error("cfg_next_entry()");
      rc = 28;
    }
  }
  cfg_msgfree(result);
  return rc;
}

int backup_configuration(Run& run, const std::string& config) {
  run.out.line(TaskutilMessage(21, static_cast<char*>(nullptr)));
  run.out.line(TaskutilMessage(23, static_cast<char*>(nullptr)));
  const std::string copy = run.directory + "/slapd32.conf";
  if (int error = write_control(run, lda::backup::file_record("optional", copy, config));
      error != 0) {
    run.out.system_error(lda::backup::pending_control_path(run.directory), error);
    return 18;
  }
  // The copy holds the configuration's reversible passwords: its owner only.
  if (int rc = copy_into_backup(run, config, copy, mode_t{0600}, 29, 30); rc != 0) return rc;
  run.out.line(TaskutilMessage(24, static_cast<char*>(nullptr)));
  return 0;
}

// The managed server's entries, when a managed server was ever set up in this home: every
// suffix into an LDIF file (mode 0600), named in the list file.
int backup_server_entries(Run& run) {
  std::error_code ec;
  if (!std::filesystem::is_directory(lda::installation_home() + "/var/ldap/slapd/db", ec)) {
    return 0;
  }
  const std::string entries = run.directory + "/" + lda::backup::kServerEntriesFile;
  const std::string list = run.directory + "/" + lda::backup::kServerEntriesList;
  run.copies.push_back(entries);
  run.copies.push_back(list);
  const int rc = slapd_db_backup_to_LDIF(
      "Directory", (entries + lda::backup::kPendingSuffix).c_str(), -1, run.out.fd());
  if (rc != SLAPD_SUCCESS) {
    run.out.line(TaskutilMessage(19, Int2Str(rc), lda::backup::kServerEntriesFile,
                                 static_cast<char*>(nullptr)));
    return 17;
  }
  try {
    lda::write_file_atomically(list + lda::backup::kPendingSuffix,
                               std::string(lda::backup::kServerEntriesFile) + "\n", 0600);
  } catch (const std::system_error& e) {
    run.out.system_error(list, e.code().value());
    return 30;
  }
  return 0;
}

// The size and SHA-256 of every file of the backup, for restoretask to check them by.
int write_checksums(Run& run) {
  std::vector<std::pair<std::string, std::string>> files;  // name in the backup, path now
  for (const std::string& image : run.images) {
    files.emplace_back(std::filesystem::path(image).filename().string(), image);
  }
  for (const std::string& copy : run.copies) {
    files.emplace_back(std::filesystem::path(copy).filename().string(),
                       copy + lda::backup::kPendingSuffix);
  }
  std::string lines;
  for (const auto& [name, path] : files) {
    try {
      lines += lda::backup::checksum_line(name, lda::backup::digest_file(path));
    } catch (const std::system_error& e) {
      run.out.system_error(path, e.code().value());
      return 18;
    }
  }
  if (int error = write_control(run, lines); error != 0) {
    run.out.system_error(lda::backup::pending_control_path(run.directory), error);
    return 18;
  }
  return 0;
}

// Marks the pending backup complete, syncs it and commits it.
int commit(Run& run) {
  const std::string path = lda::backup::pending_control_path(run.directory);
  if (int rc = write_checksums(run); rc != 0) return rc;
  kill_point(300);
  if (int error = write_control(run, std::string(lda::backup::kCompleteMarker) + "\n");
      error != 0) {
    run.out.system_error(path, error);
    return 18;
  }
  try {
    for (const std::string& copy : run.copies) {
      if (::rename((copy + lda::backup::kPendingSuffix).c_str(), copy.c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(), copy);
      }
    }
    kill_point(301);
    lda::backup::commit_backup(run.directory, {});
  } catch (const std::system_error& e) {
    run.out.system_error(lda::backup::control_path(run.directory), e.code().value());
    return 18;
  }
  return 0;
}

int run_backup(Run& run) {
  lda::backup::settle_pending_backup(run.directory);
  try {
    lda::backup::begin_backup_run(run.directory);
  } catch (const std::system_error& e) {
    run.out.system_error(lda::backup::control_path(run.directory) + ".run", e.code().value());
    return 18;
  }
  std::setlocale(LC_ALL, "");
  run.cfg = cfg_init(nullptr, 0);
  if (run.cfg == nullptr) {
    run.out.line(TaskutilMessage(38, "cfg_init()", "LDAP_NO_MEMORY", static_cast<char*>(nullptr)));
    return 6;
  }
  if (cfg_bind_s(run.cfg, nullptr, nullptr, LDAP_AUTH_SIMPLE) != 0) {
    run.cfg_error("cfg_bind_s()");
    return 7;
  }
  if (int rc = backup_databases(run); rc != 0) return run.fail(rc);
  const char* config = getDefaultConfigFilename();
  if (config == nullptr) {
    run.out.line(TaskutilMessage(38, "getDefaultConfigFilename()", "slapd32.conf",
                                 static_cast<char*>(nullptr)));
    return run.fail(20);
  }
  const std::string config_path = config;
  const char* install = getInstallPath();
  if (install == nullptr) {
    run.out.line(TaskutilMessage(38, "getInstallPath()", "Get LDAP Install Path on NT",
                                 static_cast<char*>(nullptr)));
    return run.fail(21);
  }
  if (int rc = backup_schema_files(run, install); rc != 0) return run.fail(rc);
  if (int rc = backup_configuration(run, config_path); rc != 0) return run.fail(rc);
  const int unbound = cfg_unbind(run.cfg);
  if (unbound != 0) {
    run.out.line(TaskutilMessage(39, "cfg_unbind()", Int2Str(unbound), static_cast<char*>(nullptr)));
  }
  run.cfg = nullptr;
  if (unbound != 0) return run.fail(31);
  if (int rc = backup_server_entries(run); rc != 0) return run.fail(rc);
  if (int rc = commit(run); rc != 0) return run.fail(rc);
  quarn_status status{};
  quarn_detach(&status);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = lda::backup::parse_task_options(argc, argv, kUsage, kHelp, false, true);
  if (!parsed.options) return parsed.exit_code;
  Run run;
  run.directory = parsed.options->directory;
  if (!run.out.open(parsed.options->output)) return 5;
  // One task at a time on a backup folder: a second is refused at once, naming the first.
  std::optional<lda::backup::BackupLock> lock;
  try {
    lock.emplace(run.directory);
  } catch (const lda::store::StoreError& e) {
    run.out.line(std::string(e.what()) + "; nothing was backed up.");
    return 18;
  }
  const int rc = run_backup(run);
  // Committed or discarded: the run leaves nothing for the next to clear.
  lda::backup::end_backup_run(run.directory);
  return rc;
}
