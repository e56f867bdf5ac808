// Replication change texts: modify texts written and read back (values with line feeds and
// binary bytes, a replace without values), and a table of stored texts read into
// modification lists.
#include "replication_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A modification list flattened for comparison: "replace:cn=a|b" per modification.
std::vector<std::string> flatten(LDAPMod** mods) {
  std::vector<std::string> out;
  // A null list counts as empty, so a parse result can be passed in as it is.
  for (LDAPMod** m = mods; m != nullptr && *m != nullptr; ++m) {
    // Modifications with berval values carry this flag in mod_op, which would keep the kind from
    // comparing equal.
    const int op = (*m)->mod_op & ~LDAP_MOD_BVALUES;
    std::string text = op == LDAP_MOD_ADD          ? "add:"
                       : op == LDAP_MOD_DELETE    ? "delete:"
                       : op == LDAP_MOD_INCREMENT ? "increment:"
                                                  : "replace:";
    text += (*m)->mod_type;
    text += "=";
    // Reads the berval member of the union, so lists with plain string values must not be passed
    // in. A modification without values ends at the equals sign.
    for (berval** v = (*m)->mod_bvalues; v != nullptr && *v != nullptr; ++v) {
      if (v != (*m)->mod_bvalues) text += "|";
      // The length counts, not a terminator, so zero bytes inside a value are compared too.
      text.append((*v)->bv_val, (*v)->bv_len);
    }
    out.push_back(text);
  }
  return out;
}

struct ParseCase {
  const char* name;
  const char* text;
  int rc;
  std::vector<std::string> mods;
};

TEST(ReModifyParse, CaseTable) {
  // Joined values go to the first block's place and spelling: add cn a, replace sn x, add CN b
  // gives add cn a|b before replace sn x. Two replaces stay apart, since the second overrides the
  // first. In a folded value just one blank is dropped per line: abc, blank def, two blanks ghi
  // gives abcdef ghi. The 21 in the folded base64 case is 16 bytes of prefix and the five bytes A,
  // B, zero, C, D.
  const ParseCase cases[] = {
      {"one of each kind", "add:cn\ncn: a\n-\ndelete:sn\nsn: b\n-\nreplace:mail\nmail: c\n-\n", 0,
       {"add:cn=a", "delete:sn=b", "replace:mail=c"}},
      {"same kind and attribute join, any case", "add:cn\ncn: a\n-\nreplace:sn\nsn: x\n-\nadd:CN\nCN: b\n-\n",
       0, {"add:cn=a|b", "replace:sn=x"}},
      {"blocks of one attribute keep their turn where joining them would change the result",
       "replace:sn\nsn: a\n-\nreplace:sn\nsn: b\n-\nadd:mail\nmail: x\n-\ndelete:mail\nmail: x\n-\n"
       "add:mail\nmail: x\n-\ndelete:cn\n-\ndelete:cn\ncn: c\n-\ndelete:ou\nou: d\n-\ndelete:ou\nou: e\n-\n",
       0,
       {"replace:sn=a", "replace:sn=b", "add:mail=x", "delete:mail=x", "add:mail=x", "delete:cn=",
        "delete:cn=c", "delete:ou=d|e"}},
      {"text after the last dash is ignored", "add:cn\ncn: a\n-\nadd:sn\nsn: b\n", 0, {"add:cn=a"}},
      {"base64 value", "add:description\ndescription:: AAEC\n-\n", 0,
       {std::string("add:description=") + std::string("\0\1\2", 3)}},
      {"increments keep their turn", "increment:uidNumber\nuidNumber: 3\n-\nincrement:uidNumber\nuidNumber: 2\n-\n",
       0, {"increment:uidNumber=3", "increment:uidNumber=2"}},
      {"bad type", "rename:cn\ncn: a\n-\n", 1, {}},
      {"first line without a colon", "add\n-\n", 1, {}},
      {"replace without values", "replace:description\n-\n", 0, {"replace:description="}},
      {"delete without values", "delete:description\n-\n", 0, {"delete:description="}},
      {"add without values adds nothing", "add:description\n-\n", 0, {}},
      {"empty value line in a replace is no value", "replace:description\ndescription:\n-\n", 0,
       {"replace:description="}},
      {"empty value line in a delete is no value", "delete:description\ndescription:\n-\n", 0,
       {"delete:description="}},
      {"value line that cannot be read", "add:cn\ncn\n-\n", 1, {}},
      {"bad line after modifications were made", "replace:sn\nsn: a\n-\nadd:cn\ncn: b\ncn\n-\n", 1, {}},
      {"bad type after modifications were made", "add:cn\ncn: a\n-\nrename:sn\n-\n", 1, {}},
      {"folded value joined", "add:description\ndescription: abc\n def\n  ghi\n-\n", 0,
       {"add:description=abcdef ghi"}},
      {"folded base64 value joined", "add:description\ndescription:: QU\n IAQ0Q=\n-\n", 0,
       {std::string("add:description=AB\0CD", 21)}},
      {"text that begins with a continuation", " cn: a\n-\n", 1, {}},
      {"empty text", "", 0, {}},
  };
  for (const ParseCase& c : cases) {
    // A pointer that is neither null nor valid shows whether the parser sets the result itself, on
    // failure too.
    LDAPMod** mods = reinterpret_cast<LDAPMod**>(1);
    EXPECT_EQ(ReModifyParse(c.text, &mods), c.rc) << c.name;
    if (c.rc == 0) {
      EXPECT_EQ(flatten(mods), c.mods) << c.name;
    } else {
      EXPECT_EQ(mods, nullptr) << c.name;
    }
    // Runs after failures as well, so the free function has to take a null list.
    repl_mods_free(mods);
  }
}

