// The lock of a store database: exclusive and shared holders, refused at once while held
// in a mode that excludes the one asked for (naming the holders' pid and program),
// inherited by the programs the holder starts, free again when every descriptor closes,
// kept when its file is removed, and refused while a restore of the home is pending.
#include "store_lock.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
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
using lda::store::RestorePendingError;
using lda::store::store_lock_holder;
using lda::store::store_lock_holders;
using lda::store::store_lock_path;
using lda::store::StoreLock;
using lda::store::StoreLockedError;

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::string kMe = std::to_string(getpid()) + " (" + program_invocation_short_name + ")";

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
    const std::string db = home.path() + "/ldapdb2.db";
    EXPECT_FALSE(store_lock_holder(db)) << "no lock file yet";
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
  const std::string db = home.path() + "/ldapdb2.db";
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

// A loader started by the holder keeps the store locked after the holder lets go (or is
// killed); the lock goes with the last descriptor.
TEST(StoreLock, InheritedByChildrenUntilTheLastCloses) {
  StoreTestHome home;
  const std::string db = home.path() + "/ldapdb2.db";
  pid_t child = -1;
  {
    StoreLock held = StoreLock::acquire(db);
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A new program image, as the loader is: the descriptor crosses exec.
      execl("/bin/sleep", "sleep", "30", nullptr);
      _exit(127);
    }
  }
  const std::string comm = "/proc/" + std::to_string(child) + "/comm";
  for (int i = 0; i < 400 && read_text(comm) != "sleep\n"; ++i) usleep(5000);
  ASSERT_EQ(read_text(comm), "sleep\n");
  EXPECT_EQ(store_lock_holder(db), getpid()) << "the child still holds the lock";
  EXPECT_THROW(StoreLock::acquire(db), StoreLockedError);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(store_lock_holder(db));
  EXPECT_NO_THROW(StoreLock::acquire(db));
}

// A lock file removed (or replaced by another file) while held: the holder locks the
// path's new file, so that the next taker is refused all the same.
TEST(StoreLock, RemovedOrReplacedLockFileIsTakenAgain) {
  for (const bool replace : {false, true}) {
    StoreTestHome home;
    const std::string db = home.path() + "/ldapdb2.db";
    const std::string path = store_lock_path(db);
    StoreLock held = StoreLock::acquire(db);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    if (replace) std::ofstream(path) << "123\n";
    bool refused = false;
    for (int i = 0; i < 100 && !refused; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      refused = store_lock_holder(db).has_value();
    }
    EXPECT_TRUE(refused) << (replace ? "replaced" : "removed") << ": the holder took it again";
    EXPECT_THROW(StoreLock::acquire(db), StoreLockedError);
  }
}

// What stands at the lock file's path and is no lock file (a symbolic link, a FIFO, a
// folder) is refused at once, naming it: a root run never writes its name into a link's
// target, and nobody waits on a FIFO.
TEST(StoreLock, OnlyARegularFileIsALockFile) {
  enum class Kind { link, dangling_link, fifo, folder };
  for (const Kind kind : {Kind::link, Kind::dangling_link, Kind::fifo, Kind::folder}) {
    StoreTestHome home;
    const std::string db = home.path() + "/ldapdb2.db";
    const std::string path = store_lock_path(db);
    const std::string target = home.path() + "/precious";
    const std::string content(200, 'p');
    if (kind == Kind::link) std::ofstream(target) << content;
    int made = 0;
    if (kind == Kind::link || kind == Kind::dangling_link) made = ::symlink(target.c_str(), path.c_str());
    if (kind == Kind::fifo) made = ::mkfifo(path.c_str(), 0600);
    if (kind == Kind::folder) made = ::mkdir(path.c_str(), 0700);
    ASSERT_EQ(made, 0);
    const int what = static_cast<int>(kind);
    // Each in a child of its own: a taker that blocks on the FIFO is ended by the alarm.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(5);
      int rc = 0;
      if (!store_lock_holders(db).empty()) rc |= 1;
      try {
        StoreLock taken = StoreLock::acquire(db, LockMode::shared);
        rc |= 2;
      } catch (const StoreLockedError&) {
        rc |= 4;
      } catch (const lda::store::StoreError& error) {
        if (std::string(error.what()).find(path) == std::string::npos) rc |= 8;
      }
      ::_exit(rc);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << what << ": the taker hung or died";
    EXPECT_EQ(WEXITSTATUS(status), 0) << what << ": refused, naming the lock file";
    if (kind == Kind::link) {
      EXPECT_EQ(read_text(target), content) << "the link's target as it was";
    }
    if (kind == Kind::dangling_link) {
      EXPECT_FALSE(std::filesystem::exists(target)) << "nothing made at the link's target";
    }
  }
}

// A root run makes the lock file for the folder's owner, whose own runs can then take it.
TEST(StoreLock, ALockFileMadeByRootBelongsToTheFoldersOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  StoreTestHome home;
  const std::string folder = home.path() + "/owned";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chown(folder.c_str(), 4321, 4322), 0);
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

TEST(StoreLock, RefusedWhileARestoreIsPending) {
  StoreTestHome home;
  const std::string db = home.path() + "/ldapdb2.db";
  std::filesystem::create_directories(home.path() + "/var/ldap");
  std::ofstream(lda::restore_journal_path()) << "#Restore journal#\n";
  try {
    lda::store::lock_store_database(db, LockMode::exclusive);
    FAIL() << "a writer went ahead with a restore pending";
  } catch (const RestorePendingError& error) {
    EXPECT_NE(std::string(error.what()).find(lda::restore_journal_path()), std::string::npos);
    EXPECT_NE(std::string(error.what()).find("run restoretask"), std::string::npos);
  }
  EXPECT_FALSE(store_lock_holder(db)) << "the refused writer holds nothing";
  std::filesystem::remove(lda::restore_journal_path());
  EXPECT_NO_THROW(lda::store::lock_store_database(db, LockMode::shared));
}

}  // namespace
