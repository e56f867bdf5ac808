#include "replication_text.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ldif_line.h"
#include "ldtr.h"

namespace {

const char* op_name(int op) {
  switch (op & ~LDAP_MOD_BVALUES) {
    case LDAP_MOD_ADD: return "add";
    case LDAP_MOD_DELETE: return "delete";
    case LDAP_MOD_INCREMENT: return "increment";
    default: return "replace";
  }
}

// The values of a modification as (bytes, length) pairs, whichever form it holds.
std::vector<std::pair<const char*, std::size_t>> values_of(const LDAPMod* mod) {
  std::vector<std::pair<const char*, std::size_t>> values;
  if ((mod->mod_op & LDAP_MOD_BVALUES) != 0) {
    for (berval** v = mod->mod_bvalues; v != nullptr && *v != nullptr; ++v)
      values.emplace_back((*v)->bv_val, (*v)->bv_len);
  } else {
    for (char** v = mod->mod_values; v != nullptr && *v != nullptr; ++v)
      values.emplace_back(*v, std::strlen(*v));
  }
  return values;
}

char* copy_out(const std::string& text, std::size_t* length) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size() + 1);
  if (length != nullptr) *length = text.size();
  return out;
}

berval* copy_value(const char* bytes, std::size_t length) {
  auto* value = static_cast<berval*>(std::calloc(1, sizeof(berval)));
  if (value == nullptr) return nullptr;
  value->bv_val = static_cast<char*>(std::malloc(length + 1));
  if (value->bv_val == nullptr) {
    std::free(value);
    return nullptr;
  }
  if (length > 0) std::memcpy(value->bv_val, bytes, length);
  value->bv_val[length] = '\0';
  value->bv_len = length;
  return value;
}

// Slots of a value array as it grows: 2, 10, 100, 1000, then by 1000.
std::size_t next_capacity(std::size_t capacity) {
  if (capacity < 2) return 2;
  if (capacity < 10) return 10;
  if (capacity < 100) return 100;
  return capacity < 1000 ? 1000 : capacity + 1000;
}

// Frees one modification made here and its values.
void free_mod(LDAPMod* mod) {
  if ((mod->mod_op & LDAP_MOD_BVALUES) != 0) {
    for (berval** v = mod->mod_bvalues; v != nullptr && *v != nullptr; ++v) {
      std::free((*v)->bv_val);
      std::free(*v);
    }
    std::free(mod->mod_bvalues);
  } else {
    for (char** v = mod->mod_values; v != nullptr && *v != nullptr; ++v) std::free(*v);
    std::free(mod->mod_values);
  }
  std::free(mod->mod_type);
  std::free(mod);
}

struct ParsedMods {
  std::vector<LDAPMod*> mods;
  std::vector<std::size_t> capacity;

  ~ParsedMods() {
    for (LDAPMod* mod : mods) free_mod(mod);
  }

  // The modification of that kind and attribute, made when first met; null without memory.
  LDAPMod* find_or_make(int op, const char* attribute) {
    for (LDAPMod* mod : mods)
      if ((mod->mod_op & ~LDAP_MOD_BVALUES) == op && strcasecmp(mod->mod_type, attribute) == 0)
        return mod;
    return make(op, attribute);
  }

  // The modification a block of that kind and attribute joins: the last one of the
  // attribute when it is of the same kind and the two in turn do what one does (adds, or
  // deletes of values); else a new one after the others. Null without memory.
  LDAPMod* joining(int op, const char* attribute, bool has_values) {
    for (auto m = mods.rbegin(); m != mods.rend(); ++m) {
      if (strcasecmp((*m)->mod_type, attribute) != 0) continue;
      const bool values = (*m)->mod_bvalues != nullptr && (*m)->mod_bvalues[0] != nullptr;
      if (((*m)->mod_op & ~LDAP_MOD_BVALUES) == op &&
          (op == LDAP_MOD_ADD || (op == LDAP_MOD_DELETE && values && has_values)))
        return *m;
      break;
    }
    return make(op, attribute);
  }

  // A new modification of that kind and attribute after the others; null without memory.
  LDAPMod* make(int op, const char* attribute) {
    auto* mod = static_cast<LDAPMod*>(std::calloc(1, sizeof(LDAPMod)));
    if (mod == nullptr) return nullptr;
    mod->mod_op = op | LDAP_MOD_BVALUES;
    mod->mod_type = strdup(attribute);
    if (mod->mod_type == nullptr) {
      std::free(mod);
      return nullptr;
    }
    mods.push_back(mod);
    capacity.push_back(0);
    return mod;
  }

