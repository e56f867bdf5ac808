// The server's entry record: building it, freeing it and printing it as LDIF through the
// client library's LDIF writer.
#include "utilcore_entry.h"

#include <stdio.h>  // ldif.h uses FILE without declaring it
// clang-format off
#include <ldif.h>
// clang-format on
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The LDAP client library's result code for exhausted memory, passed up unchanged through
// append_values to the caller of attr_merge.
constexpr int kNoMemory = 90;

// Allocates one byte more than bv_len for the closing zero: a value of 3 bytes takes 4, an empty
// one takes 1. Zero bytes inside the value survive because the length, not the terminator, governs
// the copy.
berval* copy_value(const berval* source) {
  auto* copy = static_cast<berval*>(std::calloc(1, sizeof(berval)));
  if (copy == nullptr) return nullptr;
  copy->bv_val = static_cast<char*>(std::malloc(source->bv_len + 1));
  if (copy->bv_val == nullptr) {
    std::free(copy);
    return nullptr;
  }
  // An empty value may carry a null bv_val, which memcpy must not be given even for zero bytes.
  if (source->bv_len > 0) std::memcpy(copy->bv_val, source->bv_val, source->bv_len);
  copy->bv_val[source->bv_len] = '\0';
  copy->bv_len = source->bv_len;
  return copy;
}

void free_value(berval* value) {
  if (value == nullptr) return;
  std::free(value->bv_val);
  std::free(value);
}

// A null array counts as 0, which is what lets append_values work on an attribute fresh from
// new_attribute.
std::size_t value_count(berval* const* vals) {
  std::size_t count = 0;
  while (vals != nullptr && vals[count] != nullptr) ++count;
  return count;
}

// The zeroed record leaves a_vals and a_next null; the caller fills the values and links it into
// an entry.
Attribute* new_attribute(const char* type) {
  auto* attribute = static_cast<Attribute*>(std::calloc(1, sizeof(Attribute)));
  if (attribute == nullptr) return nullptr;
  attribute->a_type = strdup(type);
  if (attribute->a_type == nullptr) {
    std::free(attribute);
    return nullptr;
  }
  return attribute;
}

// Appends copies of vals to attribute; on failure the attribute keeps its old values.
int append_values(Attribute* attribute, berval** vals) {
  std::size_t have = value_count(attribute->a_vals);
  std::size_t add = value_count(vals);
  // The joined array is built beside the old one, so a failure can drop it without harm. With 2
  // values held and 3 to add it has 6 slots, the last for the null.
  auto* grown = static_cast<berval**>(std::malloc((have + add + 1) * sizeof(berval*)));
  if (grown == nullptr) return kNoMemory;
  // Old values are moved by pointer, not copied.
  for (std::size_t i = 0; i < have; ++i) grown[i] = attribute->a_vals[i];
  for (std::size_t i = 0; i < add; ++i) {
    grown[have + i] = copy_value(vals[i]);
    if (grown[have + i] == nullptr) {
      // Only the new copies are released here; the first slots still point at values the attribute
      // owns.
      for (std::size_t j = 0; j < i; ++j) free_value(grown[have + j]);
      std::free(grown);
      return kNoMemory;
    }
  }
  grown[have + add] = nullptr;
  // Frees the old pointer array alone, as its values now hang from grown.
  std::free(attribute->a_vals);
  attribute->a_vals = grown;
  return 0;
}

bool is_member_type(const char* type) {
  return strcasecmp(type, "member") == 0 || strcasecmp(type, "uniquemember") == 0;
}

// Appends one LDIF line; false without memory.
bool put_line(std::string& text, const char* type, const char* value, std::size_t length) {
  char* line = ldif_put(LDIF_PUT_VALUE, type, value, length);
  if (line == nullptr) return false;
  // The line already carries its own line feed and folding. It was allocated by the library, so
  // ber_memfree releases it rather than free.
  text += line;
  ber_memfree(line);
  return true;
}

// Shared by both entry2str forms. Growing the text can throw, and its callers are C functions, so
// an exception becomes a null result; *length is written only on success.
char* print_entry(const Entry* e, int* length, bool with_members) noexcept {
  try {
    if (e == nullptr) return nullptr;
    std::string text;
    const char* dn = e->e_dn != nullptr ? e->e_dn : "";
    if (!put_line(text, "dn", dn, std::strlen(dn))) return nullptr;
    for (const Attribute* a = e->e_attrs; a != nullptr; a = a->a_next) {
      if (!with_members && is_member_type(a->a_type)) continue;
      for (std::size_t i = 0; a->a_vals != nullptr && a->a_vals[i] != nullptr; ++i) {
        if (!put_line(text, a->a_type, a->a_vals[i]->bv_val, a->a_vals[i]->bv_len)) return nullptr;
      }
    }
    char* out = strdup(text.c_str());
    if (out != nullptr && length != nullptr) *length = static_cast<int>(text.size());
    return out;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

extern "C" Entry* entry_alloc(void) { return static_cast<Entry*>(std::calloc(1, sizeof(Entry))); }

extern "C" int entry_set_dn(Entry* e, const char* dn) {
  if (e == nullptr || dn == nullptr) return 1;
  // Copying before freeing keeps the old DN when memory runs out, and allows dn to be the entry's
  // own e_dn.
  char* copy = strdup(dn);
  if (copy == nullptr) return kNoMemory;
  std::free(e->e_dn);
  e->e_dn = copy;
  return 0;
}

extern "C" Attribute* attr_find(const Entry* e, const char* type) {
  if (e == nullptr || type == nullptr) return nullptr;
  for (Attribute* a = e->e_attrs; a != nullptr; a = a->a_next) {
    if (strcasecmp(a->a_type, type) == 0) return a;
  }
  return nullptr;
}

extern "C" int attr_merge(Entry* e, const char* type, struct berval** vals) {
  if (e == nullptr || type == nullptr) return 1;
  Attribute* attribute = attr_find(e, type);
  bool made = attribute == nullptr;
  if (made) {
    attribute = new_attribute(type);
    if (attribute == nullptr) return kNoMemory;
  }
  // An empty or null vals is no error: the attribute then gets an array holding just the closing
  // null, and a new one is still linked.
  int rc = append_values(attribute, vals);
  if (rc != 0) {
    if (made) {
      std::free(attribute->a_type);
      std::free(attribute);
    }
    return rc;
  }
  // A new attribute joins the list only once its values are in place, so the failure path above
  // has nothing to unlink. Walking the address of each link makes the empty list an ordinary case.
  if (made) {
    Attribute** tail = &e->e_attrs;
    while (*tail != nullptr) tail = &(*tail)->a_next;
    *tail = attribute;
  }
  return 0;
}

extern "C" void entry_free(Entry* e) {
  if (e == nullptr) return;
  Attribute* a = e->e_attrs;
  while (a != nullptr) {
    // The link must be read before the record holding it is freed.
    Attribute* next = a->a_next;
    for (std::size_t i = 0; a->a_vals != nullptr && a->a_vals[i] != nullptr; ++i) {
      free_value(a->a_vals[i]);
    }
    std::free(a->a_vals);
    std::free(a->a_type);
    std::free(a);
    a = next;
  }
  std::free(e->e_dn);
  std::free(e);
}

extern "C" char* entry2str(const Entry* e, int* length, int /*printable*/) {
  return print_entry(e, length, true);
}

extern "C" char* entry2str_wo_members(const Entry* e, int* length, int /*printable*/,
                                      int /*unused1*/, int /*unused2*/) {
  return print_entry(e, length, false);
}
