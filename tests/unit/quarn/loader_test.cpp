// The load utility on a real store: values checked against their columns, large-object
// files, the warning count, and restarts that never load a record twice.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "loader.h"
#include "quarn.h"
#include "store_connection.h"
#include "store_test_home.h"

namespace {

namespace fs = std::filesystem;
using lda::quarn::LoadCommand;
using lda::quarn::LoadOutcome;
using lda::quarn::parse_load_command;
using lda::quarn::run_load;
using lda::quarn::Session;

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work = home.path() + "/work";
    fs::create_directories(work);
    quarn_status status{};
    ASSERT_EQ(quarn_create_database("ldapdb", &status), QUARN_OK) << status.text;
    store = lda::store::StoreConnection::open("TESTINST", "ldapdb", "ldapdb2");
    store->execute("CREATE TABLE CN (EID INTEGER NOT NULL, CN VARCHAR(10) NOT NULL, "
                   "RCN VARCHAR(10))");
    store->execute("CREATE TABLE ENTRY (EID INTEGER NOT NULL PRIMARY KEY, SMALL SMALLINT, "
                   "TEXT LONG VARCHAR, DATA BLOB)");
  }
  void write(const std::string& name, const std::string& content) {
    std::ofstream(work + "/" + name, std::ios::binary) << content;
  }
  LoadOutcome load(const std::string& clause) {
    LoadCommand cmd = parse_load_command("load from " + work + "/" + clause);
    return run_load(session, cmd, messages);
  }
  std::string rows(const std::string& sql) {
    auto stmt = store->prepare(sql);
    std::string out;
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(stmt.get()); ++i) {
        const unsigned char* t = sqlite3_column_text(stmt.get(), i);
        out += (i ? "," : "") + std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      out += ";";
    }
    return out;
  }

  StoreTestHome home;
  std::string work;
  std::unique_ptr<lda::store::StoreConnection> store;
  Session session{"TESTINST", "LDAPDB", "LDAPDB2"};
  std::ostringstream messages;
};

TEST_F(LoaderTest, ValuesMustSuitTheirColumns) {
  write("cn", "1,|abc|,|cba|\n"
              "x,|abc|,|cba|\n"           // not an integer
              "2,|abcdefghijk|,||\n"      // 11 bytes into VARCHAR(10)
              "3,|\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4|,||\n"  // 10 bytes: fits
              "4,,||\n"                   // NULL into NOT NULL
              "5,|a|,|b|,|extra|\n"       // more fields than columns
              "6,|ok|\n"                  // fewer: the rest is NULL
              "2147483648,|big|,||\n");   // beyond 32 bits
  LoadOutcome out = load("cn of del modified by chardel| insert into LDAPDB2.CN");
  EXPECT_EQ(out.exit_code, lda::quarn::kExitWarning) << messages.str();
  EXPECT_EQ(out.read, 8);
  EXPECT_EQ(out.loaded, 3);
  EXPECT_EQ(out.rejected, 5);
  EXPECT_EQ(rows("SELECT EID, CN, RCN FROM CN ORDER BY EID"),
            "1,abc,cba;3,\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4,;6,ok,NULL;");
  const std::string log = messages.str();
  for (const char* expected : {"line 2 (input record 2) was rejected", "11 bytes",
                               "NOT NULL", "4 fields, the table 3 columns", "not an integer"}) {
    EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
  }
}

TEST_F(LoaderTest, LargeObjectsComeFromTheirFilesOnly) {
  fs::create_directories(work + "/lobs");
  write("lobs/7.blob", "dn: cn=big\nentry text\n");
  write("secret", "outside");
  write("entry", "7,-5,|short|,|7.blob|\n"
                 "8,70000,||,||\n"                 // SMALLINT out of range
                 "9,1,||,|../secret|\n"            // outside the large-object path
                 "10,1,||,|missing.blob|\n");
  LoadOutcome out = load("entry of del lobs from \"" + work +
                         "/lobs\" modified by lobsinfile chardel| insert into ENTRY");
  EXPECT_EQ(out.loaded, 1) << messages.str();
  EXPECT_EQ(out.rejected, 3);
  EXPECT_EQ(rows("SELECT EID, SMALL, TEXT, CAST(DATA AS TEXT) FROM ENTRY"),
            "7,-5,short,dn: cn=big\nentry text\n;");
  EXPECT_NE(messages.str().find("not in the large-object paths"), std::string::npos);
}

TEST_F(LoaderTest, WarningCountStopsAndKeepsTheLastConsistencyPoint) {
  write("cn", "1,|a|,||\n2,|b|,||\n3,|c|,||\n4,|d|,||\n5,|too long value|,||\n6,|f|,||\n");
  LoadOutcome out = load("cn of del modified by chardel| savecount 2 warningcount 1 "
                         "messages cn.msgs insert into CN");
  EXPECT_EQ(out.exit_code, lda::quarn::kExitError);
  EXPECT_EQ(out.committed, 4);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM CN"), "4;");

  // The file is mended and the load restarted from an older count than the store holds:
  // the store's own record decides, so records 3 and 4 are not loaded again.
  write("cn", "1,|a|,||\n2,|b|,||\n3,|c|,||\n4,|d|,||\n5,|e|,||\n6,|f|,||\n");
  out = load("cn of del modified by chardel| restartcount 2 warningcount 1 "
             "messages cn.restart.msgs restart into CN");
  EXPECT_EQ(out.exit_code, lda::quarn::kExitSuccess) << messages.str();
  EXPECT_EQ(out.skipped, 4);
  EXPECT_EQ(out.loaded, 2);
  EXPECT_EQ(rows("SELECT group_concat(CN, '') FROM (SELECT CN FROM CN ORDER BY EID)"),
            "abcdef;");

  // A restart of the complete file loads nothing; an insert loads it afresh.
  out = load("cn of del modified by chardel| restartcount 0 restart into CN");
  EXPECT_EQ(out.loaded, 0);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM CN"), "6;");
  out = load("cn of del modified by chardel| insert into CN");
  EXPECT_EQ(out.loaded, 6);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM CN"), "12;");
  // The store's bookkeeping stays out of the catalogue.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM SYSCAT_TABLES WHERE TABNAME LIKE 'QUARN%'"), "0;");
}

TEST_F(LoaderTest, CommandsThatCannotRun) {
  write("cn", "1,|a|,||\n");
  struct Case {
    const char* clause;
    const char* says;
  } cases[] = {
      {"cn of del insert into NOSUCH", "does not exist"},
      {"cn of del insert into OTHER.CN", "not that of the connected user"},
      {"none of del insert into CN", "cannot be read"},
      {"cn of del lobs from /nonexistent insert into CN", "not a directory"},
  };
  for (const auto& k : cases) {
    messages.str("");
    LoadOutcome out = load(k.clause);
    EXPECT_EQ(out.exit_code, lda::quarn::kExitError) << k.clause;
    EXPECT_NE(out.error.find(k.says), std::string::npos) << k.clause << ": " << out.error;
  }
  EXPECT_EQ(rows("SELECT COUNT(*) FROM CN"), "0;");
}

}  // namespace
