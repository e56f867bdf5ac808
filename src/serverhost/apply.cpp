#include "apply.h"
#include "replicate.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend.h"
#include "ldif_line.h"
#include "operation.h"
#include "srvplugapi.h"
#include "srvplugapi_host.h"
#include "utilcore_server.h"

namespace {

struct Attribute {
  int op = LDAP_MOD_ADD;
  std::string type;
  std::vector<std::string> values;
};

struct Change {
  std::string dn;
  std::string type = "add";
  std::vector<Attribute> attributes;  // add: the entry; modify: the modifications
  std::string new_rdn;
  int delete_old_rdn = 0;
  bool has_new_superior = false;  // modrdn/moddn with "newsuperior:" (empty: the root)
  std::string new_superior;
};

// An LDAPMod list over a change's attributes, binary values (LDAP_MOD_BVALUES: a value
// may hold zero bytes); lives as long as the change.
class ModList {
 public:
  explicit ModList(std::vector<Attribute>& attributes) {
    for (Attribute& a : attributes) {
      auto& bytes = bytes_.emplace_back();
      for (std::string& v : a.values) bytes.push_back(berval{v.size(), v.data()});
    }
    for (size_t i = 0; i < attributes.size(); ++i) {
      auto& values = values_.emplace_back();
      for (berval& b : bytes_[i]) values.push_back(&b);
      values.push_back(nullptr);
      mods_.push_back(LDAPMod{attributes[i].op | LDAP_MOD_BVALUES, attributes[i].type.data(), {nullptr}});
    }
    for (size_t i = 0; i < mods_.size(); ++i) {
      mods_[i].mod_bvalues = values_[i].data();
      pointers_.push_back(&mods_[i]);
    }
    pointers_.push_back(nullptr);
  }
  LDAPMod** get() { return pointers_.data(); }

