// lda_slapd_control: starts or stops the managed slapd of the installation home that
// LDAPHOME names, through srvadmin, for the end-to-end tests, the browser test and the
// demo.
//
//   lda_slapd_control start PORT   sets the port, starts the server, waits until it runs
//   lda_slapd_control stop         stops it by the pid in its pid file and waits
//
// Exit status 0 on success; a failure prints one line on standard error.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "home.h"
#include "managed_slapd.h"
#include "srvadmin.h"

namespace {

int usage() {
  std::cerr << "usage: lda_slapd_control start PORT | stop   (LDAPHOME names the home)\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  if (command == "--help" || command == "-h") {
    usage();
    return 0;
  }
  if (command == "start") {
    if (argc != 3) return usage();
    const int port = std::atoi(argv[2]);
    if (port <= 0 || port > 65535) {
      std::cerr << "lda_slapd_control: not a port: " << argv[2] << "\n";
      return 2;
    }
    if (int rc = slapd_set_portnum(port); rc != 0) {
      std::cerr << "lda_slapd_control: cannot set the port (code " << rc << ")\n";
      return 1;
    }
    if (int rc = slapd_start(); rc != 0) {
      std::cerr << "lda_slapd_control: the server did not start (code " << rc << ")\n";
      return 1;
    }
    // A server that gave up says why in its error log: that reason, as soon as it is there.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      int state = -1;
      if (slapd_run_state(&state) == 0 && state == SLAPD_RUNNING) return 0;
      char reason[1024];
      if (state == SLAPD_STOPPED && slapd_start_failure(reason, sizeof reason) == SLAPD_SUCCESS) {
        std::cerr << "lda_slapd_control: the server did not start: " << reason << "\n";
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Never leave a server behind that may still come up after we gave up.
    slapd_stop();
    managed_slapd::wait_for_run_state(SLAPD_STOPPED, std::chrono::seconds(20));
    std::cerr << "lda_slapd_control: the server is not running after 60 s\n";
    return 1;
  }
  if (command == "stop") {
    const std::string pidFile =
        lda::installation_home(lda::HomeKey::server) + "/var/ldap/slapd/slapd.pid";
    managed_slapd::stop_pid(managed_slapd::pid_in_file(pidFile), std::chrono::seconds(10));
    return 0;
  }
  return usage();
}
