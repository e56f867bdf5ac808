// The statement interface over SQLite. Each handle is a small C++ object behind the C
// pointer types of dbx.h; every export catches what the store throws and answers a code.
#include "dbx.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>

#include "home.h"
#include "store_connection.h"
#include "store_dialect.h"
#include "store_fault.h"

using lda::store::SqliteStatement;
using lda::store::StatementKind;
using lda::store::StoreConnection;
using lda::store::StoreError;

namespace {

// Each handle struct has its tag as first member, so valid can tell the three kinds apart and
// refuse a null pointer or a handle of the wrong kind. Freeing a handle sets its tag to 0.
constexpr unsigned kEnvironmentTag = 0x44425845;  // "DBXE"
constexpr unsigned kConnectionTag = 0x44425843;   // "DBXC"
constexpr unsigned kStatementTag = 0x44425853;    // "DBXS"

}  // namespace

struct DBXStatement;

struct DBXEnvironment {
  unsigned tag = kEnvironmentTag;
  // Filled by DBXAllocConnect and emptied by DBXFreeConnect; DBXFreeEnv refuses to run while an
  // entry is left.
  std::set<DBXConnection*> connections;
};

struct DBXConnection {
  unsigned tag = kConnectionTag;
  DBXEnvironment* environment = nullptr;
  // Null until DBXConnect succeeds, and null again after a disconnect.
  std::unique_ptr<StoreConnection> store;
  bool autocommit = true;
  // Lets a rollback close the cursors and a disconnect finalize the compiled statements. Those not
  // dropped by then are deleted by DBXFreeConnect.
  std::set<DBXStatement*> statements;
  std::string error;
};

// Holds addresses, not values. The buffer and the length cell are read at each execution, so the
// caller must keep them alive and may change their contents between runs. A column size of 0 means
// no size check, and a null length cell means zero-terminated text.
struct ParameterBinding {
  int c_type = DBX_C_CHAR;
  int sql_type = DBX_SQL_VARCHAR;
  unsigned long column_size = 0;
  void* buffer = nullptr;
  long buffer_length = 0;
  long* length_cell = nullptr;
};

// The addresses each fetch writes to; they must stay valid until the column is bound again or
// unbound.
struct ColumnBinding {
  int c_type = DBX_C_CHAR;
  void* buffer = nullptr;
  long buffer_length = 0;
  long* indicator = nullptr;
};

struct DBXStatement {
  unsigned tag = kStatementTag;
  DBXConnection* connection = nullptr;
  lda::store::TranslatedStatement translated;
  SqliteStatement stmt;           // null until prepared in SQLite
  bool prepared = false;          // DBXPrepare succeeded
  bool cursor_open = false;       // a result set is open
  bool row_pending = false;       // the first row was stepped by execute
  // Both maps outlive a new prepare; only DBX_RESET_PARAMS and DBX_UNBIND empty them.
  std::map<int, ParameterBinding> parameters;
  std::map<int, ColumnBinding> columns;
  std::string error;
};

