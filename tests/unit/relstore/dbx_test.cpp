// The statement layer: codes, bindings, NULL indicators, refused truncation,
// transactions and the catalogue queries the tools make.
#include "dbx.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "quarn.h"
#include "store_connection.h"
#include "store_lock.h"
#include "store_test_home.h"

namespace {

// A connection to a database of the test home's instance, made first (when it does not
// exist yet) unless make is false.
class Connection {
 public:
  // Databases are created on request, and the connect code is stored rather than asserted, so a
  // test can build a Connection it expects to be refused.
  explicit Connection(const char* database = "ldapdb", const char* user = "ldapuser",
                      bool make = true) {
    if (make) {
      quarn_status status{};
      // The result is ignored on purpose: a second Connection to the same database gets
      // QUARN_DATABASE_EXISTS here and goes on to connect, as the writer and reader of the
      // transaction test do.
      quarn_create_database(database, &status);
    }
    EXPECT_EQ(DBXAllocEnv(&env), DBX_SUCCESS);
    EXPECT_EQ(DBXAllocConnect(env, &dbc), DBX_SUCCESS);
    connect_code = DBXConnect(dbc, database, DBX_NTS, user, DBX_NTS, "secret", DBX_NTS);
  }
  // Handles are given up in the reverse order of their allocation. This also runs after a refused
  // connect or after a test has disconnected by itself, so the codes are not checked.
  ~Connection() {
    DBXDisconnect(dbc);
    DBXFreeConnect(dbc);
    DBXFreeEnv(env);
  }
  // Runs one statement on a handle of its own and gives its code, or -1 when no handle could be
  // allocated, in which case last_error keeps its former text.
  int exec(const std::string& sql) {
    DBXHSTMT stmt = nullptr;
    if (DBXAllocStmt(dbc, &stmt) != DBX_SUCCESS) return -1;
    int rc = DBXExecDirect(stmt, sql.c_str(), DBX_NTS, 1);
    // The text has to be copied before the statement is dropped, since it is asked for through
    // that handle. It is replaced after a success too.
    last_error = DBXErrorText(dbc, stmt);
    DBXFreeStmt(stmt, DBX_DROP);
    return rc;
  }
  // Every row of a query, its columns fetched as texts of at most 255 bytes ("NULL" for
  // NULL).
  std::vector<std::vector<std::string>> rows(const std::string& sql, int columns) {
    std::vector<std::vector<std::string>> out;
    DBXHSTMT stmt = nullptr;
    EXPECT_EQ(DBXAllocStmt(dbc, &stmt), DBX_SUCCESS);
    // The addresses of these buffers and indicators are bound below and written at each fetch, so
    // neither vector may grow or move until the statement is dropped. 256 bytes leave room for 255
    // and the NUL.
    std::vector<std::vector<char>> buffers(columns, std::vector<char>(256));
    std::vector<long> indicators(columns);
    for (int i = 0; i < columns; ++i) {
      // Columns are bound counting from 1, the vectors from 0.
      EXPECT_EQ(DBXBindCol(stmt, i + 1, DBX_C_CHAR, buffers[i].data(), 256, &indicators[i], 1),
                DBX_SUCCESS);
    }
    int rc = DBXExecDirect(stmt, sql.c_str(), DBX_NTS, 1);
    EXPECT_EQ(rc, DBX_SUCCESS) << sql << ": " << DBXErrorText(dbc, stmt);
    // Any code but DBX_SUCCESS ends the loop. The check after it tells the normal end,
    // DBX_NO_DATA, from a fetch that failed half way, for instance on a text too long for its
    // buffer.
    while ((rc = DBXFetch(stmt, 1)) == DBX_SUCCESS) {
      std::vector<std::string> row;
      for (int i = 0; i < columns; ++i) {
        // The indicator decides first, because the buffer of a NULL column holds no value for this
        // row. A stored text 'NULL' would look the same in the result.
        row.push_back(indicators[i] == DBX_NULL_DATA ? "NULL" : buffers[i].data());
      }
      out.push_back(row);
    }
    EXPECT_EQ(rc, DBX_NO_DATA) << DBXErrorText(dbc, stmt);
    DBXFreeStmt(stmt, DBX_DROP);
    return out;
  }
  std::string scalar(const std::string& sql) {
    auto r = rows(sql, 1);
    return r.empty() ? "<none>" : r[0][0];
  }

