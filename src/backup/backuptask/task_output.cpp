/*
 * Turns a task's command line into options or an exit code, writes its output lines and wraps the
 * database library calls so that a failure is reported as text and returned as false. TaskOutput
 * funnels its messages through line(), to stdout or to a file it owns, and open() has to succeed
 * before fd() is used. ProgressReporter hooks itself into the library for its lifetime and writes
 * to the same TaskOutput, which must therefore outlive it.
 */
#include "task_output.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string_view>

#include "taskutil.h"

namespace lda::backup {

namespace {

std::string account_name(uid_t uid) {
  // getpwuid returns storage that the next call may overwrite, so the name is copied into a string
  // before returning. An account without an entry shows as its number.
  const passwd* entry = ::getpwuid(uid);
  return entry != nullptr ? entry->pw_name : "uid " + std::to_string(uid);
}

}  // namespace

// Explains a refusal by ownership alone. The result is empty when this process owns the path, or
// when neither the path nor its parent can be examined, so callers append it only when it has
// text. lstat judges a link itself, not its target.
std::string refused_access_text(const std::string& path) {
  struct stat st {};
  std::string named = path;
  if (::lstat(named.c_str(), &st) != 0) {
    // Not there (or not to be looked at): the folder it would be made in is what refuses.
    named = std::filesystem::path(path).parent_path().string();
    if (named.empty() || ::lstat(named.c_str(), &st) != 0) return {};
  }
  if (st.st_uid == ::geteuid()) return {};
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  const std::string owner = account_name(st.st_uid), runner = account_name(::geteuid());
  // chown has to cover the folder as well as the file: for /b/x the advice names /b, whether x
  // exists or the check fell back to /b.
  const std::string folder =
      S_ISDIR(st.st_mode) ? named : std::filesystem::path(named).parent_path().string();
  return std::string(S_ISDIR(st.st_mode) ? "The folder " : "The file ") + named +
         " belongs to " + owner + " (mode " + mode + ") and this task runs as " + runner +
         ": run the task as " + owner + ", or first give the folder and its files to " +
         runner + " (chown -R " + runner + " " + folder + ")";
}

namespace {

double now_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Seconds between progress lines. Unset, empty, negative or partly numeric text such as "5s" gives
// 5, while 0 is accepted and removes the waiting.
double progress_threshold() {
  const char* env = std::getenv("LDA_PROGRESS_SECONDS");
  if (env == nullptr || *env == '\0') return 5;
  char* end = nullptr;
  const double value = std::strtod(env, &end);
  return (end != env && *end == '\0' && value >= 0) ? value : 5;
}

bool proper_directory(const char* value) {
  const std::size_t length = std::strlen(value);
  std::error_code ec;
  // The minimum length of 2 refuses "/" as a backup folder, along with any other one-character
  // name.
  return value[0] != '-' && length >= 2 && length <= PATH_MAX &&
         std::filesystem::is_directory(value, ec);
}

}  // namespace

ParsedOptions parse_task_options(int argc, char** argv, const char* usage, const char* help,
                                 bool allow_n, bool allow_help) {
  ParsedOptions parsed;
  TaskOptions options;
  bool have_directory = false;
  bool misuse = argc < 2;
  std::string missing;  // a -d folder that does not exist
  // Help is looked for in a pass of its own, so it wins even when an earlier argument is wrong.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf("%s\n%s", usage, help);
      parsed.exit_code = 0;
      return parsed;
    }
  }
  for (int i = 1; i < argc && !misuse; ++i) {
    const std::string_view arg = argv[i];
    if (arg.empty() || arg[0] != '-') continue;  // not an option
    if (arg == "-?" && allow_help) {
      parsed.exit_code = 0;
      return parsed;
    }
    if (arg == "-d") {
      std::error_code ec;
      if (i + 1 < argc && proper_directory(argv[i + 1])) {
        options.directory = argv[++i];
        have_directory = true;
      } else {
        // Only a value that names nothing gets the extra message; an existing file, or "/", leads
        // to the usage line alone.
        if (i + 1 < argc && argv[i + 1][0] != '-' && !std::filesystem::exists(argv[i + 1], ec))
          missing = argv[i + 1];
        misuse = true;
      }
    } else if (arg == "-w") {
      // A -w with no value, or followed by another option, is accepted and leaves the output path
      // as it was.
      if (i + 1 < argc && argv[i + 1][0] != '-') {
        if (std::strlen(argv[i + 1]) > PATH_MAX) misuse = true;
        options.output = argv[++i];
      }
    } else if (arg == "-n" && allow_n) {
      options.no_configuration = true;
    } else {
      misuse = true;
    }
  }
  if (misuse || !have_directory) {
    if (!missing.empty()) {
      const char* slash = std::strrchr(argv[0], '/');
      std::fprintf(stderr, "%s: the folder %s does not exist; make it first.\n",
                   slash != nullptr ? slash + 1 : argv[0], missing.c_str());
    }
    std::fprintf(stderr, "%s\n", usage);
    parsed.exit_code = 1;
    return parsed;
  }
  // "/b//" becomes "/b", since paths are built by adding "/" and reroot compares folders as text.
  // The size check keeps "/" from becoming empty.
  while (options.directory.size() > 1 && options.directory.back() == '/') {
    options.directory.pop_back();
  }
  parsed.options = options;
  return parsed;
}

