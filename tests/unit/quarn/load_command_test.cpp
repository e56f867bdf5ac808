// The load command: the texts the load scripts write, and what is refused.
#include <gtest/gtest.h>

#include "load_command.h"

namespace {

using lda::quarn::CommandError;
using lda::quarn::LoadCommand;
using lda::quarn::parse_load_command;

// Holds parse_load_command to both of its outcomes: a LoadCommand with each clause in its own
// field, or a CommandError whose text points at the cause. Only the text is examined, so the paths
// need not exist. The accepted commands are parsed one after another into the same variable, and
// each result replaces the last one whole. Keywords are taken in small and capital letters alike.
TEST(LoadCommand, TheScriptsCommands) {
  // ldap_entry's insert command, filled in as the script writer fills it.
  LoadCommand c = parse_load_command(
      "load from /tmp/ldap import/ldap_entry of del lobs from \"/tmp/ldap import\" modified by "
      "DELPRIORITYCHAR lobsinfile chardel| savecount 100000 warningcount 1 messages "
      "ldap_entry.msgs insert into  LDAPDB2.LDAP_ENTRY USING /sort/tmp NONRECOVERABLE");
  // The source path has a blank and no quotes, so it runs on up to "of del".
  EXPECT_EQ(c.source, "/tmp/ldap import/ldap_entry");
  EXPECT_EQ(c.lob_paths, std::vector<std::string>{"/tmp/ldap import"});
  EXPECT_TRUE(c.lobs_in_file);
  EXPECT_TRUE(c.format.delimiter_priority);
  EXPECT_EQ(c.format.string_delimiter, '|');
  EXPECT_EQ(c.format.column_delimiter, ',');
  EXPECT_EQ(c.save_count, 100000);
  EXPECT_EQ(c.warning_count, 1);
  EXPECT_EQ(c.messages, "ldap_entry.msgs");
  EXPECT_EQ(c.mode, LoadCommand::Mode::insert);
  EXPECT_EQ(c.table_schema, "LDAPDB2");
  EXPECT_EQ(c.table, "LDAP_ENTRY");
  EXPECT_EQ(c.sort_directory, "/sort/tmp");
  EXPECT_TRUE(c.nonrecoverable);

  // The attribute restart command, with blanks where the load and no-log clauses are empty.
  c = parse_load_command(
      "load from /tmp/x/cn of del modified by DELPRIORITYCHAR chardel\"  restartcount 500000 "
      "warningcount 1 messages cn.restart.msgs restart into LDAPDB2.CN  ");
  EXPECT_EQ(c.source, "/tmp/x/cn");
  EXPECT_EQ(c.format.string_delimiter, '"');
  EXPECT_EQ(c.mode, LoadCommand::Mode::restart);
  // The restart point is kept as text because it may be a number or a letter; the b of the next
  // command comes back as B.
  EXPECT_EQ(c.restart_point, "500000");
  // Set by the first command and absent from this one, so it must be back at its default.
  EXPECT_FALSE(c.nonrecoverable);
  EXPECT_FALSE(c.lobs_in_file);

  c = parse_load_command(
      "LOAD FROM /t/aclsrc OF DEL MODIFIED BY coldel; chardel' RESTARTCOUNT b MESSAGES m "
      "RESTART INTO SRC");
  EXPECT_EQ(c.restart_point, "B");
  // The delimiter is the one character directly after the keyword, even a semicolon.
  EXPECT_EQ(c.format.column_delimiter, ';');
  EXPECT_EQ(c.format.string_delimiter, '\'');
  EXPECT_TRUE(c.table_schema.empty());
}

TEST(LoadCommand, RefusedWithTheOffendingWord) {
  struct Case {
    const char* text;
    const char* names;
  } cases[] = {
      {"load from /x of ixf insert into T", "of del"},
      {"load from /x of del modified by fastparse insert into T", "fastparse"},
      {"load from /x of del savecount many insert into T", "many"},
      {"load from /x of del", "insert into"},
      {"load from /x of del insert into a;b", "a;b"},
      {"load from /x of del insert into T replace", "replace"},
      {"load from /x of del modified by chardel, insert into T", "differ"},
      {"load from /x of del restartcount 5 insert into T", "restart into"},
      {"load from /x of del lobs from \"/unclosed insert into T", "not closed"},
  };
  // Each text breaks one rule. In "chardel," the string delimiter equals the default column
  // delimiter, hence "differ".
  for (const auto& k : cases) {
    try {
      parse_load_command(k.text);
      // Reached only when nothing was thrown. It records the failure without leaving the loop, so
      // the remaining texts are still tried.
      ADD_FAILURE() << "accepted: " << k.text;
    } catch (const CommandError& e) {
      EXPECT_NE(std::string(e.what()).find(k.names), std::string::npos)
          << k.text << " -> " << e.what();
    }
  }
}

}  // namespace
