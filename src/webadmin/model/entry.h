// Directory entries as the settings pages edit them: read the attributes of one entry,
// collect the page's changes, write back only the difference.
//
// An entry travels one of two roads, chosen per entry: LDAP to the running server
// (LDAConnectionToLDAP::theConnection()) or the configuration file directly
// (LDAConnectionToCFG::theCFGConnection()). It keeps five attribute sets:
//
//   retrieved         what the last retrieve_* read (replaced by each read)
//   defaulted         used only when the entry is created (see wellknown.h)
//   to set            values that replace the stored ones
//   values to add     values added to the stored ones
//   values to remove  values removed from the stored ones
//
// create_entry and modify_entry turn the sets into one modification list
// (allocate_and_init_mods) and send it, or send nothing when the list is empty.
//
// Failures: a failing LDAP call throws LDAPAPIError2 with the LDAP result code (libldap's
// negative client codes become 81 to 97); a failing confkit call throws CFGAPIError; an
// entry that is not there throws LDAPAPIError2(32). A missing attribute in get_attribute
// and a wrong value kind are IExceptions that are not LDAExceptions (LDAAttributeNotFound,
// LDAInvalidRequest), so that pages catching LDAException do not take them for a server
// fault.
//
// Printing never shows the value of a password attribute (is_password_attribute).
#pragma once

#include <ldap.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "model.h"

typedef struct _CFGMessage _CFGMessage;

// ---- exceptions that are not LDAExceptions -----------------------------------------

// get_attribute found no attribute of that name in any set.
class LDAAttributeNotFound : public IException {
 public:
  explicit LDAAttributeNotFound(std::string text) : IException(std::move(text)) {}
  const char* name() const override { return "LDAAttributeNotFound"; }
};

// A value asked for in the form it does not hold (the string of a binary value and the
// other way round), or an attribute built from a result entry that has no such values.
class LDAInvalidRequest : public IException {
 public:
  explicit LDAInvalidRequest(std::string text) : IException(std::move(text)) {}
  const char* name() const override { return "LDAInvalidRequest"; }
};

// ---- values ----------------------------------------------------------------------------

// A binary value: its own copy of the bytes.
class LDABerValue {
 public:
  LDABerValue() = default;
  explicit LDABerValue(const berval& value);
  LDABerValue(std::uint32_t length, const void* bytes);
  explicit LDABerValue(const std::string& bytes);

  std::uint32_t length() const { return static_cast<std::uint32_t>(bytes_.size()); }
  const char* data() const { return bytes_.data(); }
  const std::string& bytes() const { return bytes_; }
  bool operator==(const LDABerValue& other) const { return bytes_ == other.bytes_; }

 private:
  std::string bytes_;
};

// One value, held either as a string or as a binary value.
class LDADirAttrValue {
 public:
  LDADirAttrValue(const char* text);
  LDADirAttrValue(const std::string& text);
  explicit LDADirAttrValue(const berval& value);
  explicit LDADirAttrValue(const LDABerValue& value);
  LDADirAttrValue(std::uint32_t length, const void* bytes);
  // The string's bytes as a binary value; the integer only selects this form.
  LDADirAttrValue(const std::string& bytes, int binary);

  bool is_binary() const { return binary_; }
  // Throws LDAInvalidRequest for a binary value.
  const std::string& get_String() const;
  // Throws LDAInvalidRequest for a string value.
  LDABerValue get_BerValue() const;
  // The bytes whatever the form (modification lists and comparisons use this).
  const std::string& bytes() const { return bytes_; }

  bool operator==(const LDADirAttrValue& other) const {
    return binary_ == other.binary_ && bytes_ == other.bytes_;
  }

 private:
  std::string bytes_;
  bool binary_ = false;
};

// The values of one attribute, in order.
class LDADirAttrValues {
 public:
  LDADirAttrValues() = default;
  // From a null-terminated array (null: none).
  explicit LDADirAttrValues(char** values);
  explicit LDADirAttrValues(berval** values);
  LDADirAttrValues(const LDADirAttrValue& value);
  LDADirAttrValues(const std::vector<std::string>& values);
  LDADirAttrValues(const std::vector<LDABerValue>& values);

  void add(const LDADirAttrValue& value) { values_.push_back(value); }
  void add(const LDADirAttrValues& values);
  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  const LDADirAttrValue& operator[](std::size_t i) const { return values_[i]; }
  std::vector<LDADirAttrValue>::const_iterator begin() const { return values_.begin(); }
  std::vector<LDADirAttrValue>::const_iterator end() const { return values_.end(); }

