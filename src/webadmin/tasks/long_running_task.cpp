/*
 * Runs a long command outside the web request and lets later requests follow it. LDAProxy saves a
 * record in a status file and starts bin/taskrunner on it; the state is then learned by reading
 * that file again. The tasks lock covers changes to the record, while the run lock, handed to the
 * runner as descriptor 3, marks a task as starting or running. The record and the output lines are
 * cached in the proxy until refresh_state() drops them. LDALongRunningTask adds the parameters,
 * the command line and the question of which other task blocks this one; initialize() sets up its
 * values and paths.
 */
#include "long_running_task.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include "home.h"
#include "srvadmin.h"

extern char** environ;

namespace {

using namespace lda::taskstate;

// In microseconds, as usleep() takes them. Both waits give the runner time to write its record
// before it is read again; neither guarantees that it has done so.
constexpr useconds_t kStartWait = 250 * 1000;
constexpr useconds_t kCancelWait = 500 * 1000;
constexpr const char* kRunnerPath = "/usr/sbin:/usr/bin:/sbin:/bin";
// The variables a task's programs may need; nothing of the web request.
constexpr const char* kPassedVariables[] = {"LDAPREGISTRY", "QUARNINSTANCE", "LDA_SLAPD_HOST",
                                            "LANG",         "LC_ALL",        "NLSPATH",
                                            "TZ"};

// Resolves links and dots so that two spellings of one file compare equal. A path that cannot be
// resolved gives an empty string.
std::string canonical(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) == nullptr ? std::string() : std::string(buffer);
}

// Writes the text as the whole output file (or appends it), never through a link.
void write_output(const std::string& path, const std::string& text, bool append) {
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return;
  const ssize_t written = ::write(fd, text.data(), text.size());
  (void)written;
  ::close(fd);
}

std::vector<std::string> runner_environment(const std::string& home) {
  std::vector<std::string> variables = {std::string("PATH=") + kRunnerPath, "LDAPHOME=" + home};
  for (const char* name : kPassedVariables) {
    const char* value = std::getenv(name);
    // An unset variable is left out rather than passed empty, since a program can tell the two
    // apart.
    if (value != nullptr) variables.push_back(std::string(name) + "=" + value);
  }
  return variables;
}

// The text escaped for a page: "&" first, then the quote and the angle brackets.
void append_escaped(std::string& out, const char* text) {
  // Each input character is looked at once and the output is not read again, so the ampersand of
  // an entity just written is not escaped a second time.
  for (; *text != '\0'; ++text) {
    switch (*text) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += *text;
    }
  }
}

bool is_ascii(const std::string& line) {
  for (const char c : line) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the comparison without
    // the cast.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// One output line as page text: converted to UTF-8 (ASCII is the same in every code page
// the tools write) and escaped, with its line end.
bool convert_line(const std::string& line, std::string& out) {
  out.clear();
  if (is_ascii(line)) {
    append_escaped(out, line.c_str());
  } else {
    // A UTF-8 character takes at most four bytes, so the buffer has four for each input byte and
    // 16 to spare: a line of 10 bytes gets 56.
    std::vector<char> buffer(line.size() * 4 + 16);
    if (slapd_iconv(line.c_str(), buffer.data(), buffer.size()) != 0) return false;
    append_escaped(out, buffer.data());
  }
  out += "\n";
  return true;
}

}  // namespace

std::string lda_quote(const std::string& text) { return quote_argument(text); }

// ---- LDAProxy ------------------------------------------------------------------------

std::string LDAProxy::home() { return lda::installation_home(lda::HomeKey::server); }

// The id "backup" leads to etc/backup.tsk and var/ldap/backup.out under the home. Construction can
// already write to disk, because get_state() closes an abandoned run and scrubs the secret of an
// ended one.
LDAProxy::LDAProxy(const std::string& id)
    : statusFile_(home() + "/etc/" + id + ".tsk"),
      outputFile_(home() + "/var/ldap/" + id + ".out") {
  get_state();
}

