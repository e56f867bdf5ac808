/*
 * Turns the text of a configuration attribute into a checked, comparable value, led by a static
 * table whose rows give each attribute's family and limits. A caller first finds the row for a
 * name, with unknown names getting an unrestricted default row, then passes row and text to
 * LDIF_Value. The constructor picks the checks by family and keeps a normal form: numbers
 * rewritten in decimal, DNs normalized, passwords encoded. The check function applies the same
 * family rules where only the verdict is wanted. Comparison works on the kept forms, decoding
 * passwords and parsing DNs when it needs them. Refusals are thrown as LDIF_Exception.
 */
#include "ldif_attrtype.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ldif_dn.h"
#include "ldif_exception.h"
#include "ldif_util.h"
#include "stashutil.h"

namespace confkit {

namespace {

// Each of these lists must end in nullptr, because checkEnumeration walks a list until it meets
// that entry and has no other count.
const char* const kTrueFalse[] = {"true", "false", nullptr};
const char* const kPwEncryption[] = {"none", "imask", "crypt", "sha", nullptr};
const char* const kUrlProtocols[] = {"ldap", "ldaps", nullptr};
const char* const kSchemaCheck[] = {"none", "V2", "V3", "V3_lenient", nullptr};
const char* const kSecurity[] = {"none", "SSL", "SSLOnly", nullptr};
const char* const kSslAuth[] = {"ServerAuth", "ServerClientAuth", nullptr};
const char* const kAciMechanisms[] = {"1.3.18.0.2.26.1", "1.3.18.0.2.26.2", nullptr};
const char* const kSysLogLevel[] = {"l", "m", "h", nullptr};

// The largest int32_t. parseInteger refuses bigger numbers anyway, so in a row with minimum 0 this
// limit mainly serves to refuse negatives: "-1" fails although it would fit the type.
constexpr int32_t kIntMax = 2147483647;

// The database name, instance and user allow 9 characters: the default database name
// and instance ("ldapquarn") are nine characters long.
constexpr int32_t kDbNameMax = 9;

// In stored order; the default row ends the table.
const AttrType kTable[] = {
    {"charset", Family::caseExactString, nullptr, 0, 0, 0, true},
    {"version", Family::integer, nullptr, 0, 1, 1, true},
    {"cn", Family::caseIgnoreString, nullptr, 0, 0, 0, true},
    {"objectclass", Family::caseIgnoreString, nullptr, 0, 0, 0, false},
    {"zorvex-slapdAdminDN", Family::dn, nullptr, 0, 0, 0, true},
    {"zorvex-slapdAdminPW", Family::password, nullptr, 0, 1, 46, true},
    {"zorvex-slapdChangeLogMaxEntries", Family::integer, nullptr, 0, 0, kIntMax, true},
    {"zorvex-slapdConcurrentRW", Family::enumeration, kTrueFalse, 0, 0, 0, true},
    {"zorvex-slapdDbConnections", Family::integer, nullptr, 0, 0, kIntMax, true},
    {"zorvex-slapdDbInstance", Family::caseExactString, nullptr, 0, 1, kDbNameMax, true},
    {"zorvex-slapdDbName", Family::caseExactString, nullptr, 0, 1, kDbNameMax, true},
    {"zorvex-slapdDbUserID", Family::caseExactString, nullptr, 0, 1, kDbNameMax, true},
    {"zorvex-slapdDbUserPW", Family::password, nullptr, 0, 1, 46, true},
    {"zorvex-slapdEnableEventNotification", Family::enumeration, kTrueFalse, 0, 0, 0, true},
    {"zorvex-slapdErrorLog", Family::filePath, nullptr, 0, 1, 260, true},
    {"zorvex-slapdIncludeSchema", Family::fileName, nullptr, 0, 1, 260, false},
    {"zorvex-slapdKrbAdminDN", Family::kerberosDN, nullptr, 0, 0, 0, true},
    {"zorvex-slapdKrbEnable", Family::enumeration, kTrueFalse, 0, 0, 0, true},
    {"zorvex-slapdKrbIdentityMap", Family::enumeration, kTrueFalse, 0, 0, 0, true},
    {"zorvex-slapdKrbKeyTab", Family::filePath, nullptr, 0, 0, 260, true},
    {"zorvex-slapdKrbRealm", Family::domain, nullptr, 0, 0, 0, true},
    {"zorvex-slapdLdapCrlHost", Family::domain, nullptr, 0, 0, 0, true},
    {"zorvex-slapdLdapCrlPassword", Family::password, nullptr, 0, 1, 46, true},
    {"zorvex-slapdLdapCrlPort", Family::integer, nullptr, 0, 0, 65535, true},
    {"zorvex-slapdLdapCrlUser", Family::dn, nullptr, 0, 0, 0, true},
    {"zorvex-slapdMasterDN", Family::dn, nullptr, 0, 0, 0, true},
    {"zorvex-slapdMasterPW", Family::password, nullptr, 0, 1, 46, true},
    {"zorvex-slapdMasterReferral", Family::url, kUrlProtocols, 0, 0, 0, true},
    {"zorvex-slapdMaxEventsPerConnection", Family::integer, nullptr, 0, 0, kIntMax, true},
    {"zorvex-slapdMaxEventsTotal", Family::integer, nullptr, 0, 0, kIntMax, true},
    {"zorvex-slapdMaxNumOfTransactions", Family::integer, nullptr, 0, 0, kIntMax, true},
    {"zorvex-slapdMaxOpPerTransaction", Family::integer, nullptr, 0, 0, kIntMax, true},
    {"zorvex-slapdMaxTimeLimitOfTransactions", Family::integer, nullptr, 0, 0, kIntMax, true},
    {"zorvex-slapdPeerDN", Family::dn, nullptr, 0, 0, 0, true},
    {"zorvex-slapdPeerPW", Family::password, nullptr, 0, 1, 46, true},
    {"zorvex-slapdPlugin", Family::pluginDirective, nullptr, 0, 0, 0, false},
    {"zorvex-slapdPort", Family::integer, nullptr, 0, 0, 65535, true},
    {"zorvex-slapdPwEncryption", Family::enumeration, kPwEncryption, 0, 0, 0, true},
    {"zorvex-slapdReadOnly", Family::enumeration, kTrueFalse, 0, 0, 0, true},
    {"zorvex-slapdReferral", Family::url, kUrlProtocols, 0, 0, 0, false},
    {"zorvex-slapdSchemaAdditions", Family::fileName, nullptr, 0, 1, 260, true},
    {"zorvex-slapdSchemaCheck", Family::enumeration, kSchemaCheck, 0, 0, 0, true},
    {"zorvex-slapdSecurePort", Family::integer, nullptr, 0, 0, 65535, true},
    {"zorvex-slapdSecurity", Family::enumeration, kSecurity, 0, 0, 0, true},
    {"zorvex-slapdSetenv", Family::environment, nullptr, 0, 0, 0, false},
    {"zorvex-slapdSizeLimit", Family::integer, nullptr, 0, 0, kIntMax, true},
    {"zorvex-slapdSslAuth", Family::enumeration, kSslAuth, 0, 0, 0, true},
    {"zorvex-slapdSslCertificate", Family::caseExactString, nullptr, 0, 0, 0, true},
    {"zorvex-slapdSslCipherSpecs", Family::bitmask, nullptr, 0x3f00, 0, 0, true},
    {"zorvex-slapdSslKeyDatabase", Family::filePath, nullptr, 0, 0, 260, true},
    {"zorvex-slapdSslKeyDatabasePW", Family::password, nullptr, 0, 1, 46, true},
    {"zorvex-slapdSuffix", Family::dn, nullptr, 0, 0, 0, false},
    {"zorvex-slapdSupportedACIMechanisms", Family::oid, kAciMechanisms, 0, 0, 0, true},
    {"zorvex-slapdSysLogLevel", Family::enumeration, kSysLogLevel, 0, 0, 0, true},
    {"zorvex-slapdTimeLimit", Family::integer, nullptr, 0, 0, kIntMax, true},
    {"zorvex-slapdTransactionEnable", Family::enumeration, kTrueFalse, 0, 0, 0, true},
    {"zorvex-slapdUseProcessIdPw", Family::enumeration, kTrueFalse, 0, 0, 0, true},
    {"zorvex-slapdSortSrchAllowNonAdmin", Family::enumeration, kTrueFalse, 0, 0, 0, true},
    {"zorvex-slapdPagedResAllowNonAdmin", Family::enumeration, kTrueFalse, 0, 0, 0, true},
    {"zorvex-slapdSortKeyLimit", Family::integer, nullptr, 0, 0, kIntMax, true},
    {"zorvex-slapdPagedResLmt", Family::integer, nullptr, 0, 0, kIntMax, true},
    {"zorvex-slapdPagedSizeLmt", Family::integer, nullptr, 0, 0, kIntMax, true},
    {"zorvex-slapdIdleTimeOut", Family::integer, nullptr, 0, 0, kIntMax, true},
    {nullptr, Family::caseExactString, nullptr, 0, 0, 0, false},
};
// The subtraction leaves out the closing default row, so kRows is both the number of named rows
// and the index of the default one. New rows must go above that last row.
constexpr std::size_t kRows = sizeof kTable / sizeof kTable[0] - 1;

// The format string has to match the name argument: with a name it starts with %s followed by two
// %ld, with nullptr it holds just the two %ld. A mismatch would make snprintf read the wrong
// arguments. Results longer than 511 characters are cut to fit the buffer.
std::string format(const char* fmt, const char* name, long lo, long hi) {
  char buf[512];
  if (name != nullptr)
    std::snprintf(buf, sizeof buf, fmt, name, lo, hi);
  else
    std::snprintf(buf, sizeof buf, fmt, lo, hi);
  return buf;
}

// Attaches the refused text and the row to the exception. Refusals of a clear password must not go
// through here, since the text would travel with the error; the LDIF_Value constructor builds
// those itself.
LDIF_Exception valueError(const AttrType* row, int ldapErr, int extErr, std::string message,
                          std::string_view text) {
  return CFG_ERROR(ldapErr, extErr, std::move(message))
      .setValue(std::string(text))
      .setAttrType(row);
}

// Counts bytes, not characters of a multibyte encoding. A limit of 0 means no limit on that side,
// and a maximum below the minimum is ignored. With 0 and 260 an empty text passes, 260 bytes pass
// and 261 are refused; with 1 and 260 the empty text is refused too.
void checkLength(const AttrType* row, std::string_view text) {
  long lo = row->minimum;
  long hi = row->maximum;
  bool tooShort = lo > 0 && static_cast<long>(text.size()) < lo;
  bool tooLong = hi > 0 && hi >= lo && static_cast<long>(text.size()) > hi;
  if (!tooShort && !tooLong) return;
  std::string message = row->name != nullptr
                            ? format("%s length must be %ld to %ld characters", row->name, lo, hi)
                            : format("length must be %ld to %ld characters", nullptr, lo, hi);
  throw valueError(row, 21, 1018, std::move(message), text);
}

// Accepts blanks around the number that trim removes, one optional sign and decimal digits only,
// so "0x10" and "+-5" are syntax errors. Errors carry the text as given, before trimming. Syntax
// is settled for the whole text before any range test, so a long text with a stray letter reports
// syntax, not range.
int32_t parseInteger(const AttrType* row, std::string_view given) {
  std::string_view text = trim(given);
  auto syntax = [&] {
    return valueError(row, 21, 1016, "Value is not valid integer syntax", given);
  };
  auto range = [&] { return valueError(row, 21, 1015, "Integer value out of range", given); };
  if (text.empty()) throw syntax();
  bool negative = false;
  if (text[0] == '-') {
    negative = true;
    text.remove_prefix(1);
  } else if (text[0] == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) throw syntax();
  for (char c : text) {
    if (!isDigit(static_cast<unsigned char>(c))) throw syntax();
  }
  uint32_t n = 0;
  for (char c : text) {
    // Tested before multiplying so that n cannot wrap: the largest n let through gives at most
    // 214748364 * 10 + 9 = 2147483649, which still fits 32 unsigned bits. The exact limits are
    // then applied after the loop.
    if (n > 214748364u) throw range();
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (!negative && n > 2147483647u) throw range();
  // The negative side reaches one further than the positive: "-2147483648" is accepted while
  // "2147483648" is refused. The negation is done in 64 bits because 2147483648 has no positive
  // int32_t form.
  if (negative && n > 2147483648u) throw range();
  int64_t value = negative ? -static_cast<int64_t>(n) : static_cast<int64_t>(n);
  // Minimum and maximum both 0 mean the row sets no range. Otherwise both ends are inclusive, so
  // with 0 and 65535 the text "65535" passes and "65536" does not.
  if ((row->minimum != 0 || row->maximum != 0) && (value < row->minimum || value > row->maximum)) {
    throw range();
  }
  return static_cast<int32_t>(value);
}

// The text is matched without regard to case but is not trimmed: "TRUE" passes for "true", while "
// true" is refused. A row of this family without a list is an error in the table rather than in
// the value, hence the different error codes.
void checkEnumeration(const AttrType* row, std::string_view text) {
  if (row->enumValues == nullptr) {
    throw valueError(row, 80, 1000, "Enumerated values undefined", text);
  }
  checkLength(row, text);
  bool allowed = false;
  for (const char* const* v = row->enumValues; *v != nullptr; ++v) {
    if (equalsNoCase(*v, text)) allowed = true;
  }
  if (!allowed) throw valueError(row, 21, 1017, "value not one of attrType.enumValues", text);
}

// The number of an integer or bit-mask value.
int32_t checkInteger(const AttrType* row, std::string_view text) {
  int32_t n = parseInteger(row, text);
  if (row->family == Family::bitmask) {
    if (row->bitmask == 0) throw valueError(row, 80, 1000, "Bitmask undefined", text);
    // Any bit outside the mask refuses the value. With mask 0x3f00, 256 (0x100) passes and 257
    // (0x101) fails on its lowest bit; 0 passes, and -1 fails because all its bits are set.
    if ((static_cast<uint32_t>(n) & ~row->bitmask) != 0) {
      throw valueError(row, 21, 1019, "Bits in value are not within bitmask constraint", text);
    }
  }
  return n;
}

// True when text is kept as it stands: already an encoded password.
bool isStoredPassword(std::string_view text) {
  // The cheap test of the first and last character spares most clear texts the library call. It
  // also keeps front and back from being read on an empty view.
  if (text.empty() || text.front() != '>' || text.back() != '<') return false;
  char shortText[128];
  // stash_is_encoded needs a terminated string, which a string_view does not promise. Texts up to
  // 127 bytes are copied to the stack buffer with room for the terminator; longer ones go through
  // a std::string.
  if (text.size() >= sizeof shortText) return stash_is_encoded(std::string(text).c_str()) != 0;
  std::memcpy(shortText, text.data(), text.size());
  shortText[text.size()] = '\0';
  return stash_is_encoded(shortText) != 0;
}

// Settles empty strings before compareNoCase is called: two empty ones are equal, and an empty one
// sorts before any other.
int compareStringsNoCase(const std::string& a, const std::string& b) {
  if (a.empty()) return b.empty() ? 0 : -1;
  if (b.empty()) return 1;
  return compareNoCase(a, b);
}

// Owns a buffer handed out by the stash library and gives it back on every way out, including a
// throw. Do not copy one: both copies would hold the same pointer and release it twice.
struct StashBuffer {
  char* text = nullptr;
  ~StashBuffer() { _slapd_utils_free_buffer(text); }
};

// Decodes one side of a password comparison: true with the clear text, false when the
// stored text is not an encoded password.
bool decodeSide(const std::string& stored, std::string& clear, const char* side) {
  StashBuffer out;
  int rc = _slapd_utils_decode_buffer(stored.c_str(), &out.text);
  // A failed call throws, which is distinct from a successful call that yields no text; the latter
  // returns false and leaves clear untouched.
  if (rc != STASH_OK) {
    throw CFG_ERROR(rc, rc, std::string("_slapd_utils_decode_buffer( ") + side + " );")
        .setValue(stored);
  }
  if (out.text == nullptr) return false;
  clear = out.text;
  return true;
}

// Compares the clear texts, so two different encodings of one password are equal. A side that is
// empty or yields no clear text sorts before one that does, and two such sides compare as 0.
// Failures of the decoder are thrown, not turned into an order.
int comparePasswords(const std::string& left, const std::string& right) {
  std::string a, b;
  bool haveA = !left.empty() && decodeSide(left, a, "left");
  bool haveB = !right.empty() && decodeSide(right, b, "right");
  int result = 0;
  if (haveA && haveB)
    result = a == b ? 0 : (a < b ? -1 : 1);
  else if (haveA)
    result = 1;
  else if (haveB)
    result = -1;
  std::fill(a.begin(), a.end(), '\0');
  std::fill(b.begin(), b.end(), '\0');
  return result;
}

}  // namespace

// The default row has no name and no limits and belongs to the exact-case string family, so text
// under an unknown attribute name is kept unchanged.
const AttrType* defaultAttrType() { return &kTable[kRows]; }

std::size_t attrTypeCount() { return kRows; }

namespace {

// The rows by a hash of their names folded to lower case: one flat table, open
// addressing with linear probing, the rows put in in table order (so along a probe run
// the first row of a name folded comes first). Names as the table spells them, the
// common case in files, are found without folding case.
constexpr std::size_t kSlots = 256;  // more than four times the rows

// From the length and three characters (the last two and the middle one): cheap, and
// enough to spread the table's names.
std::size_t foldedHash(std::string_view name) {
  // The name must not be empty, as n - 1 would wrap; lookupAttrType returns early for that case.
  // Folding each character first gives every spelling the same slot. For "cn" the sum is 262 +
  // 1870 + 110 + 495 = 2737, and mixing in 2737 >> 8 = 10 and masking gives slot 187, the same as
  // for "CN".
  const std::size_t n = name.size();
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(toLower(name[i])); };
  std::size_t h = n * 131 + at(n - 1) * 17 + at(n / 2);
  if (n >= 2) h += at(n - 2) * 5;
  return (h ^ (h >> 8)) & (kSlots - 1);
}

struct NamedRow {
  const AttrType* row = nullptr;  // null: an empty slot
  // Compared before the characters, so that memcmp does not run past the shorter name.
  std::size_t length = 0;
};

struct RowsByName {
  NamedRow slots[kSlots];
  RowsByName() {
    // The probe loops, here and in lookupAttrType, stop only at an empty slot or a match. Without
    // free slots, looking up an unknown name would never end.
    static_assert(kRows * 2 < kSlots, "the table of names stays at most half full");
    for (std::size_t i = 0; i < kRows; ++i) {
      std::string_view name = kTable[i].name;
      std::size_t slot = foldedHash(name);
      while (slots[slot].row != nullptr) slot = (slot + 1) & (kSlots - 1);
      slots[slot] = NamedRow{&kTable[i], name.size()};
    }
  }
};

// Built on the first call; the language makes that initialization happen once even when several
// threads arrive together. Afterwards the table is only read.
const RowsByName& rowsByName() {
  static const RowsByName rows;
  return rows;
}

}  // namespace

// Never returns null: empty and unknown names get the default row, so a caller that must tell them
// apart compares with defaultAttrType(). The pointer refers to the static table and must not be
// freed. An exact spelling wins over a folded one, which is why the probe run is walked twice
// before giving up.
const AttrType* lookupAttrType(std::string_view name) {
  if (name.empty()) return defaultAttrType();
  const NamedRow* slots = rowsByName().slots;
  const std::size_t first = foldedHash(name);
  for (std::size_t slot = first; slots[slot].row != nullptr; slot = (slot + 1) & (kSlots - 1)) {
    const NamedRow& r = slots[slot];
    if (r.length == name.size() && std::memcmp(r.row->name, name.data(), name.size()) == 0) {
      return r.row;
    }
  }
  // Another spelling: the first row of the same name folded.
  for (std::size_t slot = first; slots[slot].row != nullptr; slot = (slot + 1) & (kSlots - 1)) {
    const NamedRow& r = slots[slot];
    if (r.length == name.size() && equalsNoCase(r.row->name, name)) return r.row;
  }
  return defaultAttrType();
}

const AttrType* lookupAttrType(const char* name) {
  return name == nullptr ? defaultAttrType() : lookupAttrType(std::string_view(name));
}

// Fills in 1 and 46 where the row sets no usable limits, so a row with 0 and 0 gives 1 to 46. The
// bounds apply to the clear password, not to its encoded form.
void passwordBounds(const AttrType* row, long& lo, long& hi) {
  lo = row->minimum > 0 ? row->minimum : 1;
  hi = row->maximum >= lo ? row->maximum : 46;
}

namespace {
// Counts calls of decodePassword, including those that return the text unchanged; decoding done by
// comparisons is not counted. Relaxed order is enough because no other data depends on this
// number.
std::atomic<unsigned long> g_passwordsDecoded{0};
}  // namespace

unsigned long passwordsDecoded() { return g_passwordsDecoded.load(std::memory_order_relaxed); }

// Returns the stored text itself when it is empty or not an encoded password, so the caller cannot
// tell from the result whether decoding took place. A failure reported by the decoder is thrown.
std::string decodePassword(const std::string& stored) {
  g_passwordsDecoded.fetch_add(1, std::memory_order_relaxed);
  std::string clear;
  if (!stored.empty() && decodeSide(stored, clear, "left")) return clear;
  return stored;
}

// Keeps the row pointer without owning it, so the row must outlive the value; rows from
// lookupAttrType do. A refused text throws, and no half-built value is left behind.
LDIF_Value::LDIF_Value(const AttrType* row, std::string_view text) : row_(row) {
  if (row == nullptr) {
    throw CFG_ERROR(80, 1000, "Illegal LDIF_Value( string ) constructor: attrType undefined")
        .setValue(std::string(text));
  }
  switch (row->family) {
    case Family::enumeration:
      checkEnumeration(row, text);
      text_ = std::string(text);
      break;
    case Family::integer:
    case Family::bitmask:
      integer_ = checkInteger(row, text);
      hasInteger_ = true;
      // The number is written back from its parsed form, so " +0389 " is kept as "389" and
      // different spellings of one number end up with the same text.
      text_ = std::to_string(integer_);
      break;
    case Family::dn: {
      // The normal form is kept; the parsed DN is made again when a comparison asks.
      try {
        text_ = LDIF_DN::parse(text).text();
      } catch (LDIF_Exception& e) {
        // The DN parser knows neither the row nor the full input, so both are added here. The
        // exception is caught by reference and the bare throw passes on that same object with the
        // additions.
        e.setValue(std::string(text)).setAttrType(row);
        throw;
      }
      break;
    }
    case Family::password: {
      // A framed text counts as encoded only when it decodes: a clear password that
      // merely looks framed is encoded like any other.
      if (isStoredPassword(text)) {
        text_ = std::string(text);
        break;
      }
      long lo = 0, hi = 0;
      passwordBounds(row, lo, hi);
      // An empty password is always refused, because the lower bound is at least 1. With the usual
      // 1 to 46, a clear text of 47 bytes fails even though it could be encoded.
      if (static_cast<long>(text.size()) < lo || static_cast<long>(text.size()) > hi) {
        // The clear text is not named in the error: it is a secret.
        throw CFG_ERROR(21, 1018,
                        format("Password length must be %ld to %ld characters", nullptr, lo, hi))
            .setAttrType(row);
      }
      StashBuffer out;
      int rc = _slapd_utils_encode_buffer(std::string(text).c_str(), &out.text);
      if (rc != STASH_OK || out.text == nullptr) {
        // The call can report success and still give no text. The code is replaced by 90 so that
        // the exception does not carry the success code.
        if (rc == STASH_OK) rc = 90;
        throw CFG_ERROR(rc, rc, "_slapd_utils_encode_buffer( left );").setAttrType(row);
      }
      text_ = out.text;
      break;
    }
    default:
      checkLength(row, text);
      text_ = std::string(text);
      break;
  }
}

// Gives the constructor's verdict without keeping a value, throwing on refusal and returning
// quietly otherwise. A family given its own checks in the constructor needs the same case here, or
// the two will disagree.
void LDIF_Value::check(const AttrType* row, std::string_view text) {
  if (row == nullptr) {
    LDIF_Value refused(row, text);  // raises
    return;
  }
  switch (row->family) {
    case Family::enumeration:
      checkEnumeration(row, text);
      return;
    case Family::integer:
    case Family::bitmask:
      checkInteger(row, text);
      return;
    case Family::dn:
      try {
        LDIF_DN::check(text);
      } catch (LDIF_Exception& e) {
        e.setValue(std::string(text)).setAttrType(row);
        throw;
      }
      return;
    case Family::password:
      // The length limits and the encoding step live in the constructor, so a temporary value is
      // built and dropped at once. Text already encoded skips this.
      if (!isStoredPassword(text)) LDIF_Value encoded(row, text);
      return;
    default:
      checkLength(row, text);
      return;
  }
}

// Parses text_ once and keeps the result in dn_, so repeated comparisons, as in a sort, do not
// parse again. The returned reference is to that kept object and must not outlive it. Parsing can
// throw.
const LDIF_DN& LDIF_Value::dn() const {
  if (!dn_) {
    // Parsed from the normal form on the first request.
    dn_ = std::make_shared<const LDIF_DN>(LDIF_DN::parse(text_));
  }
  return *dn_;
}

// The family of this value's row alone picks the comparison, so both sides should come from rows
// of the same family. Exact-case families compare bytes; those without a case of their own,
// enumerations among them, ignore case, so "TRUE" equals "true".
int LDIF_Value::compare(const LDIF_Value& other) const {
  switch (row_->family) {
    case Family::caseExactString:
    case Family::filePath:
    case Family::fileName:
    case Family::pluginDirective:
      return text_.compare(other.text_) < 0 ? -1 : (text_ == other.text_ ? 0 : 1);
    case Family::integer:
    case Family::bitmask:
      // The other value may come from a row of another family and hold no number. The error names
      // the side that lacks one, this value first.
      if (!hasInteger_ || !other.hasInteger_) {
        throw CFG_ERROR(18, 1000, "integer compare on non-integer value")
            .setValue(!hasInteger_ ? text_ : other.text_)
            .setAttrType(row_);
      }
      // The larger number compares as less: 636 against 389 gives -1, so an ascending sort lists
      // larger numbers first, unlike the string families.
      return integer_ == other.integer_ ? 0 : (integer_ > other.integer_ ? -1 : 1);
    case Family::dn:
      return dn().compare(other.dn());
    case Family::password:
      return comparePasswords(text_, other.text_);
    default:
      return compareStringsNoCase(text_, other.text_);
  }
}

}  // namespace confkit