 private:
  std::vector<LDADirAttrValue> values_;
};

// ---- attributes --------------------------------------------------------------------------

// Operations of a modification record (LDAP's).
enum LDAModOperation { mod_add = 0, mod_delete = 1, mod_replace = 2 };

// One record of a modification list.
struct LDAModRecord {
  int op = mod_add;
  std::string type;
  std::vector<std::string> values;
};

class LDADirAttribute {
 public:
  LDADirAttribute() = default;
  // The values of name in an LDAP result entry (strings; binary when a value holds a NUL
  // byte). Throws LDAInvalidRequest when the entry has no value of name.
  LDADirAttribute(const std::string& name, LDAP* ld, LDAPMessage* entry);
  // The values of name in a confkit result entry (none when the entry lacks it).
  LDADirAttribute(const std::string& name, _CFG* handle, _CFGMessage* entry);
  LDADirAttribute(const std::string& name, const LDADirAttrValues& values);

  // The name as it was passed, and in lower case (the key by which sets find it).
  const std::string& name() const { return name_; }
  const std::string& key() const { return key_; }
  const LDADirAttrValues& values() const { return values_; }
  void add_values(const LDADirAttrValues& values) { values_.add(values); }

  // All values as strings (a binary value gives its bytes).
  void get_value(std::vector<std::string>& out) const;
  // The value at position (from 1) as a string; empty when there is none.
  void get_value(std::string& out, int position) const;
  // The value at position as a flag: true when its text begins with "T".
  void get_value(bool& out, int position) const;

  bool value_contains(const std::string& value) const;
  // Same number of values and every value of this one among the other's (exact, any
  // order).
  bool equal_string_values(const LDADirAttribute& other) const;
  // A modification record of this attribute: op, the name, every value as a string.
  LDAModRecord get_current_LDAPMod(int op) const;

 private:
  std::string name_;
  std::string key_;
  LDADirAttrValues values_;
};

// Whether values of the attribute are secrets that no print, trace or page shows
// ("...pw", "...password", "...credentials", any case).
bool is_password_attribute(const std::string& name);

// A set of attributes keyed by the lower-case name; adding to a name already held adds
// the values.
class LDADirAttributes {
 public:
  LDADirAttributes() = default;
  // The attributes of the first entry of an LDAP result (none when it has no entry).
  LDADirAttributes(LDAP* ld, LDAPMessage* result);
  // The attributes of the first entry of a confkit result chain.
  LDADirAttributes(_CFG* handle, _CFGMessage* chain);

  void add(const LDADirAttribute& attribute);
  // Every attribute of one LDAP result entry (one listed without values, as an
  // attributes-only search gives them, is kept with no values).
  void add_entry_attributes(LDAP* ld, LDAPMessage* entry);
  // Null when the set has no attribute of that name (any case).
  const LDADirAttribute* find(const std::string& name) const;
  bool empty() const { return attributes_.empty(); }
  std::size_t size() const { return attributes_.size(); }
  void clear() { attributes_.clear(); }
  std::map<std::string, LDADirAttribute>::const_iterator begin() const {
    return attributes_.begin();
  }
  std::map<std::string, LDADirAttribute>::const_iterator end() const { return attributes_.end(); }

  // One line per attribute, "name: value, value"; password values as "*****".
  void print(std::ostream& out) const;

 private:
  std::map<std::string, LDADirAttribute> attributes_;
};

// ---- the modification list ---------------------------------------------------------------

// A modification list that owns its records; mods() gives the null-terminated LDAPMod
// array libldap and confkit take, valid while the list lives and is not changed.
class LDAModList {
 public:
  LDAModList() = default;
  LDAModList(const LDAModList&) = delete;
  LDAModList& operator=(const LDAModList&) = delete;

  void add(LDAModRecord record) { records_.push_back(std::move(record)); }
  const std::vector<LDAModRecord>& records() const { return records_; }
  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  LDAPMod** mods();

 private:
  std::vector<LDAModRecord> records_;
  std::vector<LDAPMod> mods_;
  std::vector<std::vector<char*>> valuePointers_;
  std::vector<LDAPMod*> modPointers_;
};

// ---- entries -------------------------------------------------------------------------------

class LDADirEntries;

class LDADirEntry : public ValueBase {
 public:
  enum Road { overConfigurationFile = 0, overLDAP = 1 };
  enum Presence { alwaysPresent = 0, createdWhenAbsent = 1 };

