// Whole-file writes that never tear or lose a file: the new content goes to a temporary
// file in the same directory, is flushed and synced, takes the old file's mode (and owner,
// where the writer may set it) and is renamed over the old name. A path that is a symbolic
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

// Reads a whole file; throws std::system_error when it cannot be opened or read.
std::string read_whole_file(const std::string& path);

// Syncs a directory, so that the renames and removals in it so far survive a power loss.
// Throws std::system_error when it cannot be opened or synced.
void sync_directory(const std::string& directory);

// Whether path names nothing (lstat says ENOENT). Any other failure (EACCES, EIO, ...)
// is not an answer: throws std::system_error naming path.
bool path_is_absent(const std::string& path);

}  // namespace lda
