// Parameter blocks, the server's allocator, the plug-in registry and the dispatch of
// extended operations, audit events and back-end starts.
#include <dlfcn.h>
#include <strings.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dirclient_debug.h"
#include "home.h"
#include "msgcore.h"
#include "srvplugapi_host.h"

// Keeps plug-in state in small id-to-value blocks and passes every call into a plug-in through
// one. newPlugin loads a library, fills a block with its arguments and lets the init function add
// its own function pointers; the block then goes into a process-wide registry. Callers may also
// attach it to a back end or append it to an extended-operation or audit list. The dispatch
// functions later read a function pointer from the plug-in's block and call it with a fresh,
// short-lived request block. One mutex guards the registry, another the injected faults that block
// access and allocation consult.
struct slapi_pblock {
  // One stored value. is_int says which of number and pointer holds it; the other stays 0 or null.
  struct Slot {
    int id;
    bool is_int;
    int number;
    void* pointer;
  };
  std::vector<Slot> slots;
  // -1 means no result was sent. slapi_host_extended_operation tests for it to decide whether the
  // handler's return value stands.
  int sent_result = -1;
};

namespace {

// A configure call sets five slots, an operation a few more.
constexpr std::size_t kSlotsReserved = 8;

// Stops at the terminating null that copy_arguments leaves after the last string. A null array is
// fine: the loop is skipped and freeing null does nothing.
void free_arguments(char** arguments) {
  for (char** p = arguments; p != nullptr && *p != nullptr; ++p) slapi_ch_free(*p);
  slapi_ch_free(arguments);
}

// Decides how slapi_pblock_set and slapi_pblock_get treat the caller's void*: as an int* for these
// ids, as a plain pointer for the rest. A new int id must be added here, or set would store the
// address of the caller's int instead of its value.
bool is_int_id(int id) {
  switch (id) {
    case SLAPI_PLUGIN_KIND:
    case SLAPI_PLUGIN_ARG_COUNT:
    case SLAPI_INTERNAL_RESULT:
    case SLAPI_INTERNAL_ENTRY_COUNT:
    case SLAPI_CONF_LINE_NUMBER:
    case SLAPI_CONF_ARG_COUNT:
    case SLAPI_CONF_MODE:
    case SLAPI_CL_SKIP:
    case SLAPI_CL_MAXENTRIES:
    case SLAPI_EVENT_ENABLE:
    case SLAPI_EVENT_MAX_TOTAL:
    case SLAPI_EVENT_MAX_PER_CONN:
    case SLAPI_REPL_TAG:
    case SLAPI_REPL_TEXT_LENGTH:
    case SLAPI_REPL_SERVICE_ON:
    case SLAPI_REPL_MARK:
      return true;
    default:
      return false;
  }
}

// Injected faults.
std::mutex g_fault_mutex;
// Maps a block id to a bit mask of SLAPI_HOST_FAIL_GET and SLAPI_HOST_FAIL_SET.
std::map<int, int> g_pblock_faults;
std::atomic<bool> g_any_pblock_fault{false};  // spares every lookup the lock
// A negative count means no limit; zero means that every further allocation is refused.
std::atomic<long> g_allocations_left{-1};

// The flag is only a hint to skip the lock, so relaxed order is enough; the map itself is read
// under the mutex. A mask of 3 fails both operations, since 3 & 1 and 3 & 2 are both non-zero.
bool pblock_fault(int id, int operation) {
  if (!g_any_pblock_fault.load(std::memory_order_relaxed)) return false;
  std::lock_guard<std::mutex> lock(g_fault_mutex);
  auto found = g_pblock_faults.find(id);
  return found != g_pblock_faults.end() && (found->second & operation) != 0;
}

// Takes one unit from the allocation budget. With 2 left, two calls succeed (2 to 1, 1 to 0) and
// the third is refused.
bool allocation_allowed() {
  long left = g_allocations_left.load();
  while (left >= 0) {
    if (left == 0) return false;
    // A failed exchange reloads left, so the loop checks again for zero. A plain decrement could
    // let two threads push the count below zero, which would mean no limit.
    if (g_allocations_left.compare_exchange_weak(left, left - 1)) return true;
  }
  return true;
}

// The registry of plug-ins.
struct Registry {
  // Guards all the fields below. It is not recursive, so plug-in functions that may call back into
  // the registry must run without it.
  std::mutex mutex;
  std::vector<Slapi_PBlock*> plugins;                      // every plug-in made, in order
  // The key is the back end's address; null is a valid key and stands for the server itself.
  std::map<void*, std::vector<Slapi_PBlock*>> by_backend;  // insertPlugin
  Slapi_PBlock* global = nullptr;
};

// Plug-ins live as long as the process: the registry is never torn down, so nothing a
// plug-in registered goes away while another thread's exit path may still use it.
Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

bool file_exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// The shared library a plug-in directive names. The original's fixed "x.dll" names are the
// installation's lib/x.so (or lib/libx.so); a path beginning with "/" lies below the home.
std::string library_path(const std::string& library) {
  std::string name = library;
  // The length test asks for at least one character before the extension, so a bare ".dll" is not
  // treated as a library name.
  const bool dll = name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".dll") == 0;
  if (!dll) return lda::resolve_home_path(name);
  name.resize(name.size() - 4);
  const std::string home_lib = lda::installation_home() + "/lib";
  std::string directory = home_lib;
  // With "/plugins/acl.dll" the name is now "/plugins/acl": the directory becomes the resolved
  // "/plugins" and the name "acl". The candidates are then acl.so and libacl.so there, followed by
  // the same two in the home's lib.
  if (auto slash = name.rfind('/'); slash != std::string::npos) {
    directory = lda::resolve_home_path(name.substr(0, slash));
    name = name.substr(slash + 1);
  }
  const std::string candidates[] = {
      directory + "/" + name + ".so", directory + "/lib" + name + ".so",
      home_lib + "/" + name + ".so", home_lib + "/lib" + name + ".so"};
  for (const auto& candidate : candidates)
    if (file_exists(candidate)) return candidate;
  // When no candidate exists, the first one is still returned, so that dlopen fails on it and
  // newPlugin's message shows a concrete path.
  return candidates[0];
}

