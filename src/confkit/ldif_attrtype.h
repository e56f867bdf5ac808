// The attribute type table: each known attribute type's syntax family, constraints and
// whether it is single-valued. Unknown names take the default row (case-exact string,
// multi-valued). A value's family decides how its text is checked and normalised and how
// two values compare.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace confkit {

class LDIF_DN;

enum class Family {
  caseExactString,
  caseIgnoreString,
  enumeration,
  integer,
  bitmask,
  oid,
  domain,
  url,
  kerberosDN,
  environment,
  dn,
  password,
  filePath,
  fileName,
  pluginDirective,
};

struct AttrType {
  const char* name;               // null in the default row
  Family family;
  const char* const* enumValues;  // null-terminated, or null
  uint32_t bitmask;
  int32_t minimum;
  int32_t maximum;
  bool singleValued;
};

// The row of an attribute name (any case); the default row for an unknown, empty or null
// name. The sorted index is built once per process, safely under concurrent first use.
const AttrType* lookupAttrType(std::string_view name);
const AttrType* lookupAttrType(const char* name);
const AttrType* defaultAttrType();
// Number of rows before the default row.
std::size_t attrTypeCount();

// A value of an attribute type: its string form, the integer of the integer and bit-mask
// families and the parsed DN of the DN family (made when first asked for).
class LDIF_Value {
 public:
  // Checks and normalises text by the row's family; raises LDIF_Exception with the text
  // and the row on a value the row refuses.
  LDIF_Value(const AttrType* row, std::string_view text);

  // Checks text as the constructor does, raising the same errors, without keeping it.
  static void check(const AttrType* row, std::string_view text);

  const AttrType* attrType() const { return row_; }
  const std::string& str() const { return text_; }
  bool hasInteger() const { return hasInteger_; }
  int32_t integer() const { return integer_; }
  const LDIF_DN& dn() const;

  // 0 when equal under the row's match.
  int compare(const LDIF_Value& other) const;

 private:
  const AttrType* row_;
  std::string text_;
  bool hasInteger_ = false;
  int32_t integer_ = 0;
  mutable std::shared_ptr<const LDIF_DN> dn_;  // immutable, so copies may share it
};

// The length bounds of a password row: its minimum when above 0, else 1; its maximum
// when not below that, else 46.
void passwordBounds(const AttrType* row, long& lo, long& hi);

// Decodes a stored password for a search result or a comparison: the clear text, or
// the stored text itself when it is not an encoded password.
std::string decodePassword(const std::string& stored);

// How many passwords decodePassword has decoded in this process (for the tests that a
// search leaves unread passwords encoded).
unsigned long passwordsDecoded();

}  // namespace confkit
