/*
 * Keeps the linked list of backends that starts at g_backends: creates the records, fills their
 * operation slots, configures and closes them, and finds the one that serves a DN. new_backend
 * gives a record the built-in functions of its type, lists it and runs its be_init.
 * assign_backend_functions can then replace slots with functions that getAllPluginFuncs finds, and
 * configure_backend calls whatever be_config holds by that time. A slot nobody filled stays null.
 * The order of creation matters: it decides which rdbm backend is primary and which of two equal
 * suffixes wins.
 */
#include "backend.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "change_hooks.h"
#include "ldtr.h"
#include "rdbm_backend.h"
#include "server_state.h"
#include "srvplugapi.h"
#include "srvplugapi_host.h"
#include "utilcore.h"
#include "utilcore_server.h"

namespace {

// The operation type numbers in the order the slots are filled, with each slot's name in
// the traces.
struct SlotSpec {
  int type;
  const char* name;
  // Each row of kSlots sets one of op and init and leaves the other null. be_init and be_close
  // need the second kind because they take the Backend itself, not a parameter block.
  Backend_Op Backend::*op;
  Backend_InitFn Backend::*init;
};

const SlotSpec kSlots[] = {
    {SLAPI_PLUGIN_DB_BIND_FN, "BIND", &Backend::be_bind, nullptr},
    {SLAPI_PLUGIN_DB_UNBIND_FN, "UNBIND", &Backend::be_unbind, nullptr},
    {SLAPI_PLUGIN_DB_SEARCH_FN, "SEARCH", &Backend::be_search, nullptr},
    {SLAPI_PLUGIN_DB_COMPARE_FN, "COMPARE", &Backend::be_compare, nullptr},
    {SLAPI_PLUGIN_DB_MODIFY_FN, "MODIFY", &Backend::be_modify, nullptr},
    {SLAPI_PLUGIN_DB_MODRDN_FN, "MODRDN", &Backend::be_modrdn, nullptr},
    {SLAPI_PLUGIN_DB_ADD_FN, "ADD", &Backend::be_add, nullptr},
    {SLAPI_PLUGIN_DB_DELETE_FN, "DELETE", &Backend::be_delete, nullptr},
    {SLAPI_PLUGIN_DB_INIT_FN, "INIT", nullptr, &Backend::be_init},
    {SLAPI_PLUGIN_DB_CONFIG_FN, "CONFIG", &Backend::be_config, nullptr},
    {SLAPI_PLUGIN_DB_ABANDON_FN, "ABANDON", &Backend::be_abandon, nullptr},
    {SLAPI_PLUGIN_DB_NOTIFY_BIND_FN, "Notify Bind", &Backend::be_notify_bind, nullptr},
    {SLAPI_PLUGIN_CLOSE_FN, "CLOSE", nullptr, &Backend::be_close},
    {SLAPI_PLUGIN_DB_REGISTER_SERVICE_FN, "REGISTER_SERVICE", &Backend::be_register_service,
     nullptr},
    {SLAPI_PLUGIN_DB_INSERT_REPL_ENTRIES_FN, "INSERT_REPL_ENTRIES",
     &Backend::be_insert_repl_entries, nullptr},
    {SLAPI_PLUGIN_DB_GET_REPL_ENTRIES_FN, "GET_REPL_ENTRIES", &Backend::be_get_repl_entries,
     nullptr},
    {SLAPI_PLUGIN_DB_REPLICA_DONE_FN, "REPLICA_DONE", &Backend::be_replica_done, nullptr},
    {SLAPI_PLUGIN_DB_INIT_REPL_LIST_FN, "INIT_REPL_LIST", &Backend::be_init_repl_list, nullptr},
    {SLAPI_PLUGIN_DB_DELETE_PROGRESS_FN, "DELETE_PROGRESS", &Backend::be_delete_progress,
     nullptr},
    {SLAPI_PLUGIN_DB_THREAD_INITIALIZE_FN, "THREAD_INITIALIZE", &Backend::be_thread_init,
     nullptr},
    {SLAPI_PLUGIN_DB_THREAD_TERMINATE_FN, "THREAD_TERMINATE", &Backend::be_thread_term, nullptr},
    {SLAPI_PLUGIN_DB_SCHEMA_MODIFY_ATTRTYPE_FN, "SCHEMA_MODIFY_ATTRTYPE",
     &Backend::be_schema_modify_attrtype, nullptr},
    {SLAPI_PLUGIN_DB_SCHEMA_MODIFY_OBJCLASS_FN, "SCHEMA_MODIFY_OBJCLASS",
     &Backend::be_schema_modify_objclass, nullptr},
};

// be_repl must be allocated already, since some of these locks live in it. A lock added here needs
// its counterpart in destroy_mutexes.
void init_mutexes(Backend* be) {
  ReplInfo* ri = be->be_repl;
  pthread_mutex_init(&ri->ri_insert_mutex, nullptr);
  pthread_mutex_init(&ri->ri_queue_mutex, nullptr);
  pthread_cond_init(&ri->ri_queue_cond, nullptr);
  rdbm_lock_init(&ri->ri_repl_rw_lock, "Repl_RW_lock");
  for (pthread_mutex_t* m : {&be->be_mutex, &be->be_mutex2, &be->be_mutex3, &be->be_mutex4})
    pthread_mutex_init(m, nullptr);
}

void destroy_mutexes(Backend* be) {
  ReplInfo* ri = be->be_repl;
  pthread_mutex_destroy(&ri->ri_insert_mutex);
  pthread_mutex_destroy(&ri->ri_queue_mutex);
  pthread_cond_destroy(&ri->ri_queue_cond);
  rdbm_lock_free(ri->ri_repl_rw_lock);
  for (pthread_mutex_t* m : {&be->be_mutex, &be->be_mutex2, &be->be_mutex3, &be->be_mutex4})
    pthread_mutex_destroy(m);
}

bool any_rdbm_backend() {
  for (Backend* be = g_backends; be != nullptr; be = be->be_next)
    if (be->be_type != nullptr && std::strcmp(be->be_type, "rdbm") == 0) return true;
  return false;
}

// Expects a zeroed record: what is not assigned here stays null. A type other than these two gets
// none of the slots and depends on assign_backend_functions for them.
void set_type_defaults(Backend* be, const char* type) {
  if (strcasecmp(type, "ldcf") == 0) {
    be->be_bind = ldcf_back_bind;
    be->be_unbind = ldcf_back_unbind;
    be->be_search = ldcf_back_search;
    be->be_modify = ldcf_back_modify;
    be->be_init = ldcf_back_init;
    be->be_close = ldcf_back_close;
  } else if (strcasecmp(type, "rdbm") == 0) {
    be->be_config = rdbm_back_config;
    be->be_init = rdbm_back_init;
    be->be_close = rdbm_back_close;
    be->be_init_repl_list = RdbmInitializeReplicasList;
    be->be_register_service = RdbmRegisterService;
    be->be_get_repl_entries = RdbmGetReplEntries;
    be->be_replica_done = RdbmReplicaDone;
    be->be_insert_repl_entries = RdbmInsertReplEntries;
    be->be_delete_progress = RdbmDeleteDnFromProgressTable;
    // The new record is not listed yet, so the search sees earlier ones only: with no "rdbm"
    // record in the list this one gets 1, otherwise 0.
    be->be_primary = any_rdbm_backend() ? 0 : 1;
  } else {
    return;
  }
  be->be_schema_modify_objclass = ldcf_schema_modify_objclass;
  be->be_schema_modify_attrtype = ldcf_schema_modify_attrtype;
}

// Has to run before free_backend may be called on the record, because that destroys the locks
// initialised here.
void set_common_defaults(Backend* be) {
  const ServerState& s = server_state();
  be->be_sizelimit = s.size_limit;
  be->be_timelimit = s.time_limit;
  init_mutexes(be);
  be->be_repl->ri_add_hook = AddAddChangeEntry;
  be->be_repl->ri_delete_hook = AddDeleteChangeEntry;
  be->be_repl->ri_modify_hook = AddModifyChangeEntry;
  be->be_repl->ri_modrdn_hook = AddModRdnChangeEntry;
}

// Walks the links, not the records, so an empty list needs no special case: tail is then the
// address of g_backends itself.
void append(Backend* be) {
  Backend** tail = &g_backends;
  while (*tail != nullptr) tail = &(*tail)->be_next;
  *tail = be;
}

// Does not unlink the record; the caller deals with the list. be_repl is released after
// destroy_mutexes, which still reaches locks through it.
void free_backend(Backend* be) {
  destroy_mutexes(be);
  charray_free(be->be_suffix);
  for (char* text : {be->be_root_dn, be->be_root_pw, be->be_master_dn, be->be_master_pw,
                     be->be_peer_dn, be->be_peer_pw, be->be_type})
    std::free(text);
  if (be->be_pb != nullptr) slapi_pblock_destroy(be->be_pb);
  slapi_ch_free(be->be_repl);
  slapi_ch_free(be);
}

void set_slot(Backend* be, const SlotSpec& slot, SLAPI_FUNC function) {
  if (slot.op != nullptr) be->*slot.op = function;
  // The cast only changes the pointer's type. The function is later called with a Backend*, so it
  // must really have that signature.
  if (slot.init != nullptr) be->*slot.init = reinterpret_cast<Backend_InitFn>(function);
}

// Escaped characters count as part of a value, so a "," after "\" separates nothing.
bool unescaped_comma_before(const char* dn, std::size_t at) {
  if (at == 0 || dn[at - 1] != ',') return false;
  // Pairs of backslashes are escaped backslashes, so only an odd count escapes the comma. In
  // "cn=a\,o=x" with at = 6, one backslash precedes the comma at 5 and the result is false; with
  // two backslashes and at = 7 it is true.
  std::size_t backslashes = 0;
  for (std::size_t i = at - 1; i > 0 && dn[i - 1] == '\\'; --i) ++backslashes;
  return backslashes % 2 == 0;
}

}  // namespace

