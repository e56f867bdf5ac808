// Driving the managed slapd from tests and test tools: waiting for srvadmin's run state,
// and stopping the server by the pid in its pid file.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "srvadmin.h"

namespace managed_slapd {

// Polls srvadmin's run state until it is state; false after timeout.
inline bool wait_for_run_state(int state, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    int now = -1;
    if (slapd_run_state(&now) == 0 && now == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The pid a pid file holds, 0 when there is none.
inline pid_t pid_in_file(const std::string& path) {
  long pid = 0;
  std::ifstream(path) >> pid;
  return static_cast<pid_t>(pid);
}

// SIGTERM to pid, up to timeout for it to go, then SIGKILL. Nothing for pids 0 and 1 or
// one that is already gone.
inline void stop_pid(pid_t pid, std::chrono::milliseconds timeout) {
  if (pid <= 1 || ::kill(pid, SIGTERM) != 0) return;
  for (auto waited = std::chrono::milliseconds(0); waited < timeout && ::kill(pid, 0) == 0;
       waited += std::chrono::milliseconds(50))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
}

}  // namespace managed_slapd
