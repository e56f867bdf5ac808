/*
 * Turns the access-control and owner lines of an LDIF input into table rows, then spreads their
 * effect to the entries below. access_control_pass feeds the lines to AclPass, which gathers one
 * entry, has make_rows check it as a whole and hands the rows to FastWriter (load files) or
 * StoreWriter (tables), as acl_mode says. write_plain_sources writes bare source rows without
 * parsing. propagate_sources reads and updates the tables, so the rows have to be in the store
 * before it runs. clear_acl_rows takes back what a killed run wrote. A source of -1 stands for
 * none set.
 */
#include "acl_data.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "eids.h"
#include "ldif_line.h"
#include "load_fields.h"
#include "load_files.h"
#include "load_scripts.h"
#include "pdn_tree.h"
#include "status_file.h"
#include "store_acl.h"
#include "store_acl_class.h"
#include "store_statement.h"
#include "utilcore_server.h"

namespace lda::massload {

namespace {

using lda::store::AclEntry;
using lda::store::AclSubject;

// The case-normalised form of a DN, or empty when it is not one.
std::string normalized(const std::string& dn) {
  // The text is copied out before the forms are freed, and the free runs whatever rc says.
  DnNormalized* forms = dn_normalize_esc(dn.c_str());
  std::string out = forms != nullptr && forms->rc == 0 ? forms->dn_case : "";
  dn_normalized_free(forms);
  return out;
}

// One subject with one of its items: a value that lists three items becomes three of these with
// the same DN.
struct PermRow {
  std::string dn;
  std::string trunc;
  int subject_type;
  lda::store::AclItem item;
};
struct OwnerRow {
  std::string dn;
  std::string trunc;
  int type;
};

// One entry's data as the pass collects it.
struct EntryData {
  std::string dn;  // as written
  // Moves on with each line of the entry, so the message in end_entry names the last line read.
  int line = 0;
  // Cleared by a source line that names another DN and set again by a later entry value. While it
  // is false, make_rows leaves the collected values out. owner_flag does the same for owners.
  bool acl_flag = true;
  bool owner_flag = true;
  int source_bits = 0;  // 1 own access control, 2 own owner
  std::vector<std::pair<int, std::string>> acl;    // (class, value)
  std::vector<std::pair<int, std::string>> owner;  // (class, value)
};

// The rows of one entry, made before anything is written.
struct EntryRows {
  int32_t eid = -1;
  std::vector<PermRow> perms;
  int acl_prop = -1;  // -1: no row
  std::vector<OwnerRow> owners;
  int owner_prop = -1;
  int source_bits = 0;
};

// Fills the two stored forms of the subject's DN. False when the DN does not normalise or dn_trunc
// gives nothing; make_rows answers that with 21.
bool subject_row(const AclSubject& subject, std::string* dn, std::string* trunc) {
  *dn = normalized(subject.dn);
  if (dn->empty()) return false;
  std::optional<std::string> t = dn_trunc(*dn);
  if (!t) return false;
  *trunc = *t;
  return true;
}

// 0, or 21 when a value is not valid.
int make_rows(const EntryData& data, EntryRows* rows) {
  // The source bit is passed on only together with values: an entry whose source line names itself
  // but which has no access-control values gets neither rows nor a source of its own.
  if (data.acl_flag && !data.acl.empty()) {
    // Propagation is on as soon as there are values. Only the text FALSE, in any case, turns it
    // off; any other text leaves the 1.
    rows->acl_prop = 1;
    for (const auto& [cls, value] : data.acl) {
      if ((cls & ACL_TYPE_PROPAGATE) != 0) {
        if (strcasecmp(value.c_str(), "FALSE") == 0) rows->acl_prop = 0;
        continue;
      }
      AclEntry entry;
      // One bad value rejects the whole entry, owners included. Rows made before it stay in *rows,
      // so a caller must not write them after 21.
      if (lda::store::ParseAclEntry(value, &entry) != 0) return 21;
      for (const lda::store::AclItem& item : entry.items) {
        PermRow row{{}, {}, entry.subject.type, item};
        if (!subject_row(entry.subject, &row.dn, &row.trunc)) return 21;
        rows->perms.push_back(row);
      }
    }
    rows->source_bits |= data.source_bits & 1;
  }
  // Owners have their own flag and bit, so an entry can keep its owners while its access control
  // is left out, and the other way round.
  if (data.owner_flag && !data.owner.empty()) {
    rows->owner_prop = 1;
    for (const auto& [cls, value] : data.owner) {
      if ((cls & ACL_TYPE_OWNER_PROP) != 0) {
        if (strcasecmp(value.c_str(), "FALSE") == 0) rows->owner_prop = 0;
        continue;
      }
      AclSubject owner;
      if (lda::store::ParseEntryOwner(value, &owner) != 0) return 21;
      OwnerRow row{{}, {}, owner.type};
      if (!subject_row(owner, &row.dn, &row.trunc)) return 21;
      rows->owners.push_back(row);
    }
    rows->source_bits |= data.source_bits & 2;
  }
  return 0;
}

// Fast mode: the rows of the entry appended to the load files.
class FastWriter {
 public:
  FastWriter(bkinfo* info, int* flags) : info_(info), flags_(flags) {}

