// The audit log plug-in under load: many threads writing while the configuration switches
// between two log files. Every record must arrive whole, none lost, in a file only its owner
// can read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../support/temp_dir.h"
#include "msgcore.h"
#include "srvplugapi_host.h"

namespace {

// An installation home of its own: the staged plug-ins, and log paths below it.
class AuditPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* stage = std::getenv("LDA_STAGE_HOME");
    ASSERT_NE(stage, nullptr);
    std::filesystem::create_symlink(std::string(stage) + "/lib", home_.file("lib"));
    std::filesystem::create_symlink(std::string(stage) + "/nls", home_.file("nls"));
    setenv("LDAPHOME", home_.path().c_str(), 1);
    Slapi_PBlock* plugin = newPlugin(SLAPI_PLUGIN_TYPE_AUDIT, "auditlogger.dll", "audit_init",
                                     0, nullptr);
    ASSERT_NE(plugin, nullptr);
    ASSERT_EQ(insertAuditPlugin(&plugins_, plugin), 0);
  }
  void TearDown() override {
    slapi_plugin_list_free(plugins_);
    unsetenv("LDAPHOME");
  }

  void configure(const char* path) {
    AuditConfig config{};
    config.logPath = const_cast<char*>(path);
    config.auditOn = config.search = 1;
    ASSERT_EQ(slapi_host_audit_event(plugins_, SLAPI_AUDIT_CONFIG, &config), 0);
  }

  TempDir home_{"lda-audit"};
  Slapi_PluginList* plugins_ = nullptr;
};

// Counts the records of a log and checks that each line belongs to a whole record.
int whole_records(const std::string& file) {
  static const std::regex header(
      R"(\d{4}-\d\d-\d\d-\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d(DST)?--V3 Search--bindDN: cn=t\d+,o=example--client: 192\.0\.2\.1:389--connectionID: \d+--received: .*--Success)");
  static const char* const body[] = {"base: o=example", "scope: wholeSubtree",
                                     "derefAliases: neverDerefAliases", "typesOnly: false",
                                     "filter: (objectclass=*)"};
  std::ifstream in(file);
  std::string line;
  int records = 0;
  while (std::getline(in, line)) {
    EXPECT_TRUE(std::regex_match(line, header)) << line;
    for (const char* expected : body) {
      EXPECT_TRUE(std::getline(in, line));
      EXPECT_EQ(line, expected);
    }
    ++records;
  }
  return records;
}

TEST_F(AuditPluginTest, ThreadsWriteWholeRecordsWhileTheConfigurationSwitches) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 5000;
  configure("/a.log");
  std::atomic<int> running{kThreads};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([this, t, &running] {
      std::string dn = "cn=t" + std::to_string(t) + ",o=example";
      char base[] = "o=example", filter[] = "(objectclass=*)", address[] = "192.0.2.1";
      AuditSearch search{base, 3, 1, 0, filter, nullptr};
      AuditRecord record{};
      record.time = record.receivedTime = 1042617909;
      record.version = 2;
      record.authKind = 3;
      record.connectionId = t;
      record.clientAddress = address;
      record.clientPort = 389;
      record.operation = 3;
      record.bindDN = dn.data();
      record.body = &search;
      for (int k = 0; k < kRecords; ++k)
        slapi_host_audit_event(plugins_, SLAPI_AUDIT_OPERATION, &record);
      --running;
    });
  for (int k = 0; running > 0; ++k) configure(k % 2 == 0 ? "/b.log" : "/a.log");
  for (auto& writer : writers) writer.join();

  const int total = whole_records(home_.file("a.log")) + whole_records(home_.file("b.log"));
  EXPECT_EQ(total, kThreads * kRecords);
  for (const char* name : {"a.log", "b.log"}) {
    struct stat info {};
    if (::stat(home_.file(name).c_str(), &info) == 0) {
      EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
    }
  }
}

// Each record's time is its own: records of one thread in the same second differ in their
// milliseconds only, and a record of another second (earlier or later, in or out of
// daylight saving time) reads that second in the local zone.
TEST_F(AuditPluginTest, EachRecordShowsItsOwnTimeInTheLocalZone) {
  const char* saved = std::getenv("TZ");
  const std::string old_zone = saved != nullptr ? saved : "";
  setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  tzset();
  configure("/time.log");
  struct Case {
    int32_t time, milliseconds;
    const char* expected;
  } cases[] = {
      {1042617909, 42, "2003-01-15-03:05:09.042-05:00--a"},
      {1042617909, 7, "2003-01-15-03:05:09.007-05:00--a"},
      {1042617910, 0, "2003-01-15-03:05:10.000-05:00--a"},
      {1057000000, 999, "2003-06-30-15:06:40.999-05:00DST--a"},
      {1042617909, 500, "2003-01-15-03:05:09.500-05:00--a"},
  };
  char text[] = "a\n";
  for (const Case& c : cases) {
    AuditTextRecord record{c.time, c.milliseconds, 0, text};
    ASSERT_EQ(slapi_host_audit_event(plugins_, SLAPI_AUDIT_TEXT, &record), 0);
  }
  if (saved != nullptr)
    setenv("TZ", old_zone.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  std::ifstream in(home_.file("time.log"));
  std::string line;
  for (const Case& c : cases) {
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line, c.expected);
  }
  EXPECT_FALSE(std::getline(in, line)) << line;
}

// An existing log keeps its mode; a new one is made 0600 whatever the umask.
TEST_F(AuditPluginTest, NewLogIsOwnerOnlyAndAnExistingOneKeepsItsMode) {
  const mode_t old_mask = ::umask(0);
  { std::ofstream(home_.file("kept.log")) << ""; }
  ASSERT_EQ(::chmod(home_.file("kept.log").c_str(), 0640), 0);
  for (const char* path : {"/new.log", "/kept.log"}) {
    configure(path);
    char text[] = "started\n";
    AuditTextRecord record{1042617909, 0, 1, text};
    slapi_host_audit_event(plugins_, SLAPI_AUDIT_TEXT, &record);
  }
  ::umask(old_mask);
  struct stat info {};
  ASSERT_EQ(::stat(home_.file("new.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home_.file("kept.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

// A full disk reaches the server's message log once per path, through msgcore's sink.
std::vector<int> g_messages;
void record_message(const msgcore_record* record) { g_messages.push_back(record->number); }

TEST_F(AuditPluginTest, FullDiskIsReportedOnceThroughTheMessageSink) {
  std::filesystem::create_symlink("/dev/full", home_.file("full.log"));
  g_messages.clear();
  msgcore_set_sink(record_message);
  configure("/full.log");
  char text[] = "x\n";
  AuditTextRecord record{1042617909, 0, 1, text};
  for (int i = 0; i < 3; ++i) slapi_host_audit_event(plugins_, SLAPI_AUDIT_TEXT, &record);
  msgcore_set_sink(nullptr);
  EXPECT_EQ(g_messages, std::vector<int>{118});
}

}  // namespace