// Returns null both for an empty argument list and for lack of memory; newPlugin tells the two
// apart by argc.
char** copy_arguments(int argc, char** argv) {
  if (argc < 1 || argv == nullptr) return nullptr;
  // One element more than argc, zeroed, gives the terminating null: three arguments take four
  // elements.
  auto* copy = static_cast<char**>(slapi_ch_calloc(static_cast<size_t>(argc) + 1, sizeof(char*)));
  if (copy == nullptr) return nullptr;
  for (int i = 0; i < argc; ++i) {
    // A null argument becomes an empty string, because a null in the middle would end
    // free_arguments early and leak the strings after it.
    copy[i] = slapi_ch_strdup(argv[i] != nullptr ? argv[i] : "");
    if (copy[i] == nullptr) {
      for (int k = 0; k < i; ++k) slapi_ch_free(copy[k]);
      slapi_ch_free(copy);
      return nullptr;
    }
  }
  return copy;
}

// Merges a failed get and an unset id into null, so callers need one test. Use it with pointer ids
// only, as an int id would have just an int written into value.
template <typename T>
T pblock_pointer(Slapi_PBlock* pb, int id) {
  void* value = nullptr;
  if (slapi_pblock_get(pb, id, &value) != 0) return nullptr;
  return reinterpret_cast<T>(value);
}

int append_to_list(Slapi_PluginList** list, Slapi_PBlock* plugin, void* backend) {
  auto* node = static_cast<Slapi_PluginList*>(slapi_ch_calloc(1, sizeof(Slapi_PluginList)));
  if (node == nullptr) return 90;
  node->plugin = plugin;
  node->backend = backend;
  // Walks the links rather than the nodes, so an empty list needs no special case. Appending keeps
  // registration order, which decides which plug-in wins when two offer the same OID.
  Slapi_PluginList** end = list;
  while (*end != nullptr) end = &(*end)->next;
  *end = node;
  return 0;
}

}  // namespace

// ---- parameter blocks ------------------------------------------------------------------

extern "C" Slapi_PBlock* slapi_pblock_new(void) {
  // The block comes from new, not from slapi_ch_*, so the budget is consulted here; each block
  // costs one unit.
  if (!allocation_allowed()) return nullptr;
  auto* pb = new (std::nothrow) slapi_pblock();
  if (pb == nullptr) return nullptr;
  // Room for the slots a call sets, so that setting them allocates nothing.
  try {
    pb->slots.reserve(kSlotsReserved);
  } catch (const std::bad_alloc&) {
    delete pb;
    return nullptr;
  }
  return pb;
}

