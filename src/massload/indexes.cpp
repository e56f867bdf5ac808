/*
 * Saves index definitions in a store table, drops the indexes, and later rebuilds them from that
 * table. drop_indexes fills the list and commits it before the first index goes, so the list
 * outlives the run, and create_indexes removes it only after every index on it is back. Steps
 * commit one by one and treat "already gone" or "already there" as success, which lets a repeated
 * run pick up after an interrupted one. Each step runs only while the shared result code passes
 * ok().
 */
#include "indexes.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "store_attr_info.h"

namespace lda::massload {

namespace {

constexpr const char* kIndexInfo = "INDEX_INFO";

// Returns the raw statement code rather than an LDAP one, because callers tell cases such as
// DBX_TABLE_EXISTS or DBX_INDEX_MISSING apart.
int exec(DBXHDBC hdbc, const std::string& sql) {
  DBXHSTMT stmt = nullptr;
  if (DBXAllocStmt(hdbc, &stmt) != DBX_SUCCESS) return DBX_ERROR;
  int rc = DBXExecDirect(stmt, sql.c_str(), DBX_NTS, 0);
  DBXFreeStmt(stmt, DBX_DROP);
  return rc;
}

// An INSERT ... SELECT with text parameters.
int exec_with(DBXHDBC hdbc, const std::string& sql, std::vector<std::string> params) {
  DBXHSTMT stmt = nullptr;
  if (DBXAllocStmt(hdbc, &stmt) != DBX_SUCCESS) return DBX_ERROR;
  int rc = DBXPrepare(stmt, sql.c_str(), DBX_NTS);
  // Binding hands over pointers into params, which is this function's own copy and so lives until
  // the execute below. Parameter numbers start at 1, hence i + 1.
  for (std::size_t i = 0; rc == DBX_SUCCESS && i < params.size(); ++i)
    rc = DBXBindParameter(stmt, static_cast<int>(i + 1), DBX_PARAM_INPUT, DBX_C_CHAR,
                          DBX_SQL_VARCHAR, 0, 0, params[i].data(), 0, nullptr, 0);
  if (rc == DBX_SUCCESS) rc = DBXExecute(stmt, 0);
  DBXFreeStmt(stmt, DBX_DROP);
  return rc;
}

// DBX_NO_DATA passes as success because an INSERT ... SELECT may match no index at all, for
// instance for a table that has none.
bool ok(int rc) { return rc == DBX_SUCCESS || rc == DBX_SUCCESS_WITH_INFO || rc == DBX_NO_DATA; }

void commit(DBXHDBC hdbc) { DBXTransact(nullptr, hdbc, DBX_COMMIT); }

// Every row of the saved index list, fetched once: index, table and column names.
int saved_indexes(DBXHDBC hdbc, std::vector<std::vector<std::string>>* rows) {
  DBXHSTMT stmt = nullptr;
  if (DBXAllocStmt(hdbc, &stmt) != DBX_SUCCESS) return DBX_ERROR;
  char name[129], table[129], columns[1024];
  long ind[3] = {};
  std::string sql = std::string("SELECT INDNAME,TABNAME,COLNAMES FROM ") + kIndexInfo;
  int rc = DBXExecDirect(stmt, sql.c_str(), DBX_NTS, 0);
  if (rc == DBX_SUCCESS) rc = DBXBindCol(stmt, 1, DBX_C_CHAR, name, sizeof name, &ind[0], 0);
  if (rc == DBX_SUCCESS) rc = DBXBindCol(stmt, 2, DBX_C_CHAR, table, sizeof table, &ind[1], 0);
  if (rc == DBX_SUCCESS)
    rc = DBXBindCol(stmt, 3, DBX_C_CHAR, columns, sizeof columns, &ind[2], 0);
  // Rows are copied out and the statement is dropped before the caller begins its own statements,
  // so no fetch is in progress while those commit.
  while (rc == DBX_SUCCESS && (rc = DBXFetch(stmt, 0)) == DBX_SUCCESS)
    rows->push_back({name, table, ind[2] == DBX_NULL_DATA ? "" : columns});
  DBXFreeStmt(stmt, DBX_DROP);
  // Running out of rows is the normal end of the loop and becomes DBX_SUCCESS; other codes pass
  // through.
  return rc == DBX_NO_DATA ? DBX_SUCCESS : rc;
}

// Carries the connection into the attribute walk and the statement code back out, since the
// callback's own return value is just 0 or 1.
struct SaveWalk {
  DBXHDBC hdbc;
  int rc = DBX_SUCCESS;
};

int save_attribute_indexes(attr_info* a, void* argument) {
  auto* walk = static_cast<SaveWalk*>(argument);
  if (a->ai_load_state != LOAD_READY) return 0;
  std::string table = a->ai_table;
  // The table name is split at its first dot: "LDAP.CN" gives "LDAP" for DEFINER and "CN" for
  // TABNAME. A name without a dot cannot be looked up and ends with DBX_ERROR.
  std::size_t dot = table.find('.');
  if (dot == std::string::npos) {
    walk->rc = DBX_ERROR;
    return 1;
  }
  walk->rc = exec_with(walk->hdbc,
                       std::string("INSERT INTO ") + kIndexInfo +
                           " SELECT INDNAME, TABNAME, COLNAMES FROM SYSCAT.INDEXES WHERE "
                           "DEFINER = ? AND TABNAME=?",
                       {table.substr(0, dot), table.substr(dot + 1)});
  return ok(walk->rc) ? 0 : 1;
}

}  // namespace

// The saved list comes first, then the primary key, then each listed index; a failure skips the
// steps after it. If INDEX_INFO already exists, its rows are used as they are: saving again now
// could miss indexes that an earlier run has dropped.
int drop_indexes(DBXHDBC hdbc, const std::string& schema) {
  std::printf("==> drop_indexes\n");
  // The list lives from this run to the one that re-creates the indexes; index names of this
  // store may be longer than 18 characters.
  int rc = exec(hdbc, std::string("CREATE TABLE ") + kIndexInfo +
                          "  (INDNAME  VARCHAR(128),TABNAME  VARCHAR(128),COLNAMES VARCHAR(320))");
  bool created = rc == DBX_SUCCESS;
  if (created) {
    commit(hdbc);
    rc = exec_with(hdbc,
                   std::string("INSERT INTO ") + kIndexInfo +
                       " SELECT INDNAME, TABNAME, COLNAMES FROM SYSCAT.INDEXES WHERE  INDSCHEMA= "
                       "? AND (TABNAME='LDAP_ENTRY' OR TABNAME='LDAP_DESC' OR TABNAME='SRC')",
                   {schema});
    // rc starts as DBX_SUCCESS, so a walk that meets no ready attribute table counts as a success.
    SaveWalk walk{hdbc};
    if (ok(rc)) {
      attr_info_apply(save_attribute_indexes, &walk);
      rc = walk.rc;
    }
    // The list must be permanent before any index is dropped, as it is what create_indexes
    // rebuilds from.
    if (ok(rc)) commit(hdbc);
  } else if (rc == DBX_TABLE_EXISTS) {
    rc = DBX_SUCCESS;  // kept from an earlier run
  }
  if (ok(rc)) {
    std::printf("Start to %s\n", "ALTER TABLE LDAP_ENTRY DROP PRIMARY KEY");
    rc = exec(hdbc, "ALTER TABLE LDAP_ENTRY DROP PRIMARY KEY");
    if (rc == DBX_SUCCESS) {
      commit(hdbc);
      std::printf("Drop Primary Key of LDAP_ENTRY ==> succeeded.\n");
    } else if (rc == DBX_PRIMARY_KEY_MISSING) {
      std::printf("Drop Primary Key of LDAP_ENTRY ==> not exist,ignored.\n");
      // Resetting the code lets the index drops go ahead when the key is already gone.
      rc = DBX_SUCCESS;
    } else {
      std::printf("Drop Primary Key of LDAP_ENTRY ==> failed.\n");
    }
  }
  std::vector<std::vector<std::string>> rows;
  if (ok(rc)) rc = saved_indexes(hdbc, &rows);
  for (std::size_t i = 0; ok(rc) && i < rows.size(); ++i) {
    std::string drop = "DROP INDEX " + rows[i][0];
    std::printf("Start to %s of table %s\n", drop.c_str(), rows[i][1].c_str());
    rc = exec(hdbc, drop);
    if (rc == DBX_SUCCESS) {
      // Committing after each drop means that a later failure does not undo the ones already done.
      commit(hdbc);
      std::printf("%s of table %s ==> succeeded.\n", drop.c_str(), rows[i][1].c_str());
    } else if (rc == DBX_INDEX_MISSING) {
      std::printf("%s of table %s ==> not exists,ignored.\n", drop.c_str(), rows[i][1].c_str());
      rc = DBX_SUCCESS;
    } else {
      std::printf("%s of table %s ==> failed.\n", drop.c_str(), rows[i][1].c_str());
    }
  }
  // Ends whatever transaction the last step left open, so the connection is handed back without
  // pending work.
  DBXTransact(nullptr, hdbc, ok(rc) ? DBX_COMMIT : DBX_ROLLBACK);
  if (created && !ok(rc)) {
    exec(hdbc, std::string("DROP TABLE ") + kIndexInfo);
    commit(hdbc);
  }
  int result = dbx_to_ldap(rc);
  std::printf("<== drop_indexes. rc = %d\n", result);
  return result;
}

// Drops the leading sign and turns each further '+' into a comma; "+EID" gives "(EID)" and "+A+B"
// gives "(A,B)".
std::string index_columns(const std::string& colnames) {
  if (colnames.empty()) return "()";
  std::string out = "(" + colnames.substr(1);
  for (char& c : out)
    if (c == '+') c = ',';
  return out + ")";
}

// Whether the store holds a saved index list: DBX_SUCCESS and *saved, or the failure.
int count_saved_lists(DBXHDBC hdbc, bool* saved) {
  DBXHSTMT stmt = nullptr;
  int32_t n = 0;
  long ind = 0;
  int rc = DBXAllocStmt(hdbc, &stmt);
  // Asking the catalog, instead of reading INDEX_INFO itself, makes a table that does not exist a
  // count of 0 and not an error.
  if (rc == DBX_SUCCESS)
    rc = DBXExecDirect(stmt, "SELECT COUNT(*) FROM SYSCAT.TABLES WHERE TABNAME='INDEX_INFO'",
                       DBX_NTS, 0);
  if (rc == DBX_SUCCESS) rc = DBXBindCol(stmt, 1, DBX_C_LONG, &n, 0, &ind, 0);
  // COUNT(*) yields exactly one row, so a single fetch is enough.
  if (rc == DBX_SUCCESS) rc = DBXFetch(stmt, 0);
  DBXFreeStmt(stmt, DBX_DROP);
  *saved = rc == DBX_SUCCESS && n > 0;
  return rc;
}

bool index_list_saved(DBXHDBC hdbc) {
  bool saved = false;
  // A failed query also reads as false, so false does not prove that there is no list.
  return count_saved_lists(hdbc, &saved) == DBX_SUCCESS && saved;
}

// Restores the primary key first, then each saved index. With no saved list only the key is
// handled and the call still succeeds.
int create_indexes(DBXHDBC hdbc) {
  std::printf("==> create_indexes\n");
  std::printf("Start to %s\n", "ALTER TABLE LDAP_ENTRY ADD PRIMARY KEY(EID)");
  int rc = exec(hdbc, "ALTER TABLE LDAP_ENTRY ADD PRIMARY KEY(EID)");
  if (rc == DBX_SUCCESS) {
    commit(hdbc);
    std::printf("Create Primary Key of LDAP_ENTRY ==> succeeded.\n");
  } else if (rc == DBX_PRIMARY_KEY_EXISTS) {
    std::printf("Create Primary Key of LDAP_ENTRY ==> exists,ignored.\n");
    rc = DBX_SUCCESS;
  } else {
    std::printf("Create Primary Key of LDAP_ENTRY ==> failed.\n");
  }
  std::vector<std::vector<std::string>> rows;
  bool saved = false;
  if (ok(rc)) {
    rc = count_saved_lists(hdbc, &saved);
    if (rc == DBX_SUCCESS && !saved)
      std::printf("Their are no dropped indexes to re-create.\nIndex creation will be skipped.\n");
  }
  // Without the saved check this would select from a table that does not exist and turn an
  // ordinary case into a failure.
  if (ok(rc) && saved) rc = saved_indexes(hdbc, &rows);
  for (std::size_t i = 0; ok(rc) && i < rows.size(); ++i) {
    std::string create = "CREATE INDEX " + rows[i][0] + " ON " + rows[i][1] +
                         index_columns(rows[i][2]);
    std::printf("Start to %s \n", create.c_str());
    rc = exec(hdbc, create);
    if (rc == DBX_SUCCESS) {
      commit(hdbc);
      std::printf("%s ==> succeeded.\n", create.c_str());
    } else if (rc == DBX_INDEX_EXISTS) {
      std::printf("%s ==> already exists,ignored.\n", create.c_str());
      // An index made by an earlier, interrupted run is accepted, so the loop goes on to those
      // still lacking.
      rc = DBX_SUCCESS;
    } else {
      std::printf("%s ==> failed.\n", create.c_str());
    }
  }
  // The list goes only when every index was made or found; after a failure it stays for another
  // attempt.
  if (ok(rc) && saved) rc = exec(hdbc, std::string("DROP TABLE ") + kIndexInfo);
  DBXTransact(nullptr, hdbc, ok(rc) ? DBX_COMMIT : DBX_ROLLBACK);
  int result = dbx_to_ldap(rc);
  std::printf("<== create_indexes. rc = %d\n", result);
  return result;
}

}  // namespace lda::massload
