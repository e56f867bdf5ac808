/*
 * Maps an attribute name to its bits by a linear search of a fixed table, ignoring case and
 * options.
 */
#include "store_acl_class.h"

#include <strings.h>

#include <cstring>

namespace {

struct AclClass {
  const char* type;
  int bits;
};

constexpr AclClass kClasses[] = {
    {"aclentry", ACL_TYPE_ENTRY},
    {"aclpropagate", ACL_TYPE_PROPAGATE},
    {"aclsource", ACL_TYPE_ACL_SOURCE},
    {"entryowner", ACL_TYPE_OWNER_DATA | ACL_TYPE_OWNER},
    {"ownerpropagate", ACL_TYPE_OWNER_DATA | ACL_TYPE_OWNER_PROP},
    {"ownersource", ACL_TYPE_OWNER_DATA | ACL_TYPE_OWNER_SOURCE},
};

}  // namespace

extern "C" int AttrToAclType(const char* type) {
  if (type == nullptr) return ACL_TYPE_NONE;
  std::size_t length = std::strcspn(type, ";");
  for (const AclClass& c : kClasses) {
    // Equal lengths are required because strncasecmp alone would let "acl" match "aclentry" by its
    // first three characters.
    if (std::strlen(c.type) == length && strncasecmp(c.type, type, length) == 0) return c.bits;
  }
  return ACL_TYPE_NONE;
}