  // All start over LDAP, presence 1, with empty sets and no child list.
  explicit LDADirEntry(const std::string& dn);
  // rdn "," parent (no "," doubled; the parent alone when rdn is empty); relative DN =
  // rdn as given (stripped).
  LDADirEntry(const std::string& rdn, const std::string& parent);
  // retrieved = the attributes of an LDAP result entry; the DN is the entry's.
  LDADirEntry(LDAP* ld, LDAPMessage* entry);
  // Copies copy the DNs, the road, the presence flag and the five sets, not the children.
  LDADirEntry(const LDADirEntry& other);
  LDADirEntry& operator=(const LDADirEntry& other);
  ~LDADirEntry() override;
  std::string asDebugInfo() const override { return "LDADirEntry"; }
  std::string asString() const override { return dn_; }

  const std::string& get_dn() const { return dn_; }
  int get_api() const { return api_; }
  void set_api(int road) { api_ = road; }
  int get_presence() const { return presence_; }
  void set_presence(int presence) { presence_ = presence; }

  // ---- reading ----
  // Replaces retrieved with every attribute of the entry; returns their number.
  int retrieve_attributes_from_ldap();
  // The same, asking only for the named attributes.
  int retrieve_attributes_from_ldap(const std::set<std::string>& names);
  // Reads the one attribute, then get_attribute(name).
  const LDADirAttribute& retrieve_attribute_from_ldap(const std::string& name);

  // Looked up in to set, then retrieved, then defaulted; LDAAttributeNotFound otherwise.
  const LDADirAttribute& get_attribute(const std::string& name) const;
  // The first value of get_attribute(name) (empty when it has none), or defaultValue when
  // that throws anything.
  std::string get_attribute_value(const std::string& name,
                                  const std::string& defaultValue = {}) const;
  // The attribute in one set only; LDAAttributeNotFound when that set lacks it.
  const LDADirAttribute& get_retrieved_attribute(const std::string& name) const;
  const LDADirAttribute& get_default_attribute(const std::string& name) const;
  const LDADirAttribute& get_set_attribute(const std::string& name) const;
  const LDADirAttribute& get_attribute_with_values_to_add(const std::string& name) const;
  const LDADirAttribute& get_attribute_with_values_to_remove(const std::string& name) const;

  // Reads "objectClass" and looks for the class (exact comparison).
  bool object_class_contains(const std::string& objectClass);
  // Whether the entry has no child; asks the server for one child at most.
  bool is_leaf_node();
  // One-level search below the entry over LDAP, DNs only. Results 0, 3 and 4 keep what
  // came; another result leaves an empty list; 81 (server down) throws.
  void retrieve_child_entries_from_ldap();
  // The children read so far (null before retrieve_child_entries_from_ldap).
  const LDADirEntries* get_child_entries() const { return childEntries_.get(); }
  const std::set<std::string>& get_children() const { return children_; }

  // An LDAP search from this entry (attributes empty: all of them); results 0, 3 and 4
  // are accepted, the entries found are added to out.
  void search(LDADirEntries& out, const std::string& filter, const int& scope, const int& attrsOnly,
              const std::set<std::string>& attributes);

  // The first RDN of the DN (types kept), computed on first use.
  const std::string& get_relative_dn();

