/*
 * Keeps configuration entries in a tree ordered by DN, with sorted attributes and checked values.
 * An entry holds its full name and skip_, the number of root-side RDNs its ancestors cover; insert
 * and find compare the remainder and go down from child to child. A child may lie several RDNs
 * below its parent, so siblings can share a first RDN until an entry for that RDN arrives and
 * takes them over. Attribute text can wait as spans of a file until readLines parses it, and
 * larger sets of children are searched through a hash index that is rebuilt when stale.
 */
#include "ldif_entry.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ldif_exception.h"

namespace confkit {

// ---- values --------------------------------------------------------------------------

LDIF_Values::LDIF_Values(std::string name) : name_(std::move(name)), row_(lookupAttrType(name_)) {}

// The value is built first, so duplicates are judged on the normalised text. Returns null for a
// duplicate, otherwise a pointer into values_, to be used before the list changes.
const LDIF_Value* LDIF_Values::add(std::string_view text) {
  try {
    LDIF_Value value(row_, text);
    for (const auto& v : values_) {
      if (v.compare(value) == 0) return nullptr;
    }
    values_.push_back(std::move(value));
    return &values_.back();
  } catch (LDIF_Exception& e) {
    e.defaultAttribute(name_);
    if (e.attrType() == nullptr) e.setAttrType(row_);
    throw;
  }
}

void LDIF_Values::check(std::string_view name, std::string_view text) {
  const AttrType* row = lookupAttrType(name);
  try {
    LDIF_Value::check(row, text);
  } catch (LDIF_Exception& e) {
    e.defaultAttribute(std::string(name));
    if (e.attrType() == nullptr) e.setAttrType(row);
    throw;
  }
}

// Goes back to the text so that this list's row checks it; the value may have been made with
// another row.
void LDIF_Values::add(const LDIF_Value& value) { add(std::string_view(value.str())); }

void LDIF_Values::add(const LDIF_Values& other) {
  for (const auto& v : other.values_) add(v);
}

// The text is normalised as in add, so another spelling of a value can match it. A text the row
// refuses raises instead of returning false.
bool LDIF_Values::remove(std::string_view text) {
  try {
    LDIF_Value value(row_, text);
    for (auto it = values_.begin(); it != values_.end(); ++it) {
      if (it->compare(value) == 0) {
        values_.erase(it);
        return true;
      }
    }
    return false;
  } catch (LDIF_Exception& e) {
    e.defaultAttribute(name_);
    throw;
  }
}

// ---- attributes ----------------------------------------------------------------------

LDIF_Attribute::LDIF_Attribute(std::string name, LDIF_Comment comments)
    : comments_(std::move(comments)), values_(std::move(name)) {}

void LDIF_Attribute::appendText(std::string& out) const {
  for (const auto& line : comments_) {
    out += line;
    out += '\n';
  }
  for (const auto& v : values_.values()) {
    out += name();
    out += ": ";
    out += v.str();
    out += '\n';
  }
}

// Searching from the back is quick when names arrive in order. With cn and sn present, mail passes
// sn and goes in after cn. An equal name keeps its first spelling and gains the new comments and
// the values it lacks. The reference lasts until items_ next changes.
LDIF_Attribute& AttributeList::add(LDIF_Attribute a) {
  for (std::size_t i = items_.size(); i-- > 0;) {
    int c = compareNoCase(items_[i].name(), a.name());
    if (c == 0) {
      LDIF_Attribute& mine = items_[i];
      mine.comments().insert(mine.comments().end(), a.comments().begin(), a.comments().end());
      mine.values().add(a.values());
      return mine;
    }
    if (c < 0)
      return *items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(i + 1), std::move(a));
  }
  return *items_.insert(items_.begin(), std::move(a));
}

void AttributeList::merge(const AttributeList& other) {
  for (const auto& a : other.items_) add(a);
}

// The binary search needs items_ in compareNoCase order, which add maintains; items reordered
// through items() could be missed.
LDIF_Attribute* AttributeList::find(std::string_view name) {
  auto it = std::lower_bound(
      items_.begin(), items_.end(), name,
      [](const LDIF_Attribute& a, std::string_view n) { return compareNoCase(a.name(), n) < 0; });
  if (it != items_.end() && equalsNoCase(it->name(), name)) return &*it;
  return nullptr;
}

const LDIF_Attribute* AttributeList::find(std::string_view name) const {
  return const_cast<AttributeList*>(this)->find(name);
}

bool AttributeList::remove(std::string_view name) {
  LDIF_Attribute* a = find(name);
  if (a == nullptr) return false;
  items_.erase(items_.begin() + (a - items_.data()));
  return true;
}

// ---- entries -------------------------------------------------------------------------

