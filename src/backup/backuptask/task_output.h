// What the backup and restore tasks share: their command line, the output that carries
// one line per step, the store's error texts and the progress of a long copy.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "quarn.h"

namespace lda::backup {

struct TaskOptions {
  std::string directory;
  std::string output;         // empty: standard output
  bool no_configuration = false;  // restoretask's -n
};

// Parses the options: "--help" or "-h" (usage and help on standard output, exit 0),
// "-d directory" (an existing directory of 2 to PATH_MAX characters
// not beginning with "-"), "-w file" (ignored without a following argument; up to
// PATH_MAX), "-n" when allow_n, "-?" when allow_help. Other arguments are ignored.
// The outcome: options, or an exit code (0 for "-?"; 1 after the usage line on standard
// error for any other misuse, after a line naming a -d folder that does not exist).
struct ParsedOptions {
  std::optional<TaskOptions> options;
  int exit_code = 0;
};
ParsedOptions parse_task_options(int argc, char** argv, const char* usage, const char* help,
                                 bool allow_n, bool allow_help);

// The step messages, each a line flushed at once.
class TaskOutput {
 public:
  TaskOutput() = default;
  ~TaskOutput();
  TaskOutput(const TaskOutput&) = delete;
  TaskOutput& operator=(const TaskOutput&) = delete;

  // Opens path for writing (empty: standard output); false when it cannot be opened.
  bool open(const std::string& path);
  void line(const std::string& text);
  // The descriptor the lines go to, for programs and libraries that write their reasons
  // there themselves (after the lines written so far).
  int fd();
  // Message 40 with what and the error number, then the system's text for it; for a
  // refused access to a path of another user's, refused_access_text's line after them.
  void system_error(const std::string& what, int error);
  // The store's text for status, when it has one.
  void quarn_text(const quarn_status& status);
  // Message 37: call returned the status's code, then its text.
  void quarn_error(const char* call, const quarn_status& status);

 private:
  FILE* file_ = nullptr;
  bool owned_ = false;
};

// For a file (or the folder it would be made in) that another user owns: a line naming
// it, its owner and mode, the user this task runs as, and the way out (no full stop at
// its end). Empty when path
// (or its folder) cannot be looked at or is this user's own.
std::string refused_access_text(const std::string& path);

// Writes "Database <name>: <n>% <verb> (<done> of <total> MB)." lines while a backup or
// restore runs, once the copy has taken LDA_PROGRESS_SECONDS (default 5): then at each
// new percentage at most every LDA_PROGRESS_SECONDS, and at 100% when anything was
// written. Installed with the store for its lifetime.
class ProgressReporter {
 public:
  ProgressReporter(TaskOutput& output, std::string database, const char* verb);
  ~ProgressReporter();
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

 private:
  static void callback(int64_t done, int64_t total, void* context);
  void report(int64_t done, int64_t total);

  TaskOutput& output_;
  std::string database_;
  const char* verb_;
  double threshold_;
  double start_;
  double last_ = -1;
  int last_percent_ = -1;
};

// Starts the store's database manager (already started is fine); on failure message 37
// and the store's text, and false.
bool start_database_manager(TaskOutput& out);
// Attaches to instance and forces the applications off (-1097 and -1046 are fine); on
// failure message 37 and the store's text, and false.
bool attach_and_force(TaskOutput& out, const std::string& instance, const std::string& user,
                      const std::string& password);

}  // namespace lda::backup
