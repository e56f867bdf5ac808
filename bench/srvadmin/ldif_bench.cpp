// Times the layer's LDIF import (all or nothing: the file split by suffix, each database
// loaded into a fresh copy that replaces it at the end) against slapadd run directly with
// the same configuration on the same file, and the layer's export against slapcat. The
// runs are interleaved (layer, direct, layer, direct, ...) over several rounds; the
// medians and the ratio of the medians are printed. Scratch lives in a temporary home
// that is removed at the end.
//
//   srvadmin_ldif_bench [--short] [--rounds N] [ENTRIES]   (default 20000 entries, 5 rounds;
//                                                           --short: 2000 entries)
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "srvadmin.h"
#include "srvadmin_slapd.h"

namespace fs = std::filesystem;
namespace sa = srvadmin_slapd;

namespace {

constexpr const char* kSuffix = "o=example";  // the sample configuration's suffix

// Uses the steady clock, so a change of the system time during a run cannot distort the result.
double seconds_of(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Ends the process with status 1 even from inside a timed lambda, so a failed step never adds a
// time to the medians.
void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "srvadmin_ldif_bench: %s failed\n", what);
    std::exit(1);
  }
}

// Takes its argument by value because sorting the caller's vector would break the pairing of
// rounds by index. {3, 1, 2} gives 2 and {1, 2, 3, 4} gives 2.5. The vector must not be empty,
// which the minimum of five rounds ensures.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Writes the suffix entry first because the people below it need their parent to exist. The file
// therefore holds one entry more than asked: entries = 2 gives the organization, Person 0 and
// Person 1. The blank line after each entry is what separates LDIF records.
void write_people(const std::string& path, int entries) {
  std::ofstream out(path);
  out << "dn: " << kSuffix << "\nobjectClass: organization\no: example\n\n";
  for (int i = 0; i < entries; ++i)
    out << "dn: cn=Person " << i << "," << kSuffix << "\nobjectClass: inetOrgPerson\ncn: Person "
        << i << "\nsn: Number " << i << "\nmail: person" << i << "@example.com\n"
        << "description: a directory entry of the benchmark, number " << i << "\n\n";
  must(static_cast<bool>(out), "writing the LDIF file");
}

struct Options {
  int entries = 20000;
  int rounds = 5;
};

