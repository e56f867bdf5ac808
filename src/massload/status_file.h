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

#include <optional>
#include <string>

#include "bkinfo.h"

namespace lda::massload {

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

// The state cell of a system file or of an attribute the schema knows (its description's);
// null for a name that is neither.
int* state_of(bkinfo& info, const std::string& name);

// "<home>/etc/", or null after a message on standard error.
std::optional<std::string> get_etc_dir();
// "<home>/etc/massload_status", or null after a message on standard error.
std::optional<std::string> get_status_file();

// Sets status_file when unset and reads the header: 1 when the last run left a failed load,
// 0 otherwise (also without a status file), -1 on failure (message on standard error).
int failure_recovery(bkinfo& info);

// Reads the "!", "@" and "?" lines: 0 (also without a status file, after "No status file
// found" on standard output), 80 for a line it does not take, 90.
int get_header(bkinfo& info);

// Reads the load states of the status file, echoing its lines on standard output: 0, or 80
// for a line it does not take or an attribute the schema does not know.
int stream_in_status_file(bkinfo& info);

// Writes the status file with the reason (RECOVERY_LOAD_FAILED or RECOVERY_PARSE_ONLY). For
// a failed load the states the script left in massload_status.tmp are taken first (a later
// line for a name wins); without that file, 80. 0, 80 or 90.
int stream_out_status_file(bkinfo& info, int reason);

// Writes the status file with the states as they stand (and info.stage, when set, as the
// comment line "# stage: <stage>" after the header): 0 or 80.
int write_status_file(const bkinfo& info, int reason);

// Whether the status file can be opened for reading.
bool status_file_exists(const bkinfo& info);

// The restart point of a file from "<tmp_dir>/<file>.msgs", and in *count the record count
// of its last successful consistency point. RESTART_UNUSABLE after a message on standard
// error when the file is missing or says the phase finished.
int get_restartcount(const bkinfo& info, const std::string& file, long* count);

// The script's exit code from quarnload.RC: -2 when the file is missing or holds no number.
int read_load_rc(const bkinfo& info);

// The parse run's access-control mode, kept beside the load files ("massload_acl", one line
// "ACLCHECK=<no|yes|fast>"), so that a later load-only run of those files uses the same
// mode: the main script loads aclsrc only when the mode is not fast, so another mode would
// load the source rows twice or not at all.
inline constexpr const char* kAclRecordFile = "massload_acl";
// Writes the record (0600): 0, or 80 after a message on standard error.
int write_acl_record(const bkinfo& info, int acl_mode);
// Reads it: the mode, or nothing when the record is missing or not one this program wrote.
std::optional<int> read_acl_record(const bkinfo& info);
// "no", "yes" or "fast", as ACLCHECK names the modes.
const char* acl_mode_name(int acl_mode);

// A path in the temporary directory.
std::string tmp_path(const bkinfo& info, const std::string& name);

}  // namespace lda::massload

#endif
