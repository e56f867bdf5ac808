/*
 * Finds in the store the EIDs a load builds on and hands out new ones. A walk over the parent-DN
 * tree runs one prepared query per node and records in the node whether the store holds its DN.
 * The counter starts from the store's highest EID and moves on by one with each EID taken. An
 * entry's parent EID is then read from the tree without a query, so the walk must come before the
 * first parent lookup.
 */
#include "eids.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "pdn_tree.h"
#include "store_statement.h"
#include "store_text.h"
#include "utilcore_dn_tree.h"

namespace lda::massload {
namespace {

constexpr std::size_t kDnTruncBytes = 240;
constexpr long kDnParameterBytes = 4000;

void trace(const char* format, const char* text) {
  if (trcEvents & LDTR_MASK_DEBUG) ldtr_fun(LDTR_TYPE_DEBUG).debug(LDTR_LEVEL_ERROR, format, text);
}

// The exact-DN statement of the tree walk, prepared once and executed per node.
class DnLookup {
 public:
  // The parameters and the result column are bound to members of this object, so it must stay at
  // one address while the statement is in use. The first step that fails leaves its code in code_,
  // which ready() reports.
  explicit DnLookup(const StoreTables& tables) : stmt_(tables.hdbc) {
    code_ = stmt_.alloc_code();
    if (!succeeded(code_)) return;
    std::string text = "SELECT EID FROM " + tables.entry_table + " WHERE DN_TRUNC = ? AND DN = ?";
    if (!succeeded(code_ = DBXPrepare(stmt_.get(), text.c_str(), DBX_NTS))) return;
    if (!succeeded(code_ = DBXBindParameter(stmt_.get(), 1, DBX_PARAM_INPUT, DBX_C_CHAR,
                                            DBX_SQL_VARCHAR, kDnTruncBytes, 0, trunc_,
                                            sizeof trunc_, &trunc_length_, 1)))
      return;
    if (!succeeded(code_ = DBXBindParameter(stmt_.get(), 2, DBX_PARAM_INPUT, DBX_C_CHAR,
                                            DBX_SQL_VARCHAR, kDnParameterBytes, 0, dn_, sizeof dn_,
                                            &dn_length_, 1)))
      return;
    code_ = DBXBindCol(stmt_.get(), 1, DBX_C_SLONG, &eid_, 0, &eid_indicator_, 1);
  }
  bool ready() const { return succeeded(code_); }
  // 0 and the EID (-1 when the DN is not stored), or 80.
  int find(const std::string& dn, int32_t* eid) {
    // A DN of 4000 bytes still fits with its end byte; a longer one gives 80. The end byte matters
    // because both lengths are bound as DBX_NTS. The whole DN is compared too, since two long DNs
    // can share their first 240 bytes.
    std::optional<std::string> trunc = dn_trunc(dn);
    if (!trunc || dn.size() >= sizeof dn_) return 80;
    trunc->copy(trunc_, trunc->size());
    trunc_[trunc->size()] = '\0';
    dn.copy(dn_, dn.size());
    dn_[dn.size()] = '\0';
    int code = DBXExecute(stmt_.get(), 1);
    if (succeeded(code)) code = DBXFetch(stmt_.get(), 1);
    // Closed before the result is judged, so that every outcome leaves the statement ready to be
    // executed for the next node.
    DBXFreeStmt(stmt_.get(), DBX_CLOSE);
    if (code == DBX_NO_DATA) {
      *eid = -1;
      return 0;
    }
    if (!succeeded(code)) {
      trace("%s", "DBXFetch failed\n");
      return 80;
    }
    *eid = eid_;
    return 0;
  }

