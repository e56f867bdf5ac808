#include "secure_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace lda {

namespace {

// The temporary file of a write is "<target>" followed by this and six characters that
// mkstemp chooses (letters and digits).
constexpr std::string_view kTemporaryInfix = ".tmp-";
constexpr std::size_t kTemporarySuffix = 6;

[[noreturn]] void fail(const std::string& what, const std::string& path, int err) {
  throw std::system_error(err, std::generic_category(), what + " \"" + path + "\"");
}

// Follows a chain of symbolic links to the name the content really lives under; the last
// target need not exist yet.
std::string final_target(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::vector<char> buf(PATH_MAX + 1);
    ssize_t n = readlink(current.c_str(), buf.data(), buf.size() - 1);
    if (n < 0) fail("cannot read link", current, errno);
    std::string target(buf.data(), static_cast<size_t>(n));
    if (!target.empty() && target.front() != '/') {
      auto slash = current.rfind('/');
      target = (slash == std::string::npos ? std::string() : current.substr(0, slash + 1)) + target;
    }
    current = target;
  }
  fail("too many levels of symbolic links at", path, ELOOP);
}

std::string directory_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

void write_file_atomically(const std::string& path, std::string_view content, mode_t new_file_mode,
                           mode_t kept_mode_bits) {
  const std::string target = final_target(path);
  const std::string dir = directory_of(target);

  struct stat old;
  bool existed = stat(target.c_str(), &old) == 0;
  if (!existed && errno != ENOENT) fail("cannot examine", target, errno);

  std::string temp = target + std::string(kTemporaryInfix) + "XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) fail("cannot create a temporary file beside", target, errno);
  FdCloser closer{fd};
  auto abandon = [&](const std::string& what, int err) {
    unlink(temp.c_str());
    fail(what, target, err);
  };

  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      abandon("cannot write", errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  mode_t mode = existed ? (old.st_mode & 07777 & kept_mode_bits) : new_file_mode;
  if (fchmod(fd, mode) != 0) abandon("cannot set the mode of", errno);
  if (existed && (old.st_uid != geteuid() || old.st_gid != getegid())) {
    // Keep the owner where we may; an unprivileged writer keeps its own.
    if (fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM) {
      abandon("cannot set the owner of", errno);
    }
  }
  if (fsync(fd) != 0) abandon("cannot sync", errno);
  closer.fd = -1;
  if (close(fd) != 0) abandon("cannot close", errno);
  if (rename(temp.c_str(), target.c_str()) != 0) abandon("cannot replace", errno);

  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
}

int remove_stale_temporaries(const std::string& path) {
  const std::string target = final_target(path);
  const std::string dir = directory_of(target);
  const std::string prefix =
      target.substr(target.rfind('/') == std::string::npos ? 0 : target.rfind('/') + 1) +
      std::string(kTemporaryInfix);
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return 0;
  int removed = 0;
  while (const dirent* item = readdir(listing)) {
    const std::string name = item->d_name;
    if (name.size() != prefix.size() + kTemporarySuffix || name.compare(0, prefix.size(), prefix) != 0)
      continue;
    bool ours = true;
    for (std::size_t i = prefix.size(); i < name.size(); ++i)
      ours = ours && std::isalnum(static_cast<unsigned char>(name[i])) != 0;
    const std::string full = dir + "/" + name;
    struct stat st;
    if (!ours || lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
      continue;
    if (unlink(full.c_str()) == 0) ++removed;
  }
  closedir(listing);
  return removed;
}

std::string read_whole_file(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open", path, errno);
  FdCloser closer{fd};
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot read", path, errno);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  return content;
}

void sync_directory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), directory);
  const int rc = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (rc != 0) throw std::system_error(error, std::generic_category(), directory);
}

bool path_is_absent(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return false;
  if (errno == ENOENT) return true;
  throw std::system_error(errno, std::generic_category(), path);
}

}  // namespace lda
