// Writing entries to the load files against a real store: rows of every syntax, the checks
// of bulk_print_values, duplicates, parents, the entry text in and out of the row, group
// relations, schema checking "only", closing, and a full file system.
#include "load_files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../support/temp_dir.h"
#include "eids.h"
#include "loader.h"
#include "pdn_tree.h"
#include "store_fixture.h"
#include "utilcore_server.h"

namespace lda::massload {
namespace {

using Values = std::vector<std::pair<std::string, std::string>>;

// LDA_SOURCE_DIR must be set, because a std::string cannot be built from a null pointer.
std::string schema_file(const char* name) {
  return std::string(std::getenv("LDA_SOURCE_DIR")) + "/data/schema/" + name;
}

// A file that cannot be opened reads as an empty string, so a test that must tell missing from
// empty uses exists() instead.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The two DN forms serve different ends: the case-normalised one becomes the key by which entries
// are matched, the light one the DN stored in the entry.
AssembledEntry make_entry(const std::string& dn, const Values& values) {
  AssembledEntry a;
  a.entry.reset(entry_alloc());
  DnNormalized* forms = dn_normalize_esc(dn.c_str());
  a.key = forms->dn_case;
  entry_set_dn(a.entry.get(), forms->dn_light);
  dn_normalized_free(forms);
  for (const auto& [type, value] : values) {
    // The length travels with the value, so a photo with a NUL byte arrives whole. Merging one
    // value per call lets a repeated type gather its values in one attribute.
    berval v{value.size(), const_cast<char*>(value.data())};
    berval* vals[] = {&v, nullptr};
    attr_merge(a.entry.get(), type.c_str(), vals);
  }
  return a;
}

class LoadFiles : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be checked
    // before the store is used.
    if (HasFatalFailure()) return;
    // The attribute descriptors are global state, shared by tests in one process, so they are
    // reset here and again in TearDown.
    attr_info_reset();
    ASSERT_EQ(attr_info_load(schema_file("V3.system.at").c_str()), 0);
    ASSERT_EQ(attr_info_load(schema_file("V3.zorvex.at").c_str()), 0);
    tables_.entry_table = "LDAPUSER.LDAP_ENTRY";
    exec(
        "CREATE TABLE LDAPUSER.LDAP_ENTRY (EID INTEGER NOT NULL PRIMARY KEY, PEID INTEGER, "
        "DN_TRUNC VARCHAR(240) NOT NULL, DN LONG VARCHAR NOT NULL, ENTRYDATA LONG VARCHAR)");
    be_.be_suffix = suffixes_;
    info_.tmp_dir = dir_.path();
    info_.admin_dn = "cn=ADMIN";
    info_.backend = &be_;
    set_store(&info_, tables_);
  }
  void TearDown() override {
    // Open attribute files hang on the global descriptors, so they are closed before
    // attr_info_reset drops those.
    close_handles(&info_);
    store_context_release(&info_.context);  // its statement belongs to the connection
    attr_info_reset();
    StoreFixture::TearDown();
  }
  void store(int eid, const std::string& dn) {
    // The DN goes into the statement as it stands, so it must contain no single quote and must
    // already be in the normalised form that lookups compare with.
    exec("INSERT INTO LDAPUSER.LDAP_ENTRY (EID, PEID, DN_TRUNC, DN) VALUES (" +
         std::to_string(eid) + ", -1, '" + *dn_trunc(dn) + "', '" + dn + "')");
  }
  // The parent-DN pass and the EID steps for the given entries' DNs.
  void prepare(const std::vector<std::string>& dns) {
    for (const std::string& dn : dns) {
      DnNormalized* forms = dn_normalize_esc(dn.c_str());
      ASSERT_EQ(add_pdn(&be_, &info_, forms->dn_case), 0);
      dn_normalized_free(forms);
    }
    // The lookup runs after every DN is in the tree, so that one pass finds the EIDs of those
    // already in the store.
    ASSERT_EQ(lookup_tree_eids(tables_, &info_), 0);
    // New EIDs follow the highest one in the store; with an empty table the first is 3, which the
    // tests below count on.
    ASSERT_EQ(get_next_eid(tables_, &info_.next_eid), 0);
  }
  int parse(const std::string& dn, const Values& values) {
    AssembledEntry a = make_entry(dn, values);
    return parse_entry(&be_, &info_, a);
  }
  std::string file(const std::string& name) {
    // Rows may still be in the stream buffers, so the files are closed before reading. A later
    // parse opens them again and appends.
    close_handles(&info_);
    return read(dir_.path() + "/" + name);
  }
  bool exists(const std::string& name) {
    return std::filesystem::exists(dir_.path() + "/" + name);
  }