// Each proxy frees its own record_ in the destructor, so a copy needs a record of its own; a
// shared pointer would be freed twice.
LDAProxy::LDAProxy(const LDAProxy& other)
    : ValueBase(other),
      statusFile_(other.statusFile_),
      outputFile_(other.outputFile_),
      record_(CopyProxyData(other.record_)),
      lineCount_(other.lineCount_),
      state_(other.state_) {}

LDAProxy& LDAProxy::operator=(const LDAProxy& other) {
  // Without this test free_record() would destroy the very record that is copied below.
  if (this == &other) return *this;
  free_record();
  statusFile_ = other.statusFile_;
  outputFile_ = other.outputFile_;
  record_ = CopyProxyData(other.record_);
  lineCount_ = other.lineCount_;
  state_ = other.state_;
  return *this;
}

LDAProxy::~LDAProxy() { free_record(); }

void LDAProxy::free_record() { FreeProxyData(&record_); }

// Gives 1 for ready, 2 to 4 for active, 5 for ended with a result and 0 for everything else, such
// as an unreadable file. A record already loaded answers from state_; call refresh_state() to see
// what the runner has written since.
unsigned char LDAProxy::get_state() {
  if (record_ != nullptr) return state_;
  state_ = 0;
  if (GetProxyData(statusFile_.c_str(), &record_) != 0) return state_;
  unsigned char raw = GetProxyState(record_);
  // An active record is believed only while the run lock is held. Recovery loads the record again,
  // and the run may have ended properly in between, so the raw state is fetched a second time.
  if (raw >= 2 && raw <= 4 && run_lock_free(statusFile_)) {
    recover_abandoned_run();
    if (record_ == nullptr) return state_;
    raw = GetProxyState(record_);
  }
  if (raw == 5) scrub_stored_secret();
  if (raw >= 1 && raw <= 4) state_ = raw;
  // The record a home is laid out with: the task never ran and is ready for its first.
  if (raw == 0 && record_->phase == 0 && record_->start == 0 && record_->stop == 0) state_ = 1;
  // A run that ended without a result keeps state 0, so a lost runner does not pass for a finished
  // task.
  if (raw == 5 && record_->exit_code != kTaskExitNoResult) state_ = 5;
  return state_;
}

// A record that says "active" while nobody holds the run lock: the runner is gone. Ended
// without result, under the tasks lock, with a line in the output.
void LDAProxy::recover_abandoned_run() {
  // The record is loaded and both conditions are tested again under the lock, because another
  // request may have closed this run or started a new one since get_state() looked.
  TasksLock lock(directory_of(statusFile_));
  free_record();
  if (GetProxyData(statusFile_.c_str(), &record_) != 0) return;
  const unsigned char raw = GetProxyState(record_);
  if (raw < 2 || raw > 4 || !run_lock_free(statusFile_)) return;
  record_->phase = 5;
  record_->exit_code = kTaskExitNoResult;
  record_->proxy_pid = 0;
  record_->task_pid = 0;
  record_->stop = static_cast<std::int64_t>(std::time(nullptr));
  scrub_secret(record_);
  // The line is added only once the record is saved as ended. Otherwise the next request would
  // find it active again and append the same line once more.
  if (SetProxyData(statusFile_.c_str(), record_) == 0) {
    write_output(outputFile_, "The task ended without a result: its runner is gone.\n", true);
  }
}

void LDAProxy::scrub_stored_secret() {
  // When scrub_secret() reports nothing to save, looking at an ended task takes no lock and leaves
  // the file alone.
  if (!scrub_secret(record_)) return;
  TasksLock lock(directory_of(statusFile_));
  SetProxyData(statusFile_.c_str(), record_);
}

unsigned char LDAProxy::refresh_state() {
  free_record();
  lineCount_ = -1;
  lines_.clear();
  return get_state();
}

// Goes by the last state read: a task that has ended since then counts as active until
// refresh_state() is called.
bool LDAProxy::is_active() { return state_ >= 2 && state_ <= 4; }

int LDAProxy::get_exit_code() const {
  return record_ == nullptr ? kTaskExitNoResult : record_->exit_code;
}

pid_t LDAProxy::get_proxy_PID() const { return record_ == nullptr ? 0 : record_->proxy_pid; }

pid_t LDAProxy::get_task_PID() const { return record_ == nullptr ? 0 : record_->task_pid; }

