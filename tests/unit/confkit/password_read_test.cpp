// A search result keeps its passwords in their stored form until a caller reads them:
// walking a chain, reading its other values and freeing it decodes nothing; reading a
// password decodes it once and gives its clear text, from any thread.
#include <confkit.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ldif_attrtype.h"

namespace {

constexpr int kEntries = 50;

class PasswordReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/confkit-pw-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::string path = dir_ + "/slapd32.conf";
    std::string text =
        "dn: cn=Configuration\ncn: Configuration\nobjectclass: top\n"
        "zorvex-slapdAdminDN: cn=root\nzorvex-slapdAdminPW: >Ws0b3IxEr0UmlZQ=<\n\n";
    for (int i = 0; i < kEntries; ++i) {
      std::string n = std::to_string(i);
      text += "dn: cn=b" + n + ", cn=Configuration\ncn: b" + n +
              "\nobjectclass: top\nzorvex-slapdDbUserPW: secret" + n + "\n\n";
    }
    std::ofstream(path) << text;
    handle_ = cfg_init(nullptr, 0);
    ASSERT_NE(handle_, nullptr);
    cfg_set_option(handle_, CFG_OPT_CONFIG_FILE, path.c_str());
    ASSERT_EQ(cfg_bind_s(handle_, nullptr, nullptr, LDAP_AUTH_SIMPLE), 0);
    before_ = confkit::passwordsDecoded();
    ASSERT_EQ(cfg_search_s(handle_, "cn=Configuration", CFG_SCOPE_SUBTREE, "objectclass=*",
                           nullptr, 0, &chain_),
              0);
    ASSERT_EQ(cfg_count_entries(handle_, chain_), kEntries + 1);
  }
  void TearDown() override {
    cfg_msgfree(chain_);
    cfg_unbind(handle_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // The values of type in the entry, through handle h.
  static std::vector<std::string> values(_CFG* h, _CFGMessage* entry, const char* type) {
    std::vector<std::string> out;
    char** v = cfg_get_values(h, entry, type);
    for (int i = 0; i < cfg_count_values(v); ++i) out.emplace_back(v[i]);
    cfg_value_free(v);
    return out;
  }

  std::string dir_;
  unsigned long before_ = 0;  // passwords decoded before the search
  _CFG* handle_ = nullptr;
  _CFGMessage* chain_ = nullptr;
};

TEST_F(PasswordReadTest, WalkingTheChainDecodesNothing) {
  const unsigned long before = before_;
  int attributes = 0;
  for (_CFGMessage* e = cfg_first_entry(handle_, chain_); e != nullptr;
       e = cfg_next_entry(handle_, e)) {
    char* dn = cfg_get_dn(handle_, e);
    ASSERT_NE(dn, nullptr);
    cfg_memfree(dn);
    CFGAttributeCursor* cursor = nullptr;
    for (char* name = cfg_first_attribute(handle_, e, &cursor); name != nullptr;
         name = cfg_next_attribute(handle_, e, cursor)) {
      ++attributes;
      cfg_memfree(name);
    }
    cfg_ber_free(cursor);
    EXPECT_EQ(values(handle_, e, "objectclass"), std::vector<std::string>{"top"});
  }
  EXPECT_EQ(attributes, 4 + 3 * kEntries);
  EXPECT_EQ(confkit::passwordsDecoded(), before);

  // Nor does a search and free of a chain nobody reads.
  _CFGMessage* other = nullptr;
  ASSERT_EQ(cfg_search_s(handle_, "cn=Configuration", CFG_SCOPE_SUBTREE, "objectclass=*",
                         nullptr, 0, &other),
            0);
  EXPECT_EQ(cfg_msgfree(other), 0);
  EXPECT_EQ(confkit::passwordsDecoded(), before);
}

TEST_F(PasswordReadTest, AReadDecodesOnceAndGivesTheClearText) {
  const unsigned long before = before_;
  _CFGMessage* top = cfg_first_entry(handle_, chain_);
  _CFGMessage* b7 = top;
  for (int i = 0; i <= 7; ++i) b7 = cfg_next_entry(handle_, b7);
  EXPECT_EQ(values(handle_, b7, "zorvex-slapdDbUserPW"), std::vector<std::string>{"secret7"});
  EXPECT_EQ(confkit::passwordsDecoded(), before + 1);
  EXPECT_EQ(values(handle_, b7, "ZORVEX-SLAPDDBUSERPW"), std::vector<std::string>{"secret7"});
  EXPECT_EQ(values(handle_, top, "zorvex-slapdAdminPW"), std::vector<std::string>{"secret"});
  EXPECT_EQ(confkit::passwordsDecoded(), before + 2);
  EXPECT_EQ(cfg_get_errno(handle_), 0);
}

// Threads reading the same chain, each through its own handle, all see the clear texts,
// and each password is decoded once.
TEST_F(PasswordReadTest, ThreadsReadingOneChainSeeTheSameValues) {
  const unsigned long before = before_;
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      _CFG* h = cfg_init(nullptr, 0);
      int i = 0;
      for (_CFGMessage* e = cfg_next_entry(h, chain_); e != nullptr; e = cfg_next_entry(h, e)) {
        if (values(h, e, "zorvex-slapdDbUserPW") !=
            std::vector<std::string>{"secret" + std::to_string(i++)}) {
          ++wrong[t];
        }
      }
      cfg_unbind(h);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
  EXPECT_EQ(confkit::passwordsDecoded(), before + kEntries);
}

}  // namespace
