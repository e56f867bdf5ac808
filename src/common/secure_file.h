// Whole-file writes that never tear or lose a file: the new content goes to a temporary
// file in the same directory, is flushed and synced, takes the old file's mode (and owner,
// where the writer may set it; a new file its folder's owner, see keep_folder_owner) and
// is renamed over the old name. A path that is a symbolic
// link is written through to its final target, so the link stays, except where root
// writes into a folder another user can change (foreign_to_root): there the link itself is
// replaced, never its target. On any failure the old file is untouched, the temporary file
// is removed and std::system_error is thrown.
//
// Files another user can touch: a root run that writes into the home (which belongs to the
// web server's user) makes every file new (NewFile, open_regular_file), never through a
// link, gives it to its folder's owner by descriptor from the start, and walks folders by
// descriptor (keep_folder_owner).
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "unique_fd.h"

namespace lda {

// new_file_mode applies only when the file does not exist yet; an existing file keeps its
// mode, less the bits outside kept_mode_bits.
void write_file_atomically(const std::string& path, std::string_view content,
                           mode_t new_file_mode = 0644, mode_t kept_mode_bits = 07777);

// Removes the temporary files that writes of path (write_file_atomically) left behind when
// their writer was killed: regular files beside its final target named by our own
// pattern and owned by this user; nothing else is touched. Call it only while holding the
// lock that serialises the file's writers, or a running write may lose its temporary file
// (it then fails and leaves the file as it was). Returns how many were removed.
int remove_stale_temporaries(const std::string& path);

// Whether this process runs as root and folder is one another user can change: owned by
// another user, or writable by a group other than root's or by everybody without the
// sticky bit. A folder that cannot be examined counts as another user's.
bool foreign_to_root(const std::string& folder);

// A file made new beside its final name: created under a random name in the final name's
// folder with O_CREAT|O_EXCL|O_NOFOLLOW, so that no link or file planted there is ever
// opened; a root run gives it to the folder's owner by descriptor at once (where the folder
// is not root's), so that a run that is killed leaves nothing its owner cannot use.
// commit() syncs it and renames it to the final name, replacing whatever is there (a link
// itself, never its target). Not committed, the file is removed. The folder is opened once;
// every later step is relative to it. Throws std::system_error naming the final path.
class NewFile {
 public:
  NewFile(const std::string& path, mode_t mode);
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  void write(std::string_view content);
  // Returns the file, still open, for a writer that goes on appending to it by descriptor.
  UniqueFd commit();

 private:
  std::string path_, name_, temporary_;
  UniqueFd folder_, fd_;
};

// Opens path, a regular file, without following a link (open(2) flags: O_RDONLY, O_WRONLY
// or O_RDWR, with O_APPEND, O_TRUNC, O_CREAT as wanted). A file that O_CREAT makes is made
// new with O_EXCL, mode, and a root run gives it to its folder's owner by descriptor; one
// that exists must be a regular file with one name (a link, FIFO, folder or device is
// refused without being opened for writing, so nothing blocks). Returns the descriptor, or
// -1 with errno: ELOOP for a symbolic link, EISDIR for a folder, EINVAL for any other kind
// of file (a FIFO, a device), EMLINK for a file with more names than one.
int open_regular_file(const std::string& path, int flags, mode_t mode = 0600) noexcept;

// open(2) with O_CLOEXEC, except where root opens path in a folder another user can change
// (foreign_to_root): there as open_regular_file. For files an administrator may point
// elsewhere on purpose (a log to a device, a database moved by a link), which a root run
// must still not reach through a link another user planted.
int open_for_root(const std::string& path, int flags, mode_t mode = 0600) noexcept;

// open_regular_file as a stdio stream: fopen's modes "r", "w", "a" (and with "b" or "+").
// nullptr with errno when it cannot be opened.
std::FILE* open_regular_stream(const std::string& path, const char* mode) noexcept;

// A tool run as root must not leave files in an installation home that the home's owner
// (the web server's user, who runs the console) cannot read or write. After making path
// (a file or a folder, with what it holds), a writer calls this: when the process runs as
// root, path and everything below it take the owner and group of the folder that holds
// path, where they differ. The walk goes by descriptor: each folder is opened relative to
// the one that holds it without following links, each name changed with fchownat's
// AT_SYMLINK_NOFOLLOW, so a folder swapped for a link while it runs leads nowhere else;
// a file with more names than one is left alone (another name may lie outside). For any
// other user, and for what root makes in root's own folders, it changes nothing. Best
// effort: a file whose owner cannot be changed keeps its own.
void keep_folder_owner(const std::string& path);

// Makes folder with mode unless it exists; one a root run makes is handed to its parent
// folder's owner (keep_folder_owner), so make parents first. True when it was made.
// Throws std::system_error naming folder when it cannot be made.
bool make_folder_for_owner(const std::string& folder, mode_t mode);

// The first file or folder below home's etc/ and var/ (the web server's run folder
// var/httpd aside) that this process cannot read, else the first it cannot write, named
// with the system's reason, its owner and its mode; empty when there is none, or when home
// holds no etc/slapd32.conf (it is not an installation home). For the message of a failure
// that such a file may cause.
std::string unusable_home_file(const std::string& home);

// Reads a whole file; throws std::system_error when it cannot be opened or read.
std::string read_whole_file(const std::string& path);

// Syncs a directory, so that the renames and removals in it so far survive a power loss.
// Throws std::system_error when it cannot be opened or synced.
void sync_directory(const std::string& directory);

// Whether path names nothing (lstat says ENOENT). Any other failure (EACCES, EIO, ...)
// is not an answer: throws std::system_error naming path.
bool path_is_absent(const std::string& path);

}  // namespace lda
