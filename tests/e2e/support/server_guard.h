// Servers a test process started are stopped even when the process dies: on SIGTERM (what
// ctest sends at a time-out), SIGINT, SIGHUP, an abort or a crash, each watched pid, and the
// pid in each watched pid file, gets SIGTERM before the process goes on to die of the
// signal. Normal ends (a failed assertion, an exception) are the fixtures' own business:
// their destructors and tear-downs stop the server by its pid as before.
//
// Only async-signal-safe calls run in the handler: the slots are fixed arrays, the pid
// file is read with open() and read().
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

namespace server_guard {

namespace detail {

constexpr int kSlots = 8;
constexpr size_t kPathMax = 1024;

inline volatile sig_atomic_t pids[kSlots] = {};
inline char pid_files[kSlots][kPathMax] = {};
inline volatile sig_atomic_t pid_file_used[kSlots] = {};

inline void stop(pid_t pid) {
  if (pid > 1) ::kill(pid, SIGTERM);
}

inline pid_t read_pid(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[32];
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  pid_t pid = 0;
  for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i)
    pid = pid * 10 + (text[i] - '0');
  return pid;
}

inline void on_fatal_signal(int sig) {
  for (int i = 0; i < kSlots; ++i) stop(static_cast<pid_t>(pids[i]));
  for (int i = 0; i < kSlots; ++i)
    if (pid_file_used[i]) stop(read_pid(pid_files[i]));
  // SA_RESETHAND put the default action back; SA_NODEFER lets it act at once.
  ::raise(sig);
}

inline void install() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGABRT, SIGSEGV, SIGBUS, SIGFPE})
    ::sigaction(sig, &action, nullptr);
}

}  // namespace detail

// Stops pid on a fatal signal until forget_pid(pid).
inline void watch_pid(pid_t pid) {
  detail::install();
  for (auto& slot : detail::pids)
    if (slot == 0) {
      slot = pid;
      return;
    }
}

inline void forget_pid(pid_t pid) {
  for (auto& slot : detail::pids)
    if (slot == pid) slot = 0;
}

// Stops the pid that path holds at the time of a fatal signal, until forget_pid_file(path).
inline void watch_pid_file(const std::string& path) {
  detail::install();
  if (path.size() >= detail::kPathMax) return;
  for (int i = 0; i < detail::kSlots; ++i)
    if (!detail::pid_file_used[i]) {
      std::memcpy(detail::pid_files[i], path.c_str(), path.size() + 1);
      detail::pid_file_used[i] = 1;
      return;
    }
}

inline void forget_pid_file(const std::string& path) {
  for (int i = 0; i < detail::kSlots; ++i)
    if (detail::pid_file_used[i] && path == detail::pid_files[i]) detail::pid_file_used[i] = 0;
}

}  // namespace server_guard
