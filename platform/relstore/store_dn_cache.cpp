#include "store_dn_cache.h"

#include <string>
#include <unordered_map>

#include "store_text.h"

namespace {

constexpr long kDnParameterBytes = 4000;
// The cache forgets everything when it would grow past this many DNs.
constexpr std::size_t kCacheLimit = 100000;

bool succeeded(int code) { return code == DBX_SUCCESS || code == -101 || code == -110; }

using Cache = std::unordered_map<std::string, int32_t>;

}  // namespace

extern "C" int dn_cache_dn2id(store_context* context, const char* dn, int32_t* eid,
                              int /*flags*/) try {
  if (context == nullptr || dn == nullptr || eid == nullptr || context->sc_hdbc == nullptr ||
      context->sc_entry_table == nullptr)
    return 80;
  *eid = -1;
  auto* cache = static_cast<Cache*>(context->sc_cache);
  if (cache == nullptr) context->sc_cache = cache = new Cache();
  if (auto hit = cache->find(dn); hit != cache->end()) {
    *eid = hit->second;
    return 0;
  }
  char stored[kDnParameterBytes + 1];
  char trunc[DN_TRUNC_BYTES + 1];
  int truncated = 0;
  if (xlate_using_utf8toDB(dn, stored, sizeof stored, trunc, &truncated) != 0) return 80;
  DBXHSTMT stmt = nullptr;
  if (!succeeded(DBXAllocStmt(context->sc_hdbc, &stmt))) return 80;
  std::string text = std::string("SELECT EID FROM ") + context->sc_entry_table +
                     " WHERE DN_TRUNC = ? AND DN = ?";
  long trunc_length = DBX_NTS;
  long dn_length = DBX_NTS;
  int32_t found = -1;
  long indicator = 0;
  int code = DBXPrepare(stmt, text.c_str(), DBX_NTS);
  if (succeeded(code))
    code = DBXBindParameter(stmt, 1, DBX_PARAM_INPUT, DBX_C_CHAR, DBX_SQL_VARCHAR,
                            DN_TRUNC_BYTES, 0, trunc, sizeof trunc, &trunc_length, 1);
  if (succeeded(code))
    code = DBXBindParameter(stmt, 2, DBX_PARAM_INPUT, DBX_C_CHAR, DBX_SQL_VARCHAR,
                            kDnParameterBytes, 0, stored, sizeof stored, &dn_length, 1);
  if (succeeded(code)) code = DBXBindCol(stmt, 1, DBX_C_SLONG, &found, 0, &indicator, 1);
  if (succeeded(code)) code = DBXExecute(stmt, 1);
  if (succeeded(code)) code = DBXFetch(stmt, 1);
  DBXFreeStmt(stmt, DBX_DROP);
  if (code == DBX_NO_DATA) return 0;
  if (!succeeded(code)) return 80;
  if (cache->size() >= kCacheLimit) cache->clear();
  cache->emplace(dn, found);
  *eid = found;
  return 0;
} catch (...) {
  return 80;
}

extern "C" void store_context_release(store_context* context) {
  if (context == nullptr) return;
  delete static_cast<Cache*>(context->sc_cache);
  context->sc_cache = nullptr;
}
