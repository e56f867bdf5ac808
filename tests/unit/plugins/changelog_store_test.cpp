// The change-log plug-in over the change-log back end's store: its entries become rows of
// the CHANGENUMBER table through relstore's suffix handler, from many threads at once.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "quarn.h"
#include "rdbm_backend.h"
#include "rdbm_changelog.h"
#include "slapi_backend.h"
#include "srvplugapi.h"
#include "srvplugapi_host.h"

namespace {

constexpr const char* kSuffix = "cn=changelog";

// Atomic because the writer threads run original_delete concurrently; the total is compared with
// the number of changes made.
std::atomic<int> g_hook_calls{0};
int original_delete(Backend*, Slapi_Connection*, Operation*, const char*, void*) {
  ++g_hook_calls;
  return 0;
}

// The zeroed ReplInfo leaves the hooks other than delete null. The type string and both structures
// come from the C allocator, so they are released with free, and be_pb with slapi_pblock_destroy.
Backend* make_backend(const char* type) {
  auto* be = static_cast<Backend*>(calloc(1, sizeof(Backend)));
  be->be_type = strdup(type);
  be->be_repl = static_cast<ReplInfo*>(calloc(1, sizeof(ReplInfo)));
  be->be_repl->ri_delete_hook = original_delete;
  pthread_mutex_init(&be->be_mutex, nullptr);
  be->be_pb = slapi_pblock_new();
  return be;
}

// Starts the back end's store as the server does (configure mode 2).
int start_store(Backend* be) {
  Slapi_PBlock* pb = slapi_pblock_new();
  int mode = SLAPI_CONF_MODE_MASSLOAD;
  slapi_pblock_set(pb, SLAPI_BACKEND_REC, be);
  slapi_pblock_set(pb, SLAPI_CONF_MODE, &mode);
  const int rc = rdbm_back_config(pb);
  slapi_pblock_destroy(pb);
  return rc;
}

// Reads the first column through a read-only connection of its own, so it sees committed rows
// only. A database that cannot be opened or a statement that cannot be prepared gives an empty
// vector, the same as a table without rows.
std::vector<long long> column(const std::string& database, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<long long> out;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK)
      while (sqlite3_step(statement) == SQLITE_ROW) out.push_back(sqlite3_column_int64(statement, 0));
    sqlite3_finalize(statement);
  }
  // Runs after a failed open too, since SQLite usually hands back a handle even then, and closing
  // null does nothing.
  sqlite3_close(db);
  return out;
}

