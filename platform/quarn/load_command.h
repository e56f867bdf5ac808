// The load command as the load scripts write it, for example
//
//   load from /tmp/ldapimport/ldap_entry of del lobs from "/tmp/ldapimport" modified by
//   DELPRIORITYCHAR lobsinfile chardel| savecount 100000 warningcount 1 messages
//   ldap_entry.msgs insert into  LDAPDB2.LDAP_ENTRY USING /sorttmp NONRECOVERABLE
//
// Words compare without regard to case and may be separated by any run of blanks. The
// file runs from "from " to the first " of del"; a large-object path may be enclosed in
// double quotes. Modifiers: DELPRIORITYCHAR, lobsinfile, chardelX and coldelX (X the
// delimiter character itself). "restartcount" takes a record count, "B" or "D". "replace
// into" is "insert into" that first empties the table, in the transaction of the file's
// first records.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "delimited.h"

namespace lda::quarn {

// A command the program does not take; the text names the offending word.
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct LoadCommand {
  enum class Mode { insert, replace, restart };

  std::string source;
  std::vector<std::string> lob_paths;
  bool lobs_in_file = false;
  DelimitedFormat format;
  long save_count = 0;         // 0: one consistency point at the end
  std::string restart_point;   // a record count, "B" or "D"; restart mode only
  long warning_count = 0;      // 0: no limit
  std::string messages;        // empty: messages go to standard output
  Mode mode = Mode::insert;
  std::string table_schema;    // empty when the table is not qualified
  std::string table;
  std::string sort_directory;  // USING: accepted, SQLite sorts in its own temporary files
  bool nonrecoverable = false;
};

// Parses the text of one load command (beginning with "load"); throws CommandError.
LoadCommand parse_load_command(const std::string& text);

// Splits a command into words on blanks, keeping double-quoted words whole (quotes
// removed).
std::vector<std::string> split_words(const std::string& text);

}  // namespace lda::quarn
