#include "apply.h"
#include "replicate.h"

#include <strings.h>

#include <cctype>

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
#include "schema_check.h"
#include "store_attr_info.h"
#include "utilcore_entry.h"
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
  if (strcasecmp(word.c_str(), "increment") == 0) return LDAP_MOD_INCREMENT;
  return -1;
}

// A logical line of a record: continuations joined, its line end (a CR before the line
// feed included) taken off; number is the physical line it begins on.
struct Line {
  int number = 0;
  std::string text;
};

// One record's logical lines (comments left out) and the physical line it begins on.
struct Record {
  int first_line = 0;
  std::vector<Line> lines;
};

// The records of an LDIF file as ldapmodify reads them: a line ends at a line feed, a CR
// before it being part of the line end; a line that begins with one space continues the
// line before it (the space is dropped); an empty line ends a record; a line that begins
// with "#" is a comment, its continuations too.
class RecordReader {
 public:
  explicit RecordReader(std::string text) : text_(std::move(text)) {}

  // The next record, false at the end of the file. A continuation with no line before it
  // in its record is *error (naming its line), and the record is returned as read so far.
  bool next(Record* record, std::string* error) {
    *record = Record{};
    bool comment = false;
    while (position_ < text_.size()) {
      const size_t feed = text_.find('\n', position_);
      const size_t end = feed == std::string::npos ? text_.size() : feed;
      std::string line = text_.substr(position_, end - position_);
      position_ = feed == std::string::npos ? text_.size() : feed + 1;
      ++line_number_;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) {
        if (!record->lines.empty()) return true;
        comment = false;
        continue;
      }
      if (line[0] == ' ') {
        if (comment) continue;
        if (record->lines.empty()) {
          if (error->empty())
            *error = "line " + std::to_string(line_number_) + ": a continued line with no line before it";
          continue;
        }
        record->lines.back().text.append(line, 1, std::string::npos);
        continue;
      }
      comment = line[0] == '#';
      if (comment) continue;
      if (record->lines.empty()) record->first_line = line_number_;
      record->lines.push_back(Line{line_number_, std::move(line)});
    }
    return !record->lines.empty();
  }

 private:
  std::string text_;
  size_t position_ = 0;
  int line_number_ = 0;
};

// A line's type and value (base64 decoded); false when it has no ":" or a bad base64
// value.
bool split_line(const Line& line, std::string* type, std::string* value) {
  std::string copy = line.text;
  char* t = nullptr;
  char* v = nullptr;
  int length = 0;
  const int rc = parse_line(copy.data(), &t, &v, &length, LDIF_SKIP_BLANKS, nullptr);
  if (rc == LDIF_LINE_BAD) return false;
  *type = t;
  *value = rc == LDIF_LINE_EMPTY_VALUE ? std::string() : std::string(v, static_cast<size_t>(length));
  return true;
}

// The server sends every change to the replicas with this control: a change that asks
// for it critically is served.
constexpr const char* kManageDsaIt = "2.16.840.1.113730.3.4.2";

// A control line's value (RFC 2849: OID, then optionally "true" or "false", then
// optionally the control's value): "" when the control may be ignored or is one
// serverhost implements; else why the change is refused. A malformed line sets *bad.
std::string control_refusal(const std::string& value, bool* bad) {
  size_t i = 0;
  while (i < value.size() && value[i] == ' ') ++i;
  const size_t oid_start = i;
  while (i < value.size() && (std::isdigit(static_cast<unsigned char>(value[i])) != 0 || value[i] == '.')) ++i;
  const std::string oid = value.substr(oid_start, i - oid_start);
  if (oid.empty() || oid.front() == '.' || oid.back() == '.' || oid.find("..") != std::string::npos ||
      (i < value.size() && value[i] != ' ' && value[i] != ':')) {
    *bad = true;
    return {};
  }
  while (i < value.size() && value[i] == ' ') ++i;
  bool critical = false;
  if (value.compare(i, 4, "true") == 0) {
    critical = true;
    i += 4;
  } else if (value.compare(i, 5, "false") == 0) {
    i += 5;
  }
  while (i < value.size() && value[i] == ' ') ++i;
  if (i < value.size() && value[i] != ':') {
    *bad = true;
    return {};
  }
  if (!critical || oid == kManageDsaIt) return {};
  return "the critical control " + oid + " is not one serverhost implements";
}

