// The access-control class of attribute types.
#include "store_acl_class.h"

#include <gtest/gtest.h>

namespace {

// Each type must give exactly its bits or -1: letter case and an option such as ;binary are
// ignored, while a longer name, a bare prefix, an empty name and null are all unknown.
TEST(AttrToAclType, ClassifiesAccessControlAndOwnerTypes) {
  struct Case {
    const char* type;
    int bits;
  } cases[] = {
      {"aclEntry", 0x8},
      {"ACLPROPAGATE", 0x4},
      {"aclSource", 0x100},
      {"entryOwner", 0x30},
      {"ownerPropagate", 0x50},
      {"ownerSource", 0x210},
      {"aclEntry;binary", 0x8},
      {"cn", -1},
      {"aclEntryX", -1},
      {"acl", -1},
      {"", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(AttrToAclType(c.type), c.bits) << c.type;
  EXPECT_EQ(AttrToAclType(nullptr), -1);
}

}  // namespace
