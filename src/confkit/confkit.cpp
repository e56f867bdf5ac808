// The exported C interface: handles, options, binding, search and result walking,
// changes and error reporting. Every export catches what the layers below raise: an
// LDIF_Exception becomes the handle's last error and its LDAP code the result; anything
// else becomes 80 with extended code 1000 (90 when memory ran out). Nothing escapes.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "confkit.h"
#include "home.h"
#include "ldif_exception.h"
#include "ldif_file.h"

using confkit::LDIF_Exception;
using confkit::LDIF_File;

namespace {

constexpr unsigned kExtendedErrorsBit = 1u << 0;  // option 1000
constexpr unsigned kErrorDetailBit = 1u << 1;     // option 1001
constexpr unsigned kDeleteNonLeavesBit = 1u << 2;  // option 1004

constexpr int kParamError = 89;
constexpr int kNoMemory = 90;
constexpr int kOtherError = 80;

}  // namespace

// The state behind one handle. fileName is the name to bind to, file the result of the last
// accepted bind; lastError, dumpText and treeText own the texts that the accessors lend out, so
// those pointers last only until the next reset.
struct _CFG {
  int result = 0;
  std::unique_ptr<std::string> fileName;
  unsigned options = 0;
  std::unique_ptr<LDIF_File> file;
  std::unique_ptr<LDIF_Exception> lastError;
  std::unique_ptr<std::string> dumpText;
  std::unique_ptr<std::string> treeText;
};

namespace {
struct ChainArena;
}

// One node of a result chain. The nodes and texts of a chain live in its arena, which the
// chain's first node owns. A password value keeps its stored (encoded) text until it is
// first read: then the decoded text replaces it, under the chain's lock.
struct _CFGMessage {
  int kind;  // 0 entry, 1 attribute, 2 value
  unsigned flags;  // kHoldsSecrets on an attribute, kEncoded on a value
  char* text;
  // The first node one level down: an entry's first attribute, an attribute's first value, null on
  // a value. next links nodes of the same level.
  _CFGMessage* child;
  _CFGMessage* next;
  ChainArena* arena;
};

// The place of an attribute walk: current is the attribute reached last, or null at the end. It
// only points into the chain, so the chain must outlive it.
struct CFGAttributeCursor {
  _CFGMessage* current;
};

namespace {

enum NodeKind { kEntryNode = 0, kAttributeNode = 1, kValueNode = 2 };

// An attribute whose values are passwords: they are read under the chain's lock.
constexpr unsigned kHoldsSecrets = 1u << 0;
// A password value whose text is still the stored form, to be decoded when read.
constexpr unsigned kEncoded = 1u << 1;

// Clears the outcome of the previous call but keeps the file name, the options and the binding.
// Nearly every operation starts here, the walking functions included, so an error must be read
// before the next such call.
void resetHandle(_CFG* h) {
  h->result = 0;
  h->dumpText.reset();
  h->treeText.reset();
  h->lastError.reset();
}

int fail(_CFG* h, const LDIF_Exception& e) {
  h->lastError = std::make_unique<LDIF_Exception>(e);
  h->result = e.ldapErr();
  return h->result;
}

int failSystem(_CFG* h, const char* where) {
  return fail(h, CFG_ERROR(kOtherError, 1000, std::string("System error in ") + where + "()"));
}

// Runs body on a handle that was reset; turns whatever it raises into the result.
template <typename Body>
int guarded(_CFG* h, const char* where, Body body) {
  // A body may also return a non-zero code without raising. The code then becomes the result while
  // lastError stays empty, as for the 49 of a refused bind.
  try {
    int rc = body();
    h->result = rc;
    return rc;
  } catch (const LDIF_Exception& e) {
    return fail(h, e);
  } catch (const std::bad_alloc&) {
    // Without an exception object the extended code falls back to the result, so cfg_get_exterror
    // answers 90 as well.
    h->lastError.reset();
    h->result = kNoMemory;
    return kNoMemory;
  } catch (...) {
    return failSystem(h, where);
  }
}

// Copies with malloc, because the caller releases the text with cfg_memfree, which is plain free.
// Null means that memory ran out.
char* copyString(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p != nullptr) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// The blocks that hold one chain's nodes and texts: one allocation for many nodes, and
// one release for the whole chain. Password texts, stored or decoded, live in blocks of
// their own, wiped before they go; the other blocks hold nothing secret.
struct ChainArena {
  // The header that precedes the bytes of a block. Its alignment makes its size a multiple of the
  // strictest alignment, so data(), right behind it, suits any ordinary type and offsets can be
  // aligned without looking at the address.
  struct alignas(std::max_align_t) Block {
    Block* previous;
    std::size_t size;
    std::size_t used;
    char* data() { return reinterpret_cast<char*>(this + 1); }
  };
  static_assert(sizeof(Block) % alignof(std::max_align_t) == 0);

