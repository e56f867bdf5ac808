#include "store_connection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "home.h"
#include "secure_file.h"
#include "store_lock.h"

namespace lda::store {

namespace fs = std::filesystem;

namespace {

// The catalogue views, made per connection in the temp schema. %1 is the schema (the main
// database's name). Columns and indexes are read through SQLite's table-valued pragmas.
const char* const kCatalogueViews[] = {
    "CREATE TEMP VIEW SYSCAT_TABLES AS SELECT upper(m.name) AS TABNAME, '%1' AS TABSCHEMA, "
    "'%1' AS DEFINER, 'T' AS TYPE, m.rootpage AS TBSPACEID FROM \"%1\".sqlite_schema AS m "
    "WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
    "AND upper(m.name) NOT LIKE 'QUARN\\_%' ESCAPE '\\'",

    "CREATE TEMP VIEW SYSCAT_COLUMNS AS SELECT upper(m.name) AS TABNAME, '%1' AS TABSCHEMA, "
    "upper(p.name) AS COLNAME, p.cid AS COLNO, lda_type_name(p.type) AS TYPENAME, "
    "lda_type_length(p.type) AS LENGTH, CASE p.\"notnull\" WHEN 0 THEN 'Y' ELSE 'N' END AS "
    "NULLS FROM \"%1\".sqlite_schema AS m, pragma_table_info(m.name, '%1') AS p "
    "WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
    "AND upper(m.name) NOT LIKE 'QUARN\\_%' ESCAPE '\\'",

    "CREATE TEMP VIEW SYSCAT_INDEXES AS SELECT upper(m.name) AS INDNAME, '%1' AS INDSCHEMA, "
    "'%1' AS DEFINER, upper(m.tbl_name) AS TABNAME, '%1' AS TABSCHEMA, "
    "(SELECT group_concat('+' || upper(i.name), '') FROM "
    "(SELECT name FROM pragma_index_info(m.name, '%1') ORDER BY seqno) AS i) AS COLNAMES "
    "FROM \"%1\".sqlite_schema AS m WHERE m.type = 'index' AND m.sql IS NOT NULL "
    "AND upper(m.tbl_name) NOT LIKE 'QUARN\\_%' ESCAPE '\\'",

    "CREATE TEMP VIEW SYSZORVEX_SYSTABLES AS SELECT upper(m.name) AS NAME, '%1' AS CREATOR, "
    "'T' AS TYPE FROM \"%1\".sqlite_schema AS m WHERE m.type = 'table' "
    "AND m.name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
    "AND upper(m.name) NOT LIKE 'QUARN\\_%' ESCAPE '\\'",
};

// The search resumes behind the inserted text, so a schema is never scanned for "%1" itself. The
// schema lands inside both single and double quotes without escaping, which works because open has
// already held the user name to letters, digits and underscores.
std::string fill_schema(std::string text, const std::string& schema) {
  for (std::size_t pos = text.find("%1"); pos != std::string::npos;
       pos = text.find("%1", pos + schema.size())) {
    text.replace(pos, 2, schema);
  }
  return text;
}

void type_name_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // An SQL NULL arrives as a null pointer and is treated as an empty type, giving an empty name
  // here and length 0 in the function below.
  const unsigned char* text = sqlite3_value_text(argv[0]);
  std::string name = catalogue_type_name(text ? reinterpret_cast<const char*>(text) : "");
  // SQLITE_TRANSIENT makes SQLite copy the text, which it must because name is gone when this
  // function returns.
  sqlite3_result_text(ctx, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
}

void type_length_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const unsigned char* text = sqlite3_value_text(argv[0]);
  sqlite3_result_int(ctx, catalogue_type_length(text ? reinterpret_cast<const char*>(text) : ""));
}

// Splits a declared type into its upper-cased name and its length in parentheses (-1
// when none): "varchar( 240 )" gives "VARCHAR" and 240.
std::pair<std::string, long> split_declared_type(const std::string& declared) {
  std::string upper = upper_case(declared);
  long length = -1;
  std::size_t open = upper.find('(');
  // Without a parenthesis open is npos, and substr then takes the whole text. Anything behind the
  // parenthesis is dropped from the name.
  std::string name = upper.substr(0, open);
  if (open != std::string::npos) {
    // strtol skips leading blanks and stops at the first character that is no digit, so
    // "DECIMAL(10,2)" yields 10. Parentheses without a number yield 0, not -1.
    length = std::strtol(upper.c_str() + open + 1, nullptr, 10);
  }
  // Collapse inner runs of blanks and trim.
  std::string collapsed;
  for (char c : name) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      // A blank is added only after a word, so leading blanks vanish and a run becomes one: " long
      // varchar " ends as "LONG VARCHAR" once the loop below drops the trailing blank. The
      // comparisons with two-word type names rely on this.
      if (!collapsed.empty() && collapsed.back() != ' ') collapsed += ' ';
    } else {
      collapsed += c;
    }
  }
  while (!collapsed.empty() && collapsed.back() == ' ') collapsed.pop_back();
  return {collapsed, length};
}

}  // namespace

