// The change-log plug-in. Its start function runs once for every back end: an ordinary back
// end gets the logging wrappers in its change hooks, the change-log back end (found by the
// suffix given as the plug-in's argument) gets guards that protect the suffix entry, and
// builds the change-number state from its store table on its first start.
//
// Threads: the wrappers run on the operation threads. Number assignment, the count, the
// oldest number and every counter update take the change-log back end's mutex; the
// change-log writes themselves run outside it. The saved hooks and the suffix are written
// only while the back ends start.
#include <ldap.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "dbx.h"
#include "ldtr.h"
#include "operation.h"
#include "rdbm_backend.h"
#include "slapi_backend.h"
#include "slapi_pblock_ids.h"
#include "srvplugapi.h"

namespace {

constexpr uint32_t kLevelInit = 0xc8110000;
constexpr uint32_t kLevelStart = 0xc8010000;
constexpr uint32_t kLevelParams = 0xc8130000;
constexpr uint32_t kLevelStore = 0xc81f0000;
constexpr int kChangeNotification = 4;
// The answer to deleting or renaming the change-log suffix entry itself.
constexpr int kSuffixRefused = 92;
constexpr int kNoMemory = 90;
constexpr int kRetriesBeforeReread = 10;
constexpr useconds_t kRetryWait = 100 * 1000;

// The change-number state, one per process, kept on the change-log back end's block.
struct cl_info {
  int32_t next = 1;
  int32_t first = 1;
  int32_t count = 0;
  int32_t max_entries = 0;
  Backend* backend = nullptr;

