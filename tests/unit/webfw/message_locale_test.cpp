// Catalogue texts (substitutions, template sets, failure texts) and the locale choice.
#include <gtest/gtest.h>

#include <cstdlib>

#include "locale_select.h"
#include "message_text.h"
#include "test_support.h"

namespace {

// Builds <dir>/<name> from a gencat source, as the build does.
std::string makeCatalogue(const TempDir& dir, const std::string& name, const std::string& source) {
  // gencat adds to a catalogue that already exists, so each test builds in a fresh directory,
  // where no older messages can mix in.
  writeFile(dir.file(name + ".msg"), source);
  // The fixed locale makes gencat read the source as UTF-8 whatever the caller's environment says.
  const std::string command =
      "LC_ALL=C.UTF-8 gencat '" + dir.file(name) + "' '" + dir.file(name + ".msg") + "'";
  // A failed build is reported with its command, but the path is still returned, so the checks
  // that follow will fail as well.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return dir.file(name);
}

// A marker without a given text stays in the result, while an empty text counts as given and
// removes its marker. Substitution must not look again at text it has inserted: for "%1%2" with
// "[%2]" and "y", replacing one marker after the other would give "[y]y" instead of "[%2]y". A
// missing message and a missing catalogue have different texts, and the latter ends with the name
// asked for.
TEST(HTMLMessageTextTest, SubstitutesOnlyTheGivenTexts) {
  TempDir dir;
  const std::string catalogue = makeCatalogue(dir, "t.cat",
                                              "$quote \"\n$set 1\n"
                                              "1 \"Server %1 stopped at %2\"\n"
                                              "2 \"%1 and %1\"\n"
                                              "3 \"%1%2\"\n");
  EXPECT_EQ(HTMLMessageText(1, catalogue, "alpha"), "Server alpha stopped at %2");
  EXPECT_EQ(HTMLMessageText(2, catalogue, "x"), "x and x");
  EXPECT_EQ(HTMLMessageText(1, catalogue, "", ""), "Server  stopped at ") << "empty is given";
  EXPECT_EQ(HTMLMessageText(3, catalogue, "[%2]", "y"), "[%2]y")
      << "a substitution holding a later marker stays as typed";
  EXPECT_EQ(HTMLMessageText(1, catalogue, "o=%2bbb", "1000"), "Server o=%2bbb stopped at 1000");
  EXPECT_EQ(HTMLMessageText(2, catalogue, "%1"), "%1 and %1");
  EXPECT_EQ(HTMLMessageText(9, catalogue), HTMLMessageText::missingMessageText());
  EXPECT_EQ(HTMLMessageText(1, dir.file("none.cat")),
            HTMLMessageText::missingCatalogueText() + dir.file("none.cat"));
  EXPECT_EQ(HTMLMessageText(1, "no-such-catalogue.cat"),
            HTMLMessageText::missingCatalogueText() + "no-such-catalogue.cat");
}

// Message 1 of a set is a header whose number says how many parts follow, starting at message 2.
// "x:3" therefore joins messages 2 to 4, "a\n", "" and "b", and leaves message 5 out. In set 3 the
// header asks for two parts but message 2 does not exist, so its place shows the missing-message
// text before "after".
TEST(HTMLMessageTextTest, TemplateSetsJoinTheirParts) {
  TempDir dir;
  const std::string catalogue =
      makeCatalogue(dir, "h.cat",
                    "$quote \"\n$set 2\n1 \"x:3\"\n2 \"a\\n\"\n"
                    "3 \"\"\n4 \"b\"\n5 \"not a part\"\n"
                    "$set 3\n1 \"y:2\"\n3 \"after\"\n"
                    "$set 4\n1 \"parts\"\n$set 5\n1 \"2 parts\"\n2 \"a\"\n3 \"b\"\n");
  EXPECT_EQ(HTMLMessageText(catalogue, 2), "a\nb");
  EXPECT_EQ(HTMLMessageText(catalogue, 3), HTMLMessageText::missingMessageText() + "after")
      << "a missing part stands in for what came before it";
  EXPECT_EQ(HTMLMessageText(catalogue, 4), "") << "no number: no parts";
  EXPECT_EQ(HTMLMessageText(catalogue, 5), "ab") << "a header without ':' counts from its start";
  EXPECT_EQ(HTMLMessageText(catalogue, 9), HTMLMessageText::missingMessageText());
}

// Language decides first: without a match there the score is 0, even if the codeset agrees, as for
// dede1252. With it, 1 is language alone, 2 adds the territory, 3 adds the codeset instead, and 4
// is all three. Letter case does not matter, because the parts are stored in capitals.
TEST(LocaleTest, WeighsLocalesByTheirParts) {
  struct Case {
    const char* system;
    const char* candidate;
    int score;
  };
  const Case cases[] = {
      {"ENUS1252", "enus1252", 4},
      {"ENUS1252", "ENUS1252", 4},
      {"ENUS1252", "engb1252", 3},
      {"ENUS1252", "enus850", 2},
      {"ENUS1252", "engb850", 1},
      {"ENUS1252", "dede1252", 0},
      {"ENUS1252", "C", 0},
      {"ENUS1252", "", 0},
      {"ENUS1252", "enus12345678901234567890123456789", 0},
  };
  for (const Case& c : cases) {
    _loc_info system;
    _loc_info candidate;
    get_loc_info(c.system, system);
    get_loc_info(c.candidate, candidate);
    EXPECT_EQ(weigh_loc(system, candidate), c.score) << c.system << " " << c.candidate;
  }
  _loc_info posix;
  // The name is accepted although it yields an empty language.
  EXPECT_TRUE(get_loc_info("posix", posix));
  EXPECT_EQ(posix.language, "");
  _loc_info parts;
  get_loc_info("deDE65001", parts);
  EXPECT_EQ(parts.language + "|" + parts.territory + "|" + parts.codeset, "DE|DE|65001");
}

// The result is spelled as in the installed list, and enus1252 is the fallback even when it is not
// installed. For DEDE65001, dede1252 wins with a score of 2 from language and territory, though
// its codeset differs.
TEST(LocaleTest, ChoosesTheBestInstalledLocale) {
  using List = std::vector<std::string>;
  struct Case {
    std::optional<std::string> system;
    List installed;
    const char* best;
  };
  const Case cases[] = {
      {"ENUS1252", {"dede1252", "engb1252", "enus1252"}, "enus1252"},
      {"ENUS1252", {"engb1252", "engb850"}, "engb1252"},
      {"ENUS1252", {"enau1252", "engb1252"}, "engb1252"},  // equal scores: the last listed
      {"ENUS1252", {"enus1252", "ENUS1252"}, "enus1252"},  // score 4: the first
      {"ENUS1252", {"dede1252"}, "enus1252"},              // nothing above 0
      {"ENUS1252", {}, "enus1252"},
      {std::nullopt, {"dede1252"}, "enus1252"},
      {"DEDE65001", {"dede1252", "enus1252"}, "dede1252"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get_best_locale(c.system, c.installed), c.best) << c.system.value_or("none");
  }
}

// UTF-8 in either spelling becomes 65001 and ISO-8859-1 becomes 1252, while a modifier such as
// @euro is dropped. A codeset without a mapping or a language that is not two letters gives no
// value. A name already in the short form is only capitalised.
TEST(LocaleTest, MapsPosixLocaleNames) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"en_US.UTF-8", "ENUS65001"},     {"de_DE.utf8", "DEDE65001"},
      {"fr_FR.ISO-8859-1", "FRFR1252"}, {"fr_FR.ISO-8859-1@euro", "FRFR1252"},
      {"en_GB.CP1252", "ENGB1252"},     {"C", std::nullopt},
      {"POSIX", std::nullopt},          {"ja_JP.EUC-JP", std::nullopt},
      {"enus1252", "ENUS1252"},         {"e_US.UTF-8", std::nullopt},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(map_posix_locale(name), expected) << name;
}

