// widcol's phases: the state table, the temporary table, the copies and the re-made table.
#include <signal.h>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "store_connection.h"
#include "store_fault.h"
#include "widcol.h"

namespace lda::widcol {

namespace {

// One statement handle of the connection, freed on every path.
class Statement {
 public:
  // On failure returns nothing, leaves the raw DBX code in rc and has already printed the message,
  // so callers only translate rc.
  static std::optional<Statement> open(DbParameterBlock& db, int& rc) {
    DBXHSTMT handle = nullptr;
    rc = DBXAllocStmt(db.connection, &handle);
    if (rc != DBX_SUCCESS) {
      widcol_output("DBXAllocStmt failed. DBX rc = %d\n", rc);
      return std::nullopt;
    }
    return Statement(handle);
  }
  // Emptying the source ensures that the handle is dropped once, by the object that now holds it.
  Statement(Statement&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Statement& operator=(Statement&&) = delete;
  ~Statement() {
    if (handle_ != nullptr) DBXFreeStmt(handle_, DBX_DROP);
  }
  DBXHSTMT get() const { return handle_; }

 private:
  explicit Statement(DBXHSTMT handle) : handle_(handle) {}
  DBXHSTMT handle_;
};

// Success with information counts as success, and so does the code -110; DBX_NO_DATA is tested
// separately where rows are fetched.
bool ok(int rc) { return rc == DBX_SUCCESS || rc == DBX_SUCCESS_WITH_INFO || rc == -110; }

// The attribute makes the compiler check the arguments against the pattern, which matters because
// most of the SQL is built here.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
  std::va_list args;
  va_start(args, pattern);
  // The measuring call uses up args, so the writing call needs a copy.
  std::va_list copy;
  va_copy(copy, args);
  // With no buffer vsnprintf only returns the length, without the terminator. The second call may
  // write one byte more, which falls on the string's own terminator. A negative result gives an
  // empty string.
  int size = std::vsnprintf(nullptr, 0, pattern, args);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  std::vsnprintf(out.data(), out.size() + 1, pattern, copy);
  va_end(copy);
  va_end(args);
  return out;
}

// Runs one statement without results; a result code.
int execute(DbParameterBlock& db, const std::string& sql) {
  int rc = 0;
  std::optional<Statement> stmt = Statement::open(db, rc);
  if (!stmt) return dbx_to_ldap(rc);
  rc = DBXExecDirect(stmt->get(), sql.c_str(), DBX_NTS, 1);
  if (ok(rc)) return 0;
  widcol_output("DBXExecDirect failed. DBX rc = %d\n", rc);
  return dbx_to_ldap(rc);
}

// The phase whose commit the fault "widcol.kill" interrupts (store_fault.h); 0 for none.
int kill_phase() {
  // Evaluated on the first call and kept, so the fault setting is looked up once per process.
  static const int phase = [] {
    std::optional<long> n = lda::store::injected_fault("widcol.kill");
    return n ? static_cast<int>(*n) : 0;
  }();
  return phase;
}

// Ends phase: everything it did commits at once, its state update included.
int commit_phase(DbParameterBlock& db, int phase) {
  // The signal comes before the commit, so the whole phase stays uncommitted and the state table
  // still names the phase before it.
  if (phase == kill_phase()) raise(SIGKILL);
  int rc = DBXTransact(db.environment, db.connection, DBX_COMMIT);
  if (ok(rc)) return 0;
  widcol_output("DBXTransact failed. DBX rc = %d\n", rc);
  return dbx_to_ldap(rc);
}

// kind 0 makes the state table and its row, and needs no layout; 1 makes the temporary table; any
// other kind makes the attribute table under table->name. The last two share one layout, which
// lets the rows be copied back unchanged.
int create_table(DbParameterBlock& db, const TableDescriptor* table, int kind, long new_length,
                 const std::string& attribute_table) {
  if (kind == 0) {
    int rc = execute(db, format("CREATE TABLE %s.%s (TBNAME VARCHAR(%d), NEW_LENGTH INTEGER, "
                                "STATE INTEGER, CREATE_TIME TIMESTAMP, MODIFY_TIME TIMESTAMP)",
                                db.user.c_str(), kStateTable, static_cast<int>(kMaxTableName)));
    if (rc != 0) return rc;
    // The row starts with state 1, so phase 1 is recorded by this insert and run_phase does not
    // update the state for it.
    return execute(db, format("INSERT INTO %s.%s (TBNAME, NEW_LENGTH, STATE, CREATE_TIME, "
                              "MODIFY_TIME ) VALUES ('%s', %ld, %d, CURRENT TIMESTAMP, "
                              "CURRENT TIMESTAMP)",
                              db.user.c_str(), kStateTable, attribute_table.c_str(), new_length,
                              1));
  }
  if (table == nullptr) {
    widcol_output(">>: newtb is NULL!\n");
    return 80;
  }
  const char* name = kind == 1 ? kTempTable : table->name.c_str();
  const TableDescriptor& t = *table;
  std::string sql;
  // Three columns are EID, the value and its reversed form. A fourth, the truncated value, stands
  // between these two, and bind_source, bind_destination and the SQL texts rely on that order.
  if (t.columns == 3) {
    sql = format("CREATE TABLE %s.%s (EID INTEGER NOT NULL, %s VARCHAR(%d) NOT NULL,%s "
                 "VARCHAR(%d) NOT NULL)",
                 db.user.c_str(), name, t.value.name.c_str(), t.value.length,
                 t.reversed.name.c_str(), t.reversed.length);
  } else if (t.columns == 4 && t.value.sql_type == DBX_SQL_VARCHAR) {
    sql = format("CREATE TABLE %s.%s (EID INTEGER NOT NULL, %s VARCHAR(%d) NOT NULL,%s "
                 "VARCHAR(%d) NOT NULL, %s VARCHAR(%d) NOT NULL)",
                 db.user.c_str(), name, t.value.name.c_str(), t.value.length,
                 t.truncated.name.c_str(), t.truncated.length, t.reversed.name.c_str(),
                 t.reversed.length);
  } else if (t.columns == 4) {
    // A LONG VARCHAR column is declared without a length, which is why this case has its own
    // pattern.
    sql = format("CREATE TABLE %s.%s (EID INTEGER NOT NULL, %s LONG VARCHAR NOT NULL,%s "
                 "VARCHAR(%d) NOT NULL, %s VARCHAR(%d) NOT NULL)",
                 db.user.c_str(), name, t.value.name.c_str(), t.truncated.name.c_str(),
                 t.truncated.length, t.reversed.name.c_str(), t.reversed.length);
  } else {
    widcol_output(">>: Invalid type!\n");
    return 80;
  }
  return execute(db, sql);
}

int drop_table(DbParameterBlock& db, const std::string& name) {
  return execute(db, format("DROP TABLE %s.%s", db.user.c_str(), name.c_str()));
}

// No WHERE is needed, because the state table holds a single row; read_state_row refuses other
// counts.
int update_state_table(DbParameterBlock& db, int phase) {
  return execute(db, format("UPDATE %s.%s SET (STATE, MODIFY_TIME) = (%d, CURRENT TIMESTAMP)",
                            db.user.c_str(), kStateTable, phase));
}

// ---- copying rows ------------------------------------------------------------------

// One row's buffers, sized for the destination's columns.
struct RowBuffers {
  // The same buffers are bound to the select and to the insert, so a fetched row is sent on
  // without copying. The vectors must not be resized once bound, because the statements keep their
  // addresses.
  std::int32_t eid = 0;
  std::vector<char> value, truncated, reversed;
  long value_length = 0, truncated_length = 0, reversed_length = 0, eid_length = 0;
  // Each buffer has one byte more than its column, for the terminator. The destination's lengths
  // are used because a value is never shorter there than in the source.
  explicit RowBuffers(const TableDescriptor& dest)
      : value(static_cast<std::size_t>(dest.value.length) + 1),
        truncated(static_cast<std::size_t>(kTruncatedLength) + 1),
        reversed(static_cast<std::size_t>(dest.reversed.length) + 1) {}
};

// Column numbers follow select_text. With three columns the reversed value is number 3; with four
// the truncated value takes 3 and the reversed value moves to 4.
int bind_source(DBXHSTMT stmt, const TableDescriptor& src, RowBuffers& row) {
  int rc = DBXBindCol(stmt, 1, DBX_C_LONG, &row.eid, 4, &row.eid_length, 1);
  if (ok(rc)) {
    rc = DBXBindCol(stmt, 2, DBX_C_CHAR, row.value.data(), static_cast<long>(row.value.size()),
                    &row.value_length, 1);
  }
  int next = 3;
  if (ok(rc) && src.columns == 4) {
    rc = DBXBindCol(stmt, next++, DBX_C_CHAR, row.truncated.data(),
                    static_cast<long>(row.truncated.size()), &row.truncated_length, 1);
  }
  if (ok(rc)) {
    rc = DBXBindCol(stmt, next, DBX_C_CHAR, row.reversed.data(),
                    static_cast<long>(row.reversed.size()), &row.reversed_length, 1);
  }
  return rc;
}

// Both the C type and the SQL type come from the column, so a value bound for a LONG VARCHAR
// column differs from a VARCHAR one only in its descriptor.
int bind_parameter(DBXHSTMT stmt, int number, const ColumnDescriptor& column,
                   std::vector<char>& buffer) {
  return DBXBindParameter(stmt, number, DBX_PARAM_INPUT, column.c_type, column.sql_type,
                          static_cast<unsigned long>(column.length), 0, buffer.data(),
                          static_cast<long>(buffer.size()), nullptr, 1);
}

// Numbers the parameters as insert_text writes its question marks, with the truncated value at 3
// only if the destination has four columns.
int bind_destination(DBXHSTMT stmt, const TableDescriptor& dest, RowBuffers& row) {
  int rc = DBXBindParameter(stmt, 1, DBX_PARAM_INPUT, DBX_C_LONG, DBX_SQL_INTEGER, 0, 0,
                            &row.eid, 4, nullptr, 1);
  if (ok(rc)) rc = bind_parameter(stmt, 2, dest.value, row.value);
  int next = 3;
  if (ok(rc) && dest.columns == 4) rc = bind_parameter(stmt, next++, dest.truncated, row.truncated);
  if (ok(rc)) rc = bind_parameter(stmt, next, dest.reversed, row.reversed);
  return rc;
}

// The column order must match bind_source, which binds by number and not by name.
std::string select_text(const DbParameterBlock& db, const TableDescriptor& src,
                        const std::string& name) {
  if (src.columns == 4) {
    return format("SELECT EID, %s, %s, %s FROM %s.%s", src.value.name.c_str(),
                  src.truncated.name.c_str(), src.reversed.name.c_str(), db.user.c_str(),
                  name.c_str());
  }
  return format("SELECT EID, %s, %s FROM %s.%s", src.value.name.c_str(),
                src.reversed.name.c_str(), db.user.c_str(), name.c_str());
}

// Only the row's values are parameters; the table and column names have to be part of the
// statement text.
std::string insert_text(const DbParameterBlock& db, const TableDescriptor& dest,
                        const std::string& name) {
  if (dest.columns == 4) {
    return format("INSERT INTO %s.%s (EID, %s, %s, %s) VALUES (?, ?, ?, ?)", db.user.c_str(),
                  name.c_str(), dest.value.name.c_str(), dest.truncated.name.c_str(),
                  dest.reversed.name.c_str());
  }
  return format("INSERT INTO %s.%s (EID, %s, %s) VALUES (?, ?, ?)", db.user.c_str(),
                name.c_str(), dest.value.name.c_str(), dest.reversed.name.c_str());
}

// Moves one row per round: the fetch fills the buffers, the insert sends them. Returns 0 at the
// end of the rows. Rows inserted before a failure stay uncommitted.
int copy_rows(DBXHSTMT select, DBXHSTMT insert, const TableDescriptor& dest,
              const TableDescriptor& src, RowBuffers& row) {
  // True only when the table gains the truncated column in this run. If the source already has
  // one, bind_source fetches it into the same buffer.
  bool make_truncated = dest.columns == 4 && src.columns != 4;
  for (;;) {
    int rc = DBXFetch(select, 1);
    if (rc == DBX_NO_DATA) return 0;
    if (!ok(rc)) {
      widcol_output("DBXFetch failed. DBX rc = %d\n", rc);
      return 80;
    }
    if (make_truncated) {
      // Shorter values are copied whole and longer ones cut at kTruncatedLength; the buffer has
      // one byte more, so the terminator fits in both cases.
      std::size_t n = std::min(std::strlen(row.value.data()), std::size_t{kTruncatedLength});
      std::memcpy(row.truncated.data(), row.value.data(), n);
      row.truncated[n] = '\0';
    }
    rc = DBXExecute(insert, 1);
    if (!ok(rc)) {
      widcol_output("DBXExecute failed. DBX rc = %d\n", rc);
      return dbx_to_ldap(rc);
    }
  }
}

// direction 0: the attribute table (src) into the temporary table (dest's layout);
// 1: the temporary table (src) back into the attribute table dest.
int copy_data(DbParameterBlock& db, const TableDescriptor& dest, const TableDescriptor& src,
              int direction) {
  // The bindings and SQL texts know only the layouts with three and four columns.
  if (dest.columns < 3 || dest.columns > 4 || src.columns < 3 || src.columns > 4) {
    widcol_output("Invlid parameter(colno)\n");
    return 80;
  }
  // The conditional produces a temporary string, and binding it to a const reference keeps it
  // alive until the function returns.
  const std::string& from = direction == 0 ? src.name : std::string(kTempTable);
  const std::string& into = direction == 0 ? std::string(kTempTable) : dest.name;
  int rc = 0;
  // Two statements are needed, because the select stays open while the insert runs for each of its
  // rows.
  std::optional<Statement> select = Statement::open(db, rc);
  if (!select) return dbx_to_ldap(rc);
  std::optional<Statement> insert = Statement::open(db, rc);
  if (!insert) return dbx_to_ldap(rc);
  RowBuffers row(dest);
  rc = DBXExecDirect(select->get(), select_text(db, src, from).c_str(), DBX_NTS, 1);
  if (ok(rc)) rc = bind_source(select->get(), src, row);
  // Prepared once and executed per row with whatever the bound buffers then hold.
  if (ok(rc)) rc = DBXPrepare(insert->get(), insert_text(db, dest, into).c_str(), DBX_NTS);
  if (ok(rc)) rc = bind_destination(insert->get(), dest, row);
  if (!ok(rc)) {
    widcol_output("DBXExecDirect failed. DBX rc = %d\n", rc);
    return dbx_to_ldap(rc);
  }
  return copy_rows(select->get(), insert->get(), dest, src, row);
}

// ---- queries -----------------------------------------------------------------------

// Runs a query whose rows are fetched into columns bound by bind; each row is handed to
// take. 0, or a result code.
template <typename Bind, typename Take>
int query(DbParameterBlock& db, const std::string& sql, Bind bind, Take take) {
  // bind returns a DBX code, take a result code. A nonzero result from take ends the query at once
  // and is returned as it is.
  int rc = 0;
  std::optional<Statement> stmt = Statement::open(db, rc);
  if (!stmt) return dbx_to_ldap(rc);
  rc = DBXExecDirect(stmt->get(), sql.c_str(), DBX_NTS, 1);
  if (ok(rc)) rc = bind(stmt->get());
  if (!ok(rc)) {
    widcol_output("DBXExecDirect failed. DBX rc = %d\n", rc);
    return dbx_to_ldap(rc);
  }
  while (ok(rc = DBXFetch(stmt->get(), 1))) {
    if (int result = take()) return result;
  }
  // The loop stops at the first fetch that is not a success; only the end of the rows is a normal
  // end.
  return rc == DBX_NO_DATA ? 0 : 80;
}

// Starts zeroed, so the texts are terminated even if no row is fetched.
struct StateRow {
  char table[kMaxTableName + 2] = {};
  std::int32_t new_length = 0;
  std::int32_t state = 0;
  char created[64] = {};
  char modified[64] = {};
  long indicators[5] = {};
};

// Accepts exactly one row. A second one makes the query return 80.
int read_state_row(DbParameterBlock& db, StateRow& row) {
  int rows = 0;
  int rc = query(
      db,
      format("SELECT TBNAME, NEW_LENGTH, STATE, CREATE_TIME, MODIFY_TIME FROM %s.%s",
             db.user.c_str(), kStateTable),
      [&](DBXHSTMT s) {
        int r = DBXBindCol(s, 1, DBX_C_CHAR, row.table, sizeof row.table, &row.indicators[0], 1);
        if (ok(r)) r = DBXBindCol(s, 2, DBX_C_LONG, &row.new_length, 4, &row.indicators[1], 1);
        if (ok(r)) r = DBXBindCol(s, 3, DBX_C_LONG, &row.state, 4, &row.indicators[2], 1);
        if (ok(r)) {
          r = DBXBindCol(s, 4, DBX_C_CHAR, row.created, sizeof row.created, &row.indicators[3], 1);
        }
        if (ok(r)) {
          r = DBXBindCol(s, 5, DBX_C_CHAR, row.modified, sizeof row.modified, &row.indicators[4],
                         1);
        }
        return r;
      },
      [&] { return ++rows > 1 ? 80 : 0; });
  // A query that succeeded without a row is caught here; the fields of row would still be zero.
  if (rc == 0 && rows != 1) {
    widcol_output(">>The state table %s holds %d rows instead of one.\n", kStateTable, rows);
    return 80;
  }
  return rc;
}

// Decides whether an interrupted run may go on: the table and the length must be those the earlier
// run recorded. phase is set only if both agree.
int retrieve_state_info(DbParameterBlock& db, const std::string& table, int new_length,
                        int& phase) {
  StateRow row;
  if (int rc = read_state_row(db, row)) return rc;
  widcol_output(">>The state info is:\n  Table %s created by %s.\n  New length = %ld\n  State = "
                "%d\n  Created  at %s\n  Modified at %s\n",
                row.table, db.user.c_str(), static_cast<long>(row.new_length), row.state,
                row.created, row.modified);
  // Case is ignored, so the spelling given on the command line does not matter.
  if (strcasecmp(row.table, table.c_str()) != 0) {
    widcol_output(">>Table name %s in the state table is different from the parameter input -t "
                  "%s. Pragram failed. ",
                  row.table, table.c_str());
    widcol_output("  Use -r yes to remove state table if you are not going to migrate %s.\n",
                  row.table);
    return 80;
  }
  // Compares the length after migrate_table has raised it. Two different requests above
  // kMaxVarcharLength therefore match, since both were recorded as kLongVarcharLength.
  if (row.new_length != new_length) {
    widcol_output(">>Table's new length  %d in the state table is  different from the parameter "
                  "input -l %d. Pragram failed\n",
                  row.new_length, new_length);
    return 80;
  }
  phase = row.state;
  return 0;
}

// ---- indexes -----------------------------------------------------------------------

// Keeps the attribute table's indexes beside the state, in the transaction of phase 2.
int save_indexes(DbParameterBlock& db, const std::string& table) {
  // Has to happen before phase 4, because the catalogue's index rows disappear when the table is
  // dropped.
  int rc = execute(db, format("CREATE TABLE %s.%s (INDNAME VARCHAR(128) NOT NULL, COLNAMES "
                              "VARCHAR(2000) NOT NULL)",
                              db.user.c_str(), kIndexTable));
  if (rc != 0) return rc;
  // The rows go from the catalogue straight into the table within the database, so nothing passes
  // through buffers here.
  return execute(db, format("INSERT INTO %s.%s (INDNAME, COLNAMES) SELECT INDNAME, COLNAMES "
                            "FROM SYSCAT.INDEXES WHERE TABSCHEMA = '%s' AND TABNAME = '%s'",
                            db.user.c_str(), kIndexTable, db.user.c_str(), table.c_str()));
}

// One index as restore_indexes needs it, with the columns in their order within the index.
struct SavedIndex {
  std::string name;
  std::vector<std::string> columns;
};

// Splits the catalogue's form, in which each name follows a sign: "+EID+NAME" gives EID and NAME.
// Text without a leading sign is taken as a name, and a sign with no name after it adds nothing.
std::vector<std::string> split_columns(const std::string& colnames) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < colnames.size()) {
    std::size_t start = colnames[pos] == '+' || colnames[pos] == '-' ? pos + 1 : pos;
    std::size_t end = colnames.find_first_of("+-", start);
    if (end == std::string::npos) end = colnames.size();
    if (end > start) out.push_back(colnames.substr(start, end - start));
    // end is always beyond the old pos, since a sign is skipped and a name has at least one
    // character, so the loop ends.
    pos = end;
  }
  return out;
}

