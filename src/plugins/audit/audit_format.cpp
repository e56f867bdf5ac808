/*
 * Turns audit events into log text; writing it to the log is left to the caller. For an operation,
 * lda_audit_record_text first applies the switches and has append_body build the body in a string
 * of its own, then puts header, controls and body together in the caller's string. The text
 * helpers append to that string and report lack of memory by throwing, which the two record
 * functions turn into a result code. lda_audit_time_text has no such catch and can throw to its
 * caller. The only state kept between calls is its per-thread cache of the last second converted.
 */
#include "audit_format.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string_view>

#include "dirclient_codes.h"
#include "ldtr.h"
#include "utilcore.h"

namespace {

// A field on its line: line breaks become \0D and \0A, so no value starts a record line.
void append_field(std::string* out, const char* text) {
  // Null counts as an empty value, so a caller that has already written a label still gets a
  // complete line, such as "base: ".
  if (text == nullptr) return;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\r')
      out->append("\\0D");
    else if (*p == '\n')
      out->append("\\0A");
    else
      out->push_back(*p);
  }
}

// Whether a line of an attribute text begins a "type: value" pair: an attribute
// description (a name or numeric OID, options after ";") and then ":".
bool begins_pair(std::string_view line) {
  // For "cn;lang-en: x" the scan stops at index 10, on the colon, and the line is a pair. "Smith"
  // runs to its end and ": x" stops at 0, so neither is. The cast matters because isalnum is
  // undefined for a negative char.
  std::size_t i = 0;
  while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) != 0 ||
                             line[i] == '-' || line[i] == '.' || line[i] == ';'))
    ++i;
  return i > 0 && i < line.size() && line[i] == ':';
}

