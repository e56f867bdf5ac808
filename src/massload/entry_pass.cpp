#include "entry_pass.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "ldif_line.h"
#include "store_acl_class.h"
#include "utilcore_server.h"

namespace lda::massload {
namespace {

constexpr int kNoMemory = 90;

// The entry being assembled.
struct OpenEntry {
  EntryPtr entry;
  std::string key;
  bool has_dn = false;
  bool local_host = false;
  int last_line = 0;

  bool open() const { return entry != nullptr; }
  void drop_dn() { has_dn = false; }
};

class Assembler {
 public:
  Assembler(InputText& text, const AttributeRules& rules, EntryPassCounts* counts)
      : text_(text), rules_(rules), counts_(counts) {}

  // value: the line's value, which the call may change.
  int line(char* type, std::string& value, int url, int base64, int number);
  void bad_line() {
    if (current_.open()) current_.drop_dn();
  }
  // The DN of the entry being assembled, as written; empty when there is none.
  std::string dn() const {
    return current_.open() && current_.has_dn && current_.entry->e_dn != nullptr
               ? current_.entry->e_dn
               : "";
  }
  // Hands on the open entry, if any: the consumer's result or 0. last: the end of the file.
  int finish(const EntryConsumer& consume, bool last = false);

 private:
  int prepare_value(const char* type, std::string* value, int url, int base64, int number);
  int start_entry(const std::string& dn, int number);
  int add_value(const char* type, const std::string& value, int number);

  InputText& text_;
  const AttributeRules& rules_;
  EntryPassCounts* counts_;
  OpenEntry current_;
};

bool applies(const std::function<bool(const char*)>& rule, const char* type, bool fallback) {
  return rule ? rule(type) : fallback;
}

// The URL and code-set steps of a value: 0, or 1 after the line's message.
int Assembler::prepare_value(const char* type, std::string* value, int url, int base64,
                             int number) {
  // A URL ends at its last non-blank character.
  if (url)
    while (!value->empty() && (value->back() == ' ' || value->back() == '\t')) value->pop_back();
  if (url && read_file_url(value, number) != 0) {
    std::fprintf(stderr, "Url processing failed at line %d\n", number);
    return 1;
  }
  if (!text_.declared.declared() || base64) return 0;
  bool keeps_bytes = applies(rules_.binary, type, false) && strcasecmp(type, "userpassword") != 0 &&
                     strcasecmp(type, "secretkey") != 0;
  if (keeps_bytes) return 0;
  if (text_.converter.local_to_utf8(number, value) != 0) {
    std::fprintf(stderr, "Codepage conversion failed at line %d\n", number);
    return 1;
  }
  return 0;
}

int Assembler::start_entry(const std::string& dn, int number) {
  if (current_.open()) {
    current_.drop_dn();
    return 0;
  }
  current_ = OpenEntry{};
  current_.entry.reset(entry_alloc());
  if (!current_.entry) return kNoMemory;
  DnNormalized* forms = dn_normalize_esc(dn.c_str());
  if (forms == nullptr) {
    std::fprintf(stderr, "strdup %s failed\n", dn.c_str());
    return kNoMemory;
  }
  int rc = 0;
  if (forms->rc != 0) {
    std::fprintf(stderr, "Invalid line %d detected\n", number);
    ++counts_->errors;
  } else if (is_local_host_dn(forms->dn_case)) {
    current_.local_host = true;
  } else {
    ++counts_->attempted;
    current_.key = forms->dn_case;
    rc = entry_set_dn(current_.entry.get(), forms->dn_light);
    current_.has_dn = rc == 0;
  }
  dn_normalized_free(forms);
  return rc;
}

int Assembler::add_value(const char* type, const std::string& value, int number) {
  if (!current_.open()) {
    std::fprintf(stderr, "attribute %s at line %d is not preceded by a dn\n", type, number);
    ++counts_->errors;
    return 0;
  }
  if (!applies(rules_.known, type, true) && strcasecmp(type, "inheritOnCreate") == 0) return 0;
  bool access_control =
      rules_.access_control ? rules_.access_control(type) : AttrToAclType(type) != ACL_TYPE_NONE;
  if (access_control) {
    counts_->acl_data = true;
    return 0;
  }
  berval one{static_cast<ber_len_t>(value.size()), const_cast<char*>(value.data())};
  berval* vals[] = {&one, nullptr};
  return attr_merge(current_.entry.get(), type, vals) == 0 ? 0 : kNoMemory;
}

int Assembler::line(char* type, std::string& value, int url, int base64, int number) {
  if (prepare_value(type, &value, url, base64, number) != 0) {
    ++counts_->errors;
    // The value is lost, so the entry must not be written without it.
    if (current_.open()) current_.drop_dn();
    return 0;
  }
  if (strcasecmp(type, "dn") == 0) {
    int rc = start_entry(value, number);
    current_.last_line = number;
    return rc;
  }
  if (current_.open()) current_.last_line = number;
  return add_value(type, value, number);
}

int Assembler::finish(const EntryConsumer& consume, bool last) {
  OpenEntry done = std::move(current_);
  current_ = OpenEntry{};
  if (!done.open() || !done.has_dn || done.local_host) return 0;
  AssembledEntry whole{std::move(done.entry), std::move(done.key), done.last_line, last};
  return consume(whole);
}

}  // namespace

int entry_pass(std::FILE* input, InputText& text, const AttributeRules& rules,
               const EntryConsumer& consume, EntryPassCounts* counts) {
  Assembler assembler(text, rules, counts);
  LdifHeader header;
  int number = -1;
  int read_error = 0;
  // One line's text and its value; both keep their storage from line to line.
  std::string buffer;
  std::string value_text;
  while (const char* logical = text.reader.read_ldif_line(input, &number, &read_error)) {
    if (logical[0] == '#') continue;
    if (std::strlen(logical) != text.reader.length()) {
      // A NUL byte would cut the value short: only a base64 value may carry one.
      const std::string dn = assembler.dn();
      std::fprintf(stderr,
                   "Line %d%s%s holds a NUL byte; a value with one must be given in base64.\n",
                   number, dn.empty() ? "" : " of the entry ", dn.c_str());
      ++counts->errors;
      assembler.bad_line();
      continue;
    }
    if (logical[0] == '\0') {
      int rc = assembler.finish(consume);
      if (rc != 0) return rc;
      continue;
    }
    buffer.assign(logical);
    char* type = nullptr;
    char* value = nullptr;
    int length = 0;
    int url = 0;
    int base64 = 0;
    // Every byte of a value counts, a trailing blank too (RFC 2849): only the line end goes.
    int parsed =
        parse_line(buffer.data(), &type, &value, &length, LDIF_SKIP_BLANKS, &url, &base64);
    if (parsed == LDIF_LINE_EMPTY_VALUE) continue;
    if (parsed < 0) {
      std::fprintf(stderr, "Invalid line %d detected\n", number);
      ++counts->errors;
      assembler.bad_line();
      continue;
    }
    HeaderStep step = ldif_header_step(header, text.declared, type, value);
    if (step == HeaderStep::kFailed) return 1;
    if (step == HeaderStep::kConsumed) continue;
    value_text.assign(value, static_cast<std::size_t>(length));
    int rc = assembler.line(type, value_text, url, base64, number);
    if (rc != 0) return rc;
  }
  if (read_error == kNoMemory) return kNoMemory;
  return assembler.finish(consume, true);
}

}  // namespace lda::massload
