/*
 * Converts a restore journal between its struct and its line-based text, and reads, replaces or
 * deletes the file that holds it. Formatting and parsing mirror each other, so a new kind of step
 * needs a line in both, or the next run rejects the journal as unknown. The parser is strict
 * because its result decides whether an interrupted restore is undone, finished or superseded. No
 * state is kept between calls; callers pass the path and handle the exceptions.
 */
#include "restore_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "secure_file.h"

namespace lda::backup {

namespace {

constexpr const char* kTitle = "#Restore journal#";

// Leaves value untouched unless line starts with key; a line shorter than key does not match.
bool take(const std::string& line, const std::string& key, std::string& value) {
  if (line.compare(0, key.size(), key) != 0) return false;
  value = line.substr(key.size());
  return true;
}

std::pair<std::string, std::string> split(const std::string& value, char separator,
                                          const std::string& line) {
  // Splits at the first separator, and both halves must be non-empty: "db1 2024" has its space at
  // 3 and gives "db1" and "2024", while "db1 " (3 + 1 equals its size of 4) throws.
  const std::size_t at = value.find(separator);
  if (at == std::string::npos || at == 0 || at + 1 == value.size()) {
    throw JournalError("the journal line \"" + line + "\" is not complete");
  }
  return {value.substr(0, at), value.substr(at + 1)};
}

}  // namespace

std::string format_journal(const RestoreJournal& journal) {
  std::string text = std::string(kTitle) + "\n";
  // Superseded is tested first, so it wins if both flags are set.
  text += journal.superseded  ? "state: superseded\n"
          : journal.committed ? "state: commit\n"
                              : "state: staging\n";
  text += "directory: " + journal.directory + "\n";
  for (const auto& [name, timestamp] : journal.databases) {
    text += "database: " + name + " " + timestamp + "\n";
  }
  if (journal.server_entries) text += "server\n";
  // A tab separates the two paths, so that spaces within them survive the split on reading.
  for (const auto& [stage, target] : journal.schema_files) {
    text += "schema: " + stage + "\t" + target + "\n";
  }
  if (journal.configuration) {
    text += "configuration: " + journal.configuration->first + "\t" +
            journal.configuration->second + "\n";
  }
  return text;
}

RestoreJournal parse_journal(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kTitle) throw JournalError("not a restore journal");
  RestoreJournal journal;
  bool stated = false;
  while (std::getline(in, line)) {
    std::string value;
    // An unlisted state value fails this test and ends in the last branch, which throws.
    if (take(line, "state: ", value) &&
        (value == "commit" || value == "staging" || value == "superseded")) {
      journal.committed = value == "commit";
      journal.superseded = value == "superseded";
      stated = true;
    } else if (take(line, "directory: ", value)) {
      journal.directory = value;
    } else if (take(line, "database: ", value)) {
      journal.databases.push_back(split(value, ' ', line));
    } else if (line == "server") {
      journal.server_entries = true;
    } else if (take(line, "schema: ", value)) {
      journal.schema_files.push_back(split(value, '\t', line));
    } else if (take(line, "configuration: ", value)) {
      journal.configuration = split(value, '\t', line);
    } else if (!line.empty()) {
      throw JournalError("the journal line \"" + line + "\" is not known");
    }
  }
  if (!stated || (journal.directory.empty() && !journal.superseded))
    throw JournalError("the journal is not complete");
  return journal;
}

std::optional<RestoreJournal> read_journal(const std::string& path) {
  // Only a journal that is not there is none: one that cannot be looked at is an error.
  if (path_is_absent(path)) return std::nullopt;
  return parse_journal(read_whole_file(path));
}

void write_journal(const std::string& path, const RestoreJournal& journal) {
  write_file_atomically(path, format_journal(journal), 0600);
}

void remove_journal(const std::string& path) {
  // An already missing journal counts as removed, so the call can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw std::system_error(errno, std::generic_category(), path);
  }
  // Syncing the folder makes the removal itself durable; this is best effort, and a failure here
  // is not reported.
  const std::string directory = std::filesystem::path(path).parent_path().string();
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace lda::backup
