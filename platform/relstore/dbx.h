/* relstore's statement interface: a call set in the manner of ODBC over the store (an
 * SQLite database file per database, store_connection.h says where).
 *
 * Every call returns a code. -100, -101 and -110 are successes, -102 means no (more)
 * rows, anything else is a failure; dbx_to_ldap turns a code into an LDAP result code.
 *
 * Bindings work as ODBC's do: DBXBindParameter and DBXBindCol only remember the caller's
 * buffers; parameters are read from them when the statement is executed, and columns are
 * written to them by each fetch. A text that does not fit is never cut: a parameter longer
 * than its column size, a fetched value (with its terminating NUL) longer than its column
 * buffer, and a stored value longer than its column's declared length all fail with
 * DBX_DATA_TOO_LONG.
 *
 * Transactions: a connection commits every statement by itself until automatic commit is
 * switched off (DBXSetConnectOption(hdbc, DBX_ATTR_AUTOCOMMIT, DBX_AUTOCOMMIT_OFF)); then
 * the first statement opens a transaction that DBXTransact commits or rolls back.
 *
 * The store has no users: DBXConnect's user names the schema (every table of a database
 * is "USER.TABLE"), its password is not checked. Handles are not shared between threads.
 */
#ifndef LDA_RELSTORE_DBX_H
#define LDA_RELSTORE_DBX_H

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
enum {
  DBX_SUCCESS = -100,
  DBX_SUCCESS_WITH_INFO = -101,
  DBX_NO_DATA = -102,           /* no (more) rows */
  DBX_ERROR = -103,             /* any other failure; DBXErrorText says what */
  DBX_INVALID_HANDLE = -104,
  DBX_DATA_TOO_LONG = -105,     /* a text does not fit (see above) */
  DBX_NO_MEMORY = -106,
  DBX_BUSY = -107,              /* another connection holds the lock (after a wait) */
  DBX_TABLE_EXISTS = -109,      /* CREATE TABLE of a table that exists */
  DBX_INDEX_EXISTS = -110,      /* CREATE INDEX of an index that exists: a success */
  DBX_CONNECTION_REFUSED = -111,/* the database manager did not accept the connection */
  DBX_DATABASE_NOT_FOUND = -1013,/* connect: no database of that name in the instance */
  DBX_INDEX_MISSING = -113,     /* DROP INDEX of an index that does not exist */
  DBX_PRIMARY_KEY_EXISTS = -114,/* ALTER TABLE ... ADD PRIMARY KEY on a table that has one */
  DBX_PRIMARY_KEY_MISSING = -115/* ALTER TABLE ... DROP PRIMARY KEY: no key index to drop */
};

/* Lengths and indicators. */
enum {
  DBX_NTS = -3,        /* the text is NUL-terminated */
  DBX_NULL_DATA = -1   /* the value is NULL */
};

/* C types of bound buffers. */
enum {
  DBX_C_CHAR = 1,      /* NUL-terminated text */
  DBX_C_LONG = 4,      /* 32-bit signed integer */
  DBX_C_SLONG = -16    /* 32-bit signed integer */
};

/* SQL types of parameters. */
enum {
  DBX_SQL_CHAR = 1,
  DBX_SQL_INTEGER = 4,
  DBX_SQL_VARCHAR = 12,
  DBX_SQL_LONGVARCHAR = -1
};

enum { DBX_PARAM_INPUT = 1 };

/* DBXFreeStmt options. */
enum { DBX_CLOSE = 0, DBX_DROP = 1, DBX_UNBIND = 2, DBX_RESET_PARAMS = 3 };

/* DBXTransact. */
enum { DBX_COMMIT = 0, DBX_ROLLBACK = 1 };

/* DBXSetConnectOption. */
enum { DBX_ATTR_AUTOCOMMIT = 102, DBX_AUTOCOMMIT_OFF = 0, DBX_AUTOCOMMIT_ON = 1 };

typedef struct DBXEnvironment* DBXHENV;
typedef struct DBXConnection* DBXHDBC;
typedef struct DBXStatement* DBXHSTMT;

/* The last argument of several calls ("1" in every caller) is kept for the callers'
 * sake; the store does nothing with it. */

int DBXAllocEnv(DBXHENV* henv);
int DBXAllocConnect(DBXHENV henv, DBXHDBC* hdbc);
int DBXSetConnectOption(DBXHDBC hdbc, int option, unsigned long value);

/* Connects to an existing database of the current instance (QUARNINSTANCE); a database is
 * made only by quarn_create_database (quarn.h). Lengths are byte counts or DBX_NTS. The
 * database and user names are letters, digits and underscores. DBX_CONNECTION_REFUSED
 * when the instance's database manager is not started (its directory is missing) or the
 * database file cannot be opened; DBX_DATABASE_NOT_FOUND, with a text that begins
 * "database not found", when the instance has no database of that name. */
