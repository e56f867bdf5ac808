// The status record: its file round-trips every text, refuses forged, torn and oversized
// files, and reads the state the runner and dirweb agree on; the command quoting and
// splitting are inverse.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "../support/temp_dir.h"
#include "secure_file.h"
#include "taskstate.h"

namespace {

using namespace lda::taskstate;

// Frees its record when the scope ends, also when a failed ASSERT leaves the test early. A test
// that frees part of the record by hand must clear the pointer to that part, or the destructor
// would free it again.
struct RecordOwner {
  ProxyData* record = NewProxyData();
  ~RecordOwner() { FreeProxyData(&record); }
};

// Puts the new node at the head, so the list runs from newest to oldest. The round trip therefore
// walks its texts backwards, and a repeated name is expected to give the value pushed last.
void push(ProxyData* record, const std::string& name, const std::string& value) {
  NameValuePair* node = NewNameValuePair(name.c_str(), value.c_str());
  node->next = record->params;
  record->params = node;
}

void write(const std::string& path, const std::string& text) {
  // The unnamed stream closes at the end of this statement, so the text is in the file on return.
  // Opening it truncates, so nothing of a previous case remains.
  std::ofstream(path, std::ios::binary) << text;
}

// The last line, "end" and a newline, takes 4 characters: the cases below cut size() - 4 to drop
// it, then stop there or add a line of their own.
const std::string kWhole =
    "zorvex-taskstate 1\nphase 5\nproxy-pid 0\ntask-pid 0\nstart 10\nstop 20\nexit 0\n"
    "command x\nparam a b\nend\n";

TEST(TaskStateFile, EveryTextRoundTrips) {
  TempDir dir;
  const std::string path = dir.file("t.tsk");
  // Texts that could break a file of lines: newlines, blanks, the escape sign %, the closing word,
  // and nothing at all.
  const std::vector<std::string> texts = {"with blanks", "line\nend", "100%", "end", "",
                                          "\nphase 5\nend",
                                          "\xC3\xA9t\xC3\xA9", "tab\tand\r"};
  RecordOwner owner;
  owner.record->phase = 3;
  owner.record->proxy_pid = 42;
  owner.record->task_pid = 43;
  owner.record->start = 1700000000;
  owner.record->stop = 1700000100;
  owner.record->exit_code = -7;
  SetTaskCmd(owner.record, "\"/bin/x\" \"a b\"\nend");
  // The suffix gives the empty text a name too, since a parameter without a name is refused on
  // reading.
  for (const auto& text : texts) push(owner.record, text + "-name", text);
  ASSERT_EQ(SetProxyData(path.c_str(), owner.record), 0);

  ProxyData* read = nullptr;
  ASSERT_EQ(GetProxyData(path.c_str(), &read), 0);
  EXPECT_EQ(read->phase, 3);
  EXPECT_EQ(read->proxy_pid, 42);
  EXPECT_EQ(read->task_pid, 43);
  EXPECT_EQ(read->start, 1700000000);
  EXPECT_EQ(read->stop, 1700000100);
  EXPECT_EQ(read->exit_code, -7);
  EXPECT_STREQ(GetTaskCmd(read), "\"/bin/x\" \"a b\"\nend");
  // Newest first, as written.
  const NameValuePair* node = read->params;
  for (auto text = texts.rbegin(); text != texts.rend(); ++text, node = node->next) {
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->name, *text + "-name");
    EXPECT_EQ(node->value, *text) << "value " << *text;
  }
  EXPECT_EQ(node, nullptr);
  FreeProxyData(&read);

  // A forged value set nothing: the file still has one phase line.
  const std::string text = lda::read_whole_file(path);
  // The record's own phase is 3, so a line with phase 5 could come only from a value whose newline
  // was written raw.
  EXPECT_EQ(text.find("\nphase 5"), std::string::npos);
}

TEST(TaskStateFile, UnreadableFilesGiveNoRecord) {
  TempDir dir;
  const std::string path = dir.file("t.tsk");
  // The first case shows that kWhole itself is good, so the cases derived from it fail because of
  // their one change.
  const struct {
    const char* intent;
    std::string text;
  } cases[] = {
      {"the whole file reads", kWhole},
      {"no first line", kWhole.substr(kWhole.find('\n') + 1)},
      {"another version", "zorvex-taskstate 2" + kWhole.substr(kWhole.find('\n'))},
      {"torn: no end", kWhole.substr(0, kWhole.size() - 4)},
      {"unknown key", kWhole.substr(0, kWhole.size() - 4) + "owner root\nend\n"},
      {"repeated key", kWhole.substr(0, kWhole.size() - 4) + "exit 3\nend\n"},
      {"a bad number", "zorvex-taskstate 1\nphase x\nend\n"},
      {"a phase out of range", "zorvex-taskstate 1\nphase 300\nend\n"},
      {"a raw blank inside a value", "zorvex-taskstate 1\ncommand a b\nend\n"},
      {"a bad escape", "zorvex-taskstate 1\ncommand a%2\nend\n"},
      {"a line after end", kWhole + "phase 2\n"},
      {"a parameter without a name", "zorvex-taskstate 1\nparam  x\nend\n"},
  };
  for (const auto& c : cases) {
    write(path, c.text);
    // A marker address that must not be followed. A failed read has to leave the caller's pointer
    // as it was, and a null here could not tell untouched from reset.
    ProxyData* record = reinterpret_cast<ProxyData*>(0x1);
    const int rc = GetProxyData(path.c_str(), &record);
    if (std::string(c.intent) == "the whole file reads") {
      EXPECT_EQ(rc, 0) << c.intent;
      FreeProxyData(&record);
    } else {
      EXPECT_NE(rc, 0) << c.intent;
      EXPECT_EQ(record, reinterpret_cast<ProxyData*>(0x1)) << c.intent;
    }
  }
  // Over 1 MiB: unreadable, even when whole.
  std::string big = kWhole.substr(0, kWhole.size() - 4);
  while (big.size() <= kMaxStatusFileSize) big += "param n " + std::string(1000, 'v') + "\n";
  // Each added line has 8 + 1000 + 1 = 1009 characters and the loop stops once the size passes the
  // limit, so size is the one thing wrong with this file.
  write(path, big + "end\n");
  ProxyData* record = nullptr;
  EXPECT_NE(GetProxyData(path.c_str(), &record), 0);
  EXPECT_NE(GetProxyData(dir.file("missing.tsk").c_str(), &record), 0);
  EXPECT_EQ(record, nullptr);
}

