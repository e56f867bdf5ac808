/*
 * Loads SASL and Kerberos plug-ins with dlopen and exchanges data with them through parameter
 * blocks, which are arrays of slots indexed by id. ldap_plugin_load gives ldap_plugin_init a
 * registration block to fill, and ldap_plugin_operation later reads function pointers back from
 * it. The Kerberos entry points get their operation from one process-wide plug-in guarded by a
 * mutex, put the arguments in a new block, call the operation and, for a ticket, read the results
 * from that same block. Blocks only borrow what they point to, so arguments must outlive the call.
 */
#include "dirclient_plugin.h"

#include <dlfcn.h>

#include <mutex>
#include <new>
#include <string>

#include "dirclient_codes.h"
#include "dirclient_debug.h"

namespace {

constexpr unsigned int kDebugLevel = DIRCLIENT_DEBUG_ENTRY_EXIT;

enum class Kind { unknown, pointer, integer };

// Sorts ids into those copied as an int and those kept as a pointer. This is also the bounds check
// for the slot array: get and set refuse Kind::unknown before they index, so a new id needs a case
// here and must lie between kFirstId and kLastId.
Kind kind_of(int id) {
  switch (id) {
    case LDAP_PLUGIN_GSS_FLAGS:
    case LDAP_PLUGIN_GSS_MAJOR:
    case LDAP_PLUGIN_GSS_MINOR:
      return Kind::integer;
    case LDAP_PLUGIN_CONNECTION:
    case LDAP_PLUGIN_HOST:
    case LDAP_PLUGIN_BIND_DN:
    case LDAP_PLUGIN_CREDENTIALS:
    case LDAP_PLUGIN_SERVER_CREDENTIALS:
    case LDAP_PLUGIN_MECHANISM:
    case LDAP_PLUGIN_CLIENT_CONTROLS:
    case LDAP_PLUGIN_SERVER_CONTROLS:
    case LDAP_PLUGIN_GSS_CONTEXT:
    case LDAP_PLUGIN_SASL_BIND_OPERATION:
    case LDAP_PLUGIN_SASL_DISPOSE_OPERATION:
    case LDAP_PLUGIN_KRB_INIT_TICKET_OPERATION:
    case LDAP_PLUGIN_KRB_DESTROY_CACHE_OPERATION:
    case LDAP_PLUGIN_KRB_FREE_CONTEXT_OPERATION:
    case LDAP_PLUGIN_KRB_BIND_DN:
    case LDAP_PLUGIN_KRB_PASSWORD:
    case LDAP_PLUGIN_KRB_CONTEXT:
    case LDAP_PLUGIN_KRB_CACHE:
    case LDAP_PLUGIN_GSS_MAJOR_OUT:
      return Kind::pointer;
    default:
      return Kind::unknown;
  }
}

// Ids run from 106 to 310; one slot per possible id keeps get and set trivial.
constexpr int kFirstId = 100;
constexpr int kLastId = 320;

}  // namespace

struct ldap_plugin_pblock {
  // The kind of the id decides which field is used; the other keeps its initial value.
  struct Slot {
    void* pointer = nullptr;
    int integer = 0;
  };
  // 221 slots: id 106 lands in slot 6 and id 310 in slot 210.
  Slot slots[kLastId - kFirstId + 1];
};

// Owns both members; ldap_plugin_unload releases them together.
struct ldap_plugin {
  void* library = nullptr;
  LDAPPluginPBlock* block = nullptr;
};

extern "C" LDAPPluginPBlock* ldap_plugin_pblock_new(void) {
  return new (std::nothrow) ldap_plugin_pblock();
}

// The id decides whether an int or a void* is written through value, so the caller's variable must
// have the matching type.
extern "C" int ldap_plugin_pblock_get(LDAPPluginPBlock* block, int id, void* value) {
  Kind kind = kind_of(id);
  if (block == nullptr || value == nullptr || kind == Kind::unknown) return DIRCLIENT_PARAM_ERROR;
  const auto& slot = block->slots[id - kFirstId];
  if (kind == Kind::integer)
    *static_cast<int*>(value) = slot.integer;
  else
    *static_cast<void**>(value) = slot.pointer;
  return LDAP_SUCCESS;
}

extern "C" int ldap_plugin_pblock_set(LDAPPluginPBlock* block, int id, void* value) {
  Kind kind = kind_of(id);
  if (block == nullptr || kind == Kind::unknown) return DIRCLIENT_PARAM_ERROR;
  auto& slot = block->slots[id - kFirstId];
  // The int is copied at once, so the caller's variable may go away afterwards. A null value is an
  // error here, whereas for a pointer id it clears the slot.
  if (kind == Kind::integer) {
    if (value == nullptr) return DIRCLIENT_PARAM_ERROR;
    slot.integer = *static_cast<const int*>(value);
  } else {
    slot.pointer = value;
  }
  return LDAP_SUCCESS;
}

extern "C" void ldap_plugin_pblock_free(LDAPPluginPBlock* block) { delete block; }