TEST(ReModifyParse, ManyValuesGrowTheArray) {
  std::string text;
  for (int i = 0; i < 2500; ++i) text += "add:member\nmember: m" + std::to_string(i) + "\n-\n";
  LDAPMod** mods = nullptr;
  ASSERT_EQ(ReModifyParse(text.c_str(), &mods), 0);
  ASSERT_NE(mods[0], nullptr);
  int count = 0;
  while (mods[0]->mod_bvalues[count] != nullptr) ++count;
  EXPECT_EQ(count, 2500);
  // Making a string from bv_val alone needs a zero byte after the value, which the parser
  // therefore has to add beyond bv_len. It also shows that the values kept their order.
  EXPECT_EQ(std::string(mods[0]->mod_bvalues[2499]->bv_val), "m2499");
  repl_mods_free(mods);
}

TEST(ReplModifyText, WrittenTextReadsBack) {
  char add_value[] = "line one\nline two";
  // No terminator here, and a zero byte first: just the length says where this value ends.
  char bin_value[] = {'\0', 'x', '\xff'};
  berval v1{sizeof(add_value) - 1, add_value};
  berval v2{sizeof(bin_value), bin_value};
  berval* add_values[] = {&v1, &v2, nullptr};
  // Braces would fill the union's first member, the string values, so the berval list is assigned
  // on its own line.
  LDAPMod add{LDAP_MOD_ADD | LDAP_MOD_BVALUES, const_cast<char*>("description"), {}};
  add.mod_bvalues = add_values;
  char* sn_values[] = {const_cast<char*>("Smith"), nullptr};
  LDAPMod del{LDAP_MOD_DELETE, const_cast<char*>("sn"), {}};
  del.mod_values = sn_values;
  LDAPMod empty{LDAP_MOD_REPLACE | LDAP_MOD_BVALUES, const_cast<char*>("title"), {}};
  LDAPMod* mods[] = {&add, &del, &empty, nullptr};

  std::size_t length = 0;
  char* text = repl_modify_text(mods, &length);
  ASSERT_NE(text, nullptr);
  // The length leaves out the terminator. It matches only if the text has no zero byte inside, so
  // the binary value must have been written encoded.
  EXPECT_EQ(length, std::string(text).size());
  // A replace without values has no value line.
  EXPECT_NE(std::string(text).find("replace:title\n-\n"), std::string::npos) << text;

  LDAPMod** parsed = nullptr;
  ASSERT_EQ(ReModifyParse(text, &parsed), 0) << text;
  EXPECT_EQ(flatten(parsed),
            (std::vector<std::string>{"add:description=line one\nline two|" +
                                          std::string(bin_value, sizeof(bin_value)),
                                      "delete:sn=Smith", "replace:title="}));
  // Both lists are freed separately below, so the copy must not share memory with the original.
  LDAPMod** copy = repl_mods_copy(parsed);
  EXPECT_EQ(flatten(copy), flatten(parsed));
  repl_mods_free(copy);
  repl_mods_free(parsed);
  std::free(text);
}

// A value longer than a line is stored folded; it reads back whole, binary bytes and all.
TEST(ReplModifyText, LongValuesReadBackWhole) {
  const std::string long_text(300, 'x');
  const std::string long_binary = std::string("A\0B", 3) + std::string(200, 'y');
  berval v1{long_text.size(), const_cast<char*>(long_text.data())};
  berval v2{long_binary.size(), const_cast<char*>(long_binary.data())};
  berval* values[] = {&v1, &v2, nullptr};
  LDAPMod mod{LDAP_MOD_REPLACE | LDAP_MOD_BVALUES, const_cast<char*>("description"), {}};
  mod.mod_bvalues = values;
  LDAPMod* mods[] = {&mod, nullptr};
  std::size_t length = 0;
  char* text = repl_modify_text(mods, &length);
  ASSERT_NE(text, nullptr);
  // A line feed followed by a blank is the fold; without this check a writer that never folds
  // would pass as well.
  EXPECT_NE(std::string(text).find("\n "), std::string::npos) << "stored folded: " << text;
  LDAPMod** parsed = nullptr;
  ASSERT_EQ(ReModifyParse(text, &parsed), 0) << text;
  EXPECT_EQ(flatten(parsed), std::vector<std::string>{"replace:description=" + long_text + "|" + long_binary});
  repl_mods_free(parsed);

  char* add = repl_add_text("cn=a,o=example", mods, &length);
  LDAPMod** attributes = nullptr;
  ASSERT_EQ(repl_add_parse(add, &attributes), 0) << add;
  // The attributes of an add come back as add modifications although the list passed in said
  // replace, and the DN is not among them.
  EXPECT_EQ(flatten(attributes), std::vector<std::string>{"add:description=" + long_text + "|" + long_binary});
  repl_mods_free(attributes);
  std::free(add);
  std::free(text);
}

