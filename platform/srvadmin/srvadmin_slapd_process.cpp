// The managed server's process: started detached as "slapd -d <level>" with its output
// appended to the error log, known by the pid file the layer writes, stopped by SIGTERM.
// Its run state comes from the process and its listening port. A start lock keeps two
// callers (two CGI processes, say) from starting two servers.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "child_process.h"
#include "home.h"
#include "secure_file.h"
#include "srvadmin.h"
#include "srvadmin_slapd.h"
#include "unique_fd.h"

namespace srvadmin_slapd {

namespace {

constexpr time_t kStopGraceSeconds = 20;

std::string errno_text(int err) { return std::generic_category().message(err); }

pid_t read_pid(const std::string& path) {
  std::ifstream in(path);
  long pid = 0;
  if (!(in >> pid) || pid <= 1) return 0;
  return static_cast<pid_t>(pid);
}

// Whether pid is our slapd: alive, not a zombie, and running our generated configuration
// (a pid that was reused by another program does not count).
bool is_our_server(pid_t pid, const Paths& p) {
  if (pid <= 1 || (kill(pid, 0) != 0 && errno == ESRCH)) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::size_t close_paren = line.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= line.size()) return false;
  char state = line[close_paren + 2];
  if (state == 'Z' || state == 'X') return false;
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  return args.find(p.conf) != std::string::npos;
}

void remove_file(const std::string& path) { unlink(path.c_str()); }

// Whether pid still runs a program whose command line holds needle; only system calls, so
// that it may run in a child forked from a threaded caller.
bool still_running(pid_t pid, const char* cmdline_path, const char* needle, size_t needle_size) {
  if (kill(pid, 0) != 0 && errno == ESRCH) return false;
  int fd = open(cmdline_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[4096];
  ssize_t n = read(fd, text, sizeof text);
  close(fd);
  return n > 0 && memmem(text, static_cast<size_t>(n), needle, needle_size) != nullptr;
}

// A stop not finished after the grace time ends with SIGKILL, made by a detached waiter so
// that the caller returns at once: a server that never stops could never be started
// again. Its databases survive a kill.
void kill_if_not_stopped(pid_t pid, const Paths& p) {
  std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
  std::string needle = p.conf;
  pid_t middle = fork();
  if (middle < 0) return;  // the next run-state query still kills it
  if (middle == 0) {
    setsid();
    if (fork() == 0) {
      close_range(0, ~0U, 0);
      for (time_t waited = 0; waited < kStopGraceSeconds * 10; ++waited) {
        if (!still_running(pid, cmdline.c_str(), needle.c_str(), needle.size())) _exit(0);
        usleep(100 * 1000);
      }
      if (still_running(pid, cmdline.c_str(), needle.c_str(), needle.size())) kill(pid, SIGKILL);
      _exit(0);
    }
    _exit(0);
  }
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
}

// The directory of the error log must exist for the server's output to reach it.
int open_error_log(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    std::string dir = path.substr(0, slash);
    if (mkdir(dir.c_str(), 0755) == 0) lda::keep_folder_owner(dir);
  }
  const int fd = lda::open_for_root(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd >= 0) lda::keep_folder_owner(path);
  return fd;
}

void append_to_log(const std::string& path, const std::string& text) {
  int fd = open_error_log(path);
  if (fd < 0) return;
  say(fd, text);
  close(fd);
}

// Prepares everything slapd reads: the schema of "cn=localhost", the database
// directories, the PEM pair, the generated configuration, and the "cn=localhost" entry
// itself in a new database.
}  // namespace

StartLock::StartLock(const Paths& p) {
  // Never through a link, never a FIFO; a root run's new lock file is the folder owner's.
  fd_ = lda::open_regular_file(p.lock, O_RDWR | O_CREAT, 0600);
  if (fd_ < 0) throw Failure(SLAPD_FAILED, "cannot open " + p.lock + ": " + errno_text(errno));
  while (flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      int err = errno;
      close(fd_);
      throw Failure(SLAPD_FAILED, "cannot lock " + p.lock + ": " + errno_text(err));
    }
  }
}

