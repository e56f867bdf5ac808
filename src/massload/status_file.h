// The bulk loader's status file and the files the load script leaves behind, from which a
// failed load is restarted.
//
// The status file is "massload_status" in the installation's etc directory: text lines whose
// first character says what a line holds and whose value starts at the third character
// ("#" comment, "@" time of writing, "!" temporary directory, "?" LOAD_FAILED or PARSE_ONLY,
// "S" a system file's name and state, "A" an attribute's name and state). It is written
// whole through a temporary file and a rename, mode 0600, so a kill never leaves half of it.
//
// In the temporary directory the load script leaves massload_status.tmp (a file name and a
// state per line, appended after each load command), quarnload.RC (its exit code) and the
// load program's messages, "<file>.msgs", whose identifiers give the restart point.
//
// Results are 0 or the LDAP result codes below (80 a bad or missing file, 90 no memory);
// messages go where each function says. Single-threaded.
#ifndef LDA_MASSLOAD_STATUS_FILE_H
#define LDA_MASSLOAD_STATUS_FILE_H

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lda::massload {

// Load states of a load file.
enum LoadState { LOAD_READY = 101, LOAD_FAILED = 102, LOAD_SUCCEEDED = 103 };

// Why the status file was written.
enum RecoveryReason { RECOVERY_NONE = 0, RECOVERY_LOAD_FAILED = 201, RECOVERY_PARSE_ONLY = 202 };

// Restart points of a load file, from its messages.
enum RestartPoint {
  RESTART_LOAD = 301,          // the load phase was under way, its last consistency point held
  RESTART_LOAD_DONE = 302,     // the load phase finished
  RESTART_BUILD = 303,         // the build phase was under way
  RESTART_BUILD_DONE = 304,
  RESTART_DELETE = 305,        // the delete phase was under way
  RESTART_DELETE_DONE = 306,
  RESTART_LOAD_UNSURE = 307,   // the load phase was under way, its last consistency point not
  RESTART_UNUSABLE = -1
};

inline constexpr const char* kStatusFileName = "massload_status";
inline constexpr const char* kScriptStatusFile = "massload_status.tmp";
inline constexpr const char* kScriptResultFile = "quarnload.RC";

// The system load files, in the order the script loads them.
inline constexpr const char* kEntryFile = "ldap_entry";
inline constexpr const char* kDescFile = "ldap_desc";
inline constexpr const char* kGroupDescFile = "ldap_grp_desc";
inline constexpr const char* kAclSrcFile = "aclsrc";

// What the status file carries over from one run to the next.
struct LoadStatus {
  std::string tmp_dir;     // the temporary directory of the load files
  int entry_state = LOAD_READY;
  int desc_state = LOAD_READY;
  int grp_desc_state = LOAD_READY;
  int aclsrc_state = LOAD_READY;
  int recovery_reason = RECOVERY_NONE;
  std::string status_time;  // the "@" line of the status file read
  std::string status_file;  // its path
  // The attributes that have load files, with their states, in the order they are loaded.
  std::vector<std::pair<std::string, int>> attributes;
  // Whether the schema knows an attribute named in a status file; unset: every name.
  std::function<bool(const std::string& name)> attribute_known;

  // The state cell of a system file or of an attribute (added when the schema knows it);
  // null for a name that is neither.
  int* state_of(const std::string& name);
};

// "<home>/etc/", or null after a message on standard error.
std::optional<std::string> get_etc_dir();
// "<home>/etc/massload_status", or null after a message on standard error.
std::optional<std::string> get_status_file();

// Sets status_file when unset and reads the header: 1 when the last run left a failed load,
// 0 otherwise (also without a status file), -1 on failure (message on standard error).
int failure_recovery(LoadStatus& status);

// Reads the "!", "@" and "?" lines: 0 (also without a status file, after "No status file
// found" on standard output), 80 for a line it does not take, 90.
int get_header(LoadStatus& status);

// Reads the load states of the status file, echoing its lines on standard output: 0, or 80
// for a line it does not take or an attribute the schema does not know.
int stream_in_status_file(LoadStatus& status);

// Writes the status file with the reason (RECOVERY_LOAD_FAILED or RECOVERY_PARSE_ONLY). For
// a failed load the states the script left in massload_status.tmp are taken first (a later
// line for a name wins); without that file, 80. 0, 80 or 90.
int stream_out_status_file(LoadStatus& status, int reason);

// Writes the status file with the states as they stand: 0 or 80.
int write_status_file(const LoadStatus& status, int reason);

// Whether the status file can be opened for reading.
bool status_file_exists(const LoadStatus& status);

// The restart point of a file from "<tmp_dir>/<file>.msgs", and in *count the record count
// of its last successful consistency point. RESTART_UNUSABLE after a message on standard
// error when the file is missing or says the phase finished.
int get_restartcount(const LoadStatus& status, const std::string& file, long* count);

// The script's exit code from quarnload.RC: -2 when the file is missing or holds no number.
int read_load_rc(const LoadStatus& status);

// A path in the temporary directory.
std::string tmp_path(const LoadStatus& status, const std::string& name);

}  // namespace lda::massload

#endif