  struct Blocks {
    Block* last = nullptr;
    std::size_t nextSize = 4096;

    void* allocate(std::size_t n, std::size_t align) {
      if (last != nullptr) {
        // Rounds the offset up to the alignment, a power of two: with 13 bytes used and an
        // alignment of 8, (13 + 7) & ~7 gives 16.
        std::size_t at = (last->used + align - 1) & ~(align - 1);
        if (at + n <= last->size) {
          last->used = at + n;
          return last->data() + at;
        }
      }
      // A request larger than the planned size gets a block of exactly its own size: 10000 bytes
      // while nextSize is 4096 makes a block of 10000, full at once. What was left in the previous
      // block is not used again.
      std::size_t size = std::max(nextSize, n);
      auto* block = static_cast<Block*>(std::malloc(sizeof(Block) + size));
      if (block == nullptr) throw std::bad_alloc();
      *block = Block{last, size, n};
      last = block;
      // Sizes double from 4 KiB and stop at 1 MiB, so a large result needs few allocations and a
      // small one wastes little.
      if (nextSize < (1u << 20)) nextSize *= 2;
      return block->data();
    }

    void release(bool wipe) {
      for (Block* b = last; b != nullptr;) {
        Block* previous = b->previous;
        // Only the used bytes were ever handed out, so only they are wiped. explicit_bzero is used
        // because an ordinary memset just before free may be optimised away.
        if (wipe) ::explicit_bzero(b->data(), b->used);
        std::free(b);
        b = previous;
      }
      last = nullptr;
    }
  };

  // The first entry of the chain. freeChain compares against it to tell the release of the whole
  // chain from that of a part.
  _CFGMessage* head = nullptr;
  Blocks plain;
  Blocks secret;
  // Taken by whoever decodes a password of the chain or reads a password attribute.
  std::mutex lock;

  char* copy(Blocks& blocks, std::string_view text) {
    auto* out = static_cast<char*>(blocks.allocate(text.size() + 1, 1));
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
  }

  // A node whose text goes to the secret blocks when it is a password.
  _CFGMessage* node(int kind, std::string_view text, unsigned flags = 0, bool isSecret = false) {
    // The node itself lies in the plain blocks even for a password; only its text goes to the
    // secret ones. Both are released together, so a node never outlives its text.
    auto* m =
        static_cast<_CFGMessage*>(plain.allocate(sizeof(_CFGMessage), alignof(_CFGMessage)));
    char* held = copy(isSecret ? secret : plain, text);
    *m = _CFGMessage{kind, flags, held, nullptr, nullptr, this};
    return m;
  }

