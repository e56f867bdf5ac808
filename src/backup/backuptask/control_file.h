// The control file "dbback.dat" that backuptask writes and restoretask follows, and the
// two-step commit that keeps a complete backup in place until the next one is complete.
//
// Layout: a header of comment lines (the second names the backup directory) and an empty
// line, then records, each a keyword line and its value lines and an empty line:
//   database / name / timestamp / size      one image of a store database
//   file / copy path / source path          one schema file
//   optional / copy path / source path      the configuration file
// Lines beginning with "#" are comments. Before the marker below, one comment line per file
// of the backup records its size and SHA-256: "#Checksum: <size> <sha256> <name>#", name
// being the file's name in the backup directory; backups of earlier versions have none.
// A backup being written goes to "dbback.dat.new"
// with its copies as "<copy>.new"; its last line, the comment "#Backup complete#", says
// that everything it names was written. The commit renames the copies, then the control
// file, and syncs the directory.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "store_lock.h"

namespace lda::backup {

inline constexpr const char* kControlFileName = "dbback.dat";
inline constexpr const char* kPendingSuffix = ".new";
inline constexpr const char* kCompleteMarker = "#Backup complete#";
// The managed server's entries: an LDIF file, named on the first line of a list file
// beside the control file. Both are copies of the backup, committed with it.
inline constexpr const char* kServerEntriesList = "dbback.srv";
inline constexpr const char* kServerEntriesFile = "suffixes.ldif";

std::string control_path(const std::string& directory);
std::string pending_control_path(const std::string& directory);

// The header lines, the empty line after them included.
std::string control_header(const std::string& directory);
std::string database_record(const std::string& name, const std::string& timestamp,
                            int64_t size);
// keyword: "file" or "optional".
std::string file_record(const std::string& keyword, const std::string& copy,
                        const std::string& source);

inline constexpr const char* kChecksumPrefix = "#Checksum: ";

// The size and SHA-256 (64 lower-case hex digits) of a file.
struct FileDigest {
  int64_t size = 0;
  std::string sha256;
  bool operator==(const FileDigest&) const = default;
};

// Reads the whole file at path. Throws std::system_error when it cannot be read.
FileDigest digest_file(const std::string& path);

// The checksum line of the file name (in the backup directory), its line feed included.
std::string checksum_line(const std::string& name, const FileDigest& digest);

struct ControlRecord {
  enum class Kind { database, file, optional };
  Kind kind;
  std::string first;   // database name, or the copy's path
  std::string second;  // timestamp, or the source path
  std::optional<int64_t> size;  // database records: the recorded image size
  int line = 0;        // the keyword's line number, from 1
};

struct ControlFile {
  std::string directory;  // from the header's "#Directory path: ...#" line; may be empty
  std::vector<ControlRecord> records;
  bool complete = false;                        // the line "#Backup complete#" was read
  std::map<std::string, FileDigest> checksums;  // by file name; empty in an older backup
};

// A control file that cannot be read as one: the line and what is wrong with it.
class ControlFileError : public std::runtime_error {
 public:
  ControlFileError(int line, const std::string& what)
      : std::runtime_error(what), line_(line) {}
  int line() const { return line_; }

 private:
  int line_;
};

// Reads a control file from its text. Lines are taken whole, without their line feed (and
// a carriage return before it); empty lines and comments are skipped; a keyword is matched
// without regard to case and takes the next two lines as its values; a database record's
// following line is its size when it is a decimal number. Other lines are skipped. Throws
// ControlFileError for a line longer than max_line bytes or a record cut short.
ControlFile parse_control_file(const std::string& text, std::size_t max_line);

// Reads the file at path; nullopt when it does not exist. Throws std::system_error when it
// cannot be read and ControlFileError as above.
std::optional<ControlFile> read_control_file(const std::string& path, std::size_t max_line);

// A copy's path as recorded, moved into directory when it lay below the recorded backup
// directory (so that a backup directory that was moved or copied restores).
std::string reroot(const std::string& path, const std::string& recorded_directory,
                   const std::string& directory);

// Finishes or discards what an interrupted backup left in directory: a "dbback.dat.new"
// holding the marker is committed, any other is removed with the copies and the images it
// names (images the committed control file names are kept). Then what an unfinished run
// left: the store's partial images (".<image>.partial" and its journal), partial exports
// of the server's entries (".suffixes.ldif.new.export-*") and the images taken since the
// run began that the committed control file does not name. Other files stay. Nothing to
// do: no change.
void settle_pending_backup(const std::string& directory);

// A backup run in progress: "dbback.dat.run" in the directory holds the time it began
// ("yyyymmddhhmmss", UTC, as image names have it) from its start until it is committed or
// discarded. Throws std::system_error when it cannot be written.
void begin_backup_run(const std::string& directory);
void end_backup_run(const std::string& directory);

// Renames each "<copy>.new" to copy, then "dbback.dat.new" to "dbback.dat", and syncs
// the directory. Throws std::system_error when a rename fails.
void commit_backup(const std::string& directory, const std::vector<std::string>& copies);

// Removes the pending control file, the given pending copies and images.
void discard_backup(const std::string& directory, const std::vector<std::string>& copies,
                    const std::vector<std::string>& images);

// Holds the backup directory's lock ("dbback.dat.lock", the protocol of the store's locks,
// platform/relstore/store_lock.h) for its lifetime, so that one task at a time writes,
// settles or restores a backup. A second is refused at once, never made to wait: the
// constructor throws lda::store::StoreLockedError naming the holder ("The backup folder
// <directory> is in use by process 12 (backuptask) (lock file ...)"), or
// lda::store::StoreError when the lock file cannot be made or opened (naming the file,
// and its owner when this process may not open it).
class BackupLock {
 public:
  explicit BackupLock(const std::string& directory);
  ~BackupLock();
  BackupLock(const BackupLock&) = delete;
  BackupLock& operator=(const BackupLock&) = delete;

 private:
  std::unique_ptr<lda::store::StoreLock> lock_;
};

// "<NAME>.<timestamp>.qbk" in directory, as the store names an image.
std::string image_path(const std::string& directory, const std::string& database,
                       const std::string& timestamp);

}  // namespace lda::backup
