// restoretask: restores the store databases, the schema files and (unless -n) the
// configuration file from a backup directory that backuptask wrote, following its control
// file, and writes the database settings in force before the restore back into the
// restored configuration. Everything the control file asks for is checked before the
// first change. One line per step on the output; the exit code names the failing step.
#include <strings.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "confkit.h"
#include "control_file.h"
#include "home.h"
#include "quarn.h"
#include "secure_file.h"
#include "settings_writeback.h"
#include "srvadmin.h"
#include "store_lock.h"
#include "task_output.h"
#include "taskutil.h"

namespace {

using lda::backup::ControlFile;
using lda::backup::ControlRecord;
using lda::backup::EntrySettings;
using lda::backup::TaskOutput;

constexpr const char* kUsage = "Usage: restoretask -d directory [-n] [-w file]";

struct Run {
  lda::backup::TaskOptions options;
  TaskOutput out;
  _CFG* cfg = nullptr;
  std::vector<EntrySettings> kept;
  std::string instance, user, password;  // the last entry's, for the store's calls
  std::set<std::string> schema_targets;  // the schema files the configuration names
  std::string config;                    // the configuration file restored into
  std::string server_entries;            // the managed server's entries, when backed up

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
    run.out.line(TaskutilMessage(38, "slapd32.conf", run.instance.c_str(),
                                 static_cast<char*>(nullptr)));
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
  if (name == nullptr && cfg_get_errno(run.cfg) != 0) rc = run.cfg_error("cfg_first_attribute()", 6);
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

bool schema_target_allowed(const Run& run, const std::string& target) {
  if (run.schema_targets.count(target) > 0) return true;
  const char* install = getInstallPath();
  return install != nullptr &&
         lda::new_path_within(std::string(install) + "/etc", target).has_value();
}

// The managed server's entries, when the backup holds them: the file the list names must
// lie in the backup directory, and the server must be stopped.
int check_server_entries(Run& run) {
  const std::string list = run.options.directory + "/" + lda::backup::kServerEntriesList;
  std::error_code ec;
  if (!std::filesystem::exists(list, ec)) return 0;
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
  int state = 0;
  if (slapd_running(&state) == SLAPD_SUCCESS) {
    run.out.line(TaskutilMessage(30, Int2Str(QUARN_IN_USE), lda::backup::kServerEntriesFile,
                                 static_cast<char*>(nullptr)));
    run.out.line("The directory server is running; stop it before restoring its entries.");
    return 13;
  }
  run.server_entries = *path;
  return 0;
}

int restore_server_entries(Run& run) {
  if (run.server_entries.empty()) return 0;
  const int rc = slapd_db_restore_from_LDIF("Directory", run.server_entries.c_str(), -1, -1);
  run.server_entries.clear();
  if (rc != SLAPD_SUCCESS) {
    run.out.line(TaskutilMessage(30, Int2Str(rc), lda::backup::kServerEntriesFile,
                                 static_cast<char*>(nullptr)));
    return 13;
  }
  return 0;
}

// Everything the control file names must be there, and every target allowed, before the
// first change. Returns 0, or the step's exit after one line naming what is wrong.
int check_backup(Run& run, const ControlFile& file) {
  if (!file.complete) {
    run.out.line("The backup in " + run.options.directory + " is incomplete: " +
                 lda::backup::kControlFileName + " lacks its last line \"" +
                 lda::backup::kCompleteMarker + "\".");
    return 13;
  }
  std::error_code ec;
  for (const ControlRecord& record : file.records) {
    if (record.kind == ControlRecord::Kind::database) {
      const std::string image =
          lda::backup::image_path(run.options.directory, record.first, record.second);
      const auto size = std::filesystem::file_size(image, ec);
      if (ec || (record.size && static_cast<int64_t>(size) != *record.size)) {
        run.out.line("The backup image " + image + " of database " + record.first +
                     (ec ? " is missing." : " does not have its recorded size."));
        return 13;
      }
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
    if (schema && !schema_target_allowed(run, record.second)) {
      run.out.line("The schema file " + record.second + " (line " +
                   std::to_string(record.line) +
                   " of dbback.dat) is not one the configuration names.");
      return 15;
    }
  }
  return check_server_entries(run);
}

int restore_database(Run& run, const ControlRecord& record) {
  run.out.line(TaskutilMessage(28, record.first.c_str(), static_cast<char*>(nullptr)));
  // A load (massload) holding the database would be overwritten half way.
  try {
    lda::store::refuse_if_store_locked(
        lda::store::database_path(lda::store::current_instance(), record.first),
        "it is not restored");
  } catch (const lda::store::StoreError& e) {
    run.out.line(e.what());
    return 13;
  }
  quarn_status status{};
  int rc;
  {
    lda::backup::ProgressReporter progress(run.out, record.first, "restored");
    rc = quarn_restore(record.first.c_str(), run.options.directory.c_str(), record.second.c_str(),
                       run.user.c_str(), run.password.c_str(), &status);
  }
  if (rc < 0) {
    run.out.line(TaskutilMessage(30, Int2Str(rc), record.first.c_str(), static_cast<char*>(nullptr)));
    run.out.quarn_text(status);
    return 13;
  }
  run.out.line(TaskutilMessage(29, record.first.c_str(), static_cast<char*>(nullptr)));
  return 0;
}

int restore_schema_file(Run& run, const std::string& copy, const std::string& target) {
  std::string content;
  try {
    content = lda::read_whole_file(copy);
  } catch (const std::system_error& e) {
    run.out.system_error(copy, e.code().value());
    return 14;
  }
  try {
    lda::write_file_atomically(target, content);
  } catch (const std::system_error& e) {
    run.out.system_error(target, e.code().value());
    return 15;
  }
  return 0;
}

int restore_records(Run& run, const ControlFile& file) {
  std::size_t last_schema = file.records.size();
  for (std::size_t i = 0; i < file.records.size(); ++i) {
    if (file.records[i].kind == ControlRecord::Kind::file) last_schema = i;
  }
  bool schema_started = false;
  for (std::size_t i = 0; i < file.records.size(); ++i) {
    const ControlRecord& record = file.records[i];
    // The server's entries follow the databases.
    if (record.kind != ControlRecord::Kind::database) {
      if (int rc = restore_server_entries(run); rc != 0) return rc;
    }
    int rc = 0;
    switch (record.kind) {
      case ControlRecord::Kind::database:
        rc = restore_database(run, record);
        break;
      case ControlRecord::Kind::file:
        if (!schema_started) run.out.line(TaskutilMessage(31, static_cast<char*>(nullptr)));
        schema_started = true;
        rc = restore_schema_file(run, copy_path(run, file, record), record.second);
        if (rc == 0 && i == last_schema) {
          run.out.line(TaskutilMessage(32, static_cast<char*>(nullptr)));
        }
        break;
      case ControlRecord::Kind::optional:
        if (run.options.no_configuration) break;
        run.out.line(TaskutilMessage(34, static_cast<char*>(nullptr)));
        rc = lda::backup::restore_configuration(copy_path(run, file, record), run.config,
                                                run.kept, run.out);
        if (rc == 0) run.out.line(TaskutilMessage(35, static_cast<char*>(nullptr)));
        break;
    }
    if (rc != 0) return rc;
  }
  return restore_server_entries(run);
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

int run_restore(Run& run) {
  std::setlocale(LC_ALL, "");
  if (int rc = read_configuration(run); rc != 0) return rc;
  if (int rc = connect_store(run); rc != 0) return rc;
  const std::string path = lda::backup::control_path(run.options.directory);
  std::optional<ControlFile> file;
  try {
    // A backup killed inside its commit is finished first, one killed before it dropped.
    lda::backup::settle_pending_backup(run.options.directory);
    file = lda::backup::read_control_file(path, PATH_MAX);
  } catch (const lda::backup::ControlFileError& e) {
    run.out.line(path + ": " + e.what() + ".");
    return 13;
  } catch (const std::system_error& e) {
    run.out.system_error(path, e.code().value());
    return 13;
  }
  if (!file) {
    run.out.system_error(path, ENOENT);
    return 13;
  }
  if (int rc = check_backup(run, *file); rc != 0) return rc;
  if (int rc = restore_records(run, *file); rc != 0) return rc;
  quarn_status status{};
  quarn_detach(&status);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = lda::backup::parse_task_options(argc, argv, kUsage, true, false);
  if (!parsed.options) return parsed.exit_code;
  Run run;
  run.options = *parsed.options;
  if (!run.out.open(run.options.output)) return 5;
  const lda::backup::BackupLock lock(run.options.directory);
  return run_restore(run);
}
