#include "schema_check.h"

#include <ldap.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "home.h"
#include "store_attr_info.h"

namespace lda::massload {
namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// An attribute's name as the check compares it: the schema's first name of the type (so
// aliases meet), else the name given; no options; lower case.
std::string attribute_key(const std::string& name) {
  std::string bare = name.substr(0, name.find(';'));
  const attr_info* a = attr_get_info(bare.c_str());
  return lower(a != nullptr ? a->ai_name : bare);
}

struct ObjectClass {
  bool structural = true;  // RFC 4512: a class that names no kind is structural
  std::vector<std::string> superiors;  // lower case
  std::set<std::string> must;          // attribute keys
  std::set<std::string> may;
};

// The names after words[*i] (one, or a parenthesised list with "$" between); *i ends on the
// last word taken.
std::vector<std::string> name_list(const std::vector<std::string>& words, std::size_t* i) {
  std::vector<std::string> names;
  if (*i + 1 >= words.size()) return names;
  // "$" separates the names of a list, with blanks around it or without.
  auto take = [&names](const std::string& word) {
    for (std::size_t from = 0; from <= word.size();) {
      std::size_t to = std::min(word.find('$', from), word.size());
      if (to > from) names.push_back(word.substr(from, to - from));
      from = to + 1;
    }
  };
  if (words[*i + 1] != "(") {
    take(words[++*i]);
    return names;
  }
  for (*i += 2; *i < words.size() && words[*i] != ")"; ++*i) take(words[*i]);
  return names;
}

// What a list of object classes gives the check: the attributes they require and allow.
struct ClassRules {
  std::vector<std::string> must;  // attribute keys
  std::unordered_set<std::string> allowed;
  bool any_attribute = false;  // extensibleObject is among them
};

class Classes {
 public:
  const ObjectClass* find(const std::string& name) {
    if (!loaded_) load();
    auto it = by_name_.find(lower(name));
    return it != by_name_.end() ? &classes_[it->second] : nullptr;
  }
  // The rules of an entry's objectClass values, made once for each list of names (lower
  // case, in the entry's order): a load's entries share a handful of lists. Null, after
  // *why, when a class is not defined.
  const ClassRules* rules(const Attribute* oc_values, std::string* why);
  // Whether superior is name or one of its superiors, however far up.
  bool is_superior(const std::string& superior, const std::string& name);
  // Whether the entry's structural classes (defined, each) are one chain from the most
  // specific up, as the server demands; otherwise false, after *why.
  bool one_structural_chain(const Attribute* oc_values, std::string* why);
  // attribute_key of a name, kept for each name met.
  const std::string& key_of(const char* name) {
    auto it = keys_.find(std::string_view(name));
    if (it == keys_.end()) it = keys_.emplace(name, attribute_key(name)).first;
    return it->second;
  }
  void reset() {
    loaded_ = false;
    classes_.clear();
    by_name_.clear();
    rules_.clear();
    keys_.clear();
  }

 private:
  void load() {
    loaded_ = true;
    std::error_code ec;
    std::vector<std::string> files;
    for (const auto& f : std::filesystem::directory_iterator(lda::installation_home() + "/etc", ec))
      if (f.path().extension() == ".oc") files.push_back(f.path().string());
    std::sort(files.begin(), files.end());
    for (const std::string& f : files) read(f, false);
    // Then the schema files the configuration names, in its order (an include file of
    // another name, the additions file): a later definition of a class replaces one before.
    for (const std::string& f : lda::store::configured_schema_files()) read(f, true);
  }

