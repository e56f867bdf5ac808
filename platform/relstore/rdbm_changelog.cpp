#include "rdbm_changelog.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "msgcore.h"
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
  // Entries removed and not yet deleted from the table. Trimming removes the oldest entry
  // before each change is written; its row is deleted in the transaction that writes the
  // change, so a trim costs no commit of its own. A search, a new start and the close
  // delete them first. Should the process end before, the table keeps an entry over the
  // maximum, which the next start trims.
  std::mutex pending_mutex;
  std::vector<int32_t> pending;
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

std::vector<int32_t> take_pending(ChangelogStore& s) {
  std::lock_guard<std::mutex> lock(s.pending_mutex);
  return std::exchange(s.pending, {});
}

void give_back(ChangelogStore& s, const std::vector<int32_t>& numbers) {
  std::lock_guard<std::mutex> lock(s.pending_mutex);
  s.pending.insert(s.pending.begin(), numbers.begin(), numbers.end());
}

// Deletes the rows of numbers in c's open transaction; false when one fails.
bool delete_rows(const ChangelogStore& s, StoreConnection& c, const std::vector<int32_t>& numbers) {
  auto statement = c.prepare("DELETE FROM " + table(*s.store) + " WHERE CHANGENUMBER = ?");
  for (const int32_t number : numbers) {
    sqlite3_reset(statement.get());
    sqlite3_bind_int(statement.get(), 1, number);
    if (sqlite3_step(statement.get()) != SQLITE_DONE) return false;
  }
  return true;
}

// Opens a write transaction on c and deletes the pending rows in it; *numbers gets them.
// Nothing pending: no transaction, and true. A failure: no transaction, the numbers pending
// again, and false.
bool begin_with_pending(ChangelogStore& s, StoreConnection& c, std::vector<int32_t>* numbers) {
  *numbers = take_pending(s);
  if (numbers->empty()) return true;
  if (sqlite3_exec(c.db(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) {
    if (delete_rows(s, c, *numbers)) return true;
    sqlite3_exec(c.db(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  give_back(s, *numbers);
  numbers->clear();
  return false;
}

// Commits what begin_with_pending opened; the numbers are pending again when it fails.
bool commit_pending(ChangelogStore& s, StoreConnection& c, const std::vector<int32_t>& numbers) {
  if (numbers.empty()) return true;
  // A failed statement may have rolled the whole transaction back already.
  if (sqlite3_get_autocommit(c.db()) == 0 &&
      sqlite3_exec(c.db(), "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK)
    return true;
  if (sqlite3_get_autocommit(c.db()) == 0) sqlite3_exec(c.db(), "ROLLBACK", nullptr, nullptr, nullptr);
  give_back(s, numbers);
  return false;
}

// Deletes the pending rows in a transaction of their own: 0, or kOther.
int flush_pending(ChangelogStore& s) {
  StoreConnection& c = connection(*s.store);
  std::vector<int32_t> numbers;
  if (!begin_with_pending(s, c, &numbers)) return kOther;
  return commit_pending(s, c, numbers) ? 0 : kOther;
}

int add_change(ChangelogStore& s, int32_t number, const char* const* values) {
  const char* found[std::size(kColumns)] = {};
  for (const char* const* v = values; v != nullptr && v[0] != nullptr && v[1] != nullptr; v += 2)
    for (std::size_t i = 0; i < std::size(kColumns); ++i)
      if (strcasecmp(v[0], kColumns[i][0]) == 0 && found[i] == nullptr) found[i] = v[1];
  StoreConnection& c = connection(*s.store);
  // The rows removed since the last change go in this change's transaction; should that
  // fail, the change is written alone and they wait for the next.
  std::vector<int32_t> removed;
  begin_with_pending(s, c, &removed);
  auto statement = c.prepare(
      "INSERT INTO " + table(*s.store) +
      " (CHANGENUMBER, CHANGETYPE, TARGETDN, CHANGES, NEWRDN, DELETEOLDRDN, CHANGETIME) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)");
  sqlite3_bind_int(statement.get(), 1, number);
  for (std::size_t i = 0; i < std::size(kColumns); ++i)
    bind_text(statement.get(), static_cast<int>(i) + 2, found[i]);
  const int rc = sqlite3_step(statement.get());
  if ((rc & 0xff) == SQLITE_BUSY)
    PrintMessage(0, MSG_KIND_ERROR, 163, c.database().c_str(), c.instance().c_str(),
                 c.failure_text(sqlite3_extended_errcode(c.db()), sqlite3_errmsg(c.db())).c_str());
  statement.reset();
  // A refused row leaves the deletes in the transaction; they are committed all the same.
  const int result = rc == SQLITE_DONE ? 0 : (rc & 0xff) == SQLITE_CONSTRAINT ? kAlreadyExists : kOther;
  if (!commit_pending(s, c, removed)) return kOther;
  return result;
}

int changelog_add(void* context, const char* ndn, const char* dn, const char* const* values) noexcept try {
  auto& s = *static_cast<ChangelogStore*>(context);
  if (const int32_t number = change_number(s, ndn); number != 0) return add_change(s, number, values);
  return s.other.add(s.other.context, ndn, dn, values);
} catch (...) {
  return kOther;
}

// A change-log entry's row is only marked here; it is deleted with the next change written.
int changelog_remove(void* context, const char* ndn) noexcept try {
  auto& s = *static_cast<ChangelogStore*>(context);
  const int32_t number = change_number(s, ndn);
  if (number == 0) return s.other.remove(s.other.context, ndn);
  const auto is_pending = [&s, number] {
    return std::find(s.pending.begin(), s.pending.end(), number) != s.pending.end();
  };
  {
    std::lock_guard<std::mutex> lock(s.pending_mutex);
    if (is_pending()) return kNoSuchObject;
  }
  auto statement = connection(*s.store).prepare("SELECT 1 FROM " + table(*s.store) +
                                                " WHERE CHANGENUMBER = ?");
  sqlite3_bind_int(statement.get(), 1, number);
  const int rc = sqlite3_step(statement.get());
  if (rc == SQLITE_DONE) return kNoSuchObject;
  if (rc != SQLITE_ROW) return kOther;
  std::lock_guard<std::mutex> lock(s.pending_mutex);
  if (is_pending()) return kNoSuchObject;
  s.pending.push_back(number);
  return 0;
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
  auto& s = *static_cast<ChangelogStore*>(context);
  *count = 0;
  if (const int rc = flush_pending(s); rc != 0) return rc;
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
  if (slot) {
    slot->store = made->store;
    slot->suffix_depth = made->suffix_depth;
    slot->other = made->other;
  } else {
    slot = std::move(made);
  }
  // The entries removed before are deleted before the plug-in counts the table.
  if (const int rc = flush_pending(*slot); rc != 0) return rc;
  *handler = Slapi_SuffixHandler{slot.get(), changelog_add, changelog_remove, changelog_search};
  return 0;
} catch (...) {
  return kOther;
}

void rdbm_changelog_close(Backend* be) noexcept try {
  std::lock_guard<std::mutex> lock(g_stores_mutex);
  const auto found = g_stores.find(be);
  if (found == g_stores.end()) return;
  if (found->second->store == rdbm_private(be)) flush_pending(*found->second);
  found->second->store = nullptr;
} catch (...) {
}
