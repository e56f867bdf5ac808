/*
 * Rewrites a statement for SQLite and works out what kind it is. translate_statement cuts the text
 * at its quotes, runs the dialect table over the unquoted pieces and joins everything again as the
 * SQL. A second copy with the quoted pieces blanked is what the classifying patterns read. A
 * CREATE TABLE then passes through add_length_checks, which works on the joined text and so has to
 * follow the quotes itself. A statement that fits no pattern keeps the kind other.
 */
#include "store_dialect.h"

#include <regex>
#include <vector>

#include "store_connection.h"

namespace lda::store {

namespace {

struct Segment {
  std::string text;
  bool quoted;  // a string literal or a quoted identifier: left as it stands
};

// Splits a statement into quoted and unquoted pieces; a doubled quote inside a quoted
// piece belongs to it.
std::vector<Segment> split_quoted(const std::string& text) {
  std::vector<Segment> segments;
  std::string current;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\'' || c == '"') {
      if (!current.empty()) segments.push_back({current, false});
      current.clear();
      std::string quoted(1, c);
      ++i;
      while (i < text.size()) {
        quoted += text[i];
        if (text[i] == c) {
          if (i + 1 < text.size() && text[i + 1] == c) {
            // The first quote of the pair is already in the piece; adding the second and stepping
            // over both keeps it from being taken for the closing one.
            quoted += c;
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        ++i;
      }
      segments.push_back({quoted, true});
    } else {
      current += c;
      ++i;
    }
  }
  if (!current.empty()) segments.push_back({current, false});
  return segments;
}

struct DialectRule {
  std::regex pattern;
  const char* replacement;
};

// Compiling a regex is costly, so the table is built on the first call and shared by later ones.
const std::vector<DialectRule>& dialect_rules() {
  static const auto flags = std::regex::icase | std::regex::ECMAScript;
  static const std::vector<DialectRule> rules = {
      {std::regex(R"(\bFOR\s+FETCH\s+ONLY\b)", flags), ""},
      {std::regex(R"(\bFOR\s+READ\s+ONLY\b)", flags), ""},
      {std::regex(R"(\bCURRENT\s+TIMESTAMP\b)", flags), "CURRENT_TIMESTAMP"},
      {std::regex(R"(\bSYSCAT\s*\.\s*TABLES\b)", flags), "SYSCAT_TABLES"},
      {std::regex(R"(\bSYSCAT\s*\.\s*COLUMNS\b)", flags), "SYSCAT_COLUMNS"},
      {std::regex(R"(\bSYSCAT\s*\.\s*INDEXES\b)", flags), "SYSCAT_INDEXES"},
      {std::regex(R"(\bSYSZORVEX\s*\.\s*SYSTABLES\b)", flags), "SYSZORVEX_SYSTABLES"},
  };
  return rules;
}

// Unquoted text only, quoted pieces replaced by a placeholder: what classification reads.
std::string code_only(const std::vector<Segment>& segments) {
  // The placeholder keeps words inside a literal from matching a keyword pattern, while still
  // separating the text on either side of it.
  std::string code;
  for (const Segment& s : segments) code += s.quoted ? std::string("''") : s.text;
  return code;
}

std::string join(const std::vector<Segment>& segments) {
  std::string text;
  for (const Segment& s : segments) text += s.text;
  return text;
}

// Adds the length checks to the column definitions of a CREATE TABLE.
std::string add_length_checks(const std::string& sql) {
  // Find the column list: the first "(" outside quotes and its matching ")".
  std::size_t open = std::string::npos;
  std::size_t close = std::string::npos;
  int depth = 0;
  char quote = 0;
  std::vector<std::size_t> commas;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (quote) {
      // A doubled quote closes the quoted stretch here and opens it again at the next character,
      // so brackets and commas inside stay uncounted.
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(') {
      if (depth++ == 0 && open == std::string::npos) open = i;
    } else if (c == ')') {
      if (--depth == 0 && open != std::string::npos && close == std::string::npos) close = i;
    } else if (c == ',' && depth == 1 && close == std::string::npos) {
      // Depth 1 means directly inside the column list: the comma of DECIMAL(5,2) is at depth 2 and
      // does not split the definition.
      commas.push_back(i);
    }
  }
  if (open == std::string::npos || close == std::string::npos) return sql;

  static const std::regex column(
      R"(^\s*(\w+|"[^"]+")\s+(LONG\s+VARCHAR|(?:VARCHAR|CHARACTER\s+VARYING|CHARACTER|CHAR)\s*\(\s*(\d+)\s*\)))",
      std::regex::icase | std::regex::ECMAScript);
  // The bounds enclose the definitions: with brackets at 14 and 40 and a comma at 28, the pieces
  // are 15 to 27 and 29 to 39.
  std::vector<std::size_t> bounds;
  bounds.push_back(open);
  bounds.insert(bounds.end(), commas.begin(), commas.end());
  bounds.push_back(close);