bool LDAProxy::was_canceled() const {
  return record_ != nullptr && record_->exit_code == kTaskExitCancelled;
}

std::string LDAProxy::get_start_time_string() { return GetStartTimeString(record_); }

std::string LDAProxy::get_stop_time_string() { return GetStopTimeString(record_); }

std::string LDAProxy::get_elapsed_time_string() { return GetElapsedTimeString(record_); }

// ---- output --------------------------------------------------------------------------

void LDAProxy::read_output_file() {
  // The file is read once; -1 marks it as unread. Empty lines are kept for display but not
  // counted, so "a", an empty line and "b" give three entries and a count of 2. A missing file
  // gives no entries and 0.
  if (lineCount_ >= 0) return;
  lineCount_ = 0;
  std::ifstream in(outputFile_, std::ios::binary);
  std::string line;
  while (in && std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      lines_.push_back("\n");
      continue;
    }
    std::string converted;
    if (!convert_line(line, converted)) {
      // The message stands in for the line that failed, and reading ends there; the lines before
      // it are kept.
      lines_.push_back("ERROR: slapd_iconv() failed!\n");
      ++lineCount_;
      return;
    }
    lines_.push_back(converted);
    ++lineCount_;
  }
}

void LDAProxy::get_output_text(std::vector<std::string>& lines) {
  read_output_file();
  lines.insert(lines.end(), lines_.begin(), lines_.end());
}

std::string LDAProxy::get_output_text(OutputOrder order) {
  read_output_file();
  std::string text;
  if (order == lastLineFirst) {
    for (auto line = lines_.rbegin(); line != lines_.rend(); ++line) text += *line;
  } else {
    for (const auto& line : lines_) text += line;
  }
  return text;
}

int LDAProxy::get_output_line_count() {
  read_output_file();
  return lineCount_;
}

// ---- parameters ------------------------------------------------------------------------

void LDAProxy::clear_param_values() {
  if (record_ == nullptr) return;
  FreeNameValueList(record_->params);
  record_->params = nullptr;
}

std::string LDAProxy::get_param_value(const std::string& name, const std::string& fallback) const {
  // The fallback is for a missing parameter only; one that is present but empty comes back empty.
  const char* value = GetParamValue(record_, name.c_str());
  return value == nullptr ? fallback : std::string(value);
}

int LDAProxy::get_param_value(const std::string& name, int fallback) const {
  const char* value = GetParamValue(record_, name.c_str());
  return value == nullptr ? fallback : std::atoi(value);
}

// The pair goes to the front and nothing is replaced: a name set twice is in the list twice, the
// newer first. The change stays in memory until the record is saved.
void LDAProxy::set_param_value(const std::string& name, const std::string& value) {
  if (record_ == nullptr) return;
  NameValuePair* node = NewNameValuePair(name.c_str(), value.c_str());
  node->next = record_->params;
  record_->params = node;
}

// ---- run, clear, cancel -----------------------------------------------------------------

unsigned char LDAProxy::clear_results() {
  // The tasks lock comes first and the run lock second, the same order as in run(). Getting the
  // run lock shows that no runner is at work on the record about to be reset.
  TasksLock lock(directory_of(statusFile_));
  const int runLock = take_run_lock(statusFile_);
  if (runLock < 0) return state_;  // the task is being started or run
  const unsigned char state = clear_results_locked();
  ::close(runLock);
  return state;
}

// The caller must hold both locks. The parameter list itself is kept, because run() relies on the
// parameters assigned before it.
unsigned char LDAProxy::clear_results_locked() {
  if (record_ == nullptr) return state_ = 0;
  record_->proxy_pid = 0;
  record_->task_pid = 0;
  record_->start = 0;
  record_->stop = 0;
  record_->exit_code = kTaskExitNoResult;
  record_->phase = 1;
  scrub_secret(record_);
  if (SetProxyData(statusFile_.c_str(), record_) != 0) return state_ = 0;
  // The old output is replaced by one line end, which read_output_file() turns into one empty line
  // and a count of 0.
  write_output(outputFile_, "\n", false);
  lineCount_ = -1;
  lines_.clear();
  return state_ = 1;
}