  bool add_value(LDAPMod* mod, const char* bytes, std::size_t length) {
    std::size_t index = 0;
    while (mods[index] != mod) ++index;
    std::size_t count = 0;
    while (mod->mod_bvalues != nullptr && mod->mod_bvalues[count] != nullptr) ++count;
    if (count + 2 > capacity[index]) {
      const std::size_t grown = next_capacity(capacity[index]);
      void* more = std::realloc(mod->mod_bvalues, grown * sizeof(berval*));
      if (more == nullptr) return false;
      mod->mod_bvalues = static_cast<berval**>(more);
      std::memset(mod->mod_bvalues + capacity[index], 0,
                  (grown - capacity[index]) * sizeof(berval*));
      capacity[index] = grown;
    }
    mod->mod_bvalues[count] = copy_value(bytes, length);
    return mod->mod_bvalues[count] != nullptr;
  }

  LDAPMod** release() {
    auto** out = static_cast<LDAPMod**>(std::calloc(mods.size() + 1, sizeof(LDAPMod*)));
    if (out == nullptr) {
      LDTR_DEBUG(LDTR_LEVEL_REPLICATION, "Calloc out of memory in ReModifyParse\n");
      return nullptr;
    }
    for (std::size_t i = 0; i < mods.size(); ++i) out[i] = mods[i];
    mods.clear();
    return out;
  }
};

int modification_kind(const char* type) {
  if (strcasecmp(type, "add") == 0) return LDAP_MOD_ADD;
  if (strcasecmp(type, "delete") == 0) return LDAP_MOD_DELETE;
  if (strcasecmp(type, "replace") == 0) return LDAP_MOD_REPLACE;
  if (strcasecmp(type, "increment") == 0) return LDAP_MOD_INCREMENT;
  return -1;
}

// Parses one block (its lines, without the "-"): 0, 1 (why says which line) or 90.
int parse_block(std::vector<std::string>& lines, ParsedMods& parsed, std::string* why) {
  char* type = nullptr;
  char* attribute = nullptr;
  int length = 0;
  // The line's kind (before its ":") may be named; what follows might be a value.
  const std::string first = lines[0].substr(0, std::min<std::size_t>(lines[0].find(':'), 40));
  const int head =
      parse_line(lines[0].data(), &type, &attribute, &length, LDIF_SKIP_BLANKS, nullptr);
  const int kind = head == LDIF_LINE_OK && type != nullptr ? modification_kind(type) : -1;
  if (kind < 0) {
    LDTR_DEBUG(LDTR_LEVEL_REPLICATION, "ReModifyParse: invalid modification type=%s\n",
               type != nullptr ? type : lines[0].c_str());
    *why = "a block begins with \"" + first + "\", not add:, delete:, replace: or increment: and an attribute";
    return 1;
  }
  // A block joins the modification before it only where the two in turn do what one does:
  // a modify may name one attribute in several blocks (replace it twice, add a value,
  // delete it, add it again), and the replica applies them in turn.
  std::vector<std::pair<const char*, std::size_t>> values;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    char* value_type = nullptr;
    char* value = nullptr;
    int value_length = 0;
    const int rc = parse_line(lines[i].data(), &value_type, &value, &value_length,
                              LDIF_SKIP_ONE_BLANK, nullptr);
    if (rc == LDIF_LINE_BAD || value == nullptr) {
      LDTR_DEBUG(LDTR_LEVEL_REPLICATION, "ReModifyParse: No attr values found for %s\n",
                 attribute);
      *why = "a value line of the " + std::string(attribute) + " modification cannot be read";
      return 1;
    }
    if (rc == LDIF_LINE_EMPTY_VALUE) {
      LDTR_DEBUG(LDTR_LEVEL_REPLICATION,
                 "ReModifyParse during OpType: str_parse_rtn - string set to: %s -other values 0\n",
                 value);
      // An empty value line in a delete or replace block stands for no value.
      if (kind != LDAP_MOD_ADD) continue;
    }
    values.emplace_back(value, static_cast<std::size_t>(value_length));
  }
  // An add block without values adds nothing.
  if (kind == LDAP_MOD_ADD && values.empty()) return 0;
  LDAPMod* mod = parsed.joining(kind, attribute, !values.empty());
  if (mod == nullptr) return 90;
  for (const auto& [bytes, size] : values)
    if (!parsed.add_value(mod, bytes, size)) return 90;
  return 0;
}

