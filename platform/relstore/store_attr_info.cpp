#include "store_attr_info.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "home.h"
#include "schema_words.h"

namespace {

// Values of a text attribute without a length in the schema.
constexpr int kDefaultMaxLength = 1000;
// The value column of a text type holds at most this many bytes; longer types keep the
// whole value in a long column.
constexpr int kLongestVarchar = 4000;
constexpr const char* kSyntaxPrefix = "1.3.6.1.4.1.1466.115.121.1.";

struct Description {
  std::vector<std::string> names;
  std::string oid;
  std::string sup;
  std::string syntax;  // the syntax OID, without its length
  int length = 0;      // from "{n}", 0 when not given
};

void free_info(attr_info* info) {
  std::free(info->ai_name);
  if (info->ai_names != nullptr)
    for (char** n = info->ai_names; *n != nullptr; ++n) std::free(*n);
  std::free(info->ai_names);
  std::free(info->ai_table);
  std::free(info->ai_column);
}

struct InfoDeleter {
  void operator()(attr_info* info) const {
    free_info(info);
    delete info;
  }
};

// Names are looked up as they come (a bulk load asks for every value) without making a
// string of each.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const {
    return std::hash<std::string_view>()(name);
  }
};

struct Registry {
  std::vector<std::unique_ptr<attr_info, InfoDeleter>> infos;
  // lower-cased names and OIDs
  std::unordered_map<std::string, attr_info*, NameHash, std::equal_to<>> by_name;
  std::unordered_map<std::string, Description> descriptions;  // every file's, by name
  std::string schema;
  std::vector<std::string> configured;  // the files attr_info_add_configured was given
  bool loaded = false;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

char* copy(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) throw std::bad_alloc();
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// Tokens of a description: "(", ")", quoted texts (without their quotes) and words.
std::vector<std::string> tokens(const std::string& text) { return lda::schema_words(text); }

// A name the files and tables may use: a letter, then letters, digits and "-".
bool valid_name(const std::string& name) {
  if (name.empty() || name.size() > 128 || !std::isalpha(static_cast<unsigned char>(name[0])))
    return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
  });
}

bool parse_description(const std::string& text, Description* d) {
  std::vector<std::string> t = tokens(text);
  if (t.size() < 3 || t.front() != "(" || t.back() != ")") return false;
  d->oid = t[1];
  for (std::size_t i = 2; i + 1 < t.size(); ++i) {
    std::string key = t[i];
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (key == "NAME") {
      if (t[i + 1] == "(") {
        for (i += 2; i < t.size() && t[i] != ")"; ++i) d->names.push_back(t[i]);
      } else {
        d->names.push_back(t[++i]);
      }
    } else if (key == "SUP") {
      d->sup = t[++i];
    } else if (key == "SYNTAX") {
      std::string syntax = t[++i];
      std::size_t brace = syntax.find('{');
      if (brace != std::string::npos) {
        d->length = std::atoi(syntax.c_str() + brace + 1);
        syntax.erase(brace);
      }
      d->syntax = syntax;
    } else if (key == "DESC" || key == "EQUALITY" || key == "ORDERING" || key == "SUBSTR" ||
               key == "USAGE" || key.rfind("X-", 0) == 0) {
      if (t[i + 1] == "(") {
        while (i < t.size() && t[i] != ")") ++i;
      } else {
        ++i;
      }
    }
  }
  if (d->names.empty()) return false;
  return std::all_of(d->names.begin(), d->names.end(), valid_name);
}

int syntax_flags(const std::string& oid) {
  if (oid.rfind(kSyntaxPrefix, 0) != 0) return 0;
  switch (std::atoi(oid.c_str() + std::strlen(kSyntaxPrefix))) {
    case 12:
      return ATTR_SYNTAX_DN;
    case 34:
      return ATTR_SYNTAX_DN | ATTR_SYNTAX_NAME_UID;
    case 4:
    case 5:
    case 8:
    case 9:
    case 10:
    case 23:  // fax images (photo)
    case 28:
    case 40:
    case 49:
      return ATTR_SYNTAX_BINARY;
    case 7:
      return ATTR_SYNTAX_BOOLEAN;
    case 27:
      return ATTR_SYNTAX_INTEGER;
    case 24:
      return ATTR_SYNTAX_TIME;
    case 53:
      return ATTR_SYNTAX_UTC_TIME;
    default:
      return 0;
  }
}

