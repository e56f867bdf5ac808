// Whole-file writes that never tear or lose a file: the new content goes to a temporary
// file in the same directory, is flushed and synced, takes the old file's mode (and owner,
// where the writer may set it; a new file its folder's owner, see keep_folder_owner) and
// is renamed over the old name. A path that is a symbolic
// link is written through to its final target, so the link stays. On any failure the old
// file is untouched, the temporary file is removed and std::system_error is thrown.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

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

// A tool run as root must not leave files in an installation home that the home's owner
// (the web server's user, who runs the console) cannot read or write. After making path
// (a file or a folder, with what it holds), a writer calls this: when the process runs as
// root, path and everything below it take the owner and group of the folder that holds
// path, where they differ. Symbolic links are not followed. For any other user, and for
// what root makes in root's own folders, it changes nothing. Best effort: a file whose
// owner cannot be changed keeps its own.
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

// Why this process may not use path as it exists: for reading (a folder also entered) or
// also for writing. Names the path, the process's user, the system's reason, the owner and
// the mode; empty when it may, or when path does not exist.
std::string access_refusal(const std::string& path, bool writing);

// Reads a whole file; throws std::system_error when it cannot be opened or read.
std::string read_whole_file(const std::string& path);

// Syncs a directory, so that the renames and removals in it so far survive a power loss.
// Throws std::system_error when it cannot be opened or synced.
void sync_directory(const std::string& directory);

// Whether path names nothing (lstat says ENOENT). Any other failure (EACCES, EIO, ...)
// is not an answer: throws std::system_error naming path.
bool path_is_absent(const std::string& path);

}  // namespace lda
