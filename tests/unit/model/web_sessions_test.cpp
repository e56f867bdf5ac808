// The sign-on sessions kept on the server: what is live, what ends what, what the file
// holds (never the DN, the random part or a password), and changes from several
// processes at once, none lost.
#include "web_sessions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../support/temp_dir.h"
#include "secure_file.h"

namespace fs = std::filesystem;
using namespace lda::model;

namespace {

class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<unsigned char>(i * 7 + 1);
  }
  std::string text() const { return lda::read_whole_file(file_); }
  static std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }
  static SessionName named(const std::string& nonce, const std::string& dn,
                           std::int64_t in = 3600) {
    return SessionName{nonce, dn, now() + in};
  }

  TempDir scratch_{"lda_sessions_"};
  std::string file_ = (fs::path(scratch_.path()) / "sessions").string();
  WebKey key_{};
};

TEST_F(Sessions, LiveOnlyAsRecorded) {
  SessionStore store(key_, file_);
  const SessionName admin = named("0123456789abcdef", "cn=root");
  EXPECT_FALSE(store.isLive(admin, now())) << "no file, no session";
  store.open(admin);
  const struct {
    const char* intent;
    SessionName session;
    bool live;
  } cases[] = {
      {"as recorded", admin, true},
      {"the DN in other case", {admin.nonce, "CN=ROOT", admin.expiry}, true},
      {"another random part", {"0123456789abcdee", "cn=root", admin.expiry}, false},
      {"another user", {admin.nonce, "cn=clerk", admin.expiry}, false},
      {"another expiry", {admin.nonce, "cn=root", admin.expiry + 1}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(store.isLive(c.session, now()), c.live) << c.intent;
  EXPECT_FALSE(store.isLive(admin, admin.expiry)) << "at its expiry";
  // Another store over the same file (another process) sees it; another key does not.
  EXPECT_TRUE(SessionStore(key_, file_).isLive(admin, now()));
  WebKey other = key_;
  other[0] ^= 1;
  EXPECT_FALSE(SessionStore(other, file_).isLive(admin, now()));
}

TEST_F(Sessions, TheFileHoldsHashesOnlyForItsOwner) {
  SessionStore store(key_, file_);
  store.open(named("0123456789abcdef", "cn=root,o=secretcorp"));
  const std::string held = text();
  EXPECT_EQ(held.find("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(held.find("secretcorp"), std::string::npos);
  EXPECT_EQ(held.find("SECRETCORP"), std::string::npos);
  EXPECT_EQ(held.size(), 64 + 1 + 64 + 1 + std::to_string(now() + 3600).size() + 1) << held;
  struct stat info {};
  ASSERT_EQ(::stat(file_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(Sessions, EachEndEndsWhatItNames) {
  SessionStore store(key_, file_);
  const SessionName adminHere = named("000000000000000a", "cn=root");
  const SessionName adminThere = named("000000000000000b", "cn=root");
  const SessionName clerk = named("000000000000000c", "cn=clerk,o=example");
  for (const auto& s : {adminHere, adminThere, clerk}) store.open(s);

  store.end({adminHere});
  EXPECT_FALSE(store.isLive(adminHere, now())) << "a logoff ends its own session";
  EXPECT_TRUE(store.isLive(adminThere, now())) << "the same user's other sign-on stays";
  EXPECT_TRUE(store.isLive(clerk, now()));

  store.end({adminHere, named("00000000000000ff", "cn=nobody")});  // not recorded: passed over
  EXPECT_TRUE(store.isLive(adminThere, now()));

  store.endUser("CN=Clerk,O=Example");
  EXPECT_FALSE(store.isLive(clerk, now())) << "a password change ends the user's sessions";
  EXPECT_TRUE(store.isLive(adminThere, now()));
}

TEST_F(Sessions, AUsersSignOnsBeyondTheLimitEndTheOldest) {
  SessionStore store(key_, file_);
  auto nonce = [](std::size_t i) {
    std::ostringstream text;
    text << std::hex;
    text.width(16);
    text.fill('0');
    text << i;
    return text.str();
  };
  const SessionName clerk = named("ffffffffffffffff", "cn=clerk,o=example");
  store.open(clerk);
  const std::int64_t expiry = now() + 3600;
  auto admin = [&](std::size_t i) { return SessionName{nonce(i), "cn=root", expiry}; };
  const std::size_t opened = kMaxSessionsPerUser + 3;
  for (std::size_t i = 0; i < opened; ++i) store.open(admin(i));
  for (std::size_t i : {std::size_t{0}, std::size_t{2}})
    EXPECT_FALSE(store.isLive(admin(i), now())) << "oldest " << i << " ended";
  for (std::size_t i : {std::size_t{3}, opened - 1})
    EXPECT_TRUE(store.isLive(admin(i), now())) << "newer " << i << " kept";
  EXPECT_TRUE(store.isLive(clerk, now())) << "another user's session stays";
  std::istringstream lines(text());
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line);) ++count;
  EXPECT_EQ(count, kMaxSessionsPerUser + 1);
}

TEST_F(Sessions, ExpiredAndDamagedRecordsGoAtTheNextChange) {
  {
    std::ofstream out(file_);
    out << "not a record\n" << std::string(64, 'a') << " short 99\n";
  }
  SessionStore store(key_, file_);
  // One name, so its expiry does not move when the clock turns a second in between.
  const SessionName brief = named("0000000000000001", "cn=root", 2);
  store.open(brief);
  EXPECT_TRUE(store.isLive(brief, now()));
  ::sleep(3);
  const SessionName fresh = named("0000000000000002", "cn=root");
  store.open(fresh);
  std::istringstream lines(text());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) ++count;
  EXPECT_EQ(count, 1) << text();
  EXPECT_TRUE(store.isLive(fresh, now()));
}

TEST_F(Sessions, AFolderThatCannotBeWrittenIsAnErrorNamingTheFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes any folder";
  const fs::path folder = fs::path(scratch_.path()) / "webk";
  fs::create_directories(folder);
  const std::string file = (folder / "sessions").string();
  SessionStore store(key_, file);
  const SessionName admin = named("0123456789abcdef", "cn=root");
  store.open(admin);
  ::chmod(folder.c_str(), 0500);
  try {
    store.end({admin});
    ADD_FAILURE() << "the end was not recorded, and nothing said so";
  } catch (const KeyMaterialError& e) {
    EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
  }
  ::chmod(folder.c_str(), 0700);
  EXPECT_TRUE(store.isLive(admin, now())) << "still live, as the error says";
}

// Processes opening and ending sessions at once: every change is kept.
TEST_F(Sessions, ChangesAtOnceAreAllKept) {
  constexpr int kWriters = 6;
  constexpr int kEach = 15;
  const std::int64_t expiry = now() + 3600;
  auto nonce = [](int writer, int i) {
    char text[17];
    std::snprintf(text, sizeof text, "%08x%08x", writer, i);
    return std::string(text);
  };
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int status = 0;
      try {
        SessionStore store(key_, file_);
        for (int i = 0; i < kEach; ++i) store.open({nonce(w, i), "cn=root", expiry});
        // Every other one ends again, the same moment the others write.
        for (int i = 0; i < kEach; i += 2) store.end({{nonce(w, i), "cn=root", expiry}});
      } catch (...) {
        status = 1;
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  SessionStore store(key_, file_);
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(store.isLive({nonce(w, i), "cn=root", expiry}, now()), i % 2 == 1)
          << "writer " << w << " session " << i;
}

}  // namespace