TEST(TaskStateFile, WrittenReadableByTheOwnerOnly) {
  TempDir dir;
  const std::string path = dir.file("t.tsk");
  // The file exists first and gets mode 0644, so a write that kept the old mode would be caught.
  write(path, kWhole);
  ::chmod(path.c_str(), 0644);
  RecordOwner owner;
  ASSERT_EQ(SetProxyData(path.c_str(), owner.record), 0);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(TaskState, StateTable) {
  // The times separate two records that otherwise look alike: phase 5, no pid and no result is
  // cleared (1) with start 0, but ended (5) with start 50 and stop 60.
  const struct {
    const char* intent;
    unsigned char phase;
    pid_t pid;
    std::int64_t start, stop;
    int exit;
    unsigned char state;
  } cases[] = {
      {"staged never-run", 0, 0, 0, 0, 0, 0},
      {"cleared", 5, 0, 0, 0, kTaskExitNoResult, 1},
      {"cleared, whatever the phase", 0, 0, 0, 0, kTaskExitNoResult, 1},
      {"a failed start", 1, 0, 50, 50, kTaskExitNoResult, 5},
      {"runner started", 2, 7, 0, 0, kTaskExitNoResult, 2},
      {"program running", 3, 7, 50, 0, kTaskExitNoResult, 3},
      {"ended", 5, 0, 50, 60, 0, 5},
      {"ended without result", 5, 0, 50, 60, kTaskExitNoResult, 5},
      {"a phase beyond 5", 9, 0, 50, 60, 0, 0},
  };
  for (const auto& c : cases) {
    ProxyData record;
    record.phase = c.phase;
    record.proxy_pid = c.pid;
    record.start = c.start;
    record.stop = c.stop;
    record.exit_code = c.exit;
    EXPECT_EQ(GetProxyState(&record), c.state) << c.intent;
  }
  EXPECT_EQ(GetProxyState(nullptr), 0);
}

TEST(TaskState, CopyIsIndependentAndLaterParametersWin) {
  RecordOwner owner;
  push(owner.record, "n", "old");
  push(owner.record, "n", "new");
  ProxyData* copy = CopyProxyData(owner.record);
  // The original's list goes before the copy is read, so a copy that shared its nodes would not
  // survive. The pointer is cleared next because RecordOwner frees the record again.
  FreeNameValueList(owner.record->params);
  owner.record->params = nullptr;
  EXPECT_STREQ(GetParamValue(copy, "n"), "new");
  EXPECT_EQ(GetParamValue(owner.record, "n"), nullptr);
  FreeProxyData(&copy);
  EXPECT_EQ(copy, nullptr);
}

TEST(TaskCommand, QuotingAndSplittingAreInverse) {
  // Backslashes are doubled only before a quote or at the end. Two backslashes and a quote become
  // 2 * 2 + 1 = 5 backslashes and the quote, while those in c:\dir\file stay single.
  const struct {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"a b", "\"a b\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\", "\"a\\\\\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"", "\"\""},
      {"/home/with blank/bin/x", "\"/home/with blank/bin/x\""},
      {"c:\\dir\\file", "\"c:\\dir\\file\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_argument(c.text), c.quoted) << c.text;
    const auto split = split_command(quote_argument(c.text));
    ASSERT_EQ(split.size(), 1u) << c.text;
    EXPECT_EQ(split[0], c.text);
  }
  // Blanks at the ends give no argument, but an empty pair of quotes gives an empty one. In the
  // last word two backslashes before the quote shrink to one, and the quoted part joins the e
  // before it.
  const auto many = split_command("  \"a b\"  c\\d \"\" e\\\\\"f g\"  ");
  EXPECT_EQ(many, (std::vector<std::string>{"a b", "c\\d", "", "e\\f g"}));
}

TEST(TaskCommand, TheSecretOptionsValueIsBlanked) {
  RecordOwner owner;
  SetTaskCmd(owner.record, "\"/bin/x\" -a \"admin\" -w \"pass word\" -t \"out\"");
  EXPECT_FALSE(scrub_secret(owner.record));  // no secret option named
  push(owner.record, kSecretOptionParam, "-w");
  std::string secret;
  EXPECT_TRUE(scrub_secret(owner.record, &secret));
  EXPECT_EQ(secret, "pass word");
  // The command is split and quoted anew, so -a comes back as "-a". The blanked value keeps its
  // place as "", and the arguments after it do not move.
  EXPECT_EQ(owner.record->command, "\"/bin/x\" \"-a\" \"admin\" \"-w\" \"\" \"-t\" \"out\"");
  // The value is already empty, so a second call finds nothing to blank and says so.
  EXPECT_FALSE(scrub_secret(owner.record));
}

}  // namespace
