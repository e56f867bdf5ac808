#include "secure_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>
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

std::string name_in_folder(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

bool foreign(const struct stat& folder) {
  return folder.st_uid != 0 || ((folder.st_mode & S_IWOTH) != 0 && (folder.st_mode & S_ISVTX) == 0) ||
         ((folder.st_mode & S_IWGRP) != 0 && folder.st_gid != 0);
}

// The owner a root run gives what it makes in the folder: the folder's, unless the folder
// is root's own (or this is no root run). False: keep the file's own.
bool folder_owner(int folder_fd, uid_t& uid, gid_t& gid) {
  struct stat folder;
  if (geteuid() != 0 || ::fstat(folder_fd, &folder) != 0) return false;
  if (folder.st_uid == 0 && folder.st_gid == 0) return false;
  uid = folder.st_uid;
  gid = folder.st_gid;
  return true;
}

// Gives the file open as fd, which this process has just made in folder_fd, to the
// folder's owner (root runs only).
void give_new_file(int folder_fd, int fd) {
  uid_t uid;
  gid_t gid;
  if (folder_owner(folder_fd, uid, gid)) (void)::fchown(fd, uid, gid);  // best effort
}

// Six random letters and digits, for a temporary name nobody can guess.
std::string random_suffix() {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[kTemporarySuffix];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot draw a random name for", "getrandom", errno);
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) out += kLetters[b % (sizeof kLetters - 1)];
  return out;
}

}  // namespace

bool foreign_to_root(const std::string& folder) {
  if (geteuid() != 0) return false;
  struct stat st;
  return ::stat(folder.c_str(), &st) != 0 || foreign(st);
}