  // The fields go out in the order in which StoreWriter binds them to its inserts; keep the two in
  // step. A failure returns 1 at once, and rows already appended stay in the files.
  int write(const EntryRows& r) {
    const char d = info_->delimiter;
    for (const PermRow& p : r.perms) {
      std::string row = std::to_string(r.eid) + ",";
      append_string_field(&row, p.dn, d);
      row += ",";
      append_string_field(&row, p.trunc, d);
      row += "," + std::to_string(p.subject_type) + "," + std::to_string(p.item.kind) + "," +
             std::to_string(p.item.value) + ",";
      // Items of another kind still get an empty field here, so that each row has the same number
      // of columns.
      append_string_field(&row, p.item.kind == lda::store::ACL_ITEM_CLASS ? p.item.class_name : "",
                          d);
      row += "," + std::to_string(p.item.permissions) + "\n";
      if (int rc = put(&info_->aclperm_file, "aclperm", row, ACLPERM_FILE); rc != 0) return rc;
    }
    if (r.acl_prop >= 0 &&
        put(&info_->aclprop_file, "aclprop", std::to_string(r.eid) + "," +
                                                 std::to_string(r.acl_prop) + "\n",
            ACLPROP_FILE) != 0)
      return 1;
    for (const OwnerRow& o : r.owners) {
      std::string row = std::to_string(r.eid) + ",";
      append_string_field(&row, o.dn, d);
      row += ",";
      append_string_field(&row, o.trunc, d);
      row += "," + std::to_string(o.type) + "\n";
      if (int rc = put(&info_->entryowner_file, "entryowner", row, ENTRYOWNER_FILE); rc != 0)
        return rc;
    }
    if (r.owner_prop >= 0 &&
        put(&info_->ownerprop_file, "ownerprop", std::to_string(r.eid) + "," +
                                                     std::to_string(r.owner_prop) + "\n",
            OWNERPROP_FILE) != 0)
      return 1;
    return source(r.eid, r.source_bits);
  }

  // Each entry gets a source row, even with no bit set. EID 12 with bits 1 gives "12,12,-1"; with
  // bits 0 it gives "12,-1,-1".
  int source(int32_t eid, int bits) {
    std::string e = std::to_string(eid);
    return put(&info_->aclsrc_file, "aclsrc",
               e + "," + ((bits & 1) ? e : "-1") + "," + ((bits & 2) ? e : "-1") + "\n", 0);
  }

 private:
  int put(std::FILE** cell, const char* name, const std::string& row, int flag) {
    // The open is tied to a row, so a file that gets no rows is not opened here, and its flag is
    // set only after a row went out. The source file passes flag 0 and leaves the flags as they
    // are.
    if (open_load_file(info_, cell, name, "a") != 0) return 1;
    if (std::fwrite(row.data(), 1, row.size(), *cell) != row.size()) return 1;
    *flags_ |= flag;
    return 0;
  }
  bkinfo* info_;
  int* flags_;
};

// Per-entry mode: the rows go into the store in one transaction.
class StoreWriter {
 public:
  StoreWriter(DBXHDBC hdbc, const AclTables& t) : hdbc_(hdbc), t_(t) {}

  // Needs autocommit off, which access_control_pass sees to: only then does the rollback take back
  // the rows that went in before the failing one.
  int write(const EntryRows& r) {
    int rc = apply(r);
    DBXTransact(nullptr, hdbc_, rc == 0 ? DBX_COMMIT : DBX_ROLLBACK);
    return rc;
  }

