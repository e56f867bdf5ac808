// The status block: its fixed parameters, the request's forced message and severity, the
// run state and host name, help links, and which message and severity stay.
#include <unistd.h>

#include <filesystem>

#include "../support/temp_dir.h"
#include "message_text.h"
#include "webcore_fixture.h"

namespace {

using Status = WebCoreTest;

// Builds LDAStatus objects from fixed arguments or from a CGI request and reads the result back
// through parameter(), hasParameter() and currentSeverity(). Each test constructs its own block
// and, where a request matters, calls Initialize on it before reading. The server's run state
// comes from the srvadmin double, which has to be set before Initialize because the subtitle is
// formed from it. The help test also depends on the working directory, which belongs to the whole
// process.
TEST_F(Status, MainConstructorSetsTheFixedParameters) {
  LDAStatus status("server_status", 0, "", "", "");
  EXPECT_EQ(status.parameter("archive"), "tasqua.jar");
  EXPECT_EQ(status.parameter("team"), "1");
  EXPECT_EQ(status.parameter("message"), HTMLMessageText(9, "libhtml.cat"));
  EXPECT_EQ(status.parameter("severity"), "0");
  EXPECT_EQ(status.parameter("objectid"), "server_status");
  EXPECT_FALSE(status.hasParameter("fieldHelpUrl"));
  EXPECT_EQ(status.currentSeverity(), LDAStatus::none);

  LDAStatus anonymous("", 0, "", "", "");
  EXPECT_FALSE(anonymous.hasParameter("objectid"));

  std::ostringstream written;
  status.out(written);
  // rfind with start position 0 can only match at the very beginning, so this checks that the
  // output opens with the applet tag.
  EXPECT_EQ(written.str().rfind("<applet code=\"com.zorvex.tasqua.corvane.CorvaneApplet.class\" "
                                "codebase=\"/ldap/tasqua\" height=1 width=1>",
                                0),
            0u)
      << written.str();
  EXPECT_NE(written.str().find("</applet>"), std::string::npos);
}

// A forced message is a message number of the fixed list, shown as its own text; request
// text never becomes a status message.
TEST_F(Status, InitializeTakesTheForcedMessageAndSeverity) {
  const std::string logon = HTMLMessageText(94, "dirweb.cat");
  CGIEnvironment plain("", "");
  LDAStatus unforced("p", 0, "", "", "");
  unforced.Initialize(plain);
  // Cases that must leave the message alone are compared with this value, taken after an empty
  // request, so they hold whatever the default text is.
  const std::string none = unforced.parameter("message");  // the block's own default
  struct Case {
    const char* intent;
    const char* query;
    std::string message;
    const char* severity;
  } cases[] = {
      {"the gate's message by number", "forceStatusMsg=94&forceStatusSeverity=3", logon, "3"},
      {"request text is not shown",
       "forceStatusMsg=Your+password+expired,+call+555&forceStatusSeverity=3", none, "3"},
      {"a number not on the list", "forceStatusMsg=92", none, "0"},
      {"the number with more after it", "forceStatusMsg=94x", none, "0"},
      {"severity out of range stays", "forceStatusSeverity=7", none, "0"},
      {"absent severity reads as 0", "forceStatusMsg=94", logon, "0"},
      {"leading digits count", "forceStatusSeverity=2abc", none, "2"},
      {"negative is out of range", "forceStatusSeverity=-1", none, "0"},
  };
  for (const Case& c : cases) {
    CGIEnvironment request("", c.query);
    LDAStatus status("p", 0, "", "", "");
    status.Initialize(request);
    EXPECT_EQ(status.parameter("message"), c.message) << c.intent;
    EXPECT_EQ(status.parameter("severity"), c.severity) << c.intent;
    // The forced severity is shown but is not the handler's current severity.
    EXPECT_EQ(status.currentSeverity(), LDAStatus::none) << c.intent;
    EXPECT_EQ(status.parameter("mapFile"), "/ldap/cgi-bin/srvweb.exe?Action=ServerProp");
  }
}

TEST_F(Status, SubtitleCarriesRunStateAndHostName) {
  // The array is zeroed and gethostname is given one byte less, so the name stays terminated even
  // when it is cut to fit.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  struct Case {
    int state;
    const char* prefix;
  } cases[] = {{SLAPD_STOPPED, "<0> "}, {SLAPD_RUNNING, "<1> "}, {SLAPD_STARTING, "<2> "}};
  for (const Case& c : cases) {
    srvadmin_double::state().run_state = c.state;
    CGIEnvironment request("", "");
    LDAStatus status("p", 0, "", "", "");
    status.Initialize(request);
    EXPECT_EQ(status.parameter("subtitle"), std::string(c.prefix) + host);
  }
  srvadmin_double::script("slapd_run_state", 1);
  CGIEnvironment request("", "Refresh=Yes");
  LDAStatus status("p", 0, "", "", "");
  status.Initialize(request);
  EXPECT_EQ(status.parameter("subtitle").substr(0, 4), "<2> ");
  EXPECT_EQ(status.parameter("globalpropertieschanged"), "true");
  // The cache header is left as a global token of HTMLDoc, not as a parameter of the block.
  EXPECT_EQ(HTMLDoc::getGlobalTokenValue("CacheHeader"), "Pragma: no-cache\nExpires: 0\n");
}

TEST_F(Status, OnlyTheLastMessageStays) {
  LDAStatus status("p", 0, "", "", "");
  status.add("first", LDAStatus::error);
  // Order decides, not weight: the later information message replaces the error together with its
  // severity, so the block ends at 1.
  status.add("second", LDAStatus::information);
  EXPECT_EQ(status.parameter("message"), "second");
  EXPECT_EQ(status.parameter("severity"), "1");
  EXPECT_EQ(status.currentSeverity(), LDAStatus::information);
  status.add(IException("broken"));
  EXPECT_EQ(status.parameter("message"), "broken");
  EXPECT_EQ(status.currentSeverity(), LDAStatus::error);

  LDAStatus fromException("p", IException("bad"), 1);
  EXPECT_EQ(fromException.parameter("severity"), "3");
  EXPECT_EQ(fromException.getTarget(), 1);
}

// Help links: only when "../<locale>" exists beside the working directory.
TEST_F(Status, HelpLinksFollowTheInstalledHelp) {
  TempDir scratch("lda-status-");
  const std::filesystem::path root = scratch.path();
  std::filesystem::create_directories(root / "cgi-bin");
  // The old path is saved because the change of directory reaches beyond this test; it is put back
  // before scratch goes out of scope.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(root / "cgi-bin");

  LDAStatus without("p", 0, "topic.htm", "NO_HELP", "");
  // A topic without installed help gives a link that is present but empty, unlike the empty topic
  // in the constructor test, which sets no parameter at all.
  EXPECT_EQ(without.parameter("fieldHelpUrl"), "");
  EXPECT_TRUE(without.hasParameter("fieldHelpUrl"));

  std::filesystem::create_directories(root / "enus1252");
  // The help folder appears only after the first block was built, so the class's kept state is
  // reset before the second one looks for it.
  LDAStatus::resetForTesting();
  LDAStatus with("p", 0, "topic.htm", "NO_HELP", "");
  EXPECT_EQ(with.parameter("fieldHelpUrl"), "/ldap/enus1252/help/topic.htm");
  EXPECT_EQ(with.parameter("helpTopicsUrl"), "");
  EXPECT_FALSE(with.hasParameter("helpIndexUrl"));

  std::filesystem::current_path(previous);
}

}  // namespace
