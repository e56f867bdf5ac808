// The loaded configuration as a tree: entries (LDIF_Entry) with their comments,
// attributes (LDIF_Attribute with LDIF_Values) and children. Entries may arrive in any
// order: each is attached under its nearest ancestor in the tree, and entries already
// attached move under a parent that arrives later. Entries with the same DN merge.
//
// An entry read from the file may keep its attribute lines unread: the load checks every
// value, and the attribute list is built from the lines when it is first asked for, the
// same list an eager read would have built.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ldif_attrtype.h"
#include "ldif_dn.h"
#include "ldif_util.h"

namespace confkit {

// The values of one attribute: each at most once under the row's match.
class LDIF_Values {
 public:
  explicit LDIF_Values(std::string name = std::string());

  const std::string& name() const { return name_; }
  const AttrType* attrType() const { return row_; }
  const std::vector<LDIF_Value>& values() const { return values_; }
  bool empty() const { return values_.empty(); }
  std::size_t size() const { return values_.size(); }

  // Adds the value made from text unless an equal one is present. Returns the added
  // value, or null when it was a duplicate.
  const LDIF_Value* add(std::string_view text);
  // Checks text as add does for the attribute name (the same errors), keeping nothing.
  static void check(std::string_view name, std::string_view text);
  void add(const LDIF_Value& value);
  void add(const LDIF_Values& other);
  // Removes the first value equal to text; false when there was none.
  bool remove(std::string_view text);
  void clear() { values_.clear(); }

 private:
  std::string name_;
  const AttrType* row_;
  std::vector<LDIF_Value> values_;
};

class LDIF_Attribute {
 public:
  LDIF_Attribute(std::string name, LDIF_Comment comments = {});

  // As first written.
  const std::string& name() const { return values_.name(); }
  LDIF_Comment& comments() { return comments_; }
  const LDIF_Comment& comments() const { return comments_; }
  LDIF_Values& values() { return values_; }
  const LDIF_Values& values() const { return values_; }
  void appendText(std::string& out) const;

 private:
  LDIF_Comment comments_;
  LDIF_Values values_;
};

// Sorted by name without regard to case, names unique.
class AttributeList {
 public:
  // Adds a, or merges it into the attribute of the same name (comments appended, values
  // added, duplicates dropped). The attribute in the list, valid until the next change.
  LDIF_Attribute& add(LDIF_Attribute a);
  void merge(const AttributeList& other);
  LDIF_Attribute* find(std::string_view name);
  const LDIF_Attribute* find(std::string_view name) const;
  bool remove(std::string_view name);
  const std::vector<LDIF_Attribute>& items() const { return items_; }
  std::vector<LDIF_Attribute>& items() { return items_; }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<LDIF_Attribute> items_;
};

class LDIF_Entry {
 public:
  LDIF_Entry() = default;  // the root: no DN
  // An entry read from the file ("dn" keyword as written) or made by an add ("dn").
  LDIF_Entry(std::string keyword, LDIF_DN dn, LDIF_Comment comments = {});
  LDIF_Entry(const LDIF_Entry&) = delete;
  LDIF_Entry& operator=(const LDIF_Entry&) = delete;

  // A deep copy of this entry and its subtree.
  std::unique_ptr<LDIF_Entry> clone() const;

  bool isRoot() const { return keyword_.empty() && dn_.empty(); }
  const std::string& keyword() const { return keyword_; }
  const LDIF_DN& dn() const { return dn_; }
  // The DN relative to the parent in the tree (the DN without the RDNs its ancestors
  // name): one RDN, more when entries between are missing from the file.
  LDIF_DN relativeDn() const;
  // The DN's text form, made once.
  const std::string& dnText() const;
  LDIF_Comment& comments() { return comments_; }
  const LDIF_Comment& comments() const { return comments_; }
  AttributeList& attributes() {
    if (lines_.text) readLines();
    return attributes_;
  }
  const AttributeList& attributes() const {
    if (lines_.text) readLines();
    return attributes_;
  }
  const std::vector<std::unique_ptr<LDIF_Entry>>& children() const { return children_; }

