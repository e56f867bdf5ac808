#include "rdbm_changelog.h"

#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "rdbm_backend.h"
#include "srvplugapi.h"
#include "srvplugapi_host.h"

namespace {

using lda::store::StoreConnection;

constexpr int kNoSuchObject = 32;
constexpr int kAlreadyExists = 68;
constexpr int kOther = 80;

struct ChangelogStore {
  RdbmPrivate* store = nullptr;
  int suffix_depth = 0;          // RDNs of the suffix
  Slapi_SuffixHandler other{};   // the suffix's other entries
};

std::mutex g_stores_mutex;
std::map<Backend*, std::unique_ptr<ChangelogStore>> g_stores;

// This thread's connections, by database file and schema.
thread_local std::map<std::string, std::unique_ptr<StoreConnection>> t_connections;

StoreConnection& connection(const RdbmPrivate& p) {
  const std::string key = p.instance + "\n" + p.database + "\n" + p.user;
  auto& slot = t_connections[key];
  if (!slot) slot = StoreConnection::open(p.instance, p.database, p.user);
  return *slot;
}

std::string table(const RdbmPrivate& p) { return lda::store::upper_case(p.user) + ".CHANGENUMBER"; }

// The RDNs of a DN (separators are the commas that no backslash escapes).
int depth(const char* dn) {
  int rdns = 1;
  for (const char* c = dn; *c != '\0'; ++c) {
    if (*c == '\\' && c[1] != '\0') ++c;
    else if (*c == ',') ++rdns;
  }
  return rdns;
}

// The number of a change-log entry directly below the suffix, or 0 for any other DN.
int32_t change_number(const ChangelogStore& s, const char* ndn) {
  constexpr std::size_t kType = 12;  // "changenumber"
  if (strncasecmp(ndn, "changenumber", kType) != 0) return 0;
  const char* value = ndn + kType;
  while (*value == ' ') ++value;
  if (*value++ != '=') return 0;
  while (*value == ' ') ++value;
  int64_t number = 0;
  const char* c = value;
  for (; std::isdigit(static_cast<unsigned char>(*c)) != 0 && c - value < 10; ++c)
    number = number * 10 + (*c - '0');
  while (*c == ' ') ++c;
  if (c == value || *c != ',' || number < 1 || number > INT32_MAX) return 0;
  return depth(ndn) == s.suffix_depth + 1 ? static_cast<int32_t>(number) : 0;
}

// The columns an entry's values fill, by the value's type.
constexpr const char* kColumns[][2] = {
    {"changetype", "CHANGETYPE"}, {"targetdn", "TARGETDN"},         {"changes", "CHANGES"},
    {"newrdn", "NEWRDN"},         {"deleteoldrdn", "DELETEOLDRDN"}, {"changetime", "CHANGETIME"}};

const char* column_of(const char* type) {
  for (const auto& [name, column] : kColumns)
    if (strcasecmp(type, name) == 0) return column;
  return nullptr;
}

void bind_text(sqlite3_stmt* statement, int index, const char* text) {
  if (text == nullptr)
    sqlite3_bind_null(statement, index);
  else
    sqlite3_bind_text(statement, index, text, -1, SQLITE_TRANSIENT);
}

int add_change(const ChangelogStore& s, int32_t number, const char* const* values) {
  const char* found[std::size(kColumns)] = {};
  for (const char* const* v = values; v != nullptr && v[0] != nullptr && v[1] != nullptr; v += 2)
    for (std::size_t i = 0; i < std::size(kColumns); ++i)
      if (strcasecmp(v[0], kColumns[i][0]) == 0 && found[i] == nullptr) found[i] = v[1];
  auto statement = connection(*s.store).prepare(
      "INSERT INTO " + table(*s.store) +
      " (CHANGENUMBER, CHANGETYPE, TARGETDN, CHANGES, NEWRDN, DELETEOLDRDN, CHANGETIME) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)");
  sqlite3_bind_int(statement.get(), 1, number);
  for (std::size_t i = 0; i < std::size(kColumns); ++i)
    bind_text(statement.get(), static_cast<int>(i) + 2, found[i]);
  const int rc = sqlite3_step(statement.get());
  if (rc == SQLITE_DONE) return 0;
  return (rc & 0xff) == SQLITE_CONSTRAINT ? kAlreadyExists : kOther;
}

int changelog_add(void* context, const char* ndn, const char* dn, const char* const* values) noexcept try {
  const auto& s = *static_cast<ChangelogStore*>(context);
  if (const int32_t number = change_number(s, ndn); number != 0) return add_change(s, number, values);
  return s.other.add(s.other.context, ndn, dn, values);
} catch (...) {
  return kOther;
}

int changelog_remove(void* context, const char* ndn) noexcept try {
  const auto& s = *static_cast<ChangelogStore*>(context);
  const int32_t number = change_number(s, ndn);
  if (number == 0) return s.other.remove(s.other.context, ndn);
  StoreConnection& c = connection(*s.store);
  auto statement = c.prepare("DELETE FROM " + table(*s.store) + " WHERE CHANGENUMBER = ?");
  sqlite3_bind_int(statement.get(), 1, number);
  if (sqlite3_step(statement.get()) != SQLITE_DONE) return kOther;
  return sqlite3_changes(c.db()) == 0 ? kNoSuchObject : 0;
}
catch (...) {
  return kOther;
}

// The rows (one number, or all when number is 0) whose column of type matches value ("*":
// any value); type null and "objectclass" match every row.
int count_rows(const ChangelogStore& s, int32_t number, const char* type, const char* value) {
  std::string where = number != 0 ? " WHERE CHANGENUMBER = ?" : " WHERE 1 = 1";
  const bool any = std::strcmp(value, "*") == 0;
  bool by_number = false;
  if (type != nullptr && strcasecmp(type, "objectclass") == 0) {
    if (!any && strcasecmp(value, "top") != 0 && strcasecmp(value, "changelogentry") != 0) return 0;
  } else if (type != nullptr && strcasecmp(type, "changenumber") == 0) {
    by_number = !any;
    if (by_number) where += " AND CHANGENUMBER = ?";
  } else if (type != nullptr) {
    const char* column = column_of(type);
    if (column == nullptr) return 0;
    where += std::string(" AND ") + column + (any ? " IS NOT NULL" : " = ? COLLATE NOCASE");
  }
  auto statement = connection(*s.store).prepare("SELECT COUNT(*) FROM " + table(*s.store) + where);
  int index = 1;
  if (number != 0) sqlite3_bind_int(statement.get(), index++, number);
  if (by_number) {
    char* end = nullptr;
    const long long wanted = std::strtoll(value, &end, 10);
    if (end == value || *end != '\0') return 0;
    sqlite3_bind_int64(statement.get(), index++, wanted);
  } else if (type != nullptr && !any && column_of(type) != nullptr) {
    sqlite3_bind_text(statement.get(), index++, value, -1, SQLITE_TRANSIENT);
  }
  if (sqlite3_step(statement.get()) != SQLITE_ROW) throw lda::store::StoreError(SQLITE_ERROR, "count");
  return sqlite3_column_int(statement.get(), 0);
}

int changelog_search(void* context, const char* nbase, int scope, const char* type,
                     const char* value, int* count) noexcept try {
  const auto& s = *static_cast<ChangelogStore*>(context);
  *count = 0;
  if (const int32_t number = change_number(s, nbase); number != 0) {
    if (count_rows(s, number, nullptr, "*") == 0) return kNoSuchObject;
    if (scope != LDAP_SCOPE_ONELEVEL) *count = count_rows(s, number, type, value);
    return 0;
  }
  const int rc = s.other.search(s.other.context, nbase, scope, type, value, count);
  if (rc != 0) return rc;
  if (scope != LDAP_SCOPE_BASE && depth(nbase) == s.suffix_depth) *count += count_rows(s, 0, type, value);
  return 0;
} catch (...) {
  *count = 0;
  return kOther;
}

}  // namespace

