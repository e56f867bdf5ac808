// widcol: widens the value column of one attribute table of the store.
//
// The store cannot alter a column in place, so the rows travel through the temporary
// table WIDCOL_TMP_0000 while the attribute table is dropped and made again with the new
// layout, in eight phases. The state table WIDCOL_STATE_0000 (one row: table, new length,
// last finished phase) lets the next run with the same table and length go on after an
// interruption; WIDCOL_INDEX_0000 keeps the names and columns of the table's indexes
// from phase 2 until phase 8, so that the re-made table gets them back.
//
// Each phase is one transaction: its statements and its state update commit together, so
// the recorded phase always tells which tables exist and what they hold. From the end of
// phase 4 until phase 6 has finished, WIDCOL_TMP_0000 holds the only copy of the rows;
// nothing here ever drops it then.
//
// Results are LDAP result codes: 0, 80 (other), 90 (no memory), or what dbx_to_ldap makes
// of a store failure; migrate_table also 99 (nothing to do) and kNoSuchTable (the table is
// not in the database); the program kStoreInUse when another program holds the database
// or a restore of the home is pending. Every ">>" line goes to
// standard error and to the error log (widcol_output). One connection per process, from
// one thread.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "dbx.h"
#include "store_lock.h"

namespace lda::widcol {

// Every writer of the store looks for the state table (store_lock.h) and refuses while it is there.
inline constexpr const char* kStateTable = lda::store::kWideningStateTable;
inline constexpr const char* kTempTable = "WIDCOL_TMP_0000";
inline constexpr const char* kIndexTable = "WIDCOL_INDEX_0000";

inline constexpr std::size_t kMaxDatabaseName = 32;
inline constexpr std::size_t kMaxUserId = 255;
inline constexpr std::size_t kMaxPassword = 255;
inline constexpr std::size_t kMaxTableName = 27;

inline constexpr int kTruncatedLength = 240;    // the truncated and the reversed column
inline constexpr int kMaxVarcharLength = 3516;  // above: LONG VARCHAR
inline constexpr int kLongVarcharLength = 32700;

struct DbParameterBlock {
  std::string database;  // at most kMaxDatabaseName characters
  std::string user;      // at most kMaxUserId; upper-cased by init_db; the tables' schema
  std::string password;  // decoded; at most kMaxPassword
  std::string instance;
  DBXHENV environment = nullptr;
  DBXHDBC connection = nullptr;
  bool connected = false;
};

// The store back ends a flat configuration file names: the directory's (the one that
// holds its suffixes) is the one widcol works on; the others are named when it lacks the
// table.
struct MigrationContext {
  DbParameterBlock db;
  std::vector<DbParameterBlock> other_databases;
  // The last phase of the widening that finished (the state table's record of it), as
  // migrate_table left it: 0 when none has, 8 once the widening is complete.
  int finished_phase = 0;
};

struct ColumnDescriptor {
  std::string name;
  std::string type_name;  // "VARCHAR" or "LONG VARCHAR"
  int length = 0;
  int c_type = DBX_C_CHAR;
  int sql_type = DBX_SQL_VARCHAR;
};

struct TableDescriptor {
  std::string name;
  int columns = 0;  // 0 no table, 1 EID only, 2 EID and value, 3 + reversed, 4 + truncated
  ColumnDescriptor value;
  ColumnDescriptor truncated;
  ColumnDescriptor reversed;
};

// Where the ">>" lines go besides standard error (null: nowhere else).
void set_widcol_log(std::FILE* log);
// printf-like: writes the text to standard error and to the error log.
void widcol_output(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- database access ---------------------------------------------------------------

// Reads databasename, dbuserid, dbuserpw (an encoded password; a clear one is taken as it
// stands) and dbinstance from a flat configuration file. Lines before the first "database"
// line are global; each "database" line begins a back end whose keywords stand after it (a
// keyword it lacks is the global one). widcol works on the back end that holds the
// directory's suffixes (one other than cn=changelog), the first such; without one, on the
// last back end that names a database, and without any, on the global keywords. The other
// back ends that name a database go to other_databases. 0; -3 the file cannot be opened;
// 1 a line with a keyword alone (message 11) or a value longer than its limit (never cut:
// a shortened name would name another database); 80 a keyword missing or an empty file;
// 90 a password that fails to decode, or no memory; a reader error.
int read_db_parameters(const std::string& path, MigrationContext& context);

// QUARNINSTANCE becomes the instance name: 0 or -1.
int set_quarninstance_env(const DbParameterBlock& db);

// Connects (automatic commit off). A database manager that refuses the connection is
// started once with the instance's start command (run without a shell; its exit code 6,
// running already, counts as success) and the connection is tried again.
int init_db(MigrationContext& context);

// Commits (rolls back when failed), disconnects and frees the handles.
int close_db(MigrationContext& context, bool failed);

// ---- phases ------------------------------------------------------------------------

inline constexpr int kNoSuchTable = 32;  // LDAP noSuchObject
inline constexpr int kStoreInUse = 51;   // LDAP busy: another program holds the database
int migrate_table(MigrationContext& context, const std::string& table, int new_length);

// The names of the databases of other_databases that hold the table (each asked on a
// connection of its own, the database manager not started); the one in use is not asked.
std::vector<std::string> databases_holding(const MigrationContext& context,
                                           const std::string& table);

// -r yes: removes the leftovers of an interrupted run (state, index and temporary table),
// unless the recorded phase is 4 or 5 or the attribute table is missing while the
// temporary table exists: then the temporary table holds the only copy of the rows and
// nothing is dropped. -1 when a table exists more than once.
int remove_leftovers(DbParameterBlock& db, const std::string& table);

// Makes the new layout for new_length (columns, names, lengths, types): 0, or 80 when the
// value column is not shorter than new_length.
int adjust_length(TableDescriptor& table, int new_length);

int get_table_info(DbParameterBlock& db, const std::string& table, TableDescriptor& out);

// 0 none, 1 one, -1 more than one, or a result code.
int table_exists(DbParameterBlock& db, const std::string& name);

// The phase after which the run stops when STOP_AT names one (2 to 7), else 0.
int stop_at_phase();

}  // namespace lda::widcol
