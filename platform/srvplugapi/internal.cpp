// Internal operations over a small in-memory directory, and the change-log calls, which
// write their entries into that directory (or the suffix's handler) and record each call
// for tests.
#include <lber.h>
#include <stdio.h>  // ldif.h uses FILE without declaring it
#include <ldif.h>
#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "srvplugapi_host.h"
#include "utilcore.h"

namespace {

// An entry keeps its DN as the caller spelled it; the map that holds it is keyed by the normalised
// form. A type with several values has one pair for each value, in the order given, and equal
// values are not merged. Types must be stored in lower case, because matches() compares them
// exactly.
struct Entry {
  std::string dn;
  std::vector<std::pair<std::string, std::string>> values;  // lower-case type, value
};

// The mutex guards every member. It is not recursive and suffix handlers run while it is held, so
// a handler must not call back into a function that locks the directory: the thread would
// deadlock.
struct Directory {
  std::mutex mutex;
  std::map<std::string, Entry> entries;  // by normalised DN
  std::map<std::string, Slapi_SuffixHandler> handlers;  // by normalised suffix
  std::vector<std::string> changelog_calls;
  std::map<std::string, void*> changelog_backends;  // by lower-case suffix
};

// The object is never deleted, so a call made while static objects are being destroyed still finds
// a valid mutex and maps.
Directory& directory() {
  static Directory* instance = new Directory;  // lives as long as the process
  return *instance;
}

std::string lower(std::string text) {
  // The cast to unsigned char matters: tolower is undefined for a negative char, which a UTF-8
  // byte can be.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The server's normal form of a DN (utilcore's), the key of an entry; empty when the text is
// no DN.
std::string normalize_dn(const char* dn) {
  // A null DN gives the same empty result as a malformed one, so callers have one condition to
  // test.
  if (dn == nullptr) return {};
  std::string ndn = dn;
  if (value_normalize(ndn.data(), SYNTAX_DN) != 0) return {};
  // The text was rewritten in place, so the string still has its old size. Without the cut,
  // leftover bytes after the terminator would become part of the key.
  ndn.resize(std::strlen(ndn.c_str()));  // the normal form is never longer
  return ndn;
}

// The parent is whatever follows the first comma that is not escaped. For "cn=a\,b,o=x" the
// backslash makes the loop step over the first comma, and the result is "o=x".
std::string parent_of(const std::string& ndn) {
  for (size_t i = 0; i < ndn.size(); ++i) {
    if (ndn[i] == '\\') {
      ++i;
      continue;
    }
    if (ndn[i] == ',') return ndn.substr(i + 1);
  }
  // A DN of a single RDN has no parent, which an empty string stands for.
  return {};
}

// Both DNs must already be normalised, since they are compared byte for byte. A scope other than
// base or one-level is treated as subtree, which includes the base itself.
bool in_scope(const std::string& ndn, const std::string& base, int scope) {
  if (scope == LDAP_SCOPE_BASE) return ndn == base;
  if (scope == LDAP_SCOPE_ONELEVEL) return parent_of(ndn) == base;
  // Ending in the base is not enough; a comma must stand before it. With base "o=x", "cn=a,o=x"
  // has a comma at index 8 - 3 - 1 = 4 and is inside, while "foo=x" has an "o" at index 1 and is
  // not. The size test keeps that index from going below zero.
  return ndn == base || (ndn.size() > base.size() &&
                         ndn.compare(ndn.size() - base.size(), base.size(), base) == 0 &&
                         ndn[ndn.size() - base.size() - 1] == ',');
}

// "(type=value)" or "(type=*)": false in *ok for anything else.
bool matches(const Entry& entry, const char* filter, bool* ok) {
  *ok = true;
  // No filter selects every entry.
  if (filter == nullptr || *filter == '\0') return true;
  std::string text = filter;
  if (text.size() < 2 || text.front() != '(' || text.back() != ')') {
    *ok = false;
    return false;
  }
  text = text.substr(1, text.size() - 2);
  const size_t equals = text.find('=');
  // An operator character is refused anywhere between the outer parentheses, in the value too, so
  // "(uid>=5)" and nested filters are errors and not non-matches. "()" passes the check above and
  // fails here for want of "=".
  if (equals == std::string::npos || equals == 0 ||
      text.find_first_of("()&|!<>~") != std::string::npos) {
    *ok = false;
    return false;
  }
  const std::string type = lower(text.substr(0, equals));
  const std::string value = text.substr(equals + 1);
  // The usual match-all filter succeeds even for an entry stored without an objectclass value.
  if (value == "*" && type == "objectclass") return true;
  // One matching value is enough. "*" is special only when it is the whole value; "a*" is compared
  // literally, without regard to case.
  for (const auto& [name, stored] : entry.values)
    if (name == type && (value == "*" || strcasecmp(stored.c_str(), value.c_str()) == 0))
      return true;
  return false;
}

// Packs an outcome in the parameter block that the internal operations return. The caller owns it
// and releases it with slapi_free_search_results_internal. Null means the block could not be made
// or filled, not that the operation failed.
Slapi_PBlock* result_block(int result, int entries, bool search) {
  Slapi_PBlock* pb = slapi_pblock_new();
  if (pb == nullptr) return nullptr;
  if (slapi_pblock_set(pb, SLAPI_INTERNAL_RESULT, &result) != 0 ||
      (search && slapi_pblock_set(pb, SLAPI_INTERNAL_ENTRY_COUNT, &entries) != 0)) {
    // A half-filled block is released here, since the caller gets only null.
    slapi_pblock_destroy(pb);
    return nullptr;
  }
  return pb;
}

// The handler of the longest suffix holding ndn, or null.
const Slapi_SuffixHandler* handler_for(const Directory& d, const std::string& ndn) {
  // With handlers for "o=x" and "ou=a,o=x", the entry "cn=b,ou=a,o=x" goes to the second, as 8
  // characters beat 3. The pointer refers into the map, so it may be used only while the mutex is
  // held: another thread could remove the handler.
  const Slapi_SuffixHandler* best = nullptr;
  size_t best_length = 0;
  for (const auto& [suffix, handler] : d.handlers)
    if (in_scope(ndn, suffix, LDAP_SCOPE_SUBTREE) && (best == nullptr || suffix.size() > best_length)) {
      best = &handler;
      best_length = suffix.size();
    }
  return best;
}

// The handler gets one flat array of type, value, type, value and a closing null, so two values
// make five pointers. They borrow from the caller's strings and last only for this call; a handler
// must copy what it keeps.
int handler_add(const Slapi_SuffixHandler& h, const std::string& ndn, const char* dn,
                const std::vector<std::pair<std::string, std::string>>& values) {
  std::vector<const char*> flat;
  for (const auto& [type, value] : values) {
    flat.push_back(type.c_str());
    flat.push_back(value.c_str());
  }
  flat.push_back(nullptr);
  return h.add(h.context, ndn.c_str(), dn, flat.data());
}

// A filter's test: "(type=value)" or "(type=*)"; null filter: every entry. False for any
// other filter.
bool filter_test(const char* filter, std::string* type, std::string* value) {
  // Type and value stay as the caller set them up, empty in the search, which then hands the
  // handler a null type. The accepted syntax must stay the same as in matches(), so that a filter
  // is valid or not whichever side answers.
  if (filter == nullptr || *filter == '\0') return true;
  std::string text = filter;
  if (text.size() < 2 || text.front() != '(' || text.back() != ')') return false;
  text = text.substr(1, text.size() - 2);
  const size_t equals = text.find('=');
  if (equals == std::string::npos || equals == 0 ||
      text.find_first_of("()&|!<>~") != std::string::npos)
    return false;
  *type = lower(text.substr(0, equals));
  *value = text.substr(equals + 1);
  return true;
}

// The caller must already hold the directory's mutex. A handler is looked up before the map is
// touched, so a new entry under a handled suffix goes to the handler and not to the map. Whether
// the parent exists is not checked.
int add_locked(Directory& d, const char* dn,
               std::vector<std::pair<std::string, std::string>> values) {
  const std::string ndn = normalize_dn(dn);
  if (ndn.empty()) return LDAP_INVALID_DN_SYNTAX;
  if (const Slapi_SuffixHandler* h = handler_for(d, ndn)) return handler_add(*h, ndn, dn, values);
  // The key is the normalised DN, so two spellings of the same DN collide here.
  if (d.entries.count(ndn) != 0) return LDAP_ALREADY_EXISTS;
  d.entries[ndn] = Entry{dn, std::move(values)};
  return LDAP_SUCCESS;
}

// The attribute makes the compiler check the arguments against the format, as it does for printf.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string format_text(const char* format, ...) {
  // Longer text is cut to 1023 characters and the terminator.
  char buffer[1024];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(buffer, sizeof buffer, format, arguments);
  va_end(arguments);
  return buffer;
}

const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }

