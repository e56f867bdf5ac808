// Byte copies of the schema and configuration files into and out of a backup.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace lda::backup {

// Which side of a copy failed, and the error number.
struct CopyFailure {
  bool source;  // true: the source could not be read; false: the target could not be written
  int error;
};

// Copies source to target byte for byte, synced. The target takes mode when given, else
// the source's permission bits (never wider than the source, whatever the umask). The
// copy is made new and renamed over target (lda::NewFile): a link at target is replaced,
// never followed, and a root run gives the copy to its folder's owner.
std::optional<CopyFailure> copy_file(const std::string& source, const std::string& target,
                                     std::optional<mode_t> mode = std::nullopt);

}  // namespace lda::backup