StartLock::~StartLock() { close(fd_); }

bool prepare_configuration(const Paths& p, const ServerSettings& s, bool with_tls) {
  ensure_state_directories(p);
  lda::write_file_atomically(p.schema, local_schema_text(), 0600);
  bool tls =
      with_tls && (s.security == SLAPD_SECURITY_SSL || s.security == SLAPD_SECURITY_SSL_ONLY);
  if (tls) check_tls_settings(s, p.tls);
  std::vector<std::string> databases{"cn=localhost"};
  databases.insert(databases.end(), s.suffixes.begin(), s.suffixes.end());
  for (const auto& suffix : databases) {
    std::string dir = p.databases + "/" + database_directory_name(suffix);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      throw Failure(SLAPD_FAILED, "cannot make " + dir + ": " + errno_text(errno));
    lda::keep_folder_owner(dir);
  }
  lda::write_file_atomically(p.conf, generate_slapd_conf(s, p, tls), 0600);

  std::string local = p.databases + "/" + database_directory_name("cn=localhost");
  struct stat st;
  if (stat((local + "/data.mdb").c_str(), &st) != 0) {
    // The root of the server's own entries, loaded before the server first opens it.
    std::string seed = p.state + "/localhost.ldif";
    lda::write_file_atomically(seed,
                               "dn: cn=localhost\nobjectClass: top\n"
                               "objectClass: applicationProcess\ncn: localhost\n",
                               0600);
    int log = open_error_log(s.error_log);
    int status = run_program({kSlapaddProgram, "-f", p.conf, "-b", "cn=localhost", "-l", seed}, -1,
                             log, log);
    if (log >= 0) close(log);
    remove_file(seed);
    if (status != 0)
      throw Failure(SLAPD_FAILED, "cannot make the cn=localhost database (see the error log)");
  }
  return tls;
}

namespace {

// Starts slapd detached (it is reparented away from the caller, so no zombie stays with a
// long-lived caller) and answers its pid.
pid_t spawn_detached(const Paths& p, const ServerSettings& s) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw Failure(SLAPD_FAILED, "pipe: " + errno_text(errno));
  std::string level = std::to_string(slapd_debug_level(s.log_level));
  std::string urls = listener_urls(s);
  std::vector<std::string> args{kSlapdProgram, "-d", level, "-f", p.conf, "-h", urls};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = lda::child_environment();
  std::vector<char*> envp = lda::environment_array(environment);

  pid_t middle = fork();
  if (middle < 0) throw Failure(SLAPD_FAILED, "fork: " + errno_text(errno));
  if (middle == 0) {
    setsid();
    pid_t server = fork();
    if (server == 0) {
      int null_fd = open("/dev/null", O_RDONLY);
      int log = open_error_log(s.error_log);
      if (log < 0) log = open("/dev/null", O_WRONLY);
      dup2(null_fd, 0);
      dup2(log, 1);
      dup2(log, 2);
      signal(SIGPIPE, SIG_DFL);
      close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);  // nothing of the caller's reaches slapd
      execve(kSlapdProgram, argv.data(), envp.data());
      const char* text = "cannot run the directory server program\n";
      ssize_t ignored = write(2, text, std::strlen(text));
      (void)ignored;
      _exit(127);
    }
    ssize_t ignored = write(pipe_fds[1], &server, sizeof server);
    (void)ignored;
    _exit(server < 0 ? 1 : 0);
  }
  close(pipe_fds[1]);
  // The middle process writes the server's pid; the server's own copy of the pipe closes
  // when it runs slapd, so the end of the pipe says the pid is slapd's (a caller that
  // looked at the process earlier would still see this program's command line).
  pid_t server = -1;
  ssize_t got;
  do {
    got = read(pipe_fds[0], &server, sizeof server);
  } while (got < 0 && errno == EINTR);
  for (;;) {
    char rest;
    ssize_t n = read(pipe_fds[0], &rest, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof server) || server <= 0)
    throw Failure(SLAPD_FAILED, "cannot start the directory server process");
  return server;
}

}  // namespace

