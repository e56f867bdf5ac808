#include "load_files.h"

namespace lda::massload {

std::string load_file_path(const bkinfo* info, const char* name) {
  return info->tmp_dir.empty() ? std::string(name) : info->tmp_dir + "/" + name;
}

int parse_entry(Backend*, bkinfo*, AssembledEntry&) { return 1; }
int check_entry_only(Backend*, bkinfo*, AssembledEntry&) { return 1; }
int bulk_print_values(std::FILE*, const Attribute*, const attr_info*, int32_t, bkinfo*, bool, int,
                      bool, const char*) {
  return 1;
}
int close_handles(bkinfo*) { return 0; }
int open_load_file(bkinfo*, std::FILE**, const char*, const char*) { return 1; }

}  // namespace lda::massload