bool valid_store_name(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

std::string upper_case(std::string text) {
  // The cast matters: a negative char passed to toupper or tolower is undefined behaviour.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string lower_case(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The name is not checked here; instance_directory rejects a bad one when the path is built.
std::string current_instance() {
  const char* env = std::getenv("QUARNINSTANCE");
  if (env == nullptr || *env == '\0') return kDefaultInstance;
  return upper_case(env);
}

std::string instance_directory(const std::string& instance) {
  // The check comes before the name joins a path, so no slash or dot can lead out of var/quarn.
  if (!valid_store_name(instance)) {
    throw StoreError(SQLITE_MISUSE, "instance name \"" + instance + "\" is not valid");
  }
  return lda::installation_home() + "/var/quarn/" + upper_case(instance);
}

std::string database_path(const std::string& instance, const std::string& database) {
  if (!valid_store_name(database)) {
    throw StoreError(SQLITE_MISUSE, "database name \"" + database + "\" is not valid");
  }
  // Upper case for the directory and lower case for the file make each spelling reach the same
  // place: database "Sales" of instance "ldapquarn" is LDAPQUARN/sales.db under var/quarn.
  return instance_directory(instance) + "/" + lower_case(database) + ".db";
}

bool make_instance_directory(const std::string& instance) {
  fs::path dir = instance_directory(instance);
  std::error_code ec;
  // An existing directory is left as it is, its mode included. An error while looking counts as
  // missing, and the steps below then try to make it.
  if (fs::is_directory(dir, ec)) return false;
  // Each folder a root run makes is the home's owner's, var/ and var/quarn/ as well.
  fs::create_directories(dir.parent_path().parent_path().parent_path(), ec);  // the home
  try {
    // Outermost first, since each folder needs its parent: var, then var/quarn, then the instance.
    // The first two are open to reading with 0755; only the instance directory is closed to others
    // with 0700.
    for (const fs::path& folder : {dir.parent_path().parent_path(), dir.parent_path()})
      lda::make_folder_for_owner(folder.string(), 0755);
    lda::make_folder_for_owner(dir.string(), 0700);
  } catch (const std::system_error& e) {
    // The system error is turned into a StoreError so that callers have one family of exceptions
    // to catch.
    throw StoreError(SQLITE_CANTOPEN, "cannot make the instance directory " + dir.string() +
                                          ": " + std::strerror(e.code().value()));
  }
  return true;
}

void create_database(const std::string& instance, const std::string& database) {
  const std::string path = database_path(instance, database);
  make_instance_directory(instance);
  // O_EXCL: an existing database, or one another process makes at the same moment, is
  // never opened as new. The file is made here, not by SQLite, so that it gets mode 0600
  // whatever the umask; an empty file is an empty SQLite database.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    throw DatabaseExistsError("the database " + upper_case(database) +
                              " exists already in instance " + upper_case(instance));
  }
  if (fd < 0) {
    throw StoreError(SQLITE_CANTOPEN,
                     "cannot make the database file " + path + ": " + std::strerror(errno));
  }
  // The result is kept instead of thrown at once, so that the descriptor is closed and a failed
  // file removed first.
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  lda::keep_folder_owner(path);
  // Syncing the file does not secure its name; the directory holding the new entry is synced as
  // well so that the database is still found after a crash.
  int dir = ::open(instance_directory(instance).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    // The fsync stands on the left so that it runs even when the file's own sync failed.
    synced = ::fsync(dir) == 0 && synced;
    ::close(dir);
  }
  // The empty file is removed again; left behind, it would make the next attempt fail with
  // DatabaseExistsError.
  if (!synced) {
    ::unlink(path.c_str());
    throw StoreError(SQLITE_IOERR, "cannot write the database file " + path);
  }
}