  TempDir dir_{"lda-massload"};
  char suffix_[16] = "o=x";
  char* suffixes_[2] = {suffix_, nullptr};
  Backend be_{};
  bkinfo info_;
};

// The store holds o=X as 3, so the two entries become 4 and 5. The parent is parsed first because
// a child is accepted once its parent has been written or is in the store.
TEST_F(LoadFiles, WritesTheRowsOfAnEntryAndItsAncestors) {
  store(3, "o=X");
  prepare({"ou=A,o=X", "cn=P|Q,ou=A,o=X"});
  testing::internal::CaptureStderr();
  ASSERT_EQ(parse("ou=A,o=X", {{"objectClass", "organizationalUnit"}, {"ou", "A"}}), 0);
  ASSERT_EQ(parse("cn=P|Q,ou=A,o=X",
                  {{"objectClass", "person"},
                   {"cn", "P|Q"},
                   {"telephoneNumber", "+1 555"},
                   {"jpegPhoto", std::string("\xff\xd8\x00", 3)},
                   {"jpegPhoto", "second"},
                   {"zorvex-accountLocked", "true"},
                   {"zorvex-loginCount", ""},
                   {"zorvex-lastLogin", "20260102030405.5Z"},
                   {"seeAlso", "CN=Other, O=x"}}),
            0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  std::string entry = file("ldap_entry");
  // EID, parent EID, DN_TRUNC and DN with the delimiter doubled.
  EXPECT_NE(entry.find("4,3,|ou=A,o=X|,|ou=A,o=X|,|cn=ADMIN|,|cn=ADMIN|,"), std::string::npos)
      << entry;
  EXPECT_NE(entry.find("5,4,|cn=P||Q,ou=A,o=X|,|cn=P||Q,ou=A,o=X|,"), std::string::npos)
      << entry;
  // The first number is the entry, the second an ancestor, going upwards from the parent, and last
  // the entry itself. Entry 5 gives 5,4 then 5,3 then 5,5.
  EXPECT_EQ(file("ldap_desc"), "4,3\n4,4\n5,4\n5,3\n5,5\n");
  EXPECT_EQ(file("aclsrc"), "4,-1,-1\n5,-1,-1\n");
  EXPECT_EQ(file("cn"), "5,|P||Q|,|P||Q|,|Q||P|\n");  // long-value columns
  EXPECT_EQ(file("telephoneNumber"), "5,|+1 555|,|555 1+|\n");
  EXPECT_EQ(file("jpegPhoto"), "5\n");  // one row whatever the values
  // Values are converted for their column types: "true" becomes 1, an empty integer 0, and the
  // fraction .5 of the time is filled up to 500000 microseconds.
  EXPECT_EQ(file("zorvex-accountLocked"), "5,1\n");
  EXPECT_EQ(file("zorvex-loginCount"), "5,0\n");
  EXPECT_EQ(file("zorvex-lastLogin"), "5,2026-01-02-03.04.05.500000\n");
  // The DN is normalised before it is cut and reversed, so the value as typed does not appear in
  // this row.
  EXPECT_EQ(file("seeAlso"), "5,|cn=OTHER,o=X|,|cn=OTHER,o=X|,|X=o,REHTO=nc|\n");
  EXPECT_EQ(attr_get_info("cn")->ai_load_state, LOAD_READY);
  // The load state marks the types that received rows, so one without values stays at 0.
  EXPECT_EQ(attr_get_info("mail")->ai_load_state, 0);
  EXPECT_EQ(find_pdn(&info_, "ou=A,o=X")->status, PDN_WRITTEN);
}

TEST_F(LoadFiles, RefusesDuplicatesAndParentsFurtherOn) {
  store(3, "o=X");
  store(4, "cn=OLD,o=X");
  store(5, "cn=A_B,o=X");
  prepare({"cn=OLD,o=X", "cn=NEW,o=X", "cn=AXB,o=X", "cn=C,ou=LATER,o=X", "ou=LATER,o=X",
           "o=X"});
  struct Case {
    const char* dn;
    // These are LDAP result codes: 68 for an entry that already exists and 32 for a missing
    // parent. The message tells a duplicate in the store from one written earlier in the same run.
    int rc;
    const char* stderr_text;
  } cases[] = {
      {"cn=old,o=x", 68, "Entry already existed in the directory\ndn: cn=OLD,o=X\n"},
      {"cn=new,o=x", 0, ""},
      {"cn=NEW,o=X", 68, "Entry has already been put in the the directory\ndn: cn=NEW,o=X\n"},
      {"cn=axb,o=x", 0, ""},  // "_" in the stored DN is no wildcard
      {"cn=c,ou=later,o=x", 32, ""},
      {"o=x", 68, "Entry already existed in the directory\ndn: o=X\n"},
      {"ou=later,o=x", 0, ""},
      {"ou=later,o=x", 68, "Entry has already been put in the the directory\ndn: ou=LATER,o=X\n"},
      {"cn=c,ou=later,o=x", 0, ""},
  };
  // The cases share one state, so their order matters. cn=C is refused while ou=LATER is unwritten
  // and accepted once it has been.
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse(c.dn, {{"objectClass", "person"}}), c.rc) << c.dn;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text) << c.dn;
  }
  // Only the entries that passed have rows; EIDs run on from the store's highest.
  EXPECT_EQ(file("ldap_desc"), "6,3\n6,6\n7,3\n7,7\n8,3\n8,8\n9,8\n9,3\n9,9\n");
}

