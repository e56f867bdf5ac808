// Passwords reach the store as salted hashes that verify_password accepts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "store_password.h"
#include "utilcore_entry.h"

namespace {

std::string value_of(Entry* e, const char* type, int i = 0) {
  Attribute* a = attr_find(e, type);
  return a != nullptr ? std::string(a->a_vals[i]->bv_val, a->a_vals[i]->bv_len) : "";
}

void add(Entry* e, const char* type, const char* value) {
  berval v{static_cast<ber_len_t>(std::strlen(value)), const_cast<char*>(value)};
  berval* vals[] = {&v, nullptr};
  ASSERT_EQ(attr_merge(e, type, vals), 0);
}

TEST(StoredPassword, HashedSaltedAndVerified) {
  Entry* e = entry_alloc();
  add(e, "userPassword", "pa:ss word");
  add(e, "userpassword", "second");
  add(e, "secretKey", "k");
  add(e, "cn", "pa:ss word");
  ASSERT_EQ(rdbm_attr_encode_pwd_secretkey(nullptr, e), 0);
  std::string first = value_of(e, "userPassword");
  EXPECT_EQ(first.rfind("{SSHA256}", 0), 0u) << first;
  EXPECT_EQ(first.find("pa:ss"), std::string::npos);
  EXPECT_EQ(value_of(e, "cn"), "pa:ss word");  // other attributes are left alone
  struct Case {
    const char* given;
    int expected;
  } cases[] = {{"pa:ss word", 0}, {"pa:ss wore", 1}, {"", 1}, {"pa:ss word ", 1}};
  for (const Case& c : cases)
    EXPECT_EQ(verify_password(c.given, static_cast<int>(std::strlen(c.given)), first.data(),
                              static_cast<int>(first.size()), 0),
              c.expected)
        << c.given;
  EXPECT_EQ(verify_password("second", 6, value_of(e, "userPassword", 1).data(),
                            static_cast<int>(value_of(e, "userPassword", 1).size()), 0),
            0);
  // Encoding again keeps a hash as it is; the same password hashes differently each time.
  ASSERT_EQ(rdbm_attr_encode_pwd_secretkey(nullptr, e), 0);
  EXPECT_EQ(value_of(e, "userPassword"), first);
  Entry* other = entry_alloc();
  add(other, "userPassword", "pa:ss word");
  ASSERT_EQ(rdbm_attr_encode_pwd_secretkey(nullptr, other), 0);
  EXPECT_NE(value_of(other, "userPassword"), first);
  // A clear stored value (an older store) still compares, and a damaged hash never matches.
  EXPECT_EQ(verify_password("abc", 3, "abc", 3, 0), 0);
  EXPECT_EQ(verify_password("abc", 3, "{SSHA256}AAAA", 13, 0), 1);
  entry_free(e);
  entry_free(other);
}

}  // namespace