// A text that cannot be read says which part, never a value.
TEST(ReModifyParse, FailureSaysWhatCouldNotBeRead) {
  LDAPMod** mods = nullptr;
  std::string why;
  // The second value line, broken, has no colon. The reason names the attribute but not the value
  // read before it.
  EXPECT_EQ(repl_modify_parse("add:userPassword\nuserPassword: s3cret\nbroken\n-\n", &mods, &why), 1);
  EXPECT_EQ(mods, nullptr);
  EXPECT_EQ(why, "a value line of the userPassword modification cannot be read");
  EXPECT_EQ(repl_modify_parse("frob:cn\n-\n", &mods, &why), 1);
  EXPECT_EQ(why, "a block begins with \"frob\", not add:, delete:, replace: or increment: and an attribute");
  // The text begins with a value line where a block should start; the reason may quote what stands
  // before the colon, not after it.
  EXPECT_EQ(repl_modify_parse("userPassword: s3cret\n-\n", &mods, &why), 1);
  EXPECT_EQ(why.find("s3cret"), std::string::npos) << why;
}

TEST(ReplChangeTexts, DeleteAndModRdn) {
  char* del = repl_delete_text("cn=a,o=example");
  // The flag 7 is written as 1; the reader takes 0 and 1 and refuses 2, as a case below shows.
  char* rdn = repl_modrdn_text("cn=b", 7, nullptr);
  char* move = repl_modrdn_text("cn=b", 0, "ou=people,o=example");
  EXPECT_STREQ(del, "delete:cn=a,o=example\n");
  EXPECT_STREQ(rdn, "newrdn:cn=b\ndeleteoldrdn:1\n");
  EXPECT_STREQ(move, "newrdn:cn=b\ndeleteoldrdn:0\nnewsuperior:ou=people,o=example\n");
  struct Case {
    const char* text;
    int rc;
    const char* new_rdn;
    int delete_old_rdn;
    bool has_new_superior;
    const char* new_superior;
  };
  // An empty newsuperior line differs from none: has_new_superior is true with an empty name. In
  // the failing cases just the reason is checked, so their last fields count for nothing.
  for (const Case& c : {Case{rdn, 0, "cn=b", 1, false, ""},
                        Case{move, 0, "cn=b", 0, true, "ou=people,o=example"},
                        Case{"newrdn:cn=b\ndeleteoldrdn:1\nnewsuperior:\n", 0, "cn=b", 1, true, ""},
                        Case{"newrdn:cn=b\ndeleteoldrdn:2\n", 1, "cn=b", 0, false, ""},
                        Case{"deleteoldrdn:1\n", 1, "", 1, false, ""}}) {
    ReplModRdn parsed;
    std::string why;
    EXPECT_EQ(repl_modrdn_parse(c.text, &parsed, &why), c.rc) << c.text;
    if (c.rc != 0) {
      EXPECT_FALSE(why.empty()) << c.text;
      continue;
    }
    EXPECT_EQ(parsed.new_rdn, c.new_rdn) << c.text;
    EXPECT_EQ(parsed.delete_old_rdn, c.delete_old_rdn) << c.text;
    EXPECT_EQ(parsed.has_new_superior, c.has_new_superior) << c.text;
    EXPECT_EQ(parsed.new_superior, c.new_superior) << c.text;
  }
  // The cases above point into these texts, so they are freed after the loop.
  std::free(del);
  std::free(rdn);
  std::free(move);
  // Names a stored line cannot hold as they stand (a line end inside, a blank or ":" first,
  // a long one) read back whole.
  const std::string long_superior = "ou=" + std::string(200, 'x') + ",o=example";
  // Written as it stands, the second new RDN would put a line of its own into the text, and
  // o=forged could be read as the new superior instead of o=example.
  for (const auto& [new_rdn, new_superior] :
       {std::pair<std::string, std::string>{"cn=a\nb", "ou=line\r\nend,o=example"},
        {"cn=a\nnewsuperior:o=forged", "o=example"},
        {"cn= lead", ":ou=colon"},
        {"cn=long", long_superior}}) {
    char* text = repl_modrdn_text(new_rdn.c_str(), 1, new_superior.c_str());
    ASSERT_NE(text, nullptr);
    ReplModRdn parsed;
    std::string why;
    EXPECT_EQ(repl_modrdn_parse(text, &parsed, &why), 0) << text;
    EXPECT_EQ(parsed.new_rdn, new_rdn) << text;
    EXPECT_TRUE(parsed.has_new_superior) << text;
    EXPECT_EQ(parsed.new_superior, new_superior) << text;
    std::free(text);
  }
}

}  // namespace
