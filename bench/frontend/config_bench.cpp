// The configuration readers against their floors: read_config32 against confkit's bind plus
// one subtree search of the same file, read_config against a bare pass of the line reader
// over its flat form. The files hold 200 store back ends of 5 store attributes and 5
// suffixes each (1,000 of each). Rounds interleave the two sides (ABAB); the medians and
// the median and spread of the rounds' ratios are printed.
// Usage: config_bench [--short] (--short: 5 rounds, else 11).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

std::string ldif_text() {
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
  for (int b = 0; b < kBackends; ++b) {
    const std::string n = std::to_string(b);
    t += "\ndn: cn=Store" + n + ", cn=RDBM Backends, cn=Zorvex Lumeris, cn=Schemas, cn=Configuration\n";
    t += "cn: Store" + n + "\nobjectclass: top\n";
    t += "zorvex-slapdDbName: db" + n + "\nzorvex-slapdDbUserID: user" + n +
         "\nzorvex-slapdDbUserPW: pw" + n + "\nzorvex-slapdDbInstance: inst" + n +
         "\nzorvex-slapdDbLocation: /var/ldap/db" + n + "\n";
    for (int s = 0; s < kPerBackend; ++s)
      t += "zorvex-slapdSuffix: o=s" + std::to_string(s) + "b" + n + "\n";
  }
  return t;
}

std::string flat_text() {
  std::string t = "adminDN cn=root\nadminPW secret\nschemacheck V3\ndatabase ldcf\nsuffix cn=schema\n";
  for (int b = 0; b < kBackends; ++b) {
    const std::string n = std::to_string(b);
    t += "database rdbm\ndatabasename db" + n + "\ndbuserid user" + n + "\ndbuserpw pw" + n +
         "\ndbinstance inst" + n + "\ndblocation /var/ldap/db" + n + "\n";
    for (int s = 0; s < kPerBackend; ++s) t += "suffix o=s" + std::to_string(s) + "b" + n + "\n";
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

// Each side's median time, and the median and spread of the rounds' ratios.
void report(const char* name, const std::vector<double>& ours, const std::vector<double>& floor) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / floor[i]);
  const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  const double ratio = median(ratios);
  std::printf("%-14s %10.2f ms %10.2f ms %7.2f %5.2f-%.2f\n", name, median(ours) * 1e3,
              median(floor) * 1e3, ratio, *low, *high);
  std::printf("RESULT|configuration reader %s|its floor|%.3f|%.3f|%.3f|1.5\n", name, ratio, *low,
              *high);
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
  std::ofstream(ldif) << ldif_text();
  std::ofstream(flat) << flat_text();
  msgcore_set_sink(quiet);
  std::vector<double> ldif_ours, ldif_floor, flat_ours, flat_floor;
  const char* only = std::getenv("LDA_BENCH_ONLY");  // "flat" or "ldif", for profiling
  const bool flat_only = only != nullptr && std::strcmp(only, "flat") == 0;
  for (int round = 0; round < rounds; ++round) {
    if (flat_only) {
      ldif_ours.push_back(1);
      ldif_floor.push_back(1);
    } else ldif_ours.push_back(seconds([&] {
      check(read_config32(ldif.c_str(), 0, 0, 0, CALLER_MASSLOAD), "read_config32");
      reset_server_state();
    }));
    if (!flat_only) ldif_floor.push_back(seconds([&] { confkit_floor(ldif); }));
    flat_ours.push_back(seconds([&] {
      check(read_config(flat.c_str(), 0, 1, 0, CALLER_MASSLOAD), "read_config");
      reset_server_state();
    }));
    flat_floor.push_back(seconds([&] { line_reader_floor(flat); }));
  }
  std::filesystem::remove_all(dir);
  std::printf("%d rounds, medians (%d back ends, %d store attributes, %d suffixes)\n", rounds,
              kBackends, kBackends * kPerBackend, kBackends * kPerBackend);
  std::printf("%-14s %13s %13s %7s %10s\n", "reader", "ours", "floor", "ratio", "spread");
  report("read_config32", ldif_ours, ldif_floor);
  report("read_config", flat_ours, flat_floor);
  return 0;
}