TEST_F(LoadFiles, MovesLongEntryTextsToBlobFiles) {
  // Preparing one DN is enough for its siblings, since it is their common parent that the tree
  // must know; cn=B is parsed below without being prepared.
  prepare({"cn=A,o=X"});
  ASSERT_EQ(parse("o=x", {{"o", "x"}}), 0);
  // The longest description whose entry text (folded LDIF) takes at most 24004 bytes.
  std::string fits(23000, 'd');
  // Folding adds bytes of its own, so the length is measured on a probe for each added character
  // rather than calculated. cn=B has a DN of the same length, so the limit found for cn=A holds
  // for it too.
  for (;;) {
    AssembledEntry probe = make_entry("cn=A,o=x", {{"description", fits + "d"}});
    int length = 0;
    std::free(entry2str_wo_members(probe.entry.get(), &length, 1, 0, 0));
    if (length > 24004) break;
    fits += "d";
  }
  ASSERT_EQ(parse("cn=A,o=x", {{"description", fits}}), 0);
  ASSERT_EQ(parse("cn=B,o=x", {{"description", fits + "d"}}), 0);
  std::string entry = file("ldap_entry");
  // The match starts at the line feed that ends the entry text, followed by the closing delimiter,
  // an empty blob name and the size.
  EXPECT_TRUE(entry.find("\n|,,24004\n") != std::string::npos);
  EXPECT_TRUE(entry.find(",,|5.blob|,24005\n") != std::string::npos);
  std::string blob = file("5.blob");
  // The blob file holds one byte more than the size recorded in the row, 24006 against 24005; the
  // load test below checks the same difference in the table.
  EXPECT_EQ(blob.size(), 24006u);
  EXPECT_EQ(blob.substr(0, 28), "dn: cn=B,o=x\ndescription: dd");
  EXPECT_FALSE(exists("4.blob"));
}