namespace {

// The listening TCP sockets on port as "socket:[<inode>]", the way a process's fd links
// name them.
using SocketNames = std::set<std::string>;

// From the kernel's socket diagnostics, asking for listeners only: the kernel then walks
// its listening table alone, where the text tables below walk every connection slot (a
// few milliseconds each on a large machine). False when the kernel does not answer so.
bool listening_sockets_by_diagnostics(int port, SocketNames& sockets) {
  lda::UniqueFd fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return false;
  for (int family : {AF_INET, AF_INET6}) {
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = static_cast<uint8_t>(family);
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = 1U << TCP_LISTEN;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof ask))
      return false;
    alignas(nlmsghdr) char buffer[32768];  // the most the kernel puts in one dump reply
    for (bool done = false; !done;) {
      ssize_t n = recv(fd.get(), buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      auto* message = reinterpret_cast<nlmsghdr*>(buffer);
      for (int left = static_cast<int>(n); NLMSG_OK(message, left);
           message = NLMSG_NEXT(message, left)) {
        if (message->nlmsg_type == NLMSG_DONE) {
          done = true;
          break;
        }
        if (message->nlmsg_type == NLMSG_ERROR) return false;
        if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
        const auto* socket_info = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
        if (ntohs(socket_info->id.idiag_sport) == port)
          sockets.insert("socket:[" + std::to_string(socket_info->idiag_inode) + "]");
      }
    }
  }
  return true;
}

// The same from the kernel's text tables.
void listening_sockets_by_tables(int port, SocketNames& sockets) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode))
        continue;
      std::size_t colon = local.rfind(':');
      if (colon == std::string::npos || state != "0A") continue;  // 0A: listening
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port)
        sockets.insert("socket:[" + inode + "]");
    }
  }
}

}  // namespace