// The DN of the change this thread is completing (slapi_host_set_change_dn).
thread_local std::string t_change_dn;

// What a change did, beside its type and target: the changes as LDIF lines, the new RDN
// and whether the old one goes.
struct ChangeDetails {
  std::string changes;
  // This borrows the caller's text, which must stay valid until changelog_write has copied it into
  // the entry.
  const char* new_rdn = nullptr;
  int delete_old_rdn = -1;  // -1: not a rename
};

// Appends "type: value" lines (base64 "type::" for values that are not safe text); false
// without memory.
// The value of a secret type (attr_is_password: any name, OID or option of a password or
// credentials type) is written "xxxx", as the audit log writes it: the change log never
// holds a secret, clear or in base64.
bool put_values(std::string& text, const LDAPMod* mod) {
  const char* type = text_or_empty(mod->mod_type);
  if (attr_is_password(type) != 0) {
    // The two value lists share a union, and the flag in mod_op tells which one is in use; reading
    // the other would misinterpret the pointers.
    const bool any = (mod->mod_op & LDAP_MOD_BVALUES) != 0
                         ? mod->mod_bvalues != nullptr && mod->mod_bvalues[0] != nullptr
                         : mod->mod_values != nullptr && mod->mod_values[0] != nullptr;
    // One masked line stands for all the values, however many there are. A modification without
    // values, such as deleting the whole attribute, adds no line.
    if (any) text += std::string(type) + ": xxxx\n";
    return true;
  }
  if ((mod->mod_op & LDAP_MOD_BVALUES) != 0) {
    for (berval** v = mod->mod_bvalues; v != nullptr && *v != nullptr; ++v) {
      // The explicit length lets values with zero bytes through. The line comes back allocated and
      // already ends in a newline, so it is appended as it is and then freed.
      char* line = ldif_put(LDIF_PUT_VALUE, type, (*v)->bv_val, (*v)->bv_len);
      if (line == nullptr) return false;
      text += line;
      ber_memfree(line);
    }
    return true;
  }
  for (char** v = mod->mod_values; v != nullptr && *v != nullptr; ++v) {
    char* line = ldif_put(LDIF_PUT_VALUE, type, *v, std::strlen(*v));
    // Lines appended before the failure stay in the text; callers give up the whole change on
    // false.
    if (line == nullptr) return false;
    text += line;
    ber_memfree(line);
  }
  return true;
}

