// msgcore's catalogue messages, tracecore's file sink and utilcore's helpers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../support/staged_home.h"
#include "../support/temp_dir.h"
#include "msgcore.h"
#include "srvplugapi.h"
#include "tracecore.h"
#include "utilcore.h"
#include "utilcore_server.h"

namespace {

::testing::Environment* const g_home =
    ::testing::AddGlobalTestEnvironment(new StagedHomeEnvironment);

// Holds copies of a record's texts, so a test can compare them after the call that printed the
// message has returned.
struct Seen {
  int set, kind, number;
  std::vector<std::string> arguments;
  std::string text;
};
// Shared by the tests that install message_sink and only ever appended to there, so a test that
// counts records clears it first.
std::vector<Seen> g_seen;

// The initialiser follows the field order of Seen, with the arguments left empty and then filled
// from the record's counted array.
void message_sink(const msgcore_record* r) {
  Seen seen{r->set, r->kind, r->number, {}, r->text};
  for (int i = 0; i < r->argument_count; ++i) seen.arguments.emplace_back(r->arguments[i]);
  g_seen.push_back(seen);
}

// The process id keeps test processes that run at the same time from writing to the same file.
std::string temporary_path(const char* name) {
  return ::testing::TempDir() + name + std::to_string(::getpid());
}

}  // namespace

// Messages by number: the catalogue's text, and each argument recorded as a text.
TEST(Msgcore, RecordsSetKindNumberAndArguments) {
  // The catalogue is found through the staged home, which the global environment prepares before
  // the tests run. Without it the texts compared below could not match.
  ASSERT_EQ(InitPrintMessage(), 0) << "slapd.cat not found in the staged home";
  msgcore_set_sink(message_sink);
  g_seen.clear();
  PrintMessage(0, MSG_KIND_ERROR, 104, "EUC-TW-X", "Invalid argument");
  PrintMessage(0, MSG_KIND_ERROR, 15);
  // The plug-in interface's own print function has to reach the same sink as PrintMessage.
  slapi_printmessage(0, MSG_KIND_WARNING, 117, "/var/audit.log");
  // This number is missing from the catalogue, so the text falls back to set and number, and the
  // argument does not appear in it.
  PrintMessage(3, MSG_KIND_PROGRESS, 99999, "not read");
  // The sink is removed before the first assertion on the records, so an early exit cannot leave
  // it installed for later tests.
  msgcore_set_sink(nullptr);
  // Stops the test here if a record is missing, because the lines below index the vector without a
  // check.
  ASSERT_EQ(g_seen.size(), 4u);
  EXPECT_EQ(g_seen[0].number, 104);
  EXPECT_EQ(g_seen[0].kind, MSG_KIND_ERROR);
  EXPECT_EQ(g_seen[0].arguments, (std::vector<std::string>{"EUC-TW-X", "Invalid argument"}));
  EXPECT_EQ(g_seen[0].text,
            "Cannot open a converter from code set EUC-TW-X to UTF-8: Invalid argument");
  EXPECT_TRUE(g_seen[1].arguments.empty());
  EXPECT_EQ(g_seen[2].arguments, std::vector<std::string>{"/var/audit.log"});
  EXPECT_EQ(g_seen[3].text, "message 3-99999");  // not in the catalogue
  EXPECT_EQ(g_seen[3].set, 3);
}

TEST(Msgcore, ErrorFileGetsACopy) {
  const std::string path = temporary_path("msgcore_errors");
  ASSERT_EQ(msgcore_open_error_file(path.c_str()), 0);
  msgcore_set_sink(message_sink);
  PrintMessage(0, MSG_KIND_WARNING, 138);
  msgcore_set_sink(nullptr);
  // The null path ends the writing before the file is read back.
  msgcore_open_error_file(nullptr);
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  // A search, not an equality, so that the file may hold more around the kind and the text.
  EXPECT_NE(content.str().find("warning A transaction is already active"), std::string::npos)
      << content.str();
  std::remove(path.c_str());
}

