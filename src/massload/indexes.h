// Saving, dropping and re-creating the store's indexes around a bulk load (-I yes, -c yes).
//
// drop_indexes saves the index list of the entry, descendant and source tables and of every
// attribute table whose load state is LOAD_READY into the store table INDEX_INFO (made by
// the first run that drops; a later run keeps the rows an earlier one saved), then drops
// them. create_indexes re-creates every index INDEX_INFO lists and drops the table. Both
// print their steps on standard output and give an LDAP result code; the store connection
// must have automatic commit off or on, either works (each step commits).
#ifndef LDA_MASSLOAD_INDEXES_H
#define LDA_MASSLOAD_INDEXES_H

#include <string>

#include "dbx.h"

namespace lda::massload {

int drop_indexes(DBXHDBC hdbc, const std::string& schema);
int create_indexes(DBXHDBC hdbc);
// Whether an earlier run saved an index list (INDEX_INFO) whose indexes are still to make.
bool index_list_saved(DBXHDBC hdbc);

// The column list of a COLNAMES value: "+EID+DN_TRUNC" gives "(EID,DN_TRUNC)".
std::string index_columns(const std::string& colnames);

}  // namespace lda::massload

#endif