  DBXHENV env = nullptr;
  DBXHDBC dbc = nullptr;
  int connect_code = 0;
  // Set by exec alone; rows and scalar report their errors through the test's own expectations.
  std::string last_error;
};

class DbxTest : public ::testing::Test {
 protected:
  // A member of the fixture outlives the connections, which are locals of the test bodies. Each
  // test gets a fresh fixture, which is why so many of them can create a table T in ldapdb.
  StoreTestHome home;
};

// The cases run in order on one connection and build on each other: the second CREATE INDEX fails
// only because the first worked, and the duplicate key needs the row with EID 1. Moving or
// removing a case can change the codes after it. The text of five two-byte characters is ten
// bytes, hence too long for VARCHAR(8).
TEST_F(DbxTest, StatementCodes) {
  Connection c;
  ASSERT_EQ(c.connect_code, DBX_SUCCESS);
  struct Case {
    const char* sql;
    int code;
    const char* intent;
  } cases[] = {
      {"CREATE TABLE LDAPUSER.LDAP_ENTRY (EID INTEGER NOT NULL PRIMARY KEY, DN_TRUNC "
       "VARCHAR(8) NOT NULL, DN LONG VARCHAR)",
       DBX_SUCCESS, "qualified by the user, LONG VARCHAR as a type"},
      {"create table ldap_entry (A INTEGER)", DBX_TABLE_EXISTS, "exists, whatever the case"},
      {"CREATE TABLE NOKEY (A INTEGER, B VARCHAR(10))", DBX_SUCCESS, "second table"},
      {"CREATE INDEX LDAP_ENTRY_TRUNC ON LDAP_ENTRY (DN_TRUNC, EID)", DBX_SUCCESS, "new index"},
      {"CREATE INDEX LDAP_ENTRY_TRUNC ON LDAP_ENTRY (DN_TRUNC)", DBX_INDEX_EXISTS,
       "index exists: the one use of -110"},
      {"DROP INDEX LDAP_ENTRY_TRUNC", DBX_SUCCESS, "drop it"},
      {"DROP INDEX LDAP_ENTRY_TRUNC", DBX_INDEX_MISSING, "gone"},
      {"ALTER TABLE LDAP_ENTRY DROP PRIMARY KEY", DBX_PRIMARY_KEY_MISSING,
       "the row identifier has no index to drop"},
      {"ALTER TABLE LDAP_ENTRY ADD PRIMARY KEY(EID)", DBX_PRIMARY_KEY_EXISTS, "key exists"},
      {"ALTER TABLE NOKEY ADD PRIMARY KEY (A)", DBX_ERROR, "cannot be added afterwards"},
      {"ALTER TABLE MISSING DROP PRIMARY KEY", DBX_ERROR, "no such table"},
      {"CREATE TABLE KEYINT (EID INT NOT NULL PRIMARY KEY)", DBX_SUCCESS, "INT key"},
      {"ALTER TABLE KEYINT DROP PRIMARY KEY", DBX_PRIMARY_KEY_MISSING, "INT as INTEGER"},
      {"CREATE TABLE KEYBIG (EID bigint NOT NULL, PRIMARY KEY (EID))", DBX_SUCCESS, "BIGINT"},
      {"ALTER TABLE KEYBIG DROP PRIMARY KEY", DBX_PRIMARY_KEY_MISSING, "BIGINT as INTEGER"},
      {"ALTER TABLE KEYBIG ADD PRIMARY KEY (EID)", DBX_PRIMARY_KEY_EXISTS, "kept for life"},
      {"CREATE TABLE KEYTEXT (K VARCHAR(8) NOT NULL PRIMARY KEY)", DBX_SUCCESS, "text key"},
      {"ALTER TABLE KEYTEXT DROP PRIMARY KEY", DBX_ERROR, "a real index is not dropped"},
      {"INSERT INTO LDAP_ENTRY VALUES (1, '12345678', 'CN=A')", DBX_SUCCESS, "fits exactly"},
      {"INSERT INTO LDAP_ENTRY VALUES (2, '123456789', 'CN=B')", DBX_DATA_TOO_LONG,
       "longer than VARCHAR(8)"},
      {"INSERT INTO LDAP_ENTRY VALUES (3, '\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4', 'x')",
       DBX_DATA_TOO_LONG, "lengths are bytes: five two-byte characters"},
      {"INSERT INTO LDAP_ENTRY VALUES (1, 'dup', 'x')", DBX_ERROR, "duplicate key"},
      {"SELECT EID FROM LDAP_ENTRY FOR FETCH ONLY", DBX_SUCCESS, "FOR FETCH ONLY dropped"},
      {"SELECT 'FOR FETCH ONLY' FROM LDAP_ENTRY", DBX_SUCCESS, "literals left alone"},
      {"UPDATE LDAP_ENTRY SET (DN_TRUNC, DN) = ('b', CURRENT TIMESTAMP) WHERE EID = 1",
       DBX_SUCCESS, "row-value SET and CURRENT TIMESTAMP"},
      {"UPDATE LDAP_ENTRY SET DN = 'x' WHERE EID = 99", DBX_SUCCESS, "no rows changed"},
      {"SELEC * FROM LDAP_ENTRY", DBX_ERROR, "syntax error"},
      {"SELECT * FROM NOWHERE", DBX_ERROR, "no such table"},
      {"SELECT * FROM OTHERUSER.LDAP_ENTRY", DBX_ERROR, "another schema"},
      {"DROP TABLE NOKEY", DBX_SUCCESS, "drop table"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a wrong code, though cases that
  // depend on the failed one may then fail as well.
  for (const Case& k : cases) {
    EXPECT_EQ(c.exec(k.sql), k.code) << k.intent << ": " << k.sql << " -> " << c.last_error;
  }
  // The row was inserted with '12345678', so "b" shows that the row-value SET reached the first of
  // its two columns.
  EXPECT_EQ(c.scalar("SELECT DN_TRUNC FROM LDAP_ENTRY WHERE EID = 1"), "b");
  // The entry lookup of the bulk loader: LIKE minds case.
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM LDAP_ENTRY WHERE DN_TRUNC LIKE 'B'"), "0");
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM LDAP_ENTRY WHERE DN_TRUNC LIKE 'b'"), "1");
}

// Binding stores addresses, not values. One prepare and one pair of bindings therefore serve all
// the cases, which only change the variables between executions.
TEST_F(DbxTest, ParametersAreReadAtExecute) {
  Connection c;
  ASSERT_EQ(c.exec("CREATE TABLE T (EID INTEGER, V VARCHAR(5))"), DBX_SUCCESS);
  DBXHSTMT stmt;
  ASSERT_EQ(DBXAllocStmt(c.dbc, &stmt), DBX_SUCCESS);
  ASSERT_EQ(DBXPrepare(stmt, "INSERT INTO T (EID, V) VALUES (?, ?)", DBX_NTS), DBX_SUCCESS);
  // These three variables must live until the last DBXExecute, which reads them through the bound
  // addresses.
  std::int32_t eid = 0;
  char value[16] = "";
  long length = DBX_NTS;
  // The integer is bound without a length or indicator, so this parameter has no way to say NULL.
  ASSERT_EQ(DBXBindParameter(stmt, 1, 1, DBX_C_SLONG, DBX_SQL_INTEGER, 0, 0, &eid, 0, nullptr, 1),
            DBX_SUCCESS);
  // The 5 is the size a value is checked against, while sizeof value is the room in the buffer.
  // length serves as length and NULL mark at once: DBX_NTS, a byte count or DBX_NULL_DATA.
  ASSERT_EQ(DBXBindParameter(stmt, 2, 1, DBX_C_CHAR, DBX_SQL_VARCHAR, 5, 0, value, sizeof value,
                             &length, 1),
            DBX_SUCCESS);
  struct Case {
    std::int32_t eid;
    const char* text;
    long length;
    int code;
    const char* intent;
  } cases[] = {
      {1, "abc", DBX_NTS, DBX_SUCCESS, "NUL-terminated"},
      {2, "abcdefgh", 4, DBX_SUCCESS, "explicit length takes 4 bytes"},
      {3, "", DBX_NULL_DATA, DBX_SUCCESS, "NULL"},
      {4, "abcdef", DBX_NTS, DBX_DATA_TOO_LONG, "six bytes for a size of five"},
      {5, "", DBX_NTS, DBX_SUCCESS, "empty text is not NULL"},
      {-7, "x", DBX_NTS, DBX_SUCCESS, "negative integer"},
  };
  for (const Case& k : cases) {
    eid = k.eid;
    // The buffer holds 16 bytes with the NUL, so a case's text may have at most 15; the longest
    // here has 8.
    std::strcpy(value, k.text);
    length = k.length;
    // The statement stays usable after a refused value: the case after the six-byte text runs
    // without a new prepare.
    EXPECT_EQ(DBXExecute(stmt, 1), k.code) << k.intent << ": " << DBXErrorText(c.dbc, stmt);
  }
  DBXFreeStmt(stmt, DBX_DROP);
  auto rows = c.rows("SELECT EID, V FROM T ORDER BY EID", 2);
  // Row 4 is absent because its text was refused, not shortened. Row 2 kept four of the eight
  // bytes in the buffer, and rows 3 and 5 show NULL and empty text as different values.
  std::vector<std::vector<std::string>> expected = {
      {"-7", "x"}, {"1", "abc"}, {"2", "abcd"}, {"3", "NULL"}, {"5", ""}};
  EXPECT_EQ(rows, expected);
}

TEST_F(DbxTest, ColumnsAreWrittenAtFetchAndNeverCut) {
  Connection c;
  ASSERT_EQ(c.exec("CREATE TABLE T (EID INTEGER, V VARCHAR(40), N INTEGER)"), DBX_SUCCESS);
  ASSERT_EQ(c.exec("INSERT INTO T VALUES (1, 'short', NULL)"), DBX_SUCCESS);
  // 3000000000 is above 2147483647, the largest 32-bit signed value. The store takes it, so the
  // failure appears only when it is fetched into an int32 further down.
  ASSERT_EQ(c.exec("INSERT INTO T VALUES (2, 'exactly9!', 3000000000)"), DBX_SUCCESS);
  ASSERT_EQ(c.exec("INSERT INTO T VALUES (3, 'a text longer than ten', 5)"), DBX_SUCCESS);
  DBXHSTMT stmt;
  ASSERT_EQ(DBXAllocStmt(c.dbc, &stmt), DBX_SUCCESS);
  std::int32_t eid = 0, n = 0;
  // Ten bytes take a text of nine and its NUL, which puts the second row exactly at the limit and
  // the third beyond it.
  char text[10];
  long eid_ind = 0, text_ind = 0, n_ind = 0;
  ASSERT_EQ(DBXBindCol(stmt, 1, DBX_C_SLONG, &eid, 4, &eid_ind, 1), DBX_SUCCESS);
  ASSERT_EQ(DBXBindCol(stmt, 2, DBX_C_CHAR, text, sizeof text, &text_ind, 1), DBX_SUCCESS);
  ASSERT_EQ(DBXExecDirect(stmt, "SELECT EID, V FROM T ORDER BY EID", DBX_NTS, 1), DBX_SUCCESS);
  EXPECT_EQ(DBXFetch(stmt, 1), DBX_SUCCESS);
  EXPECT_EQ(eid, 1);
  EXPECT_STREQ(text, "short");
  // The indicator counts the bytes of the text without the NUL.
  EXPECT_EQ(text_ind, 5);
  EXPECT_EQ(DBXFetch(stmt, 1), DBX_SUCCESS) << "nine bytes and the NUL fill ten";
  EXPECT_STREQ(text, "exactly9!");
  // A marker in the buffer, to show that the refused fetch writes nothing there, not even a part
  // of the text.
  std::strcpy(text, "untouched");
  EXPECT_EQ(DBXFetch(stmt, 1), DBX_DATA_TOO_LONG) << "truncation is refused";
  // 22 is the length without the NUL, so a buffer for this text would need 23 bytes.
  EXPECT_EQ(text_ind, 22) << "the indicator tells the length needed";
  EXPECT_STREQ(text, "untouched");
  // The refused row counts as fetched: the cursor has moved past it, and the next call finds the
  // end instead of offering the row again.
  EXPECT_EQ(DBXFetch(stmt, 1), DBX_NO_DATA);
  EXPECT_EQ(DBXFetch(stmt, 1), DBX_ERROR) << "cursor closed after the last row";

  // NULL with and without an indicator; an integer that does not fit 32 bits.
  ASSERT_EQ(DBXFreeStmt(stmt, DBX_UNBIND), DBX_SUCCESS);
  // The two bindings of the first query were dropped just before, as this query has a single
  // column.
  ASSERT_EQ(DBXBindCol(stmt, 1, DBX_C_SLONG, &n, 4, &n_ind, 1), DBX_SUCCESS);
  // In EID order the values are NULL, 3000000000 and 5, one for each of the three fetches that
  // follow.
  ASSERT_EQ(DBXExecDirect(stmt, "SELECT N FROM T ORDER BY EID", DBX_NTS, 1), DBX_SUCCESS);
  EXPECT_EQ(DBXFetch(stmt, 1), DBX_SUCCESS);
  EXPECT_EQ(n_ind, DBX_NULL_DATA);
  // The value is refused rather than wrapped to 32 bits, and the cursor goes on: the next fetch
  // gives 5.
  EXPECT_EQ(DBXFetch(stmt, 1), DBX_ERROR) << DBXErrorText(c.dbc, stmt);
  EXPECT_EQ(DBXFetch(stmt, 1), DBX_SUCCESS);
  EXPECT_EQ(n, 5);
  // Binding column 1 again replaces the earlier binding, this time with no indicator.
  ASSERT_EQ(DBXBindCol(stmt, 1, DBX_C_SLONG, &n, 4, nullptr, 1), DBX_SUCCESS);
  // The previous run was not fetched to its end; executing again starts over at the first row, the
  // NULL one.
  ASSERT_EQ(DBXExecDirect(stmt, "SELECT N FROM T ORDER BY EID", DBX_NTS, 1), DBX_SUCCESS);
  EXPECT_EQ(DBXFetch(stmt, 1), DBX_ERROR) << "NULL needs an indicator";
  DBXFreeStmt(stmt, DBX_DROP);
}

TEST_F(DbxTest, TransactionsWithoutAutomaticCommit) {
  Connection writer;
  Connection reader;
  // Created while statements still commit by themselves, so the rollback below takes back the row
  // but not the table.
  ASSERT_EQ(writer.exec("CREATE TABLE T (EID INTEGER)"), DBX_SUCCESS);
  ASSERT_EQ(DBXSetConnectOption(writer.dbc, DBX_ATTR_AUTOCOMMIT, DBX_AUTOCOMMIT_OFF),
            DBX_SUCCESS);
  ASSERT_EQ(writer.exec("INSERT INTO T VALUES (1)"), DBX_SUCCESS);
  EXPECT_EQ(writer.scalar("SELECT COUNT(*) FROM T"), "1") << "own changes are seen";
  ASSERT_EQ(DBXTransact(writer.env, writer.dbc, DBX_ROLLBACK), DBX_SUCCESS);
  EXPECT_EQ(writer.scalar("SELECT COUNT(*) FROM T"), "0");
  ASSERT_EQ(DBXTransact(writer.env, writer.dbc, DBX_COMMIT), DBX_SUCCESS);

  ASSERT_EQ(writer.exec("INSERT INTO T VALUES (2)"), DBX_SUCCESS);
  ASSERT_EQ(writer.exec("INSERT INTO T VALUES (3)"), DBX_SUCCESS);
  // Commit while a cursor is open: the cursor goes on.
  DBXHSTMT cursor;
  std::int32_t eid = 0;
  long ind = 0;
  ASSERT_EQ(DBXAllocStmt(writer.dbc, &cursor), DBX_SUCCESS);
  ASSERT_EQ(DBXBindCol(cursor, 1, DBX_C_SLONG, &eid, 4, &ind, 1), DBX_SUCCESS);
  ASSERT_EQ(DBXExecDirect(cursor, "SELECT EID FROM T ORDER BY EID", DBX_NTS, 1), DBX_SUCCESS);
  // This fetch reads the row with 2, which leaves 3 for the fetch after the commit.
  ASSERT_EQ(DBXFetch(cursor, 1), DBX_SUCCESS);
  // With no connection handle the commit goes through the environment, which holds just the
  // writer's connection. The reader's count of 2 below confirms that it took effect.
  EXPECT_EQ(DBXTransact(writer.env, nullptr, DBX_COMMIT), DBX_SUCCESS);
  EXPECT_EQ(DBXFetch(cursor, 1), DBX_SUCCESS);
  EXPECT_EQ(eid, 3);
  DBXFreeStmt(cursor, DBX_DROP);
  EXPECT_EQ(reader.scalar("SELECT COUNT(*) FROM T"), "2") << "committed for others";

  // Disconnecting never commits.
  ASSERT_EQ(writer.exec("INSERT INTO T VALUES (4)"), DBX_SUCCESS);
  // The row with 4 is still uncommitted, and the disconnect answers with DBX_SUCCESS_WITH_INFO
  // instead of plain success. The reader still counts 2 afterwards.
  EXPECT_EQ(DBXDisconnect(writer.dbc), DBX_SUCCESS_WITH_INFO);
  EXPECT_EQ(reader.scalar("SELECT COUNT(*) FROM T"), "2");
}

TEST_F(DbxTest, CatalogueQueriesOfTheTools) {
  // The user name doubles as the schema: tables created below without a qualifier are found under
  // LDAPDB2, in capitals, just like the one that spells it out.
  Connection c("ldapdb", "ldapdb2");
  ASSERT_EQ(c.exec("CREATE TABLE LDAPDB2.CN (EID INTEGER NOT NULL, CN VARCHAR(200) NOT NULL, "
                   "CN_T VARCHAR(240) NOT NULL, RCN VARCHAR(240) NOT NULL)"),
            DBX_SUCCESS);
  ASSERT_EQ(c.exec("CREATE TABLE DESCRIPTION (EID INTEGER NOT NULL, DESCRIPTION LONG VARCHAR)"),
            DBX_SUCCESS);
  ASSERT_EQ(c.exec("CREATE TABLE LDAP_ENTRY (EID INTEGER NOT NULL PRIMARY KEY, DN_TRUNC "
                   "VARCHAR(240))"),
            DBX_SUCCESS);
  ASSERT_EQ(c.exec("CREATE INDEX LDAP_ENTRY_I1 ON LDAP_ENTRY (EID, DN_TRUNC)"), DBX_SUCCESS);
  ASSERT_EQ(c.exec("CREATE INDEX CN_I1 ON CN (CN_T)"), DBX_SUCCESS);

  // widcol reads a table's columns in order.
  std::vector<std::vector<std::string>> columns = {{"EID", "INTEGER", "4"},
                                                   {"CN", "VARCHAR", "200"},
                                                   {"CN_T", "VARCHAR", "240"},
                                                   {"RCN", "VARCHAR", "240"}};
  EXPECT_EQ(c.rows("SELECT COLNAME, TYPENAME, LENGTH FROM SYSCAT.COLUMNS WHERE TABSCHEMA = "
                   "'LDAPDB2' AND TABNAME = 'CN' ORDER BY COLNO",
                   3),
            columns);
  // COLNO counts from 0, so 1 is the second column. LONG VARCHAR has a length in the catalogue
  // although its declaration gives none.
  EXPECT_EQ(c.rows("SELECT TYPENAME, LENGTH FROM SYSCAT.COLUMNS WHERE TABNAME = 'DESCRIPTION' "
                   "AND COLNO = 1",
                   2),
            (std::vector<std::vector<std::string>>{{"LONG VARCHAR", "32700"}}));
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM SYSCAT.COLUMNS WHERE TABSCHEMA = 'OTHER'"), "0");
  // massload's tablespace lookup and the catalogue count of create_indexes.
  // Each table is a tablespace of its own.
  const std::string entry_space =
      c.scalar("SELECT TBSPACEID FROM SYSCAT.TABLES WHERE TABNAME = 'LDAP_ENTRY'");
  EXPECT_GT(std::atoi(entry_space.c_str()), 0) << entry_space;
  // The difference is 0 only when no two tables share a number. Three tables with three numbers
  // give 3 - 3 = 0; if two shared one it would be 2 - 3 = -1.
  EXPECT_EQ(c.scalar("SELECT COUNT(DISTINCT TBSPACEID) - COUNT(*) FROM SYSCAT.TABLES"), "0");
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM SYSCAT.TABLES WHERE TABNAME='INDEX_INFO'"), "0");
  // widcol's existence test.
  EXPECT_EQ(c.scalar("SELECT NAME FROM SYSZORVEX.SYSTABLES WHERE NAME = 'CN' AND CREATOR = "
                     "'LDAPDB2'"),
            "CN");
  // drop_indexes saves the index list through the catalogue, and create_indexes reads it.
  ASSERT_EQ(c.exec("CREATE TABLE INDEX_INFO  (INDNAME  VARCHAR(18),TABNAME  VARCHAR(18),"
                   "COLNAMES VARCHAR(320))"),
            DBX_SUCCESS);
  // The name alone decides: the different column list does not matter.
  ASSERT_EQ(c.exec("CREATE TABLE INDEX_INFO  (INDNAME  VARCHAR(18))"), DBX_TABLE_EXISTS);
  // LDAP_DESC and SRC do not exist here. They are only values compared with TABNAME, so they match
  // nothing and cause no error.
  ASSERT_EQ(c.exec("INSERT INTO INDEX_INFO SELECT INDNAME, TABNAME, COLNAMES FROM SYSCAT.INDEXES "
                   "WHERE  INDSCHEMA= 'LDAPDB2' AND (TABNAME='LDAP_ENTRY' OR TABNAME='LDAP_DESC' "
                   "OR TABNAME='SRC')"),
            DBX_SUCCESS);
  ASSERT_EQ(c.exec("INSERT INTO INDEX_INFO SELECT INDNAME, TABNAME, COLNAMES FROM SYSCAT.INDEXES "
                   "WHERE DEFINER = 'LDAPDB2' AND TABNAME='CN'"),
            DBX_SUCCESS);
  // COLNAMES puts a plus sign before each column and nothing between them, so an index on (EID,
  // DN_TRUNC) reads "+EID+DN_TRUNC". The primary key of LDAP_ENTRY adds no row of its own.
  std::vector<std::vector<std::string>> saved = {{"CN_I1", "CN", "+CN_T"},
                                                 {"LDAP_ENTRY_I1", "LDAP_ENTRY", "+EID+DN_TRUNC"}};
  EXPECT_EQ(c.rows("SELECT INDNAME,TABNAME,COLNAMES FROM INDEX_INFO ORDER BY INDNAME", 3), saved);
  EXPECT_EQ(c.exec("DROP INDEX LDAP_ENTRY_I1"), DBX_SUCCESS);
  EXPECT_EQ(c.exec("CREATE INDEX LDAP_ENTRY_I1 ON LDAP_ENTRY(EID,DN_TRUNC)"), DBX_SUCCESS);
}

TEST_F(DbxTest, StatementsOfTheToolsRunAsWritten) {
  Connection c("chng_log", "chng_log");
  struct Case {
    const char* sql;
    int code;
  } cases[] = {
      {"CREATE TABLE CHNG_LOG.WIDCOL_STATE_0000 (TBNAME VARCHAR(18), NEW_LENGTH INTEGER, STATE "
       "INTEGER, CREATE_TIME TIMESTAMP, MODIFY_TIME TIMESTAMP)",
       DBX_SUCCESS},
      {"INSERT INTO CHNG_LOG.WIDCOL_STATE_0000 (TBNAME, NEW_LENGTH, STATE, CREATE_TIME, "
       "MODIFY_TIME ) VALUES ('CN', 300, 1, CURRENT TIMESTAMP, CURRENT TIMESTAMP)",
       DBX_SUCCESS},
      {"UPDATE CHNG_LOG.WIDCOL_STATE_0000 SET (STATE, MODIFY_TIME) = (2, CURRENT TIMESTAMP)",
       DBX_SUCCESS},
      {"CREATE TABLE CHANGENUMBER (CHANGENUMBER INTEGER NOT NULL PRIMARY KEY)", DBX_SUCCESS},
      {"INSERT INTO CHANGENUMBER VALUES (5), (6), (9)", DBX_SUCCESS},
      {"CREATE TABLE ACLPROP (EID INTEGER, ACLPROP INTEGER)", DBX_SUCCESS},
      {"CREATE TABLE OWNPROP (EID INTEGER, OWNERPROP INTEGER)", DBX_SUCCESS},
      {"INSERT INTO OWNPROP VALUES (7, 1)", DBX_SUCCESS},
  };
  // The order matters here too, since the inserts and the update need the tables made by earlier
  // cases.
  for (const Case& k : cases) EXPECT_EQ(c.exec(k.sql), k.code) << k.sql << ": " << c.last_error;
  // The row was inserted with STATE 1, and the UPDATE, which has no WHERE, set it to 2.
  EXPECT_EQ(c.scalar("SELECT STATE FROM CHNG_LOG.WIDCOL_STATE_0000"), "2");
  // A single INSERT supplied 5, 6 and 9, so these bounds show that its first and last rows
  // arrived.
  EXPECT_EQ(c.rows("SELECT MIN(CHANGENUMBER),MAX(CHANGENUMBER) FROM CHNG_LOG.CHANGENUMBER", 2),
            (std::vector<std::vector<std::string>>{{"5", "9"}}));
  // The propagation query joins both ways.
  EXPECT_EQ(c.rows("SELECT ACLPROP, OWNERPROP FROM ACLPROP FULL JOIN OWNPROP ON ACLPROP.EID = "
                   "OWNPROP.EID WHERE (OWNPROP.EID=7) OR (ACLPROP.EID=7)",
                   2),
            (std::vector<std::vector<std::string>>{{"NULL", "1"}}));
}

TEST_F(DbxTest, BusyStoreAnswersBusy) {
  setenv("QUARN_BUSY_TIMEOUT", "0", 1);  // no wait: the lock below is held for good
  Connection c;
  ASSERT_EQ(c.exec("CREATE TABLE T (EID INTEGER)"), DBX_SUCCESS);
  // A plain SQLite handle on the same file plays the other user of the store. The file has to
  // exist by now, or sqlite3_open would leave this test locking a database of its own.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(home.database_file("ldapdb").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  int rc = c.exec("INSERT INTO T VALUES (1)");
  EXPECT_EQ(rc, DBX_BUSY) << c.last_error;
  // 51 is the LDAP result code for busy.
  EXPECT_EQ(dbx_to_ldap(rc), 51);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // The same connection writes again once the lock is gone, so a busy answer does not spoil it.
  EXPECT_EQ(c.exec("INSERT INTO T VALUES (1)"), DBX_SUCCESS);
}

// A writer waits for another's lock up to the wait QUARN_BUSY_TIMEOUT sets: a lock given
// up within it costs only time; one held past it fails with a text that names the store's
// file and the process holding its load lock.
TEST_F(DbxTest, WriterWaitsForALockThenNamesTheStoreAndItsHolder) {
  using namespace std::chrono;
  { Connection made; }
  const std::string file = home.database_file("ldapdb");
  // Held by this very process for the whole test, which is why the expected text contains
  // getpid(). It does not stop a writer: the first case succeeds while it is held.
  const lda::store::StoreLock load_lock = lda::store::StoreLock::acquire(file);
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &holder), SQLITE_OK);
  struct Case {
    const char* intent;
    const char* wait;
    milliseconds held;
    bool writes;
  };
  // In the first case the lock goes after 1.5 seconds of a 5-second wait. In the second the wait
  // ends after 1 second, well before the lock goes at 4.
  const Case cases[] = {{"a lock given up within the wait", "5", 1500ms, true},
                        {"a lock held past the wait", "1", 4000ms, false}};
  for (const Case& c : cases) {
    setenv("QUARN_BUSY_TIMEOUT", c.wait, 1);
    // Opened before the exclusive lock is taken, so that the lock is met by the statement being
    // timed and not by the opening.
    auto writer = lda::store::StoreConnection::open("TESTINST", "ldapdb", "ldapuser");
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK)
        << c.intent;
    // The lambda uses the loop's case and the holder by reference. That holds because the thread
    // is joined within the same pass and nobody else touches the holder until then.
    std::thread release([&] {
      std::this_thread::sleep_for(c.held);
      sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    });
    // Taken after the thread has started, so the measured wait can be a little shorter than the
    // time held; the bounds below leave room for that.
    const auto start = steady_clock::now();
    std::string error;
    try {
      // BEGIN IMMEDIATE asks for the write lock at once, so no table or row is needed to run into
      // the other lock.
      writer->execute("BEGIN IMMEDIATE");
      writer->execute("ROLLBACK");
    } catch (const lda::store::StoreError& e) {
      error = e.what();
    }
    const auto waited = steady_clock::now() - start;
    // Must come before the next pass: the holder cannot begin a second transaction inside the
    // first, and destroying a thread that was not joined ends the program.
    release.join();
    if (c.writes) {
      EXPECT_EQ(error, "") << c.intent;
      // Proves that the writer really waited for the lock instead of finding it free.
      EXPECT_GE(waited, 1000ms) << c.intent;
    } else {
      EXPECT_EQ(error, "the store database " + file +
                           " stayed locked by another connection for 1 second "
                           "(its lock is held by process " +
                           std::to_string(getpid()) + " (" + program_invocation_short_name +
                           ")): database is locked")
          << c.intent;
      // Below the 4 seconds the lock is held, so the writer gave up by its own limit and not
      // because the lock went away.
      EXPECT_LT(waited, 3500ms) << c.intent;
    }
  }
  sqlite3_close(holder);
}