  // Ends the life of every node and text of the chain at once. It takes no lock, so no other
  // thread may still be using the chain.
  static void release(ChainArena* arena) {
    arena->secret.release(true);
    arena->plain.release(false);
    delete arena;
  }
};

// Wipes the value texts below and after node (the caller holds the chain's lock); the
// chain's memory goes with its first node.
void wipeValues(_CFGMessage* node) {
  // Siblings are walked in a loop and only levels by recursion, so the depth stays at entry,
  // attribute and value however many entries follow.
  for (; node != nullptr; node = node->next) {
    wipeValues(node->child);
    if (node->kind == kValueNode) {
      ::explicit_bzero(node->text, std::strlen(node->text));
      // A wiped text is no longer a stored form. Left set, the flag would make a later read try to
      // decode it.
      node->flags &= ~kEncoded;
    }
  }
}

// Given the chain's first node, releases everything. Given a later one, it only wipes the values
// from there on, and the memory stays until the first node is freed. The nodes before it remain
// usable.
void freeChain(_CFGMessage* node) {
  if (node == nullptr) return;
  if (node->arena->head == node) {
    ChainArena::release(node->arena);
  } else {
    std::lock_guard<std::mutex> lock(node->arena->lock);
    wipeValues(node);
  }
}

// Replaces the stored texts of the attribute's password values that are not read yet by
// their decoded texts (the caller holds the chain's lock). What the decoding raises names
// the entry, the attribute and the stored value.
void decodeValues(const _CFGMessage* entry, _CFGMessage* attribute) {
  // Values are decoded one by one and marked as they succeed. If the third of four fails, the
  // first two stay decoded, and the next read skips them and tries the third again.
  for (_CFGMessage* v = attribute->child; v != nullptr; v = v->next) {
    if ((v->flags & kEncoded) == 0) continue;
    std::string stored;
    std::string text;
    auto wipe = [&] {
      std::fill(stored.begin(), stored.end(), '\0');
      std::fill(text.begin(), text.end(), '\0');
    };
    try {
      stored = v->text;
      text = confkit::decodePassword(stored);
      // The copy is made before the pointer changes, so a failed allocation leaves the value as it
      // was. The stored text stays in the secret blocks until the chain is released and is wiped
      // with them.
      v->text = v->arena->copy(v->arena->secret, text);
    } catch (LDIF_Exception& e) {
      wipe();
      // The error takes the stored text from the node, since the local copy has just been cleared.
      // The original LDAP and extended codes are kept.
      throw CFG_ERROR(e.ldapErr(), e.extErr(), "_slapd_utils_decode_buffer();")
          .setEntry(entry->text)
          .setAttribute(attribute->text)
          .setValue(v->text);
    } catch (...) {
      wipe();
      throw;
    }
    wipe();
    v->flags &= ~kEncoded;
  }
}

// The arena of a chain being built; released unless the chain is handed out.
struct ChainOwner {
  ChainArena* arena = new ChainArena();
  ~ChainOwner() {
    if (arena != nullptr) ChainArena::release(arena);
  }
  // Passes ownership to the caller, who ends it with cfg_msgfree. Clearing arena keeps the
  // destructor from releasing what was handed out.
  _CFGMessage* release() {
    _CFGMessage* head = arena->head;
    if (head == nullptr) return nullptr;  // nothing matched: the arena goes
    arena = nullptr;
    return head;
  }
};

// Process-wide buffers of getInstallPath and getDefaultConfigFilename.
std::mutex g_installMutex;
// Holds a home of at most 255 characters and its terminator. Callers get a pointer to this buffer,
// so they must not free it, and a later call writes it again.
char g_installPath[256];
char g_defaultConfig[260];

// The walking functions accept a null handle and then only skip storing their result.
void setResult(_CFG* h, int rc) {
  if (h != nullptr) h->result = rc;
}

// Having a file name is not enough: file is set only by an accepted cfg_bind_s.
bool requireBound(_CFG* h) { return h->fileName != nullptr && h->file != nullptr; }

confkit::LDIF_DN parseDn(const char* dn) { return confkit::LDIF_DN::parse(dn != nullptr ? dn : ""); }

}  // namespace