// One record into a change; an error text naming the offending line, empty when it is
// good. A critical control serverhost does not implement leaves *refusal saying so.
std::string parse_record(const Record& record, Change* c, std::string* refusal) {
  const auto at = [](const Line& line, const std::string& what) {
    return "line " + std::to_string(line.number) + ": " + what;
  };
  std::vector<std::pair<std::string, std::string>> fields;
  for (const Line& line : record.lines) {
    std::string type;
    std::string value;
    if (line.text == "-") {
      fields.emplace_back("-", "");
      continue;
    }
    if (!split_line(line, &type, &value)) return at(line, "a line without \":\" or with a bad base64 value");
    fields.emplace_back(std::move(type), std::move(value));
  }
  const std::vector<Line>& lines = record.lines;
  if (strcasecmp(fields[0].first.c_str(), "dn") != 0) return at(lines[0], "a record must begin with dn:");
  c->dn = fields[0].second;
  size_t i = 1;
  for (; i < fields.size() && strcasecmp(fields[i].first.c_str(), "control") == 0; ++i) {
    bool bad = false;
    std::string why = control_refusal(fields[i].second, &bad);
    if (bad) return at(lines[i], "the control line does not name an OID, then true or false");
    if (refusal->empty()) *refusal = std::move(why);
  }
  if (i < fields.size() && strcasecmp(fields[i].first.c_str(), "changetype") == 0) c->type = fields[i++].second;
  static const char* const kinds[] = {"add", "delete", "modify", "modrdn", "moddn"};
  bool known = false;
  for (const char* kind : kinds) known = known || strcasecmp(c->type.c_str(), kind) == 0;
  if (!known) return at(lines[i > 1 ? i - 1 : 0], "unknown changetype " + c->type);
  for (; i < fields.size(); ++i) {
    const auto& [type, value] = fields[i];
    if (strcasecmp(type.c_str(), "control") == 0 || strcasecmp(type.c_str(), "changetype") == 0)
      return at(lines[i], type + ": stands after the record's changetype or its changes");
    if (strcasecmp(c->type.c_str(), "modify") == 0) {
      if (type == "-") continue;
      const int op = op_code(type);
      if (op < 0) return at(lines[i], "expected add:, delete:, replace: or increment: in a modify record");
      Attribute a{op, value, {}};
      for (; i + 1 < fields.size() && fields[i + 1].first != "-"; ++i) {
        if (strcasecmp(fields[i + 1].first.c_str(), value.c_str()) != 0)
          return at(lines[i + 1], "the value of " + fields[i + 1].first + " stands in the block of " + value);
        a.values.push_back(fields[i + 1].second);
      }
      if (op == LDAP_MOD_INCREMENT && a.values.size() != 1)
        return at(lines[i], "an increment: block takes one value");
      c->attributes.push_back(std::move(a));
    } else if (strcasecmp(c->type.c_str(), "modrdn") == 0 || strcasecmp(c->type.c_str(), "moddn") == 0) {
      if (strcasecmp(type.c_str(), "newrdn") == 0) c->new_rdn = value;
      else if (strcasecmp(type.c_str(), "deleteoldrdn") == 0) c->delete_old_rdn = value == "1";
      else if (strcasecmp(type.c_str(), "newsuperior") == 0) {
        c->has_new_superior = true;
        c->new_superior = value;
      } else return at(lines[i], "unexpected " + type + " in a modrdn record");
    } else if (strcasecmp(c->type.c_str(), "add") == 0) {
      if (type == "-") return at(lines[i], "a \"-\" line in an add record");
      Attribute* found = nullptr;
      for (Attribute& a : c->attributes)
        if (strcasecmp(a.type.c_str(), type.c_str()) == 0) found = &a;
      if (found == nullptr) found = &c->attributes.emplace_back(Attribute{LDAP_MOD_ADD, type, {}});
      found->values.push_back(value);
    } else {
      return at(lines[i], "a delete record has no further lines");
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

// Why a replica would refuse an attribute description: a type the home's schema does not
// define (17), or an option other than a language tag or "binary" (17); "" when none.
std::string description_refusal(const std::string& description) {
  const size_t semicolon = description.find(';');
  const std::string type = description.substr(0, semicolon);
  if (attr_get_info(type.c_str()) == nullptr) return "the attribute type " + type + " is not defined in the schema";
  for (size_t at = semicolon; at != std::string::npos;) {
    const size_t next = description.find(';', at + 1);
    const std::string option = description.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    if (strcasecmp(option.c_str(), "binary") != 0 && strncasecmp(option.c_str(), "lang-", 5) != 0)
      return "the option " + option + " of " + type + " is not defined in the schema";
    at = next;
  }
  return {};
}

// Why the home's schema refuses the change, as every replica would (17 for an undefined
// type or option, 65 for an added entry its object classes do not allow); "" when it does
// not. The entries below cn=localhost are the server's own and not checked.
std::string schema_refusal(const Change& c, int* rc) {
  if (is_local_entry(c.dn.c_str())) return {};
  const bool add = strcasecmp(c.type.c_str(), "add") == 0;
  if (!add && strcasecmp(c.type.c_str(), "modify") != 0) return {};
  for (const Attribute& a : c.attributes)
    if (std::string why = description_refusal(a.type); !why.empty()) {
      *rc = 17;
      return why;
    }
  if (!add) return {};
  std::unique_ptr<Entry, decltype(&entry_free)> entry(entry_alloc(), entry_free);
  if (entry == nullptr || entry_set_dn(entry.get(), c.dn.c_str()) != 0) return {};
  for (const Attribute& a : c.attributes) {
    std::vector<berval> values;
    for (const std::string& v : a.values) values.push_back(berval{v.size(), const_cast<char*>(v.data())});
    std::vector<berval*> pointers;
    for (berval& b : values) pointers.push_back(&b);
    pointers.push_back(nullptr);
    if (attr_merge(entry.get(), a.type.c_str(), pointers.data()) != 0) return {};
  }
  std::string why;
  if ((*rc = lda::massload::ldcf_api_schema_check(entry.get(), &why)) != 0) return why;
  return {};
}

// Applies one change (its record beginning at line): the hook's result (32 when no back
// end holds the DN; the schema's refusal).
int apply_one(Change& c, const std::string& bind_dn, int line) {
  std::string ndn = c.dn;
  dn_normalize_case(ndn.data());
  Backend* be = backend_for_dn(ndn.c_str());
  if (be == nullptr) {
    std::printf("apply %s %s backend=- rc=32\n", c.type.c_str(), c.dn.c_str());
    return 32;
  }
  int schema_rc = 0;
  if (const std::string why = schema_refusal(c, &schema_rc); !why.empty()) {
    std::fprintf(stderr, "serverhost: the %s of %s (line %d) is refused: %s\n", c.type.c_str(), c.dn.c_str(), line,
                 why.c_str());
    std::printf("apply %s %s backend=- rc=%d\n", c.type.c_str(), c.dn.c_str(), schema_rc);
    return schema_rc;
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
  RecordReader reader(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  int applied = 0;
  int refused = 0;
  // Says how many changes were refused; the exit status.
  const auto result = [&](int status) {
    if (refused > 0)
      std::fprintf(stderr, "serverhost: %d of %d %s refused\n", refused, applied,
                   applied == 1 ? "change was" : "changes were");
    return status != 0 ? status : refused > 0 ? kApplyRefused : 0;
  };
  Record record;
  std::string error;
  bool first = true;
  while (error.empty() && reader.next(&record, &error)) {
    // "version: 1" may open the file, alone or on the first record's first line.
    if (first && strncasecmp(record.lines[0].text.c_str(), "version:", 8) == 0) {
      record.lines.erase(record.lines.begin());
      if (record.lines.empty()) continue;
      record.first_line = record.lines[0].number;
    }
    first = false;
    if (!error.empty()) break;
    Change change;
    std::string refusal;
    if (error = parse_record(record, &change, &refusal); !error.empty()) break;
    ++applied;
    if (!refusal.empty()) {
      std::fprintf(stderr, "serverhost: the %s of %s (line %d) is refused: %s\n", change.type.c_str(),
                   change.dn.c_str(), record.first_line, refusal.c_str());
      std::printf("apply %s %s backend=- rc=12\n", change.type.c_str(), change.dn.c_str());
      ++refused;
      continue;
    }
    if (apply_one(change, bind_dn, record.first_line) != 0) ++refused;
  }
  if (error.empty()) return result(0);
  // The record in error and every record after it are not applied.
  int left = 1;
  for (Record rest; reader.next(&rest, &error);) ++left;
  std::fprintf(stderr, "serverhost: %s: %s\n", file.c_str(), error.c_str());
  std::fprintf(stderr, "serverhost: %d %s applied before it; %d %s not applied\n", applied,
               applied == 1 ? "record was" : "records were", left, left == 1 ? "record was" : "records were");
  return result(1);
}
