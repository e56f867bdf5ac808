// The configuration readers against their floors: read_config32 against confkit's bind plus
// one subtree search of the same file, read_config against a bare pass of the line reader
// over its flat form. The files hold 200 store back ends of 5 store attributes and 5
// suffixes each (1,000 of each). Rounds interleave the two sides (ABAB); the medians and
// the median and spread of the rounds' ratios are printed.
//
// Neither floor is a fair peer: each is the first half of its reader's own work (the same
// line reader's pass; confkit's load and parse of the same file), and the reader then does
// the work of a configuration on top (1,000 store attribute lines handed to the store back
// end, 1,000 suffixes converted and checked, 200 back ends made and finished). So the
// ratios only say how much that work costs beside reading the file, and a faster line
// reader or confkit makes them worse. Their rows are figures without a goal. The goal is
// held against OpenLDAP's own configuration reading: slaptest -f -u (dry run: the
// configuration read and checked, no database opened) on an equivalent file, each store
// back end a back-sql database (several suffixes, a database name, user and password, two
// settings). Both sides are the cost of the back ends alone, so that neither process start
// nor schema counts: the reader's (or slaptest's) time on the file less its time on the
// same file without store back ends, in CPU time, since slaptest runs as a process of its
// own.
// Usage: config_bench [--short] (--short: 5 rounds, else 11). LDA_SLAPTEST names slaptest
// (default: slaptest on the PATH, then /usr/sbin/slaptest).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "config.h"
#include "config_line.h"
#include "confkit.h"
#include "msgcore.h"
#include "server_state.h"

namespace {

constexpr int kBackends = 200;
constexpr int kPerBackend = 5;

std::string ldif_text(int backends = kBackends) {
  std::string t =
      "version: 1\n\ndn: cn=Configuration\ncn: Configuration\nobjectclass: top\n"
      "zorvex-slapdAdminDN: cn=root\nzorvex-slapdAdminPW: secret\n"
      "\ndn: cn=Schemas, cn=Configuration\ncn: Schemas\nobjectclass: top\n"
      "\ndn: cn=Zorvex Lumeris, cn=Schemas, cn=Configuration\ncn: Zorvex Lumeris\n"
      "objectclass: top\nzorvex-slapdSchemaCheck: V3\n"
      "\ndn: cn=LDCF Backends, cn=Zorvex Lumeris, cn=Schemas, cn=Configuration\n"
      "cn: LDCF Backends\nobjectclass: top\n"
      "\ndn: cn=SchemaDB, cn=LDCF Backends, cn=Zorvex Lumeris, cn=Schemas, cn=Configuration\n"
      "cn: SchemaDB\nobjectclass: top\nzorvex-slapdSuffix: cn=schema\n"
      "\ndn: cn=RDBM Backends, cn=Zorvex Lumeris, cn=Schemas, cn=Configuration\n"
      "cn: RDBM Backends\nobjectclass: top\n";
  for (int b = 0; b < backends; ++b) {
    const std::string n = std::to_string(b);
    t += "\ndn: cn=Store" + n +
         ", cn=RDBM Backends, cn=Zorvex Lumeris, cn=Schemas, cn=Configuration\n";
    t += "cn: Store" + n + "\nobjectclass: top\n";
    t += "zorvex-slapdDbName: db" + n + "\nzorvex-slapdDbUserID: user" + n +
         "\nzorvex-slapdDbUserPW: pw" + n + "\nzorvex-slapdDbInstance: inst" + n +
         "\nzorvex-slapdDbLocation: /var/ldap/db" + n + "\n";
    for (int s = 0; s < kPerBackend; ++s)
      t += "zorvex-slapdSuffix: o=s" + std::to_string(s) + "b" + n + "\n";
  }
  return t;
}

std::string flat_text(int backends = kBackends) {
  std::string t =
      "adminDN cn=root\nadminPW secret\nschemacheck V3\ndatabase ldcf\nsuffix cn=schema\n";
  for (int b = 0; b < backends; ++b) {
    const std::string n = std::to_string(b);
    t += "database rdbm\ndatabasename db" + n + "\ndbuserid user" + n + "\ndbuserpw pw" + n +
         "\ndbinstance inst" + n + "\ndblocation /var/ldap/db" + n + "\n";
    for (int s = 0; s < kPerBackend; ++s) t += "suffix o=s" + std::to_string(s) + "b" + n + "\n";
  }
  return t;
}

// flat_text's settings as OpenLDAP's configuration; core.schema holds the suffixes' "o".
std::string peer_text(int backends) {
  std::string t =
      "include /etc/ldap/schema/core.schema\nmodulepath /usr/lib/ldap\nmoduleload back_sql\n"
      "database config\nrootdn cn=root,cn=config\nrootpw secret\n";
  for (int b = 0; b < backends; ++b) {
    const std::string n = std::to_string(b);
    t += "database sql\n";
    for (int s = 0; s < kPerBackend; ++s) t += "suffix o=s" + std::to_string(s) + "b" + n + "\n";
    t += "dbname db" + n + "\ndbuser user" + n + "\ndbpasswd pw" + n +
         "\nupper_func upper\nhas_ldapinfo_dn_ru no\n";
  }
  return t;
}

double seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double cpu_seconds(const std::function<void()>& work) {
  timespec start{}, end{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
  work();
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &end);
  return static_cast<double>(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) * 1e-9;
}

std::string slaptest_program() {
  if (const char* named = std::getenv("LDA_SLAPTEST")) return named;
  const char* path = std::getenv("PATH");
  std::string dirs = (path != nullptr ? std::string(path) + ":" : std::string()) + "/usr/sbin";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    const std::string candidate = dirs.substr(start, colon - start) + "/slaptest";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  std::fprintf(stderr, "config_bench: slaptest not found (OpenLDAP's slapd package)\n");
  std::exit(1);
}

// The CPU time of one dry run of slaptest on file; its output goes to /dev/null.
double slaptest_seconds(const std::string& program, const std::string& file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> words = {program, "-f", file, "-u", "-Q"};
  std::vector<char*> args;
  for (std::string& word : words) args.push_back(word.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  if (spawned != 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "config_bench: %s -f %s -u failed\n", program.c_str(), file.c_str());
    std::exit(1);
  }
  const auto part = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6;
  };
  return part(usage.ru_utime) + part(usage.ru_stime);
}