  std::string out = sql.substr(0, open + 1);
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
    std::string piece = sql.substr(bounds[k] + 1, bounds[k + 1] - bounds[k] - 1);
    std::smatch m;
    if (std::regex_search(piece, m, column)) {
      std::string name = m[1].str();
      std::string bare = name.front() == '"' ? name.substr(1, name.size() - 2) : name;
      // VARCHAR(240) gives 240 through group 3; LONG VARCHAR carries no number, so the group is
      // unmatched and the constant applies.
      long limit = m[3].matched ? std::stol(m[3].str()) : kLongVarcharLength;
      // length() counts characters in text but bytes in a BLOB, hence the cast. For NULL the
      // comparison is NULL, which a CHECK lets pass. The name goes into the expression with its
      // quotes, but into the constraint name without them.
      std::string check = " CONSTRAINT \"" + length_check_name(bare) + "\" CHECK (length(CAST(" +
                          name + " AS BLOB)) <= " + std::to_string(limit) + ")";
      // The check goes directly behind the type, so a NOT NULL or DEFAULT that follows stays
      // valid.
      piece.insert(static_cast<std::size_t>(m.position(0) + m.length(0)), check);
    }
    out += piece;
    // Puts back the comma or closing bracket that ended the piece.
    out += sql[bounds[k + 1]];
  }
  out += sql.substr(close + 1);
  return out;
}

std::string unqualified(const std::string& name) {
  std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

}  // namespace

std::string length_check_name(const std::string& column) {
  return "LENGTH_OF_" + upper_case(column);
}

TranslatedStatement translate_statement(const std::string& text) {
  std::vector<Segment> segments = split_quoted(text);
  for (Segment& s : segments) {
    if (s.quoted) continue;
    // The rules see one unquoted piece at a time, so a phrase interrupted by a quoted piece is not
    // rewritten.
    for (const DialectRule& rule : dialect_rules()) {
      s.text = std::regex_replace(s.text, rule.pattern, rule.replacement);
    }
  }
  TranslatedStatement out;
  out.sql = join(segments);
  const std::string code = code_only(segments);

  static const auto flags = std::regex::icase | std::regex::ECMAScript;
  // The inner group does not capture, so each use of this name adds exactly one group: in
  // create_index, 1 is the index and 2 its table.
  static const std::string name = R"(((?:\w+\s*\.\s*)?\w+))";
  static const std::regex create_table(R"(^\s*CREATE\s+TABLE\s+)" + name + R"(\s*\()", flags);
  static const std::regex create_index(
      R"(^\s*CREATE\s+(?:UNIQUE\s+)?INDEX\s+)" + name + R"(\s+ON\s+)" + name, flags);
  static const std::regex drop_index(R"(^\s*DROP\s+INDEX\s+)" + name + R"(\s*;?\s*$)", flags);
  static const std::regex add_key(R"(^\s*ALTER\s+TABLE\s+)" + name +
                                      R"(\s+ADD\s+(?:CONSTRAINT\s+\w+\s+)?PRIMARY\s+KEY\b)",
                                  flags);
  static const std::regex drop_key(
      R"(^\s*ALTER\s+TABLE\s+)" + name + R"(\s+DROP\s+PRIMARY\s+KEY\s*;?\s*$)", flags);
  static const std::regex spaces(R"(\s+)");

  // The pattern allows spaces around the dot; they go first, so that "LDAP . T" yields "T" and not
  // " T".
  auto clean = [](const std::string& n) {
    return unqualified(std::regex_replace(n, spaces, ""));
  };
  std::smatch m;
  if (std::regex_search(code, m, create_table)) {
    out.kind = StatementKind::create_table;
    out.object = clean(m[1].str());
    out.sql = add_length_checks(out.sql);
  } else if (std::regex_search(code, m, create_index)) {
    out.kind = StatementKind::create_index;
    out.object = clean(m[1].str());
    out.table = clean(m[2].str());
  } else if (std::regex_search(code, m, drop_index)) {
    out.kind = StatementKind::drop_index;
    out.object = clean(m[1].str());
  } else if (std::regex_search(code, m, add_key)) {
    out.kind = StatementKind::add_primary_key;
    out.table = clean(m[1].str());
  } else if (std::regex_search(code, m, drop_key)) {
    out.kind = StatementKind::drop_primary_key;
    out.table = clean(m[1].str());
  }
  return out;
}

}  // namespace lda::store
