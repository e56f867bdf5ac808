// The store's attribute descriptions from the schema files, the tables made for them, DN
// lookups, the group test, text conversion for the store, and time stamps.
#include "store_attr_info.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>

#include "../support/temp_dir.h"
#include "quarn.h"
#include "store_dn_cache.h"
#include "store_dump.h"
#include "store_group.h"
#include "store_test_home.h"
#include "store_text.h"
#include "utilcore_time.h"

namespace {

// Checks the store's attribute descriptions against the schema files, then against tables made
// from them in a test database. The descriptions are state shared by the whole process, so the
// AttrInfo fixture resets them around each test; AttrTables adds a database and a connection,
// through which tests make tables, fill them and read them back. The group, text and time tests
// use neither fixture and run their functions over lists of inputs. Schema paths start at
// LDA_SOURCE_DIR, which must be set, since a std::string cannot be built from the null getenv
// would return.
std::string schema_file(const char* name) {
  return std::string(std::getenv("LDA_SOURCE_DIR")) + "/data/schema/" + name;
}

class AttrInfo : public testing::Test {
 protected:
  void SetUp() override {
    // The first definition of a name stays, so descriptions left by an earlier test would win over
    // those loaded here.
    attr_info_reset();
    // Gives the LDAPUSER. prefix that the expected table names carry.
    attr_info_set_schema("LDAPUSER");
    // A failed ASSERT in SetUp keeps the test body from running, so no lookup works on a
    // half-loaded schema.
    ASSERT_EQ(attr_info_load(schema_file("V3.system.at").c_str()), 0);
    ASSERT_EQ(attr_info_load(schema_file("V3.zorvex.at").c_str()), 0);
  }
  void TearDown() override {
    attr_info_reset();
    // Null takes the prefix away again, so that it does not reach tests outside this fixture.
    attr_info_set_schema(nullptr);
  }
};

// Looks types up by name, by another name with an option, in other letter case and by number; each
// must lead to the same description. The table name is the first name in capitals without its
// zorvex- prefix: zorvex-memberGroup gives LDAPUSER.MEMBERGROUP, and commonName;lang-de gives
// LDAPUSER.CN through cn.
TEST_F(AttrInfo, DescribesTypesFromTheSchemaFiles) {
  struct Case {
    const char* name;
    const char* first;
    const char* table;
    int max;
    // 1 for text longer than 240 bytes: cn with 256 has the extra columns, telephoneNumber with 32
    // does not, and jpegPhoto has none despite its 1000, being binary.
    int long_columns;
    int syntax;
  } cases[] = {
      {"cn", "cn", "LDAPUSER.CN", 256, 1, 0},  // syntax and length from its superior
      {"commonName;lang-de", "cn", "LDAPUSER.CN", 256, 1, 0},
      {"TELEPHONENUMBER", "telephoneNumber", "LDAPUSER.TELEPHONENUMBER", 32, 0, 0},
      {"member", "member", "LDAPUSER.MEMBER", 1000, 1, ATTR_SYNTAX_DN},
      {"uniquemember", "uniqueMember", "LDAPUSER.UNIQUEMEMBER", 1000, 1,
       ATTR_SYNTAX_DN | ATTR_SYNTAX_NAME_UID},
      {"zorvex-memberGroup", "zorvex-memberGroup", "LDAPUSER.MEMBERGROUP", 1000, 1,
       ATTR_SYNTAX_DN},
      {"jpegPhoto", "jpegPhoto", "LDAPUSER.JPEGPHOTO", 1000, 0, ATTR_SYNTAX_BINARY},
      {"userPassword", "userPassword", "LDAPUSER.USERPASSWORD", 128, 0, ATTR_SYNTAX_BINARY},
      {"zorvex-accountLocked", "zorvex-accountLocked", "LDAPUSER.ACCOUNTLOCKED", 1000, 0,
       ATTR_SYNTAX_BOOLEAN},
      {"zorvex-loginCount", "zorvex-loginCount", "LDAPUSER.LOGINCOUNT", 1000, 0,
       ATTR_SYNTAX_INTEGER},
      {"zorvex-lastLogin", "zorvex-lastLogin", "LDAPUSER.LASTLOGIN", 1000, 0, ATTR_SYNTAX_TIME},
      {"zorvex-validUntil", "zorvex-validUntil", "LDAPUSER.VALIDUNTIL", 1000, 0,
       ATTR_SYNTAX_UTC_TIME},
      {"2.5.4.13", "description", "LDAPUSER.DESCRIPTION", 32700, 1, 0},
  };
  for (const Case& c : cases) {
    const attr_info* info = attr_get_info(c.name);
    ASSERT_NE(info, nullptr) << c.name;
    EXPECT_STREQ(info->ai_name, c.first) << c.name;
    EXPECT_STREQ(info->ai_table, c.table) << c.name;
    EXPECT_EQ(info->ai_max_length, c.max) << c.name;
    EXPECT_EQ(info->ai_long_columns, c.long_columns) << c.name;
    EXPECT_EQ(info->ai_syntax, c.syntax) << c.name;
    EXPECT_EQ(info->ai_load_state, 0) << c.name;
  }
  EXPECT_EQ(attr_get_info("noSuchType"), nullptr);
  EXPECT_EQ(attr_get_info(nullptr), nullptr);
  // Names of any length: long options are passed over, a long name is simply unknown.
  EXPECT_STREQ(attr_get_info(("CN;x-" + std::string(300, 'o')).c_str())->ai_name, "cn");
  EXPECT_EQ(attr_get_info(std::string(300, 'c').c_str()), nullptr);
  EXPECT_EQ(attr_get_info(""), nullptr);
  // Changing the schema after the load also changes types already loaded: the table of cn goes
  // from LDAPUSER.CN to CN.
  attr_info_set_schema(nullptr);
  EXPECT_STREQ(attr_get_info("cn")->ai_table, "CN");
}

// Unusable definitions are passed over one by one and the load still returns 0; a file that cannot
// be found gives -1. The last definition must survive a CRLF line end, a continuation line and a
// parenthesis inside quotes.
TEST_F(AttrInfo, SkipsWhatItCannotUseAndWalksInSchemaOrder) {
  TempDir dir;
  std::string path = dir.path() + "/odd.at";
  // The unnamed stream closes at the end of this statement, so the whole text is in the file
  // before the load reads it.
  std::ofstream(path) << "# comment\n"
                         "attributetypes: ( 9.9.1 NAME 'bad/name' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )\n"
                         "attributetypes: ( 9.9.2 NAME 'cn' SYNTAX 1.3.6.1.4.1.1466.115.121.1.5 )\n"
                         "attributetypes: ( 9.9.3 DESC 'no name' )\n"
                         "attributetypes: ( 9.9.4 NAME 'late' SUP cn\r\n"
                         "  DESC 'a ( paren' )\n";
  ASSERT_EQ(attr_info_load(path.c_str()), 0);
  EXPECT_EQ(attr_get_info("bad/name"), nullptr);
  EXPECT_EQ(attr_get_info("cn")->ai_syntax, 0);  // the first definition stays
  const attr_info* late = attr_get_info("late");
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(late->ai_max_length, 256);  // through cn and name of the earlier file
  EXPECT_EQ(attr_info_load((dir.path() + "/missing.at").c_str()), -1);

  std::string names;
  // The lambda captures nothing so that it can become a plain function pointer; the string reaches
  // it through the void pointer instead. A result other than 0 ends the walk, and since the name
  // is added before returning 7, sn is the last one listed.
  attr_info_apply(
      [](attr_info* info, void* out) {
        *static_cast<std::string*>(out) += std::string(info->ai_name) + " ";
        return std::string(info->ai_name) == "sn" ? 7 : 0;
      },
      &names);
  EXPECT_EQ(names,
            "objectClass createTimestamp modifyTimestamp creatorsName modifiersName "
            "aliasedObjectName distinguishedName name cn uid uidNumber gidNumber userPassword "
            "labeledURI description seeAlso knowledgeInformation sn ");
  // The callback's nonzero result is handed back to the caller. Null is fine as the context here
  // because this callback never reads it.
  EXPECT_EQ(attr_info_apply([](attr_info*, void*) { return 7; }, nullptr), 7);
}

// Adds a database and an open connection to the loaded schema. Tests make their own tables, so
// each starts with none of them.
class AttrTables : public AttrInfo {
 protected:
  void SetUp() override {
    // This override replaces the base SetUp, so the schema is loaded only if it is called here.
    AttrInfo::SetUp();
    quarn_status status{};
    // The database has to exist before DBXConnect below can open it by name.
    ASSERT_EQ(quarn_create_database("ldapdb", &status), QUARN_OK) << status.text;
    ASSERT_EQ(DBXAllocEnv(&env_), DBX_SUCCESS);
    ASSERT_EQ(DBXAllocConnect(env_, &hdbc_), DBX_SUCCESS);
    ASSERT_EQ(DBXConnect(hdbc_, "ldapdb", DBX_NTS, "ldapuser", DBX_NTS, "pw", DBX_NTS),
              DBX_SUCCESS);
  }
  // Lets go in the reverse order of SetUp: the connection is closed before its handle is freed,
  // and the environment it came from goes after it.
  void TearDown() override {
    DBXDisconnect(hdbc_);
    DBXFreeConnect(hdbc_);
    DBXFreeEnv(env_);
    AttrInfo::TearDown();
  }
  // Returns the code instead of checking it, because several tests want a failure such as
  // DBX_INDEX_EXISTS. EXPECT is used since a fatal ASSERT cannot stand in a function that returns
  // a value. The statement is dropped whatever the outcome.
  int exec(const std::string& sql) {
    DBXHSTMT stmt = nullptr;
    EXPECT_EQ(DBXAllocStmt(hdbc_, &stmt), DBX_SUCCESS);
    int code = DBXExecDirect(stmt, sql.c_str(), DBX_NTS, 1);
    DBXFreeStmt(stmt, DBX_DROP);
    return code;
  }
  // As a member it is built before SetUp makes the database and destroyed only after TearDown has
  // disconnected.
  StoreTestHome home_;
  DBXHENV env_ = nullptr;
  DBXHDBC hdbc_ = nullptr;
};

// Takes one type for each table layout, makes its table twice and then inserts a row, which shows
// that the second call left a usable table.
TEST_F(AttrTables, MakesEachLayoutOnceAndItsRowsFit) {
  struct Case {
    const char* type;
    // Names no columns, so the number of values must equal the table's columns: one for jpegPhoto
    // (EID alone), two for a boolean, three for a short text with its reversed form, four for cn,
    // and five for member, which also keeps its text line.
    const char* insert;
  } cases[] = {
      {"jpegPhoto", "INSERT INTO LDAPUSER.JPEGPHOTO VALUES (3)"},
      {"zorvex-accountLocked", "INSERT INTO LDAPUSER.ACCOUNTLOCKED VALUES (3, 1)"},
      {"zorvex-lastLogin",
       "INSERT INTO LDAPUSER.LASTLOGIN VALUES (3, '2026-01-02-03.04.05.000000')"},
      {"telephoneNumber", "INSERT INTO LDAPUSER.TELEPHONENUMBER VALUES (3, '1', '1')"},
      {"cn", "INSERT INTO LDAPUSER.CN VALUES (3, 'a', 'a', 'a')"},
      {"member", "INSERT INTO LDAPUSER.MEMBER VALUES (3, 'a', 'a', 'a', 'member: a')"},
  };
  for (const Case& c : cases) {
    attr_info* info = attr_get_info(c.type);
    ASSERT_EQ(create_attr_table(info, hdbc_), 0) << c.type;
    ASSERT_EQ(create_attr_table(info, hdbc_), 0) << c.type;  // it exists: no failure
    EXPECT_EQ(exec(c.insert), DBX_SUCCESS) << c.insert;
  }
  // The declared length holds: 33 bytes do not fit a telephone number.
  EXPECT_NE(exec("INSERT INTO LDAPUSER.TELEPHONENUMBER VALUES (4, '" + std::string(33, '1') +
                 "', '1')"),
            DBX_SUCCESS);
  // Each table is indexed on EID and on the value columns a search compares: making an
  // index of the same name again finds it there.
  const char* indexed[] = {
      "JPEGPHOTO_EID ON JPEGPHOTO (EID)",
      "LASTLOGIN_V ON LASTLOGIN (LASTLOGIN)",
      "ACCOUNTLOCKED_V ON ACCOUNTLOCKED (ACCOUNTLOCKED)",
      "TELEPHONENUMBER_V ON TELEPHONENUMBER (TELEPHONENUMBER)",
      "TELEPHONENUMBER_R ON TELEPHONENUMBER (RTELEPHONENUMBER)",
      "CN_EID ON CN (EID)",
      "CN_V ON CN (CN_PREFIX)",
      "CN_R ON CN (CN_RTAIL)",
      "MEMBER_V ON MEMBER (MEMBER_PREFIX)",
  };
  for (const char* index : indexed)
    EXPECT_EQ(exec(std::string("CREATE INDEX LDAPUSER.") + index), DBX_INDEX_EXISTS) << index;
  // The opposite check: this name must still be free, because the jpegPhoto table has no value
  // column to index.
  EXPECT_EQ(exec("CREATE INDEX LDAPUSER.JPEGPHOTO_V ON JPEGPHOTO (EID)"), DBX_SUCCESS);
  // A null description is answered with error 80 before any table is made.
  EXPECT_EQ(create_attr_table(nullptr, hdbc_), 80);
  attr_info* cn = attr_get_info("cn");
  set_attr_table_flag(cn, 2);
  EXPECT_EQ(cn->ai_table_flag, 2);
}

// The store's record of a table's length wins over the schema's, as widcol widened it: a
// short table widened past 240 bytes gains the long-value columns; a type without a table
// and a table of another syntax keep what the schema says.
TEST_F(AttrTables, TheStoresLengthsStandForTheSchemas) {
  // 38 is more than the schema's 32 but not above 240, so the length must change while the
  // long-value columns stay off.
  ASSERT_EQ(exec("CREATE TABLE LDAPUSER.TELEPHONENUMBER (EID INTEGER NOT NULL, TELEPHONENUMBER "
                 "VARCHAR(38) NOT NULL, RTELEPHONENUMBER VARCHAR(38) NOT NULL)"),
            DBX_SUCCESS);
  ASSERT_EQ(exec("CREATE TABLE LDAPUSER.UID (EID INTEGER NOT NULL, UID VARCHAR(300) NOT NULL, "
                 "UID_T VARCHAR(240) NOT NULL, RUID_T VARCHAR(240) NOT NULL)"),
            DBX_SUCCESS);
  ASSERT_EQ(exec("CREATE TABLE LDAPUSER.UIDNUMBER (EID INTEGER NOT NULL, UIDNUMBER INTEGER)"),
            DBX_SUCCESS);
  // The tables have to be there before this call, which takes over their lengths; sn has no table
  // here and so keeps its 256 from the schema.
  ASSERT_EQ(attr_info_use_table_lengths(hdbc_), 0);
  const struct {
    const char* type;
    int length;
    int long_columns;
  } cases[] = {{"telephoneNumber", 38, 0}, {"uid", 300, 1}, {"sn", 256, 1},
               {"uidNumber", attr_get_info("uidNumber")->ai_max_length, 0}};
  for (const auto& c : cases) {
    const attr_info* info = attr_get_info(c.type);
    EXPECT_EQ(info->ai_max_length, c.length) << c.type;
    EXPECT_EQ(info->ai_long_columns, c.long_columns) << c.type;
  }
  // Without a connection there is nothing to take over, which counts as success.
  EXPECT_EQ(attr_info_use_table_lengths(nullptr), 0);
}

// A table left without its indexes (a kill between the statements of an earlier version)
// gets them; inside a transaction of the caller's, the table and its indexes go with it.
TEST_F(AttrTables, TableAndIndexesComeTogether) {
  ASSERT_EQ(exec("CREATE TABLE LDAPUSER.CN (EID INTEGER NOT NULL, CN VARCHAR(256), CN_PREFIX "
                 "VARCHAR(240), CN_RTAIL VARCHAR(240))"),
            DBX_SUCCESS);
  // Finding the table there must not end the work: the call has to go on to the indexes.
  ASSERT_EQ(create_attr_table(attr_get_info("cn"), hdbc_), 0);
  for (const char* index :
       {"CN_EID ON CN (EID)", "CN_V ON CN (CN_PREFIX)", "CN_R ON CN (CN_RTAIL)"})
    EXPECT_EQ(exec(std::string("CREATE INDEX LDAPUSER.") + index), DBX_INDEX_EXISTS) << index;

  // With autocommit off, the statements of create_attr_table belong to the transaction opened
  // here. If it committed by itself, the rollback below would leave SN behind.
  ASSERT_EQ(DBXSetConnectOption(hdbc_, DBX_ATTR_AUTOCOMMIT, DBX_AUTOCOMMIT_OFF), DBX_SUCCESS);
  ASSERT_EQ(create_attr_table(attr_get_info("sn"), hdbc_), 0);
  ASSERT_EQ(DBXTransact(nullptr, hdbc_, DBX_ROLLBACK), DBX_SUCCESS);
  ASSERT_EQ(DBXSetConnectOption(hdbc_, DBX_ATTR_AUTOCOMMIT, DBX_AUTOCOMMIT_ON), DBX_SUCCESS);
  // Four values match the long text layout that sn shares with cn, so a wrong number of columns
  // cannot be what makes this insert fail.
  EXPECT_NE(exec("INSERT INTO LDAPUSER.SN VALUES (3, 'a', 'a', 'a')"), DBX_SUCCESS)
      << "the rolled back table is gone";
}

// Member lines are stored without their line end; those an earlier version stored with it
// are read back the same: each ends its record's line once, with no blank line between.
TEST_F(AttrTables, DumpWritesEachMemberLineOnce) {
  ASSERT_EQ(create_attr_table(attr_get_info("member"), hdbc_), 0);
  ASSERT_EQ(exec("CREATE TABLE LDAPUSER.LDAP_ENTRY (EID INTEGER NOT NULL PRIMARY KEY, "
                 "ENTRYDATA LONG VARCHAR, ENTRYBLOB BLOB)"),
            DBX_SUCCESS);
  // The entry's own text already ends with a line end, so the member lines can follow it directly.
  ASSERT_EQ(exec("INSERT INTO LDAPUSER.LDAP_ENTRY VALUES (3, 'dn: cn=g,o=x\nobjectclass: "
                 "groupOfNames\n', NULL)"),
            DBX_SUCCESS);
  ASSERT_EQ(exec("INSERT INTO LDAPUSER.MEMBER VALUES (3, 'a', 'a', 'a', 'member: cn=a,o=x')"),
            DBX_SUCCESS);
  // The char(10) stores this line with its line end, unlike the row above; the dump must write
  // both alike.
  ASSERT_EQ(exec("INSERT INTO LDAPUSER.MEMBER VALUES (3, 'b', 'b', 'b', 'member: cn=b,o=x' || "
                 "char(10))"),
            DBX_SUCCESS);
  // A second connection to the same database, which sees the rows above only because they are
  // committed by now.
  auto store =
      lda::store::StoreConnection::open(lda::store::current_instance(), "ldapdb", "ldapuser");
  std::string records;
  lda::store::dump_entries(*store, 0,
                           [&](int64_t, const std::string& record) { records += record; });
  EXPECT_EQ(records,
            "dn: cn=g,o=x\nobjectclass: groupOfNames\nmember: cn=a,o=x\nmember: cn=b,o=x\n");
}

// The DN is compared byte by byte: no letter case is folded, and the underscore is not a wildcard.
// A result of 0 only says that the lookup worked; an EID of -1 says that no entry has the DN.
TEST_F(AttrTables, DnLookupIsExactAndCached) {
  ASSERT_EQ(exec("CREATE TABLE LDAPUSER.LDAP_ENTRY (EID INTEGER NOT NULL PRIMARY KEY, PEID "
                 "INTEGER, DN_TRUNC VARCHAR(240) NOT NULL, DN LONG VARCHAR NOT NULL)"),
            DBX_SUCCESS);
  ASSERT_EQ(exec("INSERT INTO LDAPUSER.LDAP_ENTRY VALUES (7, -1, 'cn=A_B,o=X', 'cn=A_B,o=X')"),
            DBX_SUCCESS);
  // Starting from zeros leaves sc_cache null; only the connection and the table name have to be
  // filled in.
  store_context context{};
  context.sc_hdbc = hdbc_;
  context.sc_entry_table = "LDAPUSER.LDAP_ENTRY";
  int32_t eid = 0;
  EXPECT_EQ(dn_cache_dn2id(&context, "cn=A_B,o=X", &eid, 0), 0);
  EXPECT_EQ(eid, 7);
  // A pattern match would take the underscore in the stored cn=A_B for any character and wrongly
  // return 7 here.
  EXPECT_EQ(dn_cache_dn2id(&context, "cn=AXB,o=X", &eid, 0), 0);
  EXPECT_EQ(eid, -1);
  EXPECT_EQ(dn_cache_dn2id(&context, "cn=a_b,o=x", &eid, 0), 0);
  EXPECT_EQ(eid, -1);
  // A found DN comes from the cache afterwards, even with the row gone.
  ASSERT_EQ(exec("DELETE FROM LDAPUSER.LDAP_ENTRY"), DBX_SUCCESS);
  EXPECT_EQ(dn_cache_dn2id(&context, "cn=A_B,o=X", &eid, 0), 0);
  EXPECT_EQ(eid, 7);
  // The byte ff never occurs in UTF-8, so this is error 80 and not merely a DN that was not found.
  EXPECT_EQ(dn_cache_dn2id(&context, "cn=\xff,o=X", &eid, 0), 80);
  context.sc_entry_table = "LDAPUSER.NO_SUCH";
  // Asks for a DN not looked up before: cn=A_B,o=X would be answered from the cache, and the
  // missing table would go unnoticed.
  EXPECT_EQ(dn_cache_dn2id(&context, "cn=C,o=X", &eid, 0), 80);
  store_context_release(&context);
  EXPECT_EQ(context.sc_cache, nullptr);
}

// Builds an entry for each case by merging its classes one value at a time. The whole class name
// must match, so groupOfNamesX is no group, and one group class among others is enough. An entry
// without classes and a null entry both give 0.
TEST(StoreGroup, KnowsTheGroupClassesInAnyCase) {
  struct Case {
    const char* classes[3];
    int group;
  } cases[] = {
      {{"top", "groupOfNames", nullptr}, 1},
      {{"GROUPOFUNIQUENAMES", nullptr, nullptr}, 1},
      {{"person", "zorvex-dynamicgroup", nullptr}, 1},
      {{"person", "groupOfNamesX", nullptr}, 0},
      {{nullptr, nullptr, nullptr}, 0},
  };
  for (const Case& c : cases) {
    // The entry is freed on every way out, also when the ASSERT in the loop returns early.
    std::unique_ptr<Entry, decltype(&entry_free)> e(entry_alloc(), &entry_free);
    for (const char* oc : c.classes) {
      if (oc == nullptr) break;
      berval v{std::strlen(oc), const_cast<char*>(oc)};
      // attr_merge takes a list of values ended by null.
      berval* vals[] = {&v, nullptr};
      ASSERT_EQ(attr_merge(e.get(), "objectClass", vals), 0);
    }
    EXPECT_EQ(group_type_object_check(e.get()), c.group) << (c.classes[0] ? c.classes[0] : "-");
  }
  EXPECT_EQ(group_type_object_check(nullptr), 0);
}

// A whole text checked at once must answer as reading it character by character does, in
// every position a bad sequence can take: among plain bytes read eight at a time, at the
// start, and cut off by the end of the text.
TEST(StoreText, CheckingAWholeTextAgreesWithReadingItCharacterByCharacter) {
  // Valid characters of one to four bytes, up to U+10FFFF, come first; then overlong forms, a
  // surrogate (ed a0 80), values beyond U+10FFFF, lone continuation bytes and cut sequences. The
  // null byte needs the counted constructor, as a literal would end before it. The literal of c3
  // and a is split because the a would otherwise be read as another hex digit.
  const std::string sequences[] = {
      "a",          "\xc3\xa9",       "\xe2\x82\xac",     "\xf0\x9f\x98\x80", "\xef\xbf\xbf",
      "\xf4\x8f\xbf\xbf", std::string(1, '\0'), "\xc0\xaf",      "\xc1\xbf",        "\xe0\x80\xaf",
      "\xed\xa0\x80",  "\xf0\x80\x80\xaf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\x80",
      "\xbf",       "\xc3",           "\xe2\x82",         "\xf0\x9f\x98",      "\xc3" "a",
      "\xff",
  };
  // The slow reading that utf8_valid must agree with. A step of 0 or less means a bad sequence and
  // also keeps the loop from standing still. In a cut sequence the null behind c_str() is met
  // where a continuation byte should be.
  const auto by_characters = [](const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
      const int step = char_len(text.c_str() + at);
      if (step <= 0) return 0;
      at += static_cast<std::size_t>(step);
    }
    return 1;
  };
  for (const std::string& sequence : sequences) {
    // The position matters when bytes are read in eights: after 13 plain bytes, a sequence of four
    // takes offsets 13 to 16 and so crosses from the second group into the third.
    for (const std::string& text : {sequence, "abcdefghij" + sequence, sequence + "abcdefghij",
                                    std::string(13, 'x') + sequence + std::string(9, 'y')}) {
      EXPECT_EQ(utf8_valid(text.data(), text.size()), by_characters(text)) << text;
    }
  }
  // The length ends the text even where valid bytes follow it.
  const char euro[] = "ab\xe2\x82\xac";
  EXPECT_EQ(utf8_valid(euro, 5), 1);
  // Four bytes cut the euro sign after its second byte, though the third is there in memory.
  EXPECT_EQ(utf8_valid(euro, 4), 0);
  EXPECT_EQ(utf8_valid(euro, 2), 1);
  EXPECT_EQ(utf8_valid(nullptr, 0), 1);
}