extern "C" int ldap_plugin_load(const char* path, LDAPPlugin** plugin) {
  if (path == nullptr || plugin == nullptr) return DIRCLIENT_PARAM_ERROR;
  *plugin = nullptr;
  // RTLD_NOW makes an unresolved function fail here instead of at a later call. RTLD_LOCAL keeps
  // the plug-in's symbols out of the lookup for libraries loaded after it.
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    PrintDebug(kDebugLevel, "ldap_plugin_load: %s\n", dlerror());
    return DIRCLIENT_LOCAL_ERROR;
  }
  void* symbol = dlsym(library, "ldap_plugin_init");
  if (symbol == nullptr) {
    PrintDebug(kDebugLevel, "ldap_plugin_load: %s has no ldap_plugin_init\n", path);
    dlclose(library);
    return DIRCLIENT_LOCAL_ERROR;
  }
  auto* loaded = new (std::nothrow) ldap_plugin();
  LDAPPluginPBlock* block = ldap_plugin_pblock_new();
  // The library is not yet stored in loaded, so each piece is released separately. Either pointer
  // may be null here, and both frees accept that.
  if (loaded == nullptr || block == nullptr) {
    delete loaded;
    ldap_plugin_pblock_free(block);
    dlclose(library);
    return DIRCLIENT_NO_MEMORY;
  }
  loaded->library = library;
  loaded->block = block;
  auto init = reinterpret_cast<LDAPPluginOperation>(symbol);
  int rc = init(block);
  // The handle now owns library and block, so one unload releases both. *plugin is still null, and
  // the plug-in's own code is passed on unchanged.
  if (rc != LDAP_SUCCESS) {
    PrintDebug(kDebugLevel, "ldap_plugin_load: ldap_plugin_init of %s returns %d\n", path, rc);
    ldap_plugin_unload(loaded);
    return rc;
  }
  *plugin = loaded;
  return LDAP_SUCCESS;
}

extern "C" LDAPPluginOperation ldap_plugin_operation(const LDAPPlugin* plugin, int id) {
  // Narrower than the block's own check: 201 or 306 are valid pointer ids but hold data, which
  // must not be returned as a function. The null result for a null plugin is what krb_operation
  // relies on after a failed load.
  if (plugin == nullptr || id < LDAP_PLUGIN_SASL_BIND_OPERATION ||
      id > LDAP_PLUGIN_KRB_FREE_CONTEXT_OPERATION)
    return nullptr;
  void* function = nullptr;
  if (ldap_plugin_pblock_get(plugin->block, id, &function) != LDAP_SUCCESS) return nullptr;
  return reinterpret_cast<LDAPPluginOperation>(function);
}

// Operations obtained from this plug-in must not be called afterwards, since their code may be
// unmapped.
extern "C" void ldap_plugin_unload(LDAPPlugin* plugin) {
  if (plugin == nullptr) return;
  ldap_plugin_pblock_free(plugin->block);
  if (plugin->library != nullptr) dlclose(plugin->library);
  delete plugin;
}

extern "C" int ldap_plugin_sasl_bind_s(LDAPPluginConnection* connection, const char* dn,
                                       const char* mechanism, struct berval* credentials,
                                       LDAPControl** server_controls, LDAPControl** client_controls,
                                       struct berval** server_credentials) {
  // Cleared before the argument check, so a rejected call does not leave an old pointer for the
  // caller to free.
  if (server_credentials != nullptr) *server_credentials = nullptr;
  if (connection == nullptr || connection->ld == nullptr) return DIRCLIENT_PARAM_ERROR;
  int rc = ldap_sasl_bind_s(connection->ld, dn, mechanism, credentials, server_controls,
                            client_controls, server_credentials);
  return dirclient_result_code(rc);
}

namespace {

// The GSSAPI plug-in of this process: named once, loaded on first use, never unloaded
// (tickets and contexts it made may outlive any caller).
std::mutex g_krb_plugin_mutex;
// Read and written under g_krb_plugin_mutex, as is g_krb_plugin.
std::string g_krb_plugin_path = "libkrbsasl.so";
LDAPPlugin* g_krb_plugin = nullptr;

// A failed load leaves g_krb_plugin null, so the next call tries again, with a new name if one was
// set in between. The lock is held while ldap_plugin_init runs, so that function must not call
// back into the ldap_krb_ functions, which would wait for the same mutex. The returned pointer
// stays usable after the lock is released because this plug-in is not unloaded.
LDAPPluginOperation krb_operation(int id) {
  std::lock_guard<std::mutex> lock(g_krb_plugin_mutex);
  if (g_krb_plugin == nullptr &&
      ldap_plugin_load(g_krb_plugin_path.c_str(), &g_krb_plugin) != LDAP_SUCCESS)
    g_krb_plugin = nullptr;
  return ldap_plugin_operation(g_krb_plugin, id);
}

// A block that frees itself unless an operation took it over.
struct BlockOwner {
  LDAPPluginPBlock* block = ldap_plugin_pblock_new();
  ~BlockOwner() { ldap_plugin_pblock_free(block); }
};

}  // namespace