  int getChangeNumberCount(RdbmPrivate* store, long* count);
  int getChangeNumberRange(RdbmPrivate* store, long* min, long* max);
  int initChangeNumbers();
};

// A back end's hooks as they were before its first start.
struct SavedHooks {
  Backend_AddHook add = nullptr;
  Backend_DeleteHook remove = nullptr;
  Backend_ModifyHook modify = nullptr;
  Backend_ModRdnHook modrdn = nullptr;
};

char* g_suffix = nullptr;
cl_info* g_info = nullptr;
std::mutex g_saved_mutex;
std::map<Backend*, SavedHooks> g_saved;

bool dbx_ok(int code) { return code == -100 || code == -101 || code == -110; }

// This thread's connection to the change-log back end's database (handles are per thread).
struct ThreadConnection {
  DBXHENV env = nullptr;
  DBXHDBC dbc = nullptr;
  std::string database;
  ~ThreadConnection() { close(); }
  void close() {
    if (dbc != nullptr) {
      DBXDisconnect(dbc);
      DBXFreeConnect(dbc);
    }
    if (env != nullptr) DBXFreeEnv(env);
    dbc = nullptr;
    env = nullptr;
  }
  int open(const RdbmPrivate& store) {
    if (dbc != nullptr && database == store.database) return DBX_SUCCESS;
    close();
    int rc = DBXAllocEnv(&env);
    if (dbx_ok(rc)) rc = DBXAllocConnect(env, &dbc);
    if (dbx_ok(rc)) {
      rc = DBXConnect(dbc, store.database.c_str(), DBX_NTS, store.user.c_str(), DBX_NTS,
                      store.password.c_str(), DBX_NTS);
    }
    if (!dbx_ok(rc)) {
      close();
      return rc;
    }
    database = store.database;
    return rc;
  }
};
thread_local ThreadConnection t_connection;

std::string table_name(const RdbmPrivate& store) {
  std::string schema = store.schema;
  if (schema.empty()) {
    schema = store.user;
    std::transform(schema.begin(), schema.end(), schema.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  }
  return schema + ".CHANGENUMBER";
}

// Runs a one-row query of integer columns; the code of the last call.
int query_integers(const char* method, const std::string& text, int32_t* values, int columns) {
  DBXHSTMT stmt = nullptr;
  int rc = DBXAllocStmt(t_connection.dbc, &stmt);
  if (!dbx_ok(rc)) {
    LDTR_DEBUG(kLevelStore, "%s: %d <= %s\n", method, rc, "DBXAllocStmt()");
    return rc;
  }
  rc = DBXExecDirect(stmt, text.c_str(), -3, 1);
  if (!dbx_ok(rc)) LDTR_DEBUG(kLevelStore, "%s: %d <= %s\n", method, rc, "DBXExecDirect()");
  long indicators[2] = {0, 0};
  for (int i = 0; i < columns && dbx_ok(rc); ++i) {
    rc = DBXBindCol(stmt, i + 1, 4, &values[i], 4, &indicators[i], 1);
    if (!dbx_ok(rc)) {
      LDTR_DEBUG(kLevelStore, "%s: %d <= %s\n", method, rc,
                 i == 0 ? "DBXBindCol(1)" : "DBXBindCol(2)");
    }
  }
  if (dbx_ok(rc)) {
    rc = DBXFetch(stmt, 1);
    if (!dbx_ok(rc)) LDTR_DEBUG(kLevelStore, "%s: %d <= %s\n", method, rc, "DBXFetch()");
  }
  for (int i = 0; i < columns; ++i) {
    if (indicators[i] < 0) values[i] = 0;  // NULL: an empty table
  }
  DBXFreeStmt(stmt, 1);
  return rc;
}

int cl_info::getChangeNumberCount(RdbmPrivate* store, long* count) {
  const char* method = "cl_info::getChangeNumberCount()";
  if (store == nullptr || count == nullptr) {
    LDTR_DEBUG(kLevelParams, "%s: %s\n", method, "Invalid parameters");
    return 1;
  }
  int rc = t_connection.open(*store);
  int32_t value[1] = {0};
  if (dbx_ok(rc)) {
    rc = query_integers(method, "SELECT COUNT(CHANGENUMBER) FROM " + table_name(*store), value, 1);
  }
  if (!dbx_ok(rc)) {
    LDTR_DEBUG(kLevelInit, "ChangeNumber table not found");
    return dbx_to_ldap(rc);
  }
  *count = value[0];
  return dbx_to_ldap(rc);
}

int cl_info::getChangeNumberRange(RdbmPrivate* store, long* min, long* max) {
  const char* method = "cl_info::getChangeNumberRange()";
  if (store == nullptr || min == nullptr || max == nullptr) {
    LDTR_DEBUG(kLevelParams, "%s: %s\n", method, "Invalid parameters");
    return 1;
  }
  int rc = t_connection.open(*store);
  int32_t values[2] = {0, 0};
  if (dbx_ok(rc)) {
    rc = query_integers(method,
                        "SELECT MIN(CHANGENUMBER),MAX(CHANGENUMBER) FROM " + table_name(*store),
                        values, 2);
  }
  *min = values[0];
  *max = values[1];
  return dbx_to_ldap(rc);
}

void trim(cl_info* info, int n);

int cl_info::initChangeNumbers() {
  RdbmPrivate* store = backend != nullptr ? rdbm_private(backend) : nullptr;
  if (store == nullptr) {
    LDTR_DEBUG(kLevelParams, "%s: %s\n", "cl_info::initChangeNumbers()", "Invalid parameters");
    return 1;
  }
  long total = 0;
  int rc = getChangeNumberCount(store, &total);
  if (rc != 0) return rc;
  LDTR_DEBUG(kLevelInit, "COUNT(CHANGENUMBER) == %ld\n", total);
  if (total < 1) {
    count = 0;
    first = 1;
    next = 1;
  } else {
    long min = 0;
    long max = 0;
    rc = getChangeNumberRange(store, &min, &max);
    if (rc != 0) return rc;
    LDTR_DEBUG(kLevelInit, "MIN(CHANGENUMBER) == %ld\n", min);
    LDTR_DEBUG(kLevelInit, "MAX(CHANGENUMBER) == %ld\n", max);
    count = static_cast<int32_t>(total);
    first = static_cast<int32_t>(min);
    next = static_cast<int32_t>(max + 1);
    if (max_entries != 0 && count >= max_entries) trim(this, count - max_entries);
  }
  pthread_mutex_lock(&backend->be_mutex);
  slapi_update_changelog_counters(next, count);
  pthread_mutex_unlock(&backend->be_mutex);
  return 0;
}

// The change-log back end's mutex, held for the life of the object.
class ClLock {
 public:
  explicit ClLock(cl_info* info) : mutex_(&info->backend->be_mutex) { pthread_mutex_lock(mutex_); }
  ~ClLock() { pthread_mutex_unlock(mutex_); }
  ClLock(const ClLock&) = delete;
  ClLock& operator=(const ClLock&) = delete;

 private:
  pthread_mutex_t* mutex_;
};

// Deletes the n oldest entries; a failed delete is not retried.
void trim(cl_info* info, int n) {
  for (int i = 0; i < n; ++i) {
    int number = 0;
    {
      ClLock lock(info);
      number = info->first++;
    }
    char dn[512];
    std::snprintf(dn, sizeof dn, "changenumber=%d,%s", number, g_suffix);
    Slapi_PBlock* result = slapi_delete_internal(dn, nullptr, 0);
    int rc = -1;
    if (result != nullptr) slapi_pblock_get(result, SLAPI_INTERNAL_RESULT, &rc);
    slapi_pblock_destroy(result);
    if (rc == 0) {
      ClLock lock(info);
      --info->count;
    }
  }
  ClLock lock(info);
  slapi_update_changelog_counters(info->next, info->count);
}

void make_room(cl_info* info) {
  int count = 0;
  {
    ClLock lock(info);
    count = info->count;
  }
  if (count != 0 && info->max_entries != 0 && count >= info->max_entries)
    trim(info, count - info->max_entries + 1);
}

// The next number's text (from slapi_ch_malloc), next advanced; null without memory.
char* take_number(cl_info* info) {
  char* text = static_cast<char*>(slapi_ch_malloc(12));
  if (text == nullptr) return nullptr;
  ClLock lock(info);
  std::snprintf(text, 12, "%d", info->next++);
  return text;
}

// After a run of refusals the table was written ahead of next (another writer, a restore):
// continue past its highest number.
void skip_past_table(cl_info* info) {
  long min = 0;
  long max = 0;
  if (info->getChangeNumberRange(rdbm_private(info->backend), &min, &max) != 0) return;
  ClLock lock(info);
  if (max >= info->next) info->next = static_cast<int32_t>(max + 1);
}

// Writes the change-log entry (write_entry gets the number text), then always calls the
// saved hook: the change is already made, so it must reach replication either way. The
// hook's result, or the change-log failure when the hook succeeded.
template <typename Write, typename Hook>
int log_change(const char* sleep_text, Write write_entry, Hook call_hook) {
  cl_info* info = g_info;
  if (info == nullptr) return call_hook();
  make_room(info);
  int rc = 0;
  for (int refused = 0;;) {
    char* number = take_number(info);
    if (number == nullptr) {
      rc = kNoMemory;
      break;
    }
    rc = write_entry(number);
    slapi_ch_free(number);
    if (rc != LDAP_ALREADY_EXISTS) break;
    LDTR_DEBUG(kLevelStart, "%s", sleep_text);
    usleep(kRetryWait);
    if (++refused == kRetriesBeforeReread) {
      skip_past_table(info);
      refused = 0;
    }
  }
  if (rc == 0) slapi_sendchangenotification(g_suffix, kChangeNotification);
  int hook_rc = call_hook();
  if (rc != 0) return hook_rc != 0 ? hook_rc : rc;
  ClLock lock(info);
  ++info->count;
  slapi_update_changelog_counters(info->next, info->count);
  return hook_rc;
}

SavedHooks saved_hooks(Backend* be) {
  std::lock_guard<std::mutex> lock(g_saved_mutex);
  auto found = g_saved.find(be);
  return found != g_saved.end() ? found->second : SavedHooks{};
}

const char* target_dn(const char* dn, void* entry) {
  return entry != nullptr ? *static_cast<const char* const*>(entry) : dn;
}

int log_add(Backend* be, Slapi_Connection* connection, Operation* operation, const char* dn,
            void* entry) {
  SavedHooks saved = saved_hooks(be);
  auto hook = [&] { return saved.add != nullptr ? saved.add(be, connection, operation, dn, entry) : 0; };
  if (operation == nullptr || operation->o_pblock == nullptr) return hook();
  int skip = 0;
  int rc = slapi_pblock_get(operation->o_pblock, SLAPI_CL_SKIP, &skip);
  if (rc != 0) return rc;
  if (skip == -1) return 0;
  return log_change(
      "sleep add\n",
      [&](const char* number) { return slapi_add_to_changelog(entry, g_suffix, number, operation); },
      hook);
}

int log_delete(Backend* be, Slapi_Connection* connection, Operation* operation, const char* dn,
               void* entry) {
  SavedHooks saved = saved_hooks(be);
  return log_change(
      "Sleeping delete\n",
      [&](const char* number) {
        return slapi_delete_changelog(target_dn(dn, entry), g_suffix, number, operation);
      },
      [&] { return saved.remove != nullptr ? saved.remove(be, connection, operation, dn, entry) : 0; });
}

int log_modify(Backend* be, Slapi_Connection* connection, Operation* operation, const char* dn,
               LDAPMod** modifications, void* entry) {
  SavedHooks saved = saved_hooks(be);
  return log_change(
      "Sleeping mod\n",
      [&](const char* number) {
        return slapi_modify_changelog(target_dn(dn, entry), modifications, g_suffix, number,
                                      operation);
      },
      [&] {
        return saved.modify != nullptr
                   ? saved.modify(be, connection, operation, dn, modifications, entry)
                   : 0;
      });
}

int log_modrdn(Backend* be, Slapi_Connection* connection, Operation* operation, const char* dn,
               const char* new_rdn, int delete_old_rdn, void* entry) {
  SavedHooks saved = saved_hooks(be);
  // A move names its new superior in the operation's own block; its record says where the
  // entry went.
  char* new_superior = nullptr;
  if (operation != nullptr && operation->o_pblock != nullptr)
    slapi_pblock_get(operation->o_pblock, SLAPI_MODRDN_NEWSUPERIOR, &new_superior);
  return log_change(
      "Sleeping modrdn\n",
      [&](const char* number) {
        return new_superior != nullptr
                   ? slapi_movedn_changelog(dn, delete_old_rdn, new_rdn, new_superior, g_suffix, number,
                                            operation)
                   : slapi_modifyrdn_changelog(dn, delete_old_rdn, new_rdn, g_suffix, number, operation);
      },
      [&] {
        return saved.modrdn != nullptr
                   ? saved.modrdn(be, connection, operation, dn, new_rdn, delete_old_rdn, entry)
                   : 0;
      });
}

// Guards of the change-log back end: its suffix entry is neither deleted nor renamed.
int guard_dn(const char* dn) {
  return dn != nullptr && g_suffix != nullptr && std::strcmp(dn, g_suffix) == 0
             ? kSuffixRefused
             : 0;
}
int guard_add(Backend*, Slapi_Connection*, Operation*, const char* dn, void*) { return guard_dn(dn); }
int guard_delete(Backend*, Slapi_Connection*, Operation*, const char* dn, void*) {
  return guard_dn(dn);
}
int guard_modify(Backend*, Slapi_Connection*, Operation*, const char*, LDAPMod**, void*) { return 0; }
int guard_modrdn(Backend*, Slapi_Connection*, Operation*, const char* dn, const char*, int, void*) {
  return guard_dn(dn);
}
int accept_add(Backend*, Slapi_Connection*, Operation*, const char*, void*) { return 0; }

bool is_own(const ReplInfo& r) {
  return r.ri_add_hook == log_add || r.ri_add_hook == guard_add || r.ri_add_hook == accept_add ||
         r.ri_delete_hook == log_delete || r.ri_delete_hook == guard_delete ||
         r.ri_modify_hook == log_modify || r.ri_modify_hook == guard_modify ||
         r.ri_modrdn_hook == log_modrdn || r.ri_modrdn_hook == guard_modrdn;
}

// Saves the back end's hooks (once: a later start finds the plug-in's own functions) and
// puts the wrappers in their place.
void wrap(Backend* be) {
  ReplInfo& r = *be->be_repl;
  if (!is_own(r)) {
    std::lock_guard<std::mutex> lock(g_saved_mutex);
    g_saved[be] = SavedHooks{r.ri_add_hook, r.ri_delete_hook, r.ri_modify_hook, r.ri_modrdn_hook};
  }
  r.ri_add_hook = log_add;
  r.ri_delete_hook = log_delete;
  r.ri_modify_hook = log_modify;
  r.ri_modrdn_hook = log_modrdn;
}

void guard(Backend* c) {
  c->be_repl->ri_add_hook = guard_add;
  c->be_repl->ri_delete_hook = guard_delete;
  c->be_repl->ri_modify_hook = guard_modify;
  c->be_repl->ri_modrdn_hook = guard_modrdn;
}

// The suffix entry, unless one is there already: 0, or the add's result.
int create_root() {
  char cn[] = "cn";
  char* wanted[] = {cn, nullptr};
  Slapi_PBlock* found =
      slapi_search_internal(g_suffix, LDAP_SCOPE_BASE, "(objectclass=LDAPSERVER)", nullptr, wanted, 0);
  int entries = 0;
  if (found != nullptr) slapi_pblock_get(found, SLAPI_INTERNAL_ENTRY_COUNT, &entries);
  slapi_free_search_results_internal(found);
  if (entries > 0) return 0;
  char oc_type[] = "objectclass", top[] = "top", server[] = "LDAPServer";
  char cn_value[] = "changelog", acl_type[] = "aclentry", anybody[] = "group:cn=Anybody";
  char* oc_values[] = {top, server, nullptr};
  char* cn_values[] = {cn_value, nullptr};
  char* acl_values[] = {anybody, nullptr};
  LDAPMod oc{LDAP_MOD_ADD, oc_type, {oc_values}};
  LDAPMod name{LDAP_MOD_ADD, cn, {cn_values}};
  LDAPMod acl{LDAP_MOD_ADD, acl_type, {acl_values}};
  LDAPMod* mods[] = {&oc, &name, &acl, nullptr};
  Slapi_PBlock* added = slapi_add_internal(g_suffix, mods, nullptr, 0);
  if (added == nullptr) return kNoMemory;
  int rc = LDAP_OPERATIONS_ERROR;
  slapi_pblock_get(added, SLAPI_INTERNAL_RESULT, &rc);
  slapi_pblock_destroy(added);
  return rc;
}

// First start of the change-log back end: the state from its table, the suffix entry.
int start_changelog(Backend* c, int max_entries) {
  auto* info = new cl_info();
  info->backend = c;
  info->max_entries = max_entries;
  if (slapi_pblock_set(c->be_pb, SLAPI_CL_INFO, info) != 0) {
    delete info;
    return -1;
  }
  g_info = info;
  guard(c);
  c->be_repl->ri_add_hook = accept_add;
  slapi_ch_free(c->be_master_dn);
  c->be_master_dn = nullptr;
  int rc = info->initChangeNumbers();
  if (rc != 0) return rc;
  slapi_register_changelog_suffix(g_suffix);
  rc = create_root();
  c->be_repl->ri_add_hook = guard_add;
  return rc == 0 || rc == LDAP_ALREADY_EXISTS ? 0 : rc;
}

int start(Slapi_PBlock* pb) {
  Backend* be = nullptr;
  if (slapi_pblock_get(pb, SLAPI_BACKEND_REC, &be) != 0 || be == nullptr || be->be_repl == nullptr) {
    LDTR_DEBUG(kLevelStart, "CLStartFn: Could not get backend\n");
    return -1;
  }
  // The change-log back end first: without it the back end stays as it was.
  auto* c = static_cast<Backend*>(slapi_cl_get_be(g_suffix));
  if (c == nullptr || c->be_repl == nullptr) {
    LDTR_DEBUG(kLevelInit, "CLStartFn: can't get suffix\n");
    return -1;
  }
  cl_info* info = nullptr;
  if (c->be_pb == nullptr || slapi_pblock_get(c->be_pb, SLAPI_CL_INFO, &info) != 0) {
    LDTR_DEBUG(kLevelInit, "CLStartFn: couldn't get clInfo struct\n");
    return -1;
  }
  int max_entries = 0;
  if (slapi_pblock_get(c->be_pb, SLAPI_CL_MAXENTRIES, &max_entries) != 0) {
    LDTR_DEBUG(kLevelInit, "CLStartFn: couldn't get num ents\n");
    return -1;
  }
  if (max_entries < 0) {
    LDTR_DEBUG(kLevelInit, "changelogmaxentries less than 0, setting it to 0.\n");
    max_entries = 0;
  }
  if (be != c) {
    wrap(be);
    return 0;
  }
  if (info == nullptr) return start_changelog(c, max_entries);
  guard(c);
  return 0;
}

// The start function the server calls for each back end.
int CLStartFn(Slapi_PBlock* pb) noexcept try {
  return start(pb);
} catch (...) {
  return -1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int CLInit(Slapi_PBlock* pb) noexcept try {
  int argc = 0;
  char** argv = nullptr;
  if (slapi_pblock_get(pb, SLAPI_PLUGIN_ARG_COUNT, &argc) != 0 ||
      slapi_pblock_get(pb, SLAPI_PLUGIN_ARGV, &argv) != 0) {
    LDTR_DEBUG(kLevelInit, "CLinit couldn't get init args\n");
    return -1;
  }
  if (argc <= 0 || argv == nullptr || argv[0] == nullptr) {
    LDTR_DEBUG(kLevelInit, "CLInit needs at least one arguments: suffix\n");
    return -1;
  }
  if (slapi_pblock_set(pb, SLAPI_BE_START_FN, reinterpret_cast<void*>(&CLStartFn)) != 0) {
    LDTR_DEBUG(kLevelInit, "CLinit: failed to init funcs\n");
    return -1;
  }
  char* suffix = slapi_ch_strdup(argv[0]);
  if (suffix == nullptr) {
    LDTR_DEBUG(kLevelInit, "CLInit: failed to dup suffix\n");
    return -1;
  }
  slapi_ch_free(g_suffix);
  g_suffix = suffix;
  return 0;
} catch (...) {
  return -1;
}