 private:
  int apply(const EntryRows& r) {
    for (const PermRow& p : r.perms) {
      if (run("INSERT INTO " + t_.acl_perm + " VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
              {Param(r.eid), Param(p.dn), Param(p.trunc), Param(p.subject_type),
               Param(p.item.kind), Param(p.item.value), Param(p.item.class_name),
               Param(p.item.permissions)}) != 0)
        return 80;
    }
    if (r.acl_prop >= 0 && run("INSERT OR REPLACE INTO " + t_.acl_prop + " VALUES (?, ?)",
                               {Param(r.eid), Param(r.acl_prop)}) != 0)
      return 80;
    for (const OwnerRow& o : r.owners) {
      if (run("INSERT INTO " + t_.owner + " VALUES (?, ?, ?, ?)",
              {Param(r.eid), Param(o.dn), Param(o.trunc), Param(o.type)}) != 0)
        return 80;
    }
    if (r.owner_prop >= 0 && run("INSERT OR REPLACE INTO " + t_.owner_prop + " VALUES (?, ?)",
                                 {Param(r.eid), Param(r.owner_prop)}) != 0)
      return 80;
    // The source row has to exist already: this is an UPDATE, and run accepts one that matches
    // nothing. A bit that is not set leaves its column alone.
    if ((r.source_bits & 1) != 0 &&
        run("UPDATE " + t_.source + " SET ACLSRC = ? WHERE EID = ?", {Param(r.eid), Param(r.eid)}))
      return 80;
    if ((r.source_bits & 2) != 0 &&
        run("UPDATE " + t_.source + " SET OWNSRC = ? WHERE EID = ?", {Param(r.eid), Param(r.eid)}))
      return 80;
    return 0;
  }

  struct Param {
    explicit Param(int32_t n) : number(n), is_text(false) {}
    explicit Param(std::string t) : text(std::move(t)), is_text(true) {}
    int32_t number = 0;
    std::string text;
    bool is_text;
  };

  // params is taken by value because the statement is bound to addresses inside it; they must stay
  // valid until DBXExecute is done. The first bind that fails ends the loop, skips the execute and
  // still drops the statement.
  int run(const std::string& sql, std::vector<Param> params) {
    DBXHSTMT stmt = nullptr;
    if (DBXAllocStmt(hdbc_, &stmt) != DBX_SUCCESS) return 80;
    int rc = DBXPrepare(stmt, sql.c_str(), DBX_NTS);
    for (std::size_t i = 0; rc == DBX_SUCCESS && i < params.size(); ++i) {
      Param& p = params[i];
      rc = p.is_text ? DBXBindParameter(stmt, static_cast<int>(i + 1), DBX_PARAM_INPUT,
                                        DBX_C_CHAR, DBX_SQL_VARCHAR, 0, 0, p.text.data(), 0,
                                        nullptr, 0)
                     : DBXBindParameter(stmt, static_cast<int>(i + 1), DBX_PARAM_INPUT,
                                        DBX_C_LONG, DBX_SQL_INTEGER, 0, 0, &p.number, 0,
                                        nullptr, 0);
    }
    if (rc == DBX_SUCCESS) rc = DBXExecute(stmt, 0);
    DBXFreeStmt(stmt, DBX_DROP);
    return rc == DBX_SUCCESS || rc == DBX_SUCCESS_WITH_INFO || rc == DBX_NO_DATA ? 0 : 80;
  }

  DBXHDBC hdbc_;
  const AclTables& t_;
};

// Applies one entry's data at its end.
class AclPass {
 public:
  AclPass(bkinfo* info, const AclTables& tables, const std::vector<int32_t>* eids,
          AclPassCounts* counts)
      : info_(info), counts_(counts), fast_(info, &counts->file_flags),
        store_(info->store.hdbc, tables), eids_(eids) {}

