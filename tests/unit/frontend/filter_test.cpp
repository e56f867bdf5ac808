// Search filters: the parsing table, normalisation by syntax, and no password in traces.
#include "filter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../support/staged_home.h"
#include "ldtr.h"
#include "operation.h"

namespace {

::testing::Environment* const g_home =
    ::testing::AddGlobalTestEnvironment(new StagedHomeEnvironment);

// A compact picture of a tree: "&(=cn:A)(=sn:B)", "*cn:A|B|C", "?cn", ">=cn:5".
std::string describe(const Filter* f) {
  // A failed parse is pictured as the word "null", so the table can expect it like a tree and
  // needs no separate flag.
  if (f == nullptr) return "null";
  switch (f->f_choice) {
    case LDAP_FILTER_AND_TAG:
    case LDAP_FILTER_OR_TAG:
    case LDAP_FILTER_NOT_TAG: {
      std::string out = f->f_choice == LDAP_FILTER_AND_TAG  ? "&"
                        : f->f_choice == LDAP_FILTER_OR_TAG ? "|"
                                                            : "!";
      // A negation keeps its component in the same f_list chain as the and and or lists, so one
      // loop draws all three.
      for (const Filter* c = f->f_un.f_list; c != nullptr; c = c->f_next)
        out += "(" + describe(c) + ")";
      return out;
    }
    case LDAP_FILTER_PRESENT_TAG:
      return std::string("?") + f->f_un.f_type;
    case LDAP_FILTER_SUBSTRINGS_TAG: {
      const FilterSubstrings& s = f->f_un.f_sub;
      // Bars separate the parts even when the outer ones are absent: "(cn=*b*)" has no initial,
      // the middle B and no final, and gives "*cn:|B|". Null parts are drawn as empty because a
      // std::string cannot be built from a null pointer.
      std::string out = std::string("*") + s.sub_type + ":" + (s.sub_initial ? s.sub_initial : "");
      for (char** any = s.sub_any; any != nullptr && *any != nullptr; ++any)
        out += std::string("|") + *any;
      return out + "|" + (s.sub_final ? s.sub_final : "");
    }
    default: {
      // Any choice not named in this function ends up as "~=", so a new kind of filter needs its
      // own case here or its picture will read as an approximate match.
      const char* op = f->f_choice == LDAP_FILTER_EQUALITY_TAG ? "="
                       : f->f_choice == LDAP_FILTER_GE_TAG     ? ">="
                       : f->f_choice == LDAP_FILTER_LE_TAG     ? "<="
                                                               : "~=";
      return std::string(op) + f->f_un.f_ava.ava_type + ":" + f->f_un.f_ava.ava_value.bv_val;
    }
  }
}

std::string parse(const std::string& text) {
  // str2filter gets a writable, null-terminated copy, because it may change the text while it
  // works. The comparison after the call reads the buffer up to its first null, so a terminator
  // left behind in the middle shows up as a shortened text. This is checked for failed parses too.
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  Filter* f = str2filter(buffer.data());
  EXPECT_EQ(std::string(buffer.data()), text) << "the text is put back";
  std::string out = describe(f);
  // The rows that expect "null" come through here as well, so filter_free has to accept a null
  // pointer.
  filter_free(f);
  return out;
}

std::vector<std::string> g_traced;
// The text is built from the given length, not up to a terminator. Events without data are
// skipped.
void trace_sink(uint32_t, uint32_t, uintptr_t, uint32_t length, const void* data) {
  if (data != nullptr) g_traced.emplace_back(static_cast<const char*>(data), length);
}

}  // namespace