void check(int rc, const char* what) {
  if (rc == 0) return;
  std::fprintf(stderr, "config_bench: %s failed with %d\n", what, rc);
  std::exit(1);
}

void confkit_floor(const std::string& file) {
  _CFG* handle = cfg_init(nullptr, 0);
  check(cfg_set_option(handle, CFG_OPT_CONFIG_FILE, file.c_str()), "cfg_set_option");
  check(cfg_bind_s(handle, nullptr, nullptr, 128), "cfg_bind_s");
  _CFGMessage* chain = nullptr;
  check(cfg_search_s(handle, "cn=Configuration", CFG_SCOPE_SUBTREE, "objectclass=*", nullptr, 0,
                     &chain),
        "cfg_search_s");
  cfg_msgfree(chain);
  cfg_unbind(handle);
}

void line_reader_floor(const std::string& file) {
  std::FILE* in = std::fopen(file.c_str(), "r");
  int number = 0;
  int error = 0;
  std::vector<char*> argv(CONFIG_MAX_ARGUMENTS + 1);
  reset_config_line_reader(&number);
  while (char* line = read_config_line(in, &number, &error)) {
    int argc = 0;
    split_config_line(line, &argc, argv.data());
  }
  std::fclose(in);
}

// Each side's median time, and the median and spread of the rounds' ratios; goal empty:
// a figure without a goal.
void report(const char* name, const char* peer, const std::vector<double>& ours,
            const std::vector<double>& theirs, const char* goal) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / theirs[i]);
  const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  const double ratio = median(ratios);
  std::printf("%-14s %-18s %10.2f ms %10.2f ms %7.2f %5.2f-%.2f\n", name, peer, median(ours) * 1e3,
              median(theirs) * 1e3, ratio, *low, *high);
  std::printf("RESULT|configuration reader %s|%s|%.3f|%.3f|%.3f|%s\n", name, peer, ratio, *low,
              *high, goal);
}

