// tablespace_state <database> <user> <table>: prints the table's tablespace state as the
// bulk loader asks for it (its TBSPACEID from SYSCAT.TABLES over a connection, then the
// client's single-tablespace query), "0x%X"; exit 1 with the reason on failure.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "dbx.h"
#include "quarn.h"

namespace {

int query_state(DBXHDBC dbc, const std::string& table) {
  DBXHSTMT stmt = nullptr;
  if (DBXAllocStmt(dbc, &stmt) != DBX_SUCCESS) return -1;
  std::int32_t id = 0;
  long indicator = 0;
  const std::string sql = "SELECT TBSPACEID FROM SYSCAT.TABLES WHERE TABNAME = '" + table + "'";
  DBXBindCol(stmt, 1, DBX_C_LONG, &id, sizeof id, &indicator, 1);
  if (DBXExecDirect(stmt, sql.c_str(), DBX_NTS, 1) != DBX_SUCCESS ||
      DBXFetch(stmt, 1) != DBX_SUCCESS) {
    std::fprintf(stderr, "no tablespace id for %s: %s\n", table.c_str(), DBXErrorText(dbc, stmt));
    return -1;
  }
  DBXFreeStmt(stmt, DBX_DROP);
  quarn_status status{};
  quarn_tablespace_query query{};
  std::strcpy(query.version, QUARN_TABLESPACE_VERSION);
  if (quarn_single_tablespace_query(&status, static_cast<uint32_t>(id), &query, 65533) < 0) {
    std::fprintf(stderr, "tablespace query: %s\n", status.text);
    return -1;
  }
  std::printf("0x%X\n", query.state);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: tablespace_state <database> <user> <table>\n");
    return 1;
  }
  DBXHENV env = nullptr;
  DBXHDBC dbc = nullptr;
  DBXAllocEnv(&env);
  DBXAllocConnect(env, &dbc);
  int rc = DBXConnect(dbc, argv[1], DBX_NTS, argv[2], DBX_NTS, "", DBX_NTS);
  if (rc != DBX_SUCCESS) {
    std::fprintf(stderr, "connect: %d %s\n", rc, DBXErrorText(dbc, nullptr));
  } else {
    rc = query_state(dbc, argv[3]);
  }
  DBXDisconnect(dbc);
  DBXFreeConnect(dbc);
  DBXFreeEnv(env);
  return rc == 0 ? 0 : 1;
}
