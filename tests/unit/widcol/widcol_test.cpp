/*
 * Checks the two steps that prepare the widening of a column: adjust_length, which changes a
 * TableDescriptor in place for a new length, and read_db_parameters, which fills a
 * MigrationContext from a configuration file. Most checks are rows of a case table, run in a loop
 * that names the row's intent when it fails. Small helpers build the starting descriptor and an
 * encoded password. Return codes are part of what is checked, and so is the state left behind when
 * a call refuses its input.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "stashutil.h"
#include "temp_dir.h"
#include "widcol.h"

namespace {

using namespace lda::widcol;

// Despite its name it also builds the 4-column layout, which adds the truncated column. The
// reversed column is capped at 240 and is called RCN in both layouts, which lets the cases tell an
// original 4-column table from one that grew into it.
TableDescriptor three_columns(int length, int columns = 3) {
  TableDescriptor t;
  t.name = "CN";
  t.columns = columns;
  t.value = {"CN", "VARCHAR", length, DBX_C_CHAR, DBX_SQL_VARCHAR};
  if (columns == 4) t.truncated = {"CN_T", "VARCHAR", 240, DBX_C_CHAR, DBX_SQL_VARCHAR};
  t.reversed = {"RCN", "VARCHAR", length < 240 ? length : 240, DBX_C_CHAR, DBX_SQL_VARCHAR};
  return t;
}

// The fields after rc describe the layout expected afterwards. Where rc is 80 they repeat the old
// layout, because nothing may change then.
struct AdjustCase {
  const char* intent;
  int old_length;
  int old_columns;
  int new_length;
  int rc;
  int columns;
  const char* value_type;
  int value_length;
  const char* reversed_name;
  int reversed_length;
};

// The limits are tested on both sides. From 200 to 240 the table keeps 3 columns; at 241 a
// truncated column of 240 appears and the reversed one is renamed RCN_T. A length of 3516 is still
// a VARCHAR, and 32700 is a LONG VARCHAR. A table that already had 4 columns keeps the name RCN.
TEST(AdjustLength, MakesTheNewLayout) {
  const AdjustCase cases[] = {
      {"within 240 both lengths grow", 100, 3, 200, 0, 3, "VARCHAR", 200, "RCN", 200},
      {"up to 240 exactly", 100, 3, 240, 0, 3, "VARCHAR", 240, "RCN", 240},
      {"past 240 the truncated column comes", 200, 3, 241, 0, 4, "VARCHAR", 241, "RCN_T", 240},
      {"3516 is still a VARCHAR", 200, 3, 3516, 0, 4, "VARCHAR", 3516, "RCN_T", 240},
      {"above 3516 a LONG VARCHAR", 200, 3, 32700, 0, 4, "LONG VARCHAR", 32700, "RCN_T", 240},
      {"a 4-column table keeps its names", 300, 4, 1000, 0, 4, "VARCHAR", 1000, "RCN", 240},
      {"4 columns to LONG VARCHAR", 300, 4, 32700, 0, 4, "LONG VARCHAR", 32700, "RCN", 240},
      {"the same length", 200, 3, 200, 80, 3, "VARCHAR", 200, "RCN", 200},
      {"a shorter length", 300, 4, 250, 80, 4, "VARCHAR", 300, "RCN", 240},
  };
  for (const AdjustCase& c : cases) {
    SCOPED_TRACE(c.intent);
    TableDescriptor t = three_columns(c.old_length, c.old_columns);
    ASSERT_EQ(adjust_length(t, c.new_length), c.rc);
    EXPECT_EQ(t.columns, c.columns);
    EXPECT_EQ(t.value.type_name, c.value_type);
    EXPECT_EQ(t.value.length, c.value_length);
    EXPECT_EQ(t.value.sql_type, t.value.type_name == "LONG VARCHAR" ? DBX_SQL_LONGVARCHAR
                                                                   : DBX_SQL_VARCHAR);
    EXPECT_EQ(t.reversed.name, c.reversed_name);
    EXPECT_EQ(t.reversed.length, c.reversed_length);
    // A 3-column table has no truncated column, so its fields mean nothing there.
    if (t.columns == 4) {
      EXPECT_EQ(t.truncated.name, "CN_T");
      EXPECT_EQ(t.truncated.length, 240);
    }
  }
}

std::string encoded(const std::string& clear) {
  char* out = nullptr;
  EXPECT_EQ(_slapd_utils_encode_buffer(clear.c_str(), &out), STASH_OK);
  // The text is copied first, because the buffer belongs to the stash library and has to go back
  // through its own free function.
  std::string text = out;
  _slapd_utils_free_buffer(out);
  return text;
}

// The values are checked for failing reads too: what was read before the stop stays in the
// context, and the rest is empty.
struct ReadCase {
  const char* intent;
  std::vector<std::string> lines;
  int rc;
  const char* database;
  const char* user;
  const char* password;
  const char* instance;
};

TEST(ReadDbParameters, TakesTheFourKeywords) {
  const std::string pw = "dbuserpw " + encoded("s3cret");
  // A line starting with blanks continues the one before, so "databasename" and "  d" form one
  // entry. Lines before the first "database" line are global: in the first back end case
  // "dbinstance g" fills the gap in the directory's section, giving dir, u and g. A keyword
  // without a value ends the reading with 1, so the dbinstance after it is not taken, whereas a
  // keyword that never appears gives 80.
  const ReadCase cases[] = {
      {"all four, any case, other keywords ignored",
       {"# comment", "", "DatabaseName ldapdb", "suffix o=x", "DBUSERID ldapdb2", pw,
        "dbinstance LDAPQ"},
       0, "ldapdb", "ldapdb2", "s3cret", "LDAPQ"},
      {"a clear password stands as given",
       {"databasename d", "dbuserid u", "dbuserpw clear", "dbinstance i"}, 0, "d", "u",
       "clear", "i"},
      {"32 characters are a database name",
       {"databasename " + std::string(32, 'd'), "dbuserid u", pw, "dbinstance i"}, 0,
       "dddddddddddddddddddddddddddddddd", "u", "s3cret", "i"},
      {"33 are refused, not cut",
       {"databasename " + std::string(33, 'd'), "dbuserid u", pw, "dbinstance i"}, 1, "", "",
       "", ""},
      {"a 256-character user is refused",
       {"databasename d", "dbuserid " + std::string(256, 'u'), pw, "dbinstance i"}, 1, "d", "",
       "", ""},
      {"a missing keyword", {"databasename d", "dbuserid u", pw}, 80, "d", "u", "s3cret", ""},
      {"a keyword alone stops the reading", {"databasename d", "dbuserid", "dbinstance i"}, 1,
       "d", "", "", ""},
      {"nothing but comments", {"# a", "#b"}, 80, "", "", "", ""},
      {"a continued line", {"databasename", "  d", "dbuserid u", pw, "dbinstance i"}, 0, "d",
       "u", "s3cret", "i"},
      // Back ends: the directory's (a suffix other than the change log's) wherever it stands,
      // a keyword it lacks the global one's.
      {"the directory's back end, not the change log's after it",
       {"dbinstance g", "database rdbm", "suffix \"o=x\"", "databasename dir", "dbuserid u", pw,
        "database rdbm", "suffix CN=ChangeLog", "databasename clog", "dbuserid c", pw},
       0, "dir", "u", "s3cret", "g"},
      {"the directory's back end after the change log's",
       {"database rdbm", "suffix cn=changelog", "databasename clog", "dbuserid c", pw,
        "dbinstance i", "database rdbm", "suffix o=x", "databasename dir", "dbuserid u", pw,
        "dbinstance i"},
       0, "dir", "u", "s3cret", "i"},
      {"without a directory suffix the last back end naming a database",
       {"database rdbm", "databasename one", "dbuserid u", pw, "dbinstance i",
        "database ldcf", "suffix cn=schema", "database rdbm", "suffix cn=changelog",
        "databasename two", "dbuserid u", pw, "dbinstance i"},
       0, "two", "u", "s3cret", "i"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.intent);
    TempDir dir("lda-widcol");
    {
      // The inner block closes the file, so all lines are on disk before it is read.
      std::ofstream out(dir.file("slapd.conf"));
      for (const std::string& line : c.lines) out << line << "\n";
    }
    MigrationContext context;
    EXPECT_EQ(read_db_parameters(dir.file("slapd.conf"), context), c.rc);
    EXPECT_EQ(context.db.database, c.database);
    EXPECT_EQ(context.db.user, c.user);
    EXPECT_EQ(context.db.password, c.password);
    EXPECT_EQ(context.db.instance, c.instance);
  }
}

TEST(ReadDbParameters, TheOtherBackEndsAreKeptForTheRefusal) {
  TempDir dir("lda-widcol");
  // The stream is a temporary and closes at the end of this statement, before the file is read.
  std::ofstream(dir.file("slapd.conf"))
      << "database rdbm\nsuffix o=x\ndatabasename dir\ndbuserid u\ndbuserpw p\ndbinstance i\n"
         "database rdbm\nsuffix cn=changelog\ndatabasename clog\ndbuserid u\ndbuserpw p\n"
         "dbinstance j\n";
  MigrationContext context;
  ASSERT_EQ(read_db_parameters(dir.file("slapd.conf"), context), 0);
  EXPECT_EQ(context.db.database, "dir");
  // The size has to be asserted before element 0 is used. The entry keeps its own instance j, not
  // the i of the chosen directory database.
  ASSERT_EQ(context.other_databases.size(), 1u);
  EXPECT_EQ(context.other_databases[0].database, "clog");
  EXPECT_EQ(context.other_databases[0].instance, "j");
}

// A file that cannot be opened has its own code, apart from 1 for a bad line and 80 for a missing
// keyword.
TEST(ReadDbParameters, AMissingFileIsMinusThree) {
  TempDir dir("lda-widcol");
  MigrationContext context;
  EXPECT_EQ(read_db_parameters(dir.file("none.conf"), context), -3);
}

}  // namespace