int read_saved_indexes(DbParameterBlock& db, std::vector<SavedIndex>& out) {
  // Both buffers fit the columns made by save_indexes, VARCHAR(128) and VARCHAR(2000), plus a
  // terminator.
  char name[129] = {};
  char colnames[2001] = {};
  long lengths[2] = {};
  return query(
      db, format("SELECT INDNAME, COLNAMES FROM %s.%s", db.user.c_str(), kIndexTable),
      [&](DBXHSTMT s) {
        int r = DBXBindCol(s, 1, DBX_C_CHAR, name, sizeof name, &lengths[0], 1);
        if (ok(r)) r = DBXBindCol(s, 2, DBX_C_CHAR, colnames, sizeof colnames, &lengths[1], 1);
        return r;
      },
      [&] {
        // Copied row by row, because the next fetch overwrites the buffers.
        out.push_back({name, split_columns(colnames)});
        return 0;
      });
}

// The names go unquoted into CREATE INDEX, so only letters, digits and underscores are let
// through, and an empty name is refused.
bool plain_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// Gives the re-made table its indexes back; a column that became the "_T" reversed
// column is named so.
int restore_indexes(DbParameterBlock& db, const TableDescriptor& table) {
  std::vector<SavedIndex> saved;
  // All rows are read first, so the query's statement is closed before the first index is created.
  if (int rc = read_saved_indexes(db, saved)) return rc;
  for (SavedIndex& index : saved) {
    std::string columns;
    for (std::string& column : index.columns) {
      // If the reversed column was RNAME and is now RNAME_T, an index on RNAME is created on
      // RNAME_T. When the run did not rename the column, nothing matches and the names stay as
      // saved.
      if (column + "_T" == table.reversed.name) column = table.reversed.name;
      // Ending here with 80 leaves phase 5 uncommitted, the new table included, so it can be
      // repeated from the start.
      if (!plain_name(column)) return 80;
      columns += (columns.empty() ? "" : ", ") + column;
    }
    if (!plain_name(index.name) || columns.empty()) return 80;
    int rc = execute(db, format("CREATE INDEX %s ON %s (%s)", index.name.c_str(),
                                table.name.c_str(), columns.c_str()));
    if (rc != 0) return rc;
  }
  return 0;
}