  void line(const char* type, const std::string& value, int number) {
    if (strcasecmp(type, "dn") == 0) {
      // The previous entry is closed before attempted goes up, because end_entry works out that
      // entry's index from the count. This also covers entries with no blank line between them.
      end_entry();
      // This entry is neither opened nor counted: its later lines fall out at the open_ test, and
      // the positions in eids do not shift.
      if (normalized(value) == "cn=LOCALHOST" || strcasecmp(value.c_str(), "cn=localhost") == 0)
        return;
      data_ = EntryData{};
      data_.dn = value;
      data_.line = number;
      open_ = true;
      ++counts_->attempted;
      return;
    }
    if (!open_) return;
    data_.line = number;
    int cls = AttrToAclType(type);
    if (cls == ACL_TYPE_NONE) return;
    // The order of lines counts. An entry value followed by a source line naming another DN ends
    // with acl_flag false and its values unused; in the reverse order the entry value sets the
    // flag again and the values are kept.
    if (cls & ACL_TYPE_ACL_SOURCE) {
      bool own = normalized(value) == normalized(data_.dn);
      data_.acl_flag = own;
      if (own) data_.source_bits |= 1;
    } else if (cls & ACL_TYPE_OWNER_SOURCE) {
      bool own = normalized(value) == normalized(data_.dn);
      data_.owner_flag = own;
      if (own) data_.source_bits |= 2;
    } else if (cls & ACL_TYPE_OWNER_DATA) {
      data_.owner_flag = true;
      data_.source_bits |= 2;
      data_.owner.emplace_back(cls, value);
    } else {
      // Only a class with the entry bit makes the entry its own source; other values are collected
      // without touching flag or bit.
      if (cls & ACL_TYPE_ENTRY) {
        data_.acl_flag = true;
        data_.source_bits |= 1;
      }
      data_.acl.emplace_back(cls, value);
    }
  }

  // Ends the open entry: 0, or a file or store failure that ends the pass.
  int end_entry() {
    if (!open_) return 0;
    open_ = false;
    EntryRows rows;
    int32_t eid = -1;
    bool found = false;
    // attempted was raised when this entry opened, so the first entry has index 0. This needs a
    // count that starts at 0 and an eids list in input order, without the localhost entry.
    const std::size_t index = static_cast<std::size_t>(counts_->attempted) - 1;
    if (eids_ != nullptr && index < eids_->size()) {
      eid = (*eids_)[index];
      found = true;
    } else {
      // With no list, or past its end, the EID is looked up by the normalised DN. A DN that does
      // not normalise is not looked up and counts as not found.
      std::string key = normalized(data_.dn);
      found = !key.empty() && dn_cache_dn2id(&info_->context, key.c_str(), &eid, 0) == 0 &&
              eid >= 0;
    }
    rows.eid = eid;
    // 32 stands for an entry without an EID, 21 for a bad value. Both lead to the message below,
    // and the pass goes on with the next entry.
    int rc = found ? make_rows(data_, &rows) : 32;
    if (rc == 0 && info_->acl_mode == ACL_MODE_PER_ENTRY) rc = store_.write(rows);
    if (rc == 0 && info_->acl_mode == ACL_MODE_FAST) {
      if (fast_.write(rows) != 0) return 1;
    }
    if (rc != 0) {
      std::fprintf(stderr,
                   "Entry %s above line %d contains invalid ACL definition, the ACL is ignored\n",
                   data_.dn.c_str(), data_.line);
      // A rejected entry whose EID is known still gets its source row, with -1 in both columns;
      // otherwise the load would leave it without one.
      if (found && info_->acl_mode == ACL_MODE_FAST && fast_.source(eid, 0) != 0) return 1;
      return 0;
    }
    ++counts_->passed;
    return 0;
  }