Backend* new_backend(const char* type, const char* /*second*/) {
  LDTR_DEBUG(LDTR_LEVEL_CONFIG, "Allocating new Backend \n");
  if (type == nullptr) return nullptr;
  auto* be = static_cast<Backend*>(slapi_ch_calloc(1, sizeof(Backend)));
  if (be == nullptr) {
    LDTR_DEBUG(LDTR_LEVEL_ERROR, "Failed to allocate backend structure\n");
    return nullptr;
  }
  be->be_repl = static_cast<ReplInfo*>(slapi_ch_calloc(1, sizeof(ReplInfo)));
  if (be->be_repl == nullptr) {
    LDTR_DEBUG(LDTR_LEVEL_ERROR, "Failed to allocate ReplInfo structure\n");
    slapi_ch_free(be);
    return nullptr;
  }
  LDTR_DEBUG(LDTR_LEVEL_CONFIG, "Initializing be info \n");
  set_common_defaults(be);
  // The type is copied before the record is listed, so a failed copy leaves nothing listed.
  be->be_type = slapi_ch_strdup(type);
  if (be->be_type == nullptr) {
    LDTR_DEBUG(LDTR_LEVEL_ERROR, "Failed to dup type structure\n");
    free_backend(be);
    return nullptr;
  }
  set_type_defaults(be, type);
  append(be);
  // The record is complete and listed by now, so be_init can also find it through g_backends.
  if (be->be_init != nullptr) {
    set_current_backend(be);
    be->be_init(be);
  }
  return be;
}

