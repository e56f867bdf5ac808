#include "control_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>

#include "secure_file.h"

namespace fs = std::filesystem;

namespace lda::backup {

namespace {

bool same_word(const std::string& line, const char* word) {
  const std::string w = word;
  return line.size() == w.size() &&
         std::equal(line.begin(), line.end(), w.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

bool decimal(const std::string& text) {
  return !text.empty() && text.size() < 19 &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

class LineReader {
 public:
  LineReader(const std::string& text, std::size_t max_line) : text_(text), max_(max_line) {}

  bool next(std::string& line) {
    if (pos_ >= text_.size()) return false;
    std::size_t end = text_.find('\n', pos_);
    if (end == std::string::npos) end = text_.size();
    line = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    ++number_;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > max_) {
      throw ControlFileError(number_, "line " + std::to_string(number_) + " is longer than " +
                                          std::to_string(max_) + " characters");
    }
    return true;
  }
  bool peek(std::string& line) {
    const std::size_t pos = pos_;
    const int number = number_;
    const bool got = next(line);
    pos_ = pos;
    number_ = number;
    return got;
  }
  int number() const { return number_; }

 private:
  const std::string& text_;
  std::size_t max_;
  std::size_t pos_ = 0;
  int number_ = 0;
};

void sync_directory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

void rename_or_throw(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    throw std::system_error(errno, std::generic_category(), "rename " + from + " to " + to);
  }
}

}  // namespace

BackupLock::BackupLock(const std::string& directory)
    : fd_(::open((control_path(directory) + ".lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC,
                 0600)) {
  while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

BackupLock::~BackupLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::string control_path(const std::string& directory) {
  return directory + "/" + kControlFileName;
}

std::string pending_control_path(const std::string& directory) {
  return control_path(directory) + kPendingSuffix;
}

std::string control_header(const std::string& directory) {
  return "#Zorvex LDAP Version 3.2 Backup and Restore File#\n"
         "#Directory path: " + directory + "#\n"
         "#Database's name and timestamp stored as pairs#\n"
         "#Files backuped to and copied from stored as pairs#\n"
         "#Do not edit the words 'database' or 'file' or 'optional'#\n"
         "#All lines must end with newline right after the last charactor#\n"
         "\n";
}

std::string database_record(const std::string& name, const std::string& timestamp,
                            int64_t size) {
  return "database\n" + name + "\n" + timestamp + "\n" + std::to_string(size) + "\n\n";
}

std::string file_record(const std::string& keyword, const std::string& copy,
                        const std::string& source) {
  return keyword + "\n" + copy + "\n" + source + "\n\n";
}

ControlFile parse_control_file(const std::string& text, std::size_t max_line) {
  static const std::string kDirectoryPrefix = "#Directory path: ";
  ControlFile file;
  LineReader reader(text, max_line);
  std::string line;
  while (reader.next(line)) {
    if (line.empty()) continue;
    if (line[0] == '#') {
      if (line == kCompleteMarker) file.complete = true;
      if (file.directory.empty() && line.size() > kDirectoryPrefix.size() + 1 &&
          line.compare(0, kDirectoryPrefix.size(), kDirectoryPrefix) == 0 && line.back() == '#') {
        file.directory = line.substr(kDirectoryPrefix.size(),
                                     line.size() - kDirectoryPrefix.size() - 1);
      }
      continue;
    }
    ControlRecord record{};
    if (same_word(line, "database")) {
      record.kind = ControlRecord::Kind::database;
    } else if (same_word(line, "file")) {
      record.kind = ControlRecord::Kind::file;
    } else if (same_word(line, "optional")) {
      record.kind = ControlRecord::Kind::optional;
    } else {
      continue;
    }
    record.line = reader.number();
    if (!reader.next(record.first) || !reader.next(record.second)) {
      throw ControlFileError(record.line, "the record \"" + line + "\" on line " +
                                              std::to_string(record.line) + " is incomplete");
    }
    std::string size;
    if (record.kind == ControlRecord::Kind::database && reader.peek(size) && decimal(size)) {
      reader.next(size);
      record.size = std::stoll(size);
    }
    file.records.push_back(std::move(record));
  }
  return file;
}

std::optional<ControlFile> read_control_file(const std::string& path, std::size_t max_line) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  return parse_control_file(read_whole_file(path), max_line);
}

std::string reroot(const std::string& path, const std::string& recorded_directory,
                   const std::string& directory) {
  if (recorded_directory.empty() || recorded_directory == directory) return path;
  const std::string prefix = recorded_directory + "/";
  if (path.compare(0, prefix.size(), prefix) != 0) return path;
  return directory + "/" + path.substr(prefix.size());
}

std::string image_path(const std::string& directory, const std::string& database,
                       const std::string& timestamp) {
  std::string name = database;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return directory + "/" + name + "." + timestamp + ".qbk";
}

void commit_backup(const std::string& directory, const std::vector<std::string>& copies) {
  for (const std::string& copy : copies) {
    std::error_code ec;
    if (fs::exists(copy + kPendingSuffix, ec)) rename_or_throw(copy + kPendingSuffix, copy);
  }
  rename_or_throw(pending_control_path(directory), control_path(directory));
  sync_directory(directory);
}

void discard_backup(const std::string& directory, const std::vector<std::string>& copies,
                    const std::vector<std::string>& images) {
  std::error_code ec;
  fs::remove(pending_control_path(directory), ec);
  for (const std::string& copy : copies) fs::remove(copy + kPendingSuffix, ec);
  for (const std::string& image : images) fs::remove(image, ec);
  sync_directory(directory);
}

void settle_pending_backup(const std::string& directory) {
  const std::string pending = pending_control_path(directory);
  std::error_code ec;
  if (!fs::exists(pending, ec)) return;
  std::optional<ControlFile> file;
  try {
    file = read_control_file(pending, SIZE_MAX);
  } catch (const ControlFileError&) {
    file.reset();
  }
  std::vector<std::string> copies{directory + "/" + kServerEntriesList,
                                  directory + "/" + kServerEntriesFile};
  std::vector<std::string> images;
  if (file) {
    for (const ControlRecord& record : file->records) {
      if (record.kind == ControlRecord::Kind::database) {
        images.push_back(image_path(directory, record.first, record.second));
      } else {
        copies.push_back(reroot(record.first, file->directory, directory));
      }
    }
  }
  if (file && file->complete) {
    commit_backup(directory, copies);
    return;
  }
  // Images that the committed backup names stay.
  std::set<std::string> kept;
  try {
    if (auto committed = read_control_file(control_path(directory), SIZE_MAX)) {
      for (const ControlRecord& record : committed->records) {
        if (record.kind == ControlRecord::Kind::database) {
          kept.insert(image_path(directory, record.first, record.second));
        }
      }
    }
  } catch (const std::exception&) {
    return;  // nothing is removed when what must stay cannot be told
  }
  std::erase_if(images, [&](const std::string& image) { return kept.count(image) > 0; });
  // Copies of a run killed before its control file named them.
  for (const auto& item : fs::directory_iterator(directory, ec)) {
    const std::string name = item.path().filename().string();
    const bool schema_copy = name.rfind("schemafile", 0) == 0 && name.size() > 12 &&
                             name.compare(name.size() - 8, 8, ".bak.new") == 0;
    if (schema_copy || name == "slapd32.conf.new") {
      copies.push_back(item.path().string().substr(0, item.path().string().size() - 4));
    }
  }
  discard_backup(directory, copies, images);
}

}  // namespace lda::backup