unsigned char LDAProxy::run(const std::string& command) {
  if (record_ == nullptr) return state_ = 0;
  TasksLock lock(directory_of(statusFile_));
  const int runLock = take_run_lock(statusFile_);
  if (runLock < 0) return state_;  // another request got there first
  if (clear_results_locked() != 1) {
    ::close(runLock);
    return state_;
  }
  // The runner is given no argument but the status file, so the command and the output path must
  // be saved in the record before it starts.
  SetTaskCmd(record_, command.c_str());
  set_param_value(kOutputFileParam, outputFile_);
  if (SetProxyData(statusFile_.c_str(), record_) != 0) {
    ::close(runLock);
    return state_ = 0;
  }
  // start() takes over the run lock's descriptor and closes it whether or not the runner could be
  // started, so it must not be closed again here.
  start(runLock);
  return state_;
}

void LDAProxy::start(int runLock) {
  const std::string runner = home() + "/bin/taskrunner";
  // Quoted for the message of a failed start only; the spawn passes its arguments directly, with
  // no shell to take quotes off.
  const std::string commandLine = lda_quote(runner) + " " + lda_quote(statusFile_);
  // Descriptor 3 is where the runner finds its run lock.
  int lockCopy = runLock;
  // A dup2 from 3 onto 3 makes no new descriptor, and a close-on-exec flag could stay on it. A
  // copy numbered 10 or higher lets the dup2 below create a fresh 3.
  if (runLock == 3) lockCopy = ::fcntl(runLock, F_DUPFD_CLOEXEC, 10);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                            POSIX_SPAWN_SETSIGDEF);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  // A signal that is ignored stays ignored across an exec, so both are put back to their default
  // action; cancel() depends on SIGTERM reaching the runner.
  sigaddset(&signals, SIGPIPE);
  sigaddset(&signals, SIGTERM);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  // The actions run in the order they are added, so the lock must be on 3 before everything from 4
  // up is closed. The first three go to /dev/null because an inherited standard output could hold
  // the web answer open until the task ends.
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, lockCopy, 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  std::vector<std::string> variables = runner_environment(home());
  // The pointers lead into the strings of variables, which must therefore stay unchanged until
  // posix_spawn() returns.
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::string argv0 = runner;
  std::string argv1 = statusFile_;
  char* argv[] = {argv0.data(), argv1.data(), nullptr};
  pid_t pid = 0;
  const int failure = posix_spawn(&pid, runner.c_str(), &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (lockCopy != runLock && lockCopy >= 0) ::close(lockCopy);
  ::close(runLock);
  if (failure != 0) {
    write_output(outputFile_, commandLine + "\n" + std::strerror(failure) + "\n", false);
    record_failed_start();
    return;
  }
  TasksLock::release_all();  // the runner writes its first phase while we wait
  ::usleep(kStartWait);
  int status = 0;
  // With WNOHANG this gives the pid only if the runner has already ended. That is fine for a short
  // task whose record says 5; any other state means it stopped before leaving a result, and a
  // failed start is recorded.
  const pid_t ended = ::waitpid(pid, &status, WNOHANG);
  refresh_state();
  if (ended == pid && state_ != 5) record_failed_start();
}

void LDAProxy::record_failed_start() {
  if (record_ == nullptr) record_ = NewProxyData();
  record_->proxy_pid = 0;
  record_->task_pid = 0;
  SetStartTime(record_);
  record_->stop = record_->start;
  record_->exit_code = kTaskExitNoResult;
  scrub_secret(record_);
  // Taken here because the callers differ: after a failed spawn run() still holds the lock, after
  // the wait it has been released.
  TasksLock lock(directory_of(statusFile_));
  SetProxyData(statusFile_.c_str(), record_);
  state_ = 0;
}

// The pid is a taskrunner of this home running this task, holding its run lock.
bool LDAProxy::runner_is_ours(pid_t pid) const {
  // The system reuses process numbers, so a pid from the record may belong to another program by
  // now. The lock, the program file and the status file in its arguments must all fit before
  // cancel() sends a signal.
  if (pid <= 0 || run_lock_free(statusFile_)) return false;
  const std::string proc = "/proc/" + std::to_string(pid);
  if (canonical(proc + "/exe") != canonical(home() + "/bin/taskrunner")) return false;
  std::ifstream in(proc + "/cmdline", std::ios::binary);
  std::string argv0;
  std::string argv1;
  if (!std::getline(in, argv0, '\0') || !std::getline(in, argv1, '\0')) return false;
  return canonical(argv1) == canonical(statusFile_);
}