namespace {

// The RDNs that a and b share from a's RDN af and b's RDN bf on.
std::size_t commonFrom(const LDIF_DN& a, std::size_t af, const LDIF_DN& b, std::size_t bf) {
  // The subtraction is unsigned, so af and bf must not exceed the sizes of their DNs.
  std::size_t n = std::min(a.size() - af, b.size() - bf);
  std::size_t i = 0;
  while (i < n && a.rdn(af + i) == b.rdn(bf + i)) ++i;
  return i;
}

bool sameFrom(const LDIF_DN& a, std::size_t af, const LDIF_DN& b, std::size_t bf) {
  return a.size() - af == b.size() - bf && commonFrom(a, af, b, bf) == a.size() - af;
}

}  // namespace

LDIF_Entry::LDIF_Entry(std::string keyword, LDIF_DN dn, LDIF_Comment comments)
    : keyword_(std::move(keyword)), dn_(std::move(dn)), comments_(std::move(comments)) {}

LDIF_DN LDIF_Entry::relativeDn() const {
  LDIF_DN relative = dn_;
  relative.dropLeading(skip_);
  return relative;
}

// Attributes come through attributes() because lines_ is not copied. The index is left stale, as
// the original's slots point at the original's children.
std::unique_ptr<LDIF_Entry> LDIF_Entry::clone() const {
  auto copy = std::make_unique<LDIF_Entry>();
  copy->keyword_ = keyword_;
  copy->dn_ = dn_;
  copy->skip_ = skip_;
  copy->comments_ = comments_;
  copy->attributes_ = attributes();
  copy->children_.reserve(children_.size());
  for (const auto& child : children_) copy->children_.push_back(child->clone());
  copy->indexValid_ = false;
  return copy;
}

std::size_t LDIF_Entry::spread(std::size_t hash) {
  // The table takes the low bits: every bit of the hash is mixed into them first.
  std::uint64_t h = hash;
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 32;
  return static_cast<std::size_t>(h);
}

// The table gets a power of two of at least twice the children plus 2, so a probe meets an empty
// slot and size - 1 works as a mask. 20 children need 42, so 16 grows to 64.
void LDIF_Entry::rebuildIndex() {
  std::size_t size = 16;
  while (size < 2 * children_.size() + 2) size *= 2;
  index_.assign(size, Slot{});
  for (const auto& child : children_) {
    const std::size_t hash = child->firstRdn().hash();
    std::size_t slot = firstSlot(hash);
    while (index_[slot].child != nullptr) slot = (slot + 1) & (size - 1);
    index_[slot] = Slot{hash, child.get()};
  }
  indexValid_ = true;
}

// The child must already be in children_, so the test counts it: 64 slots serve 31 children (2 *
// 32 = 64), and the 32nd doubles the table.
void LDIF_Entry::indexChild(std::size_t hash, LDIF_Entry* child) {
  if (2 * (children_.size() + 1) > index_.size()) {
    // Twice the size; the hashes kept move along without being made again.
    std::vector<Slot> old(index_.size() * 2);
    old.swap(index_);
    for (const Slot& s : old) {
      if (s.child == nullptr) continue;
      std::size_t slot = firstSlot(s.hash);
      while (index_[slot].child != nullptr) slot = (slot + 1) & (index_.size() - 1);
      index_[slot] = s;
    }
  }
  std::size_t slot = firstSlot(hash);
  while (index_[slot].child != nullptr) slot = (slot + 1) & (index_.size() - 1);
  index_[slot] = Slot{hash, child};
}

// Leaves *slot past the hit, so the next call goes on from there; null means an empty slot ended
// the run. Equal hashes do not prove equal names, so callers still compare the RDNs.
LDIF_Entry* LDIF_Entry::nextCandidate(std::size_t hash, std::size_t* slot) const {
  const std::size_t mask = index_.size() - 1;
  for (;;) {
    const Slot& s = index_[*slot];
    if (s.child == nullptr) return nullptr;
    *slot = (*slot + 1) & mask;
    if (s.hash == hash) return s.child;
  }
}

// Both names are compared from their skip_, so x must be relative to the same ancestor as this
// entry. An equal name is merged and x is gone. For a descendant skip_ grows: cn=a, ou=b, o=c
// entering o=c goes from 0 to 1, then to 2 if a child ou=b takes it in.
LDIF_Entry* LDIF_Entry::insert(std::unique_ptr<LDIF_Entry> x) {
  if (sameFrom(dn_, skip_, x->dn_, x->skip_)) {
    merge(std::move(x));
    return this;
  }
  if (commonFrom(dn_, skip_, x->dn_, x->skip_) != relativeSize()) {
    throw CFG_ERROR(
        80, 1000, "[" + x->relativeDn().text() + "] is not child of [" + relativeDn().text() + "]");
  }
  x->skip_ += relativeSize();
  return placeChild(std::move(x));
}