std::unique_ptr<StoreConnection> StoreConnection::open(const std::string& instance,
                                                       const std::string& database,
                                                       const std::string& user,
                                                       std::optional<int> busy_wait_ms) {
  // TEMP would hide SQLite's temporary schema, which holds the catalogue views.
  if (!valid_store_name(user) || upper_case(user) == "TEMP") {
    throw StoreError(SQLITE_MISUSE, "user name \"" + user + "\" is not valid");
  }
  std::unique_ptr<StoreConnection> conn(new StoreConnection());
  conn->instance_ = upper_case(instance);
  conn->database_ = upper_case(database);
  conn->schema_ = upper_case(user);
  conn->path_ = database_path(instance, database);
  struct stat st;
  // The directory is tested before the file because a missing directory would also give ENOENT for
  // the file, and the caller could not tell NoInstanceError from NoDatabaseError.
  if (::stat(instance_directory(instance).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw NoInstanceError("the database manager of instance " + conn->instance_ +
                          " is not started");
  }
  if (::stat(conn->path_.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      throw StoreError(SQLITE_CANTOPEN, "cannot open the database file " + conn->path_ + ": " +
                                            std::strerror(errno));
    }
    throw NoDatabaseError("database not found: the database " + conn->database_ +
                          " does not exist in instance " + conn->instance_);
  }

  // Never SQLITE_OPEN_CREATE: a file removed meanwhile is not made again.
  sqlite3* raw = nullptr;
  // A root run never opens a database through a link planted in another user's folder.
  const int nofollow =
      lda::foreign_to_root(instance_directory(instance)) ? SQLITE_OPEN_NOFOLLOW : 0;
  // SQLITE_OPEN_NOMUTEX leaves out SQLite's own lock on the connection, so two threads must not
  // use one connection at the same time.
  int rc = sqlite3_open_v2(conn->path_.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | nofollow, nullptr);
  // Ownership is taken before the result is checked: SQLite usually hands back a handle even when
  // opening fails, and it has to be closed. It is null only when memory ran out, hence the test of
  // raw below.
  conn->db_.reset(raw);
  if (rc != SQLITE_OK) {
    std::string text = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    throw StoreError(rc, "cannot open the database " + conn->database_ + ": " + text);
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_MAINDBNAME, conn->schema_.c_str());
  // A writer (a change-log trim) may hold even the catalogue for seconds: the open's own
  // reads wait as long as the connection's work will.
  conn->busy_wait_ms_ = busy_wait_ms.value_or(busy_timeout_ms());
  sqlite3_busy_timeout(raw, conn->busy_wait_ms_);
  // Both functions belong to this connection alone, and the column view calls them by name;
  // without them a query on SYSCAT_COLUMNS would fail.
  sqlite3_create_function(raw, "lda_type_name", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                          type_name_function, nullptr, nullptr);
  sqlite3_create_function(raw, "lda_type_length", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                          nullptr, type_length_function, nullptr, nullptr);
  // A database still empty (just made) gets 16 KiB pages when its first table is written:
  // a bulk load writes a fifth fewer pages' worth of b-tree work than with 4 KiB. An
  // existing database keeps its page size.
  conn->execute("PRAGMA page_size = 16384");
  // Reading the schema once tells a database file from anything else.
  conn->execute("SELECT count(*) FROM \"" + conn->schema_ + "\".sqlite_schema");
  // LIKE compares with regard to case, as the tools' statements expect.
  conn->execute("PRAGMA case_sensitive_like = ON");
  // Temporary views live outside the database file, so they are made anew for each connection and
  // vanish with it. If one fails, the exception destroys conn, which closes the database.
  for (const char* view : kCatalogueViews) conn->execute(fill_schema(view, conn->schema_));
  return conn;
}

int busy_timeout_ms() {
  const char* text = std::getenv("QUARN_BUSY_TIMEOUT");
  // An empty value needs its own test: strtol would read it as a valid 0 and switch waiting off.
  if (text == nullptr || *text == '\0') return kBusyTimeoutMs;
  char* end = nullptr;
  const long seconds = std::strtol(text, &end, 10);
  // The whole text must be a number: "5" gives 5000 ms and "0" no wait, while "5s", "-1" and
  // "3601" fall back to the default. The upper bound also keeps the product within an int.
  if (*end != '\0' || seconds < 0 || seconds > 3600) return kBusyTimeoutMs;
  return static_cast<int>(seconds * 1000);
}

std::string StoreConnection::failure_text(int code, const std::string& text) const {
  // Extended codes carry the primary code in their low byte, so 261 (5 + 256) still counts as
  // SQLITE_BUSY, which is 5. Other failures keep SQLite's text unchanged.
  if ((code & 0xff) != SQLITE_BUSY) return text;
  const int wait = busy_wait_ms_;
  std::string out = "the store database " + path_ + " stayed locked by another connection for " +
                    std::to_string(wait / 1000) + (wait == 1000 ? " second" : " seconds");
  if (const auto holders = store_lock_holders(path_); !holders.empty())
    out += " (its lock is held by " + holders_text(holders) + ")";
  return out + ": " + text;
}

void StoreConnection::execute(const std::string& sql) {
  char* error = nullptr;
  int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    // The message is copied before it is freed, because SQLite allocated it and the throw below
    // would otherwise leak it.
    std::string text = error ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    const int code = sqlite3_extended_errcode(db_.get());
    throw StoreError(code, failure_text(code, text));
  }
}

