// The lock of a store database and the one policy of its writers: exclusive and shared
// holders, refused at once while held in a mode that excludes the one asked for (naming the
// holders' pid and program), held on the database file itself (a removed lock file lets no
// one in), beside SQLite's own locks without touching them, inherited by a load's programs,
// and refused while a restore of the home is pending or a widening has not finished.
#include "store_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "home.h"
#include "store_test_home.h"

namespace {

using lda::store::LockMode;
using lda::store::lock_store_database;
using lda::store::RestorePendingError;
using lda::store::store_lock_holder;
using lda::store::store_lock_holders;
using lda::store::store_lock_path;
using lda::store::StoreLock;
using lda::store::StoreLockedError;
using lda::store::StoreWriter;
using lda::store::WideningPendingError;

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::string kMe = std::to_string(getpid()) + " (" + program_invocation_short_name + ")";

// An empty database file (an empty file is an empty SQLite database).
std::string make_database(const StoreTestHome& home, const std::string& name = "ldapdb2") {
  const std::string db = home.path() + "/" + name + ".db";
  std::ofstream{db};
  return db;
}

void run_sql(const std::string& db, const char* sql) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(raw, sql, nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << (error != nullptr ? error : "");
  sqlite3_free(error);
  sqlite3_close(raw);
}

// Runs what in a child of its own (a taker that hangs is ended by the alarm); its exit code.
template <typename What>
int in_child(What what) {
  const pid_t child = fork();
  if (child == 0) {
    ::alarm(10);
    ::_exit(what());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(StoreLock, LockFileSitsBesideTheDatabase) {
  EXPECT_EQ(store_lock_path("/h/var/quarn/I/ldapdb2.db"), "/h/var/quarn/I/ldapdb2.lock");
  EXPECT_EQ(store_lock_path("/h/odd"), "/h/odd.lock");
}

// Every pair of modes: shared holders go together, an exclusive one is alone; a refusal
// names the holder's pid and program; the lock is free again when its holder goes.
TEST(StoreLock, ModesExcludeAsTheyShould) {
  struct Case {
    const char* intent;
    LockMode held, asked;
    bool granted;
  } cases[] = {
      {"a second load is refused", LockMode::exclusive, LockMode::exclusive, false},
      {"a server does not start on a store being loaded", LockMode::exclusive, LockMode::shared,
       false},
      {"a load is refused while a server runs", LockMode::shared, LockMode::exclusive, false},
      {"servers share a store", LockMode::shared, LockMode::shared, true},
  };
  for (const Case& c : cases) {
    StoreTestHome home;
    const std::string db = make_database(home);
    EXPECT_FALSE(store_lock_holder(db)) << "nobody holds it yet";
    {
      StoreLock held = StoreLock::acquire(db, c.held);
      EXPECT_EQ(store_lock_holder(db), getpid()) << c.intent;
      try {
        StoreLock second = StoreLock::acquire(db, c.asked);
        EXPECT_TRUE(c.granted) << c.intent;
        EXPECT_EQ(store_lock_holders(db).size(), 2u) << "both named: " << c.intent;
      } catch (const StoreLockedError& error) {
        EXPECT_FALSE(c.granted) << c.intent;
        EXPECT_EQ(error.holder(), getpid()) << c.intent;
        EXPECT_NE(std::string(error.what()).find("is in use by process " + kMe), std::string::npos)
            << c.intent << ": " << error.what();
      }
    }
    EXPECT_FALSE(store_lock_holder(db)) << "released when the owner goes: " << c.intent;
    EXPECT_NO_THROW(StoreLock::acquire(db, c.asked)) << c.intent;
  }
}

TEST(StoreLock, EveryHolderIsNamed) {
  StoreTestHome home;
  const std::string db = make_database(home);
  StoreLock first = StoreLock::acquire(db, LockMode::shared);
  StoreLock second = StoreLock::acquire(db, LockMode::shared);
  try {
    StoreLock::acquire(db, LockMode::exclusive);
    FAIL() << "a writer was let in beside two readers";
  } catch (const StoreLockedError& error) {
    ASSERT_EQ(error.holders().size(), 2u);
    EXPECT_NE(std::string(error.what()).find("processes " + kMe + ", " + kMe), std::string::npos)
        << error.what();
  }
}

// A load's lock is inherited by the programs it starts: when the load is killed, its
// loader keeps the store locked until it ends too. Any other holder's programs hold nothing.
TEST(StoreLock, ALoadsProgramsHoldItUntilTheLastEnds) {
  for (const bool inherited : {true, false}) {
    StoreTestHome home;
    const std::string db = make_database(home);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      StoreLock held = StoreLock::acquire(db, LockMode::exclusive, inherited);
      const pid_t loader = fork();
      if (loader == 0) {
        // A new program image, as the loader is: the descriptor crosses exec.
        execl("/bin/sleep", "sleep", "30", nullptr);
        _exit(127);
      }
      (void)!write(pipe_fds[1], &loader, sizeof loader);
      _exit(0);  // as if killed: no destructor runs
    }
    close(pipe_fds[1]);
    pid_t loader = -1;
    ASSERT_EQ(read(pipe_fds[0], &loader, sizeof loader), static_cast<ssize_t>(sizeof loader));
    close(pipe_fds[0]);
    waitpid(holder, nullptr, 0);
    const std::string comm = "/proc/" + std::to_string(loader) + "/comm";
    for (int i = 0; i < 400 && read_text(comm) != "sleep\n"; ++i) usleep(5000);
    ASSERT_EQ(read_text(comm), "sleep\n");
    if (inherited) {
      try {
        StoreLock::acquire(db);
        ADD_FAILURE() << "the killed load's loader holds the store";
      } catch (const StoreLockedError& error) {
        // The named holder is gone: the refusal names the live one.
        EXPECT_NE(std::string(error.what()).find(std::to_string(loader) + " (sleep)"),
                  std::string::npos)
            << error.what();
      }
    } else {
      // The program's name changes a moment before exec closes its descriptors.
      for (int i = 0; i < 400 && store_lock_holder(db); ++i) usleep(5000);
      EXPECT_FALSE(store_lock_holder(db)) << "a server's programs hold nothing";
    }
    kill(loader, SIGKILL);
    // The loader is not our child: wait for it to go.
    for (int i = 0; i < 400 && kill(loader, 0) == 0; ++i) usleep(5000);
    EXPECT_FALSE(store_lock_holder(db));
    EXPECT_NO_THROW(StoreLock::acquire(db));
  }
}

// The lock lies on the database file: a lock file removed or replaced by another file
// (a clean-up script) lets no second writer in, and the refusal still names the holder.
TEST(StoreLock, ARemovedOrReplacedLockFileLetsNoOneIn) {
  for (const bool replace : {false, true}) {
    StoreTestHome home;
    const std::string db = make_database(home);
    const std::string path = store_lock_path(db);
    StoreLock held = StoreLock::acquire(db);
    for (int round = 0; round < 20; ++round) {
      std::filesystem::remove(path);
      if (replace) std::ofstream(path) << "4194303 forged\n";
      const int rc = in_child([&] {
        try {
          StoreLock second = StoreLock::acquire(db);
          return 1;
        } catch (const StoreLockedError& error) {
          // The holder's descriptor, which this child shares since the fork, is seen in both.
          return std::string(error.what()).find(std::to_string(getppid()) + " (") !=
                         std::string::npos
                     ? 0
                     : 2;
        } catch (const lda::store::StoreError&) {
          return 3;
        }
      });
      ASSERT_EQ(rc, 0) << (replace ? "replaced" : "removed") << " in round " << round
                       << ": 1 let in, 2 holder not named, 3 other failure";
    }
  }
}

// SQLite's connections in the holder's process keep their own locks through every take,
// release and look of the store's lock (none of which closes a descriptor of the file),
// and the two kinds of lock never meet.
TEST(StoreLock, SqliteLocksInTheSameProcessStay) {
  StoreTestHome home;
  const std::string db = make_database(home);
  run_sql(db, "CREATE TABLE T (A INTEGER); INSERT INTO T VALUES (1)");
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT * FROM T", nullptr, nullptr, nullptr), SQLITE_OK);
  for (int i = 0; i < 3; ++i) {
    {
      StoreLock held = StoreLock::acquire(db, LockMode::shared);
      EXPECT_THROW(StoreLock::acquire(db, LockMode::exclusive), StoreLockedError);
    }
    { auto lock = lock_store_database(db, StoreWriter::serve); }
    store_lock_holders(db);
  }
  // Another process cannot write while this one reads: SQLite's shared lock is still held.
  EXPECT_EQ(in_child([&] {
              sqlite3* writer = nullptr;
              if (sqlite3_open(db.c_str(), &writer) != SQLITE_OK) return 3;
              const int rc = sqlite3_exec(writer, "INSERT INTO T VALUES (2)", nullptr, nullptr,
                                          nullptr);
              sqlite3_close(writer);
              return rc == SQLITE_BUSY ? 0 : 1;
            }),
            0);
  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
  // While the store's lock is held, SQLite's own locking goes on as ever.
  StoreLock held = StoreLock::acquire(db, LockMode::exclusive);
  EXPECT_EQ(in_child([&] {
              sqlite3* writer = nullptr;
              if (sqlite3_open(db.c_str(), &writer) != SQLITE_OK) return 3;
              const int rc = sqlite3_exec(writer, "BEGIN EXCLUSIVE; INSERT INTO T VALUES (2); COMMIT",
                                          nullptr, nullptr, nullptr);
              sqlite3_close(writer);
              return rc == SQLITE_OK ? 0 : 1;
            }),
            0);
}

// What stands at the lock file's path and is no lock file (a symbolic link, a FIFO, a
// folder) is refused at once, naming it: a root run never writes its name into a link's
// target, and nobody waits on a FIFO.
TEST(StoreLock, OnlyARegularFileIsALockFile) {
  enum class Kind { link, dangling_link, fifo, folder };
  for (const Kind kind : {Kind::link, Kind::dangling_link, Kind::fifo, Kind::folder}) {
    StoreTestHome home;
    const std::string db = make_database(home);
    const std::string path = store_lock_path(db);
    const std::string target = home.path() + "/precious";
    const std::string content(200, 'p');
    if (kind == Kind::link) std::ofstream(target) << content;
    int made = 0;
    if (kind == Kind::link || kind == Kind::dangling_link) made = ::symlink(target.c_str(), path.c_str());
    if (kind == Kind::fifo) made = ::mkfifo(path.c_str(), 0600);
    if (kind == Kind::folder) made = ::mkdir(path.c_str(), 0700);
    ASSERT_EQ(made, 0);
    const int rc = in_child([&] {
      int bits = 0;
      if (!store_lock_holders(db).empty()) bits |= 1;
      try {
        StoreLock taken = StoreLock::acquire(db, LockMode::shared);
        bits |= 2;
      } catch (const StoreLockedError&) {
        bits |= 4;
      } catch (const lda::store::StoreError& error) {
        if (std::string(error.what()).find(path) == std::string::npos) bits |= 8;
      }
      if (store_lock_holder(db)) bits |= 16;  // the refused taker holds nothing
      return bits;
    });
    EXPECT_EQ(rc, 0) << static_cast<int>(kind) << ": refused, naming the lock file";
    if (kind == Kind::link) {
      EXPECT_EQ(read_text(target), content) << "the link's target as it was";
    }
    if (kind == Kind::dangling_link) {
      EXPECT_FALSE(std::filesystem::exists(target)) << "nothing made at the link's target";
    }
  }
}

// A lock file this user cannot open (another account's, mode 0): every writer is refused
// naming it and the system's reason, and holds nothing.
TEST(StoreLock, AnUnreadableLockFileIsRefusedNamingIt) {
  StoreTestHome home;
  ASSERT_EQ(::chmod(home.path().c_str(), 0711), 0);
  const std::string folder = home.path() + "/shared";
  ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  const std::string db = folder + "/ldapdb2.db";
  std::ofstream{db};
  ASSERT_EQ(::chmod(db.c_str(), 0666), 0);
  const std::string path = store_lock_path(db);
  std::ofstream{path};
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  const int rc = in_child([&] {
    // Root opens anything: the taker runs as an account of its own.
    if (geteuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0))
      return 9;
    int bits = 0;
    for (const StoreWriter writer : {StoreWriter::load, StoreWriter::serve, StoreWriter::drop}) {
      try {
        auto lock = lock_store_database(db, writer);
        bits |= 1;
      } catch (const StoreLockedError&) {
        bits |= 2;
      } catch (const lda::store::StoreError& error) {
        const std::string text = error.what();
        if (text.find(path) == std::string::npos || text.find(strerror(EACCES)) == std::string::npos)
          bits |= 4;
      }
      if (store_lock_holder(db)) bits |= 8;
    }
    return bits;
  });
  EXPECT_EQ(rc, 0) << "1 let in, 2 said held, 4 the file or the reason not named, 8 held after";
}

// A root run makes the lock file for the folder's owner, whose own runs can then take it.
TEST(StoreLock, ALockFileMadeByRootBelongsToTheFoldersOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  StoreTestHome home;
  const std::string folder = home.path() + "/owned";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chown(folder.c_str(), 4321, 4322), 0);
  std::ofstream(folder + "/ldapdb2.db");
  { StoreLock held = StoreLock::acquire(folder + "/ldapdb2.db"); }
  struct stat st {};
  ASSERT_EQ(::stat(store_lock_path(folder + "/ldapdb2.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A root run on a home of another account that has no store yet: every folder it makes
// down to the database and its lock file is the home's owner's.
TEST(StoreLock, TheStoreFoldersARootRunMakesBelongToTheHomesOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  StoreTestHome home;
  ASSERT_EQ(::chown(home.path().c_str(), 4321, 4322), 0);
  lda::store::create_database("TESTINST", "ldapdb2");
  const std::string db = home.database_file("ldapdb2");
  { StoreLock held = StoreLock::acquire(db); }
  for (const std::string& path : {home.path() + "/var", home.path() + "/var/quarn",
                                  home.path() + "/var/quarn/TESTINST", db, store_lock_path(db)}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, 4321u) << path;
    EXPECT_EQ(st.st_gid, 4322u) << path;
  }
}

// The policy, writer by writer: what each does with an absent database, a pending restore
// and an unfinished widening, and the mode it holds.
TEST(StoreLock, EveryWriterFollowsOnePolicy) {
  struct Case {
    StoreWriter writer;
    const char* name;
    bool makes_absent, during_restore, during_widening, shared;
  } cases[] = {
      {StoreWriter::load, "load", false, false, false, false},
      {StoreWriter::widening, "widening", false, false, true, false},
      {StoreWriter::restore, "restore", true, true, true, false},
      {StoreWriter::drop, "drop", false, false, false, false},
      {StoreWriter::backup, "backup", false, false, true, true},
      {StoreWriter::serve, "serve", false, false, false, true},
  };
  for (const Case& c : cases) {
    StoreTestHome home;
    const std::string db = home.path() + "/ldapdb2.db";
    // Absent: goes on without a lock, or makes the database to hold one (and takes back an
    // empty file nobody wrote when it lets go).
    {
      auto lock = lock_store_database(db, c.writer);
      EXPECT_EQ(lock.has_value(), c.makes_absent) << c.name;
      EXPECT_EQ(std::filesystem::exists(db), c.makes_absent) << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(db)) << c.name << ": nothing left where nothing was";

    // Held: refused in the excluded modes, naming the holder.
    make_database(home);
    {
      StoreLock other = StoreLock::acquire(db, LockMode::shared);
      try {
        auto lock = lock_store_database(db, c.writer);
        EXPECT_TRUE(c.shared && lock) << c.name;
      } catch (const StoreLockedError& error) {
        EXPECT_FALSE(c.shared) << c.name;
        EXPECT_NE(std::string(error.what()).find("in use by process " + kMe), std::string::npos)
            << c.name << ": " << error.what();
      }
    }

    // A pending restore, with the database there and without it.
    std::filesystem::create_directories(home.path() + "/var/ldap");
    std::ofstream(lda::restore_journal_path()) << "#Restore journal#\n";
    for (const bool present : {true, false}) {
      if (!present) std::filesystem::remove(db);
      try {
        auto lock = lock_store_database(db, c.writer);
        EXPECT_TRUE(c.during_restore) << c.name << " went ahead with a restore pending";
      } catch (const RestorePendingError& error) {
        EXPECT_FALSE(c.during_restore) << c.name;
        EXPECT_NE(std::string(error.what()).find(lda::restore_journal_path()), std::string::npos);
        EXPECT_NE(std::string(error.what()).find("run restoretask"), std::string::npos);
      }
      EXPECT_FALSE(store_lock_holder(db)) << c.name << ": the refused writer holds nothing";
    }
    std::filesystem::remove(lda::restore_journal_path());

    // An unfinished widening (widcol killed after its phase 5).
    make_database(home);
    run_sql(db,
            "CREATE TABLE CN (EID INTEGER, CN VARCHAR(300)); "
            "CREATE TABLE WIDCOL_TMP_0000 (EID INTEGER, CN VARCHAR(200)); "
            "CREATE TABLE WIDCOL_STATE_0000 (TBNAME VARCHAR(27), NEW_LENGTH INTEGER, "
            "STATE INTEGER, CREATE_TIME TIMESTAMP, MODIFY_TIME TIMESTAMP); "
            "INSERT INTO WIDCOL_STATE_0000 (TBNAME, NEW_LENGTH, STATE) VALUES ('CN', 300, 5)");
    try {
      auto lock = lock_store_database(db, c.writer);
      EXPECT_TRUE(c.during_widening && lock) << c.name << " went ahead during a widening";
    } catch (const WideningPendingError& error) {
      EXPECT_FALSE(c.during_widening) << c.name;
      const std::string text = error.what();
      EXPECT_NE(text.find("widcol -l 300 -t cn"), std::string::npos) << text;
      EXPECT_NE(text.find("WIDCOL_TMP_0000 holds its rows"), std::string::npos) << text;
    }
    EXPECT_FALSE(store_lock_holder(db)) << c.name;
  }
}

// The home's restore lock is a lock file of its own: its holder is named, and a second
// taker refused.
TEST(StoreLock, ALockFileOfItsOwn) {
  StoreTestHome home;
  const std::string path = home.path() + "/restore.lock";
  StoreLock held = StoreLock::acquire_file(path, LockMode::exclusive, "The restore of this home");
  try {
    StoreLock::acquire_file(path, LockMode::exclusive, "The restore of this home");
    FAIL() << "a second restore went ahead";
  } catch (const StoreLockedError& error) {
    EXPECT_NE(std::string(error.what()).find("The restore of this home is in use by process " + kMe),
              std::string::npos)
        << error.what();
  }
}

}  // namespace