 private:
  Statement stmt_;
  int code_ = 0;
  char trunc_[kDnTruncBytes + 1] = {};
  char dn_[kDnParameterBytes + 1] = {};
  long trunc_length_ = DBX_NTS;
  long dn_length_ = DBX_NTS;
  int32_t eid_ = 0;
  long eid_indicator_ = 0;
};

int look_up_node(void* element, void* argument) {
  auto* node = static_cast<pdn_node*>(element);
  int32_t eid = -1;
  // 80 is also the stop value of the walk, so the first failure ends it and later nodes keep their
  // old state.
  if (static_cast<DnLookup*>(argument)->find(node->dn, &eid) != 0) return 80;
  node->eid = eid == -1 ? 0 : eid;
  node->status = eid == -1 ? PDN_IN_FILE : PDN_IN_STORE;
  return 0;
}

}  // namespace

// With limit 240, 239 one-byte characters and then a two-byte one give 239 bytes, as 239 + 2
// exceeds 240. Text after the cut is not checked.
std::optional<std::string> cut_at_character(const std::string& text, std::size_t limit) {
  std::size_t end = 0;
  while (end < text.size()) {
    int length = char_len(text.c_str() + end);
    if (length <= 0) return std::nullopt;
    if (end + static_cast<std::size_t>(length) > limit) break;
    end += static_cast<std::size_t>(length);
  }
  return text.substr(0, end);
}

std::optional<std::string> dn_trunc(const std::string& dn) {
  return cut_at_character(dn, kDnTruncBytes);
}

int lookup_tree_eids(const StoreTables& tables, bkinfo* info) {
  auto lookup = std::make_unique<DnLookup>(tables);
  if (!lookup->ready()) return 80;
  // One read transaction for the whole walk: a statement on its own takes and drops the
  // store's lock, which costs more than the lookup itself when the tree has many nodes.
  DBXSetConnectOption(tables.hdbc, DBX_ATTR_AUTOCOMMIT, DBX_AUTOCOMMIT_OFF);
  int rc = tree_apply(info->pdn_tree, look_up_node, lookup.get(), 80, AVL_INORDER);
  // The statement is released before automatic commit comes back on, and this happens after a
  // failed walk too.
  lookup.reset();
  DBXSetConnectOption(tables.hdbc, DBX_ATTR_AUTOCOMMIT, DBX_AUTOCOMMIT_ON);
  return rc == 80 ? 80 : 0;
}

int get_next_eid(const StoreTables& tables, int64_t* next) {
  Statement stmt(tables.hdbc);
  if (!succeeded(stmt.alloc_code())) return 80;
  int32_t highest = 0;
  long indicator = 0;
  std::string text = "SELECT MAX(EID) FROM " + tables.entry_table;
  if (!succeeded(DBXBindCol(stmt.get(), 1, DBX_C_SLONG, &highest, 0, &indicator, 1)) ||
      !succeeded(DBXExecDirect(stmt.get(), text.c_str(), DBX_NTS, 1)) ||
      !succeeded(DBXFetch(stmt.get(), 1)))
    return 80;
  // MAX over an empty table still yields one row, holding null, so the indicator and not the fetch
  // tells that there are no entries.
  if (indicator == DBX_NULL_DATA || highest < 2) {
    *next = kFirstEid;
    return 0;
  }
  *next = static_cast<int64_t>(highest) + 1;
  return 0;
}

// The EID 2147483647 is still given out and leaves the counter one above it. From then on each
// call fails and the counter stays put.
int take_eid(int64_t* next, int32_t* eid) {
  if (*next > kMaxEid) {
    std::fprintf(stderr, "No entry identifier is left: the highest is %lld.\n",
                 static_cast<long long>(kMaxEid));
    return 80;
  }
  *eid = static_cast<int32_t>((*next)++);
  return 0;
}

int get_parent_eid(Backend* be, bkinfo* info, const char* dn, int32_t* parent_eid,
                   pdn_node** parent_node) {
  if (parent_node != nullptr) *parent_node = nullptr;
  if (be_issuffix(be, dn)) {
    *parent_eid = -1;
    return 0;
  }
  char* parent = nullptr;
  int rc = dn_get_parent(be, dn, &parent);
  if (rc != 0) return rc;
  // Without a parent DN the entry's own DN is looked up instead; its node may give the EID, but
  // parent_node then stays null.
  pdn_node* node = find_pdn(info, parent != nullptr ? parent : dn);
  const bool of_parent = parent != nullptr;
  std::free(parent);
  if (node != nullptr && (node->status == PDN_IN_STORE || node->status == PDN_WRITTEN)) {
    *parent_eid = node->eid;
    if (parent_node != nullptr && of_parent) *parent_node = node;
    return 0;
  }
  if (node != nullptr && node->status == PDN_IN_FILE)
    trace("%s", "Parent entry is in ldif file but behind this entry!\n");
  return 32;
}

}  // namespace lda::massload