SqliteStatement StoreConnection::prepare(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement of the text is compiled; the null tail pointer means that anything
  // behind it is ignored.
  int rc = sqlite3_prepare_v2(db_.get(), sql.c_str(), static_cast<int>(sql.size()), &stmt,
                              nullptr);
  if (rc != SQLITE_OK) {
    const int code = sqlite3_extended_errcode(db_.get());
    throw StoreError(code, failure_text(code, sqlite3_errmsg(db_.get())));
  }
  return SqliteStatement(stmt);
}

sqlite3_stmt* StoreConnection::kept(const std::string& sql) {
  // The exact SQL text is the key, so values belong in bindings: each different literal would add
  // another statement that stays until the connection goes.
  auto found = kept_.find(sql);
  if (found == kept_.end()) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_.get(), sql.c_str(), static_cast<int>(sql.size()),
                           SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
      const int code = sqlite3_extended_errcode(db_.get());
      throw StoreError(code, failure_text(code, sqlite3_errmsg(db_.get())));
    }
    found = kept_.emplace(sql, SqliteStatement(stmt)).first;
  }
  // A reset keeps the old bindings, so both calls are needed. The same text always yields the same
  // statement, so asking for it again while its rows are still being read cuts that reading short.
  // The map keeps ownership; callers must not finalize the pointer.
  sqlite3_reset(found->second.get());
  sqlite3_clear_bindings(found->second.get());
  return found->second.get();
}

void StoreConnection::execute_kept(const std::string& sql) {
  // The statement comes back without bindings and none are set here, so a parameter in the text
  // would run as NULL.
  sqlite3_stmt* stmt = kept(sql);
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    const int code = sqlite3_extended_errcode(db_.get());
    // The error is built before the reset, so that its code and text are surely those of the
    // failed step.
    StoreError error(code, failure_text(code, sqlite3_errmsg(db_.get())));
    sqlite3_reset(stmt);
    throw error;
  }
  sqlite3_reset(stmt);
}