// Reads the options in any order. A count that is zero or not a number, or --rounds as the last
// word without a value, falls through to the unknown-argument exit with status 2.
Options parse(int argc, char** argv) {
  Options o;
  bool short_mode = false, entries_given = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::printf(
          "usage: srvadmin_ldif_bench [--short] [--rounds N] [ENTRIES]\n"
          "Imports ENTRIES entries (default 20000; --short: 2000) through the layer and with\n"
          "slapadd directly, interleaved over N rounds (default and minimum 5), exports them\n"
          "through the layer and with slapcat, and prints the medians and their ratios.\n");
      std::exit(0);
    } else if (std::strcmp(argv[i], "--short") == 0) {
      short_mode = true;
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      // Fewer than five rounds are raised to five, so "--rounds 3" runs 5.
      o.rounds = std::max(5, std::atoi(argv[++i]));
    } else if (argv[i][0] != '-' && std::atoi(argv[i]) > 0) {
      o.entries = std::atoi(argv[i]);
      entries_given = true;
    } else {
      std::fprintf(stderr, "srvadmin_ldif_bench: unknown argument %s (see --help)\n", argv[i]);
      std::exit(2);
    }
  }
  // Decided after the loop so that an explicit count wins wherever it stands: "--short 500" and
  // "500 --short" both give 500.
  if (short_mode && !entries_given) o.entries = 2000;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);
  std::string home = (fs::temp_directory_path() / "lda-ldif-bench-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so home holds the real directory name from here
  // on.
  must(mkdtemp(home.data()) != nullptr, "mkdtemp");
  // The environment is set before the first call into the layer, so that it works in the scratch
  // home.
  setenv("LDAPHOME", home.c_str(), 1);
  setenv("LDA_SLAPD_HOST", "127.0.0.1", 1);
  slapd_log_setHush(1);
  fs::create_directories(home + "/etc");
  fs::copy_file(LDA_SAMPLE_CONFIG, home + "/etc/slapd32.conf");
  std::string ldif = home + "/in.ldif";
  write_people(ldif, options.entries);

  sa::Paths p = sa::paths();
  sa::ensure_state_directories(p);
  sa::ServerSettings s = sa::read_server_settings(p);
  sa::prepare_configuration(p, s, false);
  std::string db = p.databases + "/" + sa::database_directory_name(kSuffix);
  // slapadd with the settings the layer loads with: no sync per entry, one sync at the end.
  s.bulk_load = true;
  std::string bulk_conf = home + "/bulk.conf";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // slapcat or slapadd opens it.
  std::ofstream(bulk_conf) << sa::generate_slapd_conf(s, p, false);
  // The directory is made again after the removal because slapadd expects the database directory
  // to exist.
  auto empty_database = [&] {
    fs::remove_all(db);
    fs::create_directory(db);
  };
  auto sync_database = [&] {
    std::string data = db + "/data.mdb";
    // Mode "r+" opens the data file without truncating it. A missing file is passed over.
    FILE* f = std::fopen(data.c_str(), "r+");
    if (f != nullptr) {
      fsync(fileno(f));
      std::fclose(f);
    }
  };

  std::vector<double> layer_import, direct_import, layer_export, direct_export;
  std::string exported = home + "/out.ldif", direct_out = home + "/direct.ldif";
  // The order within a round matters: the layer's import fills the database that both exports then
  // read, so they export the same data. It is emptied again before slapadd, so each import starts
  // from nothing, and the emptying stays outside the timed work.
  for (int round = 0; round < options.rounds; ++round) {
    empty_database();
    layer_import.push_back(seconds_of(
        [&] { must(slapd_db_create_from_LDIF("rdbm", ldif.c_str(), -1, -1) == 0, "import"); }));
    layer_export.push_back(seconds_of(
        [&] { must(slapd_db_backup_to_LDIF("rdbm", exported.c_str(), -1, -1) == 0, "export"); }));
    direct_export.push_back(seconds_of([&] {
      // Clears the previous round's output; in the first round there is none, and remove then does
      // nothing. This small cost counts in slapcat's time.
      fs::remove(direct_out);
      must(sa::run_program({sa::kSlapcatProgram, "-f", bulk_conf, "-b", kSuffix, "-l", direct_out},
                           -1, -1, -1) == 0,
           "slapcat");
    }));
    empty_database();
    direct_import.push_back(seconds_of([&] {
      must(sa::run_program({sa::kSlapaddProgram, "-f", bulk_conf, "-b", kSuffix, "-l", ldif}, -1,
                           -1, -1) == 0,
           "slapadd");
      // Inside the timed work, so the direct import also pays for getting its data to disk.
      sync_database();
    }));
    std::fprintf(stderr, "round %d of %d: import %.3f / %.3f s, export %.3f / %.3f s\n", round + 1,
                 options.rounds, layer_import.back(), direct_import.back(), layer_export.back(),
                 direct_export.back());
  }

  // These lines print ratios of medians, while the RESULT lines below take the median of the
  // ratios, so the two can differ.
  double li = median(layer_import), di = median(direct_import);
  double le = median(layer_export), de = median(direct_export);
  std::printf("entries %d, rounds %d (medians)\n", options.entries, options.rounds);
  std::printf("import, all or nothing: layer %.3f s, slapadd (same settings) %.3f s, ratio %.2f"
              " (goal 1.5)\n",
              li, di, li / di);
  std::printf("export: layer %.3f s, slapcat %.3f s, ratio %.2f\n", le, de, le / de);
  // For bench/run_all: the median of the rounds' ratios and their spread.
  auto result = [](const char* path, const char* peer, const std::vector<double>& ours,
                   const std::vector<double>& theirs, const char* goal) {
    // Each round is compared with itself, which cancels slow phases of the machine that hit both
    // sides. For times {2, 3, 10} against {1, 3, 4} the ratios are 2, 1 and 2.5, with median 2,
    // though the medians 3 and 3 would give 1.
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / theirs[i]);
    // low and high are iterators into ratios; they stay valid because median sorts its own copy.
    auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("RESULT|%s|%s|%.3f|%.3f|%.3f|%s\n", path, peer, median(ratios), *low, *high, goal);
  };
  result("srvadmin import", "slapadd", layer_import, direct_import, "1.5");
  // Export has no goal, so the last field stays empty.
  result("srvadmin export", "slapcat", layer_export, direct_export, "");
  std::error_code ec;
  // The error_code form does not throw, so a failed clean-up leaves the results and the exit
  // status 0 intact.
  fs::remove_all(home, ec);
  return 0;
}