TEST_F(DbxTest, ConnectionsAndFaults) {
  // Each entry names a function and the code it gives, with an optional count after the asterisk:
  // one connect and two fetches fail here, and the calls after them behave normally.
  setenv("QUARN_FAULTS", "DBXConnect=-111,DBXFetch=-103*2", 1);
  lda::store::reset_injected_faults();
  {
    Connection refused;
    EXPECT_EQ(refused.connect_code, DBX_CONNECTION_REFUSED);
    EXPECT_EQ(dbx_to_ldap(refused.connect_code), 52);
  }
  Connection c;
  EXPECT_EQ(c.connect_code, DBX_SUCCESS) << "one refusal only";
  ASSERT_EQ(c.exec("CREATE TABLE T (EID INTEGER)"), DBX_SUCCESS);
  DBXHSTMT stmt;
  ASSERT_EQ(DBXAllocStmt(c.dbc, &stmt), DBX_SUCCESS);
  ASSERT_EQ(DBXExecDirect(stmt, "SELECT EID FROM T", DBX_NTS, 1), DBX_SUCCESS);
  EXPECT_EQ(DBXFetch(stmt, 1), DBX_ERROR);
  EXPECT_EQ(DBXFetch(stmt, 1), DBX_ERROR);
  // The table is empty, so the third fetch reports the end. The two injected failures did not
  // close the cursor, or this would be DBX_ERROR.
  EXPECT_EQ(DBXFetch(stmt, 1), DBX_NO_DATA);
  DBXFreeStmt(stmt, DBX_DROP);

  // The database file is private to its owner; names that are not plain are refused.
  struct stat st {};
  ASSERT_EQ(stat(home.database_file("ldapdb").c_str(), &st), 0);
  // The mask leaves the permission bits and drops the file type that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Connection bad("../etc", "ldapuser");
  EXPECT_EQ(bad.connect_code, DBX_ERROR);
  Connection bad_user("ldapdb", "a b");
  EXPECT_EQ(bad_user.connect_code, DBX_ERROR);

  // A store whose directory cannot be had refuses the connection.
  {
    StoreTestHome blocked;
    // The stream is a temporary and closes at the end of this statement, so the plain file is in
    // place before the connection is tried.
    std::ofstream(blocked.path() + "/var") << "a file where the directory belongs";
    Connection unreachable;
    EXPECT_EQ(unreachable.connect_code, DBX_CONNECTION_REFUSED);
  }

  EXPECT_EQ(DBXAllocStmt(nullptr, &stmt), DBX_INVALID_HANDLE);
  EXPECT_EQ(DBXFetch(nullptr, 1), DBX_INVALID_HANDLE);
}