TEST(LocaleTest, ListsInstalledLocalesSortedAndFindsHelp) {
  TempDir home;
  // Created out of order, so that the sorted result below cannot come from the order of creation.
  for (const char* locale : {"zzzz1252", "dede1252", "enus1252"}) {
    writeFile(home.file(std::string("nls/msg/") + locale + "/ldahtml.cat"), "");
  }
  writeFile(home.file("nls/msg/frfr1252/libhtml.cat"), "");  // no ldahtml.cat
  writeFile(home.file("nls/msg/file"), "");
  writeFile(home.file("web/dede1252/help/parent.htm"), "");
  ::setenv("LDAPHOME", home.path().c_str(), 1);
  EXPECT_EQ(get_installed_locales(),
            (std::vector<std::string>{"dede1252", "enus1252", "zzzz1252"}));
  // %L and %N stay in the value as they are; catopen replaces them with the locale and the
  // catalogue name.
  EXPECT_EQ(get_default_NLSPATH(), home.path() + "/nls/msg/%L/%N");
  EXPECT_TRUE(Help_Files_Found("dede1252"));
  EXPECT_FALSE(Help_Files_Found("enus1252"));
  EXPECT_FALSE(Help_Files_Found("../dede1252"));
  ::setenv("LANG", "dede1252", 1);
  EXPECT_EQ(get_help_locale(), "dede1252");
  ::setenv("LANG", "frfr1252", 1);
  // frfr1252 has no help directory, so the fallback is returned, and it is not checked itself:
  // enus1252 has no help files here either.
  EXPECT_EQ(get_help_locale(), "enus1252");
  ::unsetenv("LANG");
  EXPECT_EQ(get_help_locale(), "enus1252");
  EXPECT_EQ(map_help_locale(std::nullopt), "enus1252");
  ::unsetenv("LDAPHOME");
}

}  // namespace