bool StoreConnection::object_exists(const std::string& type, const std::string& name) {
  // Only the name ignores case. The type must be spelled as SQLite stores it, such as "table" or
  // "index"; "TABLE" finds nothing.
  SqliteStatement stmt = prepare("SELECT 1 FROM \"" + schema_ +
                                 "\".sqlite_schema WHERE type = ?1 AND name = ?2 COLLATE NOCASE");
  sqlite3_bind_text(stmt.get(), 1, type.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt.get(), 2, name.c_str(), -1, SQLITE_TRANSIENT);
  int rc = sqlite3_step(stmt.get());
  // A failed read throws instead of returning false, so a locked database is not mistaken for a
  // missing object.
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    const int code = sqlite3_extended_errcode(db_.get());
    throw StoreError(code, failure_text(code, sqlite3_errmsg(db_.get())));
  }
  return rc == SQLITE_ROW;
}

namespace {

// The names are copies, so a lookup never follows the pointer, which serves only to find the entry
// again.
struct OpenConnection {
  const StoreConnection* connection;
  ConnectedDatabase names;
};

std::mutex& connections_mutex() {
  // A static inside a function is built at its first use, so the mutex and the list are ready even
  // for callers that run during program start.
  static std::mutex mutex;
  return mutex;
}

std::vector<OpenConnection>& open_connections() {
  static std::vector<OpenConnection> connections;
  return connections;
}

}  // namespace

void note_connected(const StoreConnection* connection) {
  std::lock_guard<std::mutex> lock(connections_mutex());
  open_connections().push_back({connection, {connection->instance(), connection->database()}});
}

void note_disconnected(const StoreConnection* connection) {
  std::lock_guard<std::mutex> lock(connections_mutex());
  auto& list = open_connections();
  std::erase_if(list, [&](const OpenConnection& c) { return c.connection == connection; });
}

std::optional<ConnectedDatabase> connected_database() {
  std::lock_guard<std::mutex> lock(connections_mutex());
  const auto& list = open_connections();
  if (list.empty()) return std::nullopt;
  // New entries go to the end, so the last is the latest still open: with A and then B connected,
  // B is the answer, and A again once B is gone.
  return list.back().names;
}

std::string catalogue_type_name(const std::string& declared_type) {
  auto [name, length] = split_declared_type(declared_type);
  // Only these aliases are translated; any other type keeps its upper-cased, collapsed name.
  if (name == "INT") return "INTEGER";
  if (name == "CHARACTER VARYING") return "VARCHAR";
  if (name == "CHARACTER") return "CHAR";
  return name;
}

int catalogue_type_length(const std::string& declared_type) {
  auto [name, length] = split_declared_type(declared_type);
  // The translated name is used so that aliases share one rule: "int" and "INTEGER(11)" both give
  // 4, the length in parentheses being ignored for the fixed-size types.
  std::string type = catalogue_type_name(declared_type);
  if (type == "LONG VARCHAR") return kLongVarcharLength;
  if (type == "INTEGER") return 4;
  if (type == "SMALLINT") return 2;
  if (type == "BIGINT") return 8;
  if (type == "TIMESTAMP") return 10;
  // CHAR without a length holds one byte, whereas VARCHAR without one falls through to 0.
  if (type == "CHAR" && length < 0) return 1;
  return length > 0 && length <= 0x7fffffff ? static_cast<int>(length) : 0;
}

int character_limit(const std::string& declared_type) {
  std::string type = catalogue_type_name(declared_type);
  // The type is checked first because a catalogue length is not always a limit: INTEGER has length
  // 4, its storage size, but gives 0 here. "VARCHAR(240)" gives 240, and a plain VARCHAR gives 0,
  // meaning unlimited.
  if (type == "VARCHAR" || type == "CHAR" || type == "LONG VARCHAR") {
    return catalogue_type_length(declared_type);
  }
  return 0;
}

}  // namespace lda::store
