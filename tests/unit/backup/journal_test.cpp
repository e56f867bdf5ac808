// The restore journal: what is written reads back, and anything else is refused rather
// than guessed at (a run must never finish or undo steps it cannot name).
#include "restore_journal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "secure_file.h"
#include "temp_dir.h"

namespace {

using lda::backup::RestoreJournal;

TEST(RestoreJournal, WrittenJournalReadsBack) {
  TempDir dir("lda-journal");
  const std::string path = dir.path() + "/restore.journal";
  EXPECT_FALSE(lda::backup::read_journal(path).has_value());
  RestoreJournal journal;
  journal.committed = true;
  journal.directory = "/srv/back ups";
  journal.databases = {{"ldapquarn", "20240101120000"}, {"ldapclog", "20240101120001"}};
  journal.server_entries = true;
  journal.schema_files = {{"/h/etc/V3 a.restoring", "/h/etc/V3 a"}};
  journal.configuration.emplace("/h/etc/slapd32.conf.restoring", "/h/etc/slapd32.conf");
  lda::backup::write_journal(path, journal);
  const auto back = lda::backup::read_journal(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->committed);
  EXPECT_EQ(back->directory, journal.directory);
  EXPECT_EQ(back->databases, journal.databases);
  EXPECT_TRUE(back->server_entries);
  EXPECT_EQ(back->schema_files, journal.schema_files);
  EXPECT_EQ(back->configuration, journal.configuration);
  lda::backup::remove_journal(path);
  EXPECT_FALSE(lda::backup::read_journal(path).has_value());
}

// Only a journal that is not there is none: one that cannot be looked at (here a path
// through a file, ENOTDIR; EACCES and EIO alike) is an error, never "no journal" to be
// written over.
TEST(RestoreJournal, OnlyAMissingJournalIsNone) {
  TempDir dir("lda-journal");
  const std::string file = dir.path() + "/plain";
  lda::write_file_atomically(file, "x\n");
  try {
    lda::backup::read_journal(file + "/restore.journal");
    FAIL() << "a journal that cannot be looked at was taken as none";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOTDIR);
  }
  EXPECT_FALSE(lda::backup::read_journal(dir.path() + "/restore.journal").has_value());
}

// A superseded journal keeps the steps of both runs and may name no backup folder (the
// journal it replaced could not be read); it never reads back as committed.
TEST(RestoreJournal, SupersededJournalReadsBack) {
  for (const char* directory : {"/srv/gone", ""}) {
    RestoreJournal journal;
    journal.superseded = true;
    journal.directory = directory;
    journal.databases = {{"ldapquarn", "20240101120000"}};
    journal.configuration.emplace("/h/etc/slapd32.conf.restoring", "/h/etc/slapd32.conf");
    const RestoreJournal back = lda::backup::parse_journal(lda::backup::format_journal(journal));
    EXPECT_TRUE(back.superseded) << directory;
    EXPECT_FALSE(back.committed) << directory;
    EXPECT_EQ(back.directory, directory);
    EXPECT_EQ(back.databases, journal.databases);
    EXPECT_EQ(back.configuration, journal.configuration);
  }
}

TEST(RestoreJournal, AnythingElseIsRefused) {
  const char* const cases[] = {
      "",                                                    // empty (a torn write)
      "state: commit\ndirectory: /b\n",                      // no title
      "#Restore journal#\ndirectory: /b\n",                  // no state
      "#Restore journal#\nstate: commit\n",                  // no directory
      "#Restore journal#\nstate: staging\ndirectory: \n",    // an empty one
      "#Restore journal#\nstate: done\ndirectory: /b\n",     // unknown state
      "#Restore journal#\nstate: commit\ndirectory: /b\ndatabase: ldapquarn\n",
      "#Restore journal#\nstate: commit\ndirectory: /b\nschema: /only/one\n",
      "#Restore journal#\nstate: commit\ndirectory: /b\nrename: /a /b\n",
  };
  for (const char* text : cases) {
    EXPECT_THROW(lda::backup::parse_journal(text), lda::backup::JournalError) << text;
  }
}

}  // namespace
