/*
 * Creates the web key file and tells whether one is needed. A new key is built as text in memory,
 * written to a temporary file inside the key directory and moved into place only after every
 * write, sync and close has succeeded. All steps on the files go through one open directory
 * descriptor, so they keep to the same directory even if its path changes meanwhile.
 */
#include "web_key.h"

#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "unique_fd.h"

namespace lda::setup {

namespace {

constexpr int kKeyBytes = 24;
constexpr int kItemsPerLine = 8;

// The key text; the caller wipes it.
bool make_key_text(std::string& text) {
  unsigned char bytes[kKeyBytes];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return false;
  char item[8];
  for (int i = 0; i < kKeyBytes; ++i) {
    // An item is five characters and a NUL, which fits the buffer of eight.
    std::snprintf(item, sizeof item, " 0x%02x", bytes[i]);
    text += item;
    // The line feed follows items 7, 15 and 23, so the text is 24 * 5 + 3 = 123 characters long.
    if (i % kItemsPerLine == kItemsPerLine - 1) text += '\n';
  }
  ::explicit_bzero(bytes, sizeof bytes);
  ::explicit_bzero(item, sizeof item);
  return true;
}

int open_directory(const std::string& directory) {
  // An existing directory is accepted and keeps its mode; 0700 applies only to a new one.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  return ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A new temporary file in the directory, made exclusively; its name goes to name.
int create_temporary(int directory, std::string& name) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned int suffix = 0;
    if (::getrandom(&suffix, sizeof suffix, 0) != sizeof suffix) return -1;
    char text[32];
    std::snprintf(text, sizeof text, ".webk.%08x", suffix);
    int fd = ::openat(directory, text, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only a name already in use is worth another try with a new suffix; any other error ends the
    // loop and returns the failed descriptor.
    if (fd >= 0 || errno != EEXIST) {
      name = text;
      return fd;
    }
  }
  return -1;
}

bool write_all(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A signal can interrupt a write before any byte is taken, so the same part is written again.
    // A short write moves done forward and the loop sends the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Mode 0600 whatever the umask; as root, the directory's owner and group.
bool settle_owner(int fd, int directory) {
  // The mode given to openat is reduced by the umask; fchmod is not.
  if (::fchmod(fd, 0600) != 0) return false;
  if (::geteuid() != 0) return true;
  struct stat info {};
  return ::fstat(directory, &info) == 0 && ::fchown(fd, info.st_uid, info.st_gid) == 0;
}

bool fill(int fd, int directory) {
  std::string text;
  bool made = make_key_text(text);
  // The mode and owner are settled while the file is still empty, so no key byte is written before
  // them.
  bool ok = made && settle_owner(fd, directory) && write_all(fd, text) && ::fsync(fd) == 0;
  ::explicit_bzero(text.data(), text.size());
  return ok;
}

}  // namespace

std::string web_key_directory(const std::string& home) { return home + "/" + kWebKeyName; }

bool web_key_needed(const std::string& directory) {
  struct stat info {};
  if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return true;
  std::string file = directory + "/" + kWebKeyName;
  // Only presence and size are tested; the content is not parsed.
  return ::stat(file.c_str(), &info) != 0 || info.st_size == 0;
}

int write_new_web_key(const std::string& directory) {
  lda::UniqueFd dir(open_directory(directory));
  if (dir.get() < 0) return -1;
  std::string name;
  lda::UniqueFd file(create_temporary(dir.get(), name));
  if (file.get() < 0) return -1;
  bool ok = fill(file.get(), dir.get());
  // The close comes first in the expression so that it runs even after a failed fill. release
  // gives up ownership, which keeps the descriptor from being closed twice.
  ok = ::close(file.release()) == 0 && ok;
  // Renaming within one directory replaces the old key in a single step, so a reader sees either
  // the old file or the new one.
  ok = ok && ::renameat(dir.get(), name.c_str(), dir.get(), kWebKeyName) == 0;
  if (!ok) {
    ::unlinkat(dir.get(), name.c_str(), 0);
    return -1;
  }
  ::fsync(dir.get());
  return 0;
}

}  // namespace lda::setup
