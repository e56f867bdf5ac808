// The nested group lists against the store: loading the stored member-group values and
// group-descendant relation at start-up, writing the relation to the load file
// ldap_grp_desc, and emptying the group-descendant table (a run empties it through the
// load script, whose load of ldap_grp_desc replaces the rows in its first transaction).
// Every call gives 0 or an LDAP result code (1 for a missing argument or a file error).
#ifndef LDA_MASSLOAD_GROUP_STORE_H
#define LDA_MASSLOAD_GROUP_STORE_H

#include <functional>
#include <string>

#include "dbx.h"
#include "group_lists.h"

namespace lda::massload {

// Where the store's tables live: the statement interface's handles and the qualified names
// (from the back end's private record).
struct StoreTables {
  DBXHENV env = nullptr;
  DBXHDBC hdbc = nullptr;
  std::string entry_table;         // columns EID, PEID, DN_TRUNC, DN, ...
  std::string member_group_table;  // columns EID, MEMBERGROUP
  std::string group_desc_table;    // columns AEID, DEID, USAGE
};

// Adds every stored (EID, MEMBERGROUP) row to the member-group list.
int member_grp_list_init(const StoreTables& tables, GroupLists& lists);
// Inserts every distinct stored (AEID, DEID, USAGE) row into the group-descendant list.
int group_desc_list_init(const StoreTables& tables, GroupLists& lists);
// "DELETE FROM" the group-descendant table, then commits.
int group_desc_table_delete(const StoreTables& tables);

// Appends the relation to the file at path as "AEID,DEID,USAGE" lines, unless it is empty.
// When the file cannot be opened, close_handles (the run's open load files) is called and
// the open tried once more: a failing close prints "close_handles failed after fopen %s" on
// standard output. 0, or 1 when the file cannot be opened, written or closed.
int bulk_print_nested_group(const GroupLists& lists, const std::string& path,
                            const std::function<int()>& close_handles);

}  // namespace lda::massload

#endif
