// restoretask: restores the store databases, the schema files and (unless -n) the
// configuration file from a backup directory that backuptask wrote, following its control
// file, and writes the database settings in force before the restore back into the
// restored configuration. Everything the control file asks for is checked before the
// first change. One line per step on the output; the exit code names the failing step.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "confkit.h"
#include "control_file.h"
#include "home.h"
#include "quarn.h"
#include "restore_journal.h"
#include "secure_file.h"
#include "settings_writeback.h"
#include "srvadmin.h"
#include "store_fault.h"
#include "store_lock.h"
#include "task_output.h"
#include "taskutil.h"

namespace {

using lda::backup::ControlFile;
using lda::backup::ControlRecord;
using lda::backup::EntrySettings;
using lda::backup::RestoreJournal;
using lda::backup::TaskOutput;

constexpr const char* kUsage = "Usage: restoretask -d directory [-n] [-w file]";
constexpr const char* kHelp =
    "Restores the store's databases, the schema files and the configuration file from a\n"
    "backup that backuptask made in directory; the directory server serves the\n"
    "restored entries from its next start.\n"
    "  -d directory  the backup folder\n"
    "  -n            leave the configuration file as it is\n"
    "  -w file       write the step messages to file (default: standard output)\n";
constexpr int kRestoreTries = 5;

// Test faults at the points of a run (QUARN_FAULTS): "restoretask.kill=<point>" makes the
// process kill itself with SIGKILL there, "restoretask.pause.<point>=<ms>" makes it wait
// that long there, its locks held. The points: 0 once the locks of a journal left by an
// earlier run are held (before it is finished or undone), 50 once the databases of this
// run are locked (before anything is checked), 100 once everything is staged, 200 once
// the journal is committed, 300 + N after step N of the swap (the databases, the server's
// entries, the schema files, the configuration file).
void stage_point(long point) {
  static const long armed = lda::store::injected_fault("restoretask.kill").value_or(-1);
  if (armed == point) ::raise(SIGKILL);
  const auto pause = lda::store::injected_fault("restoretask.pause." + std::to_string(point));
  if (pause && *pause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(*pause));
}

struct Run {
  lda::backup::TaskOptions options;
  TaskOutput out;
  _CFG* cfg = nullptr;
  std::vector<EntrySettings> kept;
  std::string instance, user, password;  // the last entry's, for the store's calls
  std::set<std::string> schema_targets;  // the schema files the configuration names
  std::string config;                    // the configuration file restored into
  std::string server_entries;            // the managed server's entries, when backed up
  std::string old_home;                  // the home the backup was made of
  // The target of each schema file record (by its line) that this run writes; a record
  // without one is left as it is (see schema_target).
  std::map<int, std::string> schema_target_of;
  // A restore cut short that cannot be finished, which this full restore replaces: its
  // journal's steps when it could be read (superseded_steps), and the journal written in
  // the superseded state while this run stages (blocker).
  bool superseding = false;
  std::optional<RestoreJournal> superseded_steps;
  RestoreJournal blocker;
  // The home's restore lock, then the store lock of every database restored, all held to
  // the end of the run: no load, widening, serverhost or second restore meanwhile.
  std::optional<lda::store::StoreLock> restore_lock;
  std::map<std::string, lda::store::StoreLock> store_locks;

