// The sign-on sessions kept on the server: what is live, what ends what, what the file
// holds (never the id, the key, the DN or a password), the bounds per user and for the
// file, and changes from several processes at once, none lost.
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

// Fixture for the session store tests. Each test gets its own scratch folder, a path in it where
// no file exists until something writes one, and one fixed web key. The helpers derive a session's
// id, key and credentials text from a small number, so a test can open a session through one store
// and later ask another store over the same file about it, keeping nothing but the id.
class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed pattern (1, 8, 15 and so on) and not random bytes: stores made separately must hold
    // the same key to open each other's records.
    for (std::size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<unsigned char>(i * 7 + 1);
  }
  std::string text() const { return lda::read_whole_file(file_); }
  std::size_t lines() const {
    std::istringstream in(text());
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    return count;
  }
  static std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }
  static SessionName named(const std::string& id, const std::string& user, std::int64_t in = 3600) {
    return SessionName{id, user, now(), now() + in};
  }
  // Each session's own key: derived from its id here, random in the console.
  static SealKey keyOf(const std::string& id) {
    // The id's characters are repeated over the key and the index is added, so different
    // 32-character ids give different keys. For idOf(1), byte 0 is '0' + 0 = 48 and byte 31 is '1'
    // + 31 = 80. The id must not be empty, as its size is the divisor.
    SealKey key{};
    for (std::size_t i = 0; i < key.size(); ++i)
      key[i] = static_cast<unsigned char>(id[i % id.size()] + i);
    return key;
  }
  void open(SessionStore& store, const SessionName& s) {
    store.open(s, keyOf(s.id), "credentials of " + s.id);
  }
  // Live means more than opened: the text must also be the one the open() helper stored for this
  // id, so another session's credentials coming back would not count. It fits sessions opened
  // through that helper.
  bool isLive(const SessionStore& store, const std::string& id) const {
    SessionName named;
    const auto opened = store.credentials(id, keyOf(id), now(), named);
    return opened && *opened == "credentials of " + id;
  }

  TempDir scratch_{"lda_sessions_"};
  std::string file_ = (fs::path(scratch_.path()) / "sessions").string();
  WebKey key_{};
};

std::string idOf(std::size_t i) {
  std::ostringstream text;
  text << std::hex;
  // The width holds for one insertion only, so it is set for the number alone; idOf(0xabc) gives
  // 29 zeros and then abc.
  text.width(32);
  text.fill('0');
  text << i;
  return text.str();
}

TEST_F(Sessions, LiveOnlyAsRecordedAndOnlyWithItsKey) {
  SessionStore store(key_, file_);
  const SessionName admin = named(idOf(1), "root");
  SessionName got;
  // Nothing has been written yet, so a missing file must read as no session and not as an error.
  EXPECT_FALSE(store.credentials(admin.id, keyOf(admin.id), now(), got)) << "no file, no session";
  open(store, admin);
  SealKey otherKey = keyOf(admin.id);
  otherKey[31] ^= 1;
  // Each refused case differs from the first in one value only, so a refusal can be put down to
  // the id, the key or the time. The last one fixes the boundary: a session is already over in the
  // second equal to its expiry.
  const struct {
    const char* intent;
    std::string id;
    SealKey key;
    std::int64_t at;
    bool live;
  } cases[] = {
      {"as recorded", admin.id, keyOf(admin.id), now(), true},
      {"another id", idOf(2), keyOf(admin.id), now(), false},
      {"the id with one bit of its key changed", admin.id, otherKey, now(), false},
      {"at its expiry", admin.id, keyOf(admin.id), admin.expiry, false},
  };
  for (const auto& c : cases) {
    const auto opened = store.credentials(c.id, c.key, c.at, got);
    EXPECT_EQ(opened.has_value(), c.live) << c.intent;
    if (c.live) {
      EXPECT_EQ(*opened, "credentials of " + admin.id) << c.intent;
    }
  }
  // Three refused lookups have used the same variable since the session opened, so this also needs
  // them to leave its times as they were.
  EXPECT_EQ(got.issued, admin.issued);
  EXPECT_EQ(got.expiry, admin.expiry);
  // Another store over the same file (another process) finds it; another web key does not.
  EXPECT_TRUE(isLive(SessionStore(key_, file_), admin.id));
  WebKey other = key_;
  other[0] ^= 1;
  EXPECT_FALSE(isLive(SessionStore(other, file_), admin.id));
}

