#include "file_copy.h"
#include "secure_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace lda::backup {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

bool write_all(int fd, const char* data, ssize_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, static_cast<size_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= n;
  }
  return true;
}

}  // namespace

std::optional<CopyFailure> copy_file(const std::string& source, const std::string& target,
                                     std::optional<mode_t> mode) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  if (in.get() < 0 || ::fstat(in.get(), &st) != 0) return CopyFailure{true, errno};
  const mode_t target_mode = mode ? *mode : (st.st_mode & 07777);
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.get() < 0 || ::fchmod(out.get(), target_mode) != 0) return CopyFailure{false, errno};
  lda::keep_folder_owner(target);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return CopyFailure{true, errno};
    if (n == 0) break;
    if (!write_all(out.get(), buffer, n)) return CopyFailure{false, errno};
  }
  if (::fsync(out.get()) != 0 || ::close(out.release()) != 0) return CopyFailure{false, errno};
  return std::nullopt;
}

}  // namespace lda::backup