// ---- the run -----------------------------------------------------------------------

struct Run {
  // A reference to the caller's block, so changes to its user name or handles are seen here; a Run
  // must not outlive it.
  DbParameterBlock& db;
  std::string table;
  int new_length;
  // Filled only when the run starts before phase 4, as later phases do not read the old table.
  TableDescriptor old_table;
  TableDescriptor new_table;
  // 0 stands for no stop.
  int stop_after;
};

// Reads the layout the run needs after the finished phase: 0 to go on, 99 nothing to do.
int describe(Run& run, int finished) {
  // After phase 6 only tables are dropped, and their names are enough.
  if (finished >= 6) return 0;
  if (finished >= 3) {
    // From phase 4 on the attribute table may be gone, so the new layout is read from the
    // temporary table. It then gets the attribute table's name, under which phase 5 creates it and
    // phase 6 fills it.
    int rc = get_table_info(run.db, kTempTable, run.new_table);
    run.new_table.name = run.table;
    return rc;
  }
  TableDescriptor& t = run.old_table;
  // Up to phase 2 the attribute table is unchanged, so an interrupted run computes the same new
  // layout again as the one its temporary table was made with.
  if (int rc = get_table_info(run.db, run.table, t)) return rc;
  const char* name = run.table.c_str();
  switch (t.columns) {
    // A table without rows in the catalogue leaves the count at 0.
    case 0:
      widcol_output(">>Table %s does not exist. No table migration will be performed!\n", name);
      return kNoSuchTable;
    case 1:
      widcol_output(">>Table %s has BINARY syntax. No table migration will be performed!\n", name);
      return 99;
    case 2:
      widcol_output(">>Table %s has  BOOLEAN/INTEGER/Generalized Time/UTC Time  syntax. No table "
                    "migration will be performed!\n",
                    name);
      return 99;
  }
  // The length can only grow. Both a longer and an equal column end with 99, before a state table
  // has been made.
  if (t.value.length > run.new_length) {
    widcol_output(">>Table %s has the longer length (%d) than the intended new length(%d). No "
                  "table migration will be performed!\n",
                  name, t.value.length, run.new_length);
    return 99;
  }
  if (t.value.length == run.new_length) {
    widcol_output(">>Table %s has the same length (%d) as the intended new length(%d). No table "
                  "migration is needed!\n",
                  name, t.value.length, run.new_length);
    return 99;
  }
  // Copied before it is adjusted, since phase 3 selects with the old layout and inserts with the
  // new one.
  run.new_table = t;
  return adjust_length(run.new_table, run.new_length);
}

