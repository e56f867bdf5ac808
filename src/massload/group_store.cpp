/*
 * Moves the nested group lists between the store and memory or a load file. Both loaders go
 * through fetch_all, giving it one callback that binds their local variables to the columns and
 * one that passes each fetched row to GroupLists. The delete runs and commits on its own, and the
 * print function appends the relation to a file, with one retry of the open. Store failures come
 * back as LDAP result codes.
 */
#include "group_store.h"

#include <cstdint>
#include <cstdio>
#include <cerrno>
#include <cstring>

#include "ldtr.h"
#include "secure_file.h"
#include "store_statement.h"

namespace lda::massload {
namespace {

// A member-group value as the store keeps it (VARCHAR(1000)) with its NUL.
constexpr long kMemberGroupSize = 1001;

// Runs query, binding the columns with bind, and calls row after each fetch. 0 or the LDAP
// result code of the failing call.
template <typename Bind, typename Row>
int fetch_all(const StoreTables& tables, const char* where, const std::string& query, Bind bind,
              Row row) {
  Statement stmt(tables.hdbc);
  if (!succeeded(stmt.alloc_code())) {
    trace_failure(where, "DBXAllocStmt", stmt.alloc_code());
    return dbx_to_ldap(stmt.alloc_code());
  }
  // The order is prepare, bind, execute, fetch: the bound variables belong to the caller and are
  // refilled by each fetch, so row must use or copy them before the next one.
  int code = DBXPrepare(stmt.get(), query.c_str(), DBX_NTS);
  if (!succeeded(code)) {
    trace_failure(where, "DBXPrepare", code);
    return dbx_to_ldap(code);
  }
  if (!succeeded(code = bind(stmt.get()))) {
    trace_failure(where, "DBXBindCol", code);
    return dbx_to_ldap(code);
  }
  if (!succeeded(code = DBXExecute(stmt.get(), 1))) {
    trace_failure(where, "DBXExecute", code);
    return dbx_to_ldap(code);
  }
  while (succeeded(code = DBXFetch(stmt.get(), 1))) row();
  // The loop stops at the first code that is not a success; only DBX_NO_DATA means that the rows
  // simply ran out, anything else is an error after some rows were already handed on.
  if (code != DBX_NO_DATA) {
    trace_failure(where, "DBXFetch", code);
    return dbx_to_ldap(code);
  }
  return 0;
}

}  // namespace

int member_grp_list_init(const StoreTables& tables, GroupLists& lists) {
  if (tables.hdbc == nullptr || tables.member_group_table.empty()) return 1;
  int32_t eid = 0;
  char value[kMemberGroupSize] = {};
  long eid_indicator = 0, value_indicator = 0;
  return fetch_all(
      tables, "member_grp_list_init",
      "SELECT EID, MEMBERGROUP FROM " + tables.member_group_table + " FOR FETCH ONLY",
      [&](DBXHSTMT stmt) {
        int code = DBXBindCol(stmt, 1, DBX_C_SLONG, &eid, 0, &eid_indicator, 1);
        if (!succeeded(code)) return code;
        return DBXBindCol(stmt, 2, DBX_C_CHAR, value, sizeof value, &value_indicator, 1);
      },
      [&] {
        lists.member_grp_add(eid, value);
        // Clearing the buffer keeps a value from carrying over into the next row, should a fetch
        // leave the buffer unwritten.
        std::memset(value, 0, sizeof value);
      });
}

int group_desc_list_init(const StoreTables& tables, GroupLists& lists) {
  if (tables.hdbc == nullptr || tables.group_desc_table.empty()) return 1;
  int32_t aeid = 0, deid = 0, usage = 0;
  // One indicator for each column; the third tells a NULL usage from a number.
  long indicators[3] = {};
  return fetch_all(
      tables, "group_desc_list_init",
      "SELECT DISTINCT AEID, DEID, USAGE FROM " + tables.group_desc_table + " FOR FETCH ONLY",
      [&](DBXHSTMT stmt) {
        int32_t* cells[] = {&aeid, &deid, &usage};
        for (int column = 0; column < 3; ++column) {
          int code =
              DBXBindCol(stmt, column + 1, DBX_C_SLONG, cells[column], 0, &indicators[column], 1);
          if (!succeeded(code)) return code;
        }
        // The cast gives this return the same type as the one in the loop, which the lambda's
        // deduced return type requires.
        return static_cast<int>(DBX_SUCCESS);
      },
      [&] {
        // A NULL usage counts as none.
        lists.group_desc_insert(aeid, deid, indicators[2] == DBX_NULL_DATA ? 0 : usage);
      });
}

int group_desc_table_delete(const StoreTables& tables) {
  if (tables.hdbc == nullptr || tables.group_desc_table.empty()) return 1;
  Statement stmt(tables.hdbc);
  if (!succeeded(stmt.alloc_code())) return dbx_to_ldap(stmt.alloc_code());
  std::string text = "DELETE FROM " + tables.group_desc_table;
  int code = DBXExecDirect(stmt.get(), text.c_str(), DBX_NTS, 1);
  // Deleting from an empty table finds no rows: that is success too.
  if (!succeeded(code) && code != DBX_NO_DATA) {
    trace_failure("group_desc_table_delete", "DBXExecDirect", code);
    return dbx_to_ldap(code);
  }
  // The delete lasts only once this commit succeeds, so a failing commit is reported like a
  // failing delete.
  code = DBXTransact(tables.env, tables.hdbc, DBX_COMMIT);
  return succeeded(code) ? 0 : dbx_to_ldap(code);
}

int bulk_print_nested_group(const GroupLists& lists, const std::string& path,
                            const std::function<int()>& close_handles) {
  // An empty relation returns before the open, so no file is created for it.
  if (lists.group_desc_empty()) return 0;
  // Append mode keeps what the file already holds.
  std::FILE* file = lda::open_regular_stream(path, "a");
  if (file == nullptr) {
    // Out of stream slots, perhaps: close the other load files and try once more.
    if (close_handles && close_handles() != 0) {
      std::printf("close_handles failed after fopen %s\n", path.c_str());
      return 1;
    }
    if ((file = lda::open_regular_stream(path, "a")) == nullptr) {
      std::fprintf(stderr, "Cannot open %s: %s\n", path.c_str(), std::strerror(errno));
      return 1;
    }
  }
  bool written = lists.print_group_desc(file);
  if (!written && (trcEvents & LDTR_MASK_DEBUG))
    ldtr_fun(LDTR_TYPE_DEBUG)
        .debug(LDTR_LEVEL_ERROR, "bulk_print_nested_group: fprintf failed. rc = %d\n", 1);
  // Closing comes even after a failed write, to release the stream. Its result counts too, because
  // buffered lines may reach the disk only here.
  bool closed = std::fclose(file) == 0;
  return written && closed ? 0 : 1;
}

}  // namespace lda::massload