// Uses the first function found for each slot. A failure ends the loop with its code, and slots
// replaced before it keep their new functions.
int assign_backend_functions(Backend* be) {
  for (const SlotSpec& slot : kSlots) {
    SLAPI_FUNC* functions = nullptr;
    const int rc = getAllPluginFuncs(be, slot.type, &functions);
    if (rc == 0 && functions != nullptr && functions[0] != nullptr) {
      set_slot(be, slot, functions[0]);
      LDTR_DEBUG(LDTR_LEVEL_CONFIG, "Database %s function is defined\n", slot.name);
    } else if (rc == 80 || rc == 0) {
      // The slot keeps the default that set_type_defaults gave it, if there was one.
      LDTR_DEBUG(LDTR_LEVEL_CONFIG, "Database %s function is not defined\n", slot.name);
    } else {
      slapi_ch_free(functions);
      LDTR_DEBUG(LDTR_LEVEL_ERROR, "Load backend function failed,rc=%d. Function number=%d\n",
                 rc, slot.type);
      return rc;
    }
    slapi_ch_free(functions);
  }
  return 0;
}

// Returns the result of be_config, or 1 when it could not be called: no function in the slot (the
// "ldcf" defaults set none), no parameter block, or a value that could not be stored in it.
int configure_backend(Backend* be, const char* file, int line, int argc, char** argv,
                      int mode) {
  if (be->be_config == nullptr) return 1;
  Slapi_PBlock* pb = slapi_pblock_new();
  if (pb == nullptr) return 1;
  int failed = slapi_pblock_set(pb, SLAPI_BACKEND_REC, be);
  if (argc > 0) {
    if (file != nullptr) failed |= slapi_pblock_set(pb, SLAPI_CONF_FILE_NAME, const_cast<char*>(file));
    if (file != nullptr) failed |= slapi_pblock_set(pb, SLAPI_CONF_LINE_NUMBER, &line);
    failed |= slapi_pblock_set(pb, SLAPI_CONF_ARG_COUNT, &argc);
    failed |= slapi_pblock_set(pb, SLAPI_CONF_ARG_VECTOR, argv);
  }
  failed |= slapi_pblock_set(pb, SLAPI_CONF_MODE, &mode);
  int rc = 1;
  if (failed == 0) {
    alertSvcMgr(2, 0);
    set_current_backend(be);
    rc = be->be_config(pb);
  }
  slapi_pblock_destroy(pb);
  // The first non-zero result sticks: after calls that return 0, 5 and 0 the field holds 5.
  if (be->be_config_result == 0) be->be_config_result = rc;
  return rc;
}