TaskOutput::~TaskOutput() {
  if (owned_ && file_ != nullptr) std::fclose(file_);
}

int TaskOutput::fd() {
  // Buffered lines go out first, so that whatever is written straight to the descriptor lands
  // after them.
  std::fflush(file_);
  return fileno(file_);
}

bool TaskOutput::open(const std::string& path) {
  if (path.empty()) {
    file_ = stdout;
    return true;
  }
  // The "e" closes the descriptor on exec, so child programs don't inherit it; "w" empties an
  // existing file.
  file_ = std::fopen(path.c_str(), "we");
  owned_ = file_ != nullptr;
  return owned_;
}

void TaskOutput::line(const std::string& text) {
  if (file_ == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fputc('\n', file_);
  std::fflush(file_);
}

void TaskOutput::system_error(const std::string& what, int error) {
  line(TaskutilMessage(40, what.c_str(), Int2Str(error), static_cast<char*>(nullptr)));
  line(std::strerror(error));
  // The ownership hint treats what as a path, so callers should pass the refused path itself.
  if (error == EACCES || error == EPERM) {
    if (const std::string whose = refused_access_text(what); !whose.empty()) line(whose + ".");
  }
}

void TaskOutput::quarn_text(const quarn_status& status) {
  char text[1024];
  if (quarn_message_text(text, sizeof text, 80, &status) > 0) line(text);
}

void TaskOutput::quarn_error(const char* call, const quarn_status& status) {
  line(TaskutilMessage(37, call, Int2Str(status.code), static_cast<char*>(nullptr)));
  quarn_text(status);
}

bool start_database_manager(TaskOutput& out) {
  quarn_status status{};
  // A manager that is already running counts as success.
  if (quarn_start_manager(&status) < 0 && status.code != QUARN_ALREADY_STARTED) {
    out.quarn_error("quarn_start_manager", status);
    return false;
  }
  return true;
}

bool attach_and_force(TaskOutput& out, const std::string& instance, const std::string& user,
                      const std::string& password) {
  constexpr int kAlreadyAttached = -1097;
  constexpr int kNoApplications = -1046;
  quarn_status status{};
  if (quarn_attach(instance.c_str(), user.c_str(), password.c_str(), &status) < 0 &&
      status.code != kAlreadyAttached) {
    out.quarn_error("quarn_attach", status);
    return false;
  }
  if (quarn_force_applications_all(&status) < 0 && status.code != kNoApplications) {
    out.quarn_error("quarn_force_applications_all", status);
    return false;
  }
  return true;
}

ProgressReporter::ProgressReporter(TaskOutput& output, std::string database, const char* verb)
    : output_(output),
      database_(std::move(database)),
      verb_(verb),
      threshold_(progress_threshold()),
      start_(now_seconds()) {
  // The library keeps this raw pointer until the destructor clears it, so the object must stay at
  // its address meanwhile.
  quarn_set_progress(&ProgressReporter::callback, this);
}

ProgressReporter::~ProgressReporter() { quarn_set_progress(nullptr, nullptr); }

void ProgressReporter::callback(int64_t done, int64_t total, void* context) {
  static_cast<ProgressReporter*>(context)->report(done, total);
}

void ProgressReporter::report(int64_t done, int64_t total) {
  const double now = now_seconds();
  // total must not be zero. Division rounds down, so 100 appears only once done reaches total.
  const int percent = static_cast<int>(done * 100 / total);
  const bool finished = done >= total;
  // With a threshold of 5, 40% at 6 s is printed, 55% at 8 s is held back, and completion at 9 s
  // is printed because finishing skips the spacing check below. A run that ends within 5 s prints
  // nothing.
  if (now - start_ < threshold_ || percent <= last_percent_) return;
  if (!finished && last_ >= 0 && now - last_ < threshold_) return;
  if (finished && last_ < 0 && threshold_ > 0 && now - start_ < threshold_) return;
  last_ = now;
  last_percent_ = percent;
  constexpr int64_t kMegabyte = 1024 * 1024;
  output_.line("Database " + database_ + ": " + std::to_string(percent) + "% " + verb_ + " (" +
               std::to_string(done / kMegabyte) + " of " + std::to_string(total / kMegabyte) +
               " MB).");
}

}  // namespace lda::backup
