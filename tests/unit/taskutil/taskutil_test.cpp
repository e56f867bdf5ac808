// taskutil: built-in texts, substitution, unknown numbers, and catalogue texts that take
// the place of the built-in ones.
#include "taskutil.h"

#include <gtest/gtest.h>
#include <nl_types.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Calls TaskutilMessage with the arguments and a null pointer after them (none after nine).
std::string message(int number, std::vector<const char*> arguments = {}) {
  // Starts as nine null pointers, so the slots not filled below end the list. Callers may pass at
  // most nine arguments, as the loop does not check.
  std::array<const char*, 9> a{};
  for (std::size_t i = 0; i < arguments.size(); ++i) a[i] = arguments[i];
  // The result becomes a string of its own here, so a test can hold one message while it asks for
  // the next.
  return TaskutilMessage(number, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
}

// Points NLSPATH and LANG at a catalogue directory for the life of the object.
class CatalogueEnvironment {
 public:
  CatalogueEnvironment(const std::string& nlsPath, const std::string& lang) {
    setenv("NLSPATH", nlsPath.c_str(), 1);
    setenv("LANG", lang.c_str(), 1);
  }
  // Unsets the variables instead of restoring earlier values, so these objects must follow one
  // another and not be nested: the end of an inner one would take the catalogue from the outer
  // one.
  ~CatalogueEnvironment() {
    unsetenv("NLSPATH");
    unsetenv("LANG");
  }
};

class TaskutilTest : public ::testing::Test {
 protected:
  // Builds <dir>/<locale>/taskutil.cat from gencat source text.
  void buildCatalogue(const std::string& locale, const std::string& source) {
    // The directory must exist before gencat writes into it. The source text lies beside it, as
    // <locale>.msg.
    fs::create_directories(dir_ / locale);
    fs::path msg = dir_ / (locale + ".msg");
    std::ofstream(msg) << source;
    // LC_ALL holds for this one command, so gencat reads the source as UTF-8 whatever the locale
    // of the test run. The single quotes keep a path with blanks in one piece.
    std::string command = "LC_ALL=C.UTF-8 gencat '" + (dir_ / locale / "taskutil.cat").string() +
                          "' '" + msg.string() + "'";
    // A failed ASSERT leaves this helper but not the test that called it; the test goes on and
    // fails at its texts as well.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  // catopen puts the locale for %L and the catalogue's name for %N: with LANG dede1252 the file is
  // <dir>/dede1252/taskutil.cat.
  std::string nlsPath() const { return (dir_ / "%L" / "%N").string(); }

  // Must stay declared before dir_, which is initialised from its path.
  TempDir temp_{"taskutil-test"};
  fs::path dir_ = temp_.path();
};

// With no catalogue to be found, every text is the built-in one.
TEST_F(TaskutilTest, BuiltInTextsWithSubstitution) {
  // No directory of this name is made, so catopen finds nothing and the built-in table answers.
  CatalogueEnvironment none(nlsPath(), "nowhere");
  // The numbers at the edges matter most: 41 is the last one with a text, while 0, 42 and -3 must
  // give the invalid text and not read outside the table.
  struct Case {
    const char* intent;
    int number;
    std::vector<const char*> arguments;
    std::string expected;
  } cases[] = {
      {"two arguments", 37, {"DBXConnect", "-1035"}, "DBXConnect returned sqlcode -1035"},
      {"a missing argument is (NULL)", 3, {"-1"}, "Error -1 dropping database (NULL)."},
      {"no placeholders, no arguments", 7, {}, "Enabling change log."},
      {"arguments beyond the placeholders are ignored",
       15,
       {"/backup", "extra"},
       "Starting online backup to /backup."},
      {"an argument with % signs is not substituted again",
       28,
       {"%2 100%"},
       "Restoring database %2 100%."},
      {"the last message", 41, {"CopyFile", "5"}, "CopyFile returned Win32 error 5"},
      {"below the table", 0, {"ignored"}, "[Invalid msgid: 0]"},
      {"above the table", 42, {}, "[Invalid msgid: 42]"},
      {"negative", -3, {}, "[Invalid msgid: -3]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message(c.number, c.arguments), c.expected) << c.intent;
  }
}

TEST_F(TaskutilTest, ArgumentsStopAtTheFirstNullPointer) {
  CatalogueEnvironment none(nlsPath(), "nowhere");
  // The null pointer ends the arguments, so "hidden" must not move up into the second placeholder,
  // which reads (NULL) instead.
  EXPECT_STREQ(TaskutilMessage(37, "first", static_cast<const char*>(nullptr), "hidden"),
               "first returned sqlcode (NULL)");
}

TEST_F(TaskutilTest, LongArgumentsAreKeptWhole) {
  CatalogueEnvironment none(nlsPath(), "nowhere");
  // 2000 characters, so that a result cut to a small fixed buffer would show.
  const std::string path(2000, 'p');
  EXPECT_EQ(message(22, {"2", path.c_str()}), "Error 2 backing up schema file " + path + ".");
}

TEST_F(TaskutilTest, CatalogueTextsTakeThePlaceOfBuiltInOnes) {
  // Message 1 replaces a built-in text, and 42 and 43 lie beyond the built-in table. 43 names its
  // arguments backwards, which shows that the digit picks the argument and not the order of
  // appearance; %0 gives (NULL), while %x and a % at the end stay as they are.
  buildCatalogue("dede1252",
                 "$set 1\n"
                 "1 Datenbank %1 wird gel\xC3\xB6scht.\n"
                 "42 Nummer 42 steht nur im Katalog: %1\n"
                 "43 %9-%8-%7-%6-%5-%4-%3-%2-%1 %0 %x 100%\n");
  // Made after the catalogue is built, with the LANG that names its directory.
  CatalogueEnvironment german(nlsPath(), "dede1252");

  EXPECT_EQ(message(1, {"LDAPDB"}), "Datenbank LDAPDB wird gel\xC3\xB6scht.");
  EXPECT_EQ(message(42, {"ja"}), "Nummer 42 steht nur im Katalog: ja");
  // Nine arguments and no terminator after them.
  EXPECT_STREQ(TaskutilMessage(43, "a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9"),
               "a9-a8-a7-a6-a5-a4-a3-a2-a1 (NULL) %x 100%");
  EXPECT_EQ(message(5, {"LDAPDB"}), "Database LDAPDB successfully created.")
      << "a message the catalogue lacks comes from the built-in table";
  EXPECT_EQ(message(44), "[Invalid msgid: 44]");
}

// The catalogue that the build installs says what the built-in table says, message by
// message: the two copies of the texts must not drift apart.
TEST_F(TaskutilTest, InstalledCatalogueMatchesTheBuiltInTable) {
  const char* stage = std::getenv("LDA_STAGE_HOME");
  ASSERT_NE(stage, nullptr);
  const std::string installed = std::string(stage) + "/nls/msg/%L/%N";
  {
    CatalogueEnvironment english(installed, "enus1252");
    // Opened directly once, because a message falls back to the built-in text when no catalogue is
    // found. Without this check the loop below would compare the built-in table with itself and
    // pass.
    nl_catd catalogue = catopen("taskutil.cat", 0);
    ASSERT_NE(catalogue, reinterpret_cast<nl_catd>(-1)) << "the installed catalogue must open";
    catclose(catalogue);
  }
  for (int number = 1; number <= 41; ++number) {
    std::string builtIn;
    {
      // Lives in its own block, so that its destructor has unset the variables before the
      // installed catalogue is set for the same number.
      CatalogueEnvironment none(nlsPath(), "nowhere");
      builtIn = message(number, {"A", "B"});
    }
    CatalogueEnvironment english(installed, "enus1252");
    EXPECT_EQ(message(number, {"A", "B"}), builtIn) << "message " << number;
  }
  CatalogueEnvironment english(installed, "enus1252");
  // A text 42 in the catalogue would be shown, as the German test proves, so this checks that the
  // installed catalogue has no message right after the table's last one.
  EXPECT_EQ(message(42), "[Invalid msgid: 42]");
}

TEST(Int2Str, FormatsInDecimal) {
  EXPECT_STREQ(Int2Str(-1035), "-1035");
  EXPECT_STREQ(Int2Str(0), "0");
  EXPECT_STREQ(Int2Str(INT_MAX), "2147483647");
  // The magnitude of INT_MIN does not fit an int, so a conversion that first negates the number
  // would overflow here.
  EXPECT_STREQ(Int2Str(INT_MIN), "-2147483648");
}

}  // namespace