namespace {

// SQLite's code as a code of this interface.
int code_for_sqlite(int extended) {
  // The low byte of an extended code is the primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff is 5, SQLITE_BUSY.
  switch (extended & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return DBX_BUSY;
    case SQLITE_NOMEM:
      return DBX_NO_MEMORY;
    case SQLITE_CONSTRAINT:
      // The store's only CHECK constraints are the length checks of store_dialect.h.
      return extended == SQLITE_CONSTRAINT_CHECK ? DBX_DATA_TOO_LONG : DBX_ERROR;
    case SQLITE_TOOBIG:
      return DBX_DATA_TOO_LONG;
    default:
      return DBX_ERROR;
  }
}

bool valid(DBXEnvironment* env) { return env != nullptr && env->tag == kEnvironmentTag; }
bool valid(DBXConnection* conn) { return conn != nullptr && conn->tag == kConnectionTag; }
bool valid(DBXStatement* stmt) { return stmt != nullptr && stmt->tag == kStatementTag; }

// Keeps the text for DBXErrorText and hands the code back, so a caller can record and return in
// one statement.
int fail(std::string& error_cell, int code, const std::string& text) {
  error_cell = text;
  return code;
}

int fail_store(std::string& error_cell, const StoreError& e) {
  return fail(error_cell, code_for_sqlite(e.sqlite_code()), e.what());
}

int fail_sqlite(DBXStatement* s, int rc) {
  sqlite3* db = s->connection->store->db();
  int extended = sqlite3_extended_errcode(db);
  // The connection's extended code is used only when it belongs to this failure. With rc 19 and
  // extended 275, 275 & 0xff is 19, so 275 (SQLITE_CONSTRAINT_CHECK) is kept and becomes
  // DBX_DATA_TOO_LONG. On a mismatch rc itself is mapped.
  if ((extended & 0xff) != (rc & 0xff)) extended = rc;
  return fail(s->error, code_for_sqlite(extended), sqlite3_errmsg(db));
}

std::optional<int> fault(const char* call) {
  if (auto code = lda::store::injected_fault(call)) return static_cast<int>(*code);
  return std::nullopt;
}

// Null gives an empty string, and DBX_NTS or another negative length reads up to the zero byte.
// Otherwise exactly length bytes are taken and no terminator is needed.
std::string text_argument(const char* text, int length) {
  if (text == nullptr) return {};
  if (length == DBX_NTS || length < 0) return text;
  return std::string(text, static_cast<std::size_t>(length));
}

// Opens the transaction of a connection without automatic commit.
int begin_if_needed(DBXStatement* s) {
  DBXConnection* c = s->connection;
  // sqlite3_get_autocommit returns 0 inside a transaction, so BEGIN is sent once and later
  // statements join it until transact or disconnect ends it.
  if (c->autocommit || !sqlite3_get_autocommit(c->store->db())) return DBX_SUCCESS;
  int rc = sqlite3_exec(c->store->db(), "BEGIN", nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? DBX_SUCCESS : fail_sqlite(s, rc);
}

void close_cursor(DBXStatement* s) {
  // A reset ends the read but keeps the compiled form and its bindings, so the statement can be
  // executed again.
  if (s->stmt) sqlite3_reset(s->stmt.get());
  s->cursor_open = false;
  s->row_pending = false;
}

// Decides a statement of the kinds the store answers from its schema. Returns
// DBX_SUCCESS to go on and run it, or the code to answer instead.
int decide_from_schema(DBXStatement* s) {
  StoreConnection& store = *s->connection->store;
  const auto& t = s->translated;
  switch (t.kind) {
    case StatementKind::create_table:
      // Views are checked too, because SQLite keeps tables and views in one name space.
      if (store.object_exists("table", t.object) || store.object_exists("view", t.object)) {
        return fail(s->error, DBX_TABLE_EXISTS, "table " + t.object + " exists");
      }
      return DBX_SUCCESS;
    case StatementKind::create_index:
      if (store.object_exists("index", t.object)) {
        s->error = "index " + t.object + " exists";
        return DBX_INDEX_EXISTS;
      }
      return DBX_SUCCESS;
    case StatementKind::drop_index:
      if (!store.object_exists("index", t.object)) {
        return fail(s->error, DBX_INDEX_MISSING, "index " + t.object + " does not exist");
      }
      return DBX_SUCCESS;
    case StatementKind::add_primary_key:
    case StatementKind::drop_primary_key: {
      if (!store.object_exists("table", t.table)) {
        return fail(s->error, DBX_ERROR, "table " + t.table + " does not exist");
      }
      // A key of one integer column (INT, INTEGER, BIGINT) is the row's identity: there is
      // no index the store would drop, and adding it again finds it there.
      SqliteStatement info = store.prepare("SELECT count(*), coalesce(max(p.type), '') FROM "
                                           "pragma_table_info(?1, ?2) AS p WHERE p.pk > 0");
      sqlite3_bind_text(info.get(), 1, t.table.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(info.get(), 2, store.schema().c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(info.get()) != SQLITE_ROW) return fail_sqlite(s, SQLITE_ERROR);
      // The aggregate query gives a row even for a table without a key: 0 and an empty type. pk is
      // above 0 only for key columns, so the count is the width of the key, and with a width of 1
      // the max is that column's type.
      int key_columns = sqlite3_column_int(info.get(), 0);
      std::string key_type = lda::store::catalogue_type_name(
          reinterpret_cast<const char*>(sqlite3_column_text(info.get(), 1)));
      bool row_identifier = key_columns == 1 && (key_type == "INTEGER" || key_type == "BIGINT");
      // Both key kinds end in a code here and never reach SQLite; the branches only choose which
      // code describes the table's present state.
      if (t.kind == StatementKind::add_primary_key) {
        if (key_columns > 0) {
          return fail(s->error, DBX_PRIMARY_KEY_EXISTS, "table " + t.table + " has a primary key");
        }
        return fail(s->error, DBX_ERROR,
                    "the store cannot add a primary key to the existing table " + t.table);
      }
      if (key_columns == 0 || row_identifier) {
        return fail(s->error, DBX_PRIMARY_KEY_MISSING,
                    "table " + t.table + " has no primary key index to drop");
      }
      return fail(s->error, DBX_ERROR,
                  "the store cannot drop the primary key of table " + t.table);
    }
    case StatementKind::other:
      return DBX_SUCCESS;
  }
  return DBX_SUCCESS;
}

int prepare_in_sqlite(DBXStatement* s) {
  try {
    s->stmt = s->connection->store->prepare(s->translated.sql);
    return DBX_SUCCESS;
  } catch (const StoreError& e) {
    return fail_store(s->error, e);
  }
}

int bind_parameters(DBXStatement* s) {
  sqlite3_stmt* st = s->stmt.get();
  // This is the highest parameter number in the statement. As bindings outlive a prepare, one left
  // over from a statement with more parameters fails the check below.
  int count = sqlite3_bind_parameter_count(st);
  for (const auto& [number, p] : s->parameters) {
    if (number > count) {
      return fail(s->error, DBX_ERROR,
                  "parameter " + std::to_string(number) + " is not in the statement");
    }
    long length = p.length_cell ? *p.length_cell : static_cast<long>(DBX_NTS);
    int rc = SQLITE_OK;
    if (length == DBX_NULL_DATA) {
      rc = sqlite3_bind_null(st, number);
    } else if (p.c_type == DBX_C_LONG || p.c_type == DBX_C_SLONG) {
      // The buffer is a 32-bit integer whatever the width of the platform's long. memcpy is used
      // because the caller's address need not be aligned.
      std::int32_t value;
      std::memcpy(&value, p.buffer, sizeof value);
      rc = sqlite3_bind_int(st, number, value);
    } else {
      const char* text = static_cast<const char*>(p.buffer);
      std::size_t bytes;
      if (length == DBX_NTS) {
        // A given buffer length bounds the search for the terminator: a buffer of 8 bytes filled
        // without a zero byte binds all 8.
        bytes = p.buffer_length > 0 ? strnlen(text, static_cast<std::size_t>(p.buffer_length))
                                    : std::strlen(text);
      } else if (length >= 0) {
        bytes = static_cast<std::size_t>(length);
      } else {
        return fail(s->error, DBX_ERROR,
                    "parameter " + std::to_string(number) + " has a length that is not valid");
      }
      bool sized = p.sql_type == DBX_SQL_VARCHAR || p.sql_type == DBX_SQL_CHAR ||
                   p.sql_type == DBX_SQL_LONGVARCHAR;
      // Sizes count bytes, not characters: with a size of 5, a text of 6 bytes is refused before
      // SQLite sees it.
      if (sized && p.column_size > 0 && bytes > p.column_size) {
        return fail(s->error, DBX_DATA_TOO_LONG,
                    "parameter " + std::to_string(number) + " has " + std::to_string(bytes) +
                        " bytes, more than its size " + std::to_string(p.column_size));
      }
      if (bytes > INT_MAX) return fail(s->error, DBX_DATA_TOO_LONG, "parameter too long");
      // SQLITE_TRANSIENT makes SQLite copy the text. Later fetches step the statement after
      // DBXExecute has returned, when the caller may have reused the buffer.
      rc = sqlite3_bind_text(st, number, text, static_cast<int>(bytes), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return fail_sqlite(s, rc);
  }
  return DBX_SUCCESS;
}

int execute(DBXStatement* s) {
  if (!s->prepared) return fail(s->error, DBX_ERROR, "no statement is prepared");
  s->error.clear();
  // SQLite refuses new bindings on a statement that is still stepping, so the old cursor is reset
  // first.
  close_cursor(s);
  try {
    if (s->translated.kind != StatementKind::other) {
      int decided = decide_from_schema(s);
      if (decided != DBX_SUCCESS) return decided;
      // prepare leaves these kinds uncompiled, because SQLite already rejects an existing table or
      // a missing index while compiling. Checking the schema first, at each execution, gives the
      // caller the specific code instead.
      if (!s->stmt) {
        int rc = prepare_in_sqlite(s);
        if (rc != DBX_SUCCESS) return rc;
      }
    }
  } catch (const StoreError& e) {
    return fail_store(s->error, e);
  }
  // Runs after the schema decision, so a statement refused there opens no transaction.
  int rc = begin_if_needed(s);
  if (rc != DBX_SUCCESS) return rc;
  // Without this, a parameter whose binding was reset would run with the value of the previous
  // execution; now it is NULL.
  sqlite3_clear_bindings(s->stmt.get());
  rc = bind_parameters(s);
  if (rc != DBX_SUCCESS) return rc;

  int step = sqlite3_step(s->stmt.get());
  if (s->translated.kind != StatementKind::other) {
    // A schema change cannot be run twice from the same compiled form.
    s->stmt.reset();
  }
  // The first step has already produced a row, which is kept for the first fetch. With two rows,
  // execute steps to row 1, the first fetch delivers it, the second steps to row 2 and the third
  // answers DBX_NO_DATA.
  if (step == SQLITE_ROW) {
    s->cursor_open = true;
    s->row_pending = true;
    return DBX_SUCCESS;
  }
  if (step == SQLITE_DONE) {
    // A query without rows still opens a cursor, so that the first fetch answers DBX_NO_DATA. A
    // statement without result columns opens none, and a fetch after it is an error.
    s->cursor_open = s->stmt && sqlite3_column_count(s->stmt.get()) > 0;
    return DBX_SUCCESS;
  }
  int code = fail_sqlite(s, step);
  if (s->stmt) sqlite3_reset(s->stmt.get());
  return code;
}

int store_column(DBXStatement* s, int number, const ColumnBinding& c) {
  sqlite3_stmt* st = s->stmt.get();
  // Columns count from 1 in this interface and from 0 in SQLite.
  int index = number - 1;
  if (index >= sqlite3_column_count(st)) {
    return fail(s->error, DBX_ERROR, "column " + std::to_string(number) + " is not in the result");
  }
  // The type is read before any text access, since sqlite3_column_text may convert the value and
  // leave its type undefined.
  int type = sqlite3_column_type(st, index);
  if (type == SQLITE_NULL) {
    if (c.indicator == nullptr) {
      return fail(s->error, DBX_ERROR,
                  "column " + std::to_string(number) + " is NULL and has no indicator");
    }
    *c.indicator = DBX_NULL_DATA;
    return DBX_SUCCESS;
  }
  if (c.c_type == DBX_C_LONG || c.c_type == DBX_C_SLONG) {
    sqlite3_int64 value = 0;
    if (type == SQLITE_INTEGER) {
      value = sqlite3_column_int64(st, index);
    } else {
      const char* text = reinterpret_cast<const char*>(sqlite3_column_text(st, index));
      char* end = nullptr;
      errno = 0;
      // Text and floating-point columns pass when they denote a whole number: "42" and "42.0" give
      // 42, while "42.5", "42x" and empty text are refused.
      double number_value = std::strtod(text ? text : "", &end);
      if (text == nullptr || end == text || *end != '\0' || errno != 0 ||
          number_value != static_cast<double>(static_cast<sqlite3_int64>(number_value))) {
        return fail(s->error, DBX_ERROR,
                    "column " + std::to_string(number) + " is not an integer");
      }
      value = static_cast<sqlite3_int64>(number_value);
    }
    // The caller's cell has 32 bits: 2147483647 fits, 2147483648 is an error rather than a wrapped
    // value.
    if (value < INT32_MIN || value > INT32_MAX) {
      return fail(s->error, DBX_ERROR,
                  "column " + std::to_string(number) + " does not fit a 32-bit integer");
    }
    std::int32_t out = static_cast<std::int32_t>(value);
    std::memcpy(c.buffer, &out, sizeof out);
    if (c.indicator) *c.indicator = sizeof out;
    return DBX_SUCCESS;
  }
  const void* data = type == SQLITE_BLOB ? sqlite3_column_blob(st, index)
                                         : static_cast<const void*>(sqlite3_column_text(st, index));
  // Asked only after the text or blob call, because a conversion to text can change the byte
  // count.
  long bytes = sqlite3_column_bytes(st, index);
  // Set before the size check, so the caller learns the full length even when the answer is
  // DBX_DATA_TOO_LONG.
  if (c.indicator) *c.indicator = bytes;
  // One byte is for the terminator: a buffer of 5 takes "abcd" but not "abcde". A value too long
  // is refused whole and the buffer is left as it was, not filled with a cut-off copy.
  if (bytes + 1 > c.buffer_length) {
    return fail(s->error, DBX_DATA_TOO_LONG,
                "column " + std::to_string(number) + " has " + std::to_string(bytes) +
                    " bytes, more than its buffer of " + std::to_string(c.buffer_length) +
                    " holds");
  }
  // For a blob of no bytes SQLite returns a null pointer, which must not go to memcpy.
  if (bytes > 0) std::memcpy(c.buffer, data, static_cast<std::size_t>(bytes));
  static_cast<char*>(c.buffer)[bytes] = '\0';
  return DBX_SUCCESS;
}

int fetch(DBXStatement* s) {
  if (!s->cursor_open || !s->stmt) return fail(s->error, DBX_ERROR, "no cursor is open");
  s->error.clear();
  if (s->row_pending) {
    s->row_pending = false;
  } else {
    int step = sqlite3_step(s->stmt.get());
    if (step == SQLITE_DONE) {
      // Stepping a finished statement again would make SQLite start the query over. With the
      // cursor closed, another fetch fails with "no cursor is open" instead.
      s->cursor_open = false;
      return DBX_NO_DATA;
    }
    if (step != SQLITE_ROW) {
      s->cursor_open = false;
      return fail_sqlite(s, step);
    }
  }
  // Columns are filled in ascending number and the first failure stops the loop. The row counts as
  // read even then, so the next fetch moves on to the following one.
  for (const auto& [number, binding] : s->columns) {
    int rc = store_column(s, number, binding);
    if (rc != DBX_SUCCESS) return rc;
  }
  return DBX_SUCCESS;
}

int prepare(DBXStatement* s, const std::string& text) {
  s->error.clear();
  close_cursor(s);
  s->stmt.reset();
  // Cleared before the translation, so that a failure below leaves a statement execute refuses to
  // run, not the old one.
  s->prepared = false;
  s->translated = lda::store::translate_statement(text);
  if (s->translated.kind == StatementKind::other) {
    int rc = prepare_in_sqlite(s);
    if (rc != DBX_SUCCESS) return rc;
  }
  s->prepared = true;
  return DBX_SUCCESS;
}

int transact(DBXConnection* c, int type) {
  // A connection that is not open has nothing to end, so an environment-wide DBXTransact passes
  // over it with success.
  if (!c->store) return DBX_SUCCESS;
  sqlite3* db = c->store->db();
  if (type == DBX_ROLLBACK) {
    // A rollback closes the cursors of the connection even when no transaction is open; a commit
    // leaves them open.
    for (DBXStatement* s : c->statements) close_cursor(s);
  }
  if (sqlite3_get_autocommit(db)) return DBX_SUCCESS;
  int rc = sqlite3_exec(db, type == DBX_COMMIT ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    return fail(c->error, code_for_sqlite(sqlite3_extended_errcode(db)), sqlite3_errmsg(db));
  }
  return DBX_SUCCESS;
}

// Closes the connection's store; an open transaction is rolled back, never committed.
int disconnect(DBXConnection* hdbc) {
  if (!hdbc->store) return DBX_SUCCESS;
  int result = DBX_SUCCESS;
  // Compiled statements belong to the SQLite connection and must be finalized before it closes.
  // The handles themselves stay allocated until they are dropped or the connection is freed.
  for (DBXStatement* s : hdbc->statements) {
    close_cursor(s);
    s->stmt.reset();
    s->prepared = false;
  }
  if (!sqlite3_get_autocommit(hdbc->store->db())) {
    sqlite3_exec(hdbc->store->db(), "ROLLBACK", nullptr, nullptr, nullptr);
    hdbc->error = "the open transaction was rolled back";
    result = DBX_SUCCESS_WITH_INFO;
  }
  // Told while the store still exists, as the next line destroys it.
  lda::store::note_disconnected(hdbc->store.get());
  hdbc->store.reset();
  return result;
}

// Sets an error text where even that may fail for want of memory.
void note_error(std::string* error_cell, const char* text) noexcept {
  if (error_cell == nullptr) return;
  try {
    *error_cell = text;
  } catch (...) {
    // Clearing needs no memory, so this function can keep its noexcept promise when the copy
    // fails.
    error_cell->clear();
  }
}

// Runs the body and turns whatever escapes it into a code, so that nothing crosses the C
// boundary.
template <typename Body>
int guarded(std::string* error_cell, Body body) noexcept {
  try {
    return body();
  } catch (const StoreError& e) {
    note_error(error_cell, e.what());
    return code_for_sqlite(e.sqlite_code());
  } catch (const std::bad_alloc&) {
    // Caught ahead of std::exception, its base class, which would otherwise turn this into a plain
    // DBX_ERROR.
    note_error(error_cell, "out of memory");
    return DBX_NO_MEMORY;
  } catch (const std::exception& e) {
    note_error(error_cell, e.what());
    return DBX_ERROR;
  } catch (...) {
    note_error(error_cell, "an unexpected failure of the store");
    return DBX_ERROR;
  }
}

}  // namespace

extern "C" {

// Each export is one guarded body: handles are checked first, then an injected fault is
// answered, then the work is done.

int DBXAllocEnv(DBXHENV* henv) {
  return guarded(nullptr, [&] {
    // The casts give all returns of the lambda one type, as its deduced return type requires.
    if (henv == nullptr) return static_cast<int>(DBX_ERROR);
    if (auto code = fault("DBXAllocEnv")) return *code;
    *henv = new DBXEnvironment();
    return static_cast<int>(DBX_SUCCESS);
  });
}

int DBXAllocConnect(DBXHENV henv, DBXHDBC* hdbc) {
  return guarded(nullptr, [&] {
    if (!valid(henv)) return static_cast<int>(DBX_INVALID_HANDLE);
    if (hdbc == nullptr) return static_cast<int>(DBX_ERROR);
    if (auto code = fault("DBXAllocConnect")) return *code;
    // The unique_ptr owns the object until it is registered: if the insert throws, it is freed and
    // the caller's handle is not set.
    auto conn = std::make_unique<DBXConnection>();
    conn->environment = henv;
    henv->connections.insert(conn.get());
    *hdbc = conn.release();
    return static_cast<int>(DBX_SUCCESS);
  });
}

int DBXSetConnectOption(DBXHDBC hdbc, int option, unsigned long value) {
  // The check stands outside guarded because the error cell passed to it is a member of the
  // handle.
  if (!valid(hdbc)) return DBX_INVALID_HANDLE;
  return guarded(&hdbc->error, [&] {
    if (option != DBX_ATTR_AUTOCOMMIT) {
      return fail(hdbc->error, DBX_ERROR, "option " + std::to_string(option) + " is not known");
    }
    // Any value but DBX_AUTOCOMMIT_OFF means on. If the commit below fails, the option stays off.
    // Switching off sends nothing to SQLite; the next execution opens the transaction.
    bool on = value != DBX_AUTOCOMMIT_OFF;
    if (on && !hdbc->autocommit) {
      // As ODBC does: switching automatic commit on commits what is open.
      int rc = transact(hdbc, DBX_COMMIT);
      if (rc != DBX_SUCCESS) return rc;
    }
    hdbc->autocommit = on;
    return static_cast<int>(DBX_SUCCESS);
  });
}

int DBXConnect(DBXHDBC hdbc, const char* database, int database_length, const char* user,
               int user_length, const char* password, int password_length) {
  (void)password;
  (void)password_length;
  if (!valid(hdbc)) return DBX_INVALID_HANDLE;
  return guarded(&hdbc->error, [&]() -> int {
    if (hdbc->store) return fail(hdbc->error, DBX_ERROR, "the connection is already open");
    if (auto code = fault("DBXConnect")) {
      return fail(hdbc->error, *code, "the database manager refused the connection");
    }
    // Failures to open need codes of their own, so they are sorted here before guarded sees them.
    // What is rethrown gets the general mapping, such as DBX_BUSY for a locked store.
    try {
      hdbc->store = StoreConnection::open(lda::store::current_instance(),
                                          text_argument(database, database_length),
                                          text_argument(user, user_length));
    } catch (const lda::store::NoDatabaseError& e) {
      return fail(hdbc->error, DBX_DATABASE_NOT_FOUND, e.what());
    } catch (const StoreError& e) {
      // A missing instance directory is a manager that was never started; a store whose
      // files cannot be reached refuses the connection as that manager would.
      if ((e.sqlite_code() & 0xff) == SQLITE_CANTOPEN) {
        return fail(hdbc->error, DBX_CONNECTION_REFUSED, e.what());
      }
      throw;
    }
    lda::store::note_connected(hdbc->store.get());
    hdbc->error.clear();
    return static_cast<int>(DBX_SUCCESS);
  });
}

int DBXAllocStmt(DBXHDBC hdbc, DBXHSTMT* hstmt) {
  if (!valid(hdbc)) return DBX_INVALID_HANDLE;
  return guarded(&hdbc->error, [&] {
    if (hstmt == nullptr) return static_cast<int>(DBX_ERROR);
    if (!hdbc->store) return fail(hdbc->error, DBX_ERROR, "the connection is not open");
    if (auto code = fault("DBXAllocStmt")) return *code;
    auto s = std::make_unique<DBXStatement>();
    s->connection = hdbc;
    hdbc->statements.insert(s.get());
    *hstmt = s.release();
    return static_cast<int>(DBX_SUCCESS);
  });
}

int DBXPrepare(DBXHSTMT hstmt, const char* text, int text_length) {
  if (!valid(hstmt)) return DBX_INVALID_HANDLE;
  return guarded(&hstmt->error, [&] {
    if (text == nullptr) return fail(hstmt->error, DBX_ERROR, "no statement text");
    if (auto code = fault("DBXPrepare")) return *code;
    return prepare(hstmt, text_argument(text, text_length));
  });
}

int DBXBindParameter(DBXHSTMT hstmt, int number, int io_type, int c_type, int sql_type,
                     unsigned long column_size, int decimal_digits, void* buffer,
                     long buffer_length, long* length_cell, int reserved) {
  (void)decimal_digits;
  (void)reserved;
  if (!valid(hstmt)) return DBX_INVALID_HANDLE;
  return guarded(&hstmt->error, [&] {
    if (number < 1 || io_type != DBX_PARAM_INPUT || buffer == nullptr ||
        (c_type != DBX_C_CHAR && c_type != DBX_C_LONG && c_type != DBX_C_SLONG)) {
      return fail(hstmt->error, DBX_ERROR, "parameter binding is not valid");
    }
    hstmt->parameters[number] =
        ParameterBinding{c_type, sql_type, column_size, buffer, buffer_length, length_cell};
    return static_cast<int>(DBX_SUCCESS);
  });
}

int DBXBindCol(DBXHSTMT hstmt, int column, int c_type, void* buffer, long buffer_length,
               long* indicator, int reserved) {
  (void)reserved;
  if (!valid(hstmt)) return DBX_INVALID_HANDLE;
  return guarded(&hstmt->error, [&] {
    // A text column needs at least the one byte for its terminator. For an integer column the
    // length is not looked at, so the caller must provide 4 bytes.
    if (column < 1 || buffer == nullptr ||
        (c_type != DBX_C_CHAR && c_type != DBX_C_LONG && c_type != DBX_C_SLONG) ||
        (c_type == DBX_C_CHAR && buffer_length < 1)) {
      return fail(hstmt->error, DBX_ERROR, "column binding is not valid");
    }
    // The number is not compared with the result here, because columns may be bound before a
    // statement is prepared; store_column checks it at fetch.
    hstmt->columns[column] = ColumnBinding{c_type, buffer, buffer_length, indicator};
    return static_cast<int>(DBX_SUCCESS);
  });
}

int DBXExecute(DBXHSTMT hstmt, int reserved) {
  (void)reserved;
  if (!valid(hstmt)) return DBX_INVALID_HANDLE;
  return guarded(&hstmt->error, [&] {
    if (auto code = fault("DBXExecute")) return *code;
    return execute(hstmt);
  });
}

int DBXExecDirect(DBXHSTMT hstmt, const char* text, int text_length, int reserved) {
  (void)reserved;
  if (!valid(hstmt)) return DBX_INVALID_HANDLE;
  return guarded(&hstmt->error, [&] {
    if (text == nullptr) return fail(hstmt->error, DBX_ERROR, "no statement text");
    if (auto code = fault("DBXExecDirect")) return *code;
    // The same two steps as DBXPrepare and DBXExecute, so the statement stays prepared and
    // DBXExecute can run it again.
    int rc = prepare(hstmt, text_argument(text, text_length));
    return rc == DBX_SUCCESS ? execute(hstmt) : rc;
  });
}

int DBXFetch(DBXHSTMT hstmt, int reserved) {
  (void)reserved;
  if (!valid(hstmt)) return DBX_INVALID_HANDLE;
  return guarded(&hstmt->error, [&] {
    if (auto code = fault("DBXFetch")) return *code;
    return fetch(hstmt);
  });
}

int DBXFreeStmt(DBXHSTMT hstmt, int option) {
  if (!valid(hstmt)) return DBX_INVALID_HANDLE;
  return guarded(&hstmt->error, [&] {
    switch (option) {
      case DBX_CLOSE:
        // Only the cursor goes; the prepared statement and the bindings remain for another
        // DBXExecute.
        close_cursor(hstmt);
        return static_cast<int>(DBX_SUCCESS);
      case DBX_DROP:
        // The handle leaves the connection's set first, or a later disconnect would reach freed
        // memory. After the delete nothing may touch it, including the error cell that guarded was
        // given.
        hstmt->connection->statements.erase(hstmt);
        hstmt->tag = 0;
        delete hstmt;
        return static_cast<int>(DBX_SUCCESS);
      case DBX_UNBIND:
        hstmt->columns.clear();
        return static_cast<int>(DBX_SUCCESS);
      case DBX_RESET_PARAMS:
        hstmt->parameters.clear();
        return static_cast<int>(DBX_SUCCESS);
      default:
        return fail(hstmt->error, DBX_ERROR,
                    "free option " + std::to_string(option) + " unknown");
    }
  });
}

int DBXTransact(DBXHENV henv, DBXHDBC hdbc, int type) {
  if (type != DBX_COMMIT && type != DBX_ROLLBACK) return DBX_ERROR;
  // A given connection takes precedence and the environment is then ignored; only a null one ends
  // the transactions of all the environment's connections.
  if (hdbc != nullptr) {
    if (!valid(hdbc)) return DBX_INVALID_HANDLE;
    return guarded(&hdbc->error, [&] {
      if (auto code = fault("DBXTransact")) return *code;
      return transact(hdbc, type);
    });
  }
  if (!valid(henv)) return DBX_INVALID_HANDLE;
  return guarded(nullptr, [&] {
    if (auto code = fault("DBXTransact")) return *code;
    int result = DBX_SUCCESS;
    for (DBXConnection* c : henv->connections) {
      // Each connection has its own guard, so a failure in one does not keep the rest from
      // finishing. The last failing code is answered, and each text stays with its connection.
      int rc = guarded(&c->error, [&] { return transact(c, type); });
      if (rc != DBX_SUCCESS) result = rc;
    }
    return result;
  });
}

int DBXDisconnect(DBXHDBC hdbc) {
  if (!valid(hdbc)) return DBX_INVALID_HANDLE;
  return guarded(&hdbc->error, [&] { return disconnect(hdbc); });
}

int DBXFreeConnect(DBXHDBC hdbc) {
  if (!valid(hdbc)) return DBX_INVALID_HANDLE;
  // No error cell is passed, since the body deletes the handle that holds it.
  return guarded(nullptr, [&] {
    // The result is dropped: the note about a rolled back transaction would vanish with the handle
    // anyway.
    disconnect(hdbc);
    for (DBXStatement* s : hdbc->statements) {
      s->tag = 0;
      delete s;
    }
    hdbc->statements.clear();
    if (hdbc->environment) hdbc->environment->connections.erase(hdbc);
    hdbc->tag = 0;
    delete hdbc;
    return static_cast<int>(DBX_SUCCESS);
  });
}

int DBXFreeEnv(DBXHENV henv) {
  if (!valid(henv)) return DBX_INVALID_HANDLE;
  if (!henv->connections.empty()) return DBX_ERROR;  // connections first, as ODBC asks
  henv->tag = 0;
  delete henv;
  return DBX_SUCCESS;
}

const char* DBXErrorText(DBXHDBC hdbc, DBXHSTMT hstmt) {
  // The statement's text wins when both handles are given. The pointer belongs to the handle and
  // holds only until its error text changes or it is freed.
  if (valid(hstmt)) return hstmt->error.c_str();
  if (valid(hdbc)) return hdbc->error.c_str();
  return "";
}

// The numbers are LDAP result codes: 51 busy, 52 unavailable, 80 other, and 90 the client
// library's code for no memory. An existing index counts as success, while an existing table falls
// to 80.
int dbx_to_ldap(int code) {
  switch (code) {
    case DBX_SUCCESS:
    case DBX_SUCCESS_WITH_INFO:
    case DBX_INDEX_EXISTS:
    case DBX_NO_DATA:
      return 0;
    case DBX_BUSY:
      return 51;
    case DBX_CONNECTION_REFUSED:
      return 52;
    case DBX_NO_MEMORY:
      return 90;
    default:
      return 80;
  }
}

// Returns a command line in malloc memory that the caller releases with free, or null for an
// invalid instance name or when memory runs out.
char* get_fully_qualified_quarnstart(const char* instance) {
  if (instance == nullptr || !lda::store::valid_store_name(instance)) return nullptr;
  try {
    std::string program = lda::installation_home() + "/bin/quarnstart";
    // Quoted for the command processor: the home may hold blanks; the instance is
    // letters, digits and underscores only.
    std::string quoted = "'";
    // A single quote cannot be escaped inside single quotes, so each one closes the quoting, adds
    // an escaped quote and opens it again: /o'k becomes '/o'\''k'.
    for (char c : program) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "' ";
    quoted += instance;
    char* out = static_cast<char*>(std::malloc(quoted.size() + 1));
    if (out) std::memcpy(out, quoted.c_str(), quoted.size() + 1);
    return out;
  } catch (...) {
    return nullptr;
  }
}

}  // extern "C"
