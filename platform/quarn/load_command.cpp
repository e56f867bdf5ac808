/*
 * Turns the text of a load command into a LoadCommand in one left-to-right pass, and splits other
 * commands into words with the same cursor. Fixed words and the source file come first; after them
 * clauses may stand in any order until the insert, replace or restart target, which takes the rest
 * of the text. Rules that span clauses are checked only after the pass, when mode, restart point
 * and both delimiters are final. Text that does not fit throws CommandError, so a caller never
 * gets a half-filled command.
 */
#include "load_command.h"

#include <cctype>
#include <cstdlib>

#include "store_connection.h"

namespace lda::quarn {

namespace {

using lda::store::lower_case;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A cursor over the command text.
class Words {
 public:
  explicit Words(const std::string& text) : text_(text) {}

  // Blanks are skipped first, so trailing blanks count as the end.
  bool at_end() {
    skip_blanks();
    return pos_ >= text_.size();
  }
  std::size_t position() {
    skip_blanks();
    return pos_;
  }
  void set_position(std::size_t pos) { pos_ = pos; }
  const std::string& text() const { return text_; }

  // The next blank-separated word, or a double-quoted one when quoted is allowed.
  std::string next(bool quoted = false) {
    skip_blanks();
    if (pos_ >= text_.size()) return {};
    // An empty result has two causes: the end of the text, or a quoted "" that has been consumed.
    // Callers that must tell them apart ask at_end() first.
    if (quoted && text_[pos_] == '"') {
      std::size_t close = text_.find('"', pos_ + 1);
      if (close == std::string::npos) throw CommandError("a quoted path is not closed");
      std::string word = text_.substr(pos_ + 1, close - pos_ - 1);
      pos_ = close + 1;
      return word;
    }
    std::size_t start = pos_;
    while (pos_ < text_.size() && !is_blank(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }
  // Reads through next() and puts the position back, so the caller can still consume the word or
  // leave it to another loop.
  std::string peek_lower() {
    std::size_t saved = pos_;
    std::string word = lower_case(next());
    pos_ = saved;
    return word;
  }
  // The word passed in must be lower case, since only the word from the text is lowered before
  // comparing.
  void expect(const char* word) {
    std::string got = next();
    if (lower_case(got) != word) {
      throw CommandError(std::string("\"") + word + "\" expected" +
                         (got.empty() ? " at the end" : " where \"" + got + "\" stands"));
    }
  }

 private:
  void skip_blanks() {
    while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
  }
  // Held by reference: the string must outlive the cursor.
  const std::string& text_;
  std::size_t pos_ = 0;
};

// Only digits pass, so a sign is refused, and at most ten of them, which a 64-bit long holds
// without overflow.
long number_word(const std::string& keyword, const std::string& word) {
  if (word.empty() || word.size() > 10) {
    throw CommandError("\"" + keyword + "\" needs a number");
  }
  for (char c : word) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      throw CommandError("\"" + keyword + "\" needs a number, not \"" + word + "\"");
    }
  }
  return std::strtol(word.c_str(), nullptr, 10);
}

// These words end the open-ended list after "modified by". A clause that parse_load_command
// handles but this list lacks would be taken for a modifier there and refused.
bool is_clause_word(const std::string& w) {
  return w == "savecount" || w == "restartcount" || w == "warningcount" || w == "messages" ||
         w == "insert" || w == "replace" || w == "restart" || w == "lobs" || w == "modified";
}

}  // namespace

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  // The loop tests at_end() rather than an empty word, so a "" argument stays in the result: a ""
  // b gives three words.
  Words cursor(text);
  while (!cursor.at_end()) words.push_back(cursor.next(true));
  return words;
}

