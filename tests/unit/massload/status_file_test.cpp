// The status file, the script's result file and the restart point read from the load
// program's messages.
#include "status_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "../relstore/store_test_home.h"
#include "secure_file.h"
#include "store_attr_info.h"

namespace lda::massload {
namespace {

// Checks how a failed load is remembered and picked up again: the script's states go into a status
// file, whose header then decides on recovery and whose S and A lines put the states back. The
// fixture builds a temporary home with an etc folder, a work folder and a four-attribute schema,
// and the tests write the input files by hand. Attribute states live in a global table, so the
// fixture resets it around each test and the round trip clears it between writing and reading.
void write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

class StatusFileTest : public testing::Test {
 protected:
  // The etc folder must exist before a status file can be written into it. The attribute table is
  // reset before the load so that it holds only the four test attributes. ASSERT_EQ ends the test
  // if the schema is refused, since the helpers below use the table's entries unchecked.
  void SetUp() override {
    ::mkdir((home_.path() + "/etc").c_str(), 0700);
    tmp_ = home_.path() + "/ldapimport";
    ::mkdir(tmp_.c_str(), 0700);
    status_.tmp_dir = tmp_;
    status_.status_file = *get_status_file();
    attr_info_reset();
    std::string schema = home_.path() + "/test.at";
    write(schema, schema_text());
    ASSERT_EQ(attr_info_load(schema.c_str()), 0);
  }
  void TearDown() override { attr_info_reset(); }
  static std::string schema_text() {
    std::string text;
    const char* names[] = {"cn", "sn", "mail", "uid"};
    int oid = 1;
    for (const char* name : names)
      text += "attributetypes: ( 1.2.3." + std::to_string(oid++) + " NAME '" + name +
              "' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15{256} )\n";
    return text;
  }
  // The lookup result is used without a null check, so the names here must be ones that
  // schema_text defines.
  static void set_states(int state) {
    for (const char* name : {"cn", "sn", "mail", "uid"}) attr_get_info(name)->ai_load_state = state;
  }
  static int state(const char* name) { return attr_get_info(name)->ai_load_state; }
  StoreTestHome home_;
  std::string tmp_;
  bkinfo status_;
};

TEST_F(StatusFileTest, StatusFileLivesInTheHomesEtcDirectory) {
  EXPECT_EQ(status_.status_file, home_.path() + "/etc/massload_status");
}

TEST_F(StatusFileTest, NoStatusFileIsACleanStart) {
  bkinfo fresh;
  EXPECT_EQ(failure_recovery(fresh), 0);
  EXPECT_EQ(fresh.recovery_reason, RECOVERY_NONE);
  EXPECT_FALSE(status_file_exists(fresh));
}

// A failed third attribute: the files before it succeeded, it failed, the rest are ready.
TEST_F(StatusFileTest, FailedLoadRoundTripsThroughTheScriptStates) {
  set_states(LOAD_READY);
  // The script's file stops at the failing mail line. uid, ldap_grp_desc and aclsrc have no line
  // in it, yet the status file must still list them, with 101 for ready.
  write(tmp_ + "/massload_status.tmp",
        "ldap_entry 103\nldap_desc 103\ncn 103\nsn 103\nmail 102\n");
  ASSERT_EQ(stream_out_status_file(status_, RECOVERY_LOAD_FAILED), 0);
  struct stat st {};
  ASSERT_EQ(::stat(status_.status_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = lda::read_whole_file(status_.status_file);
  EXPECT_NE(text.find("? LOAD_FAILED\n"), std::string::npos);
  EXPECT_NE(text.find("! " + tmp_ + "\n"), std::string::npos);
  EXPECT_NE(text.find("S ldap_entry 103\nS ldap_desc 103\nS ldap_grp_desc 101\nS aclsrc 101\n"
                      "A cn 103\nA sn 103\nA mail 102\nA uid 101\n# ####"),
            std::string::npos)
      << text;

  // Clearing the states proves that those checked below come from the file. The new record is
  // given only the file's path, so its tmp_dir must come from the ! line.
  set_states(0);
  bkinfo next;
  next.status_file = status_.status_file;
  EXPECT_EQ(failure_recovery(next), 1);
  EXPECT_EQ(next.tmp_dir, tmp_);
  // The time takes 26 characters before -GMT; substr throws if the text is shorter than that.
  EXPECT_EQ(next.status_time.substr(26), "-GMT") << next.status_time;
  ASSERT_EQ(stream_in_status_file(next), 0);
  EXPECT_EQ(next.entry_state, LOAD_SUCCEEDED);
  EXPECT_EQ(next.grp_desc_state, LOAD_READY);
  EXPECT_EQ(state("sn"), LOAD_SUCCEEDED);
  EXPECT_EQ(state("mail"), LOAD_FAILED);
  EXPECT_EQ(state("uid"), LOAD_READY);
}

// The file is written although no massload_status.tmp exists. failure_recovery then answers 0 but
// still reports the reason, where the failed load above gives 1.
TEST_F(StatusFileTest, ParseOnlyNeedsNoScriptStates) {
  EXPECT_EQ(stream_out_status_file(status_, RECOVERY_PARSE_ONLY), 0);
  bkinfo next;
  next.status_file = status_.status_file;
  EXPECT_EQ(failure_recovery(next), 0);
  EXPECT_EQ(next.recovery_reason, RECOVERY_PARSE_ONLY);
}

// The second script file starts with a valid line, so an unknown name further down must still
// leave no status file behind, not even a partial one.
TEST_F(StatusFileTest, FailedLoadWithoutScriptStatesOrWithAnUnknownNameWritesNothing) {
  EXPECT_EQ(stream_out_status_file(status_, RECOVERY_LOAD_FAILED), 80);
  write(tmp_ + "/massload_status.tmp", "ldap_entry 103\nnosuchattr 102\n");
  EXPECT_EQ(stream_out_status_file(status_, RECOVERY_LOAD_FAILED), 80);
  EXPECT_FALSE(status_file_exists(status_));
}

// The two readers judge different lines. get_header refuses a bad reason or an unknown line but
// lets S and A lines by, while stream_in_status_file passes over the ? lines here and checks the S
// and A ones. So "? LOAD_FAIL" gives 80 and 0, and "A nosuchattr 101" gives 0 and 80.
TEST_F(StatusFileTest, HeaderLinesItDoesNotTake) {
  struct Case {
    const char* text;
    int header;     // get_header
    int stream_in;  // stream_in_status_file
  } cases[] = {
      {"? LOAD_FAIL\n", 80, 0},        // the file's own description says LOAD_FAIL: refused
      {"? PARSE_ONLY\n", 0, 0},
      {"? PARSE_ONLY", 0, 0},          // no line end: the last character stays
      {"? PARSE_ONLY\r\n", 0, 0},
      {"x something\n", 80, 80},
      {"\n", 80, 80},
      {"S ldap_entry\n", 0, 80},       // no blank after the name
      {"A nosuchattr 101\n", 0, 80},   // the schema does not know it
      {"A ldap_entry 101\n", 0, 80},   // a system file is not an attribute
      {"S other 103\n", 0, 0},         // other system names are passed over
  };
  for (const Case& c : cases) {
    // Opening the stream truncates the file, so each case stands alone, and a fresh bkinfo keeps
    // one case's header out of the next.
    write(status_.status_file, c.text);
    bkinfo s;
    s.status_file = status_.status_file;
    EXPECT_EQ(get_header(s), c.header) << c.text;
    EXPECT_EQ(stream_in_status_file(s), c.stream_in) << c.text;
  }
}

// The count is that of the last consistency point that succeeded: 500 and 1000 both finished give
// 1000, but a 1000 that only began gives 500 and RESTART_LOAD_UNSURE. A finished LOAD phase makes
// the restart unusable, yet its count of 7 is still reported.
TEST_F(StatusFileTest, RestartPointFromTheMessages) {
  const std::string begin = "SQL3500W  The load utility begins the \"LOAD\" phase at \"x\".\n";
  const auto cp = [](long n) {
    return "SQL3519W  A consistency point begins at input record count \"" + std::to_string(n) +
           "\".\nSQL3520W  The consistency point succeeded.\n";
  };
  struct Case {
    std::string text;
    int point;
    long count;
  } cases[] = {
      {"", RESTART_LOAD, 0},
      {begin + cp(500) + cp(1000), RESTART_LOAD, 1000},
      // the last consistency point began and never finished
      {begin + cp(500) + "SQL3519W  A consistency point begins at input record count \"1000\".\n",
       RESTART_LOAD_UNSURE, 500},
      {begin + "SQL3500W  The load utility begins the \"BUILD\" phase.\n", RESTART_BUILD, 0},
      {begin + "SQL3500W  The load utility begins the \"DELETE\" phase.\n", RESTART_DELETE, 0},
      {begin + cp(7) + "SQL3515W  The load utility finished the \"LOAD\" phase.\n",
       RESTART_UNUSABLE, 7},
      {"SQL3515W  The load utility finished the \"BUILD\" phase.\n", RESTART_UNUSABLE, 0},
      {"\n\nnoblank\n" + cp(3), RESTART_LOAD, 3},
  };
  for (const Case& c : cases) {
    write(tmp_ + "/mail.msgs", c.text);
    // No case expects -5, so a function that left the count untouched would fail even where 0 is
    // expected.
    long count = -5;
    EXPECT_EQ(get_restartcount(status_, "mail", &count), c.point) << c.text;
    EXPECT_EQ(count, c.count) << c.text;
  }
  long count = 0;
  EXPECT_EQ(get_restartcount(status_, "absent", &count), RESTART_UNUSABLE);
}

TEST_F(StatusFileTest, ScriptResult) {
  // A missing file gives -2, the same answer as an empty or non-numeric one, so a caller cannot
  // tell these apart. A blank after the number is accepted.
  EXPECT_EQ(read_load_rc(status_), -2);
  const std::pair<const char*, int> cases[] = {{"0 \n", 0}, {"4\n", 4}, {"", -2}, {"abc", -2}};
  for (const auto& [text, rc] : cases) {
    write(tmp_ + "/quarnload.RC", text);
    EXPECT_EQ(read_load_rc(status_), rc) << text;
  }
}

TEST_F(StatusFileTest, ParseRunsAccessControlModeBesideTheLoadFiles) {
  EXPECT_FALSE(read_acl_record(status_).has_value());
  for (int mode : {ACL_MODE_NONE, ACL_MODE_PER_ENTRY, ACL_MODE_FAST}) {
    ASSERT_EQ(write_acl_record(status_, mode), 0);
    EXPECT_EQ(read_acl_record(status_), mode);
  }
  struct stat st {};
  ASSERT_EQ(::stat((tmp_ + "/massload_acl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Text that is not a valid record gives no value at all, not some default mode.
  for (const char* text : {"", "ACLCHECK=FAST\n", "ACLCHECK=4\n", "fast\n"}) {
    write(tmp_ + "/massload_acl", text);
    EXPECT_FALSE(read_acl_record(status_).has_value()) << text;
  }
}

}  // namespace
}  // namespace lda::massload