// Connect opens what exists and makes nothing: a misspelt name is an error, never a new
// empty store.
TEST_F(DbxTest, ConnectOpensOnlyAnExistingDatabase) {
  quarn_status status{};
  struct Case {
    const char* intent;
    const char* instance;  // QUARNINSTANCE for the connection
    const char* database;
    int code;
    const char* text;  // a part of the error text
  } cases[] = {
      {"the manager of the instance was never started", "NOTSTARTED", "ldapdb",
       DBX_CONNECTION_REFUSED, "not started"},
      {"a database the instance does not have", "TESTINST", "ldapbd",
       DBX_DATABASE_NOT_FOUND, "database not found"},
      {"the database that was made", "TESTINST", "LdapDb", DBX_SUCCESS, ""},
  };
  // Made before the loop changes QUARNINSTANCE. The last case finds it under TESTINST, spelled
  // LdapDb, so the case of a name does not matter.
  ASSERT_EQ(quarn_create_database("ldapdb", &status), QUARN_OK) << status.text;
  for (const Case& k : cases) {
    setenv("QUARNINSTANCE", k.instance, 1);
    // Without the false, the constructor would first create the misspelt database and the connect
    // would then succeed.
    Connection c(k.database, "ldapuser", false);
    EXPECT_EQ(c.connect_code, k.code) << k.intent;
    // With no statement handle the text comes from the connection. An empty k.text is found at
    // position 0 of any string, so the successful case passes whatever the text is.
    EXPECT_NE(std::string(DBXErrorText(c.dbc, nullptr)).find(k.text), std::string::npos)
        << k.intent << ": " << DBXErrorText(c.dbc, nullptr);
  }
  // Back to the first instance, where the databases below are created and looked for.
  setenv("QUARNINSTANCE", "TESTINST", 1);
  struct stat st {};
  EXPECT_NE(stat(home.database_file("ldapbd").c_str(), &st), 0) << "nothing was made";
  EXPECT_NE(stat((home.path() + "/var/quarn/NOTSTARTED").c_str(), &st), 0);

  // Create makes each database once, privately, and never touches one that exists.
  {
    Connection c;
    ASSERT_EQ(c.exec("CREATE TABLE T (EID INTEGER)"), DBX_SUCCESS);
  }
  // Capitals name the same database, so this is a second attempt at ldapdb and not a new one.
  EXPECT_EQ(quarn_create_database("LDAPDB", &status), QUARN_DATABASE_EXISTS);
  EXPECT_NE(std::string(status.text).find("exists already"), std::string::npos) << status.text;
  // The temporary Connection tries to create the database once more before it connects, and the
  // table T is still there.
  EXPECT_EQ(Connection().scalar("SELECT count(*) FROM SYSCAT.TABLES WHERE TABNAME = 'T'"), "1");
  EXPECT_EQ(quarn_create_database("../etc", &status), QUARN_BAD_ARGUMENT);
  // Creating is enough to put the file on disk; no connection to "second" is ever opened.
  ASSERT_EQ(quarn_create_database("second", &status), QUARN_OK);
  ASSERT_EQ(stat(home.database_file("second").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DbxCodes, ToLdap) {
  // An index that exists already counts as success, but a table that exists does not. Codes
  // without a meaning of their own, such as -1, end up as 80, the LDAP code for other errors.
  struct Case {
    int code;
    int ldap;
  } cases[] = {{DBX_SUCCESS, 0},     {DBX_SUCCESS_WITH_INFO, 0}, {DBX_INDEX_EXISTS, 0},
               {DBX_NO_DATA, 0},     {DBX_BUSY, 51},             {DBX_CONNECTION_REFUSED, 52},
               {DBX_NO_MEMORY, 90},  {DBX_ERROR, 80},            {DBX_TABLE_EXISTS, 80},
               {DBX_DATA_TOO_LONG, 80}, {-1, 80}};
  for (const Case& k : cases) EXPECT_EQ(dbx_to_ldap(k.code), k.ldap) << k.code;
}

TEST(DbxQuarnStart, CommandNamesTheInstallationsProgram) {
  StoreTestHome home;
  char* command = get_fully_qualified_quarnstart("LDAPQUARN");
  // ASSERT stops the test here, because building a std::string from a null pointer below would be
  // undefined.
  ASSERT_NE(command, nullptr);
  // The path stands in single quotes, so a home with spaces stays one word for the shell. The
  // instance name follows without quotes.
  EXPECT_EQ(std::string(command), "'" + home.path() + "/bin/quarnstart' LDAPQUARN");
  // The command is allocated for the caller, who releases it with free.
  std::free(command);
  // As the name goes in unquoted, one with spaces or shell signs gets null instead of a command.
  EXPECT_EQ(get_fully_qualified_quarnstart("x; rm -rf /"), nullptr);
}

}  // namespace
