// The parent-DN pass over a fixture: a charset header with CRLF line ends, a Latin-1 DN, a
// folded DN, a base64 DN, the local host entry and a bad line.
#include "parent_dn_pass.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../support/staged_home.h"
#include "pdn_tree.h"

namespace lda::massload {
namespace {

::testing::Environment* const g_home =
    ::testing::AddGlobalTestEnvironment(new StagedHomeEnvironment);

std::string fixture(const char* name) { return std::string(LDA_FIXTURES) + "/massload/" + name; }

// Walks the tree in order, so the result follows the tree's own sort order and can be compared
// with an exact list. The lambda captures nothing; the vector reaches it through the void pointer
// argument.
std::vector<std::string> tree_dns(bkinfo& info) {
  std::vector<std::string> dns;
  tree_apply(
      info.pdn_tree,
      [](void* e, void* a) {
        static_cast<std::vector<std::string>*>(a)->push_back(static_cast<pdn_node*>(e)->dn);
        return 0;
      },
      &dns, 80, AVL_INORDER);
  return dns;
}

TEST(ParentDnPass, CollectsTheAncestorsOfEveryEntry) {
  char suffix[] = "o=example";
  char* suffixes[] = {suffix, nullptr};
  Backend be{};
  be.be_suffix = suffixes;
  bkinfo info;
  InputText text;
  int errors = 0;
  std::FILE* input = open_ldif_input(fixture("parent_dns_latin1.ldif").c_str());
  ASSERT_NE(input, nullptr);
  // Capture has to start before the pass runs and be collected before the checks, so that the text
  // holds only what the pass itself wrote.
  testing::internal::CaptureStderr();
  EXPECT_EQ(parent_dn_pass(&be, &info, input, text, &errors), 0);
  std::string stderr_text = testing::internal::GetCapturedStderr();
  std::fclose(input);
  // The bad line is counted and reported, yet the pass above still returns 0.
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(stderr_text, "Invalid line 19 detected\n");
  // Attribute types come back in lower case and values in upper case, although the suffix was
  // given as "o=example".
  EXPECT_EQ(tree_dns(info),
            (std::vector<std::string>{"o=EXAMPLE", "ou=B64,o=EXAMPLE", "ou=MÜLLER,o=EXAMPLE",
                                      "ou=TOOLS_X,o=EXAMPLE"}));
  EXPECT_TRUE(text.translate);  // a converted DN
  EXPECT_EQ(text.delimiter, '|');
  EXPECT_STREQ(text.declared.charset->codeset, "CP1252");
}

TEST(ParentDnPass, ShiftJisWithoutStringDelimiterTakesTheQuestionMark) {
  // The delimiter turns to '?' only when the charset header is present and no delimiter was given.
  // A plain DN sets translate even when it is pure ASCII, as in the second case, while a base64 DN
  // leaves it false.
  struct Case {
    const char* text;
    bool delimiter_given;
    char delimiter;
    bool translate;
  } cases[] = {
      {"version: 1\ncharset: Shift-JIS\n\ndn: ou=\x93\xfa,o=x\n", false, '?', true},
      {"version: 1\ncharset: Shift-JIS\n\ndn: ou=a,o=x\n", true, '|', true},
      {"version: 1\ncharset: Shift-JIS\n\ndn:: b3U9YixvPXg=\n", false, '?', false},  // base64
      {"dn: ou=a,o=x\ncharset: Shift-JIS\n", false, '|', false},                     // no header
  };
  for (const Case& c : cases) {
    // The stream reads the literal's bytes in place, without the terminating null; mode "r" never
    // writes, which makes the const_cast harmless.
    std::FILE* input = fmemopen(const_cast<char*>(c.text), std::strlen(c.text), "r");
    Backend be{};
    bkinfo info;
    InputText text;
    text.delimiter_is_default = !c.delimiter_given;
    int errors = 0;
    EXPECT_EQ(parent_dn_pass(&be, &info, input, text, &errors), 0) << c.text;
    std::fclose(input);
    EXPECT_EQ(errors, 0) << c.text;
    EXPECT_EQ(text.delimiter, c.delimiter) << c.text;
    EXPECT_EQ(text.translate, c.translate) << c.text;
  }
}

}  // namespace
}  // namespace lda::massload
