/*
 * Turns two kinds of text into the C records of slapi_audit.h: a spec string becomes an
 * AuditRecord with its body, and an LDIF entry becomes an AuditConfig. The spec is split into name
 * and value pairs, Builder stores each pair as it comes, and a last step links the arrays and the
 * body that suits the operation. The records hold raw pointers into the caller's output object, so
 * that object has to outlive them and stay in place. Both entry points stop at the first bad input
 * and may leave the output partly filled.
 */
#include "plughost_audit.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>
#include <vector>

namespace {

// Base 0 makes strtol take decimal, 0x hex and leading-zero octal: "0x10" is 16 and "010" is 8.
bool to_number(const std::string& text, long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  *value = std::strtol(text.c_str(), &end, 0);
  // strtol stops at the first character it cannot use, so "12a" leaves a rest and is refused.
  return *end == '\0';
}

// "SECONDS" or "SECONDS.MS".
bool to_time(const std::string& text, int32_t* seconds, int32_t* ms) {
  long s = 0, m = 0;
  const size_t dot = text.find('.');
  // Without a dot, find gives npos and substr takes the whole text: "90" is 90 seconds and 0 ms.
  if (!to_number(text.substr(0, dot), &s)) return false;
  if (dot != std::string::npos) {  // milliseconds are decimal: ".042" is 42
    const std::string digits = text.substr(dot + 1);
    char* end = nullptr;
    m = std::strtol(digits.c_str(), &end, 10);
    // "7.5" is 7 s and 5 ms, while "7." is refused. The outputs are still untouched here, so a bad
    // text leaves the caller's earlier time as it was.
    if (digits.empty() || *end != '\0') return false;
  }
  *seconds = static_cast<int32_t>(s);
  *ms = static_cast<int32_t>(m);
  return true;
}

// Characters go to the name until the first "=" and to the value after it: "a=b=c" gives a with
// "b=c", and "a" alone gives the same item as "a=".
std::vector<std::pair<std::string, std::string>> split_items(const std::string& spec) {
  std::vector<std::pair<std::string, std::string>> items;
  std::string name, value;
  bool in_value = false;
  auto finish = [&] {
    // Empty stretches, as from ";;" or a trailing ";", yield no item; "=x" does yield one, with an
    // empty name.
    if (!name.empty() || in_value) items.emplace_back(name, value);
    name.clear();
    value.clear();
    in_value = false;
  };
  for (size_t i = 0; i < spec.size(); ++i) {
    char c = spec[i];
    // An escaped character is appended directly and so skips the tests for ";" and "=" below. A
    // backslash at the very end has nothing to escape and is kept.
    if (c == '\\' && i + 1 < spec.size()) {
      const char next = spec[++i];
      c = next == 'n' ? '\n' : next == 'r' ? '\r' : next;
      (in_value ? value : name).push_back(c);
    } else if (c == ';') {
      finish();
    } else if (c == '=' && !in_value) {
      in_value = true;
    } else {
      (in_value ? value : name).push_back(c);
    }
  }
  finish();
  return items;
}

// The table order is the code: "search" at index 2 gives 3, as in AuditRecord.operation. A number
// passes through as given; -1 marks a text that is neither.
int operation_code(const std::string& name) {
  static const char* const names[] = {"bind",   "unbind", "search", "add",
                                      "modify", "delete", "modrdn", "extended"};
  for (int i = 0; i < 8; ++i)
    if (strcasecmp(names[i], name.c_str()) == 0) return i + 1;
  long number = 0;
  return to_number(name, &number) ? static_cast<int>(number) : -1;
}

// Fills one HostAuditOperation. finish has to follow the last item, because op and ext may stand
// anywhere in the spec and together decide the body.
class Builder {
 public:
  Builder(HostAuditOperation* out) : out_(out) {}

  // A std::list does not move its elements when it grows, so pointers handed out earlier stay
  // valid. A vector could move the strings, and short ones may keep their characters inside the
  // object.
  char* text(const std::string& value) {
    out_->texts.push_back(value);
    return out_->texts.back().data();
  }

