#include "control_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>

#include "secure_file.h"
#include "task_output.h"
#include "unique_fd.h"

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
  return !text.empty() && text.size() < 19 && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c));
  });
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

// "#Checksum: <size> <sha256> <name>#" into checksums; other comments are left.
void take_checksum(const std::string& line, std::map<std::string, FileDigest>& checksums) {
  const std::string prefix = kChecksumPrefix;
  if (line.compare(0, prefix.size(), prefix) != 0 || line.back() != '#') return;
  const std::string body = line.substr(prefix.size(), line.size() - prefix.size() - 1);
  const std::size_t first = body.find(' ');
  const std::size_t second = first == std::string::npos ? first : body.find(' ', first + 1);
  if (second == std::string::npos) return;
  const std::string size = body.substr(0, first);
  FileDigest digest;
  digest.sha256 = body.substr(first + 1, second - first - 1);
  if (!decimal(size) || digest.sha256.size() != 64) return;
  digest.size = std::stoll(size);
  checksums[body.substr(second + 1)] = digest;
}

}  // namespace

FileDigest digest_file(const std::string& path) {
  const lda::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), path);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    throw std::system_error(ENOMEM, std::generic_category(), "SHA-256 of " + path);
  }
  FileDigest digest;
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), path);
    if (n == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n));
    digest.size += n;
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), sum, &length);
  static const char* const kHex = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    digest.sha256 += kHex[sum[i] >> 4];
    digest.sha256 += kHex[sum[i] & 15];
  }
  return digest;
}

std::string checksum_line(const std::string& name, const FileDigest& digest) {
  return std::string(kChecksumPrefix) + std::to_string(digest.size) + " " + digest.sha256 + " " +
         name + "#\n";
}

BackupLock::BackupLock(const std::string& directory) {
  const std::string path = control_path(directory) + ".lock";
  try {
    lock_ = std::make_unique<lda::store::StoreLock>(lda::store::StoreLock::acquire_file(
        path, lda::store::LockMode::exclusive, "The backup folder " + directory));
  } catch (const lda::store::StoreLockedError&) {
    throw;
  } catch (const lda::store::StoreError& e) {
    // A backup made by another user (root) leaves its lock file (and folder) to that user.
    if (const std::string whose = refused_access_text(path); !whose.empty())
      throw lda::store::StoreError(SQLITE_CANTOPEN, std::string(e.what()) + ". " + whose);
    throw;
  }
}

BackupLock::~BackupLock() = default;

std::string control_path(const std::string& directory) {
  return directory + "/" + kControlFileName;
}

std::string pending_control_path(const std::string& directory) {
  return control_path(directory) + kPendingSuffix;
}

std::string control_header(const std::string& directory) {
  return "#Zorvex LDAP Version 3.2 Backup and Restore File#\n"
         "#Directory path: " +
         directory +
         "#\n"
         "#Database's name and timestamp stored as pairs#\n"
         "#Files backuped to and copied from stored as pairs#\n"
         "#Do not edit the words 'database' or 'file' or 'optional'#\n"
         "#All lines must end with newline right after the last charactor#\n"
         "\n";
}

std::string database_record(const std::string& name, const std::string& timestamp, int64_t size) {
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
      take_checksum(line, file.checksums);
      if (file.directory.empty() && line.size() > kDirectoryPrefix.size() + 1 &&
          line.compare(0, kDirectoryPrefix.size(), kDirectoryPrefix) == 0 && line.back() == '#') {
        file.directory =
            line.substr(kDirectoryPrefix.size(), line.size() - kDirectoryPrefix.size() - 1);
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

namespace {

std::string run_path(const std::string& directory) { return control_path(directory) + ".run"; }

bool digits(const std::string& text, std::size_t from, std::size_t count) {
  return text.size() >= from + count &&
         std::all_of(text.begin() + from, text.begin() + from + count,
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// The timestamp of "<NAME>.<yyyymmddhhmmss>.qbk"; empty for any other name.
std::string image_timestamp(const std::string& name) {
  static const std::string kEnding = ".qbk";
  if (name.size() < 2 + 14 + kEnding.size() || name[0] == '.' ||
      name.compare(name.size() - kEnding.size(), kEnding.size(), kEnding) != 0) {
    return {};
  }
  const std::size_t stamp = name.size() - kEnding.size() - 14;
  if (name[stamp - 1] != '.' || !digits(name, stamp, 14)) return {};
  return name.substr(stamp, 14);
}

bool ends_with(const std::string& text, const std::string& ending) {
  return text.size() >= ending.size() &&
         text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

// What a run that never finished left (see settle_pending_backup).
void remove_unfinished_run(const std::string& directory) {
  std::error_code ec;
  std::string begun;
  if (fs::exists(run_path(directory), ec)) {
    try {
      begun = read_whole_file(run_path(directory)).substr(0, 14);
    } catch (const std::system_error&) {
      return;  // a run file that cannot be read: nothing is removed on a guess
    }
    if (!digits(begun, 0, 14)) begun.clear();
  }
  std::set<std::string> kept;
  try {
    if (auto committed = read_control_file(control_path(directory), SIZE_MAX)) {
      for (const ControlRecord& record : committed->records) {
        if (record.kind == ControlRecord::Kind::database) {
          kept.insert(
              fs::path(image_path(directory, record.first, record.second)).filename().string());
        }
      }
    }
  } catch (const std::exception&) {
    return;  // nothing is removed when what must stay cannot be told
  }
  std::vector<fs::path> leftovers;
  for (const auto& item : fs::directory_iterator(directory, ec)) {
    const std::string name = item.path().filename().string();
    const bool partial_image = name[0] == '.' && (ends_with(name, ".qbk.partial") ||
                                                  ends_with(name, ".qbk.partial-journal"));
    const bool partial_export =
        name.rfind(std::string(".") + kServerEntriesFile + kPendingSuffix + ".export-", 0) == 0;
    const std::string stamp = image_timestamp(name);
    const bool run_image = !begun.empty() && !stamp.empty() && stamp >= begun && !kept.count(name);
    if (partial_image || partial_export || run_image) leftovers.push_back(item.path());
  }
  for (const fs::path& path : leftovers) fs::remove(path, ec);
  fs::remove(run_path(directory), ec);
  sync_directory(directory);
}

}  // namespace

void begin_backup_run(const std::string& directory) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  write_file_atomically(run_path(directory), std::string(stamp) + "\n", 0600);
}

void end_backup_run(const std::string& directory) {
  std::error_code ec;
  fs::remove(run_path(directory), ec);
  sync_directory(directory);
}

namespace {

// A pending control file: committed when it is complete, else discarded.
void settle_pending_control(const std::string& directory) {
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

}  // namespace

void settle_pending_backup(const std::string& directory) {
  settle_pending_control(directory);
  remove_unfinished_run(directory);
}

}  // namespace lda::backup