// Strings and records that the slots point to remain with their owners, so callers free those
// separately.
extern "C" void slapi_pblock_destroy(Slapi_PBlock* pb) { delete pb; }

// An int is copied out of the caller's variable, so a local such as newPlugin's count may go out
// of scope afterwards. A pointer is stored as it is, and its target must outlive its use.
extern "C" int slapi_pblock_set(Slapi_PBlock* pb, int id, void* value) {
  if (pb == nullptr || pblock_fault(id, SLAPI_HOST_FAIL_SET)) return -1;
  const bool is_int = is_int_id(id);
  // A null value for an int id stores 0 instead of being dereferenced.
  slapi_pblock::Slot slot{id, is_int, is_int && value != nullptr ? *static_cast<int*>(value) : 0,
                          is_int ? nullptr : value};
  // Setting an id again overwrites its slot, so repeated sets neither grow the block nor leave an
  // older value for get to find first.
  for (auto& existing : pb->slots) {
    if (existing.id == id) {
      existing = slot;
      return 0;
    }
  }
  try {
    pb->slots.push_back(slot);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

extern "C" int slapi_pblock_get(Slapi_PBlock* pb, int id, void* out) {
  if (pb == nullptr || out == nullptr || pblock_fault(id, SLAPI_HOST_FAIL_GET)) return -1;
  const bool is_int = is_int_id(id);
  for (const auto& slot : pb->slots) {
    if (slot.id != id) continue;
    if (is_int)
      *static_cast<int*>(out) = slot.number;
    else
      *static_cast<void**>(out) = slot.pointer;
    return 0;
  }
  // An id without a slot is a success with 0 or null, so a caller cannot tell "never set" from
  // "set to zero".
  if (is_int)
    *static_cast<int*>(out) = 0;
  else
    *static_cast<void**>(out) = nullptr;
  return 0;
}

// Blocks here keep no cache of their own: every lookup is answered from the block.
extern "C" int pblock_get_cached(Slapi_PBlock* pb, int id, void* out) {
  return slapi_pblock_get(pb, id, out);
}

// ---- allocator -------------------------------------------------------------------------

extern "C" void* slapi_ch_malloc(size_t size) {
  if (!allocation_allowed()) return nullptr;
  // A size of zero asks for one byte, so that null can only mean failure.
  return std::malloc(size == 0 ? 1 : size);
}

extern "C" void* slapi_ch_calloc(size_t count, size_t size) {
  if (!allocation_allowed()) return nullptr;
  return std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
}

extern "C" void* slapi_ch_realloc(void* block, size_t size) {
  // On refusal the old block is untouched and still belongs to the caller, as with a failed
  // realloc.
  if (!allocation_allowed()) return nullptr;
  // Asking for one byte instead of zero avoids realloc's zero-size case, where the old block may
  // be freed.
  return std::realloc(block, size == 0 ? 1 : size);
}

extern "C" char* slapi_ch_strdup(const char* text) {
  // Null text gives null without using up the allocation budget.
  if (text == nullptr) return nullptr;
  const size_t length = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(slapi_ch_malloc(length));
  if (copy != nullptr) std::memcpy(copy, text, length);
  return copy;
}

extern "C" void slapi_ch_free(void* block) { std::free(block); }

// ---- results and messages --------------------------------------------------------------

extern "C" void slapi_send_ldap_result(Slapi_PBlock* pb, int result, char*, char*, int,
                                       struct berval**) {
  // Only records the code; a later call on the same block replaces an earlier one.
  if (pb != nullptr) pb->sent_result = result;
}

extern "C" int slapi_printmessage(int set, int kind, int number, ...) {
  va_list arguments;
  va_start(arguments, number);
  const int written = PrintMessageVa(set, kind, number, arguments);
  va_end(arguments);
  return written;
}

// ---- plug-in registry ------------------------------------------------------------------

extern "C" Slapi_PBlock* newPlugin(int type, const char* library, const char* init_name, int argc,
                                   char** argv) {
  if (library == nullptr || *library == '\0' || init_name == nullptr) return nullptr;
  const std::string path = library_path(library);
  // RTLD_NOW makes unresolved symbols fail here instead of at a later call, and RTLD_LOCAL keeps
  // one plug-in's symbols from satisfying another's.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    PrintDebug(DIRCLIENT_DEBUG_ERROR, "newPlugin: cannot load %s: %s\n", path.c_str(), ::dlerror());
    return nullptr;
  }
  auto init = reinterpret_cast<SLAPI_FUNC>(::dlsym(handle, init_name));
  if (init == nullptr) {
    PrintDebug(DIRCLIENT_DEBUG_ERROR, "newPlugin: %s has no function %s\n", path.c_str(),
               init_name);
    ::dlclose(handle);
    return nullptr;
  }
  // Both allocations are tried before either is checked, so one cleanup path serves all partial
  // failures; the free functions accept null.
  Slapi_PBlock* pb = slapi_pblock_new();
  char** arguments = copy_arguments(argc, argv);
  // A negative argc is stored as 0, which matches the null argument array that copy_arguments
  // gives for it.
  int count = argc < 0 ? 0 : argc;
  if (pb == nullptr || (argc >= 1 && arguments == nullptr) ||
      slapi_pblock_set(pb, SLAPI_PLUGIN_KIND, &type) != 0 ||
      slapi_pblock_set(pb, SLAPI_PLUGIN_ARG_COUNT, &count) != 0 ||
      slapi_pblock_set(pb, SLAPI_PLUGIN_ARGV, arguments) != 0) {
    PrintDebug(DIRCLIENT_DEBUG_ERROR, "newPlugin: cannot make the block of %s\n", path.c_str());
    free_arguments(arguments);
    slapi_pblock_destroy(pb);
    ::dlclose(handle);
    return nullptr;
  }
  // Runs before registration and without the registry lock, so the init function may itself call
  // registry functions.
  const int rc = init(pb);
  if (rc != 0) {
    PrintDebug(DIRCLIENT_DEBUG_ERROR, "newPlugin: %s of %s failed with %d\n", init_name,
               path.c_str(), rc);
    // Freed through the local pointer, not through SLAPI_PLUGIN_ARGV, which the init function
    // could have changed.
    free_arguments(arguments);
    slapi_pblock_destroy(pb);
    // The library stays loaded: its initialisation may have left threads or handlers behind.
    return nullptr;
  }
  // The argument copies live as long as the plug-in, as the plug-in may keep them.
  if (registerPlugin(pb) != 0) {
    free_arguments(arguments);
    slapi_pblock_destroy(pb);
    return nullptr;
  }
  return pb;
}

// Stores the pointer without looking for duplicates: a block registered twice is listed twice and
// would have its start function called twice.
extern "C" int registerPlugin(Slapi_PBlock* plugin) {
  if (plugin == nullptr) return 80;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  try {
    r.plugins.push_back(plugin);
  } catch (const std::bad_alloc&) {
    return 90;
  }
  return 0;
}

// Adds to the back end's own list only; the list of all plug-ins is filled by registerPlugin. The
// first insertion creates the back end's entry.
extern "C" int insertPlugin(void* backend, Slapi_PBlock* plugin) {
  if (plugin == nullptr) return 80;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  try {
    r.by_backend[backend].push_back(plugin);
  } catch (const std::bad_alloc&) {
    return 90;
  }
  return 0;
}

extern "C" int newExtendedOp(void*, Slapi_PluginList** list, Slapi_PBlock* plugin) {
  if (list == nullptr || plugin == nullptr) return 80;
  // Both parts are required on entry, since dispatch needs the OID list to find the plug-in and
  // the function to run it.
  if (pblock_pointer<void*>(plugin, SLAPI_PLUGIN_EXT_OP_FN) == nullptr ||
      pblock_pointer<char**>(plugin, SLAPI_PLUGIN_EXT_OP_OIDLIST) == nullptr)
    return 80;
  return append_to_list(list, plugin, nullptr);
}

extern "C" int insertAuditPlugin(Slapi_PluginList** list, Slapi_PBlock* plugin) {
  if (list == nullptr || plugin == nullptr) return 80;
  if (pblock_pointer<void*>(plugin, SLAPI_AUDIT_FN) == nullptr) return 80;
  return append_to_list(list, plugin, nullptr);
}

extern "C" void slapi_plugin_list_free(Slapi_PluginList* list) {
  while (list != nullptr) {
    // The link must be read before the node holding it is freed.
    Slapi_PluginList* next = list->next;
    slapi_ch_free(list);
    list = next;
  }
}

// Collects under the lock, then allocates the caller's array after releasing it. The output stays
// null on every error, and functions keep the order in which their plug-ins were inserted.
extern "C" int getAllPluginFuncs(void* backend, int type, SLAPI_FUNC** functions) {
  if (functions == nullptr) return 80;
  *functions = nullptr;
  std::vector<SLAPI_FUNC> found;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto plugins = r.by_backend.find(backend);
    if (plugins == r.by_backend.end()) return 80;
    for (Slapi_PBlock* plugin : plugins->second)
      if (auto function = pblock_pointer<SLAPI_FUNC>(plugin, type); function != nullptr)
        found.push_back(function);
  }
  if (found.empty()) return 80;
  // The extra zeroed element is the terminator: two functions give an array of three.
  auto* list = static_cast<SLAPI_FUNC*>(slapi_ch_calloc(found.size() + 1, sizeof(SLAPI_FUNC)));
  if (list == nullptr) return 90;
  for (size_t i = 0; i < found.size(); ++i) list[i] = found[i];
  *functions = list;
  return 0;
}

