/*
 * Builds a throw-away LDAP server under /tmp and runs it as a child process. start() makes the
 * directory, certificate, configuration and data in that order, since slapadd reads the
 * configuration, then picks two ports and calls launch(). launch() forks slapd and polls both
 * ports; restart() goes through it again after halt(), with the files and ports that start() left
 * in the members. A pid_ above zero marks a child to be stopped, so halt() and stop() do no harm
 * when called twice or before start().
 */
#include "slapd_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "loopback.h"
#include "server_guard.h"

namespace fs = std::filesystem;

namespace {

// The arguments go to execv as they are, with no shell and no PATH search, so argv[0] must be a
// full path. Gives 127 when the program cannot be executed and -1 when a signal ended it.
int runAndWait(const std::vector<std::string>& argv) {
  pid_t child = fork();
  if (child == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // _exit, not exit: the child must not run the test process's exit handlers or flush its copied
    // output buffers.
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Only a TCP connect. For the TLS port too, true means that something listens, not that a
// handshake would succeed.
bool answers(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

}  // namespace

bool SlapdServer::start(const std::string& ldif, const std::string& settings) {
  char pattern[] = "/tmp/lda_slapd_XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    why_ = "no temporary directory";
    return false;
  }
  // Set before the steps that can fail, so that stop() removes the directory after a failed start
  // as well.
  dir_ = pattern;
  fs::create_directories(dir_ + "/db");
  fs::create_directories(dir_ + "/admin");
  // libldap checks a connection to "localhost" against the machine's own name, so the
  // certificate names that too.
  if (runAndWait({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                  dir_ + "/key.pem", "-out", certificateFile(), "-days", "2", "-subj",
                  "/CN=localhost", "-addext",
                  "subjectAltName=DNS:localhost,IP:127.0.0.1" + loopback::machine_names()}) != 0) {
    why_ = "openssl could not make a certificate";
    return false;
  }
  std::string conf = dir_ + "/slapd.conf";
  // Order matters: lines after a database line belong to that database, so settings stay global.
  // slapd uses the first access rule that matches, hence userPassword before the general rule.
  std::ofstream(conf) << "include /etc/ldap/schema/core.schema\n"
                      << "include /etc/ldap/schema/cosine.schema\n"
                      << "include /etc/ldap/schema/inetorgperson.schema\n"
                      << "pidfile " << dir_ << "/slapd.pid\n"
                      << "argsfile " << dir_ << "/slapd.args\n"
                      << "modulepath /usr/lib/ldap\n"
                      << "moduleload back_mdb\n"
                      << "TLSCertificateFile " << certificateFile() << "\n"
                      << "TLSCertificateKeyFile " << dir_ << "/key.pem\n"
                      << settings << "database ldif\n"
                      << "suffix \"" << kAdminDN << "\"\n"
                      << "rootdn \"" << kAdminDN << "\"\n"
                      << "rootpw " << kAdminPassword << "\n"
                      << "directory " << dir_ << "/admin\n"
                      << "database mdb\n"
                      << "suffix \"" << kSuffix << "\"\n"
                      << "directory " << dir_ << "/db\n"
                      << "maxsize 10485760\n"
                      << "access to attrs=userPassword by dn.exact=\"" << kAdminDN
                      << "\" write by self write by anonymous auth by * none\n"
                      << "access to * by dn.exact=\"" << kAdminDN << "\" write by * read\n";
  std::string data = dir_ + "/data.ldif";
  std::ofstream(data) << ldif;
  if (runAndWait({"/usr/sbin/slapadd", "-f", conf, "-b", kSuffix, "-l", data}) != 0) {
    why_ = "slapadd failed";
    return false;
  }
  port_ = loopback::free_port();
  // One slapd cannot bind both listeners to the same port, so the second is drawn until it
  // differs.
  do {
    securePort_ = loopback::free_port();
  } while (securePort_ == port_);
  return launch();
}

bool SlapdServer::launch() {
  const std::string conf = dir_ + "/slapd.conf";
  std::string url = "ldap://127.0.0.1:" + std::to_string(port_) +
                    "/ ldaps://127.0.0.1:" + std::to_string(securePort_) + "/";
  pid_ = fork();
  if (pid_ == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    // -d keeps slapd in the foreground, so the pid we hold is the server's.
    execl("/usr/sbin/slapd", "slapd", "-d", "0", "-f", conf.c_str(), "-h", url.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // Registered before the wait, so a fatal signal during those ten seconds still stops the server.
  if (pid_ > 0) server_guard::watch_pid(pid_);
  for (int i = 0; i < 100; ++i) {
    if (answers(port_) && answers(securePort_)) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // That waitpid reaped the child, so its pid may be reused and halt() must not signal it.
      pid_ = -1;
      why_ = "slapd exited at start";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  why_ = "slapd does not answer";
  return false;
}

bool SlapdServer::restart() {
  halt();
  // The ports stay the server's own, but while it was down another test's free-port probe
  // may hold one of them for a moment: a start that fails at once is tried again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (launch()) return true;
    // Compares the text launch() sets, so change both together. In the other case slapd is still
    // running, and another launch() would overwrite its pid.
    if (why_ != "slapd exited at start") return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return false;
}

void SlapdServer::halt() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Up to 50 waits of 100 ms, five seconds. Once this waitpid has reaped the child, the next one
    // returns -1 rather than 0, and SIGKILL is skipped.
    for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    server_guard::forget_pid(pid_);
    pid_ = -1;
  }
}

void SlapdServer::stop() {
  halt();
  if (!dir_.empty()) {
    // With an error_code remove_all reports failure without throwing, which matters because the
    // destructor comes through here.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    dir_.clear();
  }
}

SlapdServer::~SlapdServer() { stop(); }
