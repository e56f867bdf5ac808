/*
 * Looks up the EID of a DN, first in a map of earlier finds and then with a prepared SELECT whose
 * buffers live beside the map. The context owns both through one Cache, so the statement, its
 * bindings and the finds are released together.
 */
#include "store_dn_cache.h"

#include <string>
#include <unordered_map>

#include "store_text.h"

namespace {

constexpr long kDnParameterBytes = 4000;
// The cache forgets everything when it would grow past this many DNs.
constexpr std::size_t kCacheLimit = 100000;

bool succeeded(int code) { return code == DBX_SUCCESS || code == -101 || code == -110; }

// The found DNs and the lookup statement, prepared on first use and kept with its buffers.
struct Cache {
  // The key is the DN as the caller passed it, before conversion.
  std::unordered_map<std::string, int32_t> found;
  DBXHSTMT stmt = nullptr;
  char trunc[DN_TRUNC_BYTES + 1] = {};
  // The statement is bound to the addresses of these members, so a Cache must stay where it was
  // allocated while the statement lives.
  char dn[kDnParameterBytes + 1] = {};
  long trunc_length = DBX_NTS;
  long dn_length = DBX_NTS;
  int32_t eid = -1;
  long indicator = 0;
  DBXHDBC prepared_hdbc = nullptr;  // what the statement was prepared for
  std::string prepared_table;

  ~Cache() {
    if (stmt != nullptr) DBXFreeStmt(stmt, DBX_DROP);
  }
  // 0, or 80 when the statement cannot be made.
  int prepare(DBXHDBC hdbc, const char* entry_table) {
    if (stmt != nullptr && hdbc == prepared_hdbc && prepared_table == entry_table) return 0;
    if (stmt != nullptr) DBXFreeStmt(stmt, DBX_DROP);
    stmt = nullptr;
    // EIDs found through another connection or table say nothing about this one.
    if (hdbc != prepared_hdbc || prepared_table != entry_table) found.clear();
    prepared_hdbc = hdbc;
    prepared_table = entry_table;
    if (!succeeded(DBXAllocStmt(hdbc, &stmt))) {
      stmt = nullptr;
      return 80;
    }
    std::string text =
        std::string("SELECT EID FROM ") + entry_table + " WHERE DN_TRUNC = ? AND DN = ?";
    int code = DBXPrepare(stmt, text.c_str(), DBX_NTS);
    if (succeeded(code))
      code = DBXBindParameter(stmt, 1, DBX_PARAM_INPUT, DBX_C_CHAR, DBX_SQL_VARCHAR,
                              DN_TRUNC_BYTES, 0, trunc, sizeof trunc, &trunc_length, 1);
    if (succeeded(code))
      code = DBXBindParameter(stmt, 2, DBX_PARAM_INPUT, DBX_C_CHAR, DBX_SQL_VARCHAR,
                              kDnParameterBytes, 0, dn, sizeof dn, &dn_length, 1);
    if (succeeded(code)) code = DBXBindCol(stmt, 1, DBX_C_SLONG, &eid, 0, &indicator, 1);
    if (succeeded(code)) return 0;
    // A half-bound statement is dropped; the null handle makes the next call prepare again,
    // although the connection and table are already noted.
    DBXFreeStmt(stmt, DBX_DROP);
    stmt = nullptr;
    return 80;
  }
};

}  // namespace

extern "C" int dn_cache_dn2id(store_context* context, const char* dn, int32_t* eid,
                              int /*flags*/) try {
  if (context == nullptr || dn == nullptr || eid == nullptr || context->sc_hdbc == nullptr ||
      context->sc_entry_table == nullptr)
    return 80;
  *eid = -1;
  auto* cache = static_cast<Cache*>(context->sc_cache);
  if (cache == nullptr) context->sc_cache = cache = new Cache();
  // This has to come before the map is searched, because it empties the map when the connection or
  // table has changed.
  if (cache->prepare(context->sc_hdbc, context->sc_entry_table) != 0) return 80;
  if (auto hit = cache->found.find(dn); hit != cache->found.end()) {
    *eid = hit->second;
    return 0;
  }
  int truncated = 0;
  // Fills the bound buffers directly, so the execute below needs no new binding.
  if (xlate_using_utf8toDB(dn, cache->dn, sizeof cache->dn, cache->trunc, &truncated) != 0)
    return 80;
  int code = DBXExecute(cache->stmt, 1);
  if (succeeded(code)) code = DBXFetch(cache->stmt, 1);
  // The cursor is closed whatever the outcome, so the statement can be executed again.
  DBXFreeStmt(cache->stmt, DBX_CLOSE);
  // A miss is not remembered: an entry added later is found by the next call.
  if (code == DBX_NO_DATA) return 0;
  if (!succeeded(code)) return 80;
  if (cache->found.size() >= kCacheLimit) cache->found.clear();
  cache->found.emplace(dn, cache->eid);
  *eid = cache->eid;
  return 0;
} catch (...) {
  // No C++ exception may pass into a C caller, so one such as a failed allocation becomes 80.
  return 80;
}

extern "C" void store_context_release(store_context* context) {
  if (context == nullptr) return;
  delete static_cast<Cache*>(context->sc_cache);
  // Cleared so that a second release does nothing and a later lookup starts a new cache.
  context->sc_cache = nullptr;
}