namespace {

// Set_CGI_Locale in a process without LANG or NLSPATH: both are filled in from the home.
TEST(LocaleTest, SetCGILocaleFillsInLangAndNlspath) {
  // The real catalogues are needed for the message text below, so the test is skipped when no
  // staged home is named.
  const char* stage = std::getenv("LDA_STAGE_HOME");
  if (stage == nullptr) GTEST_SKIP() << "run through ctest (LDA_STAGE_HOME)";
  TempDir home;
  std::filesystem::create_directories(home.file("nls/msg/enus1252"));
  for (const char* name : {"libhtml.cat", "ldahtml.cat"}) {
    std::filesystem::copy_file(std::string(stage) + "/nls/msg/enus1252/" + name,
                               home.file(std::string("nls/msg/enus1252/") + name));
  }
  ::setenv("LDAPHOME", home.path().c_str(), 1);
  ::unsetenv("LANG");
  ::unsetenv("NLSPATH");
  EXPECT_TRUE(Set_CGI_Locale());
  EXPECT_STREQ(std::getenv("LANG"), "enus1252");
  EXPECT_EQ(std::string(std::getenv("NLSPATH")), home.path() + "/nls/msg/%L/%N");
  EXPECT_TRUE(Msg_Files_Found());
  // The catalogue is asked for by its bare name, so it has to be found through the NLSPATH just
  // set. A failed lookup would be noticed although the wording is similar, because that text ends
  // with the catalogue name.
  EXPECT_EQ(HTMLMessageText(13, "libhtml.cat"), "Unable to open message file: ");

  // The variables filled in by the first call must go too, so that the second call starts from the
  // same state with only the catalogues gone.
  std::filesystem::remove_all(home.file("nls"));
  ::unsetenv("LANG");
  ::unsetenv("NLSPATH");
  EXPECT_FALSE(Set_CGI_Locale()) << "no catalogue anywhere";
  ::unsetenv("LDAPHOME");
  ::unsetenv("LANG");
}

}  // namespace