LDIF_Entry* LDIF_Entry::placeChild(std::unique_ptr<LDIF_Entry> x) {
  // Only children whose name begins with the same RDN can hold x or lie below it: a few
  // children are looked at one by one, more through the index. The bucket stays in place
  // while children move below x: the index is only marked stale.
  const bool indexed = children_.size() > kFewChildren;
  std::size_t hash = 0, slot = 0;  // the next slot of the index looked at
  if (indexed) {
    if (!indexValid_) rebuildIndex();
    hash = x->firstRdn().hash();
    slot = firstSlot(hash);
  }
  std::size_t next = 0;  // the next child looked at one by one
  for (;;) {
    LDIF_Entry* k = nullptr;
    if (indexed) {
      k = nextCandidate(hash, &slot);
      if (k == nullptr) break;
    } else {
      while (next < children_.size() && !(children_[next]->firstRdn() == x->firstRdn())) ++next;
      if (next == children_.size()) break;
      k = children_[next].get();
    }
    // With cn=1, o=x here, cn=2, o=x shares 1 of 2 RDNs and stays a sibling; o=x shares its single
    // RDN and takes the child over; ou=p, cn=1, o=x shares 2 and goes down into it. Equal names
    // meet the first test and are merged.
    std::size_t shared = commonFrom(k->dn_, k->skip_, x->dn_, x->skip_);
    if (shared == k->relativeSize()) {  // x is k or lies below it
      return k->insert(std::move(x));
    }
    if (shared == x->relativeSize()) {  // k lies below x
      auto pos = std::find_if(children_.begin(), children_.end(),
                              [k](const std::unique_ptr<LDIF_Entry>& c) { return c.get() == k; });
      std::unique_ptr<LDIF_Entry> moved = std::move(*pos);
      children_.erase(pos);  // the next child one by one is now at the same place
      indexValid_ = false;
      // Only k's own skip_ has to grow. Its children count the RDNs of k's full name, which does
      // not change.
      x->insert(std::move(moved));
    } else if (!indexed) {
      ++next;
    }
  }
  LDIF_Entry* added = x.get();
  children_.push_back(std::move(x));
  // The index can be extended only if no child moved away; otherwise it still has slots for
  // children now below x.
  if (indexValid_ && indexed) {
    indexChild(hash, added);
  } else {
    indexValid_ = false;  // built when first needed
  }
  return added;
}

void LDIF_Entry::merge(std::unique_ptr<LDIF_Entry> x) {
  comments_.insert(comments_.end(), x->comments_.begin(), x->comments_.end());
  // Joining spans needs the same string object on both sides, because one text pointer serves all
  // of an entry's spans. In other cases both lists are read now. This entry's keyword stays.
  if (x->lines_.text && x->attributes_.empty() && attributes_.empty() &&
      (!lines_.text || lines_.text == x->lines_.text)) {
    // Both lists are still lines of the same file: read later, one after the other, they
    // merge as they would now.
    if (!lines_.text) {
      lines_ = std::move(x->lines_);
    } else {
      lines_.more.push_back(x->lines_.first);
      lines_.more.insert(lines_.more.end(), x->lines_.more.begin(), x->lines_.more.end());
    }
  } else {
    attributes().merge(x->attributes());
  }
  // x's children are named relative to x, which is this entry's name.
  for (auto& child : x->children_) placeChild(std::move(child));
}

LDIF_Entry* LDIF_Entry::find(const LDIF_DN& d) { return find(d, 0); }

// The argument from counts the RDNs of d that ancestors have matched. Past the first two tests d
// is longer than this entry's name, so d.rdn(rest) exists. A child with the right first RDN may
// still fail deeper down, as cn=1, o=x does for cn=2, o=x, so its siblings are tried too.
LDIF_Entry* LDIF_Entry::find(const LDIF_DN& d, std::size_t from) {
  if (sameFrom(dn_, skip_, d, from)) return this;
  if (commonFrom(dn_, skip_, d, from) != relativeSize()) return nullptr;
  const std::size_t rest = from + relativeSize();  // d from here on names a descendant
  if (children_.size() <= kFewChildren) {
    for (const auto& k : children_) {
      if (!(k->firstRdn() == d.rdn(rest))) continue;
      if (LDIF_Entry* found = k->find(d, rest)) return found;
    }
    return nullptr;
  }
  if (!indexValid_) rebuildIndex();
  const std::size_t hash = d.rdn(rest).hash();
  std::size_t slot = firstSlot(hash);
  while (LDIF_Entry* k = nextCandidate(hash, &slot)) {
    if (LDIF_Entry* found = k->find(d, rest)) return found;
  }
  return nullptr;
}

