#include "secure_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// What nftw's callback needs: the owner to give, and nothing else (nftw takes no context).
thread_local uid_t g_owner_uid;
thread_local gid_t g_owner_gid;

int give_to_owner(const char* path, const struct stat* st, int /*kind*/, FTW* /*where*/) {
  if (st->st_uid != g_owner_uid || st->st_gid != g_owner_gid)
    lchown(path, g_owner_uid, g_owner_gid);  // best effort: see the header
  return 0;
}

}  // namespace

void keep_folder_owner(const std::string& path) {
  if (geteuid() != 0) return;
  struct stat folder;
  if (stat(directory_of(path).c_str(), &folder) != 0) return;
  if (folder.st_uid == 0 && folder.st_gid == 0) return;  // root's own folder
  g_owner_uid = folder.st_uid;
  g_owner_gid = folder.st_gid;
  nftw(path.c_str(), give_to_owner, 16, FTW_PHYS);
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

// "The file <path> cannot be read by <user>: <reason> (owner <owner>, mode <mode>)."
std::string unusable_text(const std::string& path, const struct stat& st, bool writing,
                          int reason) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return std::string(S_ISDIR(st.st_mode) ? "The folder " : "The file ") + path + " cannot be " +
         (writing ? "written" : "read") + " by " + account_name(geteuid()) + ": " +
         std::strerror(reason) + " (owner " + account_name(st.st_uid) + ", mode " + mode + ").";
}

// What check_usable looks for (nftw takes no context): in the first pass what cannot be
// read, in the second what cannot be written; the first such file's description.
thread_local bool g_writing;
thread_local std::string g_unusable;

int check_usable(const char* path, const struct stat* st, int kind, FTW* /*where*/) {
  if (kind == FTW_SL) return 0;
  const std::string name = path;
  if (name.ends_with("/var/httpd") || name.find("/var/httpd/") != std::string::npos) return 0;
  const bool folder = S_ISDIR(st->st_mode);
  const int wanted = g_writing ? W_OK : R_OK | (folder ? X_OK : 0);
  int reason = 0;
  if (kind == FTW_DNR || kind == FTW_NS)
    reason = EACCES;
  else if (access(path, wanted) != 0)
    reason = errno;
  if (reason == 0) return 0;
  g_unusable = unusable_text(name, *st, g_writing, reason) +
               " A program run as another user may have made it; give it back " +
               "to the installation's owner.";
  return 1;
}

}  // namespace

std::string unusable_home_file(const std::string& home) {
  g_unusable.clear();
  struct stat configuration;
  if (lstat((home + "/etc/slapd32.conf").c_str(), &configuration) != 0) return {};  // no home
  for (bool writing : {false, true}) {
    g_writing = writing;
    for (const char* part : {"/etc", "/var"}) {
      const std::string top = home + part;
      struct stat st;
      if (lstat(top.c_str(), &st) == 0 && nftw(top.c_str(), check_usable, 16, FTW_PHYS) == 1)
        return g_unusable;
    }
  }
  return {};
}

std::string access_refusal(const std::string& path, bool writing) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return {};
  const int wanted = (writing ? R_OK | W_OK : R_OK) | (S_ISDIR(st.st_mode) ? X_OK : 0);
  if (access(path.c_str(), wanted) == 0) return {};
  return unusable_text(path, st, writing, errno);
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