  // One item; false with *error when it is bad.
  bool item(const std::string& name, const std::string& value, std::string* error) {
    AuditRecord& r = out_->record;
    long n = 0;
    // Tried for every item, but a failure matters only to fields stored through number or byte.
    const bool numeric = to_number(value, &n);
    const auto number = [&](int32_t* field) {
      if (!numeric) return fail(name, value, error);
      *field = static_cast<int32_t>(n);
      return true;
    };
    const auto byte = [&](unsigned char* field) {
      if (!numeric) return fail(name, value, error);
      *field = static_cast<unsigned char>(n);
      return true;
    };
    if (name == "op") {
      r.operation = operation_code(value);
      // fail returns false, so this form sets *error and gives the result in one step. Negative
      // numbers are refused too.
      return r.operation >= 0 || fail(name, value, error);
    }
    if (name == "time") return to_time(value, &r.time, &r.milliseconds) || fail(name, value, error);
    if (name == "received")
      return to_time(value, &r.receivedTime, &r.receivedMilliseconds) || fail(name, value, error);
    if (name == "version") return number(&r.version);
    if (name == "ssl") return number(&r.ssl);
    if (name == "auth") return number(&r.authKind);
    if (name == "conn") return number(&r.connectionId);
    if (name == "port") return number(&r.clientPort);
    if (name == "ext") return number(&r.extendedCode);
    if (name == "result") return number(&r.result);
    // The comma expression stores the pointer and yields true. An empty value gives an empty text,
    // not null.
    if (name == "client") return (r.clientAddress = text(value)), true;
    if (name == "binddn") return (r.bindDN = text(value)), true;
    if (name == "txn") return (r.transactionId = text(value)), true;
    if (name == "control") return control(value, error);
    if (name == "mod") return modification(value, error);
    if (name == "name") return (out_->bind.name = text(value)), true;
    if (name == "method") return number(&out_->bind.method);
    if (name == "mech") return (out_->bind.mechanism = text(value)), true;
    // The operation may not be known yet, so a field that several bodies share is stored in each
    // of them.
    if (name == "base")
      return (out_->search.base = out_->registration.base = text(value)), true;
    if (name == "scope") {
      if (!number(&out_->search.scope)) return false;
      out_->registration.scope = out_->search.scope;
      return true;
    }
    if (name == "deref") return number(&out_->search.derefAliases);
    if (name == "typesonly") return byte(&out_->search.typesOnly);
    if (name == "filter") return (out_->search.filter = text(value)), true;
    if (name == "attrs") return (out_->search.attributes = out_->add.attributes = text(value)), true;
    if (name == "dn") {
      char* dn = text(value);
      out_->add.dn = out_->modify.dn = out_->del.dn = out_->modify_dn.dn = dn;
      return true;
    }
    if (name == "newrdn") return (out_->modify_dn.newRDN = text(value)), true;
    if (name == "deleteoldrdn") return byte(&out_->modify_dn.deleteOldRDN);
    if (name == "newsuperior") return (out_->modify_dn.newSuperior = text(value)), true;
    if (name == "event") return number(&out_->registration.eventId);
    if (name == "type") return (out_->registration.type = text(value)), true;
    if (name == "id") return (out_->unregistration.id = text(value)), true;
    *error = "unknown field \"" + name + "\"";
    return false;
  }

  void finish() {
    AuditRecord& r = out_->record;
    // With no items the pointer stays null instead of naming an empty array.
    if (!out_->controls.empty()) r.controls = out_->control_array;
    if (!out_->modifications.empty()) out_->modify.modifications = out_->modification_array;
    switch (r.operation) {
      case 1: r.body = &out_->bind; break;
      case 3: r.body = &out_->search; break;
      case 4: r.body = &out_->add; break;
      case 5: r.body = &out_->modify; break;
      case 6: r.body = &out_->del; break;
      case 7: r.body = &out_->modify_dn; break;
      case 8:
        // A missing ext leaves 0, which selects the registration like every code but 2.
        r.body = r.extendedCode == 2 ? static_cast<void*>(&out_->unregistration)
                                     : static_cast<void*>(&out_->registration);
        break;
      // Covers unbind, a spec without op (0) and numbers above 8.
      default: r.body = nullptr;
    }
  }

 private:
  static bool fail(const std::string& name, const std::string& value, std::string* error) {
    *error = "bad value \"" + value + "\" for " + name;
    return false;
  }

  bool control(const std::string& value, std::string* error) {
    const size_t colon = value.rfind(':');
    long criticality = 0;
    // The array has 17 slots; stopping at 16 entries keeps the last one null as the terminator.
    if (colon == std::string::npos || !to_number(value.substr(colon + 1), &criticality) ||
        out_->controls.size() >= 16)
      return fail("control", value, error);
    AuditControl c{};
    // ":1" has no text before the colon, so oid stays null.
    if (colon > 0) c.oid = text(value.substr(0, colon));
    c.criticality = static_cast<int32_t>(criticality);
    out_->controls.push_back(c);
    out_->control_array[out_->controls.size() - 1] = &out_->controls.back();
    return true;
  }