TEST(StoreText, ConvertsForTheStoreOnlyWhatIsUtf8) {
  char* out = nullptr;
  int length = 0;
  // Starts at 1 so that the 0 expected below must have been written by the call.
  int is_new = 1;
  const char text[] = "M\xc3\xbcller";
  EXPECT_EQ(utf8toDB(text, sizeof text, &out, &length, &is_new), 0);
  // Valid text is handed back in place, not copied, so there is no new buffer to free. The length
  // of 8 counts the two bytes of the umlaut and the closing null.
  EXPECT_EQ(out, text);
  EXPECT_EQ(length, static_cast<int>(sizeof text));
  EXPECT_EQ(is_new, 0);
  EXPECT_EQ(utf8toDB("M\xfcller", 7, &out, &length, &is_new), -1);
  // After a failure the pointer from the earlier call must be gone, or a caller could go on with
  // old text.
  EXPECT_EQ(out, nullptr);

  // DN_TRUNC: 240 bytes at most, cut before a character that would straddle byte 240.
  struct Case {
    std::string dn;
    // The bytes DN_TRUNC should keep. With 239 letters before a two-byte character, that character
    // would take bytes 240 and 241, so the cut falls at 239; after 238 letters the three-byte euro
    // sign is dropped whole. Exactly 240 bytes are not truncated.
    std::size_t trunc;
    int truncated;
  } cases[] = {
      {"cn=a", 4, 0},
      {std::string(240, 'a'), 240, 0},
      {std::string(300, 'a'), 240, 1},
      {std::string(239, 'a') + "\xc3\xa9", 239, 1},
      {std::string(238, 'a') + "\xe2\x82\xac" + "b", 238, 1},
  };
  for (const Case& c : cases) {
    char dn[4001];
    // One byte more than the limit leaves room for the closing null.
    char trunc[DN_TRUNC_BYTES + 1];
    int truncated = -1;
    ASSERT_EQ(xlate_using_utf8toDB(c.dn.c_str(), dn, sizeof dn, trunc, &truncated), 0);
    EXPECT_EQ(std::string(dn), c.dn);
    EXPECT_EQ(std::string(trunc), c.dn.substr(0, c.trunc));
    EXPECT_EQ(truncated, c.truncated);
  }
  char small[8];
  char trunc[DN_TRUNC_BYTES + 1];
  // Eleven bytes and a null do not fit in 8: the call fails rather than shorten the full DN.
  EXPECT_EQ(xlate_using_utf8toDB("cn=abcdefgh", small, sizeof small, trunc, nullptr), -1);
  // These four bytes would fit, so the failure comes from the cut sequence alone.
  EXPECT_EQ(xlate_using_utf8toDB("cn=\xc3", small, sizeof small, trunc, nullptr), -1);
}

