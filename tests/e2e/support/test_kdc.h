// A private Kerberos realm for tests: its krb5.conf and kdc.conf, its database and a
// krb5kdc on a free loopback port, all in a directory the test owns. Creating the realm
// points this process (and the programs it starts) at those files; the KDC is stopped by
// its pid.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "server_guard.h"

extern char** environ;

namespace test_kdc {

// Starts a program (never a shell) with this process's environment, its output appended
// to log; its pid, or -1.
inline pid_t spawn_program(const std::vector<std::string>& arguments,
                           const std::filesystem::path& log) {
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Runs a program to its end; its exit status, or -1.
inline int run_program(const std::vector<std::string>& arguments,
                       const std::filesystem::path& log) {
  pid_t pid = spawn_program(arguments, log);
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Programs of /usr/sbin (the KDC's, slapd's), which a user's PATH often lacks.
inline std::string system_program(const std::string& name) {
  std::filesystem::path installed = std::filesystem::path("/usr/sbin") / name;
  return std::filesystem::exists(installed) ? installed.string() : name;
}

// Whether something accepts TCP connections on the loopback port.
inline bool port_accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Polls until port accepts connections; false after timeout.
inline bool wait_for_port(int port, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!port_accepts(port)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class Realm {
 public:
  Realm() = default;
  ~Realm() { stop(); }
  Realm(const Realm&) = delete;
  Realm& operator=(const Realm&) = delete;

  // Writes the configuration of realm into dir (hosts map to the realm), sets
  // KRB5_CONFIG, KRB5_KDC_PROFILE and KRB5RCACHEDIR for this process and makes the
  // database. Commands' output goes to dir/commands.log.
  bool create(const std::filesystem::path& dir, const std::string& realm,
              const std::vector<std::string>& hosts) {
    dir_ = dir;
    realm_ = realm;
    log_ = dir / "commands.log";
    port_ = loopback::free_port();
    std::string p = std::to_string(port_);
    std::ofstream krb5(dir / "krb5.conf");
    krb5 << "[libdefaults]\n  default_realm = " << realm
         << "\n  dns_lookup_kdc = false\n  dns_lookup_realm = false\n"
            "  dns_canonicalize_hostname = false\n  rdns = false\n  udp_preference_limit = 1\n"
            "  default_ccache_name = FILE:"
         << (dir / "ccache").string() << "\n[realms]\n  " << realm << " = {\n    kdc = 127.0.0.1:"
         << p << "\n  }\n[domain_realm]\n";
    for (const auto& host : hosts) krb5 << "  " << host << " = " << realm << "\n";
    krb5.close();
    std::ofstream(dir / "kdc.conf")
        << "[kdcdefaults]\n  kdc_listen = 127.0.0.1:" << p << "\n  kdc_tcp_listen = 127.0.0.1:" << p
        << "\n[realms]\n  " << realm << " = {\n    database_name = " << (dir / "principal").string()
        << "\n    key_stash_file = " << (dir / "stash").string()
        << "\n    acl_file = " << (dir / "kadm5.acl").string()
        << "\n  }\n[logging]\n  kdc = FILE:" << (dir / "kdc.log").string()
        << "\n  default = FILE:" << (dir / "krb5.log").string() << "\n";
    std::ofstream(dir / "kadm5.acl") << "";
    ::setenv("KRB5_CONFIG", (dir / "krb5.conf").c_str(), 1);
    ::setenv("KRB5_KDC_PROFILE", (dir / "kdc.conf").c_str(), 1);
    ::setenv("KRB5RCACHEDIR", dir.c_str(), 1);
    return run_program({system_program("kdb5_util"), "create", "-s", "-r", realm, "-P",
                        "master-key-pw"},
                       log_) == 0;
  }

  // One kadmin.local query; whether it succeeded.
  bool admin(const std::string& query) const {
    return run_program({system_program("kadmin.local"), "-r", realm_, "-q", query}, log_) == 0;
  }

  // Starts the KDC and waits for it to listen.
  bool start() {
    pid_ = spawn_program({system_program("krb5kdc"), "-n", "-r", realm_}, log_);
    if (pid_ <= 0) return false;
    server_guard::watch_pid(pid_);
    return wait_for_port(port_, std::chrono::seconds(10));
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    server_guard::forget_pid(pid_);
    pid_ = 0;
  }

  const std::filesystem::path& log() const { return log_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path log_;
  std::string realm_;
  int port_ = 0;
  pid_t pid_ = 0;
};

}  // namespace test_kdc