// An add's attributes as LDIF lines.
bool entry_changes(LDAPMod** attributes, std::string* text) {
  for (LDAPMod** mod = attributes; mod != nullptr && *mod != nullptr; ++mod)
    if (!put_values(*text, *mod)) return false;
  return true;
}

// A modify's modifications as LDIF change lines: "add: type", its values, "-".
bool modify_changes(LDAPMod** modifications, std::string* text) {
  for (LDAPMod** mod = modifications; mod != nullptr && *mod != nullptr; ++mod) {
    // The flag for binary values shares mod_op with the operation. Left in, a replace with binary
    // values would equal none of the constants below and be logged as an add.
    const int op = (*mod)->mod_op & ~LDAP_MOD_BVALUES;
    const char* word = op == LDAP_MOD_DELETE      ? "delete"
                       : op == LDAP_MOD_REPLACE   ? "replace"
                       : op == LDAP_MOD_INCREMENT ? "increment"
                                                  : "add";
    *text += std::string(word) + ": " + text_or_empty((*mod)->mod_type) + "\n";
    if (!put_values(*text, *mod)) return false;
    *text += "-\n";
  }
  return true;
}

// The result has fourteen digits and a "Z". gmtime_r fills a local struct because changelog_write
// calls this before it takes the lock, so threads can be here together.
std::string utc_time_now() {
  char text[32];
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &parts);
  return text;
}

