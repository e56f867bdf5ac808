// The change-log plug-in loaded as the server loads it, started for a change-log back end
// whose store holds the change-number table and for an ordinary back end whose changes it
// numbers.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../support/temp_dir.h"
#include "dbx.h"
#include "operation.h"
#include "quarn.h"
#include "rdbm_backend.h"
#include "slapi_backend.h"
#include "slapi_pblock_ids.h"
#include "srvplugapi.h"
#include "srvplugapi_host.h"

namespace {

constexpr const char* kSuffix = "cn=changelog";

// What the hooks saved before the plug-in ran were called with.
std::atomic<int> g_original_deletes{0};
std::atomic<int> g_original_adds{0};
std::atomic<int> g_original_result{0};
int original_add(Backend*, Slapi_Connection*, Operation*, const char*, void*) {
  ++g_original_adds;
  return g_original_result;
}
int original_delete(Backend*, Slapi_Connection*, Operation*, const char*, void*) {
  ++g_original_deletes;
  return g_original_result;
}

Backend* make_backend(const char* type) {
  auto* be = static_cast<Backend*>(calloc(1, sizeof(Backend)));
  be->be_type = strdup(type);
  be->be_repl = static_cast<ReplInfo*>(calloc(1, sizeof(ReplInfo)));
  be->be_repl->ri_add_hook = original_add;
  be->be_repl->ri_delete_hook = original_delete;
  pthread_mutex_init(&be->be_mutex, nullptr);
  be->be_pb = slapi_pblock_new();
  return be;
}

// One home, one store and one loaded plug-in for the whole suite: the plug-in's state is
// the process's, so the tests run in order on it.
class ChangelogPluginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new TempDir("lda-changelog");
    const char* stage = std::getenv("LDA_STAGE_HOME");
    ASSERT_NE(stage, nullptr);
    std::filesystem::create_symlink(std::string(stage) + "/lib", home_->file("lib"));
    std::filesystem::create_symlink(std::string(stage) + "/nls", home_->file("nls"));
    setenv("LDAPHOME", home_->path().c_str(), 1);
    setenv("QUARNINSTANCE", "TESTINST", 1);
    quarn_status status{};
    ASSERT_EQ(quarn_create_database("cldb", &status), QUARN_OK) << status.text;
    ASSERT_EQ(DBXAllocEnv(&env_), DBX_SUCCESS);
    ASSERT_EQ(DBXAllocConnect(env_, &dbc_), DBX_SUCCESS);
    ASSERT_EQ(DBXConnect(dbc_, "cldb", DBX_NTS, "cluser", DBX_NTS, "x", DBX_NTS), DBX_SUCCESS);
    ASSERT_EQ(exec("CREATE TABLE CLUSER.CHANGENUMBER (CHANGENUMBER INTEGER NOT NULL PRIMARY KEY)"),
              DBX_SUCCESS);
    char suffix[] = "cn=changelog";
    char* argv[] = {suffix, nullptr};
    ASSERT_NE(newPlugin(SLAPI_PLUGIN_TYPE_POSTOPERATION, "changelogplug.dll", "CLInit", 1, argv),
              nullptr);
    changelog_ = make_backend("rdbm");
    auto* store = new RdbmPrivate();
    store->database = "cldb";
    store->user = "cluser";
    changelog_->be_private = store;
    other_ = make_backend("ldcf");
  }
  static int exec(const std::string& sql) {
    DBXHSTMT stmt = nullptr;
    if (DBXAllocStmt(dbc_, &stmt) != DBX_SUCCESS) return -1;
    int rc = DBXExecDirect(stmt, sql.c_str(), DBX_NTS, 1);
    DBXFreeStmt(stmt, DBX_DROP);
    return rc;
  }
  // Rows numbered from..to in the table and their entries in the directory, as another
  // writer would have left them.
  static void write_ahead(int from, int to) {
    for (int n = from; n <= to; ++n) {
      ASSERT_EQ(exec("INSERT INTO CLUSER.CHANGENUMBER VALUES (" + std::to_string(n) + ")"),
                DBX_SUCCESS);
      ASSERT_EQ(slapi_delete_changelog("cn=ahead", kSuffix, std::to_string(n).c_str(), nullptr), 0);
    }
  }
  static std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (int i = 0; i < slapi_host_changelog_count(); ++i) out.push_back(slapi_host_changelog_call(i));
    return out;
  }
  static int remove_entry(Backend* be, const char* dn) {
    return be->be_repl->ri_delete_hook(be, nullptr, nullptr, dn, nullptr);
  }

  static TempDir* home_;
  static DBXHENV env_;
  static DBXHDBC dbc_;
  static Backend* changelog_;
  static Backend* other_;
};
TempDir* ChangelogPluginTest::home_ = nullptr;
DBXHENV ChangelogPluginTest::env_ = nullptr;
DBXHDBC ChangelogPluginTest::dbc_ = nullptr;
Backend* ChangelogPluginTest::changelog_ = nullptr;
Backend* ChangelogPluginTest::other_ = nullptr;

