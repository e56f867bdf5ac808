// Writing an entry to the bulk loader's load files: its row of ldap_entry (or the entry text
// in "<EID>.blob"), its ancestor rows in ldap_desc, its aclsrc row, and one row per value in
// the file of each of its attributes; the same checks without writing for schema checking
// "only"; and the opening and closing of the load files.
//
// Load files live in the run's temporary directory (bkinfo::tmp_dir; the current directory
// when it is empty), are opened once and kept open in bkinfo (an attribute's in its
// description) until close_handles. Every write is checked.
#ifndef LDA_MASSLOAD_LOAD_FILES_H
#define LDA_MASSLOAD_LOAD_FILES_H

#include <cstdint>
#include <cstdio>

#include "bkinfo.h"
#include "entry_pass.h"
#include "slapi_backend.h"
#include "store_attr_info.h"
#include "utilcore_entry.h"

namespace lda::massload {

// Gives the entry its EID and writes its rows. 0, or 68 (the entry is in the store or was
// written in this run), 32 (parent or attribute type missing), 19 (group cycle), 2 (bad
// character), 90 (no memory), 1 (a value refused, or a file error), 80 (store error, or no
// EID left).
int parse_entry(Backend* be, bkinfo* info, AssembledEntry& entry);

// The checks of parse_entry without writing anything; the same results.
int check_entry_only(Backend* be, bkinfo* info, AssembledEntry& entry);

// Writes (write true) or only checks (write false; file may be null) the rows of one
// attribute: 0, or 65 (too long, or a second boolean value), 21 (bad boolean or integer
// value, or bad time), 19 (a member group naming the entry itself), 2 (bad character), 90
// (no memory), 1 (a write failed, after message 2059), or the group lists' error.
// delimiter_may_occur: the entry's text holds the
// delimiter or base64 values.
int bulk_print_values(std::FILE* file, const Attribute* attr, const attr_info* desc, int32_t eid,
                      bkinfo* info, bool delimiter_may_occur, int delimiter_length, bool write,
                      const char* dn);

// Closes the open load files in the order ldap_entry, ldap_desc, aclsrc, aclperm, aclprop,
// entryowner, ownerprop, then the file of every attribute whose load state is LOAD_READY.
// 0, or 1 at the first close that fails (the handles closed before it are cleared, and so is
// the failing one).
int close_handles(bkinfo* info);

// Opens the load file name in the temporary directory into *cell unless it is open (mode
// "a+b" or "a"). When the open fails, every load file is closed and the open tried once
// more: a failing close prints "close_handles failed after fopen <name>" on standard output.
// 0, or 1.
int open_load_file(bkinfo* info, std::FILE** cell, const char* name, const char* mode);

// Attaches the run's store: the connection and tables, and the context of the DN lookups
// (bkinfo::backend should be set first). A run without a store (null connection) finds no DN
// stored. The context holds a statement of the connection: release it
// (store_context_release(&info->context)) before the connection is freed.
void set_store(bkinfo* info, const StoreTables& tables);

// A value longer than its attribute's column (its length as the store records it, which a
// widening changes) is refused, and the entry's reason names the widcol command line that
// widens the column. At the end of a run with such refusals, one line per column on
// standard error gives the command for the longest value refused (nothing when there were
// none), and the column's table is made, empty, when the store has none yet.
void report_too_long(const bkinfo& info);

// The path of a load file in the run's temporary directory.
std::string load_file_path(const bkinfo* info, const char* name);

}  // namespace lda::massload

#endif
