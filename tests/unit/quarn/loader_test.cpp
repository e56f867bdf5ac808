// The load utility on a real store: values checked against their columns, large-object
// files, the warning count, and restarts that never load a record twice.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "dbx.h"
#include "loader.h"
#include "quarn.h"
#include "store_connection.h"
#include "store_dialect.h"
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
  // The table's tablespace state as the bulk loader asks for it: its id from the
  // catalogue over a connection, then the client's query.
  uint32_t tablespace_state(const std::string& table) {
    DBXHENV env = nullptr;
    DBXHDBC dbc = nullptr;
    DBXHSTMT stmt = nullptr;
    EXPECT_EQ(DBXAllocEnv(&env), DBX_SUCCESS);
    EXPECT_EQ(DBXAllocConnect(env, &dbc), DBX_SUCCESS);
    EXPECT_EQ(DBXConnect(dbc, "LDAPDB", DBX_NTS, "LDAPDB2", DBX_NTS, "pw", DBX_NTS), DBX_SUCCESS);
    EXPECT_EQ(DBXAllocStmt(dbc, &stmt), DBX_SUCCESS);
    std::int32_t id = -1;
    long indicator = 0;
    DBXBindCol(stmt, 1, DBX_C_LONG, &id, sizeof id, &indicator, 1);
    const std::string sql = "SELECT TBSPACEID FROM SYSCAT.TABLES WHERE TABNAME = '" + table + "'";
    EXPECT_EQ(DBXExecDirect(stmt, sql.c_str(), DBX_NTS, 1), DBX_SUCCESS);
    EXPECT_EQ(DBXFetch(stmt, 1), DBX_SUCCESS);
    quarn_status status{};
    quarn_tablespace_query query{};
    std::strcpy(query.version, QUARN_TABLESPACE_VERSION);
    query.state = 0xffff;
    EXPECT_EQ(quarn_single_tablespace_query(&status, static_cast<uint32_t>(id), &query, 65533),
              QUARN_OK)
        << status.text;
    DBXFreeStmt(stmt, DBX_DROP);
    DBXDisconnect(dbc);
    DBXFreeConnect(dbc);
    DBXFreeEnv(env);
    return query.state;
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

// The length checks the store writes into a table are the load's own; any other check of
// a table still holds for every loaded row.
TEST_F(LoaderTest, EveryCheckOfATableHoldsForLoadedRows) {
  store->execute(lda::store::translate_statement(
                     "CREATE TABLE SN (EID INTEGER NOT NULL, SN VARCHAR(4), \"RSN\" VARCHAR(4))")
                     .sql);
  store->execute("CREATE TABLE AGE (EID INTEGER NOT NULL CHECK (EID > 0), NAME VARCHAR(4))");
  write("sn", "1,|abcd|,|dcba|\n2,|abcde|,||\n3,||,|abcde|\n");
  write("age", "1,|a|\n0,|b|\n");
  LoadOutcome sn = load("sn of del modified by chardel| insert into SN");
  EXPECT_EQ(sn.loaded, 1) << messages.str();
  EXPECT_EQ(sn.rejected, 2);
  EXPECT_EQ(rows("SELECT EID, SN, RSN FROM SN"), "1,abcd,dcba;");
  LoadOutcome age = load("age of del modified by chardel| insert into AGE");
  EXPECT_EQ(age.loaded, 1) << messages.str();
  EXPECT_EQ(age.rejected, 1);
  EXPECT_EQ(rows("SELECT EID, NAME FROM AGE"), "1,a;");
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

// Records go into the table many to a statement; a record the table refuses in the middle
// of them is rejected alone, the others before and after it are loaded, each once.
TEST_F(LoaderTest, RecordsRefusedAmongManyAreRejectedAlone) {
  fs::create_directories(work + "/lobs");
  std::string cn, entry;
  for (int i = 1; i <= 300; ++i) {
    const std::string id = std::to_string(i);
    if (i == 70) {
      cn += id + ",,||\n";  // NULL into NOT NULL: refused by the table
    } else if (i == 130) {
      cn += id + ",|abcdefghijk|,||\n";  // too long: refused before the table sees it
    } else {
      cn += id + ",|v" + id + "|,||\n";
    }
    write("lobs/" + id + ".blob", "text " + id);
    // 90 comes twice: the second is refused by the primary key.
    entry += (i == 91 ? std::string("90") : id) + ",1,||,|" + id + ".blob|\n";
  }
  write("cn", cn);
  write("entry", entry);
  LoadOutcome out = load("cn of del modified by chardel| savecount 100 insert into CN");
  EXPECT_EQ(out.exit_code, lda::quarn::kExitWarning) << messages.str();
  EXPECT_EQ(out.loaded, 298);
  EXPECT_EQ(out.rejected, 2);
  EXPECT_EQ(rows("SELECT COUNT(*), COUNT(DISTINCT EID), SUM(EID) FROM CN"),
            "298,298," + std::to_string(300 * 301 / 2 - 70 - 130) + ";");
  out = load("entry of del lobs from \"" + work +
             "/lobs\" modified by lobsinfile chardel| insert into ENTRY");
  EXPECT_EQ(out.loaded, 299) << messages.str();
  EXPECT_EQ(out.rejected, 1);
  EXPECT_EQ(rows("SELECT CAST(DATA AS TEXT) FROM ENTRY WHERE EID IN (90, 92, 300) ORDER BY EID"),
            "text 90;text 92;text 300;");
  const std::string log = messages.str();
  for (const char* expected :
       {"line 70 (input record 70) was rejected", "line 130 (input record 130) was rejected",
        "line 91 (input record 91) was rejected"}) {
    EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
  }

  // With a warning count of one the refused record ends the load at the last consistency
  // point: the records read after it, in the same statement, are not kept either.
  store->execute("DELETE FROM CN");
  store->execute("DELETE FROM QUARN_LOAD_PROGRESS");
  out = load("cn of del modified by chardel| savecount 50 warningcount 1 insert into CN");
  EXPECT_EQ(out.exit_code, lda::quarn::kExitError);
  EXPECT_EQ(out.committed, 50);
  EXPECT_EQ(rows("SELECT COUNT(*), MAX(EID) FROM CN"), "50,50;");
}

TEST_F(LoaderTest, WarningCountStopsAndKeepsTheLastConsistencyPoint) {
  write("cn", "1,|a|,||\n2,|b|,||\n3,|c|,||\n4,|d|,||\n5,|too long value|,||\n6,|f|,||\n");
  LoadOutcome out = load("cn of del modified by chardel| savecount 2 warningcount 1 "
                         "messages cn.msgs insert into CN");
  EXPECT_EQ(out.exit_code, lda::quarn::kExitError);
  EXPECT_EQ(out.committed, 4);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM CN"), "4;");

  // The load is pending now: the tablespace says so, and an insert would load records 1
  // to 4 again and is refused.
  EXPECT_EQ(tablespace_state("CN"), static_cast<uint32_t>(QUARN_TABLESPACE_LOAD_PENDING));
  EXPECT_EQ(tablespace_state("ENTRY"), static_cast<uint32_t>(QUARN_TABLESPACE_NORMAL));
  out = load("cn of del modified by chardel| savecount 2 insert into CN");
  EXPECT_EQ(out.exit_code, lda::quarn::kExitError);
  EXPECT_NE(out.error.find("unfinished load"), std::string::npos) << out.error;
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
  EXPECT_EQ(tablespace_state("CN"), static_cast<uint32_t>(QUARN_TABLESPACE_NORMAL));

  // A restart of the complete file loads nothing, nor does an insert of the same file
  // (same size and modification time: a rerun that never learnt of its success); a
  // changed file is loaded afresh.
  out = load("cn of del modified by chardel| restartcount 0 restart into CN");
  EXPECT_EQ(out.loaded, 0);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM CN"), "6;");
  messages.str("");
  out = load("cn of del modified by chardel| insert into CN");
  EXPECT_EQ(out.exit_code, lda::quarn::kExitSuccess);
  EXPECT_EQ(out.loaded, 0);
  EXPECT_NE(messages.str().find("nothing was loaded"), std::string::npos) << messages.str();
  write("cn", "7,|g|,||\n");
  out = load("cn of del modified by chardel| insert into CN");
  EXPECT_EQ(out.loaded, 1);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM CN"), "7;");
  // The store's bookkeeping stays out of the catalogue.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM SYSCAT_TABLES WHERE TABNAME LIKE 'QUARN%'"), "0;");
}

TEST_F(LoaderTest, ReplaceEmptiesTheTableWithItsFirstRecords) {
  store->execute("INSERT INTO CN VALUES (1, 'old', NULL), (2, 'old', NULL)");
  // A load that stops before its first consistency point keeps the old rows.
  write("cn", "3,|a|,||\n4,|too long value|,||\n");
  LoadOutcome out = load("cn of del modified by chardel| savecount 5 warningcount 1 "
                         "replace into CN");
  EXPECT_EQ(out.exit_code, lda::quarn::kExitError);
  EXPECT_EQ(rows("SELECT EID, CN FROM CN ORDER BY EID"), "1,old;2,old;");
  // One that commits replaces them; its restart goes on without emptying the table again.
  write("cn", "3,|a|,||\n4,|b|,||\n5,|too long value|,||\n6,|d|,||\n");
  out = load("cn of del modified by chardel| savecount 2 warningcount 1 replace into CN");
  EXPECT_EQ(out.committed, 2);
  EXPECT_EQ(rows("SELECT EID, CN FROM CN ORDER BY EID"), "3,a;4,b;");
  write("cn", "3,|a|,||\n4,|b|,||\n5,|c|,||\n6,|d|,||\n");
  out = load("cn of del modified by chardel| restartcount 2 restart into CN");
  EXPECT_EQ(out.exit_code, lda::quarn::kExitSuccess) << messages.str();
  EXPECT_EQ(rows("SELECT EID, CN FROM CN ORDER BY EID"), "3,a;4,b;5,c;6,d;");
  EXPECT_THROW(parse_load_command("load from x of del restartcount 2 replace into CN"),
               lda::quarn::CommandError);
}

// A load into an empty table makes its secondary indexes after its last record; one that
// stops in between leaves their definitions in the store, and the restart that completes
// the load makes them. A unique index is kept throughout (it still rejects records), and
// a load into a table that has rows keeps every index.
TEST_F(LoaderTest, IndexesDeferredByALoadFromEmptyAreMadeByItsRestart) {
  store->execute("CREATE INDEX CN_V ON CN (CN); CREATE INDEX CN_R ON CN (RCN, EID); "
                 "CREATE UNIQUE INDEX CN_EID ON CN (EID)");
  lda::quarn::make_progress_table(*store);
  const std::string all = "CN_EID,CREATE UNIQUE INDEX CN_EID ON CN (EID);"
                          "CN_R,CREATE INDEX CN_R ON CN (RCN, EID);"
                          "CN_V,CREATE INDEX CN_V ON CN (CN);";
  const std::string indexes = "SELECT name, sql FROM sqlite_schema WHERE type = 'index' "
                              "AND tbl_name = 'CN' ORDER BY name";
  struct Case {
    const char* intent;
    const char* before;  // rows the table holds first
    const char* clause;  // the load that stops at record 5, after its consistency point
    const char* kept;    // the indexes the stopped load leaves
  } cases[] = {
      {"insert into an empty table", nullptr,
       "cn of del modified by chardel| savecount 2 warningcount 2 insert into CN",
       "CN_EID,CREATE UNIQUE INDEX CN_EID ON CN (EID);"},
      {"replace", "INSERT INTO CN VALUES (9, 'old', NULL)",
       "cn of del modified by chardel| savecount 2 warningcount 2 replace into CN",
       "CN_EID,CREATE UNIQUE INDEX CN_EID ON CN (EID);"},
      {"insert into a table with rows", "INSERT INTO CN VALUES (9, 'old', NULL)",
       "cn of del modified by chardel| savecount 2 warningcount 2 insert into CN", all.c_str()},
  };
  for (const Case& c : cases) {
    store->execute("DELETE FROM CN; DELETE FROM QUARN_LOAD_PROGRESS");
    if (c.before != nullptr) store->execute(c.before);
    // Record 3 repeats EID 1: the unique index rejects it even while the others wait.
    write("cn", "1,|a|,|x|\n2,|b|,|y|\n1,|dup|,||\n4,|d|,||\n5,|too long value|,||\n6,|f|,||\n");
    LoadOutcome out = load(c.clause);
    EXPECT_EQ(out.exit_code, lda::quarn::kExitError) << c.intent;
    EXPECT_EQ(out.rejected, 2) << c.intent;
    EXPECT_EQ(out.committed, 4) << c.intent;
    EXPECT_EQ(rows(indexes), c.kept) << c.intent;

    write("cn", "1,|a|,|x|\n2,|b|,|y|\n1,|dup|,||\n4,|d|,||\n5,|e|,||\n6,|f|,||\n");
    out = load("cn of del modified by chardel| restartcount 4 warningcount 2 restart into CN");
    EXPECT_EQ(out.exit_code, lda::quarn::kExitSuccess) << c.intent << ": " << messages.str();
    EXPECT_EQ(rows(indexes), all) << c.intent;
    EXPECT_EQ(rows("PRAGMA integrity_check"), "ok;") << c.intent;
    EXPECT_EQ(rows("SELECT COUNT(*) FROM QUARN_DEFERRED_INDEX"), "0;") << c.intent;
    EXPECT_EQ(rows("SELECT group_concat(CN, '') FROM (SELECT CN FROM CN INDEXED BY CN_V "
                   "WHERE CN >= 'a' AND CN < 'z' ORDER BY CN)"),
              c.before != nullptr && std::string(c.clause).find("insert") != std::string::npos
                  ? "abdefold;"
                  : "abdef;")
        << c.intent;
  }
}

// The deferred indexes of a table larger than one sort run are built from runs sorted on
// helper threads and merged: the indexes are whole and give every row in order.
TEST_F(LoaderTest, DeferredIndexesOfATableLargerThanASortRunAreWhole) {
  store->execute("CREATE INDEX CN_V ON CN (CN); CREATE INDEX CN_R ON CN (RCN, EID)");
  constexpr int kRows = 200000;
  std::string file;
  file.reserve(kRows * 24);
  for (int i = 0; i < kRows; ++i) {
    // Values in an order of their own, so that the sort has work to do.
    const int key = static_cast<int>((static_cast<int64_t>(i) * 7919) % kRows);
    char line[64];
    std::snprintf(line, sizeof line, "%d,|v%08d|,|r%08d|\n", i + 1, key, kRows - key);
    file += line;
  }
  ASSERT_GT(file.size(), static_cast<std::size_t>(lda::quarn::kIndexSortRunBytes));
  write("cn", file);
  LoadOutcome out = load("cn of del modified by chardel| insert into CN");
  ASSERT_EQ(out.exit_code, lda::quarn::kExitSuccess) << messages.str();
  EXPECT_EQ(rows("PRAGMA integrity_check"), "ok;");
  EXPECT_EQ(rows("SELECT COUNT(*), MIN(CN), MAX(CN) FROM CN INDEXED BY CN_V WHERE CN > ''"),
            "200000,v00000000,v00199999;");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM (SELECT CN, lag(CN) OVER (ORDER BY CN) AS prev FROM CN "
                 "INDEXED BY CN_V WHERE CN > '') WHERE prev >= CN"),
            "0;");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM CN INDEXED BY CN_R WHERE RCN = 'r00000001'"), "1;");
}

// What a watcher of the load (massload on a terminal) is told of one file: the records the
// store committed, whether the file is complete, and nothing of another content of the
// same path.
TEST_F(LoaderTest, ProgressOfAFileIsWhatTheStoreCommitted) {
  quarn_status status{};
  quarn_load_progress progress{};
  const std::string file = work + "/cn";
  EXPECT_EQ(quarn_load_progress_query(&status, file.c_str(), &progress), QUARN_NOT_CONNECTED);

  DBXHENV env = nullptr;
  DBXHDBC dbc = nullptr;
  ASSERT_EQ(DBXAllocEnv(&env), DBX_SUCCESS);
  ASSERT_EQ(DBXAllocConnect(env, &dbc), DBX_SUCCESS);
  ASSERT_EQ(DBXConnect(dbc, "LDAPDB", DBX_NTS, "LDAPDB2", DBX_NTS, "pw", DBX_NTS), DBX_SUCCESS);
  struct Case {
    const char* intent;
    const char* content;  // null: the file as the step before left it
    const char* clause;
    int64_t records;
    int32_t complete;
  } cases[] = {
      {"a file never loaded", "1,|a|,||\n2,|b|,||\n3,|c|,||\n4,|d|,||\n5,|too long value|,||\n",
       nullptr, 0, 0},
      {"stopped after its second consistency point", nullptr,
       "cn of del modified by chardel| savecount 2 warningcount 1 insert into CN", 4, 0},
      {"another content of the path", "1,|a|,||\n2,|b|,||\n3,|c|,||\n4,|d|,||\n5,|e|,||\n",
       nullptr, 0, 0},
      {"restarted and finished", nullptr,
       "cn of del modified by chardel| restartcount 4 restart into CN", 5, 1},
  };
  for (const Case& c : cases) {
    if (c.content != nullptr) write("cn", c.content);
    if (c.clause != nullptr) load(c.clause);
    progress = quarn_load_progress{-1, -1};
    EXPECT_EQ(quarn_load_progress_query(&status, file.c_str(), &progress), QUARN_OK)
        << c.intent << ": " << status.text;
    EXPECT_EQ(progress.records, c.records) << c.intent;
    EXPECT_EQ(progress.complete, c.complete) << c.intent;
  }
  DBXDisconnect(dbc);
  DBXFreeConnect(dbc);
  DBXFreeEnv(env);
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

// A rejected value reaches the messages file escaped: it can neither cut its line nor
// forge a consistency-point line that a restart would read.
TEST_F(LoaderTest, RejectedTextCannotForgeOrCutAMessage) {
  struct Case {
    std::string value;  // of the integer column EID, so that the record is rejected
    const char* shown;  // how the messages file shows it
  } cases[] = {
      {"1\nSQL3519W  A consistency point begins at input record count \"999\".",
       "1\\x0ASQL3519W"},
      {std::string("2\0tail", 6), "2\\x00tail"},
      {"3\r\x1b[2J\\x41", "3\\x0D\\x1B[2J\\x5Cx41"},
  };
  std::string file;
  for (const Case& k : cases) file += "|" + k.value + "|,|a|,||\n";
  write("cn", file);
  load("cn of del modified by DELPRIORITYCHAR chardel| messages " + work +
       "/cn.msgs insert into CN");
  std::ifstream in(work + "/cn.msgs", std::ios::binary);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const Case& k : cases) EXPECT_NE(log.find(k.shown), std::string::npos) << log;
  std::istringstream lines(log);
  std::string line;
  int rejected = 0;
  while (std::getline(lines, line)) {
    EXPECT_NE(line.rfind("SQL3519W", 0), 0u) << "a forged line: " << line;
    EXPECT_EQ(line.find('\0'), std::string::npos);
    if (line.rfind("QRN3101W", 0) == 0) ++rejected;
  }
  EXPECT_EQ(rejected, 3) << log;
}

}  // namespace
