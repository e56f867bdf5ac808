/*
 * Finds the load file in progress from the newest messages file and prints its committed record
 * count. Each show call scans the directory afresh, then queries the store by the file's full
 * path. The name, count and completion flag persist between calls, so a failed query still leaves
 * a line to print.
 */
#include "load_progress.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

#include "quarn.h"

namespace lda::massload {

namespace {

bool ends_with(const std::string& text, const std::string& tail) {
  // Strictly longer: a name that is only the suffix is refused, so cutting the suffix off never
  // leaves an empty name.
  return text.size() > tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

std::optional<std::string> LoadProgress::current_file(const std::string& directory) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(directory.c_str()));
  if (!dir) return std::nullopt;
  std::string newest;
  timespec newest_time{};
  while (const dirent* e = readdir(dir.get())) {
    const std::string name = e->d_name;
    if (!ends_with(name, ".msgs")) continue;
    struct stat st {};
    if (fstatat(dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
      continue;
    // On times equal to the nanosecond, the entry read first stays.
    if (!newest.empty() && (st.st_mtim.tv_sec < newest_time.tv_sec ||
                            (st.st_mtim.tv_sec == newest_time.tv_sec &&
                             st.st_mtim.tv_nsec <= newest_time.tv_nsec)))
      continue;
    newest = name;
    newest_time = st.st_mtim;
  }
  if (newest.empty()) return std::nullopt;
  // Drops the 5 characters of ".msgs": "cn.restart.msgs" gives "cn.restart", which the step below
  // may shorten to "cn".
  std::string file = newest.substr(0, newest.size() - 5);
  // "<file>.restart.msgs" belongs to <file>, unless a load file of the longer name exists.
  if (ends_with(file, ".restart")) {
    struct stat st {};
    if (::stat((directory + "/" + file).c_str(), &st) != 0) file.resize(file.size() - 8);
  }
  return file;
}

void LoadProgress::show(std::FILE* out) {
  std::optional<std::string> file = current_file(directory_);
  if (!file) return;
  // Without this reset, a failed first query would print the previous file's count under the new
  // name.
  if (*file != file_) {
    file_ = *file;
    records_ = 0;
    complete_ = false;
  }
  quarn_status status{};
  quarn_load_progress progress{};
  if (quarn_load_progress_query(&status, (directory_ + "/" + file_).c_str(), &progress) ==
      QUARN_OK) {
    records_ = static_cast<long>(progress.records);
    complete_ = progress.complete != 0;
  }
  std::fprintf(out, "%s %s: %ld records committed\n", complete_ ? "Loaded" : "Loading",
               file_.c_str(), records_);
  std::fflush(out);
}

}  // namespace lda::massload
