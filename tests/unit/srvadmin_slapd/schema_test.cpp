// The home's schema as the managed server takes it: the directives written into the
// generated configuration (checked with slaptest), the directory's auxiliary class on the
// server's copy of an entry, and the check of a schema file added on the console.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/temp_dir.h"
#include "srvadmin.h"
#include "srvadmin_slapd.h"

namespace {

namespace fs = std::filesystem;
using namespace srvadmin_slapd;

const char* const kHomeFiles[] = {"V3.system.at", "V3.system.oc", "V3.zorvex.at",
                                  "V3.zorvex.oc", "V3.ldapsyntaxes", "V3.matchingrules"};

std::vector<std::string> home_files() {
  std::vector<std::string> files;
  for (const char* name : kHomeFiles) files.push_back(std::string(LDA_SCHEMA_DIR) + "/" + name);
  return files;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The exit status of slaptest -u on a configuration.
int slaptest(const std::string& conf) {
  std::string command = std::string(kSlaptestProgram) + " -u -f '" + conf + "' >/dev/null 2>&1";
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(HomeSchema, DirectivesHoldWhatSlapdLacksInItsSyntax) {
  const std::string text = slapd_schema_directives(home_files());
  // The directory's own types, as user attributes with their rules; its classes.
  EXPECT_TRUE(has(text, "attributetype ( 1.3.18.0.2.4.3002 NAME 'aclEntry' EQUALITY caseExactMatch"))
      << text;
  EXPECT_TRUE(has(text, "objectclass ( 1.3.18.0.2.6.3002 NAME 'zorvex-directoryObject'"));
  // UTC Time, which slapd lacks, stands for Generalized Time.
  EXPECT_TRUE(has(text,
                  "ldapsyntax ( 1.3.6.1.4.1.1466.115.121.1.53 DESC 'UTC Time' X-SUBST "
                  "'1.3.6.1.4.1.1466.115.121.1.24' )"));
  // What slapd defines itself is left to it; matching rules are never written.
  for (const char* known : {"'cn'", "'posixAccount'", "'top'", "'extensibleObject'",
                            "'uidNumber'", "'createTimestamp'", "matchingrule", "USAGE",
                            "1.3.6.1.4.1.1466.115.121.1.15 DESC", "not taken"})
    EXPECT_FALSE(has(text, known)) << known;
}

TEST(HomeSchema, LaterFilesChangeEarlierOnesAndBadFilesAreNamed) {
  TempDir dir("lda-schema");
  const std::string mine = dir.path() + "/mine.at";
  std::ofstream(mine) << "# an operational type of our own, and one changed\n"
                         "attributetypes: ( 1.3.18.0.2.4.3002 NAME 'aclEntry'\n"
                         "  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15{8000} )\n"
                         "attributetypes: ( 2.25.1 NAME 'stamp' EQUALITY generalizedTimeMatch\n"
                         "  SYNTAX 1.3.6.1.4.1.1466.115.121.1.24 NO-USER-MODIFICATION\n"
                         "  USAGE directoryOperation )\n"
                         "attributetypes: ( 2.25.2 NAME 'odd' SYNTAX 2.25.99 )\n";
  std::vector<std::string> files = home_files();
  files.push_back(mine);
  files.push_back(dir.path() + "/missing.at");
  const std::string text = slapd_schema_directives(files);
  EXPECT_TRUE(has(text, "attributetype ( 1.3.18.0.2.4.3002 NAME 'aclEntry' SYNTAX "
                        "1.3.6.1.4.1.1466.115.121.1.15{8000} )"))
      << text;
  EXPECT_EQ(text.find("NAME 'aclEntry'"), text.rfind("NAME 'aclEntry'"));
  EXPECT_TRUE(has(text, "attributetype ( 2.25.1 NAME 'stamp' EQUALITY generalizedTimeMatch "
                        "SYNTAX 1.3.6.1.4.1.1466.115.121.1.24 )"));
  // A syntax nobody describes still gets the nearest text syntax.
  EXPECT_TRUE(has(text, "ldapsyntax ( 2.25.99 DESC '2.25.99' X-SUBST "
                        "'1.3.6.1.4.1.1466.115.121.1.15' )"));
  EXPECT_TRUE(has(text, "# not taken: " + dir.path() + "/missing.at cannot be read"));
}

// A definition slapd refuses (a hand-edited additions file, an older backup's) is left
// out of the generated configuration with slaptest's reason, and so is what rests on it;
// the server still starts with the rest. The file under a console check keeps its own.
TEST(HomeSchema, DefinitionsSlapdRefusesAreLeftOutWithTheReason) {
  TempDir dir("lda-schema");
  const std::string mine = dir.path() + "/V3.modifiedschema";
  std::ofstream(mine) << "attributetypes: ( 2.25.20 NAME 'weird' EQUALITY noSuchMatch\n"
                         "  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )\n"
                         "objectclasses: ( 2.25.21 NAME 'weirdOwner' SUP top AUXILIARY MAY weird )\n"
                         "objectclasses: ( 2.25.22 NAME 'fine' SUP top AUXILIARY MAY description )\n"
                         "objectclasses: ( 2.25.23 NAME 'broken' SUP noSuchClass AUXILIARY )\n";
  std::vector<std::string> files = home_files();
  files.push_back(mine);
  const std::string text = slapd_schema_directives(files);
  EXPECT_TRUE(has(text, "objectclass ( 2.25.22 NAME 'fine'")) << text;
  EXPECT_TRUE(has(text, "objectclass ( 1.3.18.0.2.6.3002 NAME 'zorvex-directoryObject'"));
  for (const char* gone : {"( 2.25.20 ", "( 2.25.21 ", "( 2.25.23 "})
    EXPECT_FALSE(has(text, std::string("attributetype ") + gone) ||
                 has(text, std::string("objectclass ") + gone))
        << gone;
  EXPECT_TRUE(has(text, "# not taken: " + mine + ", line 1: the server refuses weird: ")) << text;
  EXPECT_TRUE(has(text, "noSuchMatch"));
  EXPECT_TRUE(has(text, "# not taken: " + mine + ", line 3: the server refuses weirdOwner: "));
  EXPECT_TRUE(has(text, "# not taken: " + mine + ", line 5: the server refuses broken: "));
  const std::string conf = dir.path() + "/slapd.conf";
  std::ofstream(conf) << "include /etc/ldap/schema/core.schema\n"
                         "include /etc/ldap/schema/cosine.schema\n"
                         "include /etc/ldap/schema/inetorgperson.schema\n"
                         "include /etc/ldap/schema/nis.schema\n"
                      << text;
  EXPECT_EQ(slaptest(conf), 0) << text;
  // The file on trial keeps its definitions, so that its check sees slapd's refusal.
  EXPECT_TRUE(has(slapd_schema_directives(files, mine), "NAME 'weird' EQUALITY noSuchMatch"));
}

TEST(HomeSchema, UnreadableLinesNameFileLineAndReason) {
  TempDir dir("lda-schema");
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"attributetypes: ( 2.25.1 NAME 'a' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15\n",
       "line 1: the definition's parentheses are not balanced"},
      {"# c\n\nobjectclasses: ( 2.25.1 NAME 'a' SUP top )\nbogus ( 1 )\n",
       "line 4: no \"keyword:\" begins the line"},
      // The word is not quoted back: a file that is no schema file shows nothing of itself.
      {"ditcontentrules: ( 2.25.1 NAME 'a' )\n",
       "line 1: the line does not begin with a kind of schema definition"},
      {"objectclasses: ( x.1 NAME 'a' )\n", "line 1: the definition does not begin with a numeric"},
      {"objectclasses: ( 2.25.1 NAME 'a )\n", "line 1: a quoted text is not closed"},
      {"attributetypes: ( 2.25.1 SYNTAX 1.2 )\n", "line 1: the definition has no NAME"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.path() + "/bad.at";
    std::ofstream(path, std::ios::trunc) << c.text;
    try {
      read_schema_definitions(path, false);
      ADD_FAILURE() << c.text;
    } catch (const Failure& f) {
      EXPECT_TRUE(has(f.what(), path + ", " + c.reason)) << f.what();
    }
  }
}

TEST(HomeSchema, SlaptestTakesTheGeneratedConfiguration) {
  TempDir dir("lda-schema");
  Paths p;
  p.state = dir.path();
  p.schema = dir.path() + "/zorvex-local.schema";
  p.databases = dir.path() + "/db";
  for (const char* suffix : {"cn=localhost", "o=example"})
    fs::create_directories(p.databases + "/" + database_directory_name(suffix));
  std::ofstream(p.schema) << local_schema_text();
  ServerSettings s;
  s.admin_dn = "cn=root";
  s.admin_password = "secret";
  s.suffixes = {"o=example"};
  s.schema_files = home_files();
  const std::string conf = dir.path() + "/slapd.conf";
  std::ofstream(conf) << generate_slapd_conf(s, p, false);
  EXPECT_EQ(slaptest(conf), 0) << slurp(conf);
  // Without the home's schema the directory's classes are unknown: the check bites.
  std::ofstream(conf, std::ios::trunc)
      << generate_slapd_conf(s, p, false)
      << "\nobjectclass ( 2.25.7 NAME 'x' SUP zorvex-directoryObject AUXILIARY )\n";
  EXPECT_EQ(slaptest(conf), 0);
  s.schema_files.clear();
  std::ofstream(conf, std::ios::trunc)
      << generate_slapd_conf(s, p, false)
      << "\nobjectclass ( 2.25.7 NAME 'x' SUP zorvex-directoryObject AUXILIARY )\n";
  EXPECT_NE(slaptest(conf), 0);
}

TEST(HomeSchema, TheServersCopyCarriesTheClassWhereTheEntryHoldsOwnAttributes) {
  const std::set<std::string> own = directory_object_attributes(home_files());
  ASSERT_FALSE(own.empty());
  const std::string added = "objectClass: zorvex-directoryObject\n";
  struct Case {
    std::string record;
    bool gains;
  } cases[] = {
      {"dn: o=x\nobjectClass: organization\no: x\naclEntry: group:cn=ANYBODY:normal:rsc\n", true},
      {"dn: o=x\nobjectClass: organization\nZORVEX-MEMBERGROUP: cn=g,o=x\n", true},
      {"dn: o=x\nobjectClass: organization\nownerPropagate;x-opt: TRUE\n", true},
      {"dn: o=x\nobjectClass: organization\nentryOwner:: YWNjZXNzLWlkOmNuPXg=\n", true},
      {"dn: o=x\nobjectClass: organization\n1.3.18.0.2.4.3008: TRUE\n", true},  // by its OID
      {"dn: o=x\nobjectclass:   ZORVEX-directoryobject \nentryOwner: access-id:cn=x\n", false},
      {"dn: o=x\nobjectClass: organization\ndescription: a\n aclEntry: folded text\n", false},
      {"dn: o=x\nobjectClass: organization\naclEntryX: y\n", false},
  };
  for (const Case& c : cases) {
    const std::string out = record_for_server(c.record, own);
    EXPECT_EQ(out, c.gains ? c.record + added : c.record) << c.record;
  }
  EXPECT_EQ(record_for_server(cases[0].record, {}), cases[0].record);
}

// Certificates and revocation lists as many directories export them, without ";binary":
// slapd takes them only with it, so the server's copy names it; on other types it takes
// the option nowhere, and the server's copy leaves it out.
TEST(HomeSchema, TheServersCopyTransfersCertificatesAsBinary) {
  struct Case {
    std::string record, served;
  } cases[] = {
      {"dn: o=x\nuserCertificate:: MIIB\n AAAA\n", "dn: o=x\nuserCertificate;binary:: MIIB\n AAAA\n"},
      {"dn: o=x\nUSERCERTIFICATE;binary:: MIIB\n", "dn: o=x\nUSERCERTIFICATE;binary:: MIIB\n"},
      {"dn: o=x\n2.5.4.37:: MIIB\n", "dn: o=x\n2.5.4.37;binary:: MIIB\n"},
      {"dn: o=x\ncertificateRevocationList;x:: MIIB\n",
       "dn: o=x\ncertificateRevocationList;x;binary:: MIIB\n"},
      {"dn: o=x\nauthorityRevocationList: <file:///x\n",
       "dn: o=x\nauthorityRevocationList;binary: <file:///x\n"},
      {"dn: o=x\nuserCertificateX:: MIIB\ndescription: userCertificate:: no\n",
       "dn: o=x\nuserCertificateX:: MIIB\ndescription: userCertificate:: no\n"},
      // On any other type slapd refuses the option; the value is the same without it.
      {"dn: o=x\njpegPhoto;binary:: /9j/\n", "dn: o=x\njpegPhoto:: /9j/\n"},
      {"dn: o=x\ndescription;lang-de;BINARY: a\n", "dn: o=x\ndescription;lang-de: a\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(record_for_server(c.record, {}), c.served) << c.record;
    EXPECT_EQ(record_for_server(c.record, directory_object_attributes(home_files())), c.served);
  }
}

// A home with the sample configuration and the schema files it names.
class SchemaHome : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("LDAPHOME", dir_.path().c_str(), 1);
    setenv("QUARNINSTANCE", "LDAPQUARN", 1);
    fs::create_directories(dir_.path() + "/etc");
    fs::copy_file(LDA_SAMPLE_CONFIG, dir_.path() + "/etc/slapd32.conf");
    for (const char* name : kHomeFiles)
      fs::copy_file(std::string(LDA_SCHEMA_DIR) + "/" + name, dir_.path() + "/etc/" + name);
    std::ofstream(dir_.path() + "/etc/V3.modifiedschema") << "# changes\n";
    slapd_log_setHush(1);
  }
  // slapd_check_schema_file of a file of the home's etc holding text: the reason, empty
  // when the file is taken.
  std::string check(const std::string& text) {
    std::ofstream(dir_.path() + "/etc/mine.at", std::ios::trunc) << text;
    char reason[2048] = "x";
    int rc = slapd_check_schema_file("/etc/mine.at", reason, sizeof reason);
    EXPECT_EQ(rc, reason[0] == '\0' ? SLAPD_SUCCESS : SLAPD_FAILED) << reason;
    return reason;
  }
  TempDir dir_{"lda-schema-home"};
};

TEST_F(SchemaHome, AConsoleFileIsCheckedBeforeItIsSaved) {
  EXPECT_EQ(check("attributetypes: ( 2.25.10 NAME 'shoeSize' EQUALITY integerMatch\n"
                  "  SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )\n"
                  "objectclasses: ( 2.25.11 NAME 'shoeOwner' SUP top AUXILIARY\n"
                  "  MUST shoeSize MAY ( aclEntry $ uidNumber ) )\n"),
            "");
  // Redefining what slapd defines, under its OID or one of its names.
  EXPECT_TRUE(has(check("attributetypes: ( 2.5.4.3 NAME 'cn' SUP name )\n"),
                  "mine.at, line 1: the attribute type cn (2.5.4.3) redefines one the server "
                  "already defines"));
  EXPECT_TRUE(has(check("# x\nobjectclasses: ( 2.25.12 NAME 'PosixAccount' SUP top )\n"),
                  "line 2: the object class PosixAccount (2.25.12) redefines"));
  // What slaptest refuses, in its words.
  std::string why = check("objectclasses: ( 2.25.13 NAME 'broken' SUP top MUST noSuchType )\n");
  EXPECT_TRUE(has(why, "refused by the server's schema check") && has(why, "noSuchType")) << why;
  why = check("attributetypes: ( 2.25.14 NAME 'weird' EQUALITY noSuchMatch SYNTAX "
              "1.3.6.1.4.1.1466.115.121.1.15 )\n");
  EXPECT_TRUE(has(why, "noSuchMatch")) << why;
  // A definition of the additions file slapd refuses stands in the way of no other file.
  std::ofstream(dir_.path() + "/etc/V3.modifiedschema", std::ios::app)
      << "attributetypes: ( 2.25.16 NAME 'handEdited' EQUALITY noSuchMatch SYNTAX "
         "1.3.6.1.4.1.1466.115.121.1.15 )\n";
  EXPECT_EQ(check("objectclasses: ( 2.25.17 NAME 'later' SUP top AUXILIARY MAY cn )\n"), "");
  // A line that is no definition, and a file that is not there.
  EXPECT_TRUE(has(check("attributetypes ( 2.25.15 NAME 'x' )\n"), "mine.at, line 1: "));
  char reason[512];
  EXPECT_EQ(slapd_check_schema_file("/etc/none.at", reason, sizeof reason), SLAPD_FAILED);
  EXPECT_TRUE(has(reason, "none.at cannot be read")) << reason;
  EXPECT_EQ(slapd_check_schema_file(nullptr, reason, sizeof reason), SLAPD_PARAM_ERROR);
}

}  // namespace
