// The bulk loader's run state: one record made at start-up and freed at the end of the
// run. Every stage of a run works on it. Single-threaded: the loader runs on one thread.
#ifndef LDA_MASSLOAD_BKINFO_H
#define LDA_MASSLOAD_BKINFO_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <unordered_set>

#include "avl.h"
#include "group_lists.h"
#include "group_store.h"
#include "store_attr_info.h"
#include "store_dn_cache.h"

struct Backend;

namespace lda::massload {
// A 128-bit digest of a DN written in this run (load_files.h).
struct DnDigest {
  uint64_t first;
  uint64_t second;
  bool operator==(const DnDigest&) const = default;
};
struct DnDigestHash {
  std::size_t operator()(const DnDigest& d) const { return d.first ^ (d.second * 31); }
};
}  // namespace lda::massload

// Schema checking of a run.
enum { SCHEMA_CHECK_NO = 0, SCHEMA_CHECK_YES = 1, SCHEMA_CHECK_ONLY = 2 };
// Access-control processing of a run.
enum { ACL_MODE_NONE = 0, ACL_MODE_PER_ENTRY = 1, ACL_MODE_FAST = 4 };
// Why a status file was written.
enum { RECOVERY_NONE = 0, RECOVERY_LOAD_FAILED = 201, RECOVERY_PARSE_ONLY = 202 };

struct bkinfo {
  Avlnode* pdn_tree = nullptr;  // the parent-DN tree (pdn_tree.h)
  std::string load_clause = " ";  // "USING <dir>" or one blank
  std::string tmp_dir;            // where the load files are written
  bool write_failed = false;      // a load file could not be written (said once)
  int schema_mode = SCHEMA_CHECK_YES;
  int acl_mode = ACL_MODE_PER_ENTRY;
  // Load states of the system load files (LOAD_READY, LOAD_FAILED, LOAD_SUCCEEDED).
  int entry_state = LOAD_READY;
  int desc_state = LOAD_READY;
  int grp_desc_state = LOAD_READY;
  int aclsrc_state = LOAD_READY;
  // The open load files; close_handles closes them all.
  std::FILE* entry_file = nullptr;
  std::FILE* desc_file = nullptr;
  std::FILE* aclsrc_file = nullptr;
  std::FILE* aclperm_file = nullptr;
  std::FILE* aclprop_file = nullptr;
  std::FILE* entryowner_file = nullptr;
  std::FILE* ownerprop_file = nullptr;
  int recovery_reason = RECOVERY_NONE;
  std::string status_time;
  // The stage after the loads that has not finished yet, written into the status file as a
  // comment line ("# stage: ..."), which older readers skip; empty while loads are due.
  std::string stage;
  std::string status_file;
  // The full path of the LDIF file whose load the status file records, written into it as
  // a comment line ("# input: ..."): a rerun with another file must not go on with it.
  // Empty in a status file written before it was recorded.
  std::string input_file;
  std::string script_file;
  std::string acl_script_file;
  // The store: the connection and the qualified table names, and the context of the DN
  // lookups (its connection and entry table point into store).
  lda::massload::StoreTables store;
  store_context context{};
  Backend* backend = nullptr;
  // The group lists (group_lists.h): member_grp_list, group_desc_list, the two work lists
  // and group_entry_list.
  lda::massload::GroupLists groups;

  // What the entry writer needs of the run.
  char delimiter = '|';           // the string delimiter
  bool translate = false;         // values go to the database code page
  std::string admin_dn;           // the creator and modifier of the entries (normalised)
  int64_t next_eid = 0;           // the next free EID (eids.h get_next_eid)
  int delimiter_db_length = 0;    // the delimiter's bytes in the database code page, once known
  int store_has_entries = -1;      // -1 not asked yet, 0 or 1 (load_files.h)
  // Why the last entry could not be written, in words ("its parent entry ... is not in the
  // store and not before it in the file"); empty when its failure printed its own reason.
  std::string why;
  // The columns values were too long for: the table's column name, its length and the
  // longest value refused, for the remedy the run names at its end (load_files.h).
  struct TooLong {
    const attr_info* attribute = nullptr;
    int column_length = 0;
    std::size_t longest = 0;
  };
  std::map<std::string, TooLong> too_long;
  // The -f file of a run that reads the flat configuration (Confkit off), which the widcol
  // command line of a remedy must name too; empty for the home's own.
  std::string flat_config;
  // Digests of the DNs written (or checked) in this run: a DN given twice is refused.
  std::unordered_set<lda::massload::DnDigest, lda::massload::DnDigestHash> written_dns;

  bkinfo() = default;
  bkinfo(const bkinfo&) = delete;
  bkinfo& operator=(const bkinfo&) = delete;
  ~bkinfo();
};

#endif
