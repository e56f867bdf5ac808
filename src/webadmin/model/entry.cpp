/*
 * Keeps directory entries in memory and exchanges them with the server over LDAP or with the
 * configuration through the cfg calls, as api_ selects. A read fills retrieved_; callers collect
 * changes in toSet_, defaulted_, toAdd_ and toRemove_, and create_entry or modify_entry turns
 * those into an LDAModList and sends it. toSet_ is compared with retrieved_, so the attributes
 * must be read first for a change to go out as a replace and not an add. The collected changes
 * survive a send, so reset_entry has to come before the object is used for another change.
 */
#include "entry.h"

#include <ldap.h>

#include <algorithm>
#include <cstring>
#include <iostream>

#include "confkit.h"
#include "connection.h"
#include "dirclient_codes.h"
#include "srvadmin.h"
#include "web_trace.h"

// Folds ASCII letters only and does not depend on the locale, so the bytes of UTF-8 characters
// pass through unchanged. Attribute keys are built with this, which is why lookups by name ignore
// case.
std::string lower_case(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Strips blanks and tabs at both ends and leaves inner ones. Text of nothing but blanks gives an
// empty string through the early return, since there is then no first or last character to cut
// between.
std::string strip_blanks(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

namespace {

// OpenLDAP numbers its client-side failures below zero, so its codes go through
// dirclient_result_code before they reach an exception. The code must be a failure; the function
// does not return.
[[noreturn]] void throwLdap(int openldapCode, const char* function) {
  LDA_THROW(LDAPAPIError2(dirclient_result_code(openldapCode)), function);
}

struct MessageFree {
  void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
using LdapResult = std::unique_ptr<LDAPMessage, MessageFree>;

struct CfgChainFree {
  void operator()(_CFGMessage* m) const { cfg_msgfree(m); }
};
using CfgResult = std::unique_ptr<_CFGMessage, CfgChainFree>;

// A null-terminated array of names for a search; null for "all attributes".
class NameArray {
 public:
  // Stores pointers into the caller's strings, not copies, so the set must outlive this array. An
  // empty set gives an array holding just the terminator.
  explicit NameArray(const std::set<std::string>& names) {
    for (const auto& n : names) pointers_.push_back(const_cast<char*>(n.c_str()));
    pointers_.push_back(nullptr);
  }
  explicit NameArray(const char* name) {
    pointers_.push_back(const_cast<char*>(name));
    pointers_.push_back(nullptr);
  }
  char** get() { return pointers_.data(); }

 private:
  std::vector<char*> pointers_;
};

// The password test comes before the binary test, so a secret value shows neither its text nor its
// length, whichever form it has. The name alone decides this, through is_password_attribute.
void printValues(std::ostream& out, const LDADirAttribute& attribute) {
  bool secret = is_password_attribute(attribute.name());
  bool first = true;
  for (const auto& value : attribute.values()) {
    out << (first ? "" : ", ");
    first = false;
    if (secret)
      out << "*****";
    else if (value.is_binary())
      out << "<" << value.bytes().size() << " bytes>";
    else
      out << value.bytes();
  }
}

}  // namespace

// ---- values ----------------------------------------------------------------------------

LDABerValue::LDABerValue(const berval& value)
    : bytes_(value.bv_val != nullptr ? std::string(value.bv_val, value.bv_len) : std::string()) {}
LDABerValue::LDABerValue(std::uint32_t length, const void* bytes)
    : bytes_(bytes != nullptr ? std::string(static_cast<const char*>(bytes), length)
                              : std::string()) {}
LDABerValue::LDABerValue(const std::string& bytes) : bytes_(bytes) {}

LDADirAttrValue::LDADirAttrValue(const char* text) : bytes_(text != nullptr ? text : "") {}
LDADirAttrValue::LDADirAttrValue(const std::string& text) : bytes_(text) {}
LDADirAttrValue::LDADirAttrValue(const berval& value)
    : bytes_(LDABerValue(value).bytes()), binary_(true) {}
LDADirAttrValue::LDADirAttrValue(const LDABerValue& value) : bytes_(value.bytes()), binary_(true) {}
LDADirAttrValue::LDADirAttrValue(std::uint32_t length, const void* bytes)
    : bytes_(LDABerValue(length, bytes).bytes()), binary_(true) {}
// The unnamed int only selects this overload: its value is ignored, and even 0 marks the value as
// binary. It lets bytes already held in a std::string be told apart from text.
LDADirAttrValue::LDADirAttrValue(const std::string& bytes, int /*binary*/)
    : bytes_(bytes), binary_(true) {}

// binary_ is fixed by the constructor used, and get_String and get_BerValue each refuse the other
// kind. Code that must handle both kinds reads bytes() instead.
const std::string& LDADirAttrValue::get_String() const {
  if (binary_)
    LDA_THROW(LDAInvalidRequest("A binary value has no string form."),
              "LDADirAttrValue::get_String()");
  return bytes_;
}

LDABerValue LDADirAttrValue::get_BerValue() const {
  if (!binary_)
    LDA_THROW(LDAInvalidRequest("A string value has no binary form."),
              "LDADirAttrValue::get_BerValue()");
  return LDABerValue(bytes_);
}

// A null array counts as an empty list, so the result of a lookup that found nothing can be passed
// in directly. The texts are copied, and the caller still has to free the array.
LDADirAttrValues::LDADirAttrValues(char** values) {
  for (char** v = values; v != nullptr && *v != nullptr; ++v) values_.emplace_back(*v);
}
// Values from berval structures are marked binary even when they hold plain text, so get_String
// refuses them. The LDAP constructor of LDADirAttribute sorts text from binary itself and does not
// come through here.
LDADirAttrValues::LDADirAttrValues(berval** values) {
  for (berval** v = values; v != nullptr && *v != nullptr; ++v) values_.emplace_back(**v);
}
LDADirAttrValues::LDADirAttrValues(const LDADirAttrValue& value) { values_.push_back(value); }
LDADirAttrValues::LDADirAttrValues(const std::vector<std::string>& values) {
  for (const auto& v : values) values_.emplace_back(v);
}
LDADirAttrValues::LDADirAttrValues(const std::vector<LDABerValue>& values) {
  for (const auto& v : values) values_.emplace_back(v);
}
void LDADirAttrValues::add(const LDADirAttrValues& values) {
  values_.insert(values_.end(), values.values_.begin(), values.values_.end());
}

// ---- attributes ------------------------------------------------------------------------

LDADirAttribute::LDADirAttribute(const std::string& name, const LDADirAttrValues& values)
    : name_(name), key_(lower_case(name)), values_(values) {}

// Copies the values of name out of an LDAP result entry. An attribute listed without values throws
// LDAInvalidRequest, which add_entry_attributes catches to keep the bare name. The array is freed
// before the throw, because no destructor would do it.
LDADirAttribute::LDADirAttribute(const std::string& name, LDAP* ld, LDAPMessage* entry)
    : name_(name), key_(lower_case(name)) {
  berval** values = ldap_get_values_len(ld, entry, name.c_str());
  if (values == nullptr || values[0] == nullptr) {
    ldap_value_free_len(values);
    LDA_THROW(LDAInvalidRequest("The entry has no value of " + name + "."),
              "LDADirAttribute::LDADirAttribute(const IString&, LDAPMessage*)");
  }
  // Text values are strings; a value that holds a NUL byte can only be binary.
  for (berval** v = values; *v != nullptr; ++v) {
    // The length comes from bv_len because a value may contain NUL bytes. The bytes "ab" become a
    // string value, while "a", NUL, "b" becomes a binary value of three bytes.
    std::string bytes((*v)->bv_val, (*v)->bv_len);
    if (bytes.find('\0') == std::string::npos)
      values_.add(LDADirAttrValue(bytes));
    else
      values_.add(LDADirAttrValue(bytes, 1));
  }
  ldap_value_free_len(values);
}

// Unlike the LDAP form, this accepts an attribute without values and leaves the list empty. The
// values are copied before cfg_value_free releases the array.
LDADirAttribute::LDADirAttribute(const std::string& name, _CFG* handle, _CFGMessage* entry)
    : name_(name), key_(lower_case(name)) {
  char** values = cfg_get_values(handle, entry, name.c_str());
  values_ = LDADirAttrValues(values);
  cfg_value_free(values);
}

// Appends to out without clearing it, so a caller that reuses a vector gets the earlier values as
// well.
void LDADirAttribute::get_value(std::vector<std::string>& out) const {
  for (const auto& v : values_) out.push_back(v.bytes());
}

// Positions count from 1. With two values, position 2 gives the second, while 0 and 3 both give an
// empty string and no error.
void LDADirAttribute::get_value(std::string& out, int position) const {
  if (position < 1 || static_cast<std::size_t>(position) > values_.size()) {
    out.clear();
    return;
  }
  out = values_[static_cast<std::size_t>(position - 1)].bytes();
}

// Looks at the first character only and in upper case: "TRUE" and "T" are true, "true" is false. A
// missing value also gives false, because the string overload then leaves the text empty.
void LDADirAttribute::get_value(bool& out, int position) const {
  std::string text;
  get_value(text, position);
  out = !text.empty() && text[0] == 'T';
}

// Compares bytes exactly, so case matters here although attribute names ignore it: "Person" does
// not match "person".
bool LDADirAttribute::value_contains(const std::string& value) const {
  return std::any_of(values_.begin(), values_.end(),
                     [&](const LDADirAttrValue& v) { return v.bytes() == value; });
}

// Order does not matter: "a", "b" equals "b", "a". The size test comes first, because otherwise a
// list that lacks some of the other's values would pass. allocate_and_init_mods relies on this to
// leave out unchanged attributes.
bool LDADirAttribute::equal_string_values(const LDADirAttribute& other) const {
  if (values_.size() != other.values_.size()) return false;
  return std::all_of(values_.begin(), values_.end(),
                     [&](const LDADirAttrValue& v) { return other.value_contains(v.bytes()); });
}

// Decides what the print functions mask. The patterns are matched against the lower-cased name, so
// a pattern added here must be in lower case. "userPassword" matches by containing "password", and
// "adminPW" by its ending.
bool is_password_attribute(const std::string& name) {
  std::string key = lower_case(name);
  auto endsWith = [&](const char* tail) {
    size_t n = std::strlen(tail);
    return key.size() >= n && key.compare(key.size() - n, n, tail) == 0;
  };
  return endsWith("pw") || key.find("password") != std::string::npos ||
         key.find("credentials") != std::string::npos;
}

// Takes the first entry only, which suits the base-scope reads of retrieve. A result without
// entries gives an empty set.
LDADirAttributes::LDADirAttributes(LDAP* ld, LDAPMessage* result) {
  LDAPMessage* entry = ldap_first_entry(ld, result);
  if (entry != nullptr) add_entry_attributes(ld, entry);
}

void LDADirAttributes::add_entry_attributes(LDAP* ld, LDAPMessage* entry) {
  BerElement* cursor = nullptr;
  for (char* name = ldap_first_attribute(ld, entry, &cursor); name != nullptr;
       name = ldap_next_attribute(ld, entry, cursor)) {
    try {
      add(LDADirAttribute(name, ld, entry));
    } catch (const LDAInvalidRequest&) {
      // Listed without values (an attributes-only search): the name is what was asked for.
      add(LDADirAttribute(name, LDADirAttrValues()));
    }
    ldap_memfree(name);
  }
  // The 0 tells ber_free to release only the cursor, because the buffer it walks belongs to the
  // result message and is freed with that.
  if (cursor != nullptr) ber_free(cursor, 0);
}

LDADirAttributes::LDADirAttributes(_CFG* handle, _CFGMessage* chain) {
  _CFGMessage* entry = cfg_first_entry(handle, chain);
  if (entry == nullptr) return;
  CFGAttributeCursor* cursor = nullptr;
  for (char* name = cfg_first_attribute(handle, entry, &cursor); name != nullptr;
       name = cfg_next_attribute(handle, entry, cursor)) {
    // No exception needs catching here as in add_entry_attributes: the cfg constructor of
    // LDADirAttribute accepts an attribute without values.
    add(LDADirAttribute(name, handle, entry));
    cfg_memfree(name);
  }
  if (cursor != nullptr) cfg_ber_free(cursor);
}

// Merges by lower-cased name and does not replace. Adding "CN" with "a" and then "cn" with "b"
// leaves one attribute, shown as "CN", with both values. Duplicate values are not filtered here.
void LDADirAttributes::add(const LDADirAttribute& attribute) {
  auto it = attributes_.find(attribute.key());
  if (it == attributes_.end())
    attributes_.emplace(attribute.key(), attribute);
  else
    it->second.add_values(attribute.values());
}

const LDADirAttribute* LDADirAttributes::find(const std::string& name) const {
  auto it = attributes_.find(lower_case(name));
  return it == attributes_.end() ? nullptr : &it->second;
}

void LDADirAttributes::print(std::ostream& out) const {
  for (const auto& [key, attribute] : attributes_) {
    out << "  " << attribute.name() << ": ";
    printValues(out, attribute);
    out << "\n";
  }
}

// ---- the modification list ---------------------------------------------------------------

LDAPMod** LDAModList::mods() {
  // Both outer vectors get their final size before the loop, because pointers to their elements
  // are handed out and growth would move them. The arrays point into records_ and the other
  // members, so they are valid only while this list lives and stays unchanged, and until the next
  // call of mods().
  mods_.assign(records_.size(), LDAPMod{});
  valuePointers_.assign(records_.size(), {});
  modPointers_.clear();
  for (std::size_t i = 0; i < records_.size(); ++i) {
    LDAModRecord& record = records_[i];
    for (auto& v : record.values) valuePointers_[i].push_back(v.data());
    valuePointers_[i].push_back(nullptr);
    mods_[i].mod_op = record.op;
    mods_[i].mod_type = record.type.data();
    mods_[i].mod_values = valuePointers_[i].data();
    modPointers_.push_back(&mods_[i]);
  }
  modPointers_.push_back(nullptr);
  return modPointers_.data();
}

// Uses the attribute name as it was first spelled, not the lower-cased key. The values are copied,
// so the record does not depend on the entry afterwards.
LDAModRecord LDADirAttribute::get_current_LDAPMod(int op) const {
  LDAModRecord record;
  record.op = op;
  record.type = name_;
  get_value(record.values);
  return record;
}

// ---- entries ---------------------------------------------------------------------------------

LDADirEntry::LDADirEntry(const std::string& dn) : dn_(Normalize_lcp_DN(dn)) {}

// Joins the two parts with exactly one comma unless one of them already brings it: "cn=a" with
// "o=b" and "cn=a," with "o=b" both give "cn=a,o=b". If one part is blank the other is the whole
// DN. relativeDn_ keeps the stripped rdn as given, so get_relative_dn does not derive it again.
LDADirEntry::LDADirEntry(const std::string& rdn, const std::string& parent) {
  std::string r = strip_blanks(rdn);
  std::string p = strip_blanks(parent);
  relativeDn_ = r;
  std::string dn;
  if (r.empty()) {
    dn = p;
  } else if (p.empty()) {
    dn = r;
  } else {
    dn = r;
    if (r.back() != ',' && p.front() != ',') dn += ",";
    dn += p;
  }
  dn_ = Normalize_lcp_DN(dn);
}

LDADirEntry::LDADirEntry(LDAP* ld, LDAPMessage* entry) {
  char* dn = ldap_get_dn(ld, entry);
  if (dn == nullptr) {
    int rc = LDAP_OTHER;
    ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &rc);
    throwLdap(rc, "LDADirEntry::LDADirEntry(LDAPMessage*)");
  }
  // The library's string is copied and released before normalising, so it cannot leak if
  // Normalize_lcp_DN throws.
  std::string text = dn;
  ldap_memfree(dn);
  dn_ = Normalize_lcp_DN(text);
  retrieved_.add_entry_attributes(ld, entry);
}

// The child list is deliberately absent from the initialisers: a copy starts without one and has
// to search for its children again.
LDADirEntry::LDADirEntry(const LDADirEntry& other)
    : ValueBase(other),
      dn_(other.dn_),
      relativeDn_(other.relativeDn_),
      api_(other.api_),
      presence_(other.presence_),
      retrieved_(other.retrieved_),
      defaulted_(other.defaulted_),
      toSet_(other.toSet_),
      toAdd_(other.toAdd_),
      toRemove_(other.toRemove_) {}

LDADirEntry& LDADirEntry::operator=(const LDADirEntry& other) {
  if (this == &other) return *this;
  dn_ = other.dn_;
  relativeDn_ = other.relativeDn_;
  api_ = other.api_;
  presence_ = other.presence_;
  retrieved_ = other.retrieved_;
  defaulted_ = other.defaulted_;
  toSet_ = other.toSet_;
  toAdd_ = other.toAdd_;
  toRemove_ = other.toRemove_;
  // The old children belong to the DN this object had before the assignment, so they are dropped
  // and not kept or copied from other.
  children_.clear();
  childEntries_.reset();
  return *this;
}

LDADirEntry::~LDADirEntry() = default;

void LDADirEntry::set_dn(const std::string& dn) {
  dn_ = Normalize_lcp_DN(dn);
  // Clearing this makes get_relative_dn derive the first component again from the new DN.
  relativeDn_.clear();
}

// Reads this one entry with base scope, and names may be null for all attributes. Each successful
// call replaces retrieved_ as a whole, so after a read of selected names the other attributes
// count as not stored when modifications are built. On failure it throws and the earlier
// retrieved_ stays. Returns the number of attributes, not of values.
int LDADirEntry::retrieve(char** names) {
  if (api_ == overLDAP) {
    webtrace::write("ldap_search_s");
    LDAP* ld = LDAConnectionToLDAP::theConnection()->get_ld();
    LDAPMessage* raw = nullptr;
    int rc = ldap_search_ext_s(ld, dn_.c_str(), LDAP_SCOPE_BASE, "(objectclass=*)", names, 0,
                               nullptr, nullptr, nullptr, 0, &raw);
    // Takes ownership before the code is tested, because a failed search can still deliver a
    // message that must be freed.
    LdapResult result(raw);
    if (rc != LDAP_SUCCESS) throwLdap(rc, "LDADirEntry::retrieve_attributes_from_ldap()");
    // A search may succeed and still bring no entry; this is reported as 32, the LDAP code for no
    // such object, as the cfg branch does too.
    if (ldap_count_entries(ld, result.get()) <= 0)
      LDA_THROW(LDAPAPIError2(32), "LDADirEntry::retrieve_attributes_from_ldap()");
    retrieved_ = LDADirAttributes(ld, result.get());
  } else {
    webtrace::write("cfg_search_s");
    _CFG* handle = LDAConnectionToCFG::theCFGConnection()->get_cfg();
    _CFGMessage* raw = nullptr;
    int rc = cfg_search_s(handle, dn_.c_str(), CFG_SCOPE_BASE, "objectclass=*", names, 0, &raw);
    CfgResult result(raw);
    std::cerr << "\ncfg_search_s(dn = " << dn_ << "), rc = " << rc;
    if (rc != 0) LDA_THROW(CFGAPIError(handle, rc), "LDADirEntry::retrieve_attributes_from_ldap()");
    if (result == nullptr || cfg_first_entry(handle, result.get()) == nullptr)
      LDA_THROW(LDAPAPIError2(32), "LDADirEntry::retrieve_attributes_from_ldap()");
    retrieved_ = LDADirAttributes(handle, result.get());
  }
  return static_cast<int>(retrieved_.size());
}

int LDADirEntry::retrieve_attributes_from_ldap() {
  webtrace::Scope scope("LDADirEntry::retrieve_attributes_from_ldap()");
  return retrieve(nullptr);
}

int LDADirEntry::retrieve_attributes_from_ldap(const std::set<std::string>& names) {
  webtrace::Scope scope("LDADirEntry::retrieve_attributes_from_ldap(const ISet<IString>&)");
  NameArray array(names);
  return retrieve(array.get());
}

// The reference points into this entry's own sets, so another read or reset_entry makes it
// invalid. A value waiting in toSet_ wins over the one just read, because the result comes from
// get_attribute.
const LDADirAttribute& LDADirEntry::retrieve_attribute_from_ldap(const std::string& name) {
  webtrace::Scope scope("LDADirEntry::retrieve_attribute_from_ldap(const IString&)");
  NameArray array(name.c_str());
  retrieve(array.get());
  return get_attribute(name);
}

const LDADirAttribute& LDADirEntry::find_in(const LDADirAttributes& set,
                                            const std::string& name) const {
  if (const LDADirAttribute* found = set.find(name)) return *found;
  std::string line = "The \"" + name + "\" attribute could not be found for \"" + dn_ + "\"";
  std::cerr << line << "\n";
  LDA_THROW(LDAAttributeNotFound(line), "LDADirEntry::get_attribute(const IString&)");
}

// Order of precedence: a value waiting to be set, then the one read, then the default. Callers
// thus see the entry as it would look after the change, apart from values in toAdd_ and toRemove_,
// which are not consulted.
const LDADirAttribute& LDADirEntry::get_attribute(const std::string& name) const {
  if (const LDADirAttribute* found = toSet_.find(name)) return *found;
  if (const LDADirAttribute* found = retrieved_.find(name)) return *found;
  return find_in(defaulted_, name);
}

// Turns a failed lookup into defaultValue, though find_in still writes its line to standard error.
// An attribute that exists without values gives an empty string and not the default.
std::string LDADirEntry::get_attribute_value(const std::string& name,
                                             const std::string& defaultValue) const {
  try {
    std::string value;
    get_attribute(name).get_value(value, 1);
    return value;
  } catch (...) {
    return defaultValue;
  }
}

const LDADirAttribute& LDADirEntry::get_retrieved_attribute(const std::string& name) const {
  return find_in(retrieved_, name);
}
const LDADirAttribute& LDADirEntry::get_default_attribute(const std::string& name) const {
  return find_in(defaulted_, name);
}
const LDADirAttribute& LDADirEntry::get_set_attribute(const std::string& name) const {
  return find_in(toSet_, name);
}
const LDADirAttribute& LDADirEntry::get_attribute_with_values_to_add(
    const std::string& name) const {
  return find_in(toAdd_, name);
}
const LDADirAttribute& LDADirEntry::get_attribute_with_values_to_remove(
    const std::string& name) const {
  return find_in(toRemove_, name);
}

// Reads from the server each time and leaves only objectClass in retrieved_, so attributes read
// before must be read again. The class name has to match in case. An entry that returns no
// objectClass throws LDAAttributeNotFound.
bool LDADirEntry::object_class_contains(const std::string& objectClass) {
  webtrace::Scope scope("LDADirEntry::object_class_contains(const IString&)");
  return retrieve_attribute_from_ldap("objectClass").value_contains(objectClass);
}

// A child list already held answers without a search. Otherwise the list is fetched, tested and
// dropped, so nothing stays cached and the next call searches again.
bool LDADirEntry::is_leaf_node() {
  webtrace::Scope scope("LDADirEntry::is_leaf_node()");
  if (childEntries_) return childEntries_->empty();
  LDAConnectionToLDAP* connection = LDAConnectionToLDAP::theConnection();
  int old = connection->get_Sizelimit();
  connection->set_Sizelimit(1);
  bool leaf = true;
  try {
    retrieve_child_entries_from_ldap();
    leaf = childEntries_->empty();
  } catch (...) {
    // The connection is shared, so its old size limit must be back on the failing path as well;
    // otherwise later users would inherit the limit of 1.
    connection->set_Sizelimit(old);
    childEntries_.reset();
    children_.clear();
    throw;
  }
  connection->set_Sizelimit(old);
  childEntries_.reset();
  children_.clear();
  return leaf;
}

void LDADirEntry::retrieve_child_entries_from_ldap() {
  webtrace::Scope scope("LDADirEntry::retrieve_child_entries_from_ldap()");
  LDAP* ld = LDAConnectionToLDAP::theConnection()->get_ld();
  // A search returns matching entries even if they lack the attribute asked for, so naming just
  // this one brings back DNs with little else.
  NameArray onlyDns("dummy_attr");
  LDAPMessage* raw = nullptr;
  webtrace::write("ldap_search_s");
  int rc = ldap_search_ext_s(ld, dn_.c_str(), LDAP_SCOPE_ONELEVEL, "(objectclass=*)", onlyDns.get(),
                             0, nullptr, nullptr, nullptr, 0, &raw);
  LdapResult result(raw);
  int code = dirclient_result_code(rc);
  if (!childEntries_) childEntries_ = std::make_unique<LDADirEntries>();
  // A time or size limit still delivers the entries found so far, and these are kept as a usable,
  // possibly partial, list.
  if (code == 0 || code == LDAP_TIMELIMIT_EXCEEDED || code == LDAP_SIZELIMIT_EXCEEDED) {
    if (result) childEntries_->add_entries(ld, result.get());
    for (const auto& child : *childEntries_) children_.insert(child.get_dn());
    return;
  }
  childEntries_ = std::make_unique<LDADirEntries>();
  children_.clear();
  // Only a server that is down throws. Any other failure, such as a missing base entry, ends with
  // both lists empty, so is_leaf_node then answers true.
  if (code == DIRCLIENT_SERVER_DOWN)
    LDA_THROW(LDAPAPIError2(code), "LDADirEntry::retrieve_child_entries_from_ldap()");
}

// Appends to out and does not clear it, so results of several searches can be gathered in one
// list. When a time or size limit is hit, the entries received are added without any sign that
// more exist.
void LDADirEntry::search(LDADirEntries& out, const std::string& filter, const int& scope,
                         const int& attrsOnly, const std::set<std::string>& attributes) {
  webtrace::Scope trace("LDADirEntry::search(...)");
  LDAP* ld = LDAConnectionToLDAP::theConnection()->get_ld();
  NameArray names(attributes);
  LDAPMessage* raw = nullptr;
  webtrace::write("ldap_search_s");
  int rc = ldap_search_ext_s(ld, dn_.c_str(), scope, filter.c_str(),
                             attributes.empty() ? nullptr : names.get(), attrsOnly, nullptr,
                             nullptr, nullptr, 0, &raw);
  LdapResult result(raw);
  int code = dirclient_result_code(rc);
  if (code != 0 && code != LDAP_TIMELIMIT_EXCEEDED && code != LDAP_SIZELIMIT_EXCEEDED)
    LDA_THROW(LDAPAPIError2(code), "LDADirEntry::search(...)");
  if (result) out.add_entries(ld, result.get());
}

// Worked out on first use and then kept until set_dn. For "cn=a,o=b" it is the first component,
// "cn=a". The text is copied before the exploded array is freed, and a DN without components
// throws.
const std::string& LDADirEntry::get_relative_dn() {
  if (relativeDn_.empty()) {
    char** parts = lcp_explode_dn(dn_.c_str(), 0);
    if (parts == nullptr || parts[0] == nullptr) {
      if (parts != nullptr) lcp_free_exploded_dn(parts);
      LDA_THROW(LDAPAPIError2(LDAP_INVALID_DN_SYNTAX), "LDADirEntry::get_relative_dn()");
    }
    relativeDn_ = parts[0];
    lcp_free_exploded_dn(parts);
  }
  return relativeDn_;
}

// Puts the values into retrieved_, the baseline for comparison. They are therefore not sent by
// create_entry or modify_entry; use add_set_attribute for values that should be.
void LDADirEntry::add_attribute(const std::string& name, const LDADirAttrValues& values) {
  retrieved_.add(LDADirAttribute(name, values));
}
void LDADirEntry::add_default_attribute(const std::string& name, const LDADirAttrValues& values) {
  defaulted_.add(LDADirAttribute(name, values));
}
void LDADirEntry::add_set_attribute(const std::string& name, const LDADirAttrValues& values) {
  toSet_.add(LDADirAttribute(name, values));
}
void LDADirEntry::add_attribute_with_values_to_add(const std::string& name,
                                                   const LDADirAttrValues& values) {
  toAdd_.add(LDADirAttribute(name, values));
}
void LDADirEntry::add_attribute_with_values_to_remove(const std::string& name,
                                                      const LDADirAttrValues& values) {
  toRemove_.add(LDADirAttribute(name, values));
}

// Looks at toAdd_ alone, so a value given through add_set_attribute is not reported here.
bool LDADirEntry::is_attribute_value_to_be_added(const std::string& name,
                                                 const std::string& value) const {
  const LDADirAttribute* attribute = toAdd_.find(name);
  return attribute != nullptr && attribute->value_contains(value);
}

bool LDADirEntry::is_attribute_value_to_be_removed(const std::string& name,
                                                   const std::string& value) const {
  const LDADirAttribute* attribute = toRemove_.find(name);
  return attribute != nullptr && attribute->value_contains(value);
}

// Builds the changes in a fixed order: set, default, add, remove. Over LDAP the server applies
// them in that order, so a value both added and removed ends up removed. With "a" stored, setting
// "a" yields nothing and setting "b" yields a replace; with nothing stored, setting "b" yields an
// add.
void LDADirEntry::allocate_and_init_mods(LDAModList& out) const {
  for (const auto& [key, attribute] : toSet_) {
    const LDADirAttribute* stored = retrieved_.find(key);
    if (stored == nullptr)
      out.add(attribute.get_current_LDAPMod(mod_add));
    else if (!stored->equal_string_values(attribute))
      out.add(attribute.get_current_LDAPMod(mod_replace));
  }
  // A default gives way to a set value of the same name. Keys are lower-cased in both sets, so
  // differing case in the names does not send the attribute twice.
  for (const auto& [key, attribute] : defaulted_)
    if (toSet_.find(key) == nullptr) out.add(attribute.get_current_LDAPMod(mod_add));
  for (const auto& [key, attribute] : toAdd_) out.add(attribute.get_current_LDAPMod(mod_add));
  // Over LDAP a delete that carries no values removes the whole attribute, so an empty value list
  // here means more than removing nothing.
  for (const auto& [key, attribute] : toRemove_) out.add(attribute.get_current_LDAPMod(mod_delete));
}

// Common path of create_entry and modify_entry. False means that no request was made, not that one
// failed, since failures throw. The list must live until the call returns because mods() points
// into it.
bool LDADirEntry::send(bool create) {
  LDAModList list;
  allocate_and_init_mods(list);
  if (list.empty()) return false;  // nothing to change: nothing is sent
  const char* function = create ? "LDADirEntry::create_entry()" : "LDADirEntry::modify_entry()";
  if (api_ == overLDAP) {
    LDAP* ld = LDAConnectionToLDAP::theConnection()->get_ld();
    webtrace::write(create ? "ldap_add_s" : "ldap_modify_s");
    int rc = create ? ldap_add_ext_s(ld, dn_.c_str(), list.mods(), nullptr, nullptr)
                    : ldap_modify_ext_s(ld, dn_.c_str(), list.mods(), nullptr, nullptr);
    if (rc != LDAP_SUCCESS) throwLdap(rc, function);
  } else {
    _CFG* handle = LDAConnectionToCFG::theCFGConnection()->get_cfg();
    webtrace::write(create ? "cfg_add_s" : "cfg_modify_s");
    int rc = create ? cfg_add_s(handle, dn_.c_str(), list.mods())
                    : cfg_modify_s(handle, dn_.c_str(), list.mods());
    if (rc != 0) LDA_THROW(CFGAPIError(handle, rc), function);
  }
  return true;
}

bool LDADirEntry::create_entry() {
  webtrace::Scope scope("LDADirEntry::create_entry()");
  return send(true);
}

bool LDADirEntry::modify_entry() {
  webtrace::Scope scope("LDADirEntry::modify_entry()");
  return send(false);
}

void LDADirEntry::delete_entry() {
  webtrace::Scope scope("LDADirEntry::delete_entry()");
  if (api_ == overLDAP) {
    LDAP* ld = LDAConnectionToLDAP::theConnection()->get_ld();
    webtrace::write("ldap_delete_s");
    int rc = ldap_delete_ext_s(ld, dn_.c_str(), nullptr, nullptr);
    if (rc != LDAP_SUCCESS) throwLdap(rc, "LDADirEntry::delete_entry()");
  } else {
    _CFG* handle = LDAConnectionToCFG::theCFGConnection()->get_cfg();
    webtrace::write("cfg_delete_s");
    int rc = cfg_delete_s(handle, dn_.c_str());
    if (rc != 0) LDA_THROW(CFGAPIError(handle, rc), "LDADirEntry::delete_entry()");
  }
}

// Forgets attributes and collected changes only. The DN, the choice of api_ and any child list
// stay, so the object can be read or changed again under the same name.
void LDADirEntry::reset_entry() {
  retrieved_.clear();
  defaulted_.clear();
  toSet_.clear();
  toAdd_.clear();
  toRemove_.clear();
}

void LDADirEntry::print(std::ostream& out) const {
  out << dn_ << "\n is " << (presence_ == alwaysPresent ? "ALWAYS" : "OPTIONALLY") << " present\n";
  out << " retrieved:\n";
  retrieved_.print(out);
  out << " defaulted:\n";
  defaulted_.print(out);
  out << " to set:\n";
  toSet_.print(out);
  out << " values to add:\n";
  toAdd_.print(out);
  out << " values to remove:\n";
  toRemove_.print(out);
}

void LDADirEntry::print_mods(std::ostream& out, const LDAModList& mods) {
  for (const auto& record : mods.records()) {
    out << (record.op == mod_add      ? "add"
            : record.op == mod_delete ? "delete"
                                      : "replace")
        << " " << record.type << ": ";
    // Wrapped in an attribute again so that printValues sees the name and masks passwords here as
    // it does for whole entries.
    printValues(out, LDADirAttribute(record.type, LDADirAttrValues(record.values)));
    out << "\n";
  }
}

std::ostream& operator<<(std::ostream& out, const LDADirEntry& entry) {
  entry.print(out);
  return out;
}

// ---- lists -------------------------------------------------------------------------------------

LDADirEntries::LDADirEntries(LDAP* ld, LDAPMessage* result) { add_entries(ld, result); }

LDADirEntries::LDADirEntries(const std::set<std::string>& dns) {
  for (const auto& dn : dns) entries_.emplace_back(dn);
}

// Each entry copies its DN and attributes out of the result, so the caller may free the message
// afterwards. Entries are appended in the order the server sent them.
void LDADirEntries::add_entries(LDAP* ld, LDAPMessage* result) {
  for (LDAPMessage* e = ldap_first_entry(ld, result); e != nullptr; e = ldap_next_entry(ld, e))
    entries_.emplace_back(ld, e);
}

// ---- LDAObject and display ----------------------------------------------------------------------

bool LDAObject::isDnValid() const {
  webtrace::Scope scope("LDAObject::isDnValid()");
  webtrace::write("slapd_dn_valid");
  int rc = slapd_dn_valid(dn_.c_str(), 0, _user.c_str(), _passwd.c_str());
  if (rc == 0) return true;
  if (rc == SLAPD_DN_INVALID) return false;
  // apiError throws for the remaining codes, which is why no return follows. Callers can therefore
  // tell an invalid DN, false, from a check that could not be made.
  apiError(rc, "slapd_dn_valid");
}

// Rewrites dn in place for display and returns it; the result is no longer usable as a DN in
// requests. "cn=Sales  Team,o = x" becomes "cn=Sales Team, o=x", where the blank in "Sales Team"
// is a non-breaking one. Lines can thus break only after a comma.
std::string& HTMLifyDistinguishedName(std::string& dn) {
  std::string text;
  for (char c : dn) {
    text += c;
    if (c == ',') text += ' ';
  }
  // Strip, then collapse runs of blanks.
  text = strip_blanks(text);
  std::string collapsed;
  for (char c : text)
    if (!(c == ' ' && !collapsed.empty() && collapsed.back() == ' ')) collapsed += c;
  auto replaceAll = [](std::string& s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
      s.replace(at, from.size(), to);
  };
  // Relies on runs of blanks being collapsed already: each call removes a single blank beside an
  // equals sign and does not look at the replaced text again.
  replaceAll(collapsed, " =", "=");
  replaceAll(collapsed, "= ", "=");
  std::string shown;
  for (size_t i = 0; i < collapsed.size(); ++i) {
    if (collapsed[i] == ' ' && (i == 0 || collapsed[i - 1] != ','))
      shown += "&nbsp;";
    else
      shown += collapsed[i];
  }
  dn = shown;
  return dn;
}