// The work of one phase, without its commit.
int phase_work(Run& run, int phase) {
  DbParameterBlock& db = run.db;
  switch (phase) {
    case 1:
      return create_table(db, nullptr, 0, run.new_length, run.table);
    case 2: {
      int rc = create_table(db, &run.new_table, 1, run.new_length, run.table);
      // The saved indexes belong to the same transaction as the temporary table, so either both
      // exist or neither.
      return rc != 0 ? rc : save_indexes(db, run.table);
    }
    case 3:
      return copy_data(db, run.new_table, run.old_table, 0);
    case 4:
      // The old table may go only because the commit of phase 3 has secured its rows in the
      // temporary table.
      return drop_table(db, run.table);
    case 5: {
      int rc = create_table(db, &run.new_table, 2, run.new_length, run.table);
      return rc != 0 ? rc : restore_indexes(db, run.new_table);
    }
    case 6:
      // The layout serves as source and destination, since both tables have the same columns;
      // direction 1 makes copy_data read from the temporary table.
      return copy_data(db, run.new_table, run.new_table, 1);
    case 7:
      return drop_table(db, kTempTable);
    // Phase 8. Both drops share one commit, so the state row lasts until everything else is gone.
    default: {
      int rc = drop_table(db, kIndexTable);
      return rc != 0 ? rc : drop_table(db, kStateTable);
    }
  }
}