NewFile::NewFile(const std::string& path, mode_t mode)
    : path_(path),
      name_(name_in_folder(path)),
      folder_(::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (folder_.get() < 0) fail("cannot open the folder of", path, errno);
  for (int tries = 0; fd_.get() < 0; ++tries) {
    temporary_ = name_ + std::string(kTemporaryInfix) + random_suffix();
    UniqueFd made(::openat(folder_.get(), temporary_.c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (made.get() < 0 && (errno != EEXIST || tries == 100)) {
      const int error = errno;
      temporary_.clear();
      fail("cannot create a new file beside", path, error);
    }
    fd_ = std::move(made);
  }
  give_new_file(folder_.get(), fd_.get());
  // The mode asked for, whatever the umask. No destructor runs for an object whose
  // constructor throws: remove the file here.
  if (::fchmod(fd_.get(), mode) != 0) {
    const int error = errno;
    ::unlinkat(folder_.get(), temporary_.c_str(), 0);
    fail("cannot set the mode of", path, error);
  }
}

NewFile::~NewFile() {
  if (!temporary_.empty()) ::unlinkat(folder_.get(), temporary_.c_str(), 0);
}

void NewFile::write(std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd_.get(), content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot write", path_, errno);
    content.remove_prefix(static_cast<std::size_t>(n));
  }
}

UniqueFd NewFile::commit() {
  if (::fsync(fd_.get()) != 0) fail("cannot sync", path_, errno);
  if (::renameat(folder_.get(), temporary_.c_str(), folder_.get(), name_.c_str()) != 0)
    fail("cannot replace", path_, errno);
  temporary_.clear();
  ::fsync(folder_.get());
  return std::move(fd_);
}

int open_regular_file(const std::string& path, int flags, mode_t mode) noexcept {
  const int opening = (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_NOFOLLOW | O_CLOEXEC;
  for (int tries = 0; tries < 3; ++tries) {
    if ((flags & O_CREAT) != 0) {
      const int fd = ::open(path.c_str(), opening | O_CREAT | O_EXCL, mode);
      if (fd >= 0) {
        const UniqueFd folder(::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.get() >= 0) give_new_file(folder.get(), fd);
        return fd;
      }
      if (errno != EEXIST || (flags & O_EXCL) != 0) return -1;
    }
    // O_NONBLOCK: a FIFO planted here must not hold the open; it is refused below.
    UniqueFd fd(::open(path.c_str(), opening | O_NONBLOCK));
    if (fd.get() < 0 && errno == ENOENT && (flags & O_CREAT) != 0) continue;  // just removed
    if (fd.get() < 0) return -1;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
      errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      return -1;
    }
    if (st.st_nlink > 1 && (flags & O_ACCMODE) != O_RDONLY) {
      errno = EMLINK;
      return -1;
    }
    if (::fcntl(fd.get(), F_SETFL, opening & (O_APPEND)) != 0) return -1;
    if ((flags & O_TRUNC) != 0 && ::ftruncate(fd.get(), 0) != 0) return -1;
    return fd.release();
  }
  return -1;
}

int open_for_root(const std::string& path, int flags, mode_t mode) noexcept {
  if (foreign_to_root(directory_of(path))) return open_regular_file(path, flags, mode);
  return ::open(path.c_str(), flags | O_CLOEXEC, mode);
}

std::FILE* open_regular_stream(const std::string& path, const char* mode) noexcept {
  const bool plus = std::strchr(mode, '+') != nullptr;
  int flags;
  switch (mode[0]) {
    case 'r': flags = plus ? O_RDWR : O_RDONLY; break;
    case 'w': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: errno = EINVAL; return nullptr;
  }
  const int fd = open_regular_file(path, flags, 0600);
  if (fd < 0) return nullptr;
  std::FILE* stream = ::fdopen(fd, mode);
  if (stream == nullptr) {
    const int error = errno;
    ::close(fd);
    errno = error;
  }
  return stream;
}

void write_file_atomically(const std::string& path, std::string_view content, mode_t new_file_mode,
                           mode_t kept_mode_bits) {
  // Root writing into another user's folder replaces a link there: its target may be any
  // file of the system.
  const std::string target =
      foreign_to_root(directory_of(path)) ? path : final_target(path);
  const std::string dir = directory_of(target);

  struct stat old;
  bool existed = lstat(target.c_str(), &old) == 0;
  if (!existed && errno != ENOENT) fail("cannot examine", target, errno);
  existed = existed && S_ISREG(old.st_mode);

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
  // The old file's owner, or a new file's folder's; an unprivileged writer keeps its own.
  struct stat folder {};
  const bool owned = existed || (geteuid() == 0 && stat(dir.c_str(), &folder) == 0);
  const uid_t uid = existed ? old.st_uid : owned ? folder.st_uid : geteuid();
  const gid_t gid = existed ? old.st_gid : owned ? folder.st_gid : getegid();
  if (owned && (uid != geteuid() || gid != getegid())) {
    if (fchown(fd, uid, gid) != 0 && errno != EPERM) abandon("cannot set the owner of", errno);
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

namespace {

// Who takes what keep_folder_owner walks.
struct Handover {
  uid_t uid;
  gid_t gid;
};

// Deeper than any folder a tool makes; a deeper one keeps its owners.
constexpr int kMaxDepth = 64;

// Gives name in the folder open as folder_fd, and for a folder what it holds, to the
// owner. Everything is opened relative to a descriptor without following a link, and
// changed through the descriptor of what was opened: a name swapped for a link between
// two steps is either the link itself or nothing.
void hand_over(int folder_fd, const char* name, const Handover& to, int depth) {
  const UniqueFd item(::openat(folder_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (item.get() < 0 || ::fstat(item.get(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    // Another name of the same file may lie anywhere: only a file with one name is given.
    if (!S_ISLNK(st.st_mode) && st.st_nlink > 1) return;
    if (st.st_uid != to.uid || st.st_gid != to.gid)
      (void)::fchownat(item.get(), "", to.uid, to.gid, AT_EMPTY_PATH);  // best effort
    return;
  }
  // "." of the folder just opened: the same folder, whatever its name now leads to.
  const int folder = ::openat(item.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return;
  if (st.st_uid != to.uid || st.st_gid != to.gid) (void)::fchown(folder, to.uid, to.gid);
  DIR* listing = ::fdopendir(folder);
  if (listing == nullptr) {
    ::close(folder);
    return;
  }
  if (depth < kMaxDepth) {
    while (const dirent* entry = ::readdir(listing)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
        continue;
      hand_over(folder, entry->d_name, to, depth + 1);
    }
  }
  ::closedir(listing);
}

}  // namespace

void keep_folder_owner(const std::string& path) {
  if (geteuid() != 0) return;
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const UniqueFd folder(::open(directory_of(trimmed).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Handover to{};
  if (folder.get() < 0 || !folder_owner(folder.get(), to.uid, to.gid)) return;
  hand_over(folder.get(), name_in_folder(trimmed).c_str(), to, 0);
}

bool make_folder_for_owner(const std::string& folder, mode_t mode) {
  if (mkdir(folder.c_str(), mode) == 0) {
    keep_folder_owner(folder);
    return true;
  }
  if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), folder);
  return false;
}

namespace {

std::string account_name(uid_t uid) {
  const passwd* entry = getpwuid(uid);
  return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

// What find_unusable looks for: in the first pass what cannot be read, in the second what
// cannot be written; the first such file's description.
struct UsableCheck {
  bool writing = false;
  std::string unusable;
};

// Looks at path and, for a folder, at what it holds (links are not followed); true when
// an unusable file was found and described in check.
bool find_unusable(const std::string& path, UsableCheck& check) {
  if (path.ends_with("/var/httpd")) return false;  // the web server's own run folder
  struct stat st {};
  const bool examined = ::lstat(path.c_str(), &st) == 0;
  if (examined && S_ISLNK(st.st_mode)) return false;
  const bool folder = examined && S_ISDIR(st.st_mode);
  const int wanted = check.writing ? W_OK : R_OK | (folder ? X_OK : 0);
  DIR* listing = folder && !check.writing ? ::opendir(path.c_str()) : nullptr;
  int reason = 0;
  if (!examined || (folder && !check.writing && listing == nullptr))
    reason = EACCES;
  else if (::access(path.c_str(), wanted) != 0)
    reason = errno;
  if (reason != 0) {
    if (listing != nullptr) ::closedir(listing);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    check.unusable = std::string(folder ? "The folder " : "The file ") + path + " cannot be " +
                     (check.writing ? "written" : "read") + " by " + account_name(geteuid()) +
                     ": " + std::strerror(reason) + " (owner " + account_name(st.st_uid) +
                     ", mode " + mode + "). A program run as another user may have made it; " +
                     "give it back to the installation's owner.";
    return true;
  }
  if (!folder) return false;
  if (listing == nullptr) listing = ::opendir(path.c_str());
  if (listing == nullptr) return false;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  for (const std::string& name : names) {
    if (find_unusable(path + "/" + name, check)) return true;
  }
  return false;
}

}  // namespace

std::string unusable_home_file(const std::string& home) {
  struct stat configuration;
  if (lstat((home + "/etc/slapd32.conf").c_str(), &configuration) != 0) return {};  // no home
  UsableCheck check;
  for (bool writing : {false, true}) {
    check.writing = writing;
    for (const char* part : {"/etc", "/var"}) {
      const std::string top = home + part;
      struct stat st;
      if (lstat(top.c_str(), &st) == 0 && find_unusable(top, check)) return check.unusable;
    }
  }
  return {};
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