 private:
  bkinfo* info_;
  AclPassCounts* counts_;
  FastWriter fast_;
  StoreWriter store_;
  const std::vector<int32_t>* eids_;
  EntryData data_;
  bool open_ = false;
};

}  // namespace

int access_control_pass(bkinfo* info, const AclTables& tables, std::FILE* input,
                        InputText& text, const std::vector<int32_t>* eids,
                        AclPassCounts* counts) {
  std::rewind(input);
  // With autocommit off, the commit or rollback in StoreWriter::write marks the end of one entry's
  // transaction.
  DBXSetConnectOption(info->store.hdbc, DBX_ATTR_AUTOCOMMIT, DBX_AUTOCOMMIT_OFF);
  AclPass pass(info, tables, eids, counts);
  LdifHeader header;
  int number = -1;
  int read_error = 0;
  while (const char* logical = text.reader.read_ldif_line(input, &number, &read_error)) {
    if (logical[0] == '#') continue;
    if (logical[0] == '\0') {
      // A blank line closes the entry. Further blank lines do nothing, since end_entry returns 0
      // when none is open.
      if (int rc = pass.end_entry(); rc != 0) return rc;
      continue;
    }
    // parse_line gets a writable copy, and type and value point into it, so buffer has to live
    // until pass.line returns.
    std::string buffer = logical;
    char* type = nullptr;
    char* value = nullptr;
    int length = 0;
    int url = 0;
    // The DN as the other passes read it, every byte kept; the access-control values
    // without trailing blanks, which their syntax never needs.
    int parsed =
        parse_line(buffer.data(), &type, &value, &length, LDIF_SKIP_BLANKS, &url, nullptr);
    if (parsed != LDIF_LINE_OK) continue;
    if (ldif_header_step(header, text.declared, type, value) != HeaderStep::kNotHeader) continue;
    std::string v(value, static_cast<std::size_t>(length));
    if (strcasecmp(type, "dn") != 0)
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
    // The value is replaced in place by what the URL refers to. When that cannot be read, only
    // this line is dropped and the entry stays open.
    if (url && read_file_url(&v, number) != 0) continue;
    pass.line(type, v, number);
  }
  // The last entry may end with the input instead of a blank line, so it is closed here.
  int rc = pass.end_entry();
  DBXSetConnectOption(info->store.hdbc, DBX_ATTR_AUTOCOMMIT, DBX_AUTOCOMMIT_ON);
  // Buffered rows may fail only when the files are closed, so that result is checked too and takes
  // precedence over rc.
  if (close_handles(info) != 0) return 1;
  return rc;
}

// For entries without access-control data of their own: EID 7 gives the row "7,-1,-1". Nothing
// goes to the other four files.
int write_plain_sources(bkinfo* info, const std::vector<int32_t>& eids, AclPassCounts* counts) {
  FastWriter fast(info, &counts->file_flags);
  for (int32_t eid : eids) {
    ++counts->attempted;
    if (fast.source(eid, 0) != 0) return 1;
    ++counts->passed;
  }
  return close_handles(info) != 0 ? 1 : 0;
}

namespace {

// The statements of the propagation, each prepared once for the whole walk, with the
// cells their parameters and columns are bound to.
class PropagateWalk {
 public:
  // The statements are bound to the addresses of key_, deid_, flag_ and indicator_, so the object
  // must stay where it is after construction. The chain stops at the first statement that cannot
  // be prepared; callers ask prepared() before node().
  PropagateWalk(DBXHDBC hdbc, const AclTables& tables, long interval)
      : hdbc_(hdbc), interval_(interval), acl_query_(hdbc), owner_query_(hdbc),
        descendants_(hdbc), acl_update_(hdbc), owner_update_(hdbc) {
    ok_ = prepare(acl_query_, "SELECT ACLPROP FROM " + tables.acl_prop + " WHERE EID = ?",
                  {&key_}, &flag_) &&
          prepare(owner_query_, "SELECT OWNERPROP FROM " + tables.owner_prop + " WHERE EID = ?",
                  {&key_}, &flag_) &&
          prepare(descendants_, "SELECT DEID FROM " + tables.desc +
                                    " WHERE (AEID = ?) AND (AEID <> DEID)",
                  {&key_}, &deid_) &&
          prepare(acl_update_, "UPDATE " + tables.source + " SET ACLSRC = ? WHERE ACLSRC < ? AND " +
                                   tables.source + ".EID = ?",
                  {&key_, &key_, &deid_}, nullptr) &&
          prepare(owner_update_, "UPDATE " + tables.source + " SET OWNSRC = ? WHERE OWNSRC < ? AND " +
                                     tables.source + ".EID = ?",
                  {&key_, &key_, &deid_}, nullptr);
  }

  bool prepared() const { return ok_; }