 private:
  std::vector<std::vector<berval>> bytes_;
  std::vector<std::vector<berval*>> values_;
  std::vector<LDAPMod> mods_;
  std::vector<LDAPMod*> pointers_;
};

int op_code(const std::string& word) {
  if (strcasecmp(word.c_str(), "add") == 0) return LDAP_MOD_ADD;
  if (strcasecmp(word.c_str(), "delete") == 0) return LDAP_MOD_DELETE;
  if (strcasecmp(word.c_str(), "replace") == 0) return LDAP_MOD_REPLACE;
  return -1;
}

// One record's lines into a change; an error text, empty when it is good.
std::string parse_record(const std::vector<std::pair<std::string, std::string>>& lines, Change* c) {
  if (lines.empty() || strcasecmp(lines[0].first.c_str(), "dn") != 0) return "a record must begin with dn:";
  c->dn = lines[0].second;
  size_t i = 1;
  if (i < lines.size() && strcasecmp(lines[i].first.c_str(), "changetype") == 0) c->type = lines[i++].second;
  static const char* const kinds[] = {"add", "delete", "modify", "modrdn", "moddn"};
  bool known = false;
  for (const char* kind : kinds) known = known || strcasecmp(c->type.c_str(), kind) == 0;
  if (!known) return "unknown changetype " + c->type;
  for (; i < lines.size(); ++i) {
    const auto& [type, value] = lines[i];
    if (strcasecmp(c->type.c_str(), "modify") == 0) {
      if (type == "-") continue;
      const int op = op_code(type);
      if (op < 0) return "expected add:, delete: or replace: in a modify record";
      Attribute a{op, value, {}};
      while (i + 1 < lines.size() && lines[i + 1].first != "-") a.values.push_back(lines[++i].second);
      c->attributes.push_back(std::move(a));
    } else if (strcasecmp(c->type.c_str(), "modrdn") == 0 || strcasecmp(c->type.c_str(), "moddn") == 0) {
      if (strcasecmp(type.c_str(), "newrdn") == 0) c->new_rdn = value;
      else if (strcasecmp(type.c_str(), "deleteoldrdn") == 0) c->delete_old_rdn = value == "1";
      else if (strcasecmp(type.c_str(), "newsuperior") == 0) {
        c->has_new_superior = true;
        c->new_superior = value;
      } else return "unexpected " + type + " in a modrdn record";
    } else if (strcasecmp(c->type.c_str(), "add") == 0) {
      Attribute* found = nullptr;
      for (Attribute& a : c->attributes)
        if (strcasecmp(a.type.c_str(), type.c_str()) == 0) found = &a;
      if (found == nullptr) found = &c->attributes.emplace_back(Attribute{LDAP_MOD_ADD, type, {}});
      found->values.push_back(value);
    } else if (strcasecmp(c->type.c_str(), "delete") == 0) {
      return "a delete record has no further lines";
    } else {
      return "unknown changetype " + c->type;
    }
  }
  return {};
}

std::string normalised(const std::string& dn) {
  std::string ndn = dn;
  dn_normalize_case(ndn.data());
  return ndn.c_str();
}

// Why a move of the entry under its new superior cannot be made (the store keeps each back
// end's entries apart, and the entries below cn=localhost apart from the rest), with the
// result it is refused with; "" when it can.
std::string refused_move(const Change& c, Backend* be, int* rc) {
  const std::string superior = normalised(c.new_superior);
  const std::string ndn = normalised(c.dn);
  if (superior == ndn || (superior.size() > ndn.size() && superior[superior.size() - ndn.size() - 1] == ',' &&
                          superior.compare(superior.size() - ndn.size(), ndn.size(), ndn) == 0)) {
    *rc = 53;
    return "the new superior " + c.new_superior + " is the entry itself or lies below it";
  }
  Backend* target = superior.empty() ? nullptr : backend_for_dn(superior.c_str());
  if (target != be) {
    *rc = 71;
    return "the new superior \"" + c.new_superior + "\" lies " +
           (target == nullptr ? "in no back end" : "in another back end");
  }
  const std::string new_dn = c.new_rdn + "," + c.new_superior;
  if (is_local_entry(c.dn.c_str()) != is_local_entry(new_dn.c_str())) {
    *rc = 53;
    return "the entries below cn=localhost are kept apart: an entry moves neither into nor out of them";
  }
  return {};
}

// Why the store refused a change of a kept entry, by its answer.
std::string store_refusal(int rc) {
  switch (rc) {
    case 16:
      return "the entry has no such value";
    case 20:
      return "the entry holds that value already";
    case 32:
      return "the store holds no such entry";
    case 66:
      return "the store keeps entries below it and moves no subtree";
    case 68:
      return "the store holds an entry of that DN";
    default:
      return "the store answered " + std::to_string(rc);
  }
}

int run_hook(Change& c, Backend* be, Operation* operation, Slapi_Connection* connection) {
  ReplInfo* ri = be->be_repl;
  const char* dn = c.dn.c_str();
  ModList mods(c.attributes);
  const std::string& t = c.type;
  const bool rename = strcasecmp(t.c_str(), "modrdn") == 0 || strcasecmp(t.c_str(), "moddn") == 0;
  const char* new_superior = rename && c.has_new_superior ? c.new_superior.c_str() : nullptr;
  if (new_superior != nullptr) {
    int rc = 0;
    if (const std::string why = refused_move(c, be, &rc); !why.empty()) {
      std::fprintf(stderr, "serverhost: the move of %s is refused: %s\n", dn, why.c_str());
      return rc;
    }
    slapi_pblock_set(operation->o_pblock, SLAPI_MODRDN_NEWSUPERIOR, const_cast<char*>(new_superior));
  }
  if (const int rc = keep_local_entry(be, t.c_str(), dn, mods.get(), c.new_rdn.c_str(), c.delete_old_rdn,
                                      new_superior);
      rc != 0) {
    const char* what = new_superior != nullptr ? "move" : rename ? "rename" : t.c_str();
    std::fprintf(stderr, "serverhost: the %s of %s is refused: %s\n", what, dn, store_refusal(rc).c_str());
    return rc;
  }
  if (strcasecmp(t.c_str(), "add") == 0) return ri->ri_add_hook(be, connection, operation, dn, mods.get());
  if (strcasecmp(t.c_str(), "delete") == 0) return ri->ri_delete_hook(be, connection, operation, dn, nullptr);
  if (strcasecmp(t.c_str(), "modify") == 0)
    return ri->ri_modify_hook(be, connection, operation, dn, mods.get(), nullptr);
  return ri->ri_modrdn_hook(be, connection, operation, dn, c.new_rdn.c_str(), c.delete_old_rdn, nullptr);
}

// Applies one change: the hook's result (32 when no back end holds the DN).
int apply_one(Change& c, const std::string& bind_dn) {
  std::string ndn = c.dn;
  dn_normalize_case(ndn.data());
  Backend* be = backend_for_dn(ndn.c_str());
  if (be == nullptr) {
    std::printf("apply %s %s backend=- rc=32\n", c.type.c_str(), c.dn.c_str());
    return 32;
  }
  int index = 1;
  for (Backend* b = g_backends; b != nullptr && b != be; b = b->be_next) ++index;
  std::string bound = bind_dn;
  Operation operation{};
  operation.o_bound_dn = bound.data();
  // The operation's own block, as the server gives each operation one (the change-log
  // plug-in reads it; a move's new superior rides in it), and its DN for the add
  // change-log entry.
  std::unique_ptr<Slapi_PBlock, decltype(&slapi_pblock_destroy)> block(slapi_pblock_new(),
                                                                       slapi_pblock_destroy);
  operation.o_pblock = block.get();
  slapi_host_set_change_dn(c.dn.c_str());
  char id_text[] = "serverhost";
  Slapi_Connection connection{};
  connection.c_id_text = id_text;
  connection.c_number = 1;
  set_current_backend(be);
  const int rc = run_hook(c, be, &operation, &connection);
  slapi_host_set_change_dn(nullptr);
  std::printf("apply %s %s backend=%d rc=%d\n", c.type.c_str(), c.dn.c_str(), index, rc);
  return rc;
}

}  // namespace