LoadCommand parse_load_command(const std::string& text) {
  LoadCommand cmd;
  Words words(text);
  words.expect("load");
  words.expect("from");

  // The file runs to the first " of del"; paths may hold blanks.
  std::size_t start = words.position();
  // Offsets found in the lowered copy are used on the original text, which keeps the path's case;
  // this relies on both having the same length.
  std::string lowered = lower_case(text);
  std::size_t of = std::string::npos;
  for (std::size_t at = lowered.find(" of ", start); at != std::string::npos;
       at = lowered.find(" of ", at + 1)) {
    // A path may itself contain " of ": in "/tmp/a of b/x of del" the first match is followed by
    // "b/x" and passed over, the second by "del" and taken.
    Words probe(text);
    probe.set_position(at + 4);
    if (probe.peek_lower() == "del") {
      of = at;
      break;
    }
  }
  if (of == std::string::npos) throw CommandError("\"of del\" expected after the file name");
  cmd.source = text.substr(start, of - start);
  while (!cmd.source.empty() && is_blank(cmd.source.back())) cmd.source.pop_back();
  if (cmd.source.empty()) throw CommandError("the file to load is missing");
  words.set_position(of + 4);
  words.expect("del");

  bool have_target = false;
  while (!words.at_end()) {
    std::string word = lower_case(words.next());
    if (word == "lobs") {
      words.expect("from");
      for (;;) {
        std::string path = words.next(true);
        if (path.empty()) throw CommandError("\"lobs from\" needs a path");
        // A comma at the end of a word announces another path, so "/a, /b" gives two; a comma
        // inside a word does not split it.
        bool more = !path.empty() && path.back() == ',';
        if (more) path.pop_back();
        cmd.lob_paths.push_back(path);
        if (!more) break;
      }
    } else if (word == "modified") {
      words.expect("by");
      while (!words.at_end() && !is_clause_word(words.peek_lower())) {
        std::string modifier = words.next();
        std::string key = lower_case(modifier);
        if (key == "delprioritychar") {
          cmd.format.delimiter_priority = true;
        } else if (key == "lobsinfile") {
          cmd.lobs_in_file = true;
        } else if (key.rfind("chardel", 0) == 0 && modifier.size() == 8) {
          // Taken from the word as written, not the lowered key, so a letter keeps its case. In
          // "chardel|" index 7 is the "|".
          cmd.format.string_delimiter = modifier[7];
        } else if (key.rfind("coldel", 0) == 0 && modifier.size() == 7) {
          cmd.format.column_delimiter = modifier[6];
        } else {
          throw CommandError("the modifier \"" + modifier + "\" is not supported");
        }
      }
    } else if (word == "savecount") {
      cmd.save_count = number_word("savecount", words.next());
    } else if (word == "restartcount") {
      std::string point = words.next();
      if (point == "B" || point == "b" || point == "D" || point == "d") {
        cmd.restart_point = lda::store::upper_case(point);
      } else {
        // Going through the number drops leading zeros ("007" becomes "7"), so the text can match
        // the loader's, which compares it with std::to_string of the recorded count.
        cmd.restart_point = std::to_string(number_word("restartcount", point));
      }
    } else if (word == "warningcount") {
      cmd.warning_count = number_word("warningcount", words.next());
    } else if (word == "messages") {
      cmd.messages = words.next(true);
      if (cmd.messages.empty()) throw CommandError("\"messages\" needs a file name");
    } else if (word == "insert" || word == "replace" || word == "restart") {
      cmd.mode = word == "insert"    ? LoadCommand::Mode::insert
                 : word == "replace" ? LoadCommand::Mode::replace
                                     : LoadCommand::Mode::restart;
      words.expect("into");
      std::string table = words.next();
      std::size_t dot = table.find('.');
      if (dot != std::string::npos) {
        // LDAPDB2.LDAP_ENTRY splits at the first dot into schema and table; any further dot stays
        // in the table name for the check below.
        cmd.table_schema = table.substr(0, dot);
        table = table.substr(dot + 1);
        if (!lda::store::valid_store_name(cmd.table_schema)) {
          throw CommandError("the schema \"" + cmd.table_schema + "\" is not a valid name");
        }
      }
      if (!lda::store::valid_store_name(table)) {
        throw CommandError("the table \"" + table + "\" is not a valid name");
      }
      cmd.table = table;
      have_target = true;
      // What may follow the table: the sort directory and the logging choice.
      while (!words.at_end()) {
        // This loop runs to the end of the text, so a clause such as savecount must come before
        // the target; after the table it is refused.
        std::string tail = lower_case(words.next());
        if (tail == "using") {
          cmd.sort_directory = words.next(true);
          if (cmd.sort_directory.empty()) throw CommandError("\"using\" needs a directory");
        } else if (tail == "nonrecoverable") {
          cmd.nonrecoverable = true;
        } else {
          throw CommandError("\"" + tail + "\" is not understood after the table name");
        }
      }
    } else {
      throw CommandError("\"" + word + "\" is not understood");
    }
  }
  if (!have_target) {
    throw CommandError("\"insert into\", \"replace into\" or \"restart into\" and a table expected");
  }
  // The loader converts this text to a number when it has no progress record for the file, so a
  // restart without a count starts from 0.
  if (cmd.mode == LoadCommand::Mode::restart && cmd.restart_point.empty()) {
    cmd.restart_point = "0";
  }
  if (cmd.mode != LoadCommand::Mode::restart && !cmd.restart_point.empty()) {
    throw CommandError("\"restartcount\" belongs to \"restart into\"");
  }
  const char s = cmd.format.string_delimiter;
  const char c = cmd.format.column_delimiter;
  // Checked on the final pair because one modifier can clash with the other's default: "chardel,"
  // alone collides with the default column delimiter.
  if (s == c) throw CommandError("the string and column delimiters must differ");
  if (s == '\n' || s == '\r' || c == '\n' || c == '\r' || s == ' ' || c == ' ') {
    throw CommandError("a line end or a blank cannot be a delimiter");
  }
  return cmd;
}

}  // namespace lda::quarn