// A home on tmpfs where there is one: every row is a synced commit, which on a disk costs
// more than everything else the test does.
std::string scratch_directory() {
  std::string pattern = (std::filesystem::is_directory("/dev/shm")
                             ? std::filesystem::path("/dev/shm")
                             : std::filesystem::temp_directory_path()) /
                        "lda-changelog-store-XXXXXX";
  // mkdtemp replaces the X's inside pattern itself, so pattern holds the real name afterwards; an
  // empty string reports failure.
  return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// Owns the directory and removes it at the end of the test. It is passed by reference, because a
// copy's destructor would delete the directory while it is still in use. The error code keeps the
// destructor from throwing.
struct ScratchHome {
  std::string directory = scratch_directory();
  ~ScratchHome() {
    std::error_code ignored;
    if (!directory.empty()) std::filesystem::remove_all(directory, ignored);
  }
  const std::string& path() const { return directory; }
};

// A change-log back end with its store started in home (the stage's libraries and
// messages linked in), and its suffix handler; null when something fails.
Backend* start_changelog_store(const ScratchHome& home, Slapi_SuffixHandler* handler) {
  const char* stage = std::getenv("LDA_STAGE_HOME");
  if (home.path().empty() || stage == nullptr) return nullptr;
  std::filesystem::create_symlink(std::string(stage) + "/lib", home.path() + "/lib");
  std::filesystem::create_symlink(std::string(stage) + "/nls", home.path() + "/nls");
  setenv("LDAPHOME", home.path().c_str(), 1);
  // The same instance name is given to the store below and is part of the database path that the
  // tests open, so the three must change together.
  setenv("QUARNINSTANCE", "CLINST", 1);
  quarn_status status{};
  if (quarn_create_database("cldb", &status) != QUARN_OK) return nullptr;
  Backend* changelog = make_backend("rdbm");
  // Init comes before the private data is fetched, and the fields are filled in before start_store
  // configures the back end from them.
  if (rdbm_back_init(changelog) != 0) return nullptr;
  RdbmPrivate* store = rdbm_private(changelog);
  store->database = "cldb";
  store->user = "cluser";
  store->password = "x";
  store->instance = "CLINST";
  if (start_store(changelog) != 0 || rdbm_changelog_handler(changelog, kSuffix, handler) != 0)
    return nullptr;
  return changelog;
}

TEST(ChangelogStore, ThreadsNumberEveryChangeOnceIntoTheTable) {
  ScratchHome home;
  Slapi_SuffixHandler handler{};
  Backend* changelog = start_changelog_store(home, &handler);
  ASSERT_NE(changelog, nullptr);
  // The handler is in place before any back end starts, so the root entry made at the start
  // already lands in the store.
  ASSERT_EQ(slapi_host_set_suffix_handler(kSuffix, &handler), 0);

  char suffix[] = "cn=changelog";
  char* argv[] = {suffix, nullptr};
  ASSERT_NE(newPlugin(SLAPI_PLUGIN_TYPE_POSTOPERATION, "changelogplug.dll", "CLInit", 1, argv), nullptr);
  Backend* other = make_backend("ldcf");
  slapi_host_set_changelog_backend(kSuffix, changelog);
  // The change-log back end goes first: the plug-in refuses to start an ordinary one while it has
  // no change log.
  ASSERT_EQ(slapi_host_start_backend(changelog), 0);
  ASSERT_EQ(slapi_host_start_backend(other), 0);
  EXPECT_EQ(slapi_host_entry_exists(kSuffix), 1) << "the root entry is in the store";

  constexpr int kThreads = 8;
  constexpr int kChanges = 1000;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // t is captured by value because the loop changes it while the threads run; the locals taken by
  // reference outlive the threads, which are joined below.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kChanges; ++i) {
        const std::string dn = "cn=t" + std::to_string(t) + "-" + std::to_string(i) + ",o=x";
        // The hook is read after the start, so this calls what the plug-in installed, which in
        // turn runs original_delete once for each change.
        if (other->be_repl->ri_delete_hook(other, nullptr, nullptr, dn.c_str(), nullptr) != 0) ++failures;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(g_hook_calls, kThreads * kChanges);
  // The last counters the server was given: every number taken, every entry counted.
  std::string counters;
  // Each match overwrites the one before, which leaves the last counters call.
  for (int i = 0; i < slapi_host_changelog_count(); ++i)
    if (std::string call = slapi_host_changelog_call(i); call.rfind("counters ", 0) == 0) counters = call;
  // 8 threads times 1000 changes use the numbers 1 to 8000, so 8001 is next; the root entry is not
  // counted.
  EXPECT_EQ(counters, "counters next=8001 count=8000");

  const std::string database = home.path() + "/var/quarn/CLINST/cldb.db";
  const auto numbers = column(database, "SELECT CHANGENUMBER FROM CHANGENUMBER ORDER BY 1");
  ASSERT_EQ(numbers.size(), static_cast<size_t>(kThreads * kChanges));
  // With the rows in order, numbers[i] == i + 1 rules out gaps as well as duplicates: index 0
  // holds 1 and index 7999 holds 8000.
  for (size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], static_cast<long long>(i) + 1);
  // Each thread and step has a DN of its own, such as cn=t3-17,o=x, so 8000 distinct targets show
  // that no change was lost or logged in place of another.
  EXPECT_EQ(column(database, "SELECT COUNT(DISTINCT TARGETDN) FROM CHANGENUMBER WHERE CHANGETYPE = 'delete'"),
            std::vector<long long>{kThreads * kChanges});

  // The entries answer internal operations: a subtree count and a delete of one of them.
  Slapi_PBlock* found = slapi_search_internal(kSuffix, LDAP_SCOPE_SUBTREE, "(changetype=delete)",
                                              nullptr, nullptr, 0);
  int count = 0;
  slapi_pblock_get(found, SLAPI_INTERNAL_ENTRY_COUNT, &count);
  slapi_free_search_results_internal(found);
  // The root entry lies in the searched subtree too, but the filter must leave it out.
  EXPECT_EQ(count, kThreads * kChanges);
  Slapi_PBlock* removed = slapi_delete_internal("changenumber=1,cn=changelog", nullptr, 0);
  // Starts at -1 so that a result that was never stored cannot pass for success.
  int rc = -1;
  slapi_pblock_get(removed, SLAPI_INTERNAL_RESULT, &rc);
  slapi_pblock_destroy(removed);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(slapi_host_entry_exists("changenumber=1,cn=changelog"), 0);
  EXPECT_EQ(slapi_host_entry_exists("changenumber=2,cn=changelog"), 1);
  // Withdrawn while the handler, a local of this test, still exists.
  slapi_host_set_suffix_handler(kSuffix, nullptr);
  slapi_pblock_destroy(other->be_pb);
  free(other->be_repl);
  free(other->be_type);
  free(other);
}

