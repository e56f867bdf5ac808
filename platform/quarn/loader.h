// The load utility: loads one delimited file into one table of the store.
//
// Fields go to the table's columns in order (missing trailing fields are NULL). A value
// must suit its column: an integer column takes only an integer in its range, a
// VARCHAR(n), CHAR(n) or LONG VARCHAR column at most that many bytes. With lobsinfile a
// field of a BLOB or CLOB column names a file in one of the large-object paths, whose
// whole content is the value. A record that does not suit is rejected with a warning
// naming its line; when the warnings reach warningcount the load stops and what was not
// committed is rolled back. Records go into the table many to a statement, in a savepoint:
// a statement the table refuses is undone and its records go in one by one, so that only
// the records that do not suit are rejected.
//
// Consistency points: every savecount input records the rows so far are committed
// together with the load's progress record (table QUARN_LOAD_PROGRESS: table, file,
// records committed, complete, the file's size and modification time), and the messages
// file gets SQL3519W with the record count and, once committed, SQL3520W. The last
// records and the mark that the file is complete commit in one transaction. A restart
// takes the record count the store itself recorded for that table and file (the restart
// count given is used only when the store has no record), so a crash at any point, and a
// restart from any count the messages show, never loads a record twice; a restart of a
// complete file loads nothing.
//
// While a table has a progress record that is not complete, its load is pending: the
// tablespace query answers QUARN_TABLESPACE_LOAD_PENDING for it (quarn.h), and an
// "insert" into it is refused (exit 4) so that committed records are never loaded twice;
// only "restart" finishes it. An "insert" of a file the table loaded completely before (same path, size
// and modification time) loads nothing and says so; any other "insert" starts the file
// afresh. A load killed before its first consistency point leaves no record at all.
// "replace" is an "insert" that deletes the table's rows in its first transaction.
//
// A load into an empty table (an "insert" that finds it empty, any "replace") drops the
// table's secondary indexes in its first transaction, recording their definitions in
// QUARN_DEFERRED_INDEX, and makes them again, each by one sort, in the transaction of its
// last records and completion mark. While such a load is pending its table lacks those
// indexes; the restart that completes it (or any later load into the table that
// completes) makes them. Unique indexes are kept, so that they still reject records.
//
// NONRECOVERABLE loads run with synchronous=OFF (the journal is kept, so a crash of the
// program still rolls back to the last consistency point; a crash of the machine may
// lose it).
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "load_command.h"
#include "store_connection.h"

namespace lda::quarn {

// Exit codes of the command line processor.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitWarning = 2;  // done, with rejected records
inline constexpr int kExitError = 4;    // the command failed
inline constexpr int kExitSystem = 8;   // the program could not work (files, memory)

struct Session {
  std::string instance;
  std::string database;
  std::string user;
};

struct LoadOutcome {
  long read = 0;       // input records read, including those skipped by a restart
  long skipped = 0;    // records passed over because a restart found them committed
  long loaded = 0;     // rows inserted by this command
  long rejected = 0;
  long committed = 0;  // input records committed when the command ended
  int exit_code = kExitSuccess;
  std::string error;   // why the command failed
};

// The page cache a load works with (the cache_size of its connection).
inline constexpr long kLoadCacheBytes = 64L << 20;
// The sort runs of a deferred index build, each sorted by a helper thread.
inline constexpr long kIndexSortRunBytes = 4L << 20;

// Gives SQLite one block of memory, backed by huge pages where the system allows, for the
// pages of a load's cache, so that filling the cache does not fault page by page. The
// block is made resident at once, so it is sized to the load: bytes (rounded to whole
// pages, at most kLoadCacheBytes); pages beyond it are allocated as usual. Takes effect
// only before the process's first connection (run_load calls it); false when SQLite does
// not take it, and the cache then allocates as usual.
bool reserve_load_page_cache(long bytes = kLoadCacheBytes);

// The page cache a load of the command wants reserved: three times its input (the rows
// with their indexes), at least kLoadCacheFloorBytes and at most kLoadCacheBytes.
inline constexpr long kLoadCacheFloorBytes = 4L << 20;
long load_cache_reservation(const LoadCommand& command);

// Messages go to the command's messages file (created afresh, relative to the current
// directory) or, without one, to out.
LoadOutcome run_load(const Session& session, const LoadCommand& command, std::ostream& out);

// With keep, the process keeps the connection of a load that ended without an open
// transaction from then on, and the next load of the same instance, database and user
// uses it (a process that serves many commands, clp.h); without, it closes the one kept.
void keep_load_connection(bool keep);

// Keeps store, just opened for session, for the next load when the process keeps load
// connections (keep_load_connection); else closes it.
void offer_load_connection(const Session& session,
                           std::unique_ptr<lda::store::StoreConnection> store);

inline constexpr const char* kProgressTable = "QUARN_LOAD_PROGRESS";
// The secondary indexes a load from empty dropped and makes again with its last records:
// table, index name and the index's CREATE statement.
inline constexpr const char* kDeferredIndexTable = "QUARN_DEFERRED_INDEX";

// Makes the progress table when missing (and adds the columns an older one lacks).
void make_progress_table(lda::store::StoreConnection& store);

// Makes the table of deferred indexes when missing.
void make_deferred_index_table(lda::store::StoreConnection& store);

// Whether the table has a load that did not finish. Throws StoreError.
bool load_pending(lda::store::StoreConnection& store, const std::string& table);

// What the store recorded of the load of one file as it is now: the input records
// committed, and whether the whole file is. A record of another content of the same path
// (another size or modification time) is not this file's.
struct FileProgress {
  long records = 0;
  bool complete = false;
};

// The progress of the file at path (made canonical here); nothing when the store holds no
// record of it. Throws StoreError.
std::optional<FileProgress> file_progress(lda::store::StoreConnection& store,
                                          const std::string& path);

}  // namespace lda::quarn