int DBXConnect(DBXHDBC hdbc, const char* database, int database_length, const char* user,
               int user_length, const char* password, int password_length);

int DBXAllocStmt(DBXHDBC hdbc, DBXHSTMT* hstmt);

/* Prepares a statement (text_length: bytes or DBX_NTS). Catalogue views and the few
 * statements SQLite spells differently are translated (store_dialect.h); CREATE TABLE,
 * CREATE INDEX, DROP INDEX and the primary-key forms of ALTER TABLE are decided against
 * the schema when executed and answer DBX_TABLE_EXISTS, DBX_INDEX_EXISTS,
 * DBX_INDEX_MISSING, DBX_PRIMARY_KEY_EXISTS or DBX_PRIMARY_KEY_MISSING. Tables keep their
 * primary key for life: dropping a key of one INT, INTEGER or BIGINT column answers
 * DBX_PRIMARY_KEY_MISSING (it is the rows' identity, no index), dropping any other key
 * and adding one to a table without one fail with DBX_ERROR. */
int DBXPrepare(DBXHSTMT hstmt, const char* text, int text_length);

/* Binds parameter number (from 1) to buffer. io_type DBX_PARAM_INPUT; c_type DBX_C_CHAR,
 * DBX_C_LONG or DBX_C_SLONG; sql_type one of DBX_SQL_*; column_size the most bytes a text
 * may have (0: no limit); length_cell points at the byte length, DBX_NTS or DBX_NULL_DATA
 * (null: a NUL-terminated text, or an integer). */
int DBXBindParameter(DBXHSTMT hstmt, int number, int io_type, int c_type, int sql_type,
                     unsigned long column_size, int decimal_digits, void* buffer,
                     long buffer_length, long* length_cell, int reserved);

/* Binds result column number (from 1) to buffer. For DBX_C_CHAR buffer_length counts the
 * terminating NUL. After a fetch the indicator cell holds the value's byte length (4 for
 * an integer) or DBX_NULL_DATA; a NULL value without an indicator cell is a failure. */
int DBXBindCol(DBXHSTMT hstmt, int column, int c_type, void* buffer, long buffer_length,
               long* indicator, int reserved);

int DBXExecute(DBXHSTMT hstmt, int reserved);
int DBXExecDirect(DBXHSTMT hstmt, const char* text, int text_length, int reserved);

/* The next row into the bound columns; DBX_NO_DATA after the last. */
int DBXFetch(DBXHSTMT hstmt, int reserved);

/* option: DBX_CLOSE closes the cursor, DBX_DROP frees the statement, DBX_UNBIND forgets
 * the column bindings, DBX_RESET_PARAMS the parameter bindings. */
int DBXFreeStmt(DBXHSTMT hstmt, int option);

/* Commits (DBX_COMMIT) or rolls back (DBX_ROLLBACK) the connection's transaction, or those
 * of every connection of the environment when hdbc is null. Open cursors stay usable
 * after a commit and are closed by a rollback. */
int DBXTransact(DBXHENV henv, DBXHDBC hdbc, int type);

/* Disconnecting with an open transaction rolls it back and answers
 * DBX_SUCCESS_WITH_INFO; nothing is ever committed implicitly. */
int DBXDisconnect(DBXHDBC hdbc);
/* Frees the connection with its statements, disconnecting first when needed. */
int DBXFreeConnect(DBXHDBC hdbc);
/* Fails (DBX_ERROR) while connections of the environment remain. */
int DBXFreeEnv(DBXHENV henv);

/* The text of the latest failure of the statement (or, with a null statement, of the
 * connection); an empty text when there was none. Valid until the next call on it. */
const char* DBXErrorText(DBXHDBC hdbc, DBXHSTMT hstmt);

/* An LDAP result code for a code of this interface: 0 for the successes and DBX_NO_DATA,
 * 51 (busy) for DBX_BUSY, 52 (unavailable) for DBX_CONNECTION_REFUSED, 90 for
 * DBX_NO_MEMORY and 80 (other) for every other failure. */
int dbx_to_ldap(int code);

/* The command that starts the database manager of an instance (the program quarnstart of
 * the installation, with the instance as its argument), in a new buffer the caller frees
 * with free(); null when the instance name is not valid or memory runs out. quarnstart
 * exits 0 when it started the manager and 6 when it was already running. */
char* get_fully_qualified_quarnstart(const char* instance);

#ifdef __cplusplus
}
#endif

#endif