TEST_F(LoadFiles, BulkPrintValuesChecksEachSyntax) {
  struct Case {
    const char* type;
    std::vector<std::string> values;
    // As LDAP result codes, 21 stands for invalid syntax, 19 for a broken constraint, 65 for a
    // schema violation and 2 for a protocol error. Two values of a single-valued type and a
    // telephone number of 33 characters both give 65.
    int rc;
    // The integer keeps its sign as typed, so "+7" stays "+7". The time 260102030405+0100 gets the
    // century 20 and is moved to GMT, from hour 03 to 02. For member types the LDIF line keeps the
    // original spelling beside the normalised DN.
    const char* rows;
  } cases[] = {
      {"zorvex-accountLocked", {"TrUe"}, 0, "9,1\n"},
      {"zorvex-accountLocked", {"FALSE"}, 0, "9,0\n"},
      {"zorvex-accountLocked", {"true", "false"}, 65, ""},
      {"zorvex-accountLocked", {"yes"}, 21, ""},
      {"zorvex-loginCount", {"-12"}, 0, "9,-12\n"},
      {"zorvex-loginCount", {"+7", ""}, 0, "9,+7\n9,0\n"},
      {"zorvex-loginCount", {"-12a"}, 21, ""},
      {"zorvex-loginCount", {"-"}, 21, ""},
      {"zorvex-validUntil", {"260102030405+0100"}, 0, "9,2026-01-02-02.04.05.000000\n"},
      {"zorvex-lastLogin", {"2026"}, 21, ""},
      {"telephoneNumber", {std::string(33, '1')}, 65, ""},
      {"jpegPhoto", {std::string(5000, 'x')}, 0, "9\n"},  // no length check
      {"member", {"CN=M, O=X"}, 0, "9,|cn=M,o=X|,|cn=M,o=X|,|X=o,M=nc|,|member: CN=M, O=X|\n"},
      {"member", {"not a dn"}, 21, ""},
      // Name and Optional UID: the DN normalised, the UID kept; a member's "#" is its own.
      {"uniqueMember", {"CN=M, O=X#'1000'B"}, 0,
       "9,|cn=M,o=X#'1000'B|,|cn=M,o=X#'1000'B|,|B'0001'#X=o,M=nc|,"
       "|uniqueMember: CN=M, O=X#'1000'B|\n"},
      {"uniqueMember", {"cn=M,o=X#''B"}, 0,
       "9,|cn=M,o=X#''B|,|cn=M,o=X#''B|,|B''#X=o,M=nc|,|uniqueMember: cn=M,o=X#''B|\n"},
      {"uniqueMember", {"cn=M,o=X#'12'B"}, 21, ""},
      {"uniqueMember", {"cn=M,o=X'B"}, 21, ""},
      {"cn", {"M\xfcller"}, 2, ""},
      {"zorvex-memberGroup", {"CN=Self,o=x"}, 19, ""},
  };
  for (const Case& c : cases) {
    // The entry is named cn=self so that the zorvex-memberGroup case names its own entry, which is
    // refused with 19.
    AssembledEntry a = make_entry("cn=self,o=x", {});
    for (const std::string& v : c.values) {
      berval b{v.size(), const_cast<char*>(v.data())};
      berval* vals[] = {&b, nullptr};
      ASSERT_EQ(attr_merge(a.entry.get(), c.type, vals), 0);
    }
    const attr_info* desc = attr_get_info(c.type);
    ASSERT_NE(desc, nullptr) << c.type;
    std::string path = dir_.path() + "/case";
    std::FILE* out = std::fopen(path.c_str(), "wb");
    testing::internal::CaptureStdout();
    EXPECT_EQ(bulk_print_values(out, a.entry->e_attrs, desc, 9, &info_, false, 1, true,
                                a.key.c_str()),
              c.rc)
        << c.type << " " << (c.values.empty() ? "" : c.values[0]);
    testing::internal::GetCapturedStdout();
    // Closing flushes the rows before they are read back. A refused attribute must leave the file
    // empty, even when its first value was good.
    std::fclose(out);
    EXPECT_EQ(read(path), c.rows) << c.type;
    // Only checking writes nothing and gives the same result.
    if (strcmp(c.type, "zorvex-memberGroup") != 0) {
      EXPECT_EQ(bulk_print_values(nullptr, a.entry->e_attrs, desc, 9, &info_, false, 1, false,
                                  a.key.c_str()),
                c.rc);
    }
  }
}

TEST_F(LoadFiles, EntriesWithBadValuesOrUnknownTypesFail) {
  prepare({"cn=A,o=X"});
  ASSERT_EQ(parse("o=x", {{"o", "x"}}), 0);
  struct Case {
    Values values;
    // parse_entry reports a bad value as 1, whichever code bulk_print_values gave. An unknown type
    // gives 32 and an unsupported option 21.
    int rc;
  } cases[] = {
      {{{"zorvex-accountLocked", "true"}, {"zorvex-accountLocked", "false"}}, 1},
      {{{"zorvex-loginCount", "-12a"}}, 1},
      {{{"zorvex-memberGroup", "cn=a,o=x"}}, 1},
      {{{"noSuchType", "v"}}, 32},
      // Options the directory server does not take (it takes "binary" and language tags).
      {{{"description;x-old", "v"}}, 21},
      {{{"description;lang-de;Dialect", "v"}}, 21},
  };
  // All cases use the same DN. A failed entry is not marked as written, so the correct one that
  // follows is accepted instead of being a duplicate.
  for (const Case& c : cases) EXPECT_EQ(parse("cn=a,o=x", c.values), c.rc);
  // The reason is that of the last failing case. "lang-de" is accepted, so the text must name the
  // second option.
  EXPECT_NE(info_.why.find("the attribute description;lang-de;Dialect has the option Dialect"),
            std::string::npos)
      << info_.why;
  EXPECT_EQ(parse("cn=a,o=x", {{"zorvex-loginCount", "3"}}), 0);
  // What the directory server writes of every entry has no table: it stays in the text.
  EXPECT_EQ(parse("cn=b,o=x", {{"structuralObjectClass", "person"},
                               {"entryUUID", "4a6c0636-8f0f-1041-9120-0f798036e597"},
                               {"entryCSN", "20261218091519.706547Z#000000#000#000000"}}),
            0);
  EXPECT_NE(file("ldap_entry").find("entryUUID: 4a6c0636-8f0f-1041-9120-0f798036e597"),
            std::string::npos);
}