// Checks the line format: the first two numbers as eight hex digits each, the third in hex without
// padding, then the data. The sink is ended with a null path before the file is read.
TEST(Tracecore, FileSinkWritesOneLinePerRecord) {
  const std::string path = temporary_path("tracecore");
  ASSERT_EQ(trc_open_file(path.c_str()), 0);
  // The length 6 counts the newline. It must not reach the file as a second one, or getline would
  // give an extra empty line and the comparison would fail.
  _trcWriteRec(0x03400000, 0xc80d0000, 0x10, 6, "hello\n", 0, 0, 0, 0);
  int32_t result = -5;
  // Four bytes of data are shown as a signed decimal number, here -5.
  _trcWriteRec(0x030C0000, 0x28010200, 0, 4, &result, 0, 0, 0, 0);
  // No data and a zero length still give a line, with nothing after the colon and its blank.
  _trcWriteRec(0x032A0000, 0x28010200, 0, 0, nullptr, 0, 0, 0, 0);
  trc_open_file(nullptr);
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"03400000 c80d0000 10: hello",
                                             "030c0000 28010200 0: -5", "032a0000 28010200 0: "}));
  std::remove(path.c_str());
  EXPECT_EQ(trc_open_file("/no/such/directory/trace"), -1);
}

TEST(Utilcore, NormalisesValuesBySyntax) {
  // A row with a non-zero rc repeats its input as the expected text: "4x" gives 21 and stays "4x",
  // because a refused value is left as it was.
  struct Case {
    const char* intent;
    const char* value;
    int syntax;
    int rc;
    const char* normalized;
  } cases[] = {
      {"case-ignore: upper case, blanks folded", "  John   Smith ", SYNTAX_CIS, 0, "JOHN SMITH"},
      {"case-ignore UTF-8", "m\xc3\xbcller", SYNTAX_CIS, 0, "M\xc3\x9cLLER"},
      {"case-exact keeps case", "Mixed Case", SYNTAX_CES, 0, "Mixed Case"},
      {"binary untouched", "  a ", SYNTAX_BIN, 0, "  a "},
      {"telephone number", "+1 (555) 010-0", SYNTAX_TEL, 0, "+1(555)0100"},
      {"integer", " 42 ", SYNTAX_INT, 0, "42"},
      {"not an integer", "4x", SYNTAX_INT, 21, "4x"},
      {"DN", " CN = A , O=X ", SYNTAX_DN, 0, "cn=A,o=X"},
      {"multi-valued RDN", "cn=a+sn=b,o=x", SYNTAX_DN, 0, "cn=A+sn=B,o=X"},
      {"not a DN", "just text", SYNTAX_DN, 34, "just text"},
  };
  for (const auto& c : cases) {
    // Normalising rewrites the text in place, so each literal is copied into a writable buffer,
    // with one more byte for the terminating zero.
    std::vector<char> value(c.value, c.value + std::strlen(c.value) + 1);
    EXPECT_EQ(value_normalize(value.data(), c.syntax), c.rc) << c.intent;
    EXPECT_STREQ(value.data(), c.normalized) << c.intent;
  }
}