  void read(const std::string& path, bool replacing) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !lines.empty())
        lines.back() += line;
      else
        lines.push_back(line);
    }
    for (const std::string& line : lines) {
      std::size_t colon = line.find(':');
      if (colon == std::string::npos ||
          strcasecmp(line.substr(0, colon).c_str(), "objectclasses") != 0)
        continue;
      add(lda::store::schema_definition_words(line.substr(colon + 1)), replacing);
    }
  }

  void add(const std::vector<std::string>& words, bool replacing) {
    if (words.size() < 3 || words.front() != "(") return;
    ObjectClass oc;
    std::vector<std::string> names;
    for (std::size_t i = 2; i < words.size(); ++i) {
      std::string key = lower(words[i]);
      if (key == "name") {
        names = name_list(words, &i);
      } else if (key == "sup") {
        for (const std::string& s : name_list(words, &i)) oc.superiors.push_back(lower(s));
      } else if (key == "must" || key == "may") {
        std::set<std::string>& into = key == "must" ? oc.must : oc.may;
        for (const std::string& a : name_list(words, &i)) into.insert(attribute_key(a));
      } else if (key == "auxiliary" || key == "abstract") {
        oc.structural = false;
      } else if (key == "desc" || key.rfind("x-", 0) == 0) {
        name_list(words, &i);
      }
    }
    if (names.empty()) return;
    classes_.push_back(std::move(oc));
    const std::size_t at = classes_.size() - 1;
    for (std::string key : names) {
      key = lower(key);
      if (replacing) by_name_[key] = at;
      else by_name_.emplace(key, at);
    }
    if (replacing) by_name_[words[1]] = at;  // the OID
    else by_name_.emplace(words[1], at);
  }

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };

  bool loaded_ = false;
  std::vector<ObjectClass> classes_;
  std::map<std::string, std::size_t> by_name_;
  std::unordered_map<std::string, ClassRules> rules_;
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> keys_;
};

Classes& classes() {
  static Classes c;
  return c;
}

bool Classes::is_superior(const std::string& superior, const std::string& name) {
  std::vector<std::string> pending{lower(name)};
  std::set<std::string> seen;
  while (!pending.empty()) {
    const std::string at = pending.back();
    pending.pop_back();
    if (!seen.insert(at).second) continue;
    if (at == lower(superior)) return true;
    if (const ObjectClass* oc = find(at)) pending.insert(pending.end(), oc->superiors.begin(),
                                                         oc->superiors.end());
  }
  return false;
}

bool Classes::one_structural_chain(const Attribute* oc_values, std::string* why) {
  std::vector<std::string> structural;
  for (berval** v = oc_values->a_vals; *v != nullptr; ++v) {
    std::string name((*v)->bv_val, (*v)->bv_len);
    if (find(name)->structural) structural.push_back(name);
  }
  if (structural.empty()) {
    *why = "it has no structural object class";
    return false;
  }
  // The most specific one has every other among its superiors.
  for (const std::string& candidate : structural)
    if (std::all_of(structural.begin(), structural.end(), [&](const std::string& other) {
          return is_superior(other, candidate);
        }))
      return true;
  *why = "its structural object classes";
  for (std::size_t i = 0; i < structural.size(); ++i)
    *why += (i == 0 ? " " : i + 1 == structural.size() ? " and " : ", ") + structural[i];
  *why += " are not one chain";
  return false;
}

const ClassRules* Classes::rules(const Attribute* oc_values, std::string* why) {
  std::string list;
  for (berval** v = oc_values->a_vals; *v != nullptr; ++v) {
    list += lower(std::string((*v)->bv_val, (*v)->bv_len));
    list.push_back('\0');
  }
  if (auto it = rules_.find(list); it != rules_.end()) return &it->second;
  // The classes named and all their superiors.
  std::set<std::string> must, allowed{attribute_key("objectclass")};
  bool any_attribute = false;
  std::vector<std::string> pending;
  for (berval** v = oc_values->a_vals; *v != nullptr; ++v) {
    std::string name((*v)->bv_val, (*v)->bv_len);
    if (find(name) == nullptr) {
      *why = "the object class " + name + " is not defined";
      return nullptr;
    }
    pending.push_back(lower(name));
  }
  if (!one_structural_chain(oc_values, why)) return nullptr;
  std::set<const ObjectClass*> seen;
  while (!pending.empty()) {
    std::string name = pending.back();
    pending.pop_back();
    const ObjectClass* oc = find(name);
    if (oc == nullptr || !seen.insert(oc).second) continue;
    if (name == "extensibleobject") any_attribute = true;
    must.insert(oc->must.begin(), oc->must.end());
    allowed.insert(oc->must.begin(), oc->must.end());
    allowed.insert(oc->may.begin(), oc->may.end());
    pending.insert(pending.end(), oc->superiors.begin(), oc->superiors.end());
  }
  ClassRules made;
  made.must.assign(must.begin(), must.end());
  made.allowed.insert(allowed.begin(), allowed.end());
  made.any_attribute = any_attribute;
  return &rules_.emplace(std::move(list), std::move(made)).first->second;
}

