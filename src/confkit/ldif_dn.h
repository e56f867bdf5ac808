// Distinguished names: parsed from the LDAP string form (RFC 2253, with RFC 1779's ";"
// separator accepted), compared without regard to case, written in one normal form and
// cut into ancestors and relative parts for the entry tree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace confkit {

// One attribute type and value pair of an RDN.
struct LDIF_AVA {
  enum Form { hexadecimal = 0, quoted = 1, plain = 2 };
  std::string type;   // as written
  std::string value;  // unescaped bytes
  Form form = plain;

  int compare(const LDIF_AVA& other) const;
  std::string text() const;
  void appendText(std::string& out) const;
};

// The pairs of one RDN, sorted, without duplicates.
class LDIF_RDN {
 public:
  // Inserts in sorted position; an equal pair is not added again.
  void add(LDIF_AVA ava);
  std::size_t size() const { return many_.empty() ? count_ : many_.size(); }
  const LDIF_AVA& ava(std::size_t i) const { return many_.empty() ? one_ : many_[i]; }
  std::string text() const;
  void appendText(std::string& out) const;
  int compare(const LDIF_RDN& other) const;
  // The same pairs, types and values compared without regard to case.
  bool operator==(const LDIF_RDN& other) const;
  // Equal RDNs hash alike: the types and values are hashed folded to lower case.
  std::size_t hash() const;

 private:
  // An RDN of one pair, the common case, keeps it here without a block of its own; one
  // of more keeps them all in many_.
  LDIF_AVA one_;
  std::vector<LDIF_AVA> many_;
  std::size_t count_ = 0;  // of one_: 0 or 1
};

class LDIF_DN {
 public:
  LDIF_DN() = default;
  // Raises 34 (or 80) with the extended codes 1011 to 1014 on a text that is not a DN.
  static LDIF_DN parse(std::string_view text);
  // Raises what parse would raise for text, keeping nothing.
  static void check(std::string_view text);

  bool empty() const { return rdns_.empty(); }
  std::size_t size() const { return rdns_.size(); }
  // From the root side: rdn(0) is the last RDN of the text.
  const LDIF_RDN& rdn(std::size_t i) const { return rdns_[i]; }
  const LDIF_RDN& leaf() const { return rdns_.back(); }

  std::string text() const;
  int compare(const LDIF_DN& other) const;
  bool operator==(const LDIF_DN& other) const;
  bool operator!=(const LDIF_DN& other) const { return !(*this == other); }

  LDIF_DN parent() const;
  void append(LDIF_RDN rdn) { rdns_.push_back(std::move(rdn)); }
  // The RDNs both share from the root side.
  std::size_t commonLength(const LDIF_DN& other) const;
  LDIF_DN common(const LDIF_DN& other) const;
  // True when other is this DN or lies below it.
  bool isPrefixOf(const LDIF_DN& other) const { return commonLength(other) == size(); }
  // This DN without the RDNs it shares with other from the root side.
  LDIF_DN relativeTo(const LDIF_DN& other) const;
  // Removes the first n RDNs from the root side.
  void dropLeading(std::size_t n);
  // The first n RDNs from the root side.
  LDIF_DN head(std::size_t n) const;

 private:
  std::vector<LDIF_RDN> rdns_;
};

}  // namespace confkit