  // One parent DN of the tree: 0 or 80.
  int node(const pdn_node& node) {
    // Setting the member is enough to pass the parameter, as all five statements have key_ bound.
    key_ = node.eid;
    int32_t acl = 0;
    int32_t owner = 0;
    // A parent without a row counts as 0, so only parents with a propagation flag cost a
    // descendant query.
    if (query_flag(acl_query_, &acl) != 0 || query_flag(owner_query_, &owner) != 0) return 80;
    if (acl == 0 && owner == 0) return 0;
    std::printf("Propagating acl/owner src for: %s\n", node.dn);
    // The descendants first, then the updates: one cursor and the updates on one connection.
    std::vector<int32_t> found;
    int rc = DBXExecute(descendants_.get(), 0);
    // The loop ends well only on DBX_NO_DATA; any other code, from the execute or a fetch, becomes
    // 80 once the cursor is closed.
    while (rc == DBX_SUCCESS && (rc = DBXFetch(descendants_.get(), 0)) == DBX_SUCCESS)
      found.push_back(deid_);
    DBXFreeStmt(descendants_.get(), DBX_CLOSE);
    if (rc != DBX_NO_DATA) return 80;
    long counter = interval_;
    for (int32_t d : found) {
      // deid_ is both the column the descendant query fetches into and the parameter of the
      // updates, one more reason to collect the list first.
      deid_ = d;
      for (const Statement* update : {acl != 0 ? &acl_update_ : nullptr,
                                      owner != 0 ? &owner_update_ : nullptr}) {
        if (update == nullptr) continue;
        int u = DBXExecute(update->get(), 0);
        // DBX_NO_DATA is normal here. The update only raises a source, so the highest propagating
        // EID wins in whatever order parents come: with parents 3 and 7 above entry 9, 7 replaces
        // 3, but 3 does not replace 7. An entry that is its own source, 9, keeps it against both.
        if (u != DBX_SUCCESS && u != DBX_NO_DATA) return 80;
        // The commit falls on the update that finds the counter at 0. An interval of 2 commits
        // after updates 3, 6 and so on; an interval of 0 commits after each update.
        if (counter == 0) {
          if (DBXTransact(nullptr, hdbc_, DBX_COMMIT) != DBX_SUCCESS) return 80;
          std::printf(".");
          counter = interval_;
        } else {
          --counter;
        }
      }
    }
    // A counter away from its start means updates since the last commit. Equal values mean there
    // is nothing left to commit.
    if (counter != interval_) {
      if (DBXTransact(nullptr, hdbc_, DBX_COMMIT) != DBX_SUCCESS) return 80;
      std::printf(".");
    }
    std::printf("\n");
    return 0;
  }

 private:
  // Prepares sql with its integer parameters and its one integer column (when given).
  bool prepare(const Statement& stmt, const std::string& sql, std::vector<int32_t*> params,
               int32_t* column) {
    if (stmt.alloc_code() != DBX_SUCCESS ||
        DBXPrepare(stmt.get(), sql.c_str(), DBX_NTS) != DBX_SUCCESS)
      return false;
    for (std::size_t i = 0; i < params.size(); ++i)
      if (DBXBindParameter(stmt.get(), static_cast<int>(i + 1), DBX_PARAM_INPUT, DBX_C_LONG,
                           DBX_SQL_INTEGER, 0, 0, params[i], 0, nullptr, 0) != DBX_SUCCESS)
        return false;
    return column == nullptr ||
           DBXBindCol(stmt.get(), 1, DBX_C_LONG, column, 0, &indicator_, 0) == DBX_SUCCESS;
  }

  // The flag of the node's row, 0 when it has none: 0 or 80.
  int query_flag(const Statement& stmt, int32_t* out) {
    // Both flag queries fetch into the same cell, so it is cleared before each run and copied to
    // *out afterwards. The cursor is closed, not dropped, because the prepared statement runs
    // again for the next parent.
    flag_ = 0;
    indicator_ = 0;
    int rc = DBXExecute(stmt.get(), 0);
    if (rc == DBX_SUCCESS) rc = DBXFetch(stmt.get(), 0);
    DBXFreeStmt(stmt.get(), DBX_CLOSE);
    *out = rc == DBX_SUCCESS && indicator_ != DBX_NULL_DATA ? flag_ : 0;
    return rc == DBX_SUCCESS || rc == DBX_NO_DATA ? 0 : 80;
  }