std::string table_of(const std::string& name) {
  std::string table = name;
  if (strncasecmp(table.c_str(), "zorvex-", 7) == 0) table.erase(0, 7);
  for (char& c : table)
    c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return table;
}

void qualify(attr_info* info) {
  const std::string& schema = registry().schema;
  std::string table = schema.empty() ? info->ai_column : schema + "." + info->ai_column;
  std::free(info->ai_table);
  info->ai_table = copy(table);
}

void add(const Description& d, const std::unordered_map<std::string, Description>& seen) {
  Registry& r = registry();
  for (const std::string& n : d.names)
    if (r.by_name.count(lower(n)) != 0) return;
  // The syntax and length of the nearest superior that gives them.
  std::string syntax = d.syntax;
  int length = d.length;
  std::string sup = d.sup;
  for (int depth = 0; syntax.empty() && !sup.empty() && depth < 16; ++depth) {
    auto it = seen.find(lower(sup));
    if (it == seen.end()) break;
    syntax = it->second.syntax;
    if (length == 0) length = it->second.length;
    sup = it->second.sup;
  }
  std::unique_ptr<attr_info, InfoDeleter> info(new attr_info{});
  info->ai_name = copy(d.names.front());
  info->ai_names = static_cast<char**>(std::calloc(d.names.size() + 1, sizeof(char*)));
  if (info->ai_names == nullptr) throw std::bad_alloc();
  for (std::size_t i = 0; i < d.names.size(); ++i) info->ai_names[i] = copy(d.names[i]);
  info->ai_column = copy(table_of(d.names.front()));
  info->ai_syntax = syntax_flags(syntax);
  info->ai_max_length = length > 0 ? length : kDefaultMaxLength;
  info->ai_long_columns =
      (info->ai_syntax & (ATTR_SYNTAX_BINARY | ATTR_SYNTAX_BOOLEAN | ATTR_SYNTAX_INTEGER |
                          ATTR_SYNTAX_TIME | ATTR_SYNTAX_UTC_TIME)) == 0 &&
      info->ai_max_length > ATTR_SHORT_VALUE_BYTES;
  qualify(info.get());
  for (const std::string& n : d.names) r.by_name[lower(n)] = info.get();
  r.by_name.emplace(d.oid, info.get());
  r.infos.emplace_back(info.release());
}

void load_home() {
  Registry& r = registry();
  r.loaded = true;
  std::error_code ec;
  std::vector<std::string> files;
  for (const auto& f :
       std::filesystem::directory_iterator(lda::installation_home() + "/etc", ec))
    if (f.path().extension() == ".at") files.push_back(f.path().string());
  std::sort(files.begin(), files.end());
  for (const std::string& f : files) attr_info_load(f.c_str());
}

}  // namespace

extern "C" int attr_info_load(const char* path) try {
  registry().loaded = true;
  std::ifstream in(path != nullptr ? path : "");
  if (!in) return -1;
  // Logical lines: a line beginning with a blank continues the one before.
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !lines.empty())
      lines.back() += line.substr(1);
    else
      lines.push_back(line);
  }
  std::unordered_map<std::string, Description>& seen = registry().descriptions;
  std::vector<Description> found;
  for (const std::string& l : lines) {
    std::size_t colon = l.find(':');
    if (l.empty() || l[0] == '#' || colon == std::string::npos) continue;
    if (strcasecmp(l.substr(0, colon).c_str(), "attributetypes") != 0) continue;
    Description d;
    if (!parse_description(l.substr(colon + 1), &d)) continue;
    for (const std::string& n : d.names) seen.emplace(lower(n), d);
    found.push_back(d);
  }
  for (const Description& d : found) add(d, seen);
  return 0;
} catch (...) {
  return -1;
}

namespace lda::store {
std::vector<std::string> schema_definition_words(const std::string& text) { return tokens(text); }
std::vector<std::string> configured_schema_files() { return registry().configured; }
}  // namespace lda::store