void phase_start_line(const Run& run, int phase) {
  switch (phase) {
    case 1: widcol_output(">>Phase 1: Create the state table\n"); break;
    case 2: widcol_output(">>Phase 2: Create the temporary table\n"); break;
    case 3:
      widcol_output(">>Phase 3: Copy data in the %s to the temporary table\n", run.table.c_str());
      break;
    case 4: widcol_output(">>Phase 4: Drop the old table %s\n", run.table.c_str()); break;
    case 5: widcol_output(">>Phase 5: create the new table\n"); break;
    case 6: widcol_output(">>Phase 6: Copy data to the new table\n"); break;
    case 7: widcol_output(">>Phase 7: Drop the tmp table %s\n", kTempTable); break;
    default: widcol_output(">>Phase 8: Drop the state table %s\n", kStateTable); break;
  }
}

// The order is work, state update, commit. A failure in any of them returns before the commit, so
// the state table never claims a phase whose work was not kept.
int run_phase(Run& run, int phase) {
  phase_start_line(run, phase);
  int rc = phase_work(run, phase);
  // Phases 2 to 6 record their own number. Phase 7 records 8, phase 1 has written its state with
  // the row, and phase 8 has just dropped the table.
  if (rc == 0 && phase >= 2 && phase <= 7) rc = update_state_table(run.db, phase == 7 ? 8 : phase);
  if (rc == 0) rc = commit_phase(run.db, phase);
  if (rc != 0) return rc;
  widcol_output(phase <= 2 ? ">>Phase %d ended\n" : ">>Phase %d ended.\n", phase);
  return 0;
}

