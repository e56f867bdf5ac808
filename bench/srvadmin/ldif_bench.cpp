// Times an LDIF import and export of N entries through the layer (which splits the file
// by suffix and runs slapadd / slapcat per database) against slapadd and slapcat run
// directly on the same file and databases, and prints the times and their ratios.
//
//   srvadmin_ldif_bench [entries]      (default 20000)
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "srvadmin.h"
#include "srvadmin_slapd.h"

namespace fs = std::filesystem;

namespace {

double seconds_of(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "ldif_bench: %s failed\n", what);
    std::exit(1);
  }
}

void empty_database(const std::string& dir) {
  for (const auto& f : fs::directory_iterator(dir)) fs::remove(f.path());
}

}  // namespace

int main(int argc, char** argv) {
  int entries = argc > 1 ? std::atoi(argv[1]) : 20000;
  std::string home = (fs::temp_directory_path() / "lda-ldif-bench-XXXXXX").string();
  must(mkdtemp(home.data()) != nullptr, "mkdtemp");
  setenv("LDAPHOME", home.c_str(), 1);
  setenv("LDA_SLAPD_HOST", "127.0.0.1", 1);
  slapd_log_setHush(1);
  fs::create_directories(home + "/etc");
  fs::copy_file(LDA_SAMPLE_CONFIG, home + "/etc/slapd32.conf");

  std::string ldif = home + "/in.ldif";
  {
    std::ofstream out(ldif);
    out << "dn: o=example\nobjectClass: organization\no: example\n\n";
    for (int i = 0; i < entries; ++i)
      out << "dn: cn=Person " << i << ",o=example\nobjectClass: inetOrgPerson\ncn: Person " << i
          << "\nsn: Number " << i << "\nmail: person" << i << "@example.com\n"
          << "description: a directory entry of the benchmark, number " << i << "\n\n";
  }

  double layer_import = seconds_of(
      [&] { must(slapd_db_create_from_LDIF("rdbm", ldif.c_str(), -1, -1) == 0, "import"); });
  std::string exported = home + "/out.ldif";
  double layer_export = seconds_of(
      [&] { must(slapd_db_backup_to_LDIF("rdbm", exported.c_str(), -1, -1) == 0, "export"); });

  srvadmin_slapd::Paths p = srvadmin_slapd::paths();
  std::string db = p.databases + "/" + srvadmin_slapd::database_directory_name("o=example");
  auto slapadd_with = [&](const std::string& conf) {
    empty_database(db);
    return seconds_of([&] {
      must(srvadmin_slapd::run_program(
               {srvadmin_slapd::kSlapaddProgram, "-f", conf, "-b", "o=example", "-l", ldif}, -1, -1,
               -1) == 0,
           "slapadd");
    });
  };
  // The same settings the layer loads with (no sync per entry), then slapadd's defaults.
  srvadmin_slapd::ServerSettings s = srvadmin_slapd::read_server_settings(p);
  s.bulk_load = true;
  std::string bulk_conf = home + "/bulk.conf";
  std::ofstream(bulk_conf) << srvadmin_slapd::generate_slapd_conf(s, p, false);
  double direct_import = slapadd_with(bulk_conf);
  double plain_import = slapadd_with(p.conf);
  std::string direct_out = home + "/direct.ldif";
  double direct_export = seconds_of([&] {
    must(srvadmin_slapd::run_program(
             {srvadmin_slapd::kSlapcatProgram, "-f", p.conf, "-b", "o=example", "-l", direct_out},
             -1, -1, -1) == 0,
         "slapcat");
  });

  std::printf("entries %d\n", entries);
  std::printf("import: layer %.3f s, slapadd (same settings) %.3f s, ratio %.2f\n", layer_import,
              direct_import, layer_import / direct_import);
  std::printf("import: layer %.3f s, slapadd (its defaults) %.3f s, ratio %.2f\n", layer_import,
              plain_import, layer_import / plain_import);
  std::printf("export: layer %.3f s, slapcat %.3f s, ratio %.2f\n", layer_export, direct_export,
              layer_export / direct_export);
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