bool port_listening(int port, pid_t pid) {
  // The kernel's socket tables, not a connection: probing a server by connecting to it
  // while it shuts down can keep it from finishing.
  SocketNames sockets;
  if (!listening_sockets_by_diagnostics(port, sockets)) {
    sockets.clear();
    listening_sockets_by_tables(port, sockets);
  }
  if (sockets.empty() || pid <= 0) return !sockets.empty();
  // The listener must be the server's own, not another program's on the same port.
  std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fd_dir.c_str());
  if (dir == nullptr) return true;  // not ours to look into: the port alone decides
  bool found = false;
  while (dirent* entry = readdir(dir)) {
    char target[64];
    std::string link = fd_dir + "/" + entry->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (sockets.count(target) != 0) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

int port_usable(int port, const std::string& host) {
  pid_t ours = 0;
  const bool served =
      server_state(paths(), &ours) != SLAPD_STOPPED && ours > 0 && port_listening(port, ours);
  if (served) return SLAPD_SUCCESS;  // the managed server listens there itself
  if (port_listening(port, 0)) return SLAPD_PORT_IN_USE;
  // A trial listener where the server would listen, with the rights it would have.
  sockaddr_storage address{};
  socklen_t size = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (host.empty() || inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    if (host.empty()) v4->sin_addr.s_addr = htonl(INADDR_ANY);
    size = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    size = sizeof *v6;
  } else {
    return SLAPD_SUCCESS;  // a host name: the start itself says what it finds
  }
  lda::UniqueFd trial(socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (trial.get() < 0) return SLAPD_SUCCESS;
  int on = 1;
  setsockopt(trial.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(trial.get(), reinterpret_cast<sockaddr*>(&address), size) == 0) return SLAPD_SUCCESS;
  if (errno == EACCES || errno == EPERM) return SLAPD_PORT_PRIVILEGED;
  if (errno == EADDRINUSE) return SLAPD_PORT_IN_USE;
  return SLAPD_SUCCESS;
}

int server_state(const Paths& p, pid_t* pid_out) {
  pid_t pid = read_pid(p.pid);
  if (pid_out != nullptr) *pid_out = 0;
  if (pid == 0 || !is_our_server(pid, p)) {
    if (pid != 0) remove_file(p.pid);
    remove_file(p.stopping);
    return SLAPD_STOPPED;
  }
  if (pid_out != nullptr) *pid_out = pid;
  struct stat stopping;
  if (stat(p.stopping.c_str(), &stopping) == 0) {
    // A server that has not finished a stop long after it was asked is killed: its
    // databases survive that, and a server that never stops cannot be started again.
    if (time(nullptr) - stopping.st_mtime > kStopGraceSeconds) kill(pid, SIGKILL);
    return SLAPD_STOPPING;
  }
  // The running server answers where it was started to listen, whatever the settings
  // say now.
  auto listener = running_listener(p);
  if (!listener) return SLAPD_STARTING;
  return port_listening(listener->port, pid) ? SLAPD_RUNNING : SLAPD_STARTING;
}

std::optional<Listener> running_listener(const Paths& p) {
  std::ifstream in(p.state + "/slapd.listen");
  Listener l;
  if (!(in >> l.scheme >> l.port)) return std::nullopt;
  in >> l.host;
  return l;
}

void start_server() {
  Paths p = paths();
  ensure_state_directories(p);
  StartLock lock(p);
  if (server_state(p) != SLAPD_STOPPED) return;  // one server, whoever asked first
  ServerSettings s = read_server_settings(p);
  // Where this start's lines begin, for start_failure.
  struct stat log_state;
  const off_t log_size = stat(s.error_log.c_str(), &log_state) == 0 ? log_state.st_size : 0;
  lda::write_file_atomically(p.state + "/" + kStartOffset,
                             std::to_string(log_size) + " " + s.error_log + "\n", 0600);
  try {
    // A half-restored home is not served; whatever stands at the journal's path counts (a
    // link to nothing too): restoretask says what it is and the way out.
    struct stat journal_state;
    if (const std::string journal = lda::restore_journal_path();
        lstat(journal.c_str(), &journal_state) == 0)
      throw Failure(SLAPD_FAILED, "a restore of this home has not finished (" + journal +
                                      "); run the restore again to finish it, or a full "
                                      "restore from another complete backup when its backup "
                                      "folder is gone");
    prepare_configuration(p, s, true);
    // What the home's schema holds that the server cannot take is said where the reasons
    // of a start are looked for.
    {
      static const std::string kLeftOut = "# not taken: ";
      std::ifstream conf(p.conf);
      for (std::string line; std::getline(conf, line);)
        if (line.rfind(kLeftOut, 0) == 0)
          append_to_log(s.error_log, "The server's schema leaves out what it cannot take: " +
                                         line.substr(kLeftOut.size()));
    }
    // What the tools loaded into the store since the last start joins the databases.
    int log = open_error_log(s.error_log);
    try {
      take_store_entries(p, s, log);
    } catch (...) {
      if (log >= 0) close(log);
      throw;
    }
    if (log >= 0) close(log);
  } catch (const Failure& f) {
    append_to_log(s.error_log, std::string("server not started: ") + f.what());
    throw;
  } catch (const std::system_error& e) {
    append_to_log(s.error_log, std::string("server not started: ") + e.what());
    throw Failure(SLAPD_FAILED, e.what());
  }
  int log = open_error_log(s.error_log);
  if (log < 0)
    throw Failure(SLAPD_FAILED,
                  "cannot open the error log " + s.error_log + ": " + errno_text(errno));
  close(log);
  bool ssl_only = s.security == SLAPD_SECURITY_SSL_ONLY;
  lda::write_file_atomically(p.state + "/slapd.listen",
                             std::string(ssl_only ? "ldaps " : "ldap ") +
                                 std::to_string(ssl_only ? s.secure_port : s.port) + " " +
                                 s.listen_host + "\n",
                             0600);
  pid_t pid = spawn_detached(p, s);
  lda::write_file_atomically(p.pid, std::to_string(pid) + "\n", 0600);
  remove_file(p.stopping);
}

namespace {

// Lines the server writes on any stop, which say nothing about why it stopped.
bool says_nothing(const std::string& line) {
  static const char* const kChatter[] = {
      "slapd stopped.",  "slapd shutdown:", "slapd starting",        "connections_destroy:",
      "@(#) $OpenLDAP:", "slapd destroy:",  "OpenLDAP Maintainers <"};
  if (line.find_first_not_of(" \t\r") == std::string::npos) return true;
  for (const char* chatter : kChatter)
    if (line.find(chatter) != std::string::npos) return true;
  return false;
}

}  // namespace

namespace {

// A line of slapd's log without the time and thread it begins with ("6b24c2f3.033a1de8
// 0x7f0cd509d200 daemon: ..." reads "daemon: ...").
std::string without_stamp(const std::string& line) {
  std::size_t at = 0;
  const auto hex_word = [&](bool thread) {
    std::size_t start = at;
    if (thread) {
      if (line.compare(at, 2, "0x") != 0) return false;
      at += 2;
    }
    while (at < line.size() &&
           (std::isxdigit(static_cast<unsigned char>(line[at])) || (!thread && line[at] == '.')))
      ++at;
    if (at == start || at >= line.size() || line[at] != ' ') return false;
    ++at;
    return true;
  };
  if (hex_word(false) && hex_word(true)) return line.substr(at);
  return line;
}

}  // namespace

std::string start_failure() {
  Paths p = paths();
  if (server_state(p) != SLAPD_STOPPED) return "";
  std::ifstream mark(p.state + "/" + kStartOffset);
  off_t offset = 0;
  std::string log;
  if (!(mark >> offset) || !std::getline(mark >> std::ws, log)) return "";
  std::ifstream in(log, std::ios::binary);
  if (!in) return "";
  // The last 64 KiB of this start's lines are enough to find why it ended.
  in.seekg(0, std::ios::end);
  const off_t end = in.tellg();
  if (end < offset) offset = 0;  // the log was cleared meanwhile
  in.seekg(std::max<off_t>(offset, end - 65536));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    static const std::string kRefused = "server not started: ";
    if (line.rfind(kRefused, 0) == 0) return line.substr(kRefused.size());
    if (!says_nothing(line)) lines.push_back(without_stamp(line));
  }
  const std::size_t first = lines.size() > 3 ? lines.size() - 3 : 0;
  std::string reason;
  for (std::size_t i = first; i < lines.size(); ++i)
    reason += (reason.empty() ? "" : "; ") + lines[i];
  return reason;
}

void stop_server() {
  Paths p = paths();
  ensure_state_directories(p);
  StartLock lock(p);
  pid_t pid = 0;
  if (server_state(p, &pid) == SLAPD_STOPPED) return;
  lda::write_file_atomically(p.stopping, "", 0600);
  if (kill(pid, SIGTERM) != 0 && errno != ESRCH) {
    remove_file(p.stopping);
    throw Failure(SLAPD_FAILED, "cannot stop the server: " + errno_text(errno));
  }
  kill_if_not_stopped(pid, p);
}

int run_program(const std::vector<std::string>& args, int in_fd, int out_fd, int err_fd) {
  std::vector<std::string> copies(args);
  std::vector<char*> argv;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = lda::child_environment();
  std::vector<char*> envp = lda::environment_array(environment);
  pid_t child = fork();
  if (child < 0) throw Failure(SLAPD_FAILED, "fork: " + errno_text(errno));
  if (child == 0) {
    int null_in = open("/dev/null", O_RDONLY);
    int null_out = open("/dev/null", O_WRONLY);
    dup2(in_fd >= 0 ? in_fd : null_in, 0);
    dup2(out_fd >= 0 ? out_fd : null_out, 1);
    dup2(err_fd >= 0 ? err_fd : null_out, 2);
    signal(SIGPIPE, SIG_DFL);
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    execve(argv[0], argv.data(), envp.data());
    const char* text = "cannot run ";
    ssize_t ignored = write(2, text, std::strlen(text));
    ignored = write(2, argv[0], std::strlen(argv[0]));
    ignored = write(2, "\n", 1);
    (void)ignored;
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) throw Failure(SLAPD_FAILED, "waitpid: " + errno_text(errno));
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

RemovedTree::~RemovedTree() {
  if (directory.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}

void say(int fd, const std::string& line) {
  if (fd < 0) return;
  std::string text = line + "\n";
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace srvadmin_slapd