TEST(Filter, ParsingTable) {
  struct Case {
    const char* intent;
    std::string text;
    std::string tree;
  } cases[] = {
      {"equality, case-ignore value upper-cased", "(cn=abc)", "=cn:ABC"},
      {"attribute type lower-cased", "(CN=a)", "=cn:A"},
      {"presence", "(cn=*)", "?cn"},
      {"substrings a*b*c", "(cn=a*b*c)", "*cn:A|B|C"},
      {"substrings without initial", "(cn=*b*)", "*cn:|B|"},
      {"substrings, two middles", "(cn=*b*c*d)", "*cn:|B|C|D"},
      {"greater or equal", "(cn>=5)", ">=cn:5"},
      {"less or equal", "(uidNumber<=10)", "<=uidnumber:10"},
      {"approximate", "(sn~=smith)", "~=sn:SMITH"},
      {"and", "(&(cn=a)(sn=b))", "&(=cn:A)(=sn:B)"},
      {"or with blanks between components", "(| (cn=a) (sn=b))", "|(=cn:A)(=sn:B)"},
      {"not", "(!(cn=a))", "!(=cn:A)"},
      {"nested", "(&(|(cn=a)(cn=b))(!(sn=c)))", "&(|(=cn:A)(=cn:B))(!(=sn:C))"},
      {"bare simple filter", "cn=a", "=cn:A"},
      {"case-exact value kept", "(labeledURI=Http://X)", "=labeleduri:Http://X"},
      {"telephone number normalised", "(telephoneNumber=+1 555-0100)",
       "=telephonenumber:+15550100"},
      {"DN value normalised", "(member=CN=A, O=X)", "=member:cn=A,o=X"},
      {"piece of a DN upper-cased", "(member=cn=a*x)", "*member:cn=A|X"},
      {"unbalanced", "(cn=a", "null"},
      {"unbalanced list", "(&(cn=a)(sn=b)", "null"},
      {"escaped parenthesis does not count", "(cn=a\\))", "=cn:A\\)"},
      {"escaped parenthesis left unbalanced", "(cn=a\\)", "null"},
      {"no equals sign", "(cn)", "null"},
      {"attribute type without a syntax", "(nosuchattr=a)", "null"},
      {"bad component in a list", "(&(cn=a)(bogus))", "null"},
      {"empty text", "", "null"},
  };
  // An attribute type without a syntax makes the parse fail, so without the schema the rows would
  // turn to "null" for a reason that has nothing to do with the parser. The test stops here
  // instead.
  ASSERT_GT(attr_syntax_for_filter("cn"), 0) << "schema files not found under LDA_STAGE_HOME";
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.tree) << c.intent << ": " << c.text;
}

