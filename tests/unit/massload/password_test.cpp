// Passwords reach the store as salted hashes that verify_password accepts; hashes made
// elsewhere are kept.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The type named by its OID or with an option, as other directories export it, is a
// password all the same: never kept in the clear.
TEST(StoredPassword, EverySpellingOfTheTypeIsHashed) {
  for (const char* type : {"2.5.4.35", "userPassword;x-tagged", "USERPASSWORD", "SecretKey;x"}) {
    Entry* e = entry_alloc();
    add(e, type, "in the clear");
    ASSERT_EQ(rdbm_attr_encode_pwd_secretkey(nullptr, e), 0);
    const std::string stored = value_of(e, type);
    EXPECT_EQ(stored.rfind("{SSHA256}", 0), 0u) << type << ": " << stored;
    EXPECT_EQ(verify_password("in the clear", 12, stored.data(), static_cast<int>(stored.size()),
                              0),
              0)
        << type;
    entry_free(e);
  }
}

// Values hashed elsewhere (these by slappasswd) are kept as given, and verify_password
// checks each scheme the directory server checks.
TEST(StoredPassword, ValuesThatNameASchemeAreKeptAndVerified) {
  const std::string password = "Tr0ub4dor&3";
  const char* const hashes[] = {
      "{MD5}Ts5XphMjtSzP/b7wIZVnVA==",
      "{SMD5}vE7X53t/KnjZK2Yaf5Sm52D18jI=",
      "{SHA}h0Vy56WuaklGamrFeLmK26eMaqY=",
      "{SSHA}F/qJp61s5IWuXtjPHMRB5Rl43jbz9FlR",
      "{SHA256}SEhuFRToQjRv9AWx5F9EBZroJhnyMG+Z0JQNyzhukfc=",
      "{SSHA256}GRV5hwEjKtLIKfu9+YTNpEUR9rFYTgr+v9pBwlCVEc3MoPe09+KJBA==",
      "{SSHA512}bcZ1RdxOdPwxAOGW0aW+UvHZDsTwD2CLEMaTUJOXujButk7alMEFtsWhFkgLP9Osod7fzeCC9pNIy6TAtsl"
      "+XHiSnVazO+nh",
      "{CRYPT}$6$3coxVDrOrc7f0cxC$M6dVMjh3QNhp5H2m9KjgiOrg5A3d6qp80whd5MqNGp6UCfbxzmnCLfv90fxlrO9l"
      "rp95CQmjTj/Yl/amMxQNP/",
      "{CRYPT}$1$rOeyOeIX$/WiBqyoAzVtfFC90UppQr/",
      "{md5}Ts5XphMjtSzP/b7wIZVnVA==",  // scheme names are read in any case
  };
  for (const char* hash : hashes) {
    Entry* e = entry_alloc();
    add(e, "userPassword", hash);
    ASSERT_EQ(rdbm_attr_encode_pwd_secretkey(nullptr, e), 0);
    const std::string kept = value_of(e, "userPassword");
    EXPECT_EQ(kept, hash);
    const int length = static_cast<int>(kept.size());
    EXPECT_EQ(verify_password(password.data(), static_cast<int>(password.size()), kept.data(),
                              length, 0),
              0)
        << hash;
    for (const std::string& wrong : {std::string("Tr0ub4dor&4"), std::string(), password + "x",
                                    std::string(password.data(), 3)})
      EXPECT_EQ(verify_password(wrong.data(), static_cast<int>(wrong.size()), kept.data(), length,
                                0),
                1)
          << hash << " with " << wrong;
    entry_free(e);
  }
  // A value that only looks like one (an unknown scheme, no hash after the name) is a
  // password in the clear; a damaged hash never matches.
  for (const char* clear : {"{FOO}bar", "{SHA}", "{x"}) {
    Entry* e = entry_alloc();
    add(e, "userPassword", clear);
    ASSERT_EQ(rdbm_attr_encode_pwd_secretkey(nullptr, e), 0);
    const std::string stored = value_of(e, "userPassword");
    EXPECT_EQ(stored.rfind("{SSHA256}", 0), 0u) << clear;
    EXPECT_EQ(verify_password(clear, static_cast<int>(std::strlen(clear)), stored.data(),
                              static_cast<int>(stored.size()), 0),
              0)
        << clear;
    entry_free(e);
  }
  for (const char* damaged : {"{SHA}h0Vy56WuaklGamrFeLmK26eMaq", "{SSHA}F/qJ", "{CRYPT}",
                              "{CRYPT}*", "{MD5}!!!!"})
    EXPECT_EQ(verify_password(password.data(), static_cast<int>(password.size()), damaged,
                              static_cast<int>(std::strlen(damaged)), 0),
              1)
        << damaged;
}

// Salts come from a block of random bytes kept by the process: a child made by fork after
// the parent drew from the block must not hand out the parent's next salts.
TEST(StoredPassword, AForkedChildDrawsSaltsOfItsOwn) {
  auto hash = [] {
    Entry* e = entry_alloc();
    add(e, "userPassword", "same");
    EXPECT_EQ(rdbm_attr_encode_pwd_secretkey(nullptr, e), 0);
    std::string value = value_of(e, "userPassword");
    entry_free(e);
    return value;
  };
  hash();  // the parent's block is drawn from
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string value = hash();
    ssize_t written = ::write(fds[1], value.data(), value.size());
    ::_exit(written == static_cast<ssize_t>(value.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string from_child;
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) from_child.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string from_parent = hash();
  EXPECT_EQ(from_child.rfind("{SSHA256}", 0), 0u) << from_child;
  EXPECT_NE(from_child, from_parent);
}

}  // namespace
