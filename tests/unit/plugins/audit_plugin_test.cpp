// The audit log plug-in under load: many threads writing while the configuration switches
// between two log files. Every record must arrive whole, none lost, in a file only its owner
// can read.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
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
    std::filesystem::create_symlink(std::string(stage) + "/etc", home_.file("etc"));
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

// A search record of writer t, as whole_records expects it.
struct SearchRecord {
  explicit SearchRecord(int t) : dn("cn=t" + std::to_string(t) + ",o=example") {
    record.time = record.receivedTime = 1042617909;
    record.version = 2;
    record.authKind = 3;
    record.connectionId = t;
    record.clientAddress = address;
    record.clientPort = 389;
    record.operation = 3;
    record.bindDN = dn.data();
    record.body = &search;
  }
  SearchRecord(const SearchRecord&) = delete;
  SearchRecord& operator=(const SearchRecord&) = delete;
  std::string dn;
  char base[10] = "o=example", filter[16] = "(objectclass=*)", address[10] = "192.0.2.1";
  AuditSearch search{base, 3, 1, 0, filter, nullptr};
  AuditRecord record{};
};

TEST_F(AuditPluginTest, ThreadsWriteWholeRecordsWhileTheConfigurationSwitches) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 5000;
  configure("/a.log");
  std::atomic<int> running{kThreads};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([this, t, &running] {
      SearchRecord search(t);
      for (int k = 0; k < kRecords; ++k)
        slapi_host_audit_event(plugins_, SLAPI_AUDIT_OPERATION, &search.record);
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

// A replica's credentials changed, an entry added with a secret and a search that asserts a
// password: the log names the attributes and the filter's shape, never a secret value,
// whatever name the schema knows the type by (its OID 2.5.4.35, options) and whatever the
// value holds (a line feed).
TEST_F(AuditPluginTest, SecretsNeverReachTheLog) {
  AuditConfig config{};
  char path[] = "/secrets.log";
  config.logPath = path;
  config.auditOn = config.search = config.add = config.modify = 1;
  ASSERT_EQ(slapi_host_audit_event(plugins_, SLAPI_AUDIT_CONFIG, &config), 0);
  char replica[] = "cn=r1,cn=localhost", credentials[] = "replicaCredentials: s3cret-1",
       by_oid[] = "2.5.4.35: s3cret-5\nsecond line s3cret-6\ndescription: shown";
  AuditModification change{3, credentials};
  AuditModification oid_change{1, by_oid};
  AuditModification* changes[] = {&change, &oid_change, nullptr};
  AuditModify modify{replica, changes};
  char person[] = "cn=a,o=example",
       attributes[] = "cn: a\nsharedSecret: s3cret-2\nuserPassword:: czNjcmV0\n"
                      "2.5.4.35;binary: s3cret-7\n and more s3cret-8\nsn: b";
  AuditAdd add{person, attributes};
  char base[] = "o=example";
  char filter[] =
      "(&(objectClass=*)(|(userPassword=s3cret-3)(replicaCredentials:caseExactMatch:=s3cret-4)"
      "(2.5.4.35=s3cret-9\ns3cret-10)))";
  AuditSearch search{base, 3, 1, 0, filter, nullptr};
  struct Case {
    int operation;
    void* body;
  };
  for (const Case& c : {Case{5, &modify}, Case{4, &add}, Case{3, &search}}) {
    SearchRecord record(1);
    record.record.operation = c.operation;
    record.record.body = c.body;
    slapi_host_audit_event(plugins_, SLAPI_AUDIT_OPERATION, &record.record);
  }
  std::ifstream in(home_.file("secrets.log"));
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  EXPECT_EQ(log.find("czNjcmV0"), std::string::npos) << log;
  for (const char* shown :
       {"replace: replicaCredentials: xxxx\n", "add: 2.5.4.35: xxxx\\0Adescription: shown\n",
        "sharedSecret: xxxx", "userPassword:: xxxx\\0A2.5.4.35;binary: xxxx\\0Asn: b\n",
        "filter: "
        "(&(objectClass=*)(|(userPassword=xxxx)(replicaCredentials:caseExactMatch:=xxxx)"
        "(2.5.4.35=xxxx)))\n"})
    EXPECT_NE(log.find(shown), std::string::npos) << shown << "\n" << log;
}

// The disk fills while 16 threads write: each record that does not fit is taken back whole,
// so once space returns every line of the log belongs to a whole record and the records
// written then follow on lines of their own. The log lives on a small tmpfs in a mount
// namespace of a child process (where none can be made, the file-size limit test below
// stands in).
TEST_F(AuditPluginTest, FullDiskLeavesOnlyWholeRecords) {
  const std::string mount_point = home_.file("full");
  std::filesystem::create_directory(mount_point);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool tmpfs = ::unshare(CLONE_NEWNS) == 0 &&
                       ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                       ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=256k") == 0;
    if (!tmpfs) ::_exit(6);
    configure("/full/audit.log");
    const auto write_all = [this](int threads, int records) {
      std::vector<std::thread> writers;
      for (int t = 0; t < threads; ++t)
        writers.emplace_back([this, t, records] {
          SearchRecord search(t);
          for (int k = 0; k < records; ++k)
            slapi_host_audit_event(plugins_, SLAPI_AUDIT_OPERATION, &search.record);
        });
      for (auto& writer : writers) writer.join();
    };
    write_all(16, 2000);  // about 8 MB for a 256 KB file system
    // Space returns.
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", MS_REMOUNT, "size=16m") != 0) ::_exit(4);
    write_all(4, 50);
    std::error_code error;
    std::filesystem::copy_file(mount_point + "/audit.log", home_.file("audit.copy"), error);
    ::_exit(error ? 5 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 6) GTEST_SKIP() << "no tmpfs here: the file-size limit test stands in";
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child could not fill or free the file system";
  const std::string log = home_.file("audit.copy");
  const int records = whole_records(log);
  EXPECT_GE(records, 200) << "the records written after space returned";
  EXPECT_LT(std::filesystem::file_size(log), 16u * 2000u * 250u) << "the disk did fill";
}

// plughost, as the server, under a file-size limit of 256 KB (the signal left as the
// system sets it): the limit is a full disk, so the process lives on, every record that
// does not fit is taken back whole, and a later run without the limit appends records on
// lines of their own.
TEST_F(AuditPluginTest, FileSizeLimitIsAFullDiskForTheRealProgram) {
  const std::string plughost = std::string(std::getenv("LDA_STAGE_HOME")) + "/bin/plughost";
  const auto run = [&](const char* load, bool limited) {
    const pid_t child = fork();
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_DFL);
      if (limited) {
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 256 * 1024;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(120);
      }
      if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(121);
      ::execl(plughost.c_str(), plughost.c_str(), "--time", "1042617909.042", "--audit-config",
              "/limited.log", "--audit-load", load, "audit", "auditlogger.dll", "audit_init",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    return status;
  };
  const int limited = run("16:2000", true);  // about 8 MB
  EXPECT_TRUE(WIFEXITED(limited) && WEXITSTATUS(limited) == 0)
      << (WIFSIGNALED(limited) ? "killed by signal " + std::to_string(WTERMSIG(limited))
                               : "status " + std::to_string(WEXITSTATUS(limited)));
  const std::uintmax_t full = std::filesystem::file_size(home_.file("limited.log"));
  EXPECT_LE(full, 256u * 1024u);
  EXPECT_GT(full, 200u * 1024u) << "the limit was reached";
  const int later = run("4:50", false);
  EXPECT_TRUE(WIFEXITED(later) && WEXITSTATUS(later) == 0);

  // Every line belongs to a whole record (all of one length), and the 200 records written
  // after the limit are all there.
  static const char* const body[] = {"base: ou=people,o=example", "scope: wholeSubtree",
                                     "derefAliases: neverDerefAliases", "typesOnly: false",
                                     "filter: (&(objectclass=person)(uid=loader*))",
                                     "attributes: cn sn mail"};
  std::ifstream in(home_.file("limited.log"));
  std::string line;
  std::uintmax_t record_length = 0;
  while (std::getline(in, line)) {
    ASSERT_NE(line.find("--V3 Search--bindDN: cn=loader,o=example--client: 192.0.2.10:50123--"),
              std::string::npos)
        << line;
    std::uintmax_t length = line.size() + 1;
    for (const char* expected : body) {
      ASSERT_TRUE(std::getline(in, line));
      ASSERT_EQ(line, expected);
      length += line.size() + 1;
    }
    if (record_length == 0) record_length = length;
    ASSERT_EQ(length, record_length);
  }
  ASSERT_GT(record_length, 0u);
  EXPECT_EQ(std::filesystem::file_size(home_.file("limited.log")) - full, 200u * record_length);
}

}  // namespace