// Callers can count up from 0 until null comes back; an unknown back end gives null at once.
extern "C" Slapi_PBlock* slapi_host_backend_plugin(void* backend, int index) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto plugins = r.by_backend.find(backend);
  if (plugins == r.by_backend.end() || index < 0 ||
      static_cast<size_t>(index) >= plugins->second.size())
    return nullptr;
  return plugins->second[static_cast<size_t>(index)];
}

// Removes only the association; the blocks stay in the list of all plug-ins. Without this, a new
// back end record at the same address would inherit the old one's plug-ins.
extern "C" void slapi_host_forget_backend(void* backend) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.by_backend.erase(backend);
}

extern "C" Slapi_PBlock* getGlobalPBlock(void) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.global;
}

// Replaces the pointer only: the previous block is not freed and the new one is not copied.
extern "C" void setGlobalPBlock(Slapi_PBlock* pb) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.global = pb;
}

// ---- host side -------------------------------------------------------------------------

extern "C" int slapi_host_extended_operation(Slapi_PluginList* list, const char* oid,
                                             const struct berval* value,
                                             Slapi_Connection* connection,
                                             Slapi_ExtendedResult* result) {
  // The result is cleared before anything else can return, so slapi_host_extended_result_free may
  // be called on it whatever happens next.
  if (result == nullptr) return 90;
  *result = Slapi_ExtendedResult{};
  if (oid == nullptr) return 0;
  Slapi_PBlock* handler_block = nullptr;
  // The first plug-in in list order with a matching OID wins; the outer loop stops once one is
  // found.
  for (Slapi_PluginList* node = list; node != nullptr && handler_block == nullptr;
       node = node->next) {
    char** oids = pblock_pointer<char**>(node->plugin, SLAPI_PLUGIN_EXT_OP_OIDLIST);
    for (char** p = oids; p != nullptr && *p != nullptr; ++p)
      if (strcasecmp(*p, oid) == 0) handler_block = node->plugin;
  }
  // An OID that nobody offers is not an error: the call returns 0 and handled stays 0.
  if (handler_block == nullptr) return 0;
  auto handler = pblock_pointer<SLAPI_FUNC>(handler_block, SLAPI_PLUGIN_EXT_OP_FN);
  if (handler == nullptr) return 0;

  Slapi_PBlock* pb = slapi_pblock_new();
  char* oid_copy = slapi_ch_strdup(oid);
  if (pb == nullptr || oid_copy == nullptr) {
    slapi_pblock_destroy(pb);
    slapi_ch_free(oid_copy);
    return 90;
  }
  // The request block is the server's: the faults injected for plug-ins do not apply here.
  pb->slots.push_back({SLAPI_EXT_OP_REQ_OID, false, 0, oid_copy});
  // The value stays the caller's; the cast is needed only because slots hold non-const pointers.
  // The four slots pushed here fit in the eight reserved by slapi_pblock_new.
  pb->slots.push_back({SLAPI_EXT_OP_REQ_VALUE_BER, false, 0, const_cast<berval*>(value)});
  pb->slots.push_back({SLAPI_CONNECTION_REC, false, 0, connection});
  pb->slots.push_back({SLAPI_OPERATION, false, 0, nullptr});
  result->handled = 1;
  result->result = handler(pb);
  // Reads the slots directly, so an injected get fault cannot lose the response. The pointers pass
  // to the result, and destroying the block leaves their targets alone.
  for (const auto& slot : pb->slots) {
    if (slot.id == SLAPI_EXT_OP_RET_OID) result->oid = static_cast<char*>(slot.pointer);
    if (slot.id == SLAPI_EXT_OP_RET_VALUE) result->value = static_cast<berval*>(slot.pointer);
  }
  // A result the handler sent outranks its return value: if it sent 53 and returned 0, result
  // becomes 53 and sent becomes 1.
  if (pb->sent_result != -1) {
    result->sent = 1;
    result->result = pb->sent_result;
  }
  // The request OID lives only for the handler's call, so a handler that needs it later must copy
  // it.
  slapi_ch_free(oid_copy);
  slapi_pblock_destroy(pb);
  return 0;
}