// The lines of a stored text with folded lines joined: a line that begins with a space
// continues the line before it (put_ldif_line folds long values so). false when the text
// begins with a continuation.
bool unfolded_lines(const char* text, std::vector<std::string>* lines) {
  const char* cursor = text;
  while (*cursor != '\0') {
    const char* end = std::strchr(cursor, '\n');
    const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - cursor) : std::strlen(cursor);
    if (*cursor == ' ') {
      if (lines->empty()) return false;
      lines->back().append(cursor + 1, length - 1);
    } else {
      lines->emplace_back(cursor, length);
    }
    if (end == nullptr) break;
    cursor = end + 1;
  }
  return true;
}

// A rename's name as its line: "key:name" where the name stands on a line as it is; else as
// put_ldif_line writes it ("key:: " and base64, folded), so that no line end, leading blank
// or ":" inside a name changes what the line says.
void append_name_line(std::string* text, const char* key, const char* name) {
  const std::size_t length = std::strlen(name);
  const bool plain =
      name[0] != ' ' && name[0] != ':' && name[0] != '<' && std::strcspn(name, "\r\n") == length;
  if (plain) {
    text->append(key).append(":").append(name, length).append("\n");
    return;
  }
  std::string line(ldif_line_size(std::strlen(key), length), '\0');
  char* out = line.data();
  put_ldif_line(&out, key, name, length);
  text->append(line.data(), static_cast<std::size_t>(out - line.data()));
}

// The name of a rename's line after its "key:": as it stands, or decoded from base64 after
// "::". False when the base64 cannot be read.
bool name_of_line(const std::string& line, std::size_t colon, std::string* name) {
  if (line.compare(colon, 2, "::") != 0) {
    *name = line.substr(colon + 1);
    return true;
  }
  std::string copy = line;
  char* type = nullptr;
  char* value = nullptr;
  int length = 0;
  if (parse_line(copy.data(), &type, &value, &length, LDIF_SKIP_ONE_BLANK, nullptr) != LDIF_LINE_OK)
    return false;
  name->assign(value, static_cast<std::size_t>(length));
  return true;
}

}  // namespace

char* repl_modify_text(LDAPMod** modifications, std::size_t* length) try {
  std::string text;
  for (LDAPMod** m = modifications; m != nullptr && *m != nullptr; ++m) {
    const LDAPMod* mod = *m;
    text.append(op_name(mod->mod_op)).append(":").append(mod->mod_type).append("\n");
    const auto values = values_of(mod);
    if (values.empty() && (mod->mod_op & ~LDAP_MOD_BVALUES) == LDAP_MOD_REPLACE)
      LDTR_DEBUG(LDTR_LEVEL_REPLICATION, "Attribute value for %s is NULL\n", mod->mod_type);
    for (const auto& [bytes, size] : values) {
      std::string line(ldif_line_size(std::strlen(mod->mod_type), size), '\0');
      char* out = line.data();
      put_ldif_line(&out, mod->mod_type, bytes, size);
      text.append(line.data(), static_cast<std::size_t>(out - line.data()));
    }
    text.append("-\n");
  }
  return copy_out(text, length);
} catch (...) {
  return nullptr;
}

char* repl_add_text(const char* dn, LDAPMod** attributes, std::size_t* length) try {
  std::string text;
  const auto append_line = [&text](const char* type, const char* bytes, std::size_t size) {
    std::string line(ldif_line_size(std::strlen(type), size), '\0');
    char* out = line.data();
    put_ldif_line(&out, type, bytes, size);
    text.append(line.data(), static_cast<std::size_t>(out - line.data()));
  };
  append_line("dn", dn, std::strlen(dn));
  for (LDAPMod** m = attributes; m != nullptr && *m != nullptr; ++m)
    for (const auto& [bytes, size] : values_of(*m)) append_line((*m)->mod_type, bytes, size);
  return copy_out(text, length);
} catch (...) {
  return nullptr;
}

int repl_add_parse(const char* text, LDAPMod*** attributes, std::string* why) try {
  std::string ignored;
  if (why == nullptr) why = &ignored;
  *attributes = nullptr;
  std::string copy = text != nullptr ? text : "";
  ParsedMods parsed;
  char* cursor = copy.data();
  while (char* line = next_ldif_line(&cursor)) {
    char* type = nullptr;
    char* value = nullptr;
    int length = 0;
    const int rc = parse_line(line, &type, &value, &length, LDIF_SKIP_ONE_BLANK, nullptr);
    if (rc == LDIF_LINE_BAD || type == nullptr) {
      *why = "a line of the entry cannot be read";
      return 1;
    }
    if (strcasecmp(type, "dn") == 0) continue;
    LDAPMod* mod = parsed.find_or_make(LDAP_MOD_ADD, type);
    if (mod == nullptr || !parsed.add_value(mod, value != nullptr ? value : "",
                                            static_cast<std::size_t>(length))) {
      *why = "no memory";
      return 90;
    }
  }
  *attributes = parsed.release();
  if (*attributes != nullptr) return 0;
  *why = "no memory";
  return 90;
} catch (...) {
  if (why != nullptr) *why = "no memory";
  return 90;
}