bool has_value(const Attribute* a, const std::string& value) {
  if (a == nullptr) return false;
  for (berval** v = a->a_vals; v != nullptr && *v != nullptr; ++v)
    if ((*v)->bv_len == value.size() && strncasecmp((*v)->bv_val, value.data(), value.size()) == 0)
      return true;
  return false;
}

}  // namespace

int expand_rdn(Entry* e) {
  if (e == nullptr || e->e_dn == nullptr) return 34;
  // The first RDN is taken apart; the rest of the DN is only read through.
  LDAPRDN rdn = nullptr;
  char* rest = nullptr;
  if (ldap_str2rdn(e->e_dn, &rdn, &rest, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS || rdn == nullptr) {
    if (rdn != nullptr) ldap_rdnfree(rdn);
    return 34;
  }
  if (rest != nullptr && *rest == ',') {
    LDAPDN parents = nullptr;
    const int read = ldap_str2dn(rest + 1, &parents, LDAP_DN_FORMAT_LDAPV3 | LDAP_DN_SKIP);
    if (parents != nullptr) ldap_dnfree(parents);
    if (read != LDAP_SUCCESS) {
      ldap_rdnfree(rdn);
      return 34;
    }
  }
  int rc = 0;
  for (LDAPAVA** ava = rdn; rc == 0 && *ava != nullptr; ++ava) {
    if (((*ava)->la_flags & LDAP_AVA_BINARY) != 0) continue;  // a "#" value: kept as given
    std::string type((*ava)->la_attr.bv_val, (*ava)->la_attr.bv_len);
    std::string value((*ava)->la_value.bv_val, (*ava)->la_value.bv_len);
    if (has_value(attr_find(e, type.c_str()), value)) continue;
    berval one{static_cast<ber_len_t>(value.size()), value.data()};
    berval* vals[] = {&one, nullptr};
    rc = attr_merge(e, type.c_str(), vals) == 0 ? 0 : 90;
  }
  ldap_rdnfree(rdn);
  return rc;
}

bool is_server_operational(const char* type) {
  static constexpr const char* kOperational[] = {
      "structuralObjectClass", "entryUUID",       "entryCSN",      "contextCSN",
      "creatorsName",          "createTimestamp", "modifiersName", "modifyTimestamp"};
  const std::size_t length = std::strcspn(type, ";");
  for (const char* name : kOperational)
    if (std::strlen(name) == length && strncasecmp(name, type, length) == 0) return true;
  return false;
}

int ldcf_api_schema_check(const Entry* e, std::string* why) {
  constexpr int kObjectClassViolation = 65;
  const Attribute* oc_values = e != nullptr ? attr_find(e, "objectclass") : nullptr;
  if (oc_values == nullptr || oc_values->a_vals == nullptr || oc_values->a_vals[0] == nullptr) {
    *why = "it has no objectClass";
    return kObjectClassViolation;
  }
  const ClassRules* rules = classes().rules(oc_values, why);
  if (rules == nullptr) return kObjectClassViolation;
  std::vector<const std::string*> present;
  for (const Attribute* a = e->e_attrs; a != nullptr; a = a->a_next) {
    const std::string& key = classes().key_of(a->a_type);
    if (!rules->any_attribute && rules->allowed.count(key) == 0 &&
        !is_server_operational(a->a_type)) {
      *why = "its object classes do not allow the attribute " + std::string(a->a_type);
      return kObjectClassViolation;
    }
    present.push_back(&key);
  }
  for (const std::string& key : rules->must) {
    if (std::none_of(present.begin(), present.end(),
                     [&key](const std::string* p) { return *p == key; })) {
      *why = "the attribute " + key + " that its object classes require is missing";
      return kObjectClassViolation;
    }
  }
  return 0;
}

void schema_check_reset() { classes().reset(); }

}  // namespace lda::massload