extern "C" void slapi_host_extended_result_free(Slapi_ExtendedResult* result) {
  if (result == nullptr) return;
  // The two parts have different deallocators. Clearing the struct afterwards makes a second call
  // harmless.
  slapi_ch_free(result->oid);
  if (result->value != nullptr) ber_bvfree(result->value);
  *result = Slapi_ExtendedResult{};
}

extern "C" int slapi_host_audit_event(Slapi_PluginList* list, int type, void* payload) {
  // Lives on this stack frame and is shared by all the callbacks, so none may keep its address.
  Slapi_AuditData data{type, payload};
  int first = 0;
  for (Slapi_PluginList* node = list; node != nullptr; node = node->next) {
    auto callback = pblock_pointer<SLAPI_FUNC>(node->plugin, SLAPI_AUDIT_FN);
    if (callback == nullptr) continue;
    Slapi_PBlock* pb = slapi_pblock_new();
    // Running out of memory ends the walk: later plug-ins miss the event, and 90 replaces any
    // earlier callback result.
    if (pb == nullptr) return 90;
    pb->slots.push_back({SLAPI_AUDIT_DATA, false, 0, &data});
    const int rc = callback(pb);
    // A failing callback does not stop the others; returns of 0, 5 and 7 give 5.
    if (first == 0) first = rc;
    slapi_pblock_destroy(pb);
  }
  return first;
}

