#include "file_copy.h"
#include "secure_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

namespace lda::backup {

std::optional<CopyFailure> copy_file(const std::string& source, const std::string& target,
                                     std::optional<mode_t> mode) {
  const lda::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  if (in.get() < 0 || ::fstat(in.get(), &st) != 0) return CopyFailure{true, errno};
  const mode_t target_mode = mode ? *mode : (st.st_mode & 07777);
  try {
    // Made new under a random name and renamed over target: whatever was planted at
    // target (a link to any file of the system, when root writes into a backup folder its
    // owner can change) is replaced, never written through.
    lda::NewFile out(target, target_mode);
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return CopyFailure{true, errno};
      if (n == 0) break;
      out.write(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    out.commit();
  } catch (const std::system_error& e) {
    return CopyFailure{false, e.code().value()};
  }
  return std::nullopt;
}

}  // namespace lda::backup
