// storedump: writes the entries of a store database as LDIF, in EID order, on standard
// output.
//
//   storedump <database> [<user>]        (instance: QUARNINSTANCE; home: LDAPHOME)
//
// Each entry is its stored text (or large object), then its member values from the member
// tables, then its access-control and owner values rebuilt from the access-control tables
// in the form store_acl.h reads (aclEntry, aclPropagate, entryOwner, ownerPropagate), and an
// empty line. Reads only; exit 0 (also for --help), 1 for a usage error, 2 when the store
// cannot be read.
#include <cstdio>
#include <cstring>
#include <string>

#include "store_dump.h"

namespace {

constexpr const char* kUsage = "usage: storedump <database> [<user>]\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf("%s%s", kUsage,
                "Writes the entries of the store database (such as ldapquarn) as LDIF on\n"
                "standard output. The instance is QUARNINSTANCE's, the home LDAPHOME's.\n");
    return 0;
  }
  if (argc < 2 || argc > 3) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  try {
    std::unique_ptr<lda::store::StoreConnection> store = lda::store::StoreConnection::open(
        lda::store::current_instance(), argv[1], argc == 3 ? argv[2] : argv[1]);
    lda::store::dump_entries(*store, 0, [](int64_t, const std::string& record) {
      std::fputs((record + "\n").c_str(), stdout);
    });
  } catch (const lda::store::StoreError& e) {
    std::fprintf(stderr, "storedump: %s\n", e.what());
    return 2;
  }
  return std::fflush(stdout) == 0 ? 0 : 2;
}
