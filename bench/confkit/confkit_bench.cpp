// confkit's load, search and one modify, on the sample configuration and on a generated
// 10,000-entry file, beside OpenLDAP's LDIF reader (ldif_read_record and
// ldif_parse_line2) on the same bytes and a raw read of the file.
//
//   confkit_bench SAMPLE_FILE [google benchmark options]
//
// The peer "load" parses every record and line; the peer "search" does the same and
// selects the entries under a base (OpenLDAP's reader keeps no tree, so a search is a
// parse); the peer "modify" parses, changes one line and writes the file back the same
// safe way (temporary file, fsync, rename). confkit's load reads an entry's attribute
// lines when they are first asked for, so "load and first search" times a load and a
// search of every entry against the same peer parse. confkit's add is timed beside its
// modify. bench/confkit/ratios prints the ratios.
#include <benchmark/benchmark.h>
#include <confkit.h>
#include <fcntl.h>
#include <ldif.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "secure_file.h"
#include "stashutil.h"

namespace {

std::string g_dir;
std::string g_sampleSource;

std::string pathFor(int which) {
  return g_dir + (which == 0 ? "/sample.conf" : "/large.conf");
}

// 10,000 entries below the configuration in confkit's own written form.
std::string generateLarge() {
  char* pw = nullptr;
  _slapd_utils_encode_buffer("tw8k615", &pw);
  std::string out =
      "# A generated configuration of 10,000 back-end entries.\n"
      "charset: ISO-8859-1\nversion: 1\n\n"
      "dn: cn=Configuration\ncn: Configuration\nobjectclass: top\n"
      "zorvex-slapdAdminDN: cn=root\nzorvex-slapdAdminPW: " +
      std::string(pw) + "\nzorvex-slapdPort: 389\n\n";
  out += "dn: cn=RDBM Backends, cn=Configuration\ncn: RDBM Backends\nobjectclass: top\n\n";
  for (int i = 0; i < 10000; ++i) {
    std::string n = std::to_string(i);
    out += "# back end " + n + "\n";
    out += "dn: cn=Backend " + n + ", cn=RDBM Backends, cn=Configuration\n";
    out += "cn: Backend " + n + "\n";
    out += "description: generated entry number " + n + " of the benchmark file\n";
    out += "objectclass: top\nobjectclass: zorvex-slapdRdbmBackend\n";
    out += "zorvex-slapdDbConnections: " + std::to_string(i % 50 + 1) + "\n";
    out += "zorvex-slapdDbInstance: ldapquarn\n";
    out += "zorvex-slapdDbName: db" + n + "\n";
    out += "zorvex-slapdDbUserPW: " + std::string(pw) + "\n";
    out += "zorvex-slapdPlugin: database /bin/relstore.dll rdbm_backend_init\n";
    out += "zorvex-slapdReadOnly: FALSE\n";
    out += "zorvex-slapdSuffix: o=org" + n + ", c=US\n\n";
  }
  _slapd_utils_free_buffer(pw);
  return out;
}

void setUp() {
  if (!g_dir.empty()) return;
  char tmpl[] = "/tmp/confkit-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  g_dir = tmpl;
  lda::write_file_atomically(pathFor(0), lda::read_whole_file(g_sampleSource), 0600);
  lda::write_file_atomically(pathFor(1), generateLarge(), 0600);
}

_CFG* bindTo(int which) {
  _CFG* h = cfg_init(nullptr, 0);
  cfg_set_option(h, CFG_OPT_CONFIG_FILE, pathFor(which).c_str());
  if (cfg_bind_s(h, nullptr, nullptr, LDAP_AUTH_SIMPLE) != 0) {
    std::fprintf(stderr, "bind failed: %s\n", cfg_dump_exception(h));
    std::abort();
  }
  return h;
}

// OpenLDAP's reader over the bytes: every record, every line parsed. Counts the records
// whose DN ends with base (all when base is empty); with line set, the first line that
// begins with it is replaced by replacement in out.
long openldapParse(std::string& bytes, const char* base, const char* line = nullptr,
                   const char* replacement = nullptr, std::string* out = nullptr) {
  LDIFFP* fp = ldif_open_mem(bytes.data(), bytes.size(), "r");
  unsigned long lineno = 0;
  char* buf = nullptr;
  int buflen = 0;
  long matched = 0;
  std::size_t baseLen = std::strlen(base);
  while (ldif_read_record(fp, &lineno, &buf, &buflen) > 0) {
    char* next = buf;
    char* l;
    bool first = true;
    while ((l = ldif_getline(&next)) != nullptr) {
      if (out != nullptr && line != nullptr && std::strncmp(l, line, std::strlen(line)) == 0) {
        out->append(replacement).append("\n");
      } else if (out != nullptr) {
        out->append(l).append("\n");
      }
      if (*l == '#') continue;
      berval type, value;
      int freeval = 0;
      if (ldif_parse_line2(l, &type, &value, &freeval) < 0) continue;
      if (first && std::strcmp(type.bv_val, "dn") == 0) {
        std::size_t n = value.bv_len;
        if (n >= baseLen && std::strcmp(value.bv_val + n - baseLen, base) == 0) ++matched;
      }
      first = false;
      if (freeval) ber_memfree(value.bv_val);
    }
    if (out != nullptr) out->append("\n");
  }
  ber_memfree(buf);
  ldif_close(fp);
  return matched;
}

void BM_RawRead(benchmark::State& state) {
  setUp();
  for (auto _ : state) benchmark::DoNotOptimize(lda::read_whole_file(pathFor(state.range(0))));
}

void BM_OpenLdapLoad(benchmark::State& state) {
  setUp();
  for (auto _ : state) {
    std::string bytes = lda::read_whole_file(pathFor(state.range(0)));
    benchmark::DoNotOptimize(openldapParse(bytes, ""));
  }
}

void BM_ConfkitLoad(benchmark::State& state) {
  setUp();
  for (auto _ : state) cfg_unbind(bindTo(static_cast<int>(state.range(0))));
}

void BM_OpenLdapSearch(benchmark::State& state) {
  setUp();
  for (auto _ : state) {
    std::string bytes = lda::read_whole_file(pathFor(state.range(0)));
    benchmark::DoNotOptimize(openldapParse(bytes, "cn=Configuration"));
  }
}

long searchAll(_CFG* h) {
  _CFGMessage* chain = nullptr;
  cfg_search_s(h, "cn=Configuration", CFG_SCOPE_SUBTREE, "objectclass=*", nullptr, 0, &chain);
  long n = cfg_count_entries(h, chain);
  cfg_msgfree(chain);
  return n;
}

// A search of a handle that has searched before: entries read when first asked for are
// read by then.
void BM_ConfkitSearch(benchmark::State& state) {
  setUp();
  _CFG* h = bindTo(static_cast<int>(state.range(0)));
  searchAll(h);
  for (auto _ : state) benchmark::DoNotOptimize(searchAll(h));
  cfg_unbind(h);
}

// A load and a first search of every entry: all the work a reader of the whole file does.
void BM_ConfkitLoadSearch(benchmark::State& state) {
  setUp();
  for (auto _ : state) {
    _CFG* h = bindTo(static_cast<int>(state.range(0)));
    benchmark::DoNotOptimize(searchAll(h));
    cfg_unbind(h);
  }
}

void BM_OpenLdapLoadSearch(benchmark::State& state) { BM_OpenLdapSearch(state); }

void BM_OpenLdapModify(benchmark::State& state) {
  setUp();
  std::string path = pathFor(static_cast<int>(state.range(0))) + ".peer";
  lda::write_file_atomically(path, lda::read_whole_file(pathFor(state.range(0))), 0600);
  int port = 1000;
  for (auto _ : state) {
    std::string bytes = lda::read_whole_file(path);
    std::string out;
    out.reserve(bytes.size() + 64);
    std::string replacement = "zorvex-slapdPort: " + std::to_string(++port);
    openldapParse(bytes, "", "zorvex-slapdPort:", replacement.c_str(), &out);
    lda::write_file_atomically(path, out, 0600);
  }
}

void BM_ConfkitModify(benchmark::State& state) {
  setUp();
  _CFG* h = bindTo(static_cast<int>(state.range(0)));
  int port = 1000;
  for (auto _ : state) {
    std::string value = std::to_string(++port);
    char* values[] = {value.data(), nullptr};
    LDAPMod mod = {LDAP_MOD_REPLACE, const_cast<char*>("zorvex-slapdPort"), {values}};
    LDAPMod* mods[] = {&mod, nullptr};
    if (cfg_modify_s(h, "cn=Configuration", mods) != 0) std::abort();
  }
  cfg_unbind(h);
}

// An add of a new entry below the configuration, beside the modify: both change the tree
// and write the whole file.
void BM_ConfkitAdd(benchmark::State& state) {
  setUp();
  std::string path = pathFor(static_cast<int>(state.range(0))) + ".add";
  lda::write_file_atomically(path, lda::read_whole_file(pathFor(state.range(0))), 0600);
  _CFG* h = cfg_init(nullptr, 0);
  cfg_set_option(h, CFG_OPT_CONFIG_FILE, path.c_str());
  if (cfg_bind_s(h, nullptr, nullptr, LDAP_AUTH_SIMPLE) != 0) std::abort();
  static int serial = 0;
  for (auto _ : state) {
    std::string dn = "cn=Added " + std::to_string(++serial) + ", cn=Configuration";
    char* cn[] = {const_cast<char*>("Added"), nullptr};
    char* top[] = {const_cast<char*>("top"), nullptr};
    LDAPMod cnMod = {LDAP_MOD_ADD, const_cast<char*>("cn"), {cn}};
    LDAPMod ocMod = {LDAP_MOD_ADD, const_cast<char*>("objectclass"), {top}};
    LDAPMod* mods[] = {&cnMod, &ocMod, nullptr};
    if (cfg_add_s(h, dn.c_str(), mods) != 0) std::abort();
  }
  cfg_unbind(h);
}

// Argument 0: the sample; 1: the generated 10,000-entry file.
BENCHMARK(BM_RawRead)->Arg(0)->Arg(1);
BENCHMARK(BM_OpenLdapLoad)->Arg(0)->Arg(1);
BENCHMARK(BM_ConfkitLoad)->Arg(0)->Arg(1);
BENCHMARK(BM_OpenLdapSearch)->Arg(0)->Arg(1);
BENCHMARK(BM_ConfkitSearch)->Arg(0)->Arg(1);
BENCHMARK(BM_OpenLdapLoadSearch)->Arg(0)->Arg(1);
BENCHMARK(BM_ConfkitLoadSearch)->Arg(0)->Arg(1);
BENCHMARK(BM_OpenLdapModify)->Arg(0)->Arg(1);
BENCHMARK(BM_ConfkitModify)->Arg(0)->Arg(1);
BENCHMARK(BM_ConfkitAdd)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: %s SAMPLE_FILE [benchmark options]\n", argv[0]);
    return 2;
  }
  g_sampleSource = argv[1];
  // Blocks of a few megabytes (the large file's text, its record buffers) come from the
  // heap and go back to it, on every side and in every order. Left to itself the C library
  // maps such a block afresh, page faults and all, until a large free raises its
  // threshold: whichever case ran first would then decide how fast the next one reads the
  // same bytes, and most of either side's time would be the kernel's.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
  argv[1] = argv[0];
  ++argv;
  --argc;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_dir.empty()) {
    std::string cmd = "rm -rf '" + g_dir + "'";
    if (std::system(cmd.c_str()) != 0) return 1;
  }
  return 0;
}
