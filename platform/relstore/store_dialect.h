// The few places where the statements the tools send differ from what SQLite takes, and
// the statements whose outcome the store decides from its schema before SQLite sees them.
//
// The dialect table (applied outside quoted literals and quoted identifiers, without
// regard to case):
//   "FOR FETCH ONLY", "FOR READ ONLY"   dropped (SQLite's cursors are read-only anyway)
//   "CURRENT TIMESTAMP"                 CURRENT_TIMESTAMP
//   "SYSCAT.TABLES", "SYSCAT.COLUMNS", "SYSCAT.INDEXES", "SYSZORVEX.SYSTABLES"
//                                       the connection's catalogue views (store_connection.h)
// LIKE compares with regard to case on every connection (store_connection.cpp).
// CREATE TABLE also gains, for every VARCHAR(n), CHAR(n) and LONG VARCHAR column, a check
// that the value holds at most n bytes (32700 for LONG VARCHAR): SQLite itself does not
// enforce declared lengths.
#pragma once

#include <string>

namespace lda::store {

enum class StatementKind {
  other,
  create_table,      // object: the table
  create_index,      // object: the index, table: its table
  drop_index,        // object: the index
  add_primary_key,   // table: the table
  drop_primary_key,  // table: the table
};

struct TranslatedStatement {
  std::string sql;  // the text to give SQLite
  StatementKind kind = StatementKind::other;
  std::string object;
  std::string table;
};

TranslatedStatement translate_statement(const std::string& text);

// The name of the length check that CREATE TABLE adds for a column.
std::string length_check_name(const std::string& column);

}  // namespace lda::store
