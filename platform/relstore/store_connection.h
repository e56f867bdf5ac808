// Where a store lives and how every connection to it is opened; shared by the statement
// layer (dbx.h), the client calls and the load program (platform/quarn).
//
// An instance is a directory, <home>/var/quarn/<INSTANCE>; each database of it is one
// SQLite file there, <database>.db (database names compare without regard to case). The
// instance is the one QUARNINSTANCE names, "LDAPQUARN" when it is unset. A database is
// made only by create_database (quarn_create_database, "quarn create database"); opening
// never makes one, so a misspelt name is an error and not a new, empty store. Directories
// are made with mode 0700 and database files with mode 0600: the store has no users of
// its own, so the files' permissions are what protects it.
//
// A connection works as a user: the main database is named after the upper-cased user,
// so that "USER.TABLE" names resolve, and the catalogue views SYSCAT.TABLES,
// SYSCAT.COLUMNS, SYSCAT.INDEXES and SYSZORVEX.SYSTABLES (store_dialect.h rewrites those
// names) answer from SQLite's own schema. Each table is its own tablespace: its
// TBSPACEID in SYSCAT.TABLES is the table's root page, unique within the database and
// fixed while the table lives (the store never vacuums). Tables whose names begin with
// "QUARN_" are the store's own bookkeeping and do not show in them.
#pragma once

#include <sqlite3.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace lda::store {

inline constexpr const char* kDefaultInstance = "LDAPQUARN";
inline constexpr int kLongVarcharLength = 32700;
// How long a statement waits for another connection's lock before it reports busy, unless
// the environment's QUARN_BUSY_TIMEOUT gives another number of whole seconds (0 to 3600):
// long enough for a change-log trim, whose transaction can hold the lock for seconds.
inline constexpr int kBusyTimeoutMs = 60000;
// The wait of a program that only looks at the store and must answer soon (the managed
// server's start).
inline constexpr int kPromptBusyTimeoutMs = 2000;
// The wait in force, in milliseconds.
int busy_timeout_ms();

// A failure of the store, with SQLite's result code (extended) and a text for people.
class StoreError : public std::runtime_error {
 public:
  StoreError(int sqlite_code, const std::string& text)
      : std::runtime_error(text), sqlite_code_(sqlite_code) {}
  int sqlite_code() const { return sqlite_code_; }

 private:
  int sqlite_code_;
};

// The instance's directory does not exist: its database manager was never started.
class NoInstanceError : public StoreError {
 public:
  explicit NoInstanceError(const std::string& text) : StoreError(SQLITE_CANTOPEN, text) {}
};

// The instance exists and the database does not.
class NoDatabaseError : public StoreError {
 public:
  explicit NoDatabaseError(const std::string& text) : StoreError(SQLITE_CANTOPEN, text) {}
};

// A database of that name exists already.
class DatabaseExistsError : public StoreError {
 public:
  explicit DatabaseExistsError(const std::string& text) : StoreError(SQLITE_CANTOPEN, text) {}
};

// Instance, database and user names: 1 to 64 letters, digits and underscores. Names
// become file names and SQL identifiers, so nothing else is let through.
bool valid_store_name(const std::string& name);

std::string upper_case(std::string text);
std::string lower_case(std::string text);

// QUARNINSTANCE when set and not empty, else kDefaultInstance; upper-cased.
std::string current_instance();
// <home>/var/quarn/<INSTANCE>. Throws StoreError for a name that is not valid.
std::string instance_directory(const std::string& instance);
// <instance directory>/<database in lower case>.db
std::string database_path(const std::string& instance, const std::string& database);

// Makes the instance directory (and the directories above it) when missing; true when it
// had to be made.
bool make_instance_directory(const std::string& instance);

// Makes a new, empty database of the instance (and the instance directory when missing).
// Throws DatabaseExistsError when it exists, StoreError for a name that is not valid or a
// file that cannot be made. Never touches an existing file.
void create_database(const std::string& instance, const std::string& database);

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using SqliteStatement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// One open connection to a database of an instance, working as a user.
class StoreConnection {
 public:
  // Opens a database that exists. Throws NoInstanceError when the instance directory is
  // missing, NoDatabaseError when the database is, StoreError otherwise. Every statement,
  // the open's own included, waits for another connection's lock up to busy_wait_ms, or
  // busy_timeout_ms() when none is given.
  static std::unique_ptr<StoreConnection> open(const std::string& instance,
                                               const std::string& database, const std::string& user,
                                               std::optional<int> busy_wait_ms = std::nullopt);

  sqlite3* db() const { return db_.get(); }
  // The upper-cased user: the name of the main database and the schema of every table.
  const std::string& schema() const { return schema_; }
  const std::string& instance() const { return instance_; }
  const std::string& database() const { return database_; }
  const std::string& path() const { return path_; }

  // Runs statements without results; throws StoreError.
  void execute(const std::string& sql);
  // Prepares one statement; throws StoreError.
  SqliteStatement prepare(const std::string& sql);
  // A statement run again and again: prepared at its first use and kept by the connection
  // (finalized before it closes), handed out reset with no bindings. The caller steps it
  // and resets it when done (an unfinished statement holds the database). Throws StoreError.
  sqlite3_stmt* kept(const std::string& sql);
  // Runs a kept statement without results to its end and resets it; throws StoreError.
  void execute_kept(const std::string& sql);

  // A failure's text for people: SQLite's text, and when the lock stayed busy past the
  // wait, the store's file, the wait, and the process holding the database's load lock
  // (store_lock.h), when one does.
  std::string failure_text(int code, const std::string& text) const;

  // Whether a table, index or any object of that name exists in the main database
  // (names without regard to case).
  bool object_exists(const std::string& type, const std::string& name);

 private:
  StoreConnection() = default;
  std::unique_ptr<sqlite3, SqliteCloser> db_;
  std::string schema_;  // must outlive the connection: SQLite keeps the pointer
  std::string instance_;
  std::string database_;
  std::string path_;
  int busy_wait_ms_ = kBusyTimeoutMs;
  // After db_: finalized before the connection closes.
  std::map<std::string, SqliteStatement, std::less<>> kept_;
};

// The database this process works on through the statement interface: the latest
// connection still open. The client calls that answer for "the current connection" (the
// tablespace query) ask here. Thread-safe.
struct ConnectedDatabase {
  std::string instance;
  std::string database;
};
void note_connected(const StoreConnection* connection);
void note_disconnected(const StoreConnection* connection);
std::optional<ConnectedDatabase> connected_database();

// What a declared column type means to the store: the type name the catalogue shows
// ("VARCHAR", "LONG VARCHAR", "INTEGER", ...) and its length (bytes for character types,
// 32700 for LONG VARCHAR, the storage size for numbers, 0 when it has none).
std::string catalogue_type_name(const std::string& declared_type);
int catalogue_type_length(const std::string& declared_type);
// The most bytes a character column of that declared type may hold; 0 when unlimited or
// not a character type.
int character_limit(const std::string& declared_type);

}  // namespace lda::store