// The steps share the plug-in's process-wide state, so they run in order in one test.
TEST_F(ChangelogPluginTest, ChangesAreNumberedOnceAcrossStartsAndThreads) {
{
  SCOPED_TRACE("WithoutTheChangelogBackendABackendStaysAsItWas");
  EXPECT_EQ(slapi_host_start_backend(other_), -1);
  EXPECT_EQ(other_->be_repl->ri_delete_hook, &original_delete);
  EXPECT_EQ(other_->be_repl->ri_add_hook, &original_add);
}

{
  SCOPED_TRACE("FirstStartContinuesFromTheTableAndCreatesTheRoot");
  write_ahead(5, 9);
  slapi_host_changelog_clear();
  slapi_host_set_changelog_backend(kSuffix, changelog_);
  ASSERT_EQ(slapi_host_start_backend(changelog_), 0);
  const auto seen = calls();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "counters next=10 count=5"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "register suffix=cn=changelog"), seen.end());
  EXPECT_EQ(slapi_host_entry_exists(kSuffix), 1);
  // A second start keeps the state and guards the suffix entry.
  ASSERT_EQ(slapi_host_start_backend(changelog_), 0);
  EXPECT_EQ(remove_entry(changelog_, kSuffix), 92);
  EXPECT_EQ(remove_entry(changelog_, "changenumber=5,cn=changelog"), 0);
  EXPECT_EQ(changelog_->be_repl->ri_modify_hook(changelog_, nullptr, nullptr, kSuffix, nullptr,
                                                nullptr),
            0);
}

{
  SCOPED_TRACE("ARestartedBackendRunsItsOwnHookOnce");
  ASSERT_EQ(slapi_host_start_backend(other_), 0);
  ASSERT_EQ(slapi_host_start_backend(other_), 0);
  slapi_host_changelog_clear();
  g_original_deletes = 0;
  EXPECT_EQ(remove_entry(other_, "cn=a,o=x"), 0);
  EXPECT_EQ(g_original_deletes, 1);
  const auto seen = calls();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "delete changenumber=10,cn=changelog dn=cn=a,o=x rc=0"),
            seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "counters next=11 count=6"), seen.end());
}

{
  SCOPED_TRACE("TakenNumbersAreSkipped");
  // Two numbers written ahead: the change takes the third.
  write_ahead(11, 12);
  slapi_host_changelog_clear();
  EXPECT_EQ(remove_entry(other_, "cn=b,o=x"), 0);
  auto seen = calls();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "delete changenumber=13,cn=changelog dn=cn=b,o=x rc=0"),
            seen.end());
  // A long run written ahead: after ten refusals the table's highest number is read.
  write_ahead(14, 40);
  slapi_host_changelog_clear();
  EXPECT_EQ(remove_entry(other_, "cn=c,o=x"), 0);
  seen = calls();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "delete changenumber=41,cn=changelog dn=cn=c,o=x rc=0"),
            seen.end());
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                          [](const std::string& c) { return c.rfind("delete ", 0) == 0; }),
            11);
}

{
  SCOPED_TRACE("AddsAreSkippedOrUnloggedAsTheOperationSays");
  Operation operation{};
  operation.o_pblock = slapi_pblock_new();
  int skip = -1;
  ASSERT_EQ(slapi_pblock_set(operation.o_pblock, SLAPI_CL_SKIP, &skip), 0);
  g_original_adds = 0;
  slapi_host_changelog_clear();
  EXPECT_EQ(other_->be_repl->ri_add_hook(other_, nullptr, &operation, "cn=d,o=x", nullptr), 0);
  EXPECT_EQ(g_original_adds, 0);
  // No operation record: the hook runs, nothing is logged.
  EXPECT_EQ(other_->be_repl->ri_add_hook(other_, nullptr, nullptr, "cn=d,o=x", nullptr), 0);
  EXPECT_EQ(g_original_adds, 1);
  EXPECT_EQ(slapi_host_changelog_count(), 0);
  skip = 0;
  ASSERT_EQ(slapi_pblock_set(operation.o_pblock, SLAPI_CL_SKIP, &skip), 0);
  EXPECT_EQ(other_->be_repl->ri_add_hook(other_, nullptr, &operation, "cn=d,o=x", nullptr), 0);
  EXPECT_EQ(g_original_adds, 2);
  const auto seen = calls();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "add changenumber=42,cn=changelog rc=0"), seen.end());
  slapi_pblock_destroy(operation.o_pblock);
}

{
  SCOPED_TRACE("AFailedHookResultReachesTheCaller");
  g_original_result = 53;
  g_original_deletes = 0;
  EXPECT_EQ(remove_entry(other_, "cn=e,o=x"), 53);
  EXPECT_EQ(g_original_deletes, 1);
  g_original_result = 0;
  // The change-log entry cannot be written: the change is made all the same, so the hook
  // still runs and the failure is what the caller sees.
  g_original_deletes = 0;
  slapi_host_fail_allocations_after(0);
  const int failed = remove_entry(other_, "cn=f,o=x");
  slapi_host_clear_faults();
  EXPECT_EQ(failed, 90);
  EXPECT_EQ(g_original_deletes, 1);
}

{
  SCOPED_TRACE("ManyThreadsNumberEachChangeOnce");
  slapi_host_changelog_clear();
  constexpr int kThreads = 8;
  constexpr int kChanges = 1000;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kChanges; ++i) {
        std::string dn = "cn=t" + std::to_string(t) + "-" + std::to_string(i) + ",o=x";
        if (remove_entry(other_, dn.c_str()) != 0) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  std::set<int> numbers;
  int deletes = 0;
  for (const auto& c : calls()) {
    if (c.rfind("delete changenumber=", 0) != 0) continue;
    ++deletes;
    numbers.insert(std::stoi(c.substr(20)));
  }
  EXPECT_EQ(deletes, kThreads * kChanges);
  ASSERT_EQ(numbers.size(), static_cast<size_t>(kThreads * kChanges));
  EXPECT_EQ(*numbers.rbegin() - *numbers.begin() + 1, kThreads * kChanges);
}

}

}  // namespace