// A group may name another that has not been read yet. The link waits under that DN, so when G2
// arrives naming G1 the circle is found and G2 is refused.
TEST_F(LoadFiles, NestedGroupsJoinTheRelationInEitherOrder) {
  prepare({"cn=G1,o=X"});
  ASSERT_EQ(parse("o=x", {{"o", "x"}}), 0);                         // 3
  ASSERT_EQ(parse("cn=g1,o=x", {{"objectClass", "groupOfNames"},  // 4 names G2, not yet known
                                {"zorvex-memberGroup", "cn=G2,o=x"}}),
            0);
  ASSERT_EQ(parse("cn=g2,o=x", {{"objectClass", "groupOfNames"},  // 5 names G1: a cycle
                                {"zorvex-memberGroup", "cn=g1,o=x"}}),
            19);
  ASSERT_EQ(parse("cn=g3,o=x", {{"objectClass", "groupOfNames"},  // 6 names G1
                                {"zorvex-memberGroup", "cn=g1,o=x"}}),
            0);
  std::vector<GroupDesc> relation = info_.groups.group_desc_list();
  // G3 is 6, not 5: the refused G2 had already taken its EID. The relation links group 6 to group
  // 4, the EID of G1.
  EXPECT_NE(std::find(relation.begin(), relation.end(), GroupDesc{6, 4, 1}), relation.end());
  EXPECT_TRUE(file("ldap_entry").find("|cn=G2,o=X|") == std::string::npos);  // refused: no rows
}

// Checking keeps the same record of DNs as writing does. cn=new passes after its failed first try
// and is then a duplicate on the next, though no row was ever written.
TEST_F(LoadFiles, CheckingOnlyWritesNothing) {
  store(3, "o=X");
  store(4, "cn=OLD,o=X");
  prepare({"cn=OLD,o=X", "cn=NEW,o=X"});
  struct Case {
    const char* dn;
    Values values;
    int rc;
  } cases[] = {
      {"cn=old,o=x", {}, 68},
      {"cn=new,o=x", {{"zorvex-loginCount", "x"}}, 1},
      {"cn=new,o=x", {{"cn", "new"}}, 0},
      {"cn=new,o=x", {}, 68},
      {"cn=x,ou=nowhere,o=x", {}, 32},
  };
  for (const Case& c : cases) {
    AssembledEntry a = make_entry(c.dn, c.values);
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_entry_only(&be_, &info_, a), c.rc) << c.dn;
    testing::internal::GetCapturedStderr();
  }
  // An empty directory shows that no load file was even created, not just that none received rows.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(LoadFiles, ClosesEveryOpenFileAndReopensAfterClosing) {
  prepare({"cn=A,o=X"});
  ASSERT_EQ(parse("o=x", {{"cn", "x"}}), 0);
  EXPECT_NE(info_.entry_file, nullptr);
  EXPECT_NE(attr_get_info("cn")->ai_file, nullptr);
  EXPECT_EQ(close_handles(&info_), 0);
  EXPECT_EQ(info_.entry_file, nullptr);
  EXPECT_EQ(info_.desc_file, nullptr);
  EXPECT_EQ(attr_get_info("cn")->ai_file, nullptr);
  // Closing again with nothing open succeeds, which file() and TearDown rely on.
  EXPECT_EQ(close_handles(&info_), 0);
  ASSERT_EQ(parse("cn=a,o=x", {{"cn", "a"}}), 0);
  // Both rows are present because the second open appends; truncating would have lost the row of
  // entry 3.
  EXPECT_EQ(file("cn"), "3,|x|,|x|,|x|\n4,|a|,|a|,|a|\n");

  // A directory that cannot be written: the open fails twice.
  info_.tmp_dir = dir_.path() + "/missing";
  std::FILE* cell = nullptr;
  // Opening in append mode creates a missing file but not a missing directory, so the second
  // attempt fails too and the handle stays null.
  EXPECT_EQ(open_load_file(&info_, &cell, "aclperm", "a"), 1);
  EXPECT_EQ(cell, nullptr);
}