int rdbm_changelog_handler(Backend* be, const char* suffix, Slapi_SuffixHandler* handler) noexcept try {
  RdbmPrivate* p = rdbm_private(be);
  if (p == nullptr || !p->connection || suffix == nullptr || *suffix == '\0' || handler == nullptr)
    return 1;
  auto made = std::make_unique<ChangelogStore>();
  made->store = p;
  made->suffix_depth = depth(suffix);
  if (const int rc = rdbm_suffix_handler(be, &made->other); rc != 0) return rc;
  StoreConnection& c = connection(*p);
  if (!c.object_exists("table", "CHANGENUMBER"))
    c.execute("CREATE TABLE " + table(*p) +
              " (CHANGENUMBER INTEGER NOT NULL PRIMARY KEY, CHANGETYPE VARCHAR(16), "
              "TARGETDN LONG VARCHAR, CHANGES LONG VARCHAR, NEWRDN LONG VARCHAR, "
              "DELETEOLDRDN VARCHAR(5), CHANGETIME VARCHAR(16))");
  std::lock_guard<std::mutex> lock(g_stores_mutex);
  // A handler made before for the back end keeps its context, which now reads the new one.
  auto& slot = g_stores[be];
  if (slot)
    *slot = *made;
  else
    slot = std::move(made);
  *handler = Slapi_SuffixHandler{slot.get(), changelog_add, changelog_remove, changelog_search};
  return 0;
} catch (...) {
  return kOther;
}