// The finished phase from the state table (0 when there is none).
int finished_phase(Run& run, int& finished) {
  finished = 0;
  int exists = table_exists(run.db, kStateTable);
  const char* user = run.db.user.c_str();
  const char* database = run.db.database.c_str();
  if (exists == -1) {
    widcol_output(">>More than one table %s created by %s in database %s exist\n", kStateTable,
                  user, database);
    return 80;
  }
  // 0 means there is no state table and the run starts from the beginning; other values are codes
  // from the query.
  if (exists != 1) return exists;
  widcol_output(">>The state table %s created by %s in database %s exists. The widcol didn't  "
                "finish successfully during the last run!. The recovery will be attemped!\n",
                kStateTable, user, database);
  return retrieve_state_info(run.db, run.table, run.new_length, finished);
}

// A table that does not exist gives the count 0 and still returns 0, which remove_leftovers uses
// to tell that the table is gone.
int column_count(DbParameterBlock& db, const std::string& table, int& count) {
  TableDescriptor t;
  int rc = get_table_info(db, table, t);
  count = t.columns;
  return rc;
}

}  // namespace

// Reads STOP_AT as a whole number from 2 to 7. "5" gives 5, while "5x", "1", "8" and an empty text
// give 0, which means no stop.
int stop_at_phase() {
  const char* text = std::getenv("STOP_AT");
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  long n = std::strtol(text, &end, 10);
  return *end == '\0' && n >= 2 && n <= 7 ? static_cast<int>(n) : 0;
}