// Nesting up to the limit parses; deeper is malformed, never a crash, however deep. A
// long flat list parses whole. (How the time grows with the length: bench/frontend.)
TEST(Filter, DepthLimitAndLongFilters) {
  // Builds a chain with one component at each level: depth 2 with "&" gives "(&(&(cn=a)))".
  const auto nested = [](std::size_t depth, const char* op) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += std::string("(") + op;
    text += "(cn=a)";
    text.append(depth, ')');
    return text;
  };
  // Follows the first component of each level down to the equality and counts the steps, so
  // "(&(&(cn=a)))" gives 2. Siblings are not visited, which is enough for the chains built above.
  const auto depth_of = [](const Filter* f) {
    std::size_t depth = 0;
    for (; f != nullptr && f->f_choice != LDAP_FILTER_EQUALITY_TAG; f = f->f_un.f_list) ++depth;
    return f == nullptr ? std::size_t{0} : depth;
  };
  struct Case {
    const char* intent;
    std::size_t depth;
    const char* op;
    bool parses;
  } cases[] = {
      {"nested to the limit", kMaxFilterDepth, "&", true},
      {"one deeper than the limit", kMaxFilterDepth + 1, "|", false},
      {"30,000 levels", 30000, "&", false},
      {"100,000 levels", 100000, "!", false},
  };
  for (const Case& k : cases) {
    std::string text = nested(k.depth, k.op);
    // Dropping the last parenthesis leaves the outermost level open. This has to fail at each
    // depth, including the one that parses when balanced.
    std::string unbalanced = text.substr(0, text.size() - 1);
    Filter* f = str2filter(text.data());
    EXPECT_EQ(f != nullptr, k.parses) << k.intent;
    if (f != nullptr) {
      EXPECT_EQ(depth_of(f), k.depth) << k.intent;
    }
    filter_free(f);
    EXPECT_EQ(str2filter(unbalanced.data()), nullptr) << k.intent << ", unbalanced";
  }

  // The 100,000 components are siblings one level below the list, so the depth limit must not
  // count them. They are counted along f_next to show that none is lost.
  std::string flat = "(|";
  for (int i = 0; i < 100000; ++i) flat += "(cn=" + std::to_string(i) + ")";
  flat += ")";
  Filter* f = str2filter(flat.data());
  ASSERT_NE(f, nullptr);
  std::size_t components = 0;
  for (const Filter* c = f->f_un.f_list; c != nullptr; c = c->f_next) ++components;
  EXPECT_EQ(components, 100000u);
  filter_free(f);

  // The components of a list on their own, as a caller passes them.
  std::string list = "(cn=a) (!(sn=b))";
  // The text has no outer parentheses or operator; the tag supplies the operator. The picture is
  // the one that "(&(cn=a)(!(sn=b)))" would give.
  f = str2list(list.data(), LDAP_FILTER_AND_TAG);
  EXPECT_EQ(describe(f), "&(=cn:A)(!(=sn:B))");
  filter_free(f);
  // One closing parenthesis too many, an opening one with nothing after it, and a nested list left
  // open: each has to fail the whole list and not just drop the bad end.
  for (std::string bad : {"(cn=a))", "(cn=a)(", "(&(cn=a)"})
    EXPECT_EQ(str2list(bad.data(), LDAP_FILTER_OR_TAG), nullptr) << bad;
}

// Filter traces never carry the value of a password attribute.
TEST(Filter, TracesHidePasswords) {
  trc_set_sink(trace_sink);
  trc_set_events(LDTR_MASK_DEBUG);
  g_traced.clear();
  // The first filter hides the password in a list beside a harmless component, the second in a
  // substring filter on another password attribute.
  parse("(&(uid=jo)(userPassword=s3cret))");
  parse("(zorvex-slapdAdminPW=s3cret*x)");
  trc_set_events(0);
  trc_set_sink(nullptr);
  ASSERT_FALSE(g_traced.empty());
  // Seeing the uid component proves that filter text does reach the traces. Without it the search
  // for the password could pass because no filter was traced at all.
  bool saw_uid = false;
  for (const auto& text : g_traced) {
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    saw_uid = saw_uid || text.find("uid=jo") != std::string::npos;
  }
  EXPECT_TRUE(saw_uid);
}

// Operation records: appended in order, unlinked by identity, fields set at creation.
TEST(Operation, ListOfAConnection) {
  // The head is passed by address since both adding and deleting may change it: the first record
  // becomes the head, and the second is linked behind it.
  Operation* list = nullptr;
  Operation* first = op_add(&list, nullptr, 1, 0x63, 10, 7);
  Operation* second = op_add(&list, nullptr, 2, 0x66, 11, 7);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(list, first);
  EXPECT_EQ(first->o_next, second);
  EXPECT_EQ(first->o_result, -99);
  EXPECT_EQ(first->o_flags, 0xFFFFFFFFu);
  EXPECT_NE(first->o_pblock, nullptr);
  EXPECT_GT(first->o_time, 0);
  first->o_bound_dn = slapi_ch_strdup("cn=admin");
  // This record lives on the stack, so op_delete must neither unlink nor free it.
  Operation stranger{};
  stranger.o_opid = 99;
  op_delete(&list, &stranger);  // not in the list: left alone
  EXPECT_EQ(list, first);
  // Deleting the head has to move the caller's pointer to the second record; deleting that one
  // then leaves the list null.
  op_delete(&list, first);
  EXPECT_EQ(list, second);
  op_delete(&list, second);
  EXPECT_EQ(list, nullptr);
}