// The file holds no id, key, user or credentials; a record moved to another session's
// line, or given a later expiry, no longer opens.
TEST_F(Sessions, TheFileAloneGivesNothingBack) {
  SessionStore store(key_, file_);
  const SessionName admin = named(idOf(0xabc), "cn=root,o=secretcorp");
  store.open(admin, keyOf(admin.id), "14:cn=root,o=secretpassword");
  const std::string held = text();
  // The DN is searched for in capitals too, in case a normalised form of the user is what gets
  // written.
  for (const std::string& hidden : {admin.id, std::string("secretcorp"), std::string("SECRETCORP"),
                                    std::string("secretpassword")})
    EXPECT_EQ(held.find(hidden), std::string::npos) << hidden;
  struct stat info {};
  ASSERT_EQ(::stat(file_.c_str(), &info), 0);
  // The mask takes in the set-id and sticky bits, so the mode must be exactly owner read and
  // write.
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  const std::string expiry = std::to_string(admin.expiry);
  std::string later = held;
  // The expiry stands in the file as plain decimal digits. If it did not, find would return npos
  // and replace would throw, so the edit cannot silently do nothing.
  later.replace(later.find(expiry), expiry.size(), std::to_string(admin.expiry + 3600));
  lda::write_file_atomically(file_, later, 0600, 0600);
  EXPECT_FALSE(isLive(store, admin.id)) << "a later expiry written in";
  // With the original bytes back the session opens again, so nothing was lost for good by the
  // edited file.
  lda::write_file_atomically(file_, held, 0600, 0600);
  SessionName got;
  EXPECT_TRUE(store.credentials(admin.id, keyOf(admin.id), now(), got));
}

TEST_F(Sessions, EachEndEndsWhatItNames) {
  SessionStore store(key_, file_);
  const SessionName adminHere = named(idOf(0xa), "root");
  const SessionName adminThere = named(idOf(0xb), "root");
  const SessionName clerk = named(idOf(0xc), "clerk");
  for (const auto& s : {adminHere, adminThere, clerk}) open(store, s);

  store.end({adminHere.id});
  EXPECT_FALSE(isLive(store, adminHere.id)) << "a logoff ends its own session";
  EXPECT_TRUE(isLive(store, adminThere.id)) << "the same user's other sign-on stays";
  EXPECT_TRUE(isLive(store, clerk.id));

  // One id has already ended and the other was never opened; neither may raise an error or disturb
  // the remaining sessions.
  store.end({adminHere.id, idOf(0xff)});  // not recorded: passed over
  EXPECT_TRUE(isLive(store, adminThere.id));

  store.endUser("clerk");
  EXPECT_FALSE(isLive(store, clerk.id)) << "a password change ends the user's sessions";
  EXPECT_TRUE(isLive(store, adminThere.id));
}

TEST_F(Sessions, AUsersSignOnsBeyondTheLimitEndTheOldest) {
  SessionStore store(key_, file_);
  // Opened before all the others, so a limit that counted sessions without regard to the user
  // would end this one first.
  const SessionName clerk = named(idOf(0xffff), "clerk");
  open(store, clerk);
  // Three too many: sessions 0, 1 and 2 have to go and 3 becomes the oldest one left. The checks
  // below sit on both sides of that edge. Many of these share the same issue second, so the order
  // of opening has to decide which is oldest.
  const std::size_t opened = kMaxSessionsPerUser + 3;
  for (std::size_t i = 0; i < opened; ++i) open(store, named(idOf(i), "root"));
  for (std::size_t i : {std::size_t{0}, std::size_t{2}})
    EXPECT_FALSE(isLive(store, idOf(i))) << "oldest " << i << " ended";
  for (std::size_t i : {std::size_t{3}, opened - 1})
    EXPECT_TRUE(isLive(store, idOf(i))) << "newer " << i << " kept";
  EXPECT_TRUE(isLive(store, clerk.id)) << "another user's session stays";
  // One line for each record and no header: the full allowance for root plus the clerk's one.
  EXPECT_EQ(lines(), kMaxSessionsPerUser + 1);
}