// A DN's two normal forms: types lower-cased, blanks around separators gone, values
// upper-cased (the case form) or kept (the light form); escapes and quotes keep what they
// hold; a refused DN (34) has neither form.
TEST(Utilcore, NormalFormsOfDns) {
  struct Case {
    const char* dn;
    int rc;
    const char* upper;
    const char* light;
  } cases[] = {
      {" CN = A , O=X ", 0, "cn=A,o=X", "cn=A,o=X"},
      {"cn = a + sn = b , o = x", 0, "cn=A+sn=B,o=X", "cn=a+sn=b,o=x"},
      {"CN=John Smith, OU=People; O=Example", 0, "cn=JOHN SMITH,ou=PEOPLE,o=EXAMPLE",
       "cn=John Smith,ou=People,o=Example"},
      {"cn=a\\,b,o=x", 0, "cn=A\\,B,o=X", "cn=a\\,b,o=x"},
      {"cn=a\\  ,o=x", 0, "cn=A\\ ,o=X", "cn=a\\ ,o=x"},
      {"cn=a\\\\,o=x", 0, "cn=A\\\\,o=X", "cn=a\\\\,o=x"},
      {"cn=a\\", 0, "cn=A\\", "cn=a\\"},
      {"cn=\"a,b\",o=x", 0, "cn=\"A,B\",o=X", "cn=\"a,b\",o=x"},
      {"cn=a\\\"b\"c\",o=x", 0, "cn=A\\\"B\"C\",o=X", "cn=a\\\"b\"c\",o=x"},
      {"cn=a\tb ,o=x", 0, "cn=A\tB,o=X", "cn=a\tb,o=x"},
      {"cn=m\xc3\xbcller,o=x", 0, "cn=M\xc3\x9cLLER,o=X", "cn=m\xc3\xbcller,o=x"},
      {"cn=\xc4\xb1i,o=x", 0, "cn=\xc4\xb1I,o=X", "cn=\xc4\xb1i,o=x"},
      {"cn=\xff\xfe,o=x", 0, "cn=\xff\xfe,o=X", "cn=\xff\xfe,o=x"},
      {"cn=,o=x", 0, "cn=,o=X", "cn=,o=x"},
      {"cn=a=b,o=x", 0, "cn=A=B,o=X", "cn=a=b,o=x"},
      {"cn.x-1=v", 0, "cn.x-1=V", "cn.x-1=v"},
      {"cn=\"a,b,o=x", 34, nullptr, nullptr},
      {"=a,o=x", 34, nullptr, nullptr},
      {"c n=a", 34, nullptr, nullptr},
      {"cn_x=v", 34, nullptr, nullptr},
      {"cn=a,", 34, nullptr, nullptr},
      {"cn=a,,o=x", 34, nullptr, nullptr},
      {"cn=a+", 34, nullptr, nullptr},
      {"  ", 34, nullptr, nullptr},
      {"", 34, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    DnNormalized* forms = dn_normalize_esc(c.dn);
    // Even a refused DN gives a structure, because the code 34 is carried inside it.
    ASSERT_NE(forms, nullptr) << c.dn;
    EXPECT_EQ(forms->rc, c.rc) << c.dn;
    EXPECT_STREQ(forms->dn_case, c.upper) << c.dn;
    EXPECT_STREQ(forms->dn_light, c.light) << c.dn;
    // The compared strings are reached through this structure, so it is freed only after the last
    // comparison.
    dn_normalized_free(forms);
    // The check alone must reach the same verdict as the full normalisation for every row.
    EXPECT_EQ(dn_check(c.dn), c.rc) << c.dn;
  }
}

TEST(Utilcore, SyntaxesArraysAndPasswords) {
  const char* home = std::getenv("LDA_STAGE_HOME");
  // Building a std::string from a null pointer is undefined, so a missing variable has to stop the
  // test here.
  ASSERT_NE(home, nullptr);
  const std::string schema = std::string(home) + "/etc/schema/core.syntax";
  // The attribute table outlives a single test, so this one starts from a reset and ends with one.
  attr_syntax_reset();
  ASSERT_EQ(attr_syntax_load(schema.c_str()), 0) << schema;
  EXPECT_EQ(attr_syntax_for_filter("CommonName"), SYNTAX_CIS);
  // The option after the semicolon is left out of the lookup, so the type alone decides the
  // syntax.
  EXPECT_EQ(attr_syntax_for_filter("userCertificate;binary"), SYNTAX_BIN);
  EXPECT_EQ(attr_syntax_for_filter("member"), SYNTAX_DN);
  // An unknown type answers 0 and not some default syntax.
  EXPECT_EQ(attr_syntax_for_filter("nosuch"), 0);
  EXPECT_EQ(attr_syntax_load("/no/such/file"), -1);
  EXPECT_TRUE(attr_is_password("userPassword"));
  EXPECT_TRUE(attr_is_password("zorvex-slapdAdminPW"));
  EXPECT_TRUE(attr_is_password("someOtherPassword"));  // by its name, unknown to the schema
  EXPECT_TRUE(attr_is_password("replicaCredentials"));
  EXPECT_TRUE(attr_is_password("sharedSecret;binary"));
  EXPECT_FALSE(attr_is_password("cn"));
  // A filter as it may be logged: each secret assertion's value hidden, whatever its form.
  const char* const filters[][2] = {
      {"(&(cn=a)(userPassword=s3cret))", "(&(cn=a)(userPassword=*))"},
      {"(|(replicaCredentials=s3\\29cret)(sn>=b))", "(|(replicaCredentials=*)(sn>=b))"},
      {"(adminPW:caseExactMatch:=s3cret)", "(adminPW:caseExactMatch:=*)"},
      {"(!(sharedSecret~=s3cret))", "(!(sharedSecret~=*))"},
      {"userPassword=s3cret", "userPassword=*"},
      {"(cn=s3cret)", "(cn=s3cret)"},
  };
  // The mask must cover the whole value and nothing else. In the second row the escaped
  // parenthesis \29 belongs to the value, so masking runs on to the real closing one; in the third
  // the matching rule before := stays readable.
  for (const auto& f : filters) {
    // The masked text is the caller's to release with free, which the deleter also does when an
    // assertion leaves the loop early.
    std::unique_ptr<char, decltype(&free)> masked(filter_text_masked(f[0], "*"), &free);
    ASSERT_NE(masked, nullptr) << f[0];
    EXPECT_STREQ(masked.get(), f[1]) << f[0];
  }
  attr_syntax_reset();

  // A secret type is secret by any name the schema definitions give it: another name, its
  // OID, a type derived from it, with options or not.
  {
    TempDir home("lda-syntax");
    std::filesystem::create_directories(home.file("etc/schema"));
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before any lookup reads it.
    std::ofstream(home.file("etc/schema/core.syntax")) << "userPassword bin password\ntitle cis\n";
    // The first definition runs over two lines, the second indented, so the reader has to join
    // continuation lines.
    std::ofstream(home.file("etc/test.at"))
        << "# test types\n"
        << "attributetypes: ( 2.5.4.35 NAME 'userPassword' EQUALITY octetStringMatch\n"
        << "  SYNTAX 1.3.6.1.4.1.1466.115.121.1.40{128} )\n"
        << "attributetypes: ( 1.2.3.4 NAME ( 'pinCode' 'pinAlias' ) SUP userPassword )\n"
        << "attributetypes: ( 2.5.4.12 NAME ( 'title' 'jobTitle' ) )\n";
    const char* saved = std::getenv("LDAPHOME");
    // The old value is copied because setenv may invalidate the pointer from getenv. After that,
    // saved only tells whether the variable existed.
    const std::string old_home = saved != nullptr ? saved : "";
    // No load call follows the reset, so the lookups themselves have to find the definitions under
    // this home. The variable is therefore set first.
    setenv("LDAPHOME", home.path().c_str(), 1);
    attr_syntax_reset();
    for (const char* secret : {"2.5.4.35", "2.5.4.35;binary", "USERPASSWORD", "pinAlias", "1.2.3.4;x"})
      EXPECT_TRUE(attr_is_password(secret)) << secret;
    // These are a known type without the password mark, by its other name and by its OID, and two
    // types these definitions do not contain.
    for (const char* open : {"jobTitle", "2.5.4.12", "cn", "1.2.3.9"}) EXPECT_FALSE(attr_is_password(open)) << open;
    // Only title has a syntax in core.syntax; jobTitle gets it through the definition that names
    // both.
    EXPECT_EQ(attr_syntax_for_filter("jobTitle"), SYNTAX_CIS);
    std::unique_ptr<char, decltype(&free)> masked(
        filter_text_masked("(|(2.5.4.35=s3cret)(pinAlias;x=line one\nline two)(jobTitle=t))", "*"), &free);
    EXPECT_STREQ(masked.get(), "(|(2.5.4.35=*)(pinAlias;x=*)(jobTitle=t))");
    // A variable that was not set before is removed again, since an empty value would not be the
    // same state.
    if (saved != nullptr)
      setenv("LDAPHOME", old_home.c_str(), 1);
    else
      unsetenv("LDAPHOME");
    // Drops what was read from the temporary home, so later lookups do not answer from it.
    attr_syntax_reset();
  }

  char** array = nullptr;
  // The array grows from a null pointer and stays null-terminated: after two additions, slot 2 is
  // null. The strings are handed over, and charray_free releases them with the array.
  ASSERT_EQ(charray_add(&array, strdup("a")), 0);
  ASSERT_EQ(charray_add(&array, strdup("b")), 0);
  EXPECT_STREQ(array[1], "b");
  EXPECT_EQ(array[2], nullptr);
  charray_free(array);
  // A writable array, because a string literal must not be modified.
  char type[] = "UserPassword";
  EXPECT_STREQ(attr_normalize(type), "userpassword");
}