// Writes one change-log entry and records the call.
int changelog_write(const char* change_type, const char* suffix, const char* number,
                    const char* target, const std::string& details,
                    const ChangeDetails& change = {}) {
  // A call refused here leaves no entry and no record.
  if (suffix == nullptr || number == nullptr) return LDAP_PARAM_ERROR;
  const std::string dn = std::string("changenumber=") + number + "," + suffix;
  std::vector<std::pair<std::string, std::string>> values = {{"objectclass", "top"},
                                                             {"objectclass", "changelogentry"},
                                                             {"changenumber", number},
                                                             {"changetype", change_type},
                                                             {"targetdn", text_or_empty(target)},
                                                             {"changetime", utc_time_now()}};
  if (!change.changes.empty()) values.emplace_back("changes", change.changes);
  if (change.new_rdn != nullptr) values.emplace_back("newrdn", change.new_rdn);
  // Only renames carry this value; the default of -1 keeps it out of other changes.
  if (change.delete_old_rdn >= 0)
    values.emplace_back("deleteoldrdn", change.delete_old_rdn != 0 ? "TRUE" : "FALSE");
  // One lock covers both the write and its record, so the records follow the order of the writes.
  // A failed write is recorded too, with its code, as in "delete changenumber=7,cn=changelog
  // dn=o=x rc=0".
  Directory& d = directory();
  std::lock_guard<std::mutex> lock(d.mutex);
  const int rc = add_locked(d, dn.c_str(), std::move(values));
  std::string record = std::string(change_type) + " " + dn;
  if (target != nullptr) record += std::string(" dn=") + target;
  record += details;
  record += " rc=" + std::to_string(rc);
  d.changelog_calls.push_back(std::move(record));
  return rc;
}

// Takes the lock itself, so it must not be called with the lock held.
void record_call(std::string text) {
  Directory& d = directory();
  std::lock_guard<std::mutex> lock(d.mutex);
  d.changelog_calls.push_back(std::move(text));
}

}  // namespace

// Only the number of matching entries is reported, not the entries. The controls, the attribute
// list and the last argument are ignored.
extern "C" Slapi_PBlock* slapi_search_internal(const char* base, int scope, const char* filter,
                                               LDAPControl**, char**, int) {
  const std::string nbase = normalize_dn(base);
  Directory& d = directory();
  int count = 0;
  int result = LDAP_SUCCESS;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    std::string type;
    std::string value;
    // The base alone decides who answers: a handler whose suffix holds it, or else the in-memory
    // map.
    if (const Slapi_SuffixHandler* h = nbase.empty() ? nullptr : handler_for(d, nbase)) {
      if (!filter_test(filter, &type, &value))
        result = LDAP_FILTER_ERROR;
      else
        result = h->search(h->context, nbase.c_str(), scope, type.empty() ? nullptr : type.c_str(),
                           value.c_str(), &count);
      // A handler may have counted some entries before it failed; a failed search reports none.
      if (result != LDAP_SUCCESS) count = 0;
    } else if (nbase.empty() || (d.entries.count(nbase) == 0)) {
      result = LDAP_NO_SUCH_OBJECT;
    } else {
      // The map's order does not keep a subtree together, so every entry is tested.
      for (const auto& [ndn, entry] : d.entries) {
        if (!in_scope(ndn, nbase, scope)) continue;
        bool ok = true;
        if (matches(entry, filter, &ok)) ++count;
        if (!ok) {
          result = LDAP_FILTER_ERROR;
          count = 0;
          break;
        }
      }
    }
  }
  return result_block(result, count, true);
}

