// What massload shows on a terminal while a load script runs: once a second, the file the
// load program is loading and how many of its input records the store has committed
// (the load program's progress record of that file, quarn.h), as one line
//
//   "Loading <file>: <n> records committed\n"   (while the file loads)
//   "Loaded <file>: <n> records committed\n"    (once the whole file is committed)
//
// The file being loaded is the one whose messages file ("<file>.msgs" or
// "<file>.restart.msgs", which the load program makes when it begins a file) changed last
// in the temporary directory; before the first one there is nothing to show. Counts grow
// at the load program's consistency points (every save count of records) and at a file's
// end. A moment when the store cannot be read shows the last count again.
//
// Single-threaded; needs the process's store connection (DBXConnect) for the query.
#ifndef LDA_MASSLOAD_LOAD_PROGRESS_H
#define LDA_MASSLOAD_LOAD_PROGRESS_H

#include <cstdio>
#include <optional>
#include <string>

namespace lda::massload {

class LoadProgress {
 public:
  explicit LoadProgress(std::string directory) : directory_(std::move(directory)) {}

  // Writes the line for this moment to out and flushes it; nothing before the first file.
  void show(std::FILE* out);

  // The load file whose messages file in the directory changed last, if any.
  static std::optional<std::string> current_file(const std::string& directory);

 private:
  std::string directory_;
  std::string file_;
  long records_ = 0;
  bool complete_ = false;
};

}  // namespace lda::massload

#endif
