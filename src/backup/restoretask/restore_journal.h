// The journal of a restore (lda::restore_journal_path()): what one run of restoretask is
// about to change, so that a run cut short is rolled back or finished by the next.
//
// A restore first stages everything beside what it replaces (the schema files and the
// configuration file as "<target>.restoring", the server's entries as fresh databases of
// the managed server) under a journal in the staging state; a journal found in that state
// means nothing was changed yet, and its stages are removed. Once every stage is complete
// the journal is rewritten, whole, in the commit state; from then on each step (restore a
// store database from its image, swap in the server's databases, rename a stage over its
// target) can be done again until all are done, and a journal found in that state is
// finished. The journal goes when the last step is done.
//
// A journal that cannot be finished (its backup folder or an image of it is gone, or it is
// no journal at all) is replaced by a full restore from another complete backup of the
// home: that run first rewrites it in the superseded state, with the steps of both runs,
// and stages its own; a journal found in that state still keeps the home from being
// served, its stages are removed, and only a full restore that covers its steps goes on.
//
// Layout: lines "#Restore journal#", "state: staging", "state: commit" or "state:
// superseded" (its directory may be empty), "directory:
// <backup directory>", then one line per step: "database: <name> <timestamp>", "server",
// "schema: <stage>\t<target>", "configuration: <stage>\t<target>".
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace lda::backup {

struct RestoreJournal {
  bool committed = false;
  bool superseded = false;  // see above; never committed
  std::string directory;
  std::vector<std::pair<std::string, std::string>> databases;  // name, timestamp
  bool server_entries = false;
  std::vector<std::pair<std::string, std::string>> schema_files;     // stage, target
  std::optional<std::pair<std::string, std::string>> configuration;  // stage, target
};

// A journal that cannot be read as one.
class JournalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string format_journal(const RestoreJournal& journal);
// Throws JournalError for text that is not a journal.
RestoreJournal parse_journal(const std::string& text);

// nullopt when there is no journal at path. Throws std::system_error when it cannot be
// read, JournalError as above.
std::optional<RestoreJournal> read_journal(const std::string& path);
// Written whole (a temporary file, synced, renamed; mode 0600). Throws std::system_error.
void write_journal(const std::string& path, const RestoreJournal& journal);
void remove_journal(const std::string& path);

}  // namespace lda::backup
