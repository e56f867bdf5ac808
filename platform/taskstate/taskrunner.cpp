// taskrunner STATUS_FILE: runs the command stored in a cleared task status record as a
// separate process, without a shell, and keeps the record up to date: its own pid and
// phase 2, then the program's pid, the start time and phase 3, and at the end phase 5,
// the stop time and the program's exit code (128 + the signal when it was killed). On
// SIGTERM it cancels: the program's process group gets SIGTERM, SIGKILL 5 s later, and
// the exit code is 22222.
//
// The status file must lie directly in the home's etc directory. The run lock of the
// task comes on descriptor 3 from dirweb (or is taken here) and is kept until the last
// write. Exit codes: 0 after the last write, 2 for a bad argument, 3 when the record is
// not cleared, has no command or cannot be written, 4 when the run lock is held.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "home.h"
#include "taskstate.h"

namespace {

using namespace lda::taskstate;

constexpr int kRunLockDescriptor = 3;
constexpr int kCancelGraceSeconds = 5;

struct Run {
  std::string statusFile;
  std::string outputFile;
  ProxyData* record = nullptr;
  std::string secret;
  std::vector<std::string> arguments;
};

std::string canonical(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) == nullptr ? std::string() : std::string(buffer);
}

// The status file when it lies directly in <home>/etc and names a ".tsk" file.
std::string checked_status_file(const std::string& argument) {
  const std::string etc = canonical(lda::installation_home() + "/etc");
  const std::string file = canonical(argument);
  if (etc.empty() || file.empty() || directory_of(file) != etc) return std::string();
  if (file.size() < 5 || file.compare(file.size() - 4, 4, ".tsk") != 0) return std::string();
  return file;
}

// The run lock: descriptor 3 when it is the task's lock file, else taken here.
int run_lock(const std::string& statusFile) {
  struct stat given {};
  struct stat expected {};
  if (::fstat(kRunLockDescriptor, &given) == 0 &&
      ::stat(run_lock_path(statusFile).c_str(), &expected) == 0 &&
      given.st_dev == expected.st_dev && given.st_ino == expected.st_ino) {
    ::fcntl(kRunLockDescriptor, F_SETFD, FD_CLOEXEC);
    return kRunLockDescriptor;
  }
  const int fd = take_run_lock(statusFile);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

void append_to_output(const std::string& outputFile, const std::string& text) {
  if (outputFile.empty()) return;
  const int fd = ::open(outputFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                        0600);
  if (fd < 0) return;
  const ssize_t written = ::write(fd, text.data(), text.size());
  (void)written;
  ::close(fd);
}

bool write_record(const Run& run) {
  TasksLock lock(directory_of(run.statusFile));
  return SetProxyData(run.statusFile.c_str(), run.record) == 0;
}

// Reads the cleared record, takes the secret out of its command and notes phase 2.
bool claim(Run& run) {
  TasksLock lock(directory_of(run.statusFile));
  if (GetProxyData(run.statusFile.c_str(), &run.record) != 0) return false;
  const char* output = GetParamValue(run.record, kOutputFileParam);
  run.outputFile = output == nullptr ? "" : output;
  if (GetProxyState(run.record) != 1 || run.record->command.empty()) {
    append_to_output(run.outputFile, "taskrunner: the task's record is not ready to run\n");
    return false;
  }
  scrub_secret(run.record, &run.secret);
  run.arguments = split_command(run.record->command);
  run.record->proxy_pid = ::getpid();
  run.record->phase = 2;
  return !run.arguments.empty() && write_record(run);
}

[[noreturn]] void become_program(const Run& run, pid_t parent) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) _exit(127);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3 && null >= 0; ++fd) ::dup2(null, fd);
  ::close_range(3, ~0U, 0);
  if (!run.secret.empty()) ::setenv(kSecretEnvironment, run.secret.c_str(), 1);
  std::vector<char*> argv;
  for (const auto& argument : run.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  append_to_output(run.outputFile, run.arguments[0] + ": " + std::strerror(errno) + "\n");
  _exit(127);
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

// Ends the program's group: SIGTERM, then SIGKILL after the grace time.
void cancel_program(pid_t child) {
  ::kill(-child, SIGTERM);
  for (int tick = 0; tick < kCancelGraceSeconds * 20; ++tick) {
    if (::waitpid(child, nullptr, WNOHANG) == child) break;
    ::usleep(50 * 1000);
  }
  ::kill(-child, SIGKILL);
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Waits for the program; a SIGTERM cancels it. The exit code to record.
int wait_for(pid_t child, const sigset_t& signals) {
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) return exit_code_of(status);
    if (done < 0 && errno != EINTR) return 255;
    const timespec second{1, 0};
    siginfo_t info{};
    if (::sigtimedwait(&signals, &info, &second) == SIGTERM) {
      cancel_program(child);
      return kTaskExitCancelled;
    }
  }
}

// A SIGTERM that comes before the fork stays pending and cancels the program as soon as
// it runs.
int run_task(Run& run, const sigset_t& signals) {
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) become_program(run, parent);
  if (child < 0) {
    append_to_output(run.outputFile, std::string("fork: ") + std::strerror(errno) + "\n");
    return 255;
  }
  ::setpgid(child, child);
  run.secret.assign(run.secret.size(), '\0');
  run.record->task_pid = child;
  run.record->phase = 3;
  SetStartTime(run.record);
  write_record(run);
  return wait_for(child, signals);
}

int usage(int code) {
  (code == 0 ? std::cout : std::cerr)
      << "usage: taskrunner STATUS_FILE\n"
         "Runs the command of a cleared task status record (a .tsk file in the home's etc\n"
         "directory) and records its progress and exit code in that file.\n";
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--help") return usage(0);
  if (argc != 2) return usage(2);
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  // Blocked before the record names this process, so a cancel sent on seeing the runner's
  // pid is never lost.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &signals, nullptr);
  Run run;
  run.statusFile = checked_status_file(argv[1]);
  if (run.statusFile.empty()) {
    std::cerr << "taskrunner: " << argv[1] << " is not a task status file of this home\n";
    return 2;
  }
  const int lock = run_lock(run.statusFile);
  if (lock < 0) return 4;
  if (!claim(run)) {
    FreeProxyData(&run.record);
    return 3;
  }
  const int code = run_task(run, signals);
  run.record->phase = 5;
  run.record->stop = static_cast<std::int64_t>(std::time(nullptr));
  run.record->exit_code = code;
  run.record->proxy_pid = 0;
  run.record->task_pid = 0;
  const bool written = write_record(run);
  FreeProxyData(&run.record);
  ::close(lock);
  return written ? 0 : 3;
}