// An attribute text: "type: value" pairs separated by line breaks. The value of a
// password attribute (its type resolved by the schema: name, other name, OID, options) is
// hidden whole: a line that does not begin a pair continues the value before it, and
// goes with it.
void append_attributes(std::string* out, const char* text) {
  if (text == nullptr) return;
  std::string_view rest(text);
  bool first = true;
  // Stays set from one line to the next, so the later lines of a hidden value are dropped as well.
  // With userPassword a password attribute, "userPassword: a", "bc", "cn: x" comes out as
  // "userPassword: xxxx\0Acn: x".
  bool secret = false;
  while (true) {
    const size_t end = rest.find('\n');
    const std::string_view piece = rest.substr(0, end);
    const bool pair = begins_pair(piece);
    if (pair) {
      const size_t colon = piece.find(':');
      const std::string type(piece.substr(0, colon));
      secret = attr_is_password(type.c_str()) != 0;
      if (!first) out->append("\\0A");
      if (secret) {
        append_field(out, type.c_str());
        // The second colon, which in LDIF marks a base64 value, is kept. The fixed xxxx does not
        // show how long the value was.
        out->append(piece.substr(colon + 1).starts_with(':') ? ":: xxxx" : ": xxxx");
      } else {
        append_field(out, std::string(piece).c_str());
      }
    } else if (!secret) {
      if (!first) out->append("\\0A");
      append_field(out, std::string(piece).c_str());
    }
    first = false;
    // Tested after the piece is handled, so the last line, which has no break behind it, is still
    // written. A text that ends in a break yields one more, empty piece: "cn: x" and a break
    // become "cn: x\0A".
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

// A DN or RDN whose attribute values of a password type ("cn=c+userPassword=s,o=x") are
// hidden as xxxx; the rest as it stands.
std::string masked_dn(const char* dn) {
  std::string out;
  if (dn == nullptr) return out;
  // Becomes npos once the type has been read, which marks the scan as inside a value. A further
  // "=" there is then copied like any other character.
  std::size_t type_start = 0;  // where the current AVA's type begins in out
  bool secret = false;
  for (const char* p = dn; *p != '\0'; ++p) {
    // Only an unescaped separator gets here, because the branches below consume a backslash
    // together with the character after it. It ends the hiding and starts the next type.
    if (*p == ',' || *p == '+') {
      secret = false;
      out.push_back(*p);
      type_start = out.size();
    } else if (secret) {
      // Steps over the escaped character too; otherwise the comma of "\," would end the hiding and
      // the rest of the value would be copied.
      if (*p == '\\' && p[1] != '\0') ++p;
    } else if (*p == '=' && type_start != std::string::npos) {
      // Spaces are trimmed from a copy used for the schema lookup, while out keeps them as they
      // were given.
      std::string type = out.substr(type_start);
      while (!type.empty() && type.front() == ' ') type.erase(0, 1);
      while (!type.empty() && type.back() == ' ') type.pop_back();
      out.push_back('=');
      type_start = std::string::npos;
      if (attr_is_password(type.c_str()) != 0) {
        secret = true;
        out.append("xxxx");
      }
    } else {
      if (*p == '\\' && p[1] != '\0') out.push_back(*p++);
      out.push_back(*p);
    }
  }
  return out;
}

void line(std::string* out, const char* label, const char* value) {
  out->append(label);
  out->append(": ");
  append_field(out, value);
  out->push_back('\n');
}

// Codes count from 1, so pick(2, {"add", "delete", "replace"}) is "delete", while 0 and 4 give
// "unknown". The result outlives the list because the callers pass string literals; a pointer to a
// temporary string would dangle.
const char* pick(int code, std::initializer_list<const char*> names) {
  if (code < 1 || static_cast<size_t>(code) > names.size()) return "unknown";
  return names.begin()[code - 1];
}

const char* scope_name(int scope) {
  return pick(scope, {"baseObject", "singleLevel", "wholeSubtree"});
}

const char* flag_name(unsigned char flag) {
  return flag == 0 ? "false" : flag == 1 ? "true" : flag == 2 ? "unknown" : "unknown";
}

// In a finished record this is not "unknown": append_body has by then refused the operations and
// extended codes that have no name here.
const char* operation_name(const AuditRecord* r) {
  if (r->operation == 8) {
    if (r->extendedCode == 1) return "event notification: registration";
    if (r->extendedCode == 2) return "event notification: unregister";
    return "unknown";
  }
  return pick(r->operation,
              {"Bind", "Unbind", "Search", "Add", "Modify", "Delete", "ModifyDN", "Extended_OP"});
}

void append_header(std::string* out, const AuditRecord* r) {
  out->append(lda_audit_time_text(r->time, r->milliseconds));
  out->append("--V");
  // The number printed is one above the stored one: version 1 gives V2 and 2 gives V3.
  out->append(r->version == 1 ? "2" : r->version == 2 ? "3" : "?");
  out->push_back(' ');
  if (r->ssl == 1) out->append("SSL ");
  if (r->authKind == 1) out->append("anonymous ");
  if (r->authKind == 2) out->append("unauthenticated ");
  if (r->authKind == 0) out->append("?");
  out->append(operation_name(r));
  out->append("--bindDN: ");
  append_field(out, r->bindDN);
  out->append("--client: ");
  append_field(out, r->clientAddress);
  out->append(":" + std::to_string(r->clientPort));
  out->append("--connectionID: " + std::to_string(r->connectionId));
  out->append("--received: ");
  out->append(lda_audit_time_text(r->receivedTime, r->receivedMilliseconds));
  // Written whether or not a transaction follows, so the optional transactionID brings its own
  // closing "--" and the result text comes after exactly one separator.
  out->append("--");
  if (r->transactionId != nullptr) {
    out->append("transactionID: ");
    append_field(out, r->transactionId);
    out->append("--");
  }
  out->append(dirclient_err2string(r->result));
  out->push_back('\n');
}

void append_controls(std::string* out, AuditControl** controls) {
  // The array ends at a null pointer, and a null array counts as empty.
  for (AuditControl** c = controls; c != nullptr && *c != nullptr; ++c) {
    line(out, "controlType", (*c)->oid != nullptr ? (*c)->oid : "");
    line(out, "criticality", (*c)->criticality == 0   ? "false"
                             : (*c)->criticality == 1 ? "true"
                                                      : "unknown");
  }
}

void append_bind(std::string* out, const AuditBind* b) {
  line(out, "name", b->name);
  line(out, "authenticationChoice", pick(b->method, {"simple", "krbv42LDAP", "krbv42DSA", "sasl"}));
  if (b->mechanism != nullptr) line(out, "authenticationMechanism", b->mechanism);
}

void append_search(std::string* out, const AuditSearch* s) {
  line(out, "base", s->base);
  line(out, "scope", scope_name(s->scope));
  line(out, "derefAliases", pick(s->derefAliases, {"neverDerefAliases", "derefInSearching",
                                                   "derefFindingBaseObj", "derefAlways"}));
  line(out, "typesOnly", flag_name(s->typesOnly));
  // An assertion's value on a password attribute is as secret as the attribute's values.
  std::unique_ptr<char, decltype(&std::free)> filter(filter_text_masked(s->filter, "xxxx"),
                                                     &std::free);
  // A null text for a filter that exists is taken as lack of memory, and lda_audit_record_text
  // returns -99. Without a filter, a null text just leaves the "filter: " line empty.
  if (s->filter != nullptr && filter == nullptr) throw std::bad_alloc();
  line(out, "filter", filter.get());
  if (s->attributes != nullptr) line(out, "attributes", s->attributes);
}

void append_add(std::string* out, const AuditAdd* a) {
  line(out, "entry", a->dn);
  out->append("attributes: ");
  append_attributes(out, a->attributes);
  // append_attributes joins its pairs with \0A and writes no real line break, so the line is ended
  // here.
  out->push_back('\n');
}

void append_modify(std::string* out, const AuditModify* m) {
  line(out, "object", m->dn);
  // Each modification becomes one line: operation 3 with a password attribute reads "replace:
  // userPassword: xxxx".
  for (AuditModification** p = m->modifications; p != nullptr && *p != nullptr; ++p) {
    out->append(pick((*p)->operation, {"add", "delete", "replace"}));
    out->append(": ");
    append_attributes(out, (*p)->text);
    out->push_back('\n');
  }
}

void append_modify_dn(std::string* out, const AuditModifyDN* m) {
  // masked_dn turns null into an empty string, so the line is written even without a DN. The
  // temporary string lives until line() returns, which keeps c_str() valid.
  line(out, "entry", masked_dn(m->dn).c_str());
  line(out, "newrdn", masked_dn(m->newRDN).c_str());
  line(out, "deleteoldrdn", flag_name(m->deleteOldRDN));
  if (m->newSuperior != nullptr) line(out, "newSuperior", m->newSuperior);
}

// The operation's body: 1 built, 0 switch off, -98 invalid code.
int append_body(std::string* out, const AuditConfig* c, const AuditRecord* r) {
  // The body carries no type of its own: r->operation alone picks the cast, so whoever fills the
  // record must keep the two in step. A null body still counts as built and leaves a record of
  // header and controls.
  const void* body = r->body;
  // Only the value 1 switches an operation on; other nonzero values count as off.
  auto on = [](unsigned char flag) { return flag == 1; };
  switch (r->operation) {
    case 1:
      if (!on(c->bind)) return 0;
      if (body != nullptr) append_bind(out, static_cast<const AuditBind*>(body));
      return 1;
    case 2:
      return on(c->unbind) ? 1 : 0;
    case 3:
      if (!on(c->search)) return 0;
      if (body != nullptr) append_search(out, static_cast<const AuditSearch*>(body));
      return 1;
    case 4:
      if (!on(c->add)) return 0;
      if (body != nullptr) append_add(out, static_cast<const AuditAdd*>(body));
      return 1;
    case 5:
      if (!on(c->modify)) return 0;
      if (body != nullptr) append_modify(out, static_cast<const AuditModify*>(body));
      return 1;
    case 6:
      if (!on(c->del)) return 0;
      if (body != nullptr) line(out, "entry", static_cast<const AuditDelete*>(body)->dn);
      return 1;
    case 7:
      if (!on(c->modifyDN)) return 0;
      if (body != nullptr) append_modify_dn(out, static_cast<const AuditModifyDN*>(body));
      return 1;
    case 8:
      // The switch is tested before the extended code, so with it off an invalid code gives 0 and
      // not -98.
      if (!on(c->extOpEvent)) return 0;
      if (r->extendedCode == 1) {
        if (body != nullptr) {
          const auto* e = static_cast<const AuditEventRegistration*>(body);
          line(out, "eventID", pick(e->eventId, {"LDAP_change"}));
          line(out, "base", e->base);
          line(out, "scope", scope_name(e->scope));
          line(out, "type", e->type);
        }
        return 1;
      }
      if (r->extendedCode == 2) {
        if (body != nullptr) line(out, "ID", static_cast<const AuditEventUnregistration*>(body)->id);
        return 1;
      }
      LDTR_DEBUG(LDTR_LEVEL_ERROR,
                 "Invalid extended operation code received (extended operation = %d)!\n",
                 r->extendedCode);
      return -98;
    default:
      LDTR_DEBUG(LDTR_LEVEL_ERROR, "Invalid audit operation data received (operation = %d)!\n",
                 r->operation);
      return -98;
  }
}

}  // namespace

std::string lda_audit_time_text(long t, int ms) {
  // What changes once a second at most is kept by each thread: the records of a busy
  // server mostly fall in the second of the one before, and converting to local time
  // takes the C library's time-zone lock, which every writing thread would queue for.
  struct Second {
    // A start value no real time has, so a thread's first call does the conversion.
    long t = LONG_MIN;
    char stamp[25] = "";
    char zone[24] = "";
  };
  thread_local Second second;
  if (second.t != t) {
    const time_t when = static_cast<time_t>(t);
    struct tm local {};
    struct tm utc {};
    localtime_r(&when, &local);
    gmtime_r(&when, &utc);
    utc.tm_isdst = 0;  // the UTC fields read as local standard time
    // Five hours west of UTC, 13:05:09 UTC read as local standard time is 18:05:09 UTC, so the
    // difference is -18000 seconds, or "-05:00". In summer the offset stays the standard one and
    // "DST" is added.
    const long offset = static_cast<long>(difftime(when, mktime(&utc)));
    // On failure strftime leaves the buffer's contents unspecified, so it is emptied.
    if (strftime(second.stamp, sizeof second.stamp, "%Y-%m-%d-%H:%M:%S.", &local) == 0)
      second.stamp[0] = '\0';
    // The sign is printed apart, so the divisions work on a positive number: 19800 seconds give 5
    // hours and 1800 / 60 = 30 minutes, "+05:30".
    const long magnitude = offset < 0 ? -offset : offset;
    std::snprintf(second.zone, sizeof second.zone, "%s%02i:%02i%s", offset >= 0 ? "+" : "-",
                  static_cast<int>(magnitude / 3600), static_cast<int>((magnitude % 3600) / 60),
                  local.tm_isdst > 0 ? "DST" : "");
    second.t = t;
  }
  std::string text(second.stamp);
  // 42 gives the digits 0, 4 and 2. The array has no terminating null, hence the append with a
  // length. Values outside the range go through snprintf, so 1000 is printed as "1000".
  if (ms >= 0 && ms <= 999) {
    const char millis[3] = {static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                            static_cast<char>('0' + ms % 10)};
    text.append(millis, 3);
  } else {
    char millis[16];
    std::snprintf(millis, sizeof millis, "%03d", ms);
    text += millis;
  }
  text += second.zone;
  return text;
}

bool lda_audit_text_line(const AuditTextRecord* record, std::string* out) try {
  out->assign(lda_audit_time_text(record->time, record->milliseconds));
  out->append("--");
  if (record->text == nullptr) return true;
  std::string text = record->text;
  // The final break is taken off before append_field, which would escape it, and put back
  // afterwards. Text without one gets none added.
  const bool line_end = text.ends_with('\n');
  if (line_end) text.pop_back();
  append_field(out, text.c_str());
  if (line_end) out->push_back('\n');
  return true;
} catch (const std::bad_alloc&) {
  return false;
}

int lda_audit_record_text(const AuditConfig* config, const AuditRecord* record,
                          std::string* out) try {
  if (config->auditOn != 1) return -97;
  // With failedOnly set, a result of 14 is passed over just like 0.
  if (config->failedOnly == 1 && (record->result == 0 || record->result == 14)) return -97;
  std::string body;
  const int built = append_body(&body, config, record);
  // Up to here *out is untouched, so the results -97, 0 and -98 leave the caller's string as it
  // was. After -99 it may hold part of a record.
  if (built != 1) return built;
  out->clear();
  out->reserve(body.size() + 512);  // the header and controls, as a rule
  append_header(out, record);
  if (record->controls != nullptr) append_controls(out, record->controls);
  out->append(body);
  return 1;
} catch (const std::bad_alloc&) {
  return -99;
}