extern "C" {

// ---- handle, options, binding ----------------------------------------------------------

_CFG* cfg_init(const char* /*host*/, int /*port*/) {
  // The interface is C, so running out of memory must come back as null and not as an exception.
  // The handle is not bound to a file yet; cfg_bind_s does that.
  _CFG* h = new (std::nothrow) _CFG();
  if (h == nullptr) return nullptr;
  cfg_set_option(h, CFG_OPT_EXTENDED_ERRORS, CFG_OPT_ON);
  cfg_set_option(h, CFG_OPT_ERROR_DETAIL, CFG_OPT_OFF);
  cfg_set_option(h, CFG_OPT_ERROR_LOCATION, CFG_OPT_OFF);
  cfg_set_option(h, CFG_OPT_ERROR_CAUSE, CFG_OPT_ON);
  cfg_set_option(h, CFG_OPT_DELETE_NON_LEAVES, CFG_OPT_OFF);
  return h;
}

int cfg_reset(_CFG* handle) {
  if (handle == nullptr) return kParamError;
  resetHandle(handle);
  return 0;
}

// Result chains do not go with the handle: they hold their own copies of all texts, can still be
// walked with a null handle, and need their own cfg_msgfree.
int cfg_unbind(_CFG* handle) {
  if (handle == nullptr) return kParamError;
  resetHandle(handle);
  delete handle;
  return 0;
}

int cfg_set_option(_CFG* handle, int option, const void* value) {
  if (handle == nullptr) return kParamError;
  // For the switches only the pointer itself counts: null is off and anything else is on. A
  // pointer to an int holding 0 therefore switches the option on.
  const bool on = value != nullptr;
  auto flag = [&](unsigned bit) {
    handle->options = on ? (handle->options | bit) : (handle->options & ~bit);
  };
  switch (option) {
    case CFG_OPT_EXTENDED_ERRORS: flag(kExtendedErrorsBit); return 0;
    case CFG_OPT_ERROR_DETAIL: flag(kErrorDetailBit); return 0;
    case CFG_OPT_DELETE_NON_LEAVES: flag(kDeleteNonLeavesBit); return 0;
    // This switch and the next are kept by confkit and not in the handle's option bits.
    case CFG_OPT_ERROR_LOCATION: confkit::setErrorLocationFlag(on); return 0;
    case CFG_OPT_ERROR_CAUSE: confkit::setErrorCauseFlag(on); return 0;
    case CFG_OPT_CONFIG_FILE:
      if (value == nullptr) {
        // Forgets the name, so the next bind looks up the default one. Neither this nor a new name
        // touches a file that is already bound.
        handle->fileName.reset();
        return 0;
      }
      try {
        // Checked as a file name value: 1 to 260 characters.
        static const confkit::AttrType* row = confkit::lookupAttrType("zorvex-slapdIncludeSchema");
        confkit::LDIF_Value checked(row, static_cast<const char*>(value));
        // Reached only when the check passed, so a refused name leaves the earlier one in place.
        // The error is returned but not stored: cfg_get_errno does not change.
        handle->fileName = std::make_unique<std::string>(checked.str());
        return 0;
      } catch (const LDIF_Exception& e) {
        return e.ldapErr();
      } catch (const std::bad_alloc&) {
        return kNoMemory;
      } catch (...) {
        return kOtherError;
      }
    default:
      return 0;
  }
}

// The type behind out depends on the option: a char* for CFG_OPT_CONFIG_FILE, an int for the
// switches. An unknown option returns 0 and leaves out's target untouched.
int cfg_get_option(_CFG* handle, int option, void* out) {
  if (handle == nullptr || out == nullptr) return kParamError;
  auto store = [&](bool on) { *static_cast<int*>(out) = on ? 1 : 0; };
  switch (option) {
    case CFG_OPT_EXTENDED_ERRORS: store(handle->options & kExtendedErrorsBit); break;
    case CFG_OPT_ERROR_DETAIL: store(handle->options & kErrorDetailBit); break;
    case CFG_OPT_DELETE_NON_LEAVES: store(handle->options & kDeleteNonLeavesBit); break;
    case CFG_OPT_ERROR_LOCATION: store(confkit::errorLocationFlag()); break;
    case CFG_OPT_ERROR_CAUSE: store(confkit::errorCauseFlag()); break;
    case CFG_OPT_CONFIG_FILE: {
      // Stays null when no name is set, which is not an error. Otherwise the caller owns the copy
      // and frees it with cfg_memfree.
      char* copy = nullptr;
      if (handle->fileName) {
        copy = copyString(*handle->fileName);
        if (copy == nullptr) return kNoMemory;
      }
      *static_cast<char**>(out) = copy;
      break;
    }
    default:
      break;
  }
  return 0;
}

void cfg_memfree(void* p) { std::free(p); }

const char* getInstallPath(void) {
  try {
    std::string home = lda::installation_home(lda::HomeKey::client);
    std::lock_guard<std::mutex> lock(g_installMutex);
    if (home.empty() || home.size() + 1 > sizeof g_installPath) return nullptr;
    std::memcpy(g_installPath, home.c_str(), home.size() + 1);
    return g_installPath;
  } catch (...) {
    return nullptr;
  }
}

const char* getDefaultConfigFilename(void) {
  try {
    // Must run before the lock below is taken: getInstallPath locks the same mutex, which is not
    // recursive, so calling it under the lock would deadlock.
    const char* home = getInstallPath();
    if (home == nullptr) return nullptr;
    std::string name = std::string(home) + "/etc/slapd32.conf";
    std::lock_guard<std::mutex> lock(g_installMutex);
    // The suffix has 17 characters and the buffer takes 259 besides the terminator, so a home
    // longer than 242 characters gives null here although getInstallPath accepts it.
    if (name.size() + 1 > sizeof g_defaultConfig) return nullptr;
    std::memcpy(g_defaultConfig, name.c_str(), name.size() + 1);
    return g_defaultConfig;
  } catch (...) {
    return nullptr;
  }
}

// Binding means reading the configuration file and checking dn and password against it. The new
// file is kept apart until it is accepted, so a failed second bind leaves the earlier binding in
// use.
int cfg_bind_s(_CFG* handle, const char* dn, const char* password, int method) {
  if (handle == nullptr) return kParamError;
  resetHandle(handle);
  return guarded(handle, "cfg_bind_s", [&]() -> int {
    if (!handle->fileName) {
      const char* name = getDefaultConfigFilename();
      if (name == nullptr) {
        throw CFG_ERROR(kOtherError, 1000,
                        "Unable to get default config filename. Either out of memory or "
                        "ldaphome not in registry");
      }
      // The default name is stored in the handle, so later binds use it without a new lookup and
      // cfg_get_option reports it.
      handle->fileName = std::make_unique<std::string>(name);
    }
    if (method != LDAP_AUTH_SIMPLE) {
      throw CFG_ERROR(86, 86, "Bind method must be one of { LDAP_AUTH_SIMPLE }");
    }
    auto file = std::make_unique<LDIF_File>(*handle->fileName);
    LDIF_File::AuthLevel level;
    try {
      level = file->setAuthentication(dn, password);
    } catch (const LDIF_Exception&) {
      throw;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
      throw CFG_ERROR(kOtherError, 1000, "System error in LDIF_File::setAuthentication()");
    }
    // A refused login is an ordinary return: the result is 49, no exception is recorded, and
    // cfg_dump_exception has nothing to show.
    if (level == LDIF_File::refused) return 49;
    handle->file = std::move(file);
    return 0;
  });
}

// The text is built once and lent out until the handle is next reset; graphic counts only when it
// is built. Failure gives null and does not change the handle's result.
const char* cfg_tree_view(_CFG* handle, int graphic) {
  if (handle == nullptr) return nullptr;
  if (handle->treeText) return handle->treeText->c_str();
  if (!handle->file) return nullptr;
  try {
    handle->treeText = std::make_unique<std::string>(handle->file->treeView(graphic != 0));
    return handle->treeText->c_str();
  } catch (...) {
    return nullptr;
  }
}

// ---- search and result walking ------------------------------------------------------------

int cfg_search_s(_CFG* handle, const char* base, int scope, const char* filter, char** attrs,
                 int /*attrsonly: value nodes are always built*/, _CFGMessage** result) {
  // Builds a chain of copies from the matching entries, so later changes to the file do not alter
  // a result already handed out. No match is a success with a null chain.
  if (handle == nullptr) return kParamError;
  resetHandle(handle);
  if (!requireBound(handle) || result == nullptr) return handle->result = kParamError;
  *result = nullptr;
  return guarded(handle, "cfg_search_s", [&]() -> int {
    confkit::LDIF_DN baseDn = parseDn(base);
    confkit::LDIF_Search search = confkit::LDIF_Search::parse(filter);
    std::vector<const confkit::LDIF_Entry*> found = handle->file->search(baseDn, scope, search);

    // Marks password values for decoding on first read. Values without the mark are handed out in
    // their stored form.
    const bool decode = handle->file->authLevel() != LDIF_File::refused;
    // A null or empty list selects every attribute. Names compare without regard to case, and a
    // requested name that an entry lacks is simply not in its result.
    auto wanted = [&](const std::string& name) {
      if (attrs == nullptr || attrs[0] == nullptr) return true;
      for (char** a = attrs; *a != nullptr; ++a) {
        if (confkit::equalsNoCase(*a, name)) return true;
      }
      return false;
    };
    ChainOwner chain;
    // Points at the link the next entry has to fill: first the arena's head, then the next field
    // of the latest entry. This keeps the file's search order without a special case for the first
    // node; attributes and values are linked the same way.
    _CFGMessage** nextEntry = &chain.arena->head;
    for (const confkit::LDIF_Entry* entry : found) {
      _CFGMessage* entryNode = chain.arena->node(kEntryNode, entry->dnText());
      *nextEntry = entryNode;
      nextEntry = &entryNode->next;
      _CFGMessage** nextAttribute = &entryNode->child;
      for (const auto& attribute : entry->attributes().items()) {
        if (!wanted(attribute.name())) continue;
        // Passwords are decoded when a caller first reads them (cfg_get_values).
        const bool secret = attribute.values().attrType()->family == confkit::Family::password;
        _CFGMessage* attributeNode =
            chain.arena->node(kAttributeNode, attribute.name(), secret ? kHoldsSecrets : 0);
        *nextAttribute = attributeNode;
        nextAttribute = &attributeNode->next;
        _CFGMessage** nextValue = &attributeNode->child;
        const unsigned valueFlags = decode && secret ? kEncoded : 0;
        for (const auto& value : attribute.values().values()) {
          _CFGMessage* valueNode =
              chain.arena->node(kValueNode, value.str(), valueFlags, secret);
          *nextValue = valueNode;
          nextValue = &valueNode->next;
        }
      }
    }
    *result = chain.release();
    return 0;
  });
}


// An entry is its own chain position, so the first entry is the chain itself and there is nothing
// extra to free. A null chain gives null, which ends a walk at once.
_CFGMessage* cfg_first_entry(_CFG* handle, _CFGMessage* chain) {
  if (handle != nullptr) resetHandle(handle);
  return chain;
}

_CFGMessage* cfg_next_entry(_CFG* handle, _CFGMessage* entry) {
  if (handle != nullptr) resetHandle(handle);
  return entry != nullptr ? entry->next : nullptr;
}

int cfg_count_entries(_CFG* handle, _CFGMessage* chain) {
  if (handle == nullptr) return kParamError;
  resetHandle(handle);
  // Counts from the node given, so passing a later entry counts that one and those after it.
  int n = 0;
  for (_CFGMessage* m = chain; m != nullptr; m = m->next) ++n;
  return n;
}

char* cfg_get_dn(_CFG* handle, _CFGMessage* entry) {
  if (handle != nullptr) resetHandle(handle);
  // The kind is checked because attribute and value nodes have the same type and a text of their
  // own, which must not pass for a DN.
  if (entry == nullptr || entry->text == nullptr || entry->kind != kEntryNode) {
    setResult(handle, kParamError);
    return nullptr;
  }
  char* copy = copyString(entry->text);
  if (copy == nullptr) setResult(handle, kNoMemory);
  return copy;
}

int cfg_count_attributes(_CFG* handle, _CFGMessage* entry) {
  if (handle == nullptr) return kParamError;
  resetHandle(handle);
  int n = 0;
  if (entry != nullptr) {
    for (_CFGMessage* a = entry->child; a != nullptr; a = a->next) ++n;
  }
  return n;
}

// Starts a walk that goes on with cfg_next_attribute and ends with cfg_ber_free. Null with result
// 0 means that the entry has no attributes; null with 89 or 90 is a failure and leaves no cursor
// to free.
char* cfg_first_attribute(_CFG* handle, _CFGMessage* entry, CFGAttributeCursor** cursor) {
  if (handle != nullptr) resetHandle(handle);
  if (cursor == nullptr) {
    setResult(handle, kParamError);
    return nullptr;
  }
  *cursor = nullptr;
  if (entry == nullptr) {
    setResult(handle, kParamError);
    return nullptr;
  }
  auto* c = static_cast<CFGAttributeCursor*>(std::calloc(1, sizeof(CFGAttributeCursor)));
  if (c == nullptr) {
    setResult(handle, kNoMemory);
    return nullptr;
  }
  c->current = entry->child;
  if (c->current == nullptr) {
    *cursor = c;  // the caller frees it like any other
    return nullptr;
  }
  char* name = copyString(c->current->text);
  if (name == nullptr) {
    std::free(c);
    setResult(handle, kNoMemory);
    return nullptr;
  }
  *cursor = c;
  return name;
}

char* cfg_next_attribute(_CFG* handle, _CFGMessage* /*entry*/, CFGAttributeCursor* cursor) {
  if (handle != nullptr) resetHandle(handle);
  if (cursor == nullptr) {
    setResult(handle, kParamError);
    return nullptr;
  }
  if (cursor->current == nullptr || cursor->current->next == nullptr) {
    // Clearing the place makes the end final: further calls go on returning null with result 0.
    cursor->current = nullptr;
    return nullptr;
  }
  cursor->current = cursor->current->next;
  char* name = copyString(cursor->current->text);
  // The cursor has already moved, so after running out of memory the next call gives the attribute
  // after this one.
  if (name == nullptr) setResult(handle, kNoMemory);
  return name;
}

void cfg_ber_free(CFGAttributeCursor* cursor) { std::free(cursor); }

char** cfg_get_values(_CFG* handle, _CFGMessage* entry, const char* type) {
  if (handle != nullptr) resetHandle(handle);
  if (entry == nullptr) {
    setResult(handle, kParamError);
    return nullptr;
  }
  _CFGMessage* attribute = entry->child;
  // A null type matches nothing and ends, like an unknown name, in result 16, the LDAP code for a
  // missing attribute.
  while (attribute != nullptr &&
         !(type != nullptr && attribute->text != nullptr &&
           confkit::equalsNoCase(attribute->text, type))) {
    attribute = attribute->next;
  }
  if (attribute == nullptr) {
    setResult(handle, 16);
    return nullptr;
  }
  // Declared outside the block so that it is held until the function returns. The copying below
  // must be covered too, since another thread could decode or wipe the same password texts
  // meanwhile.
  std::unique_lock<std::mutex> lock;
  if ((attribute->flags & kHoldsSecrets) != 0) {
    lock = std::unique_lock<std::mutex>(attribute->arena->lock);
    try {
      decodeValues(entry, attribute);
    } catch (const LDIF_Exception& e) {
      if (handle != nullptr) fail(handle, e);
      return nullptr;
    } catch (const std::bad_alloc&) {
      setResult(handle, kNoMemory);
      return nullptr;
    } catch (...) {
      if (handle != nullptr) failSystem(handle, "cfg_get_values");
      return nullptr;
    }
  }
  std::size_t count = 0;
  for (_CFGMessage* v = attribute->child; v != nullptr; v = v->next) ++count;
  // An attribute without values gives null with result 0, unlike a missing one.
  if (count == 0) return nullptr;
  // One slot more than there are values, all zero: the last ends the list for cfg_count_values and
  // cfg_value_free.
  auto** values = static_cast<char**>(std::calloc(count + 1, sizeof(char*)));
  if (values == nullptr) {
    setResult(handle, kNoMemory);
    return nullptr;
  }
  std::size_t i = 0;
  for (_CFGMessage* v = attribute->child; v != nullptr; v = v->next, ++i) {
    values[i] = copyString(v->text != nullptr ? v->text : "");
    if (values[i] == nullptr) {
      // The unfilled slots are still null, so the partly built array is already a valid list and
      // can be freed as one.
      cfg_value_free(values);
      setResult(handle, kNoMemory);
      return nullptr;
    }
  }
  return values;
}

int cfg_count_values(char** values) {
  int n = 0;
  for (char** v = values; v != nullptr && *v != nullptr; ++v) ++n;
  return n;
}

void cfg_value_free(char** values) {
  if (values == nullptr) return;
  for (char** v = values; *v != nullptr; ++v) {
    std::memset(*v, 0, std::strlen(*v));
    std::free(*v);
  }
  std::free(values);
}

int cfg_msgfree(_CFGMessage* chain) {
  freeChain(chain);
  return 0;
}

// ---- changes ----------------------------------------------------------------------------------

namespace {

// The DN of a change: a line break in it is refused before anything else.
confkit::LDIF_DN changeDn(const char* dn) {
  // Checked on the raw text, so the error carries the whole DN as its value. It raises, so it must
  // be called inside guarded.
  if (dn != nullptr && std::strpbrk(dn, "\r\n") != nullptr) {
    throw CFG_ERROR(34, 1014, "Invalid character in RDN value: line break").setValue(dn);
  }
  return parseDn(dn);
}

}  // namespace

int cfg_add_s(_CFG* handle, const char* dn, LDAPMod** mods) {
  if (handle == nullptr) return kParamError;
  resetHandle(handle);
  // An unbound handle gives 89 without an exception, so the result is the only trace of it.
  if (!requireBound(handle)) return handle->result = kParamError;
  return guarded(handle, "cfg_add_s", [&] {
    handle->file->add(changeDn(dn), mods);
    return 0;
  });
}

int cfg_modify_s(_CFG* handle, const char* dn, LDAPMod** mods) {
  if (handle == nullptr) return kParamError;
  resetHandle(handle);
  if (!requireBound(handle)) return handle->result = kParamError;
  return guarded(handle, "cfg_modify_s", [&] {
    handle->file->modify(changeDn(dn), mods);
    return 0;
  });
}

int cfg_delete_s(_CFG* handle, const char* dn) {
  if (handle == nullptr) return kParamError;
  resetHandle(handle);
  if (!requireBound(handle)) return handle->result = kParamError;
  return guarded(handle, "cfg_delete_s", [&] {
    // The option is read at each call, so a change to it applies from the next delete on.
    handle->file->erase(changeDn(dn), (handle->options & kDeleteNonLeavesBit) != 0);
    return 0;
  });
}

// ---- errors ---------------------------------------------------------------------------------------

const char* cfg_err2string(int code) { return confkit::errorText(code); }

int cfg_get_errno(_CFG* handle) { return handle == nullptr ? kParamError : handle->result; }

// Prefers the finer code of the last error: a system failure has result 80 and answers 1000 here.
// An error without an extended code, or a result without an error, answers with the result itself.
int cfg_get_exterror(_CFG* handle) {
  if (handle == nullptr) return kParamError;
  if (handle->lastError && handle->lastError->extErr() != 0) return handle->lastError->extErr();
  return handle->result;
}

// Prints to stderr and leaves the handle as it is. The number is shown only when there is no
// prefix; which code is explained depends on CFG_OPT_EXTENDED_ERRORS.
void cfg_perror(_CFG* handle, const char* prefix) {
  if (handle == nullptr) return;
  int code = (handle->options & kExtendedErrorsBit) != 0 ? cfg_get_exterror(handle)
                                                          : handle->result;
  const char* text = cfg_err2string(code);
  if (prefix != nullptr)
    std::fprintf(stderr, "%s: %s\n", prefix, text);
  else
    std::fprintf(stderr, "%d: %s\n", code, text);
  if ((handle->options & kErrorDetailBit) != 0 && handle->lastError) {
    try {
      std::fputs(handle->lastError->shortText().c_str(), stderr);
    } catch (...) {
    }
  }
}

// Built on first request and kept, so repeated calls return the same pointer until the handle is
// reset.
const char* cfg_dump_exception(_CFG* handle) {
  if (handle == nullptr) return nullptr;
  if (handle->dumpText) return handle->dumpText->c_str();
  if (!handle->lastError) return nullptr;
  try {
    handle->dumpText = std::make_unique<std::string>(handle->lastError->dump());
    return handle->dumpText->c_str();
  } catch (...) {
    return nullptr;
  }
}

const char* cfg_get_file_name(_CFG* handle) {
  if (handle == nullptr) return nullptr;
  // The file named by the error comes first, then the bound file, then the name set for the next
  // bind, and last the default name.
  if (handle->lastError && !handle->lastError->configFile().empty()) {
    return handle->lastError->configFile().c_str();
  }
  if (handle->file) return handle->file->path().c_str();
  if (handle->fileName) return handle->fileName->c_str();
  return getDefaultConfigFilename();
}

int cfg_get_file_line(_CFG* handle) {
  if (handle == nullptr || !handle->lastError) return 0;
  return handle->lastError->configLine();
}

// Null means that there is no error; an error that names no entry gives an empty text. The pointer
// goes into lastError and ends with it, as for cfg_get_value.
const char* cfg_get_entry(_CFG* handle) {
  if (handle == nullptr || !handle->lastError) return nullptr;
  return handle->lastError->entry().c_str();
}

const char* cfg_get_value(_CFG* handle) {
  if (handle == nullptr || !handle->lastError) return nullptr;
  return handle->lastError->value().c_str();
}

const char* cfg_get_attribute(_CFG* handle) {
  if (handle == nullptr || !handle->lastError) return nullptr;
  // A name set on the error goes before the one in its attribute row, which serves when only the
  // row is known.
  if (!handle->lastError->attribute().empty()) return handle->lastError->attribute().c_str();
  const confkit::AttrType* row = handle->lastError->attrType();
  return row != nullptr ? row->name : nullptr;
}

namespace {
// The attribute rule behind the last error, or null when there is no error or it names no rule.
// The getters below then answer null or 0, so a minimum of 0 can be a real limit or no rule at
// all.
const confkit::AttrType* lastRow(_CFG* handle) {
  if (handle == nullptr || !handle->lastError) return nullptr;
  return handle->lastError->attrType();
}
}  // namespace

const char* const* cfg_get_enum(_CFG* handle) {
  const confkit::AttrType* row = lastRow(handle);
  return row != nullptr ? row->enumValues : nullptr;
}

unsigned int cfg_get_bitmask(_CFG* handle) {
  const confkit::AttrType* row = lastRow(handle);
  return row != nullptr ? row->bitmask : 0;
}

int cfg_get_minimum(_CFG* handle) {
  const confkit::AttrType* row = lastRow(handle);
  return row != nullptr ? row->minimum : 0;
}

int cfg_get_maximum(_CFG* handle) {
  const confkit::AttrType* row = lastRow(handle);
  return row != nullptr ? row->maximum : 0;
}

int cfg_get_is_single(_CFG* handle) {
  const confkit::AttrType* row = lastRow(handle);
  // The condition groups as (row != nullptr && row->singleValued), so a missing row gives 0 and is
  // not dereferenced.
  return row != nullptr && row->singleValued ? 1 : 0;
}

}  // extern "C"