  DBXHDBC hdbc_;
  long interval_;
  int32_t key_ = 0;
  int32_t deid_ = 0;
  int32_t flag_ = 0;
  long indicator_ = 0;
  Statement acl_query_;
  Statement owner_query_;
  Statement descendants_;
  Statement acl_update_;
  Statement owner_update_;
  bool ok_ = false;
};

// Carries the walk into the tree callback and its result back out, as the return value of
// tree_apply is not used.
struct WalkState {
  PropagateWalk* walk;
  int rc = 0;
};

}  // namespace

// Undoes the access-control step of an earlier run so that it can start again. 0 also when there
// was nothing to undo, 80 when a statement fails.
int clear_acl_rows(bkinfo* info, const AclTables& tables, bool fast) {
  // The fast files are appended to: the killed run's rows go with it.
  if (fast) {
    for (const char* file : {kAclSrcFile, "aclperm", "aclprop", "entryowner", "ownerprop"})
      std::remove(tmp_path(*info, file).c_str());
  }
  // The entries of this load have the EIDs from the first row of ldap_entry on.
  std::FILE* entries = std::fopen(tmp_path(*info, kEntryFile).c_str(), "rb");
  if (entries == nullptr) return 0;  // no entries written: nothing applied
  long first = -1;
  // Only the leading number of the first row is read. A first row starting "501," makes 501 the
  // lower bound, and rows of entries below it stay.
  const bool read = std::fscanf(entries, "%ld,", &first) == 1;
  std::fclose(entries);
  if (!read || first < 0) return 0;
  const std::string from = " WHERE EID >= " + std::to_string(first);
  // There is no upper bound: whatever has an EID from the first one on is taken to belong to this
  // load.
  std::vector<std::string> statements = {
      "DELETE FROM " + tables.acl_perm + from, "DELETE FROM " + tables.acl_prop + from,
      "DELETE FROM " + tables.owner + from, "DELETE FROM " + tables.owner_prop + from};
  // The main script loads the sources in per-entry mode, the access-control script in fast.
  statements.push_back(fast ? "DELETE FROM " + tables.source + from
                            : "UPDATE " + tables.source + " SET ACLSRC = -1, OWNSRC = -1" + from);
  for (const std::string& sql : statements) {
    Statement stmt(info->store.hdbc);
    int rc = stmt.alloc_code();
    if (succeeded(rc)) rc = DBXExecDirect(stmt.get(), sql.c_str(), DBX_NTS, 0);
    // DBX_NO_DATA means a table had no such rows, as when the run stopped before reaching it.
    if (!succeeded(rc) && rc != DBX_NO_DATA) {
      std::fprintf(stderr,
                   "The access-control rows of the entries from EID %ld cannot be "
                   "removed for the rerun (%s): result %d.\n",
                   first, sql.c_str(), rc);
      DBXTransact(nullptr, info->store.hdbc, DBX_ROLLBACK);
      return 80;
    }
  }
  DBXTransact(nullptr, info->store.hdbc, DBX_COMMIT);
  return 0;
}

int propagate_sources(bkinfo* info, const AclTables& tables) {
  const char* env = std::getenv("COMMIT_CNT_MAX");
  // Unset or negative gives 10000. Text that is not a number reads as 0, which commits after each
  // update.
  long interval = env != nullptr ? std::atol(env) : 10000;
  if (interval < 0) interval = 10000;
  DBXSetConnectOption(info->store.hdbc, DBX_ATTR_AUTOCOMMIT, DBX_AUTOCOMMIT_OFF);
  WalkState state{nullptr};
  {
    // The inner block ends the walk, and with it its statements, before the rollback and the
    // switch back to autocommit.
    PropagateWalk walk(info->store.hdbc, tables, interval);
    state.walk = &walk;
    if (!walk.prepared()) {
      state.rc = 80;
    } else {
      tree_apply(
          info->pdn_tree,
          [](void* element, void* argument) {
            auto* st = static_cast<WalkState*>(argument);
            const auto* node = static_cast<const pdn_node*>(element);
            // Parents without a positive EID are passed over; 0 lets the walk go on.
            if (node->eid <= 0) return 0;
            st->rc = st->walk->node(*node);
            return st->rc;
          },
          &state, 80, AVL_INORDER);
    }
  }
  // The rollback reaches back only to the last commit in node, so sources set by earlier batches
  // stay. Running the step again is harmless to them, since updates only raise a source.
  if (state.rc != 0) DBXTransact(nullptr, info->store.hdbc, DBX_ROLLBACK);
  DBXSetConnectOption(info->store.hdbc, DBX_ATTR_AUTOCOMMIT, DBX_AUTOCOMMIT_ON);
  return state.rc == 0 ? 0 : 80;
}

}  // namespace lda::massload
