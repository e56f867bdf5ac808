// The status record of a long-running task and its status file. dirweb writes the record
// when it clears a task's results or starts it; taskrunner writes it while it runs the
// task's program. One record per file, written whole (a temporary file, synced and
// renamed), mode 0600, since a command line may carry an option value that must not be
// seen.
//
// File layout (text, one key per line, a blank between key and value):
//   zorvex-taskstate 1
//   phase <0-255>            the runner's phase: 1 ready, 2-4 active, 5 ended
//   proxy-pid <n>            taskrunner's pid, 0 when none
//   task-pid <n>             the program's pid, 0 when none
//   start <seconds>          since 1970
//   stop <seconds>
//   exit <signed n>          the program's exit code, 11111 no result, 22222 cancelled
//   command <text>
//   param <name> <value>     one line per parameter, newest first
//   end
// Texts are percent-encoded: every byte outside 0x21-0x7E and "%" is "%XX". A file
// without its first line or its "end", with an unknown or repeated key, a bad number,
// anything after "end", or over 1 MiB is unreadable: GetProxyData fails and no record is
// handed out.
//
// Who frees what: every record and list node comes from New... or Copy... and is freed
// with FreeProxyData / FreeNameValueList. The time texts belong to the record.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

inline constexpr int kTaskExitNoResult = 11111;
inline constexpr int kTaskExitCancelled = 22222;
inline constexpr std::size_t kMaxStatusFileSize = 1024 * 1024;

struct NameValuePair {
  std::string name;
  std::string value;
  NameValuePair* next = nullptr;
};

struct ProxyData {
  unsigned char phase = 0;
  pid_t proxy_pid = 0;
  pid_t task_pid = 0;
  std::int64_t start = 0;
  std::int64_t stop = 0;
  int exit_code = 0;
  std::string command;
  NameValuePair* params = nullptr;
  // Display texts handed out by the Get...TimeString calls.
  std::string start_text;
  std::string stop_text;
  std::string elapsed_text;
};

// 0 when the file was read and *record set to a new record; -1 (record untouched) when
// the file is missing or unreadable.
int GetProxyData(const char* path, ProxyData** record);
// 0 when the file was written (atomically, 0600); -1 otherwise.
int SetProxyData(const char* path, const ProxyData* record);
// The state of the record:
//   exit 11111 with both pids and both times 0 (results cleared): 1;
//   exit 11111 with start == stop != 0 (a start that failed): 5;
//   else the runner's phase when it is 1 to 5; else 0.
unsigned char GetProxyState(const ProxyData* record);
void SetTaskCmd(ProxyData* record, const char* command);
const char* GetTaskCmd(const ProxyData* record);
ProxyData* NewProxyData();
void FreeProxyData(ProxyData** record);
ProxyData* CopyProxyData(const ProxyData* record);
NameValuePair* NewNameValuePair(const char* name, const char* value);
void FreeNameValueList(NameValuePair* first);
void SetStartTime(ProxyData* record);
// "YYYY-MM-DD HH:MM:SS" local time, "" for a time of 0; elapsed "H:MM:SS" from start to
// stop (to now while the stop time is 0 and a start time is set).
const char* GetStartTimeString(ProxyData* record);
const char* GetStopTimeString(ProxyData* record);
const char* GetElapsedTimeString(ProxyData* record);
// The value of the newest parameter of that name, or nullptr.
const char* GetParamValue(const ProxyData* record, const char* name);

namespace lda::taskstate {

// The parameter naming the option whose value is a secret ("-w"): the runner passes the
// value in LDA_TASK_SECRET and leaves an empty argument in its place.
inline constexpr const char* kSecretOptionParam = "_secret_option";
inline constexpr const char* kOutputFileParam = "_output_file_name";
inline constexpr const char* kSecretEnvironment = "LDA_TASK_SECRET";

// Percent-encoding of the file's texts, and its inverse (nullopt-like: false on a bad
// escape).
std::string encode_text(const std::string& text);
bool decode_text(const std::string& text, std::string& out);

// q(x): x between double quotes; a double quote inside is preceded by a backslash and
// the backslashes standing right before a double quote (or the closing quote) doubled.
std::string quote_argument(const std::string& text);
// The inverse over a whole command line: blanks and tabs outside quotes separate
// arguments; 2n backslashes before a double quote give n backslashes and the quote
// toggles quoting; 2n+1 give n backslashes and a literal quote; other backslashes are
// literal. A quoted empty text is an empty argument.
std::vector<std::string> split_command(const std::string& command);
// Blanks the value that follows the secret option in the record's command (when the
// record names one); returns that value ("" when none) and whether the command changed.
bool scrub_secret(ProxyData* record, std::string* secret = nullptr);

}  // namespace lda::taskstate

namespace lda::taskstate {

// The tasks lock, <etc directory>/tasks.lock (flock, exclusive, waits): held around
// every look at other tasks that leads to a change, and every write of a status record,
// by dirweb and by taskrunner. Reentrant within a process (one home per process);
// release_all drops it for the rest of the process's scopes (dirweb, after it has
// started a runner, so that the runner can write while dirweb waits for it).
class TasksLock {
 public:
  explicit TasksLock(const std::string& etcDirectory);
  ~TasksLock();
  TasksLock(const TasksLock&) = delete;
  TasksLock& operator=(const TasksLock&) = delete;
  static void release_all();

 private:
  bool counted_ = false;
  unsigned generation_ = 0;
};

// The run lock of a task: <status file without ".tsk">.run. Held from before its
// results are cleared for a start until the runner's last write.
std::string run_lock_path(const std::string& statusFile);
// Takes the run lock without waiting; the descriptor (inherited across exec), or -1 when
// someone else holds it or it cannot be opened.
int take_run_lock(const std::string& statusFile);
// True when nobody holds the run lock.
bool run_lock_free(const std::string& statusFile);
// The directory part of a path ("." when none).
std::string directory_of(const std::string& path);

}  // namespace lda::taskstate