  bool modification(const std::string& value, std::string* error) {
    // The first colon splits, so the text may hold more: "3:cn: x" is operation 3 with "cn: x".
    const size_t colon = value.find(':');
    long operation = 0;
    if (colon == std::string::npos || !to_number(value.substr(0, colon), &operation) ||
        out_->modifications.size() >= 16)
      return fail("mod", value, error);
    out_->modifications.push_back({static_cast<int32_t>(operation), text(value.substr(colon + 1))});
    out_->modification_array[out_->modifications.size() - 1] = &out_->modifications.back();
    return true;
  }

  HostAuditOperation* out_;
};

std::string trim(const std::string& text) {
  // "\r" is included so that files with CRLF line ends read the same.
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

bool lower_equal(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

}  // namespace

bool host_audit_operation(const std::string& spec, long now, int now_ms, HostAuditOperation* out,
                          std::string* error) {
  // Defaults go in before the items, so that any item can override them.
  out->record.time = out->record.receivedTime = static_cast<int32_t>(now);
  out->record.milliseconds = out->record.receivedMilliseconds = now_ms;
  out->record.version = 2;
  out->record.authKind = 3;
  Builder builder(out);
  bool received_given = false;
  for (const auto& [name, value] : split_items(spec)) {
    if (!builder.item(name, value, error)) return false;
    received_given = received_given || name == "received";
    // The received time follows time until it is given itself: "time=5" sets both to 5, and
    // "received=3;time=5" keeps 3 in either order.
    if (name == "time" && !received_given) {
      out->record.receivedTime = out->record.time;
      out->record.receivedMilliseconds = out->record.milliseconds;
    }
  }
  builder.finish();
  return true;
}

bool host_audit_settings(const std::string& file, HostAuditSettings* out, std::string* error) {
  std::ifstream in(file);
  if (!in) {
    *error = "cannot read " + file;
    return false;
  }
  // Maps each attribute to the byte offset of its switch. The store below writes one unsigned
  // char, so a field of another width does not fit this table.
  static const std::pair<const char*, size_t> switches[] = {
      {"zorvex-audit", offsetof(AuditConfig, auditOn)},
      {"zorvex-auditfailedoponly", offsetof(AuditConfig, failedOnly)},
      {"zorvex-auditbind", offsetof(AuditConfig, bind)},
      {"zorvex-auditunbind", offsetof(AuditConfig, unbind)},
      {"zorvex-auditsearch", offsetof(AuditConfig, search)},
      {"zorvex-auditadd", offsetof(AuditConfig, add)},
      {"zorvex-auditmodify", offsetof(AuditConfig, modify)},
      {"zorvex-auditdelete", offsetof(AuditConfig, del)},
      {"zorvex-auditmodifydn", offsetof(AuditConfig, modifyDN)},
      {"zorvex-auditextopevent", offsetof(AuditConfig, extOpEvent)}};
  std::string line;
  int number = 0;
  bool in_entry = false, found = false;
  while (std::getline(in, line)) {
    ++number;
    const std::string where = file + ":" + std::to_string(number);
    // A blank line ends an entry in LDIF. This test also ensures that line[0] below exists.
    if (trim(line).empty()) {
      in_entry = false;
      continue;
    }
    if (line[0] == '#') continue;
    const size_t colon = line.find(':');
    // Checked before in_entry, so a line without a colon fails the read even in another entry.
    if (colon == std::string::npos) {
      *error = where + ": not an LDIF line: " + line;
      return false;
    }
    const std::string type = trim(line.substr(0, colon));
    const std::string value = trim(line.substr(colon + 1));
    if (lower_equal(type, "dn")) {
      in_entry = lower_equal(value, "cn=audit,cn=localhost");
      // found stays set once the entry was seen, while in_entry changes with each dn line.
      found = found || in_entry;
      continue;
    }
    if (!in_entry) continue;
    if (lower_equal(type, "zorvex-auditlog")) {
      out->path = value;
      out->has_path = true;
      continue;
    }
    // A type that matches no switch is passed over without an error.
    for (const auto& [name, offset] : switches) {
      if (!lower_equal(type, name)) continue;
      if (!lower_equal(value, "TRUE") && !lower_equal(value, "FALSE")) {
        *error = where + ": " + type + " must be TRUE or FALSE, not \"" + value + "\"";
        return false;
      }
      reinterpret_cast<unsigned char*>(&out->config)[offset] = lower_equal(value, "TRUE") ? 1 : 0;
    }
  }
  if (!found) {
    *error = file + ": no entry cn=audit,cn=localhost";
    return false;
  }
  // Taken only after the last assignment to path, which could move its characters. An empty
  // zorvex-auditlog value gives an empty text; null means the attribute was absent.
  out->config.logPath = out->has_path ? out->path.data() : nullptr;
  return true;
}