// The zone offset is subtracted to reach GMT: 23:30 on 31 December at -0100 becomes 00:30 on 1
// January of the next year, and 12:00 at +0130 becomes 10:30. Minutes or seconds left out count as
// 0 where the form allows it.
TEST(Str2Timestamp, ReadsBothFormsInGmt) {
  struct Case {
    const char* text;
    int flags;
    int error;
    // The last field is in nanoseconds, so .123456 becomes 123456000. A two-digit year may fall in
    // either century: 26 is 2026 and 99 is 1999.
    Timestamp want;
  } cases[] = {
      {"20260102030405Z", STR2TS_GENERALIZED, 0, {2026, 1, 2, 3, 4, 5, 0}},
      {"20260102030405.123456Z", STR2TS_GENERALIZED, 0, {2026, 1, 2, 3, 4, 5, 123456000}},
      {"2026010203Z", STR2TS_GENERALIZED, 0, {2026, 1, 2, 3, 0, 0, 0}},
      {"20251231233000-0100", STR2TS_GENERALIZED, 0, {2026, 1, 1, 0, 30, 0, 0}},
      {"20240229120000+0130", STR2TS_GENERALIZED, 0, {2024, 2, 29, 10, 30, 0, 0}},
      {"260102030405Z", STR2TS_UTC, 0, {2026, 1, 2, 3, 4, 5, 0}},
      {"9901020304Z", STR2TS_UTC, 0, {1999, 1, 2, 3, 4, 0, 0}},
      {"20230229120000Z", STR2TS_GENERALIZED, 21, {}},  // no 29 February
      {"20260102030405", STR2TS_GENERALIZED, 21, {}},   // no zone
      {"20261302030405Z", STR2TS_GENERALIZED, 21, {}},
      {"20260102246000Z", STR2TS_GENERALIZED, 21, {}},
      {"20260102030405Zx", STR2TS_GENERALIZED, 21, {}},
      {"2026010203.Z", STR2TS_GENERALIZED, 21, {}},
      {"26010203Z", STR2TS_UTC, 21, {}},  // UTC time needs minutes
      {"", STR2TS_GENERALIZED, 21, {}},
  };
  for (const Case& c : cases) {
    int error = -1;
    // The caller owns the result and releases it with free; on an error it is null, which free
    // accepts.
    std::unique_ptr<Timestamp, decltype(&std::free)> t(str2timestamp(c.text, c.flags, &error),
                                                        &std::free);
    EXPECT_EQ(error, c.error) << c.text;
    if (c.error != 0) {
      EXPECT_EQ(t, nullptr) << c.text;
      continue;
    }
    ASSERT_NE(t, nullptr) << c.text;
    // Comparing the tied fields checks the whole time at once, including carries into the day,
    // month and year.
    EXPECT_EQ(std::tie(t->year, t->month, t->day, t->hour, t->minute, t->second, t->fraction),
              std::tie(c.want.year, c.want.month, c.want.day, c.want.hour, c.want.minute,
                       c.want.second, c.want.fraction))
        << c.text;
  }
  int error = 0;
  // Null text is reported like unreadable text, with error 21 and no result.
  EXPECT_EQ(str2timestamp(nullptr, 0, &error), nullptr);
  EXPECT_EQ(error, 21);
}

}  // namespace