  // The attribute lines of this entry in text, from begin to end (continuations and
  // comments included; every value already checked), read when the attributes are first
  // asked for. lineBefore is the number of the physical line before begin.
  void deferAttributes(std::shared_ptr<const std::string> text, std::size_t begin, std::size_t end,
                       int lineBefore);

  // Attaches x (whose relative DN is taken in the same frame as this entry's) below this
  // entry, or merges it into this entry when the two names are equal.
  // Returns the entry of x's name in the tree: x, or the entry it merged into.
  LDIF_Entry* insert(std::unique_ptr<LDIF_Entry> x);
  // As insert from the root, for an x whose DN is this entry's DN and one RDN more: x
  // goes below this entry without the way down to it.
  LDIF_Entry* insertChild(std::unique_ptr<LDIF_Entry> x) {
    x->skip_ = skip_;
    return insert(std::move(x));
  }
  void addAttribute(LDIF_Attribute a) { attributes().add(std::move(a)); }

  // The entry with DN d (relative to this entry's frame) in this subtree, or null.
  LDIF_Entry* find(const LDIF_DN& d);

  // Removes the child at index and gives it back; puts one back at an index.
  std::unique_ptr<LDIF_Entry> takeChild(std::size_t index);
  void putChild(std::size_t index, std::unique_ptr<LDIF_Entry> child);

  // This entry's own text (comments, "dn" line, attribute lines, blank line).
  void appendText(std::string& out) const;
  void clear();

 private:
  LDIF_Entry* placeChild(std::unique_ptr<LDIF_Entry> x);
  void merge(std::unique_ptr<LDIF_Entry> x);
  // The next child in the index from *slot on whose first RDN hashes to hash (moving
  // *slot past it), or null at the end of its run. The index must be valid.
  LDIF_Entry* nextCandidate(std::size_t hash, std::size_t* slot) const;
  std::size_t firstSlot(std::size_t hash) const { return spread(hash) & (index_.size() - 1); }
  static std::size_t spread(std::size_t hash);
  void rebuildIndex();
  void indexChild(std::size_t hash, LDIF_Entry* child);
  void readLines() const;
  // The entry named by d without its first from RDNs, relative to this entry's frame.
  LDIF_Entry* find(const LDIF_DN& d, std::size_t from);
  std::size_t relativeSize() const { return dn_.size() - skip_; }
  const LDIF_RDN& firstRdn() const { return dn_.rdn(skip_); }

  // Attribute lines not read yet: one span per entry of this name in the file, in order.
  struct Span {
    std::size_t begin;
    std::size_t end;
    int lineBefore;
  };
  // text null: attributes_ is whole.
  struct Lines {
    std::shared_ptr<const std::string> text;
    Span first;
    std::vector<Span> more;  // of an entry named more than once
  };

  std::string keyword_;
  LDIF_DN dn_;
  std::size_t skip_ = 0;  // the RDNs of dn_ that the ancestors in the tree name
  LDIF_Comment comments_;
  mutable AttributeList attributes_;
  mutable Lines lines_;
  mutable std::string dnText_;
  mutable bool dnTextMade_ = false;
  std::vector<std::unique_ptr<LDIF_Entry>> children_;
  // Children by the hash of the first (root-side) RDN of their relative DN: only those
  // can hold or lie below a given name (a hash may be shared by others, which the callers
  // pass over). One flat table, open addressing with linear probing, at most half full.
  // Kept for more than a few children; a few are looked at one by one.
  static constexpr std::size_t kFewChildren = 8;
  struct Slot {
    std::size_t hash = 0;
    LDIF_Entry* child = nullptr;  // null: empty
  };
  std::vector<Slot> index_;
  bool indexValid_ = false;
};

}  // namespace confkit