extern "C" Slapi_PBlock* slapi_add_internal(const char* dn, LDAPMod** attributes, LDAPControl**,
                                            int) {
  std::vector<std::pair<std::string, std::string>> values;
  for (LDAPMod** mod = attributes; mod != nullptr && *mod != nullptr; ++mod) {
    const std::string type = lower(text_or_empty((*mod)->mod_type));
    // Binary values are copied by length, text values up to their terminator. This is done before
    // locking, to keep the lock short.
    if (((*mod)->mod_op & LDAP_MOD_BVALUES) != 0) {
      for (berval** v = (*mod)->mod_bvalues; v != nullptr && *v != nullptr; ++v)
        values.emplace_back(type, std::string((*v)->bv_val, (*v)->bv_len));
    } else {
      for (char** v = (*mod)->mod_values; v != nullptr && *v != nullptr; ++v)
        values.emplace_back(type, *v);
    }
  }
  Directory& d = directory();
  int result;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    result = add_locked(d, dn, std::move(values));
  }
  return result_block(result, 0, false);
}

extern "C" Slapi_PBlock* slapi_delete_internal(const char* dn, LDAPControl**, int) {
  const std::string ndn = normalize_dn(dn);
  Directory& d = directory();
  int result;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    // An empty DN skips the handlers and reaches erase, which finds nothing because add_locked
    // never stores an empty key. A malformed DN is thus reported as a missing object.
    if (const Slapi_SuffixHandler* h = ndn.empty() ? nullptr : handler_for(d, ndn))
      result = h->remove(h->context, ndn.c_str());
    else
      result = d.entries.erase(ndn) == 1 ? LDAP_SUCCESS : LDAP_NO_SUCH_OBJECT;
  }
  return result_block(result, 0, false);
}

extern "C" void slapi_free_search_results_internal(Slapi_PBlock* pb) { slapi_pblock_destroy(pb); }

extern "C" int slapi_register_changelog_suffix(const char* suffix) {
  record_call(std::string("register suffix=") + text_or_empty(suffix));
  return 0;
}

// The suffix is matched in lower case but not normalised, so it must have the same spacing as in
// slapi_host_set_changelog_backend. An unknown suffix gives null.
extern "C" void* slapi_cl_get_be(const char* suffix) {
  if (suffix == nullptr) return nullptr;
  Directory& d = directory();
  std::lock_guard<std::mutex> lock(d.mutex);
  auto found = d.changelog_backends.find(lower(suffix));
  return found == d.changelog_backends.end() ? nullptr : found->second;
}

// The entry is a null-terminated array of LDAPMod pointers. The call has no parameter for the
// changed DN, so the same thread must set it first with slapi_host_set_change_dn. Exceptions are
// caught because they must not cross the C interface.
extern "C" int slapi_add_to_changelog(void* entry, const char* suffix, const char* number,
                                      void*) try {
  ChangeDetails change;
  if (!entry_changes(static_cast<LDAPMod**>(entry), &change.changes)) return LDAP_NO_MEMORY;
  const std::string target = t_change_dn;
  return changelog_write("add", suffix, number, target.empty() ? nullptr : target.c_str(), "",
                         change);
} catch (...) {
  return LDAP_NO_MEMORY;
}

extern "C" int slapi_delete_changelog(const char* dn, const char* suffix, const char* number,
                                      void*) {
  return changelog_write("delete", suffix, number, dn, "");
}

extern "C" int slapi_modify_changelog(const char* dn, LDAPMod** modifications, const char* suffix,
                                      const char* number, void*) try {
  // The count serves only the test record, as in " mods=2".
  int count = 0;
  for (LDAPMod** mod = modifications; mod != nullptr && *mod != nullptr; ++mod) ++count;
  ChangeDetails change;
  if (!modify_changes(modifications, &change.changes)) return LDAP_NO_MEMORY;
  return changelog_write("modify", suffix, number, dn, format_text(" mods=%d", count), change);
} catch (...) {
  return LDAP_NO_MEMORY;
}

// A rename is a move without a new superior, so both share one path.
extern "C" int slapi_modifyrdn_changelog(const char* dn, int delete_old_rdn, const char* new_rdn,
                                         const char* suffix, const char* number, void* operation) {
  return slapi_movedn_changelog(dn, delete_old_rdn, new_rdn, nullptr, suffix, number, operation);
}