// The records stay listed and allocated; reset_backends is what frees them.
void close_backends() {
  for (Backend* be = g_backends; be != nullptr; be = be->be_next) {
    if (be->be_type != nullptr && std::strcmp(be->be_type, "ldbm") == 0) continue;
    if (be->be_close == nullptr) continue;
    set_current_backend(be);
    be->be_close(be);
  }
}

int suffix_match(const char* dn, const char* suffix) {
  if (dn == nullptr || suffix == nullptr) return 0;
  LDTR_DEBUG(LDTR_LEVEL_CONFIG, "Compareing for suffix match %s and %s\n", dn, suffix);
  const std::size_t n = std::strlen(dn);
  const std::size_t m = std::strlen(suffix);
  // The length test comes first because n - m is unsigned and would wrap for a suffix longer than
  // the DN.
  if (m > n || strcasecmp(dn + (n - m), suffix) != 0) return 0;
  // Equal text is not enough, the suffix must begin at a component. For "o=x", "cn=a,o=x" matches,
  // with a comma just before offset 5; "cn=a,foo=x" does not, with an "o" before offset 7.
  return n == m || unescaped_comma_before(dn, n - m) ? 1 : 0;
}

// The longest matching suffix wins: "cn=a,ou=b,o=x" goes to the backend of "ou=b,o=x" rather than
// that of "o=x". Between equal lengths the earlier backend stays. Null when nothing matches.
Backend* backend_for_dn(const char* dn) {
  Backend* best = nullptr;
  std::size_t best_length = 0;
  for (Backend* be = g_backends; be != nullptr; be = be->be_next)
    for (char** s = be->be_suffix; s != nullptr && *s != nullptr; ++s)
      if (suffix_match(dn, *s) && (best == nullptr || std::strlen(*s) > best_length)) {
        best = be;
        best_length = std::strlen(*s);
      }
  return best;
}

void reset_backends() {
  for (Backend* be = g_backends; be != nullptr;) {
    // Read now, because free_backend releases the record that holds the link.
    Backend* next = be->be_next;
    // Tests the slot, not the type: a be_close that was replaced, or that of another type, is not
    // called here.
    if (be->be_close == rdbm_back_close) rdbm_back_close(be);
    slapi_host_forget_backend(be);
    free_backend(be);
    be = next;
  }
  g_backends = nullptr;
}
