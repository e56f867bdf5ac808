// The load lock of a store database: refused at once while held (naming the holder's pid),
// inherited by the programs the holder starts, free again when every descriptor closes.
#include "store_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "store_test_home.h"

namespace {

using lda::store::refuse_if_store_locked;
using lda::store::store_lock_holder;
using lda::store::store_lock_path;
using lda::store::StoreLock;
using lda::store::StoreLockedError;

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(StoreLock, LockFileSitsBesideTheDatabase) {
  EXPECT_EQ(store_lock_path("/h/var/quarn/I/ldapdb2.db"), "/h/var/quarn/I/ldapdb2.lock");
  EXPECT_EQ(store_lock_path("/h/odd"), "/h/odd.lock");
}

TEST(StoreLock, SecondAcquireIsRefusedNamingTheHolder) {
  StoreTestHome home;
  const std::string db = home.path() + "/ldapdb2.db";
  EXPECT_FALSE(store_lock_holder(db)) << "no lock file yet";
  {
    StoreLock held = StoreLock::acquire(db);
    EXPECT_EQ(read_text(store_lock_path(db)), std::to_string(getpid()) + "\n");
    EXPECT_EQ(store_lock_holder(db), getpid());
    try {
      StoreLock::acquire(db);
      FAIL() << "a second holder was let in";
    } catch (const StoreLockedError& error) {
      EXPECT_EQ(error.holder(), getpid());
      EXPECT_NE(std::string(error.what()).find(std::to_string(getpid())), std::string::npos)
          << error.what();
    }
    EXPECT_THROW(refuse_if_store_locked(db, "cannot restore"), StoreLockedError);
  }
  EXPECT_FALSE(store_lock_holder(db)) << "released when the owner goes";
  EXPECT_NO_THROW(refuse_if_store_locked(db, "cannot restore"));
  EXPECT_NO_THROW(StoreLock::acquire(db));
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

}  // namespace
