/* The store's reading of access-control and owner values, as the bulk loader applies them.
 *
 * An aclEntry value is "<subject type>:<subject DN>[:<class>:<permissions>]...":
 *   subject type   "access-id" (1), "group" (2) or "role" (3), any case;
 *   class          "object" (item kind 1: permission letters a add, d delete) or an
 *                  attribute class "normal", "sensitive", "critical", "system" or
 *                  "restricted" (item kind 256: r read, w write, s search, c compare);
 *   permissions    letters of the class; bits in the order the letters are listed above.
 * A value without classes grants "normal:rsc" (so "group:cn=Anybody" lets anyone read
 * normal attributes). The subject DN may hold ":" only escaped ("\:").
 * An entryOwner value is "<subject type>:<DN>".
 *
 * Results: 0, or 21 (invalid value) with nothing returned. Thread-safe (no state).
 */
#ifndef LDA_RELSTORE_STORE_ACL_H
#define LDA_RELSTORE_STORE_ACL_H

#ifdef __cplusplus
#include <string>
#include <vector>

namespace lda::store {

enum { ACL_ITEM_OBJECT = 1, ACL_ITEM_CLASS = 256 };

struct AclItem {
  int kind = ACL_ITEM_CLASS;
  int value = 0;           // 0: the class's own permissions
  std::string class_name;  // the attribute class; empty for object rights
  int permissions = 0;
};

struct AclSubject {
  std::string dn;  // as given, escapes kept
  int type = 0;
};

struct AclEntry {
  AclSubject subject;
  std::vector<AclItem> items;
};

int ParseAclEntry(const std::string& value, AclEntry* entry);
int ParseEntryOwner(const std::string& value, AclSubject* owner);

}  // namespace lda::store
#endif

#endif