// Changes the layout in place for the longer value; returns 80 and changes nothing if the new
// length is not greater.
int adjust_length(TableDescriptor& table, int new_length) {
  int current = table.value.length;
  if (current >= new_length) return 80;
  // Below this limit the reversed column holds the full value, so both columns grow together and
  // the table keeps three columns.
  if (new_length <= kTruncatedLength) {
    table.value.length = new_length;
    table.reversed.length = new_length;
    return 0;
  }
  // The value crosses the limit in this run. With NAME and RNAME the table gets EID, NAME, NAME_T
  // and RNAME_T, so three columns become four. A value already above the limit has its truncated
  // column, and only its own length changes.
  if (current <= kTruncatedLength) {
    table.truncated = {table.value.name + "_T", "VARCHAR", kTruncatedLength, DBX_C_CHAR,
                       DBX_SQL_VARCHAR};
    table.reversed.name += "_T";
    table.reversed.length = kTruncatedLength;
    table.columns += 1;
  }
  if (new_length <= kMaxVarcharLength) {
    table.value.length = new_length;
  } else {
    // The whole descriptor is replaced, because create_table and bind_parameter choose by its SQL
    // type, not only by its length.
    table.value = {table.value.name, "LONG VARCHAR", kLongVarcharLength, DBX_C_CHAR,
                   DBX_SQL_LONGVARCHAR};
  }
  return 0;
}

// Reads the layout from the catalogue. A table that does not exist is no error: the result is 0
// and out.columns stays 0.
int get_table_info(DbParameterBlock& db, const std::string& table, TableDescriptor& out) {
  // Cleared first, so nothing of an earlier layout remains in the caller's object.
  out = TableDescriptor{};
  out.name = table;
  char name[129] = {};
  char type[33] = {};
  std::int32_t length = 0;
  long lengths[3] = {};
  int row = 0;
  // Ordered by column number, because the rows are told apart by position and not by name.
  return query(
      db,
      format("SELECT COLNAME, TYPENAME, LENGTH FROM SYSCAT.COLUMNS WHERE TABSCHEMA = '%s' AND "
             "TABNAME = '%s' ORDER BY COLNO",
             db.user.c_str(), table.c_str()),
      [&](DBXHSTMT s) {
        int r = DBXBindCol(s, 1, DBX_C_CHAR, name, sizeof name, &lengths[0], 1);
        if (ok(r)) r = DBXBindCol(s, 2, DBX_C_CHAR, type, sizeof type, &lengths[1], 1);
        if (ok(r)) r = DBXBindCol(s, 3, DBX_C_LONG, &length, 4, &lengths[2], 1);
        return r;
      },
      [&] {
        // Counts every column, the first included, although EID itself is not described further.
        out.columns = ++row;
        bool is_long = std::strcmp(type, "LONG VARCHAR") == 0;
        ColumnDescriptor column{name, type, length, DBX_C_CHAR,
                                is_long ? DBX_SQL_LONGVARCHAR : DBX_SQL_VARCHAR};
        if (row == 2) {
          if (!is_long && std::strcmp(type, "VARCHAR") != 0) return 80;
          out.value = column;
        } else if (row == 3 && out.value.length > kTruncatedLength) {
          out.truncated = column;
        } else if (row >= 3) {
          out.reversed = column;
        }
        return 0;
      });
}