// A full file: a user who holds sessions gives up the oldest of them; one who holds none
// is refused; nobody else's session ever ends.
TEST_F(Sessions, AFullFileNeverEndsAnotherUsersSession) {
  // Three sessions for a user and five for the file. The opens below fill it exactly: three for
  // low, one for root and one for other.
  SessionStore store(key_, file_, SessionLimits{3, 5});
  for (std::size_t i = 0; i < 3; ++i) open(store, named(idOf(i), "low"));
  open(store, named(idOf(10), "root"));
  open(store, named(idOf(11), "other"));
  EXPECT_EQ(store.count(now()), 5u);
  open(store, named(idOf(3), "low"));
  EXPECT_FALSE(isLive(store, idOf(0))) << "the user's own oldest made room";
  EXPECT_TRUE(isLive(store, idOf(3)));
  EXPECT_TRUE(isLive(store, idOf(10)) && isLive(store, idOf(11)));
  // Root holds one session, well under the limit of three, so it is the full file alone that costs
  // it number 10.
  open(store, named(idOf(12), "root"));
  EXPECT_FALSE(isLive(store, idOf(10))) << "root's own oldest made room";
  EXPECT_TRUE(isLive(store, idOf(1)) && isLive(store, idOf(11)));
  // The newcomer has nothing of its own to give up, so the open throws and the five records stay
  // as they are.
  EXPECT_THROW(open(store, named(idOf(20), "newcomer")), SessionsFull);
  EXPECT_FALSE(isLive(store, idOf(20)));
  EXPECT_EQ(store.count(now()), 5u);
  for (std::size_t i : {1, 2, 3, 11, 12}) EXPECT_TRUE(isLive(store, idOf(i))) << i;
}

TEST_F(Sessions, ExpiredAndDamagedRecordsGoAtTheNextChange) {
  {
    // The inner scope closes the stream, so both damaged lines are on disk before the store reads
    // the file.
    std::ofstream out(file_);
    out << "not a record\n" << std::string(64, 'a') << " short 99\n";
  }
  SessionStore store(key_, file_);
  // Two seconds of life: long enough for the check right after opening, and surely over after the
  // sleep of three.
  const SessionName brief = named(idOf(1), "root", 2);
  open(store, brief);
  EXPECT_TRUE(isLive(store, brief.id));
  ::sleep(3);
  const SessionName fresh = named(idOf(2), "root");
  open(store, fresh);
  // Only the fresh session is left; the two damaged lines and the expired record have been dropped
  // by the store's own writes.
  EXPECT_EQ(lines(), 1u) << text();
  EXPECT_TRUE(isLive(store, fresh.id));
}

TEST_F(Sessions, AFolderThatCannotBeWrittenIsAnErrorNamingTheFile) {
  // Permission bits do not stop root, so the write would succeed and there would be no error to
  // look at.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes any folder";
  const fs::path folder = fs::path(scratch_.path()) / "webk";
  fs::create_directories(folder);
  const std::string file = (folder / "sessions").string();
  SessionStore store(key_, file);
  const SessionName admin = named(idOf(1), "root");
  // Recorded while the folder can still be written, so that there is a live session whose end can
  // fail.
  store.open(admin, keyOf(admin.id), "x");
  ::chmod(folder.c_str(), 0500);
  try {
    store.end({admin.id});
    ADD_FAILURE() << "the end was not recorded, and nothing said so";
  } catch (const KeyMaterialError& e) {
    EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
  }
  ::chmod(folder.c_str(), 0700);
  SessionName got;
  EXPECT_TRUE(store.credentials(admin.id, keyOf(admin.id), now(), got))
      << "still live, as the error says";
}

// Processes opening and ending sessions at once: every change is kept.
TEST_F(Sessions, ChangesAtOnceAreAllKept) {
  constexpr int kWriters = 6;
  constexpr int kEach = 15;
  // Ids cannot collide while kEach stays below 1000: writer 2, session 7 is number 2007.
  auto id = [](int writer, int i) { return idOf(static_cast<std::size_t>(writer * 1000 + i)); };
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child leaves through _exit with this status, so it runs neither the fixture's clean-up
      // nor the rest of the tests, and an exception reaches the parent as 1.
      int status = 0;
      try {
        SessionStore store(key_, file_);
        // All writers sign on the same user, so up to 6 * 15 = 90 sessions can be live at once.
        // The limit per user has to leave room for them, or the oldest would end and look like
        // lost changes.
        for (int i = 0; i < kEach; ++i) open(store, named(id(w, i), "root"));
        // Every other one ends again, the same moment the others write.
        for (int i = 0; i < kEach; i += 2) store.end({id(w, i)});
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
  // A new store reads what the children left: of each writer's 15 sessions the 8 even ones have
  // ended and the 7 odd ones live, 42 in all.
  SessionStore store(key_, file_);
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(isLive(store, id(w, i)), i % 2 == 1) << "writer " << w << " session " << i;
}

}  // namespace