TEST_F(LoadFiles, AFullFileSystemFailsTheEntryOrTheClose) {
  prepare({"cn=A,o=X"});
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  // Going over RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. When it is ignored,
  // the write returns an error that the code can report.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit low = old;
  // The hard limit is left as it was, so the soft one can be raised again afterwards.
  low.rlim_cur = 2000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
  testing::internal::CaptureStdout();
  int first = parse("o=x", {{"o", "x"}});
  // A blob file over the limit fails at once.
  int second = parse("cn=a,o=x", {{"description", std::string(30000, 'd')}});
  // Buffered rows over the limit fail no later than the close.
  int third = 0;
  // Each entry adds more than 200 bytes, so fifty pass the 2000-byte limit many times over. The
  // stream buffer decides whether an entry or the close sees the error, so either is accepted.
  for (int i = 0; i < 50 && third == 0; ++i)
    third = parse("cn=n" + std::to_string(i) + ",o=x", {{"description", std::string(200, 'd')}});
  int closed = close_handles(&info_);
  testing::internal::GetCapturedStdout();
  // The limit and the handler are put back before the expectations, so that neither their output
  // nor later tests run under them.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_TRUE(third == 1 || closed == 1) << third << " " << closed;
}

// The rows as the load utility reads them: every load file lands in its table, delimiters
// undoubled, the long entry text from its blob file.
TEST_F(LoadFiles, TheLoadUtilityTakesTheRows) {
  // The fixture's table lacks columns that the load file fills, so it is replaced by one with all
  // eleven, in the order of the row.
  exec("DROP TABLE LDAPUSER.LDAP_ENTRY");
  exec(
      "CREATE TABLE LDAPUSER.LDAP_ENTRY (EID INTEGER NOT NULL PRIMARY KEY, PEID INTEGER, "
      "DN_TRUNC VARCHAR(240) NOT NULL, DN LONG VARCHAR NOT NULL, CREATOR LONG VARCHAR, "
      "MODIFIER LONG VARCHAR, CREATE_TIMESTAMP VARCHAR(26), MODIFY_TIMESTAMP VARCHAR(26), "
      "ENTRYDATA LONG VARCHAR, ENTRYBLOB BLOB, ENTRYSIZE INTEGER)");
  exec("CREATE TABLE LDAPUSER.LDAP_DESC (AEID INTEGER NOT NULL, DEID INTEGER NOT NULL)");
  // The schema name is global too; it is cleared at the end of the test.
  attr_info_set_schema("LDAPUSER");
  for (const char* type : {"cn", "member", "zorvex-accountLocked", "telephoneNumber"})
    ASSERT_EQ(create_attr_table(attr_get_info(type), tables_.hdbc), 0) << type;
  prepare({"cn=A|B,o=X"});
  ASSERT_EQ(parse("o=x", {{"o", "x"}}), 0);
  // This entry, EID 4, has a delimiter in its DN and in several values, a 2-byte character across
  // byte 240, and a description long enough to need a blob file.
  ASSERT_EQ(parse("cn=a|b,o=x", {{"cn", "a|b"},
                                 {"cn", std::string(239, 'c') + "\xc3\xa9|"},
                                 {"member", "cn=m|1, o=x"},
                                 {"zorvex-accountLocked", "FALSE"},
                                 {"telephoneNumber", "1|2"},
                                 {"description", std::string(25000, 'd') + "|\nx"}}),
            0);
  // The load utility reads the files by path, so all buffered rows must be on disk first.
  ASSERT_EQ(close_handles(&info_), 0);
  lda::quarn::Session session{"TESTINST", "ldapdb", "ldapuser"};
  struct Load {
    const char* file;
    const char* table;
    // Three ldap_desc rows come from two entries: 3,3 for the suffix, then 4,3 and 4,4.
    long rows;
  } loads[] = {{"ldap_entry", "LDAPUSER.LDAP_ENTRY", 2}, {"ldap_desc", "LDAPUSER.LDAP_DESC", 3},
               {"cn", "LDAPUSER.CN", 2},                  {"member", "LDAPUSER.MEMBER", 1},
               {"zorvex-accountLocked", "LDAPUSER.ACCOUNTLOCKED", 1},
               {"telephoneNumber", "LDAPUSER.TELEPHONENUMBER", 1}};
  for (const Load& l : loads) {
    // DELPRIORITYCHAR ranks the character delimiter above the line end, so a line feed inside a
    // quoted entry text does not end the record. With lobsinfile the blob column holds a file
    // name, looked up in the "lobs from" directory.
    std::string command = "load from " + dir_.path() + "/" + l.file + " of del lobs from " +
                          dir_.path() + " modified by DELPRIORITYCHAR lobsinfile chardel| " +
                          "insert into " + l.table;
    std::ostringstream messages;
    lda::quarn::LoadOutcome outcome =
        lda::quarn::run_load(session, lda::quarn::parse_load_command(command), messages);
    EXPECT_EQ(outcome.exit_code, 0) << l.file << ": " << outcome.error << messages.str();
    EXPECT_EQ(outcome.loaded, l.rows) << l.file << ": " << messages.str();
  }
  // The lambda uses EXPECT because ASSERT would need a void return. The buffer is cleared first,
  // so a failed fetch gives an empty string instead of the previous answer.
  auto one = [&](const std::string& sql) {
    DBXHSTMT stmt = nullptr;
    EXPECT_EQ(DBXAllocStmt(tables_.hdbc, &stmt), DBX_SUCCESS);
    static char text[40000];
    long length = 0;
    text[0] = '\0';
    DBXBindCol(stmt, 1, DBX_C_CHAR, text, sizeof text, &length, 1);
    EXPECT_EQ(DBXExecDirect(stmt, sql.c_str(), DBX_NTS, 1), DBX_SUCCESS) << sql;
    EXPECT_EQ(DBXFetch(stmt, 1), DBX_SUCCESS) << sql;
    DBXFreeStmt(stmt, DBX_DROP);
    return std::string(text);
  };
  EXPECT_EQ(one("SELECT DN FROM LDAPUSER.LDAP_ENTRY WHERE EID = 4"), "cn=A|B,o=X");
  // coalesce makes a null visible: the text column is empty because the text went to the blob.
  EXPECT_EQ(one("SELECT (ENTRYSIZE + 1 = length(ENTRYBLOB)) || ',' || "
                "coalesce(ENTRYDATA, 'none') FROM LDAPUSER.LDAP_ENTRY WHERE EID = 4"),
            "1,none");
  EXPECT_EQ(one("SELECT ENTRYDATA FROM LDAPUSER.LDAP_ENTRY WHERE EID = 3"),
            "dn: o=x\no: x\n");
  EXPECT_EQ(one("SELECT group_concat(CN || '/' || length(CN_PREFIX) || '/' || "
                "length(CN_RTAIL), ';') FROM LDAPUSER.CN WHERE EID = 4 AND length(CN) < 9"),
            "a|b/3/3");
  // The cast makes length count bytes rather than characters. The prefix stops at 239 bytes to
  // keep the 2-byte character whole, while the tail can take its full 240.
  EXPECT_EQ(one("SELECT length(CAST(CN_PREFIX AS BLOB)) || ',' || "
                "length(CAST(CN_RTAIL AS BLOB)) FROM LDAPUSER.CN "
                "WHERE length(CN) > 9"),
            "239,240");
  EXPECT_EQ(one("SELECT MEMBER || ';' || LDIFLINE FROM LDAPUSER.MEMBER"),
            "cn=M|1,o=X;member: cn=m|1, o=x");
  EXPECT_EQ(one("SELECT ACCOUNTLOCKED FROM LDAPUSER.ACCOUNTLOCKED"), "0");
  EXPECT_EQ(one("SELECT TELEPHONENUMBER || ';' || RTELEPHONENUMBER FROM "
                "LDAPUSER.TELEPHONENUMBER"),
            "1|2;2|1");
  attr_info_set_schema(nullptr);
}

}  // namespace
}  // namespace lda::massload