  int cfg_error(const char* call, int code) {
    const int error = cfg_get_exterror(cfg);
    out.line(TaskutilMessage(39, call, Int2Str(error), static_cast<char*>(nullptr)));
    out.line(cfg_err2string(error));
    return code;
  }
  ~Run() {
    if (cfg != nullptr) cfg_unbind(cfg);  // a run that ended early
    volatile char* p = password.data();
    for (std::size_t i = 0; i < password.size(); ++i) p[i] = 0;
  }
};

bool same_text(const std::string& a, const std::string& b) {
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// One attribute's first value into the entry's settings and the run's; the instance
// check after every attribute.
int take_value(Run& run, EntrySettings& entry, const char* name, const char* value,
               bool& environment_set) {
  for (int i = 0; i < 4; ++i) {
    if (strcasecmp(name, lda::backup::kSettingAttributes[i]) == 0) {
      entry.values[lda::backup::kSettingAttributes[i]] = value;
    }
  }
  if (strcasecmp(name, "zorvex-slapdDbInstance") == 0) run.instance = value;
  if (strcasecmp(name, "zorvex-slapdDbUserID") == 0) run.user = value;
  if (strcasecmp(name, "zorvex-slapdDbUserPW") == 0) run.password = value;
  if (!environment_set) {
    if (::setenv("QUARNINSTANCE", run.instance.c_str(), 1) != 0) {
      run.out.system_error("putenv()", errno);
      return 8;
    }
    environment_set = true;
  }
  const char* current = std::getenv("QUARNINSTANCE");
  if (!same_text(run.instance, current ? current : "")) {
    run.out.line(
        TaskutilMessage(38, "slapd32.conf", run.instance.c_str(), static_cast<char*>(nullptr)));
    return 9;
  }
  return 0;
}

int read_entry(Run& run, _CFGMessage* entry, bool& environment_set) {
  EntrySettings& settings = run.kept.emplace_back();
  char* dn = cfg_get_dn(run.cfg, entry);
  settings.dn = dn != nullptr ? dn : "";
  cfg_memfree(dn);
  CFGAttributeCursor* cursor = nullptr;
  char* name = cfg_first_attribute(run.cfg, entry, &cursor);
  int rc = 0;
  if (name == nullptr && cfg_get_errno(run.cfg) != 0)
    rc = run.cfg_error("cfg_first_attribute()", 6);
  while (name != nullptr && rc == 0) {
    char** values = cfg_get_values(run.cfg, entry, name);
    if (values == nullptr) {
      rc = run.cfg_error("cfg_get_values()", 7);
    } else if (values[0] != nullptr) {
      rc = take_value(run, settings, name, values[0], environment_set);
    }
    cfg_value_free(values);
    cfg_memfree(name);
    name = nullptr;
    if (rc != 0) break;
    name = cfg_next_attribute(run.cfg, entry, cursor);
    if (name == nullptr && cfg_get_errno(run.cfg) != 0) {
      rc = run.cfg_error("cfg_next_attribute()", 10);
    }
  }
  cfg_memfree(name);
  cfg_ber_free(cursor);
  return rc;
}

int read_settings(Run& run) {
  _CFGMessage* chain = nullptr;
  if (cfg_search_s(run.cfg, lda::backup::kBackendsBase, CFG_SCOPE_ONELEVEL,
                   lda::backup::kBackendsFilter,
                   const_cast<char**>(lda::backup::kSettingAttributes), 0, &chain) != 0) {
    return run.cfg_error("cfg_search_s()", 4);
  }
  _CFGMessage* entry = cfg_first_entry(run.cfg, chain);
  int rc = 0;
  if (entry == nullptr && cfg_get_errno(run.cfg) != 0) {
    rc = run.cfg_error("cfg_first_entry()", 5);
  } else if (entry == nullptr) {
    run.out.line("slapd32.conf has no database information.");
    rc = 6;
  }
  bool environment_set = false;
  while (entry != nullptr && rc == 0) {
    rc = read_entry(run, entry, environment_set);
    if (rc != 0) break;
    entry = cfg_next_entry(run.cfg, entry);
    if (entry == nullptr && cfg_get_errno(run.cfg) != 0) rc = run.cfg_error("cfg_next_entry()", 11);
  }
  cfg_msgfree(chain);
  return rc;
}

// The schema files the current configuration names: restore may write these (and files
// below <home>/etc) and nothing else.
void read_schema_targets(Run& run) {
  static const char* attrs[] = {"zorvex-slapdIncludeSchema", "zorvex-slapdSchemaAdditions",
                                nullptr};
  _CFGMessage* chain = nullptr;
  if (cfg_search_s(run.cfg, "cn=Zorvex Lumeris, cn=Schemas, cn=Configuration", CFG_SCOPE_BASE,
                   "objectClass=*", const_cast<char**>(attrs), 0, &chain) != 0) {
    return;
  }
  const char* install = getInstallPath();
  for (_CFGMessage* entry = cfg_first_entry(run.cfg, chain); entry != nullptr;
       entry = cfg_next_entry(run.cfg, entry)) {
    for (const char* attr : {attrs[0], attrs[1]}) {
      char** values = cfg_get_values(run.cfg, entry, attr);
      for (char** v = values; v != nullptr && *v != nullptr; ++v) {
        std::string value = *v;
        if (!value.empty() && value[0] == '\\') value[0] = '/';
        if (!value.empty() && value[0] == '/' && install != nullptr) {
          value = lda::resolve_home_path(value, install);
        }
        run.schema_targets.insert(value);
      }
      cfg_value_free(values);
    }
  }
  cfg_msgfree(chain);
}

int connect_store(Run& run) {
  if (!lda::backup::start_database_manager(run.out)) return 16;
  return lda::backup::attach_and_force(run.out, run.instance, run.user, run.password) ? 0 : 13;
}

std::string copy_path(const Run& run, const ControlFile& file, const ControlRecord& record) {
  return lda::backup::reroot(record.first, file.directory, run.options.directory);
}

bool under(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

// The home the backup was made of: its configuration file is <home>/etc/slapd32.conf,
// the source of the control file's "optional" record. A backup without one (or with
// another name there) counts as one of this home.
std::string backed_up_home(const ControlFile& file) {
  static const std::string kEnding = "/etc/slapd32.conf";
  for (const ControlRecord& record : file.records) {
    const std::string& source = record.second;
    if (record.kind == ControlRecord::Kind::optional && source.size() > kEnding.size() &&
        source.compare(source.size() - kEnding.size(), kEnding.size(), kEnding) == 0)
      return source.substr(0, source.size() - kEnding.size());
  }
  const char* install = getInstallPath();
  return install != nullptr ? install : "";
}

bool same_bytes(const std::string& a, const std::string& b) {
  try {
    return lda::backup::digest_file(a) == lda::backup::digest_file(b);
  } catch (const std::system_error&) {
    return false;
  }
}

// Where a schema file record is restored to. A file of the old home's etc/ goes to this
// home's etc/ under the same name (the configuration names it home-relatively, "/etc/...",
// so a restore into a new home or a moved one needs no change); one elsewhere in the old
// home to the same place in this home when this home's configuration names it there. Any
// other path comes from a folder another user may write and is never written: a file
// there that already holds the backup's copy is left as it is, else the restore is
// refused before anything changes, naming the file and what to do. Returns 0 or 15.
int schema_target(Run& run, const ControlRecord& record, const std::string& copy) {
  const char* install_path = getInstallPath();
  const std::string install = install_path != nullptr ? install_path : "";
  const std::string& source = record.second;
  std::string place = source;  // where the file would be in this home
  if (!install.empty() && under(source, run.old_home + "/etc")) {
    // Named as the configuration names it (the home's path as given), once it is sure
    // to lie in etc/.
    const std::string target = install + "/etc" + source.substr(run.old_home.size() + 4);
    if (lda::new_path_within(install + "/etc", target)) {
      run.schema_target_of[record.line] = target;
      return 0;
    }
  } else if (!install.empty() && under(source, run.old_home)) {
    place = install + source.substr(run.old_home.size());
    if (run.schema_targets.count(place) > 0) {
      run.schema_target_of[record.line] = place;
      return 0;
    }
  }
  if (same_bytes(place, copy)) return 0;
  run.out.line("The schema file " + source + " (line " + std::to_string(record.line) +
               " of dbback.dat) lay outside " + run.old_home +
               "/etc, and restoretask writes schema files only into " + install +
               "/etc: copy " + copy + " to " + place + " yourself (or into " + install +
               "/etc, named /etc/<name> in the configuration), then run the restore again.");
  return 15;
}

// A file of the backup against the size and SHA-256 the control file records for it (a
// backup without checksums: nothing to compare). Returns 0 or exit_code after a line.
int check_checksum(Run& run, const ControlFile& file, const std::string& path, int exit_code) {
  if (file.checksums.empty()) return 0;
  const std::string name = std::filesystem::path(path).filename().string();
  const auto recorded = file.checksums.find(name);
  if (recorded == file.checksums.end()) {
    run.out.line("The file " + path + " of the backup has no checksum in dbback.dat.");
    return exit_code;
  }
  lda::backup::FileDigest digest;
  try {
    digest = lda::backup::digest_file(path);
  } catch (const std::system_error& e) {
    run.out.system_error(path, e.code().value());
    return exit_code;
  }
  if (digest.size != recorded->second.size) {
    run.out.line("The file " + path + " of the backup holds " + std::to_string(digest.size) +
                 " bytes where dbback.dat records " + std::to_string(recorded->second.size) +
                 ": it is damaged or cut short.");
    return exit_code;
  }
  if (digest.sha256 != recorded->second.sha256) {
    run.out.line("The file " + path +
                 " of the backup does not match its SHA-256 in dbback.dat: it is damaged.");
    return exit_code;
  }
  return 0;
}

// The suffixes (the server's own cn=localhost aside) that the configuration file config
// names, each in a form to compare by; nothing when it cannot be read.
std::optional<std::map<std::string, std::string>> suffixes_of(const std::string& config) {
  static const char* attrs[] = {"zorvex-slapdSuffix", nullptr};
  _CFG* cfg = cfg_init(nullptr, 0);
  if (cfg == nullptr) return std::nullopt;
  std::optional<std::map<std::string, std::string>> suffixes;
  _CFGMessage* chain = nullptr;
  if (cfg_set_option(cfg, CFG_OPT_CONFIG_FILE, config.c_str()) == 0 &&
      cfg_bind_s(cfg, nullptr, nullptr, LDAP_AUTH_SIMPLE) == 0 &&
      cfg_search_s(cfg, "cn=Directory, cn=RDBM Backends, cn=Zorvex Lumeris, cn=Schemas, "
                        "cn=Configuration",
                   CFG_SCOPE_BASE, "objectClass=*", const_cast<char**>(attrs), 0, &chain) == 0) {
    suffixes.emplace();
    _CFGMessage* entry = cfg_first_entry(cfg, chain);
    char** values = entry != nullptr ? cfg_get_values(cfg, entry, attrs[0]) : nullptr;
    for (char** v = values; v != nullptr && *v != nullptr; ++v) {
      std::string key = *v;
      key.resize(key.size() * 3 + 16);
      if (Normalize_utf8_DN(key.data(), key.size()) == nullptr) key = *v;
      key.resize(std::strlen(key.c_str()));
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key != "cn=localhost") (*suffixes)[key] = *v;
    }
    cfg_value_free(values);
  }
  cfg_msgfree(chain);
  cfg_unbind(cfg);
  return suffixes;
}

// A restore that keeps the configuration (-n) serves the backup's entries under this
// home's suffixes: a suffix of the backup that the configuration lacks would leave its
// entries unserved, so it is refused before anything changes. Returns 0 or 13.
int check_kept_suffixes(Run& run, const ControlFile& file) {
  for (const ControlRecord& record : file.records) {
    if (record.kind != ControlRecord::Kind::optional) continue;
    const auto backed_up = suffixes_of(copy_path(run, file, record));
    const auto kept = suffixes_of(run.config);
    if (!backed_up || !kept) return 0;  // the entries' own check says what is wrong
    for (const auto& [key, suffix] : *backed_up) {
      if (kept->count(key) > 0) continue;
      run.out.line("The backup holds the suffix " + suffix +
                   ", which this home's configuration lacks (-n keeps it): restore without "
                   "-n to take the backup's configuration with its suffixes, or add the "
                   "suffix " + suffix + " (Database: suffixes) and run the restore again.");
      return 13;
    }
  }
  return 0;
}

// The managed server's entries, when the backup holds them: the file the list names must
// lie in the backup directory, and the server must be stopped.
int check_server_entries(Run& run, const ControlFile& file) {
  const std::string list = run.options.directory + "/" + lda::backup::kServerEntriesList;
  try {
    if (lda::path_is_absent(list)) return 0;
  } catch (const std::system_error& e) {
    run.out.system_error(list, e.code().value());
    return 13;
  }
  if (int rc = check_checksum(run, file, list, 13); rc != 0) return rc;
  std::string name;
  try {
    name = lda::read_whole_file(list);
  } catch (const std::system_error& e) {
    run.out.system_error(list, e.code().value());
    return 13;
  }
  name = name.substr(0, name.find('\n'));
  const auto path = lda::path_within(run.options.directory, run.options.directory + "/" + name);
  if (name.empty() || !path) {
    run.out.line("The server's entries named in " + list + " are missing or lie outside " +
                 run.options.directory + ".");
    return 13;
  }
  if (int rc = check_checksum(run, file, *path, 13); rc != 0) return rc;
  int state = 0;
  if (slapd_running(&state) == SLAPD_SUCCESS) {
    run.out.line(TaskutilMessage(30, Int2Str(QUARN_IN_USE), lda::backup::kServerEntriesFile,
                                 static_cast<char*>(nullptr)));
    run.out.line("The directory server is running; stop it before restoring its entries.");
    return 13;
  }
  run.server_entries = *path;
  return run.options.no_configuration ? check_kept_suffixes(run, file) : 0;
}

int check_image(Run& run, const ControlFile& file, const ControlRecord& record) {
  const std::string image =
      lda::backup::image_path(run.options.directory, record.first, record.second);
  std::error_code ec;
  const auto size = std::filesystem::file_size(image, ec);
  if (ec || (record.size && static_cast<int64_t>(size) != *record.size)) {
    run.out.line("The backup image " + image + " of database " + record.first +
                 (ec ? " is missing." : " does not have its recorded size."));
    return 13;
  }
  if (!file.checksums.empty()) return check_checksum(run, file, image, 13);
  // Without a checksum the image's own structure is all there is to check.
  quarn_status status{};
  if (quarn_check_image(record.first.c_str(), run.options.directory.c_str(), record.second.c_str(),
                        &status) != QUARN_OK) {
    run.out.line(TaskutilMessage(30, Int2Str(status.code), record.first.c_str(),
                                 static_cast<char*>(nullptr)));
    run.out.quarn_text(status);
    return 13;
  }
  return 0;
}

// Everything the control file names must be there, whole, and every target allowed, before
// the first change. Returns 0, or the step's exit after the lines naming what is wrong.
int check_backup(Run& run, const ControlFile& file) {
  run.old_home = backed_up_home(file);
  if (!file.complete) {
    run.out.line("The backup in " + run.options.directory +
                 " is incomplete: " + lda::backup::kControlFileName + " lacks its last line \"" +
                 lda::backup::kCompleteMarker + "\".");
    return 13;
  }
  if (file.checksums.empty()) {
    run.out.line("The backup in " + run.options.directory +
                 " records no checksums (an earlier version made it): its files are checked "
                 "as far as they can be.");
  }
  for (const ControlRecord& record : file.records) {
    if (record.kind == ControlRecord::Kind::database) {
      if (int rc = check_image(run, file, record); rc != 0) return rc;
      continue;
    }
    if (record.kind == ControlRecord::Kind::optional && run.options.no_configuration) continue;
    const bool schema = record.kind == ControlRecord::Kind::file;
    const std::string copy = copy_path(run, file, record);
    if (!lda::path_within(run.options.directory, copy)) {
      run.out.line("The copy " + copy + " (line " + std::to_string(record.line) +
                   " of dbback.dat) is missing or lies outside " + run.options.directory + ".");
      return schema ? 14 : 16;
    }
    if (int rc = check_checksum(run, file, copy, schema ? 14 : 16); rc != 0) return rc;
    if (schema) {
      if (int rc = schema_target(run, record, copy); rc != 0) return rc;
    }
  }
  return check_server_entries(run, file);
}

// ---- staging: everything new beside what it replaces --------------------------------------

std::string stage_of(const std::string& target) { return target + ".restoring"; }

// Removes what a journal's run staged, then (unless keep_journal) the journal.
void discard_stages(const RestoreJournal& journal, bool keep_journal = false) {
  std::error_code ec;
  for (const auto& [stage, target] : journal.schema_files) {
    std::filesystem::remove(stage, ec);
    lda::remove_stale_temporaries(stage);
  }
  if (journal.configuration) {
    std::filesystem::remove(journal.configuration->first, ec);
    std::filesystem::remove(journal.configuration->first + ".lock", ec);
    lda::remove_stale_temporaries(journal.configuration->first);
  }
  if (journal.server_entries) slapd_db_discard_staged("Directory");
  if (!keep_journal) lda::backup::remove_journal(lda::restore_journal_path());
}

int stage_schema_file(Run& run, const std::string& copy, const std::string& target) {
  std::string content;
  try {
    content = lda::read_whole_file(copy);
  } catch (const std::system_error& e) {
    run.out.system_error(copy, e.code().value());
    return 14;
  }
  try {
    lda::write_file_atomically(stage_of(target), content);
  } catch (const std::system_error& e) {
    run.out.system_error(target, e.code().value());
    return 15;
  }
  return 0;
}

// The journal of what this run will change, in its staging state.
RestoreJournal plan(const Run& run, const ControlFile& file) {
  RestoreJournal journal;
  journal.directory = run.options.directory;
  journal.server_entries = !run.server_entries.empty();
  for (const ControlRecord& record : file.records) {
    if (record.kind == ControlRecord::Kind::database) {
      journal.databases.emplace_back(record.first, record.second);
    } else if (record.kind == ControlRecord::Kind::file) {
      const auto target = run.schema_target_of.find(record.line);
      if (target != run.schema_target_of.end())
        journal.schema_files.emplace_back(stage_of(target->second), target->second);
    } else if (!run.options.no_configuration) {
      journal.configuration.emplace(stage_of(run.config), run.config);
    }
  }
  return journal;
}

// The server's entries are staged last, split by the suffixes of the configuration the
// restore leaves (the staged one, unless -n) and loaded with the schema it leaves.
int stage_server_entries(Run& run, const RestoreJournal& journal) {
  std::vector<const char*> schema_stages;
  for (const auto& [stage, target] : journal.schema_files) {
    schema_stages.push_back(target.c_str());
    schema_stages.push_back(stage.c_str());
  }
  schema_stages.push_back(nullptr);
  const int rc = slapd_db_stage_from_LDIF_as(
      "Directory", run.server_entries.c_str(),
      journal.configuration ? journal.configuration->first.c_str() : nullptr,
      schema_stages.data(), -1, run.out.fd());
  if (rc != SLAPD_SUCCESS) {
    run.out.line(TaskutilMessage(30, Int2Str(rc), lda::backup::kServerEntriesFile,
                                 static_cast<char*>(nullptr)));
    return 13;
  }
  return 0;
}

int stage_all(Run& run, const ControlFile& file, const RestoreJournal& journal) {
  for (const ControlRecord& record : file.records) {
    int rc = 0;
    const auto target = run.schema_target_of.find(record.line);
    if (record.kind == ControlRecord::Kind::file && target != run.schema_target_of.end()) {
      rc = stage_schema_file(run, copy_path(run, file, record), target->second);
    } else if (record.kind == ControlRecord::Kind::optional && journal.configuration) {
      rc = lda::backup::stage_configuration(copy_path(run, file, record), run.config,
                                            journal.configuration->first, run.kept, run.out);
    }
    if (rc != 0) return rc;
  }
  return journal.server_entries ? stage_server_entries(run, journal) : 0;
}

// ---- the swap: each step can be done again until all are ---------------------------------

int restore_database(Run& run, const std::string& directory, const std::string& name,
                     const std::string& timestamp) {
  run.out.line(TaskutilMessage(28, name.c_str(), static_cast<char*>(nullptr)));
  quarn_status status{};
  int rc = 0;
  {
    lda::backup::ProgressReporter progress(run.out, name, "restored");
    for (int attempt = 1; attempt <= kRestoreTries; ++attempt) {
      rc = quarn_restore(name.c_str(), directory.c_str(), timestamp.c_str(), run.user.c_str(),
                         run.password.c_str(), &status);
      if (rc != QUARN_IN_USE || attempt == kRestoreTries) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (rc < 0) {
    run.out.line(TaskutilMessage(30, Int2Str(rc), name.c_str(), static_cast<char*>(nullptr)));
    run.out.quarn_text(status);
    return 13;
  }
  run.out.line(TaskutilMessage(29, name.c_str(), static_cast<char*>(nullptr)));
  return 0;
}

// A stage not there any more was renamed by an earlier run of this journal; one that
// cannot be looked at is not taken for done.
bool swap_in(Run& run, const std::string& stage, const std::string& target) {
  if (::rename(stage.c_str(), target.c_str()) == 0) return true;
  const int error = errno;
  try {
    if (error == ENOENT && lda::path_is_absent(stage)) return true;
  } catch (const std::system_error& e) {
    run.out.system_error(stage, e.code().value());
    return false;
  }
  run.out.system_error(target, error);
  return false;
}

// The folders the schema files were renamed into: synced before the journal goes, so that
// after a power loss the restored databases are never served with the old schema.
bool sync_schema_folders(Run& run, const RestoreJournal& journal) {
  std::set<std::string> folders;
  for (const auto& [stage, target] : journal.schema_files)
    folders.insert(std::filesystem::path(target).parent_path().string());
  for (const std::string& folder : folders) {
    try {
      lda::sync_directory(folder);
    } catch (const std::system_error& e) {
      run.out.system_error(folder, e.code().value());
      return false;
    }
  }
  return true;
}

// Does every step of a committed journal; changed tells whether anything was.
int apply(Run& run, const RestoreJournal& journal, bool& changed) {
  long step = 300;
  for (const auto& [name, timestamp] : journal.databases) {
    if (int rc = restore_database(run, journal.directory, name, timestamp); rc != 0) return rc;
    changed = true;
    stage_point(++step);
  }
  if (journal.server_entries) {
    const int rc = slapd_db_swap_staged("Directory", -1, run.out.fd());
    if (rc != SLAPD_SUCCESS && rc != SLAPD_NO_SUCH_ENTRY) {
      run.out.line(TaskutilMessage(30, Int2Str(rc), lda::backup::kServerEntriesFile,
                                   static_cast<char*>(nullptr)));
      return 13;
    }
    changed = true;
    stage_point(++step);
  }
  if (!journal.schema_files.empty()) run.out.line(TaskutilMessage(31, static_cast<char*>(nullptr)));
  for (const auto& [stage, target] : journal.schema_files) {
    if (!swap_in(run, stage, target)) return 15;
    changed = true;
    stage_point(++step);
  }
  if (!sync_schema_folders(run, journal)) return 15;
  if (!journal.schema_files.empty()) run.out.line(TaskutilMessage(32, static_cast<char*>(nullptr)));
  if (journal.configuration) {
    run.out.line(TaskutilMessage(34, static_cast<char*>(nullptr)));
    if (!lda::path_is_absent(journal.configuration->first)) {
      const int rc = lda::backup::swap_in_configuration(journal.configuration->first,
                                                        journal.configuration->second, run.out);
      if (rc != 0) return rc;
    }
    changed = true;
    run.out.line(TaskutilMessage(35, static_cast<char*>(nullptr)));
    stage_point(++step);
  }
  lda::backup::remove_journal(lda::restore_journal_path());
  return 0;
}

// Commits the journal and does its steps. A failure before anything changed undoes the
// stages (a superseded restore's journal goes back to keeping the home from being served);
// after that the journal stays for the next run to finish.
int commit(Run& run, RestoreJournal& journal) {
  journal.committed = true;
  lda::backup::write_journal(lda::restore_journal_path(), journal);
  stage_point(200);
  bool changed = false;
  const int rc = apply(run, journal, changed);
  if (rc != 0 && !changed) {
    discard_stages(journal, run.superseding);
    if (run.superseding) lda::backup::write_journal(lda::restore_journal_path(), run.blocker);
    run.out.line("Nothing was restored.");
  } else if (rc != 0) {
    run.out.line("The restore from " + journal.directory +
                 " is not finished: run it again to "
                 "finish it. The directory server does not start until then.");
  }
  return rc;
}

// Takes the store lock of each database (name, timestamp) exclusively and keeps it to
// the end of the run (lda::store::lock_store_database; a database not there yet is made
// empty to hold it): a load, a widening or a serverhost working on a database would have
// it replaced half way, and they are refused while the restore holds it. A widening left
// unfinished does not stop it: the restore replaces the database, widcol's state with it. Returns 0,
// or 13 after the line naming the holder.
int lock_databases(Run& run, const std::vector<std::pair<std::string, std::string>>& databases) {
  const std::string instance = lda::store::current_instance();
  for (const auto& [name, timestamp] : databases) {
    try {
      const std::string path = lda::store::database_path(instance, name);
      if (run.store_locks.count(path) > 0) continue;
      lda::store::make_instance_directory(instance);
      if (auto lock = lda::store::lock_store_database(path, lda::store::StoreWriter::restore))
        run.store_locks.emplace(path, std::move(*lock));
    } catch (const lda::store::StoreError& e) {
      run.out.line(std::string(e.what()) + "; it is not restored.");
      return 13;
    }
  }
  return 0;
}

// One restore of a home at a time: a second one would settle (and so remove) the first's
// journal and stages while it works. Returns 0, or 13 after the line naming the holder.
int lock_home(Run& run) {
  try {
    // Made as the home's owner's when a root run makes them: the console's runs write there.
    const std::string home = lda::installation_home();
    for (const std::string& folder : {home + "/var", home + "/var/ldap"})
      lda::make_folder_for_owner(folder, 0755);
    run.restore_lock.emplace(lda::store::StoreLock::acquire_file(lda::restore_lock_path(),
                                                                 lda::store::LockMode::exclusive,
                                                                 "The restore lock of this home"));
  } catch (const lda::store::StoreError& e) {
    run.out.line(std::string(e.what()) + "; nothing was restored.");
    return 13;
  }
  return 0;
}

// Why a committed journal's run cannot be finished: its backup folder or one of its
// images is gone. Empty when it can be.
std::string unfinishable(const RestoreJournal& journal) {
  std::error_code ec;
  if (!std::filesystem::is_directory(journal.directory, ec))
    return "its backup folder " + journal.directory + " is gone";
  for (const auto& [name, timestamp] : journal.databases) {
    const std::string image = lda::backup::image_path(journal.directory, name, timestamp);
    if (!std::filesystem::exists(image, ec)) return "the image " + image + " of its backup is gone";
  }
  return {};
}

// What stands at the journal's path when it cannot be read as a journal.
std::string unreadable_journal(const std::string& path, const std::system_error& e) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return "it is a folder";
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && e.code().value() == ENOENT)
    return "it is a symbolic link to nothing";
  return std::strerror(e.code().value());
}

// A restore cut short that cannot be finished: a full restore (without -n) replaces it,
// as long as its backup holds everything that restore would have changed (checked once
// that backup is read); a restore with -n is refused, saying so. steps: the journal's, when
// it could be read. Returns 0 or 13.
int supersede(Run& run, const std::optional<RestoreJournal>& steps, const std::string& why) {
  const std::string path = lda::restore_journal_path();
  if (run.options.no_configuration) {
    run.out.line(why + ". A full restore (restoretask without -n) from a complete backup of "
                       "this home replaces everything it would have changed and removes " +
                 path + "; nothing was restored.");
    return 13;
  }
  run.out.line(why + "; this full restore from " + run.options.directory +
               " replaces everything it would have changed.");
  run.superseding = true;
  run.superseded_steps = steps;
  return 0;
}

// A run cut short: one that had staged only is undone, one that had committed finished;
// one that cannot be finished is superseded (above).
int settle_unfinished_restore(Run& run) {
  const std::string path = lda::restore_journal_path();
  std::optional<RestoreJournal> journal;
  try {
    journal = lda::backup::read_journal(path);
  } catch (const lda::backup::JournalError& e) {
    return supersede(run, std::nullopt, path + " is not a restore journal that can be finished (" +
                                            e.what() + ")");
  } catch (const std::system_error& e) {
    return supersede(run, std::nullopt, path + " is not a restore journal that can be finished (" +
                                            unreadable_journal(path, e) + ")");
  }
  if (!journal) return 0;
  if (int rc = lock_databases(run, journal->databases); rc != 0) return rc;
  stage_point(0);
  if (journal->superseded) {
    return supersede(run, journal,
                     "A full restore that replaced an unfinished one was cut short before it "
                     "changed anything (" + path + ")");
  }
  if (!journal->committed) {
    discard_stages(*journal);
    return 0;
  }
  if (const std::string why = unfinishable(*journal); !why.empty()) {
    return supersede(run, journal, "The restore from " + journal->directory +
                                       " that was cut short cannot be finished: " + why);
  }
  run.out.line("Finishing the restore from " + journal->directory + " that was cut short.");
  bool changed = false;
  const int rc = apply(run, *journal, changed);
  if (rc != 0) {
    run.out.line("The restore from " + journal->directory +
                 " is still not finished: run it again once the reason above is mended, or "
                 "replace it by a full restore (without -n) from another complete backup of "
                 "this home.");
  }
  return rc;
}

// What a superseded restore changed that this run's journal does not replace; empty when
// it replaces everything.
std::string not_replaced(const RestoreJournal& old, const RestoreJournal& now) {
  for (const auto& [name, timestamp] : old.databases) {
    const bool held = std::any_of(now.databases.begin(), now.databases.end(),
                                  [&](const auto& d) { return same_text(d.first, name); });
    if (!held) return "the database " + name;
  }
  if (old.server_entries && !now.server_entries) return "the server's entries";
  for (const auto& [stage, target] : old.schema_files) {
    const bool held = std::any_of(now.schema_files.begin(), now.schema_files.end(),
                                  [&](const auto& f) { return f.second == target; });
    if (!held) return "the schema file " + target;
  }
  if (old.configuration && !now.configuration) return "the configuration file";
  return {};
}

// Before a superseding run stages: its backup must replace everything the superseded run
// would have changed; then the journal is rewritten in the superseded state (the steps of
// both, so that whatever either staged is removed by a run after this one is cut short)
// and what the superseded run staged is removed. Returns 0 or 13.
int take_over(Run& run, const RestoreJournal& journal) {
  const std::string path = lda::restore_journal_path();
  RestoreJournal& blocker = run.blocker;
  blocker = journal;
  blocker.superseded = true;
  blocker.committed = false;
  if (const auto& old = run.superseded_steps) {
    if (const std::string missing = not_replaced(*old, journal); !missing.empty()) {
      run.out.line("The backup in " + run.options.directory + " does not hold " + missing +
                   ", which the restore from " + old->directory +
                   " that was cut short changed: restore from a complete backup of this "
                   "home that holds it; nothing was restored.");
      return 13;
    }
    blocker.directory = old->directory;
    for (const auto& database : old->databases)
      if (std::none_of(blocker.databases.begin(), blocker.databases.end(),
                       [&](const auto& d) { return same_text(d.first, database.first); }))
        blocker.databases.push_back(database);
    for (const auto& file : old->schema_files)
      if (std::find(blocker.schema_files.begin(), blocker.schema_files.end(), file) ==
          blocker.schema_files.end())
        blocker.schema_files.push_back(file);
    blocker.server_entries = blocker.server_entries || old->server_entries;
    if (!blocker.configuration) blocker.configuration = old->configuration;
  } else {
    blocker.directory.clear();  // what the unreadable journal's run did is not known
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::rmdir(path.c_str()) != 0) {
    run.out.line("The folder " + path + " stands where the restore journal belongs and is "
                 "not empty: remove it, then run this restore again; nothing was restored.");
    return 13;
  }
  lda::backup::write_journal(path, blocker);
  discard_stages(blocker, true);
  return 0;
}

int read_configuration(Run& run) {
  run.cfg = cfg_init(nullptr, 0);
  if (run.cfg == nullptr) {
    run.out.line(TaskutilMessage(38, "cfg_init()", "90", static_cast<char*>(nullptr)));
    run.out.line(cfg_err2string(90));
    return 2;
  }
  if (cfg_bind_s(run.cfg, nullptr, nullptr, LDAP_AUTH_SIMPLE) != 0) {
    return run.cfg_error("cfg_bind_s()", 3);
  }
  if (int rc = read_settings(run); rc != 0) return rc;
  read_schema_targets(run);
  const char* config = getDefaultConfigFilename();
  run.config = config != nullptr ? config : "";
  const int rc = cfg_unbind(run.cfg);
  run.cfg = nullptr;
  if (rc != 0) {
    run.out.line(TaskutilMessage(39, "cfg_unbind()", Int2Str(rc), static_cast<char*>(nullptr)));
    run.out.line(cfg_err2string(rc));
    return 12;
  }
  return 0;
}

int restore(Run& run, const ControlFile& file) {
  std::vector<std::pair<std::string, std::string>> databases;
  for (const ControlRecord& record : file.records)
    if (record.kind == ControlRecord::Kind::database)
      databases.emplace_back(record.first, record.second);
  if (int rc = lock_databases(run, databases); rc != 0) return rc;
  stage_point(50);
  if (int rc = check_backup(run, file); rc != 0) return rc;
  RestoreJournal journal = plan(run, file);
  if (run.superseding) {
    if (int rc = take_over(run, journal); rc != 0) return rc;
  } else {
    lda::backup::write_journal(lda::restore_journal_path(), journal);
  }
  if (int rc = stage_all(run, file, journal); rc != 0) {
    discard_stages(journal, run.superseding);
    run.out.line(run.superseding ? "Nothing was restored; the restore that was cut short still "
                                   "keeps the directory server from starting."
                                 : "Nothing was restored.");
    return rc;
  }
  stage_point(100);
  return commit(run, journal);
}

int run_restore(Run& run) {
  std::setlocale(LC_ALL, "");
  if (int rc = read_configuration(run); rc != 0) return rc;
  if (int rc = connect_store(run); rc != 0) return rc;
  const std::string path = lda::backup::control_path(run.options.directory);
  std::optional<ControlFile> file;
  try {
    if (int rc = lock_home(run); rc != 0) return rc;
    if (int rc = settle_unfinished_restore(run); rc != 0) return rc;
    // A backup killed inside its commit is finished first, one killed before it dropped.
    lda::backup::settle_pending_backup(run.options.directory);
    file = lda::backup::read_control_file(path, PATH_MAX);
  } catch (const lda::backup::ControlFileError& e) {
    run.out.line(path + ": " + e.what() + ".");
    return 13;
  } catch (const std::system_error& e) {
    run.out.system_error(e.what(), e.code().value());
    return 13;
  }
  if (!file) {
    run.out.system_error(path, ENOENT);
    return 13;
  }
  try {
    if (int rc = restore(run, *file); rc != 0) return rc;
  } catch (const std::system_error& e) {
    run.out.system_error(e.what(), e.code().value());
    return 13;
  }
  quarn_status status{};
  quarn_detach(&status);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = lda::backup::parse_task_options(argc, argv, kUsage, kHelp, true, false);
  if (!parsed.options) return parsed.exit_code;
  Run run;
  run.options = *parsed.options;
  if (!run.out.open(run.options.output)) return 5;
  // One task at a time on a backup folder: a second is refused at once, naming the first.
  std::optional<lda::backup::BackupLock> lock;
  try {
    lock.emplace(run.options.directory);
  } catch (const lda::store::StoreError& e) {
    run.out.line(std::string(e.what()) + "; nothing was restored.");
    return 13;
  }
  return run_restore(run);
}