// Copying the path can throw when memory runs out; the function-level try keeps exceptions from
// crossing the C interface.
extern "C" int ldap_krb_set_plugin(const char* path) try {
  if (path == nullptr) return DIRCLIENT_PARAM_ERROR;
  std::lock_guard<std::mutex> lock(g_krb_plugin_mutex);
  if (g_krb_plugin == nullptr) g_krb_plugin_path = path;
  return LDAP_SUCCESS;
} catch (...) {
  return DIRCLIENT_NO_MEMORY;
}

extern "C" int ldap_krb_init_tkt(LDAP* ld, const char* dn, const char* password, void** context,
                                 void** cache) try {
  // Cleared before the arguments are checked, so every error return leaves null in the outputs
  // that were given.
  if (context != nullptr) *context = nullptr;
  if (cache != nullptr) *cache = nullptr;
  if (ld == nullptr || dn == nullptr || password == nullptr || context == nullptr ||
      cache == nullptr)
    return DIRCLIENT_PARAM_ERROR;
  LDAPPluginOperation init = krb_operation(LDAP_PLUGIN_KRB_INIT_TICKET_OPERATION);
  if (init == nullptr) {
    PrintDebug(kDebugLevel, "ldap_krb_init_tkt: no Kerberos plug-in\n");
    return DIRCLIENT_LOCAL_ERROR;
  }
  BlockOwner owner;
  if (owner.block == nullptr) return DIRCLIENT_NO_MEMORY;
  ldap_plugin_pblock_set(owner.block, LDAP_PLUGIN_KRB_BIND_DN, const_cast<char*>(dn));
  ldap_plugin_pblock_set(owner.block, LDAP_PLUGIN_KRB_PASSWORD, const_cast<char*>(password));
  int rc = init(owner.block);
  if (rc != LDAP_SUCCESS) return rc;
  // The handles are copied out before owner frees the block; freeing it does not touch them, and
  // they now belong to the caller.
  ldap_plugin_pblock_get(owner.block, LDAP_PLUGIN_KRB_CONTEXT, context);
  ldap_plugin_pblock_get(owner.block, LDAP_PLUGIN_KRB_CACHE, cache);
  return LDAP_SUCCESS;
} catch (...) {
  return DIRCLIENT_NO_MEMORY;
}

extern "C" void ldap_krb_destroy_tkt(void* context, void* cache) try {
  if (context == nullptr) return;
  BlockOwner owner;
  if (owner.block == nullptr) return;
  ldap_plugin_pblock_set(owner.block, LDAP_PLUGIN_KRB_CONTEXT, context);
  ldap_plugin_pblock_set(owner.block, LDAP_PLUGIN_KRB_CACHE, cache);
  // The cache goes before the context, because krb5 destroys a cache through a context that must
  // still be alive.
  if (cache != nullptr)
    if (LDAPPluginOperation destroy = krb_operation(LDAP_PLUGIN_KRB_DESTROY_CACHE_OPERATION))
      destroy(owner.block);
  if (LDAPPluginOperation free_context = krb_operation(LDAP_PLUGIN_KRB_FREE_CONTEXT_OPERATION))
    free_context(owner.block);
} catch (...) {
}

extern "C" int ldap_krb_sasl_bind_s(LDAP* ld, const char* host) try {
  if (ld == nullptr || host == nullptr) return DIRCLIENT_PARAM_ERROR;
  // Both operations are looked up before a block exists, so a bind does not start without the
  // dispose that has to free its block.
  LDAPPluginOperation bind = krb_operation(LDAP_PLUGIN_SASL_BIND_OPERATION);
  LDAPPluginOperation dispose = krb_operation(LDAP_PLUGIN_SASL_DISPOSE_OPERATION);
  if (bind == nullptr || dispose == nullptr) {
    PrintDebug(kDebugLevel, "ldap_krb_sasl_bind_s: no Kerberos plug-in\n");
    return DIRCLIENT_LOCAL_ERROR;
  }
  LDAPPluginConnection connection{ld, 0};
  LDAPPluginPBlock* block = ldap_plugin_pblock_new();  // dispose frees it
  if (block == nullptr) return DIRCLIENT_NO_MEMORY;
  int major = 0;
  // connection and major live in this stack frame, so the plug-in must not use their addresses
  // once dispose has returned.
  ldap_plugin_pblock_set(block, LDAP_PLUGIN_CONNECTION, &connection);
  ldap_plugin_pblock_set(block, LDAP_PLUGIN_HOST, const_cast<char*>(host));
  ldap_plugin_pblock_set(block, LDAP_PLUGIN_MECHANISM, const_cast<char*>("GSSAPI"));
  ldap_plugin_pblock_set(block, LDAP_PLUGIN_GSS_MAJOR_OUT, &major);
  const int rc = bind(block);
  // Runs whatever bind returned, because it releases the block.
  dispose(block);
  return rc;
} catch (...) {
  return DIRCLIENT_NO_MEMORY;
}
