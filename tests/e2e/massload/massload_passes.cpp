// The bulk loader's first two passes as a program, for the golden-file cases: reads an LDIF
// file, collects its parent DNs, looks them up in a new store of the home (LDAPHOME) that
// holds only the entries given with --stored, and writes every entry to the load files of
// the output directory, as the loader does before it writes its scripts.
//
//   massload_passes --input FILE --out DIR --suffix DN [--suffix DN ...] --schema FILE ...
//                   [--stored EID:DN ...] [--delimiter C] [--translate] [--check-only]
//
// Prints each failed entry and the counts on standard output; exits 0 when every entry
// was written, 1 otherwise, 2 on a usage or set-up error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbx.h"
#include "eids.h"
#include "entry_pass.h"
#include "group_store.h"
#include "load_files.h"
#include "parent_dn_pass.h"
#include "quarn.h"
#include "store_attr_info.h"

using namespace lda::massload;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: massload_passes --input FILE --out DIR --suffix DN --schema FILE "
               "[--stored EID:DN] [--delimiter C] [--translate] [--check-only]\n");
  return 2;
}

bool exec(DBXHDBC hdbc, const std::string& sql) {
  DBXHSTMT stmt = nullptr;
  if (DBXAllocStmt(hdbc, &stmt) != DBX_SUCCESS) return false;
  bool ok = DBXExecDirect(stmt, sql.c_str(), DBX_NTS, 1) == DBX_SUCCESS;
  DBXFreeStmt(stmt, DBX_DROP);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string input;
  std::string out;
  std::vector<std::string> suffixes;
  std::vector<std::string> stored;
  char delimiter = 0;
  bool translate = false;
  bool check_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--input" && has_value) {
      input = argv[++i];
    } else if (arg == "--out" && has_value) {
      out = argv[++i];
    } else if (arg == "--suffix" && has_value) {
      suffixes.emplace_back(argv[++i]);
    } else if (arg == "--schema" && has_value) {
      if (attr_info_load(argv[++i]) != 0) return usage();
    } else if (arg == "--stored" && has_value) {
      stored.emplace_back(argv[++i]);
    } else if (arg == "--delimiter" && has_value) {
      delimiter = argv[++i][0];
    } else if (arg == "--translate") {
      translate = true;
    } else if (arg == "--check-only") {
      check_only = true;
    } else {
      return usage();
    }
  }
  if (input.empty() || out.empty() || suffixes.empty()) return usage();

  std::vector<char*> suffix_cells;
  for (std::string& s : suffixes) suffix_cells.push_back(s.data());
  suffix_cells.push_back(nullptr);
  Backend be{};
  be.be_suffix = suffix_cells.data();

  quarn_status status{};
  StoreTables tables;
  if (quarn_create_database("ldapdb", &status) != QUARN_OK ||
      DBXAllocEnv(&tables.env) != DBX_SUCCESS ||
      DBXAllocConnect(tables.env, &tables.hdbc) != DBX_SUCCESS ||
      DBXConnect(tables.hdbc, "ldapdb", DBX_NTS, "ldapuser", DBX_NTS, "pw", DBX_NTS) !=
          DBX_SUCCESS) {
    std::fprintf(stderr, "the store cannot be made: %s\n", status.text);
    return 2;
  }
  tables.entry_table = "LDAPUSER.LDAP_ENTRY";
  if (!exec(tables.hdbc,
            "CREATE TABLE LDAPUSER.LDAP_ENTRY (EID INTEGER NOT NULL PRIMARY KEY, PEID INTEGER, "
            "DN_TRUNC VARCHAR(240) NOT NULL, DN LONG VARCHAR NOT NULL, ENTRYDATA LONG VARCHAR)"))
    return 2;
  for (const std::string& row : stored) {
    std::size_t colon = row.find(':');
    if (colon == std::string::npos) return usage();
    std::string dn = row.substr(colon + 1);
    std::optional<std::string> trunc = dn_trunc(dn);
    if (!trunc || dn.find('\'') != std::string::npos) return usage();
    if (!exec(tables.hdbc, "INSERT INTO LDAPUSER.LDAP_ENTRY (EID, PEID, DN_TRUNC, DN) VALUES (" +
                               std::to_string(std::atoi(row.c_str())) + ", -1, '" + *trunc +
                               "', '" + dn + "')"))
      return 2;
  }

  // One read transaction for the passes, as the loader runs them: the store does not
  // change meanwhile, and each lookup then needs no lock of its own.
  if (DBXSetConnectOption(tables.hdbc, DBX_ATTR_AUTOCOMMIT, DBX_AUTOCOMMIT_OFF) != DBX_SUCCESS)
    return 2;
  std::FILE* file = open_ldif_input(input.c_str());
  if (file == nullptr) {
    std::printf("cannot read %s\n", input.c_str());
    return 2;
  }
  bkinfo info;
  info.tmp_dir = out;
  info.admin_dn = "cn=ROOT";
  info.backend = &be;
  info.schema_mode = check_only ? SCHEMA_CHECK_ONLY : SCHEMA_CHECK_YES;
  set_store(&info, tables);
  InputText text;
  if (delimiter != 0) {
    text.delimiter = delimiter;
    text.delimiter_is_default = false;
  }
  text.translate = translate;

  int errors = 0;
  int rc = parent_dn_pass(&be, &info, file, text, &errors);
  if (rc == 0) rc = lookup_tree_eids(tables, &info);
  if (rc == 0) rc = get_next_eid(tables, &info.next_eid);
  if (rc != 0) {
    std::printf("the parent-DN pass failed: %d\n", rc);
    return 1;
  }
  info.delimiter = text.delimiter;
  info.translate = text.translate;
  std::rewind(file);

  AttributeRules rules;
  rules.known = [](const char* type) { return attr_get_info(type) != nullptr; };
  rules.binary = [](const char* type) {
    const attr_info* desc = attr_get_info(type);
    return desc != nullptr && (desc->ai_syntax & ATTR_SYNTAX_BINARY) != 0;
  };
  EntryPassCounts counts;
  long written = 0;
  int failed = 0;
  rc = entry_pass(
      file, text, rules,
      [&](AssembledEntry& entry) {
        int result = check_only ? check_entry_only(&be, &info, entry)
                                : parse_entry(&be, &info, entry);
        if (result != 0) {
          std::printf("Entry %s cannot be parsed, rc=%d\n", entry.key.c_str(), result);
          ++failed;
        } else {
          ++written;
        }
        return 0;
      },
      &counts);
  std::fclose(file);
  if (close_handles(&info) != 0) {
    std::printf("close_handles failed !\n");
    rc = 1;
  }
  if (!check_only &&
      bulk_print_nested_group(info.groups, load_file_path(&info, "ldap_grp_desc"),
                              [&info]() { return close_handles(&info); }) != 0)
    rc = 1;
  std::printf("pass 1 errors %d; entries attempted %ld, written %ld, failed %d, errors %d%s\n",
              errors, counts.attempted, written, failed, counts.errors,
              counts.acl_data ? ", access-control data set aside" : "");
  std::printf("delimiter %c, translate %d\n", info.delimiter, info.translate ? 1 : 0);
  store_context_release(&info.context);
  DBXDisconnect(tables.hdbc);
  DBXFreeConnect(tables.hdbc);
  DBXFreeEnv(tables.env);
  return rc == 0 && failed == 0 && errors == 0 && counts.errors == 0 ? 0 : 1;
}