  // ---- changing ----
  // Each with one value, a list of strings, or any values; a name the set holds already
  // gets the values added.
  void add_attribute(const std::string& name, const LDADirAttrValues& values);
  void add_default_attribute(const std::string& name, const LDADirAttrValues& values);
  void add_set_attribute(const std::string& name, const LDADirAttrValues& values);
  void add_attribute_with_values_to_add(const std::string& name, const LDADirAttrValues& values);
  void add_attribute_with_values_to_remove(const std::string& name, const LDADirAttrValues& values);
  void add_attribute(const std::string& name, const std::string& value) {
    add_attribute(name, LDADirAttrValues(LDADirAttrValue(value)));
  }
  void add_default_attribute(const std::string& name, const std::string& value) {
    add_default_attribute(name, LDADirAttrValues(LDADirAttrValue(value)));
  }
  void add_set_attribute(const std::string& name, const std::string& value) {
    add_set_attribute(name, LDADirAttrValues(LDADirAttrValue(value)));
  }
  void add_attribute_with_values_to_add(const std::string& name, const std::string& value) {
    add_attribute_with_values_to_add(name, LDADirAttrValues(LDADirAttrValue(value)));
  }
  void add_attribute_with_values_to_remove(const std::string& name, const std::string& value) {
    add_attribute_with_values_to_remove(name, LDADirAttrValues(LDADirAttrValue(value)));
  }
  void add_attribute(const std::string& name, const std::vector<std::string>& values) {
    add_attribute(name, LDADirAttrValues(values));
  }
  void add_default_attribute(const std::string& name, const std::vector<std::string>& values) {
    add_default_attribute(name, LDADirAttrValues(values));
  }
  void add_set_attribute(const std::string& name, const std::vector<std::string>& values) {
    add_set_attribute(name, LDADirAttrValues(values));
  }
  void add_attribute_with_values_to_add(const std::string& name,
                                        const std::vector<std::string>& values) {
    add_attribute_with_values_to_add(name, LDADirAttrValues(values));
  }
  void add_attribute_with_values_to_remove(const std::string& name,
                                           const std::vector<std::string>& values) {
    add_attribute_with_values_to_remove(name, LDADirAttrValues(values));
  }
  bool is_attribute_value_to_be_added(const std::string& name, const std::string& value) const;
  bool is_attribute_value_to_be_removed(const std::string& name, const std::string& value) const;

  const LDADirAttributes& retrieved() const { return retrieved_; }
  const LDADirAttributes& defaulted() const { return defaulted_; }
  const LDADirAttributes& to_set() const { return toSet_; }
  const LDADirAttributes& values_to_add() const { return toAdd_; }
  const LDADirAttributes& values_to_remove() const { return toRemove_; }

  // The modification list of the five sets:
  //   to set, name not retrieved                 add
  //   to set, retrieved with other values        replace
  //   to set, retrieved with equal values        nothing
  //   defaulted, name not in to set              add
  //   values to add                              add
  //   values to remove                           delete
  void allocate_and_init_mods(LDAModList& out) const;

  // Send the modification list; false (and nothing sent) when it is empty.
  bool create_entry();
  bool modify_entry();
  void delete_entry();
  // Empties all five sets.
  void reset_entry();

  // The DN, " is ALWAYS present" or " is OPTIONALLY present", then the five sets.
  void print(std::ostream& out) const;
  static void print_mods(std::ostream& out, const LDAModList& mods);

 protected:
  void set_dn(const std::string& dn);

 private:
  int retrieve(char** names);
  bool send(bool create);
  const LDADirAttribute& find_in(const LDADirAttributes& set, const std::string& name) const;

  std::string dn_;
  std::string relativeDn_;
  std::set<std::string> children_;
  int api_ = overLDAP;
  int presence_ = createdWhenAbsent;
  LDADirAttributes retrieved_;
  LDADirAttributes defaulted_;
  LDADirAttributes toSet_;
  LDADirAttributes toAdd_;
  LDADirAttributes toRemove_;
  std::unique_ptr<LDADirEntries> childEntries_;
};

std::ostream& operator<<(std::ostream& out, const LDADirEntry& entry);

// A list of entries.
class LDADirEntries {
 public:
  LDADirEntries() = default;
  LDADirEntries(LDAP* ld, LDAPMessage* result);
  explicit LDADirEntries(const std::set<std::string>& dns);

  // One entry for each entry of the result.
  void add_entries(LDAP* ld, LDAPMessage* result);
  void add(const LDADirEntry& entry) { entries_.push_back(entry); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const LDADirEntry& operator[](std::size_t i) const { return entries_[i]; }
  std::vector<LDADirEntry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<LDADirEntry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<LDADirEntry> entries_;
};

// A model object named by a DN.
class LDAObject : public LDAModel {
 public:
  explicit LDAObject(const std::string& dn) : dn_(dn) {}
  std::string asDebugInfo() const override { return "LDAObject"; }

  const std::string& get_dn() const { return dn_; }
  void set_dn(const std::string& dn) { dn_ = dn; }
  // Asks srvadmin (slapd_dn_valid) as the signed-on user: 0 true, 26 false, anything else
  // goes to apiError.
  bool isDnValid() const;

 private:
  std::string dn_;
};

// ASCII letters in lower case (attribute names are keyed this way).
std::string lower_case(std::string text);
// The text without leading and trailing blanks and tabs.
std::string strip_blanks(const std::string& text);

// The DN rewritten in place for display: ", " between RDNs, blanks collapsed, no blanks
// around "=", and every other blank a non-breaking "&nbsp;".
std::string& HTMLifyDistinguishedName(std::string& dn);
