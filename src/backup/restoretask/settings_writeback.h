// The database connection settings of the back-end entries, kept before a restore and
// written back into the restored configuration, each entry its own.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "confkit.h"
#include "task_output.h"

namespace lda::backup {

// One back-end entry's settings: attribute name (as the configuration spells it, e.g.
// "zorvex-slapdDbUserPW") to its first value. Passwords are held decoded and wiped when
// the object goes.
struct EntrySettings {
  std::string dn;
  std::map<std::string, std::string> values;
  ~EntrySettings();
};

inline constexpr const char* kBackendsBase =
    "cn=RDBM Backends, cn=Zorvex Lumeris, cn=Schemas, cn=Configuration";
inline constexpr const char* kBackendsFilter = "zorvex-slapdDbInstance=*";
extern const char* const kSettingAttributes[5];  // null-terminated

// Writes the kept settings into the configuration file config_file (through confkit,
// which encodes passwords again): an entry of the file whose DN matches a kept entry gets
// that entry's instance, user and password, and its location when both have one; other
// entries and attributes stay. Returns 0, or 20 to 29 for the failing step after writing
// its messages (message 38 or 39 and the text of cfg_err2string).
int write_back_settings(const std::string& config_file, const std::vector<EntrySettings>& kept,
                        TaskOutput& out);

// The two halves of restore_configuration, for a restore that swaps everything in at the
// end: stage writes the copy with the kept settings to stage (config's mode), returning 0
// or the results below (no stage remains on failure); swap renames stage to config while
// holding the configuration's write lock, 0 or 17.
int stage_configuration(const std::string& copy, const std::string& config,
                        const std::string& stage, const std::vector<EntrySettings>& kept,
                        TaskOutput& out);
int swap_in_configuration(const std::string& stage, const std::string& config, TaskOutput& out);

// Restores the configuration file config from its backup copy: the copy is staged beside
// it, the settings are written back into the stage, and the stage replaces config while
// holding the configuration's write lock. Returns 0; 16 when the copy cannot be read, 17
// when the stage cannot be written or renamed, or write_back_settings' result. On failure
// config is as it was.
int restore_configuration(const std::string& copy, const std::string& config,
                          const std::vector<EntrySettings>& kept, TaskOutput& out);

}  // namespace lda::backup