void quiet(const msgcore_record*) {}

}  // namespace

int main(int argc, char** argv) {
  const bool short_mode = argc > 1 && std::strcmp(argv[1], "--short") == 0;
  const char* forced = std::getenv("LDA_BENCH_ROUNDS");  // for profiling
  const int rounds = forced != nullptr ? std::atoi(forced) : short_mode ? 5 : 11;
  char pattern[] = "/tmp/lda-config-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  const std::string ldif = dir + "/slapd32.conf";
  const std::string flat = dir + "/slapd.conf";
  const std::string ldif_bare = dir + "/bare32.conf";
  const std::string flat_bare = dir + "/bare.conf";
  const std::string peer = dir + "/peer.conf";
  const std::string peer_bare = dir + "/peer-bare.conf";
  std::ofstream(ldif) << ldif_text();
  std::ofstream(flat) << flat_text();
  std::ofstream(ldif_bare) << ldif_text(0);
  std::ofstream(flat_bare) << flat_text(0);
  std::ofstream(peer) << peer_text(kBackends);
  std::ofstream(peer_bare) << peer_text(0);
  const std::string slaptest = slaptest_program();
  msgcore_set_sink(quiet);
  std::vector<double> ldif_ours, ldif_floor, flat_ours, flat_floor;
  std::vector<double> ldif_backends, flat_backends, peer_backends;  // CPU time of the back ends
  const char* only = std::getenv("LDA_BENCH_ONLY");  // "flat" or "ldif", for profiling
  const bool flat_only = only != nullptr && std::strcmp(only, "flat") == 0;
  for (int round = 0; round < rounds; ++round) {
    if (flat_only) {
      ldif_ours.push_back(1);
      ldif_floor.push_back(1);
    } else
      ldif_ours.push_back(seconds([&] {
        check(read_config32(ldif.c_str(), 0, 0, 0, CALLER_MASSLOAD), "read_config32");
        reset_server_state();
      }));
    if (!flat_only) ldif_floor.push_back(seconds([&] { confkit_floor(ldif); }));
    flat_ours.push_back(seconds([&] {
      check(read_config(flat.c_str(), 0, 1, 0, CALLER_MASSLOAD), "read_config");
      reset_server_state();
    }));
    flat_floor.push_back(seconds([&] { line_reader_floor(flat); }));
    const auto read_ldif = [](const std::string& file) {
      return cpu_seconds([&] {
        check(read_config32(file.c_str(), 0, 0, 0, CALLER_MASSLOAD), "read_config32");
        reset_server_state();
      });
    };
    const auto read_flat = [](const std::string& file) {
      return cpu_seconds([&] {
        check(read_config(file.c_str(), 0, 1, 0, CALLER_MASSLOAD), "read_config");
        reset_server_state();
      });
    };
    ldif_backends.push_back(read_ldif(ldif) - read_ldif(ldif_bare));
    flat_backends.push_back(read_flat(flat) - read_flat(flat_bare));
    peer_backends.push_back(slaptest_seconds(slaptest, peer) -
                            slaptest_seconds(slaptest, peer_bare));
  }
  std::filesystem::remove_all(dir);
  std::printf("%d rounds, medians (%d back ends, %d store attributes, %d suffixes)\n", rounds,
              kBackends, kBackends * kPerBackend, kBackends * kPerBackend);
  std::printf("%-14s %-18s %13s %13s %7s %10s\n", "reader", "peer", "ours", "peer", "ratio",
              "spread");
  report("read_config32", "its floor", ldif_ours, ldif_floor, "");
  report("read_config32", "slaptest -f", ldif_backends, peer_backends, "1.5");
  report("read_config", "its floor", flat_ours, flat_floor, "");
  report("read_config", "slaptest -f", flat_backends, peer_backends, "1.5");
  return 0;
}