// Asks the runner to stop and does not force it: the result is what the record says half a second
// later, so a task slow to end is still reported as active. If the pid is not this task's runner,
// the state is only read again.
unsigned char LDAProxy::cancel() {
  // The runner is signalled once it has claimed the record, before the program's pid is
  // written too: it keeps the signal until the program runs.
  if (record_ == nullptr || record_->proxy_pid == 0) return state_;
  if (runner_is_ours(record_->proxy_pid)) ::kill(record_->proxy_pid, SIGTERM);
  ::usleep(kCancelWait);
  return refresh_state();
}

// ---- LDALongRunningTask --------------------------------------------------------------

LDALongRunningTask::LDALongRunningTask(const std::string& id, const int& requiresRestart,
                                       const int& cancelable, const int& cancelIsDangerous)
    : proxy_(id),
      id_(id),
      requiresRestart_(requiresRestart),
      cancelable_(cancelable),
      cancelIsDangerous_(cancelIsDangerous) {}

// The defaults come before the stored data so that the data wins. The relative paths end in a
// slash because they are joined to a file name without a separator.
void LDALongRunningTask::initialize() {
  state_ = proxy_.get_state();
  init_values_to_defaults();
  init_values_from_data();
  relativeTaskPath_ = "bin/";
  relativeEtcPath_ = "etc/";
}

unsigned char LDALongRunningTask::run() {
  // Setting a parameter only adds to the list, so the values of the previous run have to go before
  // the new ones are assigned.
  proxy_.clear_param_values();
  assign_run_params();
  const std::string command = get_submit_task_string();
  return state_ = proxy_.run(command);
}

unsigned char LDALongRunningTask::cancel() { return state_ = proxy_.cancel(); }

unsigned char LDALongRunningTask::clear_results() { return state_ = proxy_.clear_results(); }

unsigned char LDALongRunningTask::refresh_state() {
  clear_values();
  state_ = proxy_.refresh_state();
  initialize();
  return state_;
}

unsigned char LDALongRunningTask::get_state() { return state_; }

bool LDALongRunningTask::is_active() { return proxy_.is_active(); }

std::string LDALongRunningTask::get_blocker_id() {
  // is_blocked() is called for what it leaves behind: is_blocked_by() stores the id of an active
  // task in blockerId_. The flag lets an empty answer be remembered too, so the tasks are not
  // asked again.
  if (!blockerComputed_) {
    blockerId_.clear();
    is_blocked();
    blockerComputed_ = true;
  }
  return blockerId_;
}

bool LDALongRunningTask::is_blocked_by(LDALongRunningTask& other) {
  const bool active = other.is_active();
  if (active) blockerId_ = other.get_task_id();
  return active;
}

bool LDALongRunningTask::get_debug_state() const {
  // The existence of the file alone switches the debug state on; its content is not read.
  struct stat info {};
  return ::stat((get_install_path() + get_relative_etc_path() + "dirweb.dbg").c_str(), &info) == 0;
}

std::string LDALongRunningTask::get_task_cmd(int) const { return "TASK_sample_task"; }

// Joins the quoted program, its parameters and the output redirection into one line. In the debug
// state bash is put in front and get_task_cmd(1) names the program instead of get_task_cmd(0). The
// parameters go in as they are, so get_task_run_parms() must quote its own values.
std::string LDALongRunningTask::get_submit_task_string() {
  const std::string output = get_task_redirect_output_parm(lda_quote(get_output_file_name()));
  const std::string program = get_install_path() + get_relative_task_path();
  if (get_debug_state()) {
    return lda_quote("/bin/bash") + " " + lda_quote(program + get_task_cmd(1)) + " " +
           get_task_run_parms() + " " + output;
  }
  return lda_quote(program + get_task_cmd(0)) + " " + get_task_run_parms() + " " + output;
}