int apply_changes(const std::string& file, const std::string& bind_dn) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "serverhost: cannot read %s\n", file.c_str());
    return 1;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  char* cursor = text.data();
  int record_start = 1;
  int applied = 0;
  int refused = 0;
  // Says how many changes were refused; the exit status.
  const auto result = [&](int status) {
    if (refused > 0)
      std::fprintf(stderr, "serverhost: %d of %d %s refused\n", refused, applied,
                   applied == 1 ? "change was" : "changes were");
    return status != 0 ? status : refused > 0 ? kApplyRefused : 0;
  };
  while (cursor != nullptr && *cursor != '\0') {
    std::vector<std::pair<std::string, std::string>> lines;
    const int line_number = record_start;
    while (char* line = next_ldif_line(&cursor)) {
      ++record_start;
      if (line[0] == '#' || std::strncmp(line, "version:", 8) == 0) continue;
      if (std::strcmp(line, "-") == 0) {
        lines.emplace_back("-", "");
        continue;
      }
      char* type = nullptr;
      char* value = nullptr;
      int length = 0;
      const int rc = parse_line(line, &type, &value, &length, LDIF_SKIP_BLANKS, nullptr);
      if (rc == LDIF_LINE_BAD) {
        std::fprintf(stderr, "serverhost: %s: the record at line %d has a line without \":\"\n",
                     file.c_str(), line_number);
        return result(1);
      }
      lines.emplace_back(type, rc == LDIF_LINE_EMPTY_VALUE ? std::string() : std::string(value, static_cast<size_t>(length)));
    }
    // At an empty line the reader stops without moving: step over it.
    if (cursor != nullptr && *cursor == '\n') {
      ++cursor;
      ++record_start;
    }
    if (lines.empty()) continue;
    Change change;
    if (const std::string error = parse_record(lines, &change); !error.empty()) {
      std::fprintf(stderr, "serverhost: %s: the record at line %d: %s\n", file.c_str(), line_number,
                   error.c_str());
      return result(1);
    }
    ++applied;
    if (apply_one(change, bind_dn) != 0) ++refused;
  }
  return result(0);
}
