// Times one pass over an LDIF file: "pass1" collects the parent-DN tree as the bulk loader
// does, "raw" only reads the file in 1 MB blocks. Prints "seconds peak_rss_kb entries".
//
//   massload_pass_bench pass1|raw FILE [SUFFIX]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "parent_dn_pass.h"
#include "pdn_tree.h"

namespace {

// The kernel keeps this as a high-water mark for the whole process, in kilobytes on Linux, so it
// never falls and one run can measure only one mode.
long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

int raw_read(const char* path) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return -1;
  std::vector<char> block(1 << 20);
  std::size_t lines = 0, got = 0;
  while ((got = std::fread(block.data(), 1, block.size(), file)) > 0)
    for (std::size_t i = 0; i < got; ++i) lines += block[i] == '\n';
  std::fclose(file);
  // Returning the parity makes the result depend on the newline count, so the counting loop can't
  // be dropped as dead code. It is 0 or 1, clear of the -1 for a failed open.
  return static_cast<int>(lines % 2);
}

int pass1(const char* path, const char* suffix, int* nodes) {
  // The suffix list needs writable strings and ends with a null pointer; a suffix over 255 bytes
  // is cut.
  char suffix_copy[256];
  std::snprintf(suffix_copy, sizeof suffix_copy, "%s", suffix);
  char* suffixes[] = {suffix_copy, nullptr};
  Backend be{};
  be.be_suffix = suffixes;
  bkinfo info;
  lda::massload::InputText text;
  std::FILE* input = lda::massload::open_ldif_input(path);
  if (input == nullptr) return -1;
  int errors = 0;
  int rc = lda::massload::parent_dn_pass(&be, &info, input, text, &errors);
  std::fclose(input);
  // Each call adds one to the caller's counter through the void pointer, and the comma expression
  // then yields 0.
  tree_apply(
      info.pdn_tree, [](void*, void* n) { return ++*static_cast<int*>(n), 0; }, nodes, -1,
      AVL_INORDER);
  return rc != 0 || errors != 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::strcmp(argv[1], "--help") == 0) {
    std::printf("usage: massload_pass_bench pass1|raw FILE [SUFFIX]\n");
    return argc < 3 ? 2 : 0;
  }
  auto start = std::chrono::steady_clock::now();
  int nodes = 0;
  int rc = std::strcmp(argv[1], "raw") == 0
               ? raw_read(argv[2])
               : pass1(argv[2], argc > 3 ? argv[3] : "o=example", &nodes);
  // The span takes in opening the file and, for pass1, the counting walk over the tree.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (rc < 0) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 1;
  }
  // In raw mode the entry count stays 0.
  std::printf("%.3f %ld %d\n", seconds, peak_rss_kb(), nodes);
  return 0;
}
