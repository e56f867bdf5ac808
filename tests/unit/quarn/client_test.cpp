// The client calls: backup, change, restore; a database in use; damaged and missing
// images; the small answers.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "dbx.h"
#include "quarn.h"
#include "store_test_home.h"

namespace {

namespace fs = std::filesystem;

// Exercises the client calls against a real database file. Every test starts attached to TESTINST,
// with ldapdb holding two rows in T and an existing directory for images. The helpers and tests
// also open that file through SQLite directly, so rows are judged by what the file holds and not
// by what the client reports. The attachment is not passed as a handle, so a later quarn_attach
// changes what the following calls act on. A backup hands out the timestamp that its restore
// needs, and status is overwritten as the calls go on.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backups = home.path() + "/backups";
    fs::create_directories(backups);
    ASSERT_EQ(quarn_attach("TESTINST", "u", "p", &status), QUARN_OK);
    ASSERT_EQ(quarn_create_database("ldapdb", &status), QUARN_OK) << status.text;
    run("CREATE TABLE T (EID INTEGER PRIMARY KEY, V TEXT)");
    run("INSERT INTO T VALUES (1, 'one'), (2, 'two')");
  }
  // TearDown runs before the fixture's members are destroyed, so the client detaches while home
  // still exists.
  void TearDown() override { quarn_detach(&status); }

  // A failed ASSERT leaves this function only, and the calling test goes on with the failure
  // recorded. The connection is closed after each statement so that it holds no lock when the next
  // backup or restore runs.
  void run(const std::string& sql) {
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE a missing database is an error here, not a new empty file.
    ASSERT_EQ(sqlite3_open_v2(home.database_file("ldapdb").c_str(), &db, SQLITE_OPEN_READWRITE,
                              nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(db);
  }
  std::string rows() {
    sqlite3* db = nullptr;
    sqlite3_open(home.database_file("ldapdb").c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT group_concat(EID || '=' || V, ',') FROM (SELECT * FROM T "
                           "ORDER BY EID)", -1, &st, nullptr);
    std::string out;
    // The aggregate gives one row even when T is empty, but its value is then NULL. The second
    // condition keeps that null pointer out of the string, so an empty table reads as "".
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0)) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  StoreTestHome home;
  std::string backups;
  quarn_status status{};
};

TEST_F(ClientTest, BackupChangeRestoreGivesBackTheRows) {
  char timestamp[QUARN_TIMESTAMP_SIZE] = "";
  int64_t size = 0;
  ASSERT_EQ(quarn_backup("ldapdb", "u", "p", backups.c_str(), timestamp, &size, &status),
            QUARN_OK)
      << status.text;
  // Fourteen digits as in 20260101000000, from year down to second. The fixed width lets the
  // string comparison below stand for order in time.
  EXPECT_EQ(std::string(timestamp).size(), 14u);
  // The image name carries the database name in capitals although the call passed it in small
  // letters.
  fs::path image = fs::path(backups) / (std::string("LDAPDB.") + timestamp + ".qbk");
  ASSERT_TRUE(fs::exists(image));
  EXPECT_EQ(static_cast<uintmax_t>(size), fs::file_size(image));
  // The image holds the database's rows, so group and others must get no access to it.
  EXPECT_EQ(fs::status(image).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A second backup in the same second gets a later timestamp, never the same name.
  char second[QUARN_TIMESTAMP_SIZE] = "";
  // The capital spelling reaches the same database, and a caller that does not want the size may
  // pass null.
  ASSERT_EQ(quarn_backup("LDAPDB", "u", "p", backups.c_str(), second, nullptr, &status), QUARN_OK);
  EXPECT_GT(std::string(second), std::string(timestamp));

  run("DELETE FROM T WHERE EID = 1");
  run("INSERT INTO T VALUES (3, 'three')");
  run("CREATE TABLE EXTRA (A INTEGER)");
  EXPECT_EQ(rows(), "2=two,3=three");
  ASSERT_EQ(quarn_restore("ldapdb", backups.c_str(), timestamp, "u", "p", &status), QUARN_OK)
      << status.text;
  // Row 3 is gone as well as row 1 being back: a restore replaces the contents and does not merge
  // into them.
  EXPECT_EQ(rows(), "1=one,2=two");

  // Restoring into a database that does not exist yet makes it.
  fs::remove(home.database_file("ldapdb"));
  ASSERT_EQ(quarn_restore("ldapdb", backups.c_str(), timestamp, "u", "p", &status), QUARN_OK);
  EXPECT_EQ(rows(), "1=one,2=two");
}

TEST_F(ClientTest, BusyDatabaseIsInUse) {
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(home.database_file("ldapdb").c_str(), &other), SQLITE_OK);
  // A plain BEGIN takes no lock by itself; reading T inside the transaction does.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN; SELECT * FROM T", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_stmt* reading = nullptr;
  sqlite3_prepare_v2(other, "SELECT * FROM T", -1, &reading, nullptr);
  ASSERT_EQ(sqlite3_step(reading), SQLITE_ROW);  // holds a read lock

  char timestamp[QUARN_TIMESTAMP_SIZE] = "";
  // A mere reader is enough to refuse the backup.
  EXPECT_EQ(quarn_backup("ldapdb", "u", "p", backups.c_str(), timestamp, nullptr, &status),
            QUARN_IN_USE);
  EXPECT_EQ(std::string(status.sqlstate), "55006");
  EXPECT_TRUE(fs::is_empty(backups)) << "nothing is left behind";

  // The statement has to end before the COMMIT can release the read lock, since SQLite keeps the
  // lock while a read is open. The next backup then succeeds although the other connection is
  // still open: only its lock counted as use.
  sqlite3_finalize(reading);
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  ASSERT_EQ(quarn_backup("ldapdb", "u", "p", backups.c_str(), timestamp, nullptr, &status),
            QUARN_OK);

  // A writer in the middle of its transaction keeps a restore out, and loses nothing.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO T VALUES (9, 'nine')", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(quarn_restore("ldapdb", backups.c_str(), timestamp, "u", "p", &status), QUARN_IN_USE);
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  // Row 9 was committed after the image was made, so its presence proves that the refused restore
  // left the live file alone.
  EXPECT_EQ(rows(), "1=one,2=two,9=nine");
}

TEST_F(ClientTest, FailuresSayWhat) {
  char timestamp[QUARN_TIMESTAMP_SIZE] = "";
  // The calls run in order while the table is being filled, all with the same status, so only
  // their return codes are kept for the loop.
  struct Case {
    int code;
    int expected;
    const char* intent;
  } cases[] = {
      {quarn_backup("nosuchdb", "u", "p", backups.c_str(), timestamp, nullptr, &status),
       QUARN_NO_DATABASE, "no database"},
      {quarn_backup("ldapdb", "u", "p", "/nonexistent/dir", timestamp, nullptr, &status),
       QUARN_BAD_PATH, "no directory"},
      {quarn_backup("../ldapdb", "u", "p", backups.c_str(), timestamp, nullptr, &status),
       QUARN_BAD_ARGUMENT, "a name that is a path"},
      {quarn_restore("ldapdb", backups.c_str(), "20260101000000", "u", "p", &status),
       QUARN_NO_IMAGE, "no image of that time"},
      {quarn_restore("ldapdb", backups.c_str(), "../../etc/x", "u", "p", &status),
       QUARN_BAD_ARGUMENT, "a timestamp that is a path"},
      {quarn_attach("bad instance", "u", "p", &status), QUARN_BAD_ARGUMENT, "instance name"},
  };
  for (const Case& k : cases) EXPECT_EQ(k.code, k.expected) << k.intent;

  // A damaged image is refused before the database is touched.
  std::ofstream(backups + "/LDAPDB.20260101000000.qbk") << "not a database at all";
  // The same timestamp gave QUARN_NO_IMAGE in the table above; now that a file of that name
  // exists, its content decides. The file must therefore be written after those cases have run.
  EXPECT_EQ(quarn_restore("ldapdb", backups.c_str(), "20260101000000", "u", "p", &status),
            QUARN_BAD_IMAGE);
  EXPECT_EQ(rows(), "1=one,2=two");

  char text[1024];
  // The text is made from the status of the refused restore, so no other client call may come
  // between them.
  int length = quarn_message_text(text, sizeof text, 40, &status);
  ASSERT_GT(length, 0);
  // Measures each line without its line end: "ab\ncd" would give the widths 2 and 2. A last line
  // without a line end is measured to the terminating zero.
  for (const char* line = text; *line;) {
    const char* end = std::strchr(line, '\n');
    std::size_t width = end ? static_cast<std::size_t>(end - line) : std::strlen(line);
    EXPECT_LE(width, 40u) << text;
    if (!end) break;
    line = end + 1;
  }
  EXPECT_NE(std::string(text).find("damaged"), std::string::npos) << text;
  EXPECT_GT(quarn_sqlstate_text(text, sizeof text, 80, &status), 0);
  quarn_status ok{};
  // A zeroed status carries no error, so there is no message to write.
  EXPECT_EQ(quarn_message_text(text, sizeof text, 80, &ok), -1);
}

TEST_F(ClientTest, InjectedInUseThenSuccess) {
  // The backup task tries five times; four refusals still let the fifth through.
  setenv("QUARN_FAULTS", "quarn_backup=-1035*4", 1);
  lda::store::reset_injected_faults();
  char timestamp[QUARN_TIMESTAMP_SIZE] = "";
  int tries = 0;
  int rc;
  // Only QUARN_IN_USE earns another try. Calls one to four get it and the fifth succeeds, so tries
  // ends at 5. Running out of tries would end at 5 too, which is why rc is checked as well.
  do {
    rc = quarn_backup("ldapdb", "u", "p", backups.c_str(), timestamp, nullptr, &status);
    ++tries;
  } while (rc == QUARN_IN_USE && tries < 5);
  EXPECT_EQ(rc, QUARN_OK);
  EXPECT_EQ(tries, 5);
}

TEST_F(ClientTest, ManagerAttachAndTablespace) {
  // The fixture's instance is already running, so a first start can only be seen on a new
  // instance, attached next.
  EXPECT_EQ(quarn_start_manager(&status), QUARN_ALREADY_STARTED);
  ASSERT_EQ(quarn_attach("NEWINST", "u", "p", &status), QUARN_OK);
  EXPECT_EQ(quarn_start_manager(&status), QUARN_OK);
  EXPECT_TRUE(fs::is_directory(home.path() + "/var/quarn/NEWINST"));
  EXPECT_EQ(quarn_start_manager(&status), QUARN_ALREADY_STARTED);
  EXPECT_EQ(quarn_force_applications_all(&status), QUARN_OK);

  // The tablespace query answers for the database the process is connected to (its
  // load-pending state is shown by the loader's tests).
  quarn_tablespace_query query{};
  std::strcpy(query.version, QUARN_TABLESPACE_VERSION);
  // An arbitrary mark: if it is still there after the refused query, the call wrote no state.
  query.state = 77;
  EXPECT_EQ(quarn_single_tablespace_query(&status, 2, &query, 65533), QUARN_NOT_CONNECTED);
  EXPECT_EQ(query.state, 77u) << "nothing is answered without a connection";
  // The process is still attached to NEWINST, while ldapdb lives in TESTINST. DBXConnect takes no
  // instance argument, so the environment names it.
  setenv("QUARNINSTANCE", "TESTINST", 1);
  DBXHENV env = nullptr;
  DBXHDBC dbc = nullptr;
  ASSERT_EQ(DBXAllocEnv(&env), DBX_SUCCESS);
  ASSERT_EQ(DBXAllocConnect(env, &dbc), DBX_SUCCESS);
  ASSERT_EQ(DBXConnect(dbc, "ldapdb", DBX_NTS, "u", DBX_NTS, "p", DBX_NTS), DBX_SUCCESS);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(home.database_file("ldapdb").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_schema WHERE name = 'T'", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // The root page of T in the SQLite file serves as its tablespace id.
  const auto space = static_cast<uint32_t>(sqlite3_column_int(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  EXPECT_EQ(quarn_single_tablespace_query(&status, space, &query, 65533), QUARN_OK);
  EXPECT_EQ(query.id, space);
  EXPECT_EQ(query.state, static_cast<uint32_t>(QUARN_TABLESPACE_NORMAL));
  EXPECT_EQ(quarn_single_tablespace_query(&status, 99999, &query, 65533), QUARN_BAD_ARGUMENT);
  // The connection and the id are still good, so only the version can cause this refusal.
  std::strcpy(query.version, "TBSQ0010");
  EXPECT_EQ(quarn_single_tablespace_query(&status, space, &query, 65533), QUARN_BAD_VERSION);
  DBXDisconnect(dbc);
  DBXFreeConnect(dbc);
  DBXFreeEnv(env);
  // The right version is put back first, so that the lost connection is the only reason left for
  // the refusal.
  std::strcpy(query.version, QUARN_TABLESPACE_VERSION);
  EXPECT_EQ(quarn_single_tablespace_query(&status, space, &query, 65533), QUARN_NOT_CONNECTED);
}

}  // namespace