std::unique_ptr<LDIF_Entry> LDIF_Entry::takeChild(std::size_t index) {
  std::unique_ptr<LDIF_Entry> child = std::move(children_[index]);
  children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(index));
  indexValid_ = false;
  return child;
}

// Names are not compared and skip_ is not adjusted, so the child must already fit below this
// entry, as one from takeChild does. An index equal to the child count appends.
void LDIF_Entry::putChild(std::size_t index, std::unique_ptr<LDIF_Entry> child) {
  children_.insert(children_.begin() + static_cast<std::ptrdiff_t>(index), std::move(child));
  indexValid_ = false;
}

// The text of the first call is the one kept, so the offsets of later calls must refer to that
// same text.
void LDIF_Entry::deferAttributes(std::shared_ptr<const std::string> text, std::size_t begin,
                                 std::size_t end, int lineBefore) {
  if (!lines_.text) {
    lines_.text = std::move(text);
    lines_.first = Span{begin, end, lineBefore};
  } else {
    lines_.more.push_back(Span{begin, end, lineBefore});
  }
}

void LDIF_Entry::readLines() const {
  // Built aside, so a failure leaves the lines to be read again.
  AttributeList whole;
  auto readSpan = [&](const Span& span) {
    // The text ends with the span: its last line takes no continuation beyond it.
    std::string_view text = std::string_view(*lines_.text).substr(0, span.end);
    AttributeList read;
    // No more attributes than lines.
    std::size_t lines = 1;
    for (const char *p = text.data() + span.begin, *end = text.data() + text.size();
         (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) !=
         nullptr;
         ++p)
      ++lines;
    read.items().reserve(lines);
    LDIF_Comment pending;
    LDIF_Line line;
    LDIF_Attribute* last = nullptr;  // where the last attribute line went
    std::size_t pos = span.begin;
    int counter = span.lineBefore;
    const bool returns = text.find('\r', span.begin) != std::string_view::npos;
    while (pos < span.end) {
      counter = line.read(text, pos, counter, returns);
      if (line.type() == LDIF_Line::comment) {
        pending.emplace_back(line.value());
      } else if (line.type() == LDIF_Line::attribute) {
        // The next line of the attribute just read, the usual way to write more values,
        // adds its value there.
        if (last != nullptr && equalsNoCase(line.name(), last->name())) {
          last->comments().insert(last->comments().end(), pending.begin(), pending.end());
          pending.clear();
          last->values().add(line.value());
          continue;
        }
        LDIF_Attribute attribute(std::string(line.name()), std::move(pending));
        pending.clear();
        attribute.values().add(line.value());
        // Set again after each add, because an insert in sorted position shifts the items behind
        // it. A name seen earlier in the span leads back to its older item.
        last = &read.add(std::move(attribute));
      }
    }
    if (whole.empty()) {
      whole = std::move(read);
    } else {
      whole.merge(read);
    }
  };
  readSpan(lines_.first);
  for (const Span& span : lines_.more) readSpan(span);
  // Attributes added before the lines were deferred come first.
  if (attributes_.empty()) {
    attributes_ = std::move(whole);
  } else {
    attributes_.merge(whole);
  }
  // Cleared last, so the lines are not read twice, which would repeat their comments.
  lines_ = Lines();
}

// The text is cached, so code that changes dn_ must reset dnTextMade_, as clear does.
const std::string& LDIF_Entry::dnText() const {
  if (!dnTextMade_) {
    dnText_ = dn_.text();
    dnTextMade_ = true;
  }
  return dnText_;
}

void LDIF_Entry::appendText(std::string& out) const {
  for (const auto& line : comments_) {
    out += line;
    out += '\n';
  }
  if (!isRoot()) {
    out += keyword_;
    out += ": ";
    out += dnText();
    out += '\n';
  }
  for (const auto& a : attributes().items()) a.appendText(out);
  if (!isRoot()) {
    out += '\n';
  } else if (!children_.empty()) {
    // The root gets a blank line after it only when a child follows. If that child's comments open
    // with an empty line, it already separates the two.
    const LDIF_Comment& first = children_.front()->comments_;
    if (first.empty() || !first.front().empty()) out += '\n';
  }
}

// The cached name and the index go too: they would keep the old name and pointers to destroyed
// children.
void LDIF_Entry::clear() {
  keyword_.clear();
  dn_ = LDIF_DN();
  skip_ = 0;
  comments_.clear();
  attributes_ = AttributeList();
  lines_ = Lines();
  dnText_.clear();
  dnTextMade_ = false;
  children_.clear();
  index_.clear();
  indexValid_ = false;
}

}  // namespace confkit
