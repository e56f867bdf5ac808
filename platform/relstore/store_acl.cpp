/*
 * Turns access-control and owner strings into structs in two stages: the value is cut into fields
 * at bare colons, then the fields are checked and converted by position. Both parsers share the
 * subject step, which takes the first two fields. Each fills a local result and hands it over only
 * after the last check, so the caller's struct is untouched when 21 is returned.
 */
#include "store_acl.h"

#include <strings.h>

#include <cstring>

namespace lda::store {

namespace {

// Splits at unescaped ":"; escapes stay in the parts.
std::vector<std::string> split_fields(const std::string& value) {
  // Starting with one empty part means "a:" gives two parts and an empty value gives one, so empty
  // fields count in the size checks.
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      parts.back() += value.substr(i, 2);
      ++i;
    } else if (value[i] == ':') {
      parts.emplace_back();
    } else {
      parts.back() += value[i];
    }
  }
  return parts;
}

int subject_type(const std::string& word) {
  if (strcasecmp(word.c_str(), "access-id") == 0) return 1;
  if (strcasecmp(word.c_str(), "group") == 0) return 2;
  if (strcasecmp(word.c_str(), "role") == 0) return 3;
  return 0;
}

std::string trim(const std::string& text) {
  std::size_t a = text.find_first_not_of(' ');
  std::size_t b = text.find_last_not_of(' ');
  return a == std::string::npos ? std::string() : text.substr(a, b - a + 1);
}

// The permission bits of letters from the allowed list (bit i for letter i); -1 for
// another letter.
int permission_bits(const std::string& letters, const char* allowed) {
  int bits = 0;
  for (char c : letters) {
    const char* at = std::strchr(allowed, c);
    // strchr also finds the terminating zero, so a zero byte among the letters has to be refused
    // separately.
    if (c == '\0' || at == nullptr) return -1;
    // With "rwsc" allowed, "rsc" gives 1 + 4 + 8 = 13; a repeated letter changes nothing.
    bits |= 1 << (at - allowed);
  }
  return bits;
}

int parse_subject(const std::vector<std::string>& parts, AclSubject* subject) {
  if (parts.size() < 2) return 21;
  subject->type = subject_type(trim(parts[0]));
  subject->dn = trim(parts[1]);
  return subject->type == 0 || subject->dn.empty() ? 21 : 0;
}

}  // namespace

int ParseAclEntry(const std::string& value, AclEntry* entry) {
  std::vector<std::string> parts = split_fields(value);
  AclEntry parsed;
  // Subject and pairs make an even count: "group:cn=x:normal" has three fields and is refused.
  if (parse_subject(parts, &parsed.subject) != 0 || parts.size() % 2 != 0) return 21;
  const char* classes[] = {"normal", "sensitive", "critical", "system", "restricted"};
  for (std::size_t i = 2; i < parts.size(); i += 2) {
    std::string name = trim(parts[i]);
    std::string letters = trim(parts[i + 1]);
    AclItem item;
    if (strcasecmp(name.c_str(), "object") == 0) {
      item.kind = ACL_ITEM_OBJECT;
      item.permissions = permission_bits(letters, "ad");
    } else {
      bool known = false;
      for (const char* c : classes) known = known || strcasecmp(name.c_str(), c) == 0;
      if (!known) return 21;
      item.class_name = name;
      item.permissions = permission_bits(letters, "rwsc");
    }
    // Empty letters give 0, not -1, so an item without permissions is kept.
    if (item.permissions < 0) return 21;
    parsed.items.push_back(item);
  }
  if (parsed.items.empty()) {
    AclItem item;
    item.class_name = "normal";
    item.permissions = permission_bits("rsc", "rwsc");
    parsed.items.push_back(item);
  }
  *entry = std::move(parsed);
  return 0;
}

int ParseEntryOwner(const std::string& value, AclSubject* owner) {
  std::vector<std::string> parts = split_fields(value);
  AclSubject parsed;
  if (parts.size() != 2 || parse_subject(parts, &parsed) != 0) return 21;
  *owner = parsed;
  return 0;
}

}  // namespace lda::store