extern "C" int slapi_host_start_backend(void* backend) {
  std::vector<Slapi_PBlock*> plugins;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Start functions run on a copy, with the lock released, so they can call insertPlugin without
    // deadlock. Plug-ins registered meanwhile are not started by this call.
    plugins = r.plugins;
  }
  int first = 0;
  for (Slapi_PBlock* plugin : plugins) {
    // Every registered plug-in is asked, whether or not it was inserted on this back end; those
    // without a start function are skipped.
    auto start = pblock_pointer<SLAPI_FUNC>(plugin, SLAPI_BE_START_FN);
    if (start == nullptr) continue;
    Slapi_PBlock* pb = slapi_pblock_new();
    if (pb == nullptr) return 90;
    pb->slots.push_back({SLAPI_BACKEND_REC, false, 0, backend});
    const int rc = start(pb);
    if (first == 0) first = rc;
    slapi_pblock_destroy(pb);
  }
  return first;
}

// The new mask replaces the old one: failing get and then set leaves only set failing, and 0
// removes the id.
extern "C" void slapi_host_fail_pblock(int id, int operations) {
  std::lock_guard<std::mutex> lock(g_fault_mutex);
  if (operations == 0)
    g_pblock_faults.erase(id);
  else
    g_pblock_faults[id] = operations;
  // Updated under the same lock as the map, so the shortcut in pblock_fault agrees with its
  // contents.
  g_any_pblock_fault = !g_pblock_faults.empty();
}

// With 0 the very next allocation is refused, and parameter blocks count as allocations too.
extern "C" void slapi_host_fail_allocations_after(long count) { g_allocations_left = count; }

extern "C" void slapi_host_clear_faults(void) {
  {
    std::lock_guard<std::mutex> lock(g_fault_mutex);
    g_pblock_faults.clear();
    g_any_pblock_fault = false;
  }
  // The allocation budget is separate from the map and its mutex, so it is reset on its own.
  g_allocations_left = -1;
}

extern "C" int slapi_host_sent_result(Slapi_PBlock* pb) {
  return pb != nullptr ? pb->sent_result : -1;
}

extern "C" Slapi_PBlock* slapi_host_plugin(int index) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (index < 0 || static_cast<size_t>(index) >= r.plugins.size()) return nullptr;
  return r.plugins[static_cast<size_t>(index)];
}
