// The control file: what the writer produces reads back, what a reader must tolerate
// (comments, blank lines, carriage returns, any case), what it must refuse (over-long
// lines, records cut short), moved backups, and the commit of a pending backup.
#include "control_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "temp_dir.h"

namespace {

using lda::backup::ControlRecord;
namespace fs = std::filesystem;

// Binary mode keeps carriage returns and arbitrary bytes as given. The temporary stream closes at
// the end of the statement, so the next call sees the whole file.
void write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A missing file reads as an empty string, so a comparison fails instead of throwing.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Only text is parsed here, so none of the paths has to exist. The 4096 is the longest line the
// reader accepts.
TEST(ControlFile, WrittenRecordsReadBack) {
  const std::string text = lda::backup::control_header("/b") +
                           lda::backup::database_record("ldapquarn", "20240101120000", 8192) +
                           lda::backup::file_record("file", "/b/schemafile0.bak", "/h/etc/a") +
                           lda::backup::file_record("optional", "/b/slapd32.conf", "/h/c") +
                           lda::backup::kCompleteMarker + "\n";
  const auto file = lda::backup::parse_control_file(text, 4096);
  EXPECT_EQ(file.directory, "/b");
  EXPECT_TRUE(file.complete);
  ASSERT_EQ(file.records.size(), 3u);
  EXPECT_EQ(file.records[0].kind, ControlRecord::Kind::database);
  EXPECT_EQ(file.records[0].first, "ldapquarn");
  EXPECT_EQ(file.records[0].second, "20240101120000");
  EXPECT_EQ(file.records[0].size, 8192);
  EXPECT_EQ(file.records[1].kind, ControlRecord::Kind::file);
  EXPECT_EQ(file.records[1].second, "/h/etc/a");
  EXPECT_EQ(file.records[2].kind, ControlRecord::Kind::optional);
  // Lines count from 1 over the whole text, so a line added to the header or to either earlier
  // record changes this number.
  EXPECT_EQ(file.records[2].line, 17);
}

TEST(ControlFile, ReaderToleratesWhatPeopleAdd) {
  // Mixes both line endings, keywords in other cases, comments, blank lines and a stray line. The
  // database record has no size after its time stamp, and the text has no completion mark.
  const std::string text =
      "# note\r\n\r\nDATABASE\r\nldapclog\r\n20240101120000\r\n\n#x\nFile\n"
      "/b/schema file 0.bak\n/h/etc/with space\nsomething else\n";
  const auto file = lda::backup::parse_control_file(text, 4096);
  // A missing mark is not an error for the parser: it clears the flag and still returns the
  // records, leaving the decision to the caller.
  EXPECT_FALSE(file.complete);
  ASSERT_EQ(file.records.size(), 2u);
  EXPECT_EQ(file.records[0].first, "ldapclog");
  // A record without a size is told apart from one of size 0.
  EXPECT_FALSE(file.records[0].size.has_value());
  EXPECT_EQ(file.records[1].first, "/b/schema file 0.bak");
  EXPECT_EQ(file.records[1].second, "/h/etc/with space");
}

TEST(ControlFile, LongLinesAreWholeOrRefused) {
  // 303 characters, well under the limit but longer than a small fixed buffer would hold.
  const std::string long_path = "/b/" + std::string(300, 'x');
  auto file = lda::backup::parse_control_file("file\n" + long_path + "\n/t\n", 4096);
  ASSERT_EQ(file.records.size(), 1u);
  EXPECT_EQ(file.records[0].first, long_path);  // no line is split or cut
  struct Case {
    std::string text;
    int line;
  } cases[] = {{"file\n" + std::string(5000, 'x') + "\n/t\n", 2},
               {"#" + std::string(5000, 'x') + "#\n", 1},
               {"\n\ndatabase\nldapquarn\n", 3}};
  for (const Case& c : cases) {
    try {
      lda::backup::parse_control_file(c.text, 4096);
      // Reached only when the parser accepted the text. It does not end the test, so the remaining
      // cases still run, and 20 characters keep the long line out of the report.
      ADD_FAILURE() << c.text.substr(0, 20);
    } catch (const lda::backup::ControlFileError& e) {
      EXPECT_EQ(e.line(), c.line) << e.what();
    }
  }
}

TEST(ControlFile, CopiesOfAMovedBackupAreReRooted) {
  EXPECT_EQ(lda::backup::reroot("/old/b/schemafile1.bak", "/old/b", "/new"), "/new/schemafile1.bak");
  // The old directory matches by whole path components: /old/bx begins with the characters of
  // /old/b but is another directory, so the path stays as it was.
  EXPECT_EQ(lda::backup::reroot("/old/bx/schemafile1.bak", "/old/b", "/new"),
            "/old/bx/schemafile1.bak");
  EXPECT_EQ(lda::backup::reroot("/elsewhere/f", "/old/b", "/new"), "/elsewhere/f");
}

// A pending backup with its completion mark is committed; one without is dropped with its
// copies and images, while the images of the committed backup stay.
TEST(ControlFile, PendingBackupIsCommittedOrDropped) {
  // Both rounds start from the same files in their own temporary directory; only the completion
  // mark in the pending control file differs.
  for (bool complete : {true, false}) {
    TempDir dir("lda-backup");
    const std::string d = dir.path();
    const std::string old_control = lda::backup::control_header(d) +
                                    lda::backup::database_record("db", "20240101000000", 1) +
                                    lda::backup::kCompleteMarker + "\n";
    write(lda::backup::control_path(d), old_control);
    // The image belongs to the record through its name: database db with stamp 20240101000000
    // gives DB.20240101000000.qbk.
    write(d + "/DB.20240101000000.qbk", "o");
    write(d + "/schemafile0.bak", "old");
    std::string pending = lda::backup::control_header(d) +
                          lda::backup::database_record("db", "20240202000000", 1) +
                          lda::backup::file_record("file", d + "/schemafile0.bak", "/s");
    if (complete) pending += std::string(lda::backup::kCompleteMarker) + "\n";
    write(lda::backup::pending_control_path(d), pending);
    write(d + "/DB.20240202000000.qbk", "n");
    // The new copy waits beside the old one under the extra suffix .new, so until the commit the
    // old backup remains whole.
    write(d + "/schemafile0.bak.new", "new");
    // No record of the pending backup names this file, which is what sets it apart from
    // schemafile0.bak.new.
    write(d + "/slapd32.conf.new", "stray");

    lda::backup::settle_pending_backup(d);

    EXPECT_FALSE(fs::exists(lda::backup::pending_control_path(d)));
    EXPECT_FALSE(fs::exists(d + "/schemafile0.bak.new"));
    // The control file is compared whole: a commit puts the pending text in place unchanged, and a
    // drop leaves the old text untouched.
    EXPECT_EQ(read(lda::backup::control_path(d)), complete ? pending : old_control);
    EXPECT_EQ(read(d + "/schemafile0.bak"), complete ? "new" : "old");
    EXPECT_EQ(fs::exists(d + "/DB.20240202000000.qbk"), complete);
    // The older image survives in both rounds, so settling does not clear away images of earlier
    // backups.
    EXPECT_TRUE(fs::exists(d + "/DB.20240101000000.qbk"));
    // The unnamed copy is left alone by a commit but removed with the rest when the backup is
    // dropped.
    EXPECT_EQ(fs::exists(d + "/slapd32.conf.new"), complete);
  }
}

// Checksum lines are comments to the record reader; sha256sum is the peer for the digest.
TEST(ControlFile, ChecksumLinesReadBackAndMatchSha256sum) {
  TempDir dir("lda-backup");
  const std::string path = dir.path() + "/a file.bak";
  std::string bytes;
  // Gives a repeatable mix of byte values from 0 to 250. The product reaches 299999 * 7919 =
  // 2375692081, more than a 32-bit int holds, hence the long counter.
  for (long i = 0; i < 300000; ++i) bytes += static_cast<char>((i * 7919) % 251);
  write(path, bytes);
  const auto digest = lda::backup::digest_file(path);
  EXPECT_EQ(digest.size, 300000);
  // The quotes keep the space in the file name from splitting the argument.
  const std::string command = "sha256sum '" + path + "'";
  FILE* peer = ::popen(command.c_str(), "r");
  ASSERT_NE(peer, nullptr);
  char line[128] = "";
  ASSERT_NE(std::fgets(line, sizeof line, peer), nullptr);
  ::pclose(peer);
  // sha256sum prints the 64 hexadecimal digits first, so it does not matter if the path after them
  // is cut off by the buffer.
  EXPECT_EQ(digest.sha256, std::string(line, 64));

  // One good checksum line and two malformed ones: the first of those has "short" for a digest,
  // the second has "x" for a size.
  const std::string text =
      lda::backup::control_header("/b") + lda::backup::database_record("db", "20240101120000", 5) +
      lda::backup::checksum_line("a file.bak", digest) + "#Checksum: 12 short a#\n#Checksum: x " +
      digest.sha256 + " b#\n" + lda::backup::kCompleteMarker + "\n";
  const auto file = lda::backup::parse_control_file(text, 4096);
  // The checksum lines follow the database record directly and must neither extend it nor start a
  // new one.
  ASSERT_EQ(file.records.size(), 1u);
  ASSERT_EQ(file.checksums.size(), 1u) << "malformed checksum lines are plain comments";
  EXPECT_EQ(file.checksums.at("a file.bak"), digest);
  // A file that cannot be read gives an exception, never the digest of empty input.
  EXPECT_THROW(lda::backup::digest_file(dir.path() + "/missing"), std::system_error);
}

// What a killed run left is removed by the next; what it did not make stays.
TEST(ControlFile, LeftoversOfAnUnfinishedRunGo) {
  TempDir dir("lda-backup");
  const std::string d = dir.path();
  write(lda::backup::control_path(d), lda::backup::control_header(d) +
                                          lda::backup::database_record("db", "20000101000000", 1) +
                                          lda::backup::kCompleteMarker + "\n");
  // Present before the run begins: the committed image, an older one, and names that resemble a
  // run's output but lack the time stamp, the leading dot or the .new part.
  const char* kept[] = {"DB.20000101000000.qbk", "DB.19990101000000.qbk", "notes.qbk", "x.partial",
                        "suffixes.ldif"};
  for (const char* name : kept) write(d + "/" + name, "k");
  // Has to stand between the two groups of files, as the first must count as there before the run
  // and the second as made by it.
  lda::backup::begin_backup_run(d);
  // A finished image, a partial one, its journal and a temporary export, as a run killed at
  // different moments could leave them.
  const char* left[] = {"DB.29990101000000.qbk", ".DB.29990101000000.qbk.partial",
                        ".DB.29990101000000.qbk.partial-journal",
                        ".suffixes.ldif.new.export-Ab12Cd"};
  for (const char* name : left) write(d + "/" + name, "l");
  // There is no pending control file this time, so the clean-up must work without one.
  lda::backup::settle_pending_backup(d);
  for (const char* name : kept) EXPECT_TRUE(fs::exists(d + "/" + name)) << name;
  for (const char* name : left) EXPECT_FALSE(fs::exists(d + "/" + name)) << name;
  // The run's own marker has to go too, or a later call would take the finished clean-up for an
  // interrupted run.
  EXPECT_FALSE(fs::exists(lda::backup::control_path(d) + ".run"));
}

}  // namespace