// A removed entry (the trimming of the oldest) is deleted with the next change written: it
// is gone at once for every reader through the directory, and from the table once a change
// follows, even a refused one, or once the back end closes.
TEST(ChangelogStore, ARemovedEntryIsGoneForEveryReaderAndFromTheTable) {
  ScratchHome home;
  Slapi_SuffixHandler handler{};
  Backend* changelog = start_changelog_store(home, &handler);
  ASSERT_NE(changelog, nullptr);
  const std::string database = home.path() + "/var/quarn/CLINST/cldb.db";
  // Calls the handler directly, without the plug-in, so the test picks the numbers itself. The
  // values are name and value pairs ended by a pair of nulls.
  const auto add = [&](int number) {
    const std::string dn = "changenumber=" + std::to_string(number) + "," + kSuffix;
    const char* values[] = {"changetype", "delete", "targetdn", "cn=x,o=x", nullptr, nullptr};
    return handler.add(handler.context, dn.c_str(), dn.c_str(), values);
  };
  const auto remove = [&](int number) {
    const std::string dn = "changenumber=" + std::to_string(number) + "," + kSuffix;
    return handler.remove(handler.context, dn.c_str());
  };
  // One level below the suffix leaves out the root entry, so the count covers the numbered entries
  // alone.
  const auto entries = [&] {
    int count = -1;
    EXPECT_EQ(handler.search(handler.context, kSuffix, LDAP_SCOPE_ONELEVEL, "changetype", "*", &count), 0);
    return count;
  };
  const auto rows = [&] { return column(database, "SELECT CHANGENUMBER FROM CHANGENUMBER ORDER BY 1"); };

  const char* root[] = {"objectclass", "top", nullptr, nullptr};
  ASSERT_EQ(handler.add(handler.context, kSuffix, kSuffix, root), 0);
  for (int number = 1; number <= 4; ++number) ASSERT_EQ(add(number), 0);
  EXPECT_EQ(remove(1), 0);
  // 32 is LDAP's noSuchObject: an entry whose row may still await deletion must already count as
  // absent.
  EXPECT_EQ(remove(1), 32) << "an entry is removed once";
  EXPECT_EQ(remove(9), 32);
  EXPECT_EQ(entries(), 3);
  int count = -1;
  EXPECT_EQ(handler.search(handler.context, "changenumber=1,cn=changelog", LDAP_SCOPE_BASE, nullptr, "*", &count), 32);
  // No add has followed the removal of entry 1, only refused removals and searches, yet its row
  // has left the table.
  EXPECT_EQ(rows(), (std::vector<long long>{2, 3, 4}));

  EXPECT_EQ(remove(2), 0);
  EXPECT_EQ(add(5), 0);
  EXPECT_EQ(rows(), (std::vector<long long>{3, 4, 5})) << "deleted with the next change";
  EXPECT_EQ(remove(3), 0);
  // Entry 5 exists, so the add is refused with LDAP's entryAlreadyExists, 68. The refusal must not
  // undo the waiting deletion of row 3.
  EXPECT_EQ(add(5), 68);
  EXPECT_EQ(rows(), (std::vector<long long>{4, 5})) << "a refused change still deletes";
  EXPECT_EQ(remove(4), 0);
  // Nothing is written after entry 4 is removed, so the close alone has to carry out its deletion.
  EXPECT_EQ(rdbm_back_close(changelog), 0);
  EXPECT_EQ(rows(), (std::vector<long long>{5})) << "deleted at the close";
  // Released only after the close, which still works on the back end; the structure itself goes
  // last because the other pointers are reached through it.
  slapi_pblock_destroy(changelog->be_pb);
  pthread_mutex_destroy(&changelog->be_mutex);
  free(changelog->be_repl);
  free(changelog->be_type);
  free(changelog);
}

}  // namespace