extern "C" int attr_info_add_configured(const char* path) try {
  if (!registry().loaded) load_home();
  if (path != nullptr) registry().configured.emplace_back(path);
  return attr_info_load(path);
} catch (...) {
  return -1;
}

extern "C" void attr_info_reset(void) {
  Registry& r = registry();
    r.infos.clear();
  r.by_name.clear();
  r.descriptions.clear();
  r.configured.clear();
  r.loaded = false;
}

extern "C" void attr_info_set_schema(const char* schema) try {
  Registry& r = registry();
  r.schema = schema != nullptr ? schema : "";
  for (auto& info : r.infos) qualify(info.get());
} catch (...) {
}

extern "C" attr_info* attr_get_info(const char* name) try {
  if (name == nullptr) return nullptr;
  Registry& r = registry();
  if (!r.loaded) load_home();
  // The name up to its options, lower-cased (in place for any name a schema would use).
  const std::size_t length = std::strcspn(name, ";");
  char buffer[128];
  std::string long_name;
  char* key = buffer;
  if (length > sizeof buffer) {
    long_name.resize(length);
    key = long_name.data();
  }
  for (std::size_t i = 0; i < length; ++i)
    key[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
  auto it = r.by_name.find(std::string_view(key, length));
  return it != r.by_name.end() ? it->second : nullptr;
} catch (...) {
  return nullptr;
}

extern "C" int attr_info_apply(attr_info_fn fn, void* argument) {
  Registry& r = registry();
  if (!r.loaded) load_home();
  for (auto& info : r.infos) {
    int rc = fn(info.get(), argument);
    if (rc != 0) return rc;
  }
  return 0;
}

extern "C" int attr_info_use_table_lengths(DBXHDBC hdbc) try {
  if (hdbc == nullptr) return 0;
  Registry& r = registry();
  if (!r.loaded) load_home();
  // What the catalogue says of each attribute table: its column count, and the length of
  // its value column (the one named as the table).
  struct Table {
    attr_info* info = nullptr;
    int columns = 0;
    int length = 0;
  };
  std::unordered_map<std::string, Table> tables;
  for (auto& info : r.infos) tables[info->ai_column].info = info.get();
  DBXHSTMT stmt = nullptr;
  if (DBXAllocStmt(hdbc, &stmt) != DBX_SUCCESS) return 80;
  char table[129] = {}, column[129] = {};
  std::int32_t length = 0;
  long indicators[3] = {};
  int code = DBXExecDirect(stmt, "SELECT TABNAME, COLNAME, LENGTH FROM SYSCAT.COLUMNS", DBX_NTS, 1);
  if (code == DBX_SUCCESS)
    code = DBXBindCol(stmt, 1, DBX_C_CHAR, table, sizeof table, &indicators[0], 1);
  if (code == DBX_SUCCESS)
    code = DBXBindCol(stmt, 2, DBX_C_CHAR, column, sizeof column, &indicators[1], 1);
  if (code == DBX_SUCCESS) code = DBXBindCol(stmt, 3, DBX_C_LONG, &length, 4, &indicators[2], 1);
  while (code == DBX_SUCCESS && (code = DBXFetch(stmt, 1)) == DBX_SUCCESS) {
    auto it = tables.find(table);
    if (it == tables.end()) continue;
    ++it->second.columns;
    if (std::strcmp(column, table) == 0) it->second.length = length;
  }
  DBXFreeStmt(stmt, DBX_DROP);
  if (code != DBX_NO_DATA) return 80;
  constexpr int kNotText = ATTR_SYNTAX_BINARY | ATTR_SYNTAX_BOOLEAN | ATTR_SYNTAX_INTEGER |
                           ATTR_SYNTAX_TIME | ATTR_SYNTAX_UTC_TIME;
  for (auto& [name, t] : tables) {
    if (t.info == nullptr || t.columns == 0 || t.length <= 0 || (t.info->ai_syntax & kNotText) != 0)
      continue;
    t.info->ai_max_length = t.length;
    // EID, the value, its prefix and reversed tail (and a member table's LDIF line); a
    // table without them has the value and its reversal only.
    t.info->ai_long_columns = t.columns >= 4;
  }
  return 0;
} catch (...) {
  return 80;
}

extern "C" int create_attr_table(const attr_info* info, DBXHDBC hdbc) try {
  if (info == nullptr || hdbc == nullptr) return 80;
  const std::string column = info->ai_column;
  std::string columns = "(EID INTEGER NOT NULL";
  const int syntax = info->ai_syntax;
  const std::string text =
      info->ai_max_length > kLongestVarchar
          ? std::string("LONG VARCHAR")
          : "VARCHAR(" + std::to_string(info->ai_max_length) + ")";
  if ((syntax & ATTR_SYNTAX_BINARY) != 0) {
  } else if ((syntax & (ATTR_SYNTAX_BOOLEAN | ATTR_SYNTAX_INTEGER)) != 0) {
    columns += ", " + column + " INTEGER";
  } else if ((syntax & (ATTR_SYNTAX_TIME | ATTR_SYNTAX_UTC_TIME)) != 0) {
    columns += ", " + column + " VARCHAR(26)";
  } else if (info->ai_long_columns) {
    columns += ", " + column + " " + text + ", " + column + "_PREFIX VARCHAR(240), " + column +
               "_RTAIL VARCHAR(240)";
    if (column == "MEMBER" || column == "UNIQUEMEMBER") columns += ", LDIFLINE LONG VARCHAR";
  } else {
    columns += ", " + column + " " + text + ", R" + column + " " + text;
  }
  columns += ")";
  // Indexes: EID, then the value columns a search compares (a long value by its prefix,
  // the reversed value or tail for final substrings).
  std::vector<std::pair<std::string, std::string>> indexes = {{"_EID", "EID"}};
  if ((syntax & ATTR_SYNTAX_BINARY) != 0) {
  } else if ((syntax & (ATTR_SYNTAX_BOOLEAN | ATTR_SYNTAX_INTEGER | ATTR_SYNTAX_TIME |
                        ATTR_SYNTAX_UTC_TIME)) != 0) {
    indexes.push_back({"_V", column});
  } else if (info->ai_long_columns) {
    indexes.push_back({"_V", column + "_PREFIX"});
    indexes.push_back({"_R", column + "_RTAIL"});
  } else {
    indexes.push_back({"_V", column});
    indexes.push_back({"_R", "R" + column});
  }
  DBXHSTMT stmt = nullptr;
  if (DBXAllocStmt(hdbc, &stmt) != DBX_SUCCESS) return 80;
  // The table and its indexes are made in one transaction (a savepoint, which also nests in
  // a transaction the caller holds open), so that no kill leaves a table without them. A
  // table that exists gets the indexes it lacks: one made by an earlier version in separate
  // statements may have none.
  int code = DBXExecDirect(stmt, "SAVEPOINT create_attr_table", DBX_NTS, 1);
  if (code == DBX_SUCCESS) {
    std::string create = std::string("CREATE TABLE ") + info->ai_table + " " + columns;
    code = DBXExecDirect(stmt, create.c_str(), DBX_NTS, 1);
    if (code == DBX_TABLE_EXISTS) code = DBX_SUCCESS;
    // An index lives in the table's schema and names its table unqualified.
    for (std::size_t i = 0; code == DBX_SUCCESS && i < indexes.size(); ++i) {
      std::string index = std::string("CREATE INDEX ") + info->ai_table + indexes[i].first +
                          " ON " + column + " (" + indexes[i].second + ")";
      int index_code = DBXExecDirect(stmt, index.c_str(), DBX_NTS, 1);
      if (index_code != DBX_SUCCESS && index_code != DBX_INDEX_EXISTS) code = index_code;
    }
    if (code != DBX_SUCCESS) DBXExecDirect(stmt, "ROLLBACK TO create_attr_table", DBX_NTS, 1);
    int released = DBXExecDirect(stmt, "RELEASE create_attr_table", DBX_NTS, 1);
    if (code == DBX_SUCCESS) code = released;
  }
  DBXFreeStmt(stmt, DBX_DROP);
  return code == DBX_SUCCESS ? 0 : 80;
} catch (...) {
  return 80;
}

extern "C" void set_attr_table_flag(attr_info* info, int flag) {
  if (info != nullptr) info->ai_table_flag = flag;
}