// Returns 1 or 0 for found or not, -1 for more than one row, or the query's result code. The name
// is compared as given, so databases_holding upper-cases it first.
int table_exists(DbParameterBlock& db, const std::string& name) {
  char found[129] = {};
  long length = 0;
  int count = 0;
  int rc = query(
      db,
      format("SELECT NAME FROM SYSZORVEX.SYSTABLES WHERE NAME = '%s' AND CREATOR = '%s'",
             name.c_str(), db.user.c_str()),
      [&](DBXHSTMT s) { return DBXBindCol(s, 1, DBX_C_CHAR, found, sizeof found, &length, 1); },
      [&] {
        ++count;
        return 0;
      });
  if (rc != 0) return rc;
  return count > 1 ? -1 : count;
}

// Finds where an earlier run stopped, reads the layout and runs the remaining phases, each in its
// own transaction. Returns 0, or the first nonzero result, such as 99 when there is nothing to do.
int migrate_table(MigrationContext& context, const std::string& table, int new_length) {
  DbParameterBlock& db = context.db;
  Run run{db, lda::store::upper_case(table), new_length, {}, {}, stop_at_phase()};
  // Run holds a reference to db, so the upper-cased name also applies to the Run made just before.
  db.user = lda::store::upper_case(db.user);
  if (new_length > kLongVarcharLength) {
    widcol_output(">>The intended new length %d is longer than %d. No table migration will be "
                  "performed!\n",
                  new_length, kLongVarcharLength);
    return 80;
  }
  if (new_length > kMaxVarcharLength) {
    widcol_output(">>The length %d is > %d and  a LONG VARCHAR column will be used. The new "
                  "length is set to LONG VARCHAR default length %d.\n",
                  new_length, kMaxVarcharLength, kLongVarcharLength);
    // Must precede finished_phase, which compares this length with the recorded one.
    run.new_length = kLongVarcharLength;
  }
  int finished = 0;
  if (int rc = finished_phase(run, finished)) return rc;
  // Set before the first phase and again after each commit, so the caller knows how far the work
  // got even after a failure.
  context.finished_phase = finished;
  if (int rc = describe(run, finished)) return rc;
  // With 3 recorded, phases 4 to 8 run. A recorded 8 means that phase 7 is committed and only
  // phase 8 is left, so it must not be stepped over.
  for (int phase = finished == 8 ? 8 : finished + 1; phase <= 8; ++phase) {
    if (int rc = run_phase(run, phase)) return rc;
    context.finished_phase = phase;
    // A wanted stop is a success. The state table remains, so after a stop at 3 the next run goes
    // on with phase 4.
    if (phase == run.stop_after) return 0;
  }
  return 0;
}

// Drops what an interrupted run left behind, unless the temporary table holds the only copy of the
// rows.
int remove_leftovers(DbParameterBlock& db, const std::string& table) {
  int state = table_exists(db, kStateTable);
  int temp = table_exists(db, kTempTable);
  int index = table_exists(db, kIndexTable);
  for (int rc : {state, temp, index}) {
    // 0 and 1 are answers from table_exists; the other values are failures, and nothing has been
    // dropped yet.
    if (rc == -1 || rc > 1) return rc;
  }
  std::string attribute = lda::store::upper_case(table);
  int phase = 0;
  if (state == 1) {
    StateRow row;
    if (int rc = read_state_row(db, row)) return rc;
    // The recorded name takes the place of the parameter, because the leftovers belong to the
    // table they were made for.
    attribute = lda::store::upper_case(row.table);
    phase = row.state;
  }
  int columns = 0;
  if (int rc = column_count(db, attribute, columns)) return rc;
  // After phase 4 the attribute table is gone, and after phase 5 it exists but is empty, so the
  // rows are only in the temporary table. With state 3 the old table is still whole, and with 6
  // the new one is filled. The last test covers a missing attribute table whatever the state says.
  if (phase == 4 || phase == 5 || (temp == 1 && columns == 0)) {
    widcol_output(">>The table %s is gone and %s holds the only copy of its rows (state %d): "
                  "nothing is removed, the interrupted run goes on.\n",
                  attribute.c_str(), kTempTable, phase);
    return 0;
  }
  const std::pair<int, const char*> drops[] = {
      {state, kStateTable}, {index, kIndexTable}, {temp, kTempTable}};
  for (const auto& [exists, name] : drops) {
    if (exists != 1) continue;
    // Returning here leaves the earlier drops uncommitted, since the three share the commit below.
    if (int rc = drop_table(db, name)) return rc;
  }
  int rc = DBXTransact(db.environment, db.connection, DBX_COMMIT);
  return ok(rc) ? 0 : dbx_to_ldap(rc);
}

}  // namespace lda::widcol