char* repl_delete_text(const char* dn) try {
  return copy_out(std::string("delete:") + dn + "\n", nullptr);
} catch (...) {
  return nullptr;
}

char* repl_modrdn_text(const char* new_rdn, int delete_old_rdn, const char* new_superior) try {
  std::string text;
  append_name_line(&text, "newrdn", new_rdn);
  text += std::string("deleteoldrdn:") + (delete_old_rdn != 0 ? "1" : "0") + "\n";
  if (new_superior != nullptr) append_name_line(&text, "newsuperior", new_superior);
  return copy_out(text, nullptr);
} catch (...) {
  return nullptr;
}

int repl_modrdn_parse(const char* text, ReplModRdn* out, std::string* why) try {
  *out = ReplModRdn{};
  bool have_rdn = false;
  bool have_flag = false;
  std::vector<std::string> lines;
  unfolded_lines(text != nullptr ? text : "", &lines);
  for (const std::string& line : lines) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    std::string value;
    if (!name_of_line(line, colon, &value)) {
      *why = "its " + key + ": line cannot be read";
      return 1;
    }
    if (key == "newrdn") {
      out->new_rdn = value;
      have_rdn = true;
    } else if (key == "deleteoldrdn" && (value == "0" || value == "1")) {
      out->delete_old_rdn = value == "1" ? 1 : 0;
      have_flag = true;
    } else if (key == "newsuperior") {
      out->new_superior = value;
      out->has_new_superior = true;
    }
  }
  if (have_rdn && have_flag) return 0;
  *why = !have_rdn ? "it has no newrdn: line" : "it has no deleteoldrdn: line of 0 or 1";
  return 1;
} catch (...) {
  *why = "no memory";
  return 90;
}

int repl_modify_parse(const char* text, LDAPMod*** modifications, std::string* why) try {
  LDTR_DEBUG(LDTR_LEVEL_REPLICATION, "Converting string to Modify list \n");
  std::string ignored;
  if (why == nullptr) why = &ignored;
  why->clear();
  if (modifications == nullptr) return 1;
  *modifications = nullptr;
  ParsedMods parsed;
  std::vector<std::string> lines;
  int rc = 0;
  if (!unfolded_lines(text != nullptr ? text : "", &lines)) {
    *why = "it begins with a continuation line";
    rc = 1;
  }
  std::vector<std::string> block;
  for (std::size_t i = 0; rc == 0 && i < lines.size(); ++i) {
    if (lines[i] == "-") {
      if (!block.empty()) rc = parse_block(block, parsed, why);
      block.clear();
    } else if (!lines[i].empty()) {
      block.push_back(std::move(lines[i]));
    }
  }
  if (rc == 0) {
    *modifications = parsed.release();
    if (*modifications == nullptr) rc = 90;
  }
  if (rc == 90) *why = "no memory";
  if (rc != 0) LDTR_DEBUG(LDTR_LEVEL_REPLICATION, "ReModifyParse failed!!!\n");
  return rc;
} catch (...) {
  LDTR_DEBUG(LDTR_LEVEL_REPLICATION, "ReModifyParse failed!!!\n");
  if (why != nullptr) *why = "no memory";
  return 90;
}

extern "C" int ReModifyParse(const char* text, LDAPMod*** modifications) {
  return repl_modify_parse(text, modifications, nullptr);
}

void repl_mods_free(LDAPMod** modifications) {
  for (LDAPMod** m = modifications; m != nullptr && *m != nullptr; ++m) free_mod(*m);
  std::free(modifications);
}

LDAPMod** repl_mods_copy(LDAPMod* const* modifications) try {
  ParsedMods copy;
  for (LDAPMod* const* m = modifications; m != nullptr && *m != nullptr; ++m) {
    auto* mod = static_cast<LDAPMod*>(std::calloc(1, sizeof(LDAPMod)));
    if (mod == nullptr) return nullptr;
    copy.mods.push_back(mod);
    copy.capacity.push_back(0);
    mod->mod_op = ((*m)->mod_op & ~LDAP_MOD_BVALUES) | LDAP_MOD_BVALUES;
    mod->mod_type = strdup((*m)->mod_type);
    if (mod->mod_type == nullptr) return nullptr;
    for (const auto& [bytes, size] : values_of(*m))
      if (!copy.add_value(mod, bytes, size)) return nullptr;
  }
  return copy.release();
} catch (...) {
  return nullptr;
}
