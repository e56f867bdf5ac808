// The widcol tests' helper: runs statements on a store database through the statement
// interface, so fixture tables get exactly what the store gives a table made by SQL (its
// length checks), and encodes a password as configuration files hold it.
//   store_sql sql <database> <user>   one statement per line of standard input
//   store_sql encode <clear text>     prints the encoded form
#include <iostream>
#include <string>

#include "dbx.h"
#include "stashutil.h"

namespace {

int encode(const char* clear) {
  char* encoded = nullptr;
  if (_slapd_utils_encode_buffer(clear, &encoded) != STASH_OK) return 1;
  std::cout << encoded << "\n";
  _slapd_utils_free_buffer(encoded);
  return 0;
}

int run_statements(const char* database, const char* user) {
  DBXHENV env = nullptr;
  DBXHDBC dbc = nullptr;
  DBXAllocEnv(&env);
  DBXAllocConnect(env, &dbc);
  int rc = DBXConnect(dbc, database, DBX_NTS, user, DBX_NTS, "x", DBX_NTS);
  if (rc != DBX_SUCCESS) {
    std::cerr << "connect: " << rc << " " << DBXErrorText(dbc, nullptr) << "\n";
    return 1;
  }
  std::string line;
  int failed = 0;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    DBXHSTMT stmt = nullptr;
    DBXAllocStmt(dbc, &stmt);
    rc = DBXExecDirect(stmt, line.c_str(), DBX_NTS, 1);
    if (rc != DBX_SUCCESS && rc != DBX_SUCCESS_WITH_INFO && rc != DBX_NO_DATA) {
      std::cerr << rc << " " << DBXErrorText(dbc, stmt) << ": " << line << "\n";
      failed = 1;
    }
    DBXFreeStmt(stmt, DBX_DROP);
  }
  DBXFreeConnect(dbc);
  DBXFreeEnv(env);
  return failed;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "encode" && argc == 3) return encode(argv[2]);
  if (mode == "sql" && argc == 4) return run_statements(argv[2], argv[3]);
  std::cerr << "usage: store_sql sql <database> <user> | store_sql encode <text>\n";
  return 2;
}