extern "C" int slapi_movedn_changelog(const char* dn, int delete_old_rdn, const char* new_rdn,
                                      const char* new_superior, const char* suffix,
                                      const char* number, void*) try {
  ChangeDetails change;
  // The new superior travels as an LDIF line in the changes text, while the new RDN and the delete
  // flag become values of their own.
  if (new_superior != nullptr) {
    char* line = ldif_put(LDIF_PUT_VALUE, "newsuperior", new_superior, std::strlen(new_superior));
    if (line == nullptr) return LDAP_NO_MEMORY;
    change.changes = line;
    ber_memfree(line);
  }
  change.new_rdn = text_or_empty(new_rdn);
  // Any non-zero flag becomes 1. Passed on as it is, -1 would mean "not a rename" and drop the
  // value. The test record below still shows the caller's number.
  change.delete_old_rdn = delete_old_rdn != 0 ? 1 : 0;
  return changelog_write(
      "modrdn", suffix, number, dn,
      format_text(" newrdn=%s deleteoldrdn=%d", text_or_empty(new_rdn), delete_old_rdn), change);
} catch (...) {
  return LDAP_NO_MEMORY;
}

// The DN stays set for this thread until the next call; null clears it, and later adds are then
// logged with an empty target.
extern "C" void slapi_host_set_change_dn(const char* dn) { t_change_dn = text_or_empty(dn); }

// Nothing is sent: the notification is only recorded, and the call reports success.
extern "C" int slapi_sendchangenotification(const char* suffix, int change_type) {
  record_call(format_text("notify suffix=%s type=%d", text_or_empty(suffix), change_type));
  return 0;
}

extern "C" int slapi_update_changelog_counters(int next, int count) {
  record_call(format_text("counters next=%d count=%d", next, count));
  return 0;
}

extern "C" void slapi_host_set_changelog_backend(const char* suffix, void* backend) {
  if (suffix == nullptr) return;
  Directory& d = directory();
  std::lock_guard<std::mutex> lock(d.mutex);
  d.changelog_backends[lower(suffix)] = backend;
}

extern "C" int slapi_host_changelog_count(void) {
  Directory& d = directory();
  std::lock_guard<std::mutex> lock(d.mutex);
  return static_cast<int>(d.changelog_calls.size());
}

// The text belongs to the record list. Copy it before another call is recorded or the list is
// cleared, since either can invalidate the pointer.
extern "C" const char* slapi_host_changelog_call(int index) {
  Directory& d = directory();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (index < 0 || static_cast<size_t>(index) >= d.changelog_calls.size()) return nullptr;
  return d.changelog_calls[static_cast<size_t>(index)].c_str();
}

// Only the records go; the change-log entries stay in the directory.
extern "C" void slapi_host_changelog_clear(void) {
  Directory& d = directory();
  std::lock_guard<std::mutex> lock(d.mutex);
  d.changelog_calls.clear();
}

// The handler struct is copied, so the caller need not keep it, but its context must stay valid
// while registered. Null removes the handler, and removing one that was never set also succeeds.
extern "C" int slapi_host_set_suffix_handler(const char* suffix,
                                             const Slapi_SuffixHandler* handler) try {
  const std::string nsuffix = normalize_dn(suffix);
  if (nsuffix.empty()) return LDAP_INVALID_DN_SYNTAX;
  Directory& d = directory();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (handler == nullptr)
    d.handlers.erase(nsuffix);
  else
    d.handlers[nsuffix] = *handler;
  return 0;
} catch (...) {
  return 90;
}

extern "C" int slapi_host_entry_exists(const char* dn) {
  const std::string ndn = normalize_dn(dn);
  Directory& d = directory();
  std::lock_guard<std::mutex> lock(d.mutex);
  // Under a handled suffix, the handler is asked for the entry alone, with no filter; an error
  // counts as absent. A malformed DN falls through to the map and is not found.
  if (const Slapi_SuffixHandler* h = ndn.empty() ? nullptr : handler_for(d, ndn)) {
    int count = 0;
    return h->search(h->context, ndn.c_str(), LDAP_SCOPE_BASE, nullptr, "", &count) == 0 && count > 0;
  }
  return d.entries.count(ndn) != 0 ? 1 : 0;
}

// Handlers, change-log backends and recorded calls stay, so entries a handler keeps are not
// affected.
extern "C" void slapi_host_directory_clear(void) {
  Directory& d = directory();
  std::lock_guard<std::mutex> lock(d.mutex);
  d.entries.clear();
}
