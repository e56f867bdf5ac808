// The server pages on the srvadmin double: what each submission changes and reports.
#include "server_pages.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "../support/temp_dir.h"
#include "database.h"
#include "logs.h"
#include "message_text.h"
#include "secure_file.h"
#include "ssl.h"
#include "webcore_fixture.h"

namespace {

namespace fs = std::filesystem;

class ServerPages : public WebCoreTest {
 protected:
  // The order matters: the base prepares the double and the staged home first, then state kept by
  // earlier tests is dropped, and only then are the user and the database alias set. Without an
  // alias the pages behave as if no database were configured.
  void SetUp() override {
    WebCoreTest::SetUp();
    reset();
    signOn("cn=root", "secret");
    srvadmin_double::state().alias = "ldapdb";
    ::setenv("LDAPHOME", stage_.c_str(), 1);
  }
  // Undoes SetUp in the opposite direction, with the base last.
  void TearDown() override {
    ::unsetenv("LDAPHOME");
    reset();
    WebCoreTest::TearDown();
  }
  // These classes keep what they have read for as long as the process runs, so a test would
  // otherwise see the values of the one before. LDAServer is not among them: tests that change the
  // server's state reset it themselves.
  static void reset() {
    LDASSL::resetForTesting();
    LDAErrorLog::resetForTesting();
    LDADatabase::resetForTesting();
  }
};

// Expected texts come from the same message catalogue the pages use, so a row checks which message
// is shown and with which inserts, not its wording. An insert may itself be a message.
std::string dirweb(unsigned number, const std::optional<std::string>& s1 = {},
                   const std::optional<std::string>& s2 = {}) {
  return HTMLMessageText(number, "dirweb.cat", s1, s2);
}

// The page the handler put under the insertion token, as HTML.
std::string rendered(const LDADoc& document) {
  const HTMLData* page = document.child(kTemplateHereToken);
  if (page == nullptr) return "<no page>";
  // The page is reached through a const pointer, so a copy is written out and the document stays
  // as it was. The copy is owned here and freed on return.
  std::unique_ptr<HTMLData> copy(page->clone());
  std::ostringstream out;
  copy->out(out);
  return out.str();
}

// One request through one page; the page is kept for its documents and status.
template <class PageClass>
struct Visit {
  // The order of the members is needed: they are built in the order they are declared, and page is
  // constructed from request, so request has to come first.
  CGIEnvironment request;
  PageClass page;
  LDADoc document{"", ""};
  Visit(const std::string& post, const std::string& pageId = "page")
      : request(post, ""), page(request, LDAStatus(pageId, 0, "", "", "")) {
    // The request runs inside the constructor. Whatever the double should answer has to be set
    // before a Visit is created; afterwards only the results are left to read.
    page.command(document, kTemplateHereToken);
  }
  std::string message() { return page.status().parameter("message"); }
  std::string severity() { return page.status().parameter("severity"); }
  // Requires a page that has a sub-task document, as the pointer is followed unchecked. Pages that
  // put their values straight into the work area are read with work().
  std::string sub(const std::string& name) { return valueOf(*page.subTaskDocument(), name); }
  std::string work(const std::string& name) { return valueOf(*page.workAreaDocument(), name); }
  std::string html() { return rendered(document); }
};

TEST_F(ServerPages, GeneralPortsAndEncryption) {
  // Port and encryption are the values the server must have afterwards; 389 and imask mean that
  // nothing was stored. " 0389 " is the same number as the current port but still reports a
  // change, while a plain "389" reports none. 636 is refused because the secure port already uses
  // it.
  struct Case {
    const char* intent;
    const char* post;
    std::string message;
    int port;
    int encryption;
  } cases[] = {
      {"blanks and a leading zero still count as a change", "Port=+0389+", dirweb(192), 389,
       SLAPD_PW_IMASK},
      {"zero", "Port=0", dirweb(164, "1", "65535"), 389, SLAPD_PW_IMASK},
      {"above the range", "Port=65536", dirweb(164, "1", "65535"), 389, SLAPD_PW_IMASK},
      {"empty", "Port=", dirweb(164, "1", "65535"), 389, SLAPD_PW_IMASK},
      {"no wrap-around", "Port=99999999999", dirweb(164, "1", "65535"), 389, SLAPD_PW_IMASK},
      {"the secure port", "Port=636", dirweb(170, "636"), 389, SLAPD_PW_IMASK},
      {"a new port", "Port=1389", dirweb(192), 1389, SLAPD_PW_IMASK},
      {"unchanged", "Port=389&pwencryption=imask", dirweb(112), 389, SLAPD_PW_IMASK},
      {"encryption alone", "Port=389&pwencryption=sha", dirweb(192), 389, SLAPD_PW_SHA},
      {"encryption absent", "Port=389", dirweb(112), 389, SLAPD_PW_IMASK},
      {"encryption outside the choices", "Port=389&pwencryption=bogus", dirweb(212), 389,
       SLAPD_PW_IMASK},
  };
  for (const Case& c : cases) {
    // Puts the double back to its starting values, so a port stored by one row is not the current
    // port of the next. The alias has to be set again, and LDAServer must forget what it read.
    srvadmin_double::reset();
    srvadmin_double::state().alias = "ldapdb";
    LDAServer::resetForTesting();
    Visit<LDASvrPropGeneralCMDHD> run(std::string("Action=SvrPropertiesGeneral&Submit=1&") +
                                      c.post);
    EXPECT_EQ(run.message(), c.message) << c.intent;
    EXPECT_EQ(srvadmin_double::state().port, c.port) << c.intent;
    EXPECT_EQ(srvadmin_double::state().pw_encryption, c.encryption) << c.intent;
    // After a refusal the page shows the stored port, not the text that was typed: "Port=0" comes
    // back as 389.
    EXPECT_EQ(run.sub("Port"), std::to_string(c.port)) << c.intent;
  }
}

TEST_F(ServerPages, GeneralShowsTheBuildNumberAndCancelAddress) {
  Visit<LDASvrPropGeneralCMDHD> run("Action=SvrPropertiesGeneral");
  // The staged home's build-number file: the text after the first colon, blank kept.
  EXPECT_EQ(run.sub("Build").substr(0, 1), " ");
  EXPECT_EQ(run.sub("BuildnoTxt"), "../readme/buildno.txt");
  EXPECT_EQ(run.page.cancelURL(), "Action=SvrPropertiesGeneral");
}

TEST_F(ServerPages, PerformanceLimitsAndConnections) {
  // The values 500, 900 and 8 are what the server starts with, so they mark what was not stored.
  // NoSizeLimit stores 0 and the 77 in the text field is ignored. A bad size limit does not stop
  // the time limit: 60 is stored, and the message names it after the refusal. The connections must
  // lie between 5 and 50, both included.
  struct Case {
    const char* intent;
    const char* post;
    std::string message;
    int size, time, connections;
  } cases[] = {
      {"no size limit wins over the text", "NoSizeLimit=Yes&SizeLimit=77&TimeLimit=900",
       dirweb(169), 0, 900, 8},
      {"a bad size limit, the rest applies and is named", "SizeLimit=x&TimeLimit=60",
       dirweb(167, "x") + " " + dirweb(232, "the search time limit"), 500, 60, 8},
      {"a bad time limit, nothing else changed", "SizeLimit=500&TimeLimit=1h", dirweb(168, "1h"),
       500, 900, 8},
      {"connections below the range", "SizeLimit=500&TimeLimit=900&dbconnections=4",
       dirweb(29, "5", "50"), 500, 900, 8},
      {"connections above the range", "SizeLimit=500&TimeLimit=900&dbconnections=51",
       dirweb(29, "5", "50"), 500, 900, 8},
      {"connections not a number", "SizeLimit=500&TimeLimit=900&dbconnections=x",
       dirweb(29, "5", "50"), 500, 900, 8},
      {"connections absent", "SizeLimit=500&TimeLimit=900", dirweb(112), 500, 900, 8},
      {"connections changed: not used by the managed server",
       "SizeLimit=500&TimeLimit=900&dbconnections=20", dirweb(274, dirweb(169), dirweb(281)), 500,
       900, 20},
  };
  for (const Case& c : cases) {
    srvadmin_double::reset();
    srvadmin_double::state().alias = "ldapdb";
    LDAServer::resetForTesting();
    Visit<LDASvrPropPerformanceCMDHD> run(std::string("Action=SvrPropertiesPerformance&Submit=1&") +
                                          c.post);
    EXPECT_EQ(run.message(), c.message) << c.intent;
    EXPECT_EQ(srvadmin_double::state().size_limit, c.size) << c.intent;
    EXPECT_EQ(srvadmin_double::state().time_limit, c.time) << c.intent;
    EXPECT_EQ(srvadmin_double::state().db_connections, c.connections) << c.intent;
  }
}

TEST_F(ServerPages, SpinnerListsFiveToFiftyAndRefusesOthers) {
  LDADbConnectionsSpinner spinner(8);
  std::ostringstream out;
  spinner.out(out);
  const std::string html = out.str();
  // Position 0 means the output starts with the list itself, with nothing before it.
  EXPECT_EQ(html.find("<SELECT NAME=\"dbconnections\" SIZE=\"1\">"), 0u) << html;
  // A one-digit number has one more blank after it than before it.
  EXPECT_NE(html.find("<OPTION VALUE=\"5\">&nbsp;5&nbsp;&nbsp;</OPTION>"), std::string::npos);
  EXPECT_NE(html.find("<OPTION SELECTED VALUE=\"8\">"), std::string::npos);
  EXPECT_NE(html.find("VALUE=\"50\""), std::string::npos);
  EXPECT_EQ(html.find("VALUE=\"4\""), std::string::npos);
  EXPECT_EQ(html.find("VALUE=\"51\""), std::string::npos);
  // The limits are checked when the object is made, so 4 and 51, the nearest values outside, throw
  // before there is anything to write out.
  EXPECT_THROW(LDADbConnectionsSpinner(4), IInvalidParameter);
  EXPECT_THROW(LDADbConnectionsSpinner(51), IInvalidParameter);
}

TEST_F(ServerPages, LoggingPathAndLevel) {
  // A real directory is needed, because some rows depend on symbolic links that have to exist on
  // disk.
  TempDir home("lda_log_home_");
  const fs::path root = home.path();
  for (const char* part : {"var", "etc", "web/html", "webk"}) fs::create_directories(root / part);
  std::ofstream(root / "etc/slapd32.conf") << "config\n";
  // Two links whose own names lie inside var: this one leads to the configuration file, the next
  // one to a directory outside the home. A check of the text alone would accept both.
  fs::create_symlink(root / "etc/slapd32.conf", root / "var/linked.log");
  fs::create_directory_symlink("/tmp", root / "var/out");
  ::setenv("LDAPHOME", root.c_str(), 1);
  const std::string full = root.string() + "/var/full.log";
  // Path and level are the values stored afterwards, with levels 0, 1 and 2 for Low, Medium and
  // High. A path is stored in the form it was typed, whether it starts at the home or is written
  // in full. A refused path that came with the level High leaves the level at 0, so the two are
  // stored together or not at all.
  struct Case {
    const char* intent;
    std::string post;
    std::string message;
    std::string path;
    int level;
  } cases[] = {
      {"both change", "ELogPath=%2Fvar%2Fnew.log&ELogLevel=High", dirweb(161), "/var/new.log", 2},
      {"path alone", "ELogPath=%2Fvar%2Fnew.log&ELogLevel=Low", dirweb(160), "/var/new.log", 0},
      {"the home's full form",
       "ELogPath=" + urlEncoded(full) + "&ELogLevel=Low", dirweb(160),
       full, 0},
      {"level alone", "ELogPath=%2Fvar%2Fold.log&ELogLevel=Medium", dirweb(162), "/var/old.log", 1},
      {"a level outside the choices", "ELogPath=%2Fvar%2Fold.log&ELogLevel=Loud", dirweb(212),
       "/var/old.log", 0},
      {"empty path", "ELogPath=&ELogLevel=High", dirweb(163), "/var/old.log", 0},
      {"unchanged", "ELogPath=%2Fvar%2Fold.log&ELogLevel=Low", dirweb(112), "/var/old.log", 0},
      // Refused before anything is stored, the level with it.
      {"out of the home by ..", "ELogPath=%2F..%2Foutside%2Fx.log&ELogLevel=High",
       dirweb(242, "/../outside/x.log"), "/var/old.log", 0},
      {"out of the home by a link", "ELogPath=%2Fvar%2Fout%2Fx.log&ELogLevel=High",
       dirweb(242, "/var/out/x.log"), "/var/old.log", 0},
      {"the configuration", "ELogPath=%2Fetc%2Fslapd32.conf&ELogLevel=Low",
       dirweb(242, "/etc/slapd32.conf"), "/var/old.log", 0},
      {"the configuration through a link", "ELogPath=%2Fvar%2Flinked.log&ELogLevel=Low",
       dirweb(242, "/var/linked.log"), "/var/old.log", 0},
      {"the web key", "ELogPath=%2Fwebk%2Fwebk&ELogLevel=Low", dirweb(242, "/webk/webk"),
       "/var/old.log", 0},
      {"below the web root", "ELogPath=%2Fweb%2Fhtml%2Fx.htm&ELogLevel=Low",
       dirweb(242, "/web/html/x.htm"), "/var/old.log", 0},
  };
  for (const Case& c : cases) {
    srvadmin_double::reset();
    srvadmin_double::state().alias = "ldapdb";
    // The starting path of a row; LDAErrorLog is reset right after it, so that the page reads this
    // value and not the one kept from the row before.
    srvadmin_double::state().error_log_path = "/var/old.log";
    LDAErrorLog::resetForTesting();
    Visit<LDASvrPropLoggingCMDHD> run(std::string("Action=SvrPropertiesLogging&Submit=1&") +
                                      c.post);
    EXPECT_EQ(run.message(), c.message) << c.intent;
    EXPECT_EQ(srvadmin_double::state().error_log_path, c.path) << c.intent;
    EXPECT_EQ(srvadmin_double::state().log_level, c.level) << c.intent;
  }
  // Two rows named this file, once directly and once through the link. Its content must be what
  // was written at the start.
  EXPECT_EQ(lda::read_whole_file((root / "etc/slapd32.conf").string()), "config\n");
}

TEST_F(ServerPages, StatusOffShowsOnlyTheRunStatus) {
  Visit<LDASvrStatGeneralCMDHD> stopped("Action=SvrStatusGeneral");
  EXPECT_EQ(stopped.work("RunStatus"), "OFF");
  EXPECT_EQ(stopped.work("NumOfCon"), "<absent>");

  // The first visit saw a stopped server. The new values are set before LDAServer is reset, so
  // that the second visit reads them afresh.
  srvadmin_double::state().run_state = SLAPD_RUNNING;
  srvadmin_double::state().connections = 2;
  srvadmin_double::state().entries_sent = 7;
  srvadmin_double::state().start_time = "20261217050000Z";
  LDAServer::resetForTesting();
  Visit<LDASvrStatGeneralCMDHD> running("Action=SvrStatusGeneral");
  EXPECT_EQ(running.work("RunStatus"), "ON");
  EXPECT_EQ(running.work("NumOfCon"), "2");
  EXPECT_EQ(running.work("NumOfEnt"), "7");
  EXPECT_EQ(running.work("StartTime"), "20261217050000Z");
}

TEST_F(ServerPages, StartAndStopFollowTheRunState) {
  // SvrStatus in the post is the state the page showed last, runState is the real one, and starts
  // and stops count the calls made. A button acts only when the two agree: Start from a page that
  // says STOPPED does nothing while the server runs. The reason for a failed start is shown after
  // STARTING or after a start in the same request, but not after a page that already said STOPPED.
  struct Case {
    const char* intent;
    int runState;
    const char* post;
    std::string shown;
    std::string message;
    int starts, stops;
    const char* startFailure = "";  // what the error log says about the last start
    int stateAfterStart = SLAPD_RUNNING;
  } cases[] = {
      {"running, first look", SLAPD_RUNNING, "", "STARTED", dirweb(127), 0, 0},
      {"a start that ended: the server's reason", SLAPD_STOPPED, "SvrStatus=STARTING", "STOPPED",
       dirweb(231, "bind failed"), 0, 0, "bind failed"},
      {"stopped after a stop: no start failure shown", SLAPD_STOPPED, "SvrStatus=STOPPED",
       "STOPPED", dirweb(128), 0, 0, "bind failed"},
      {"stop pressed", SLAPD_RUNNING, "Submit=Stop&SvrStatus=STARTED", "HASSTOPPED", dirweb(176), 0,
       1},
      {"stopped, first look", SLAPD_STOPPED, "", "STOPPED", dirweb(128), 0, 0},
      {"start pressed", SLAPD_STOPPED, "Submit=Start&SvrStatus=HASSTOPPED", "HASSTARTED",
       dirweb(177), 1, 0},
      {"start pressed, slapd gives up at once: its reason on the same answer", SLAPD_STOPPED,
       "Submit=Start&SvrStatus=STOPPED", "STOPPED", dirweb(231, "bind failed"), 1, 0, "bind failed",
       SLAPD_STOPPED},
      {"a stale stopped page while running starts nothing", SLAPD_RUNNING,
       "Submit=Start&SvrStatus=STOPPED", "STARTED", dirweb(127), 0, 0},
      {"a stale running page while stopped stops nothing", SLAPD_STOPPED,
       "Submit=Stop&SvrStatus=STARTED", "STOPPED", dirweb(128), 0, 0},
      {"still starting", SLAPD_STARTING, "SvrStatus=STARTING", "STARTING", dirweb(129), 0, 0},
  };
  for (const Case& c : cases) {
    srvadmin_double::reset();
    srvadmin_double::state().alias = "ldapdb";
    // The same name and password SetUp signs on with, set again because the double was reset.
    srvadmin_double::state().admin_dn = "cn=root";
    srvadmin_double::state().admin_password = "secret";
    srvadmin_double::state().run_state = c.runState;
    srvadmin_double::state().start_failure = c.startFailure;
    // The state the double takes on once it is started. With SLAPD_STOPPED the start is called and
    // counted, but the server is down when the page looks again.
    srvadmin_double::state().state_after_start = c.stateAfterStart;
    LDAServer::resetForTesting();
    Visit<LDASvrStartStopCMDHD> run(std::string("Action=SvrStartShut&") + c.post,
                                    "server_start_stop");
    EXPECT_EQ(run.work("SvrStatus"), c.shown) << c.intent;
    EXPECT_EQ(run.message(), c.message) << c.intent;
    // The reset at the top of the loop also clears the counters, so the numbers belong to this row
    // alone.
    EXPECT_EQ(srvadmin_double::calls("slapd_start"), c.starts) << c.intent;
    EXPECT_EQ(srvadmin_double::calls("slapd_stop"), c.stops) << c.intent;
  }
}

TEST_F(ServerPages, StartStopShowsWhatTheLastStartLeftUnserved) {
  // The text carries markup in an entry name on purpose: the status must hold it unchanged, while
  // the page written out must not contain it as a tag.
  const std::string notice =
      "1 entry of the store was refused by the server and is not served; the first: "
      "cn=<b>x</b>,o=example (smr_normalize userCertificate;binary 21). It is in "
      "/home/var/ldap/refused-20260101000000.ldif: correct it there, then import that file";
  // Three things compete for the one message: the reason of a failed start comes first with
  // severity 3, then the notice with 2, and the plain state with 1 is left when there is neither.
  struct Case {
    const char* intent;
    int runState;
    const char* post;
    std::string notice, startFailure, message, severity;
  } cases[] = {
      {"running: the notice", SLAPD_RUNNING, "", notice, "", notice, "2"},
      {"just started: the notice", SLAPD_RUNNING, "SvrStatus=STARTING", notice, "", notice, "2"},
      {"stopped since: the notice still", SLAPD_STOPPED, "", notice, "", notice, "2"},
      {"a start that failed: its reason above the notice", SLAPD_STOPPED, "SvrStatus=STARTING",
       notice, "bind failed", dirweb(231, "bind failed"), "3"},
      {"nothing left out: the state", SLAPD_RUNNING, "", "", "", dirweb(127), "1"},
  };
  for (const Case& c : cases) {
    srvadmin_double::reset();
    srvadmin_double::state().alias = "ldapdb";
    srvadmin_double::state().run_state = c.runState;
    srvadmin_double::state().start_notice = c.notice;
    srvadmin_double::state().start_failure = c.startFailure;
    LDAServer::resetForTesting();
    Visit<LDASvrStartStopCMDHD> run(std::string("Action=SvrStartShut&") + c.post,
                                    "server_start_stop");
    EXPECT_EQ(run.message(), c.message) << c.intent;
    EXPECT_EQ(run.severity(), c.severity) << c.intent;
    EXPECT_EQ(run.html().find("<b>x"), std::string::npos) << c.intent << ": escaped";
  }
}

// The reason a start failed is still said on a later visit while the server stays down,
// and forgotten once it runs.
TEST_F(ServerPages, AFailedStartIsSaidOnLaterVisitsUntilTheServerRuns) {
  TempDir home("lda_start_home_");
  fs::create_directories(fs::path(home.path()) / "var/ldap/slapd");
  ::setenv("LDAPHOME", home.path().c_str(), 1);
  // A reference to the double's own state: the assignments between the visits below change what
  // the next visit finds.
  auto& state = srvadmin_double::state();
  state.admin_dn = "cn=root";
  state.admin_password = "secret";
  state.run_state = SLAPD_STOPPED;
  // The start itself fails: the server is still stopped after it, and the first visit gives the
  // reason at once.
  state.state_after_start = SLAPD_STOPPED;
  state.start_failure = "bind failed";
  LDAServer::resetForTesting();
  {
    Visit<LDASvrStartStopCMDHD> start("Action=SvrStartShut&Submit=Start&SvrStatus=STOPPED",
                                      "server_start_stop");
    EXPECT_EQ(start.message(), dirweb(231, "bind failed"));
  }
  state.start_failure.clear();  // the log no longer tells (cleared, say)
  {
    // The double no longer has the reason, and this visit neither starts anything nor posts a
    // state. The text can only come from what was remembered at the failed start.
    Visit<LDASvrStartStopCMDHD> later("Action=SvrStartShut", "server_start_stop");
    EXPECT_EQ(later.message(), dirweb(231, "bind failed"));
  }
  // One visit while the server runs is enough to forget the reason. When the server is stopped
  // again, the last visit must show the ordinary message 128.
  state.run_state = SLAPD_RUNNING;
  { Visit<LDASvrStartStopCMDHD> running("Action=SvrStartShut", "server_start_stop"); }
  state.run_state = SLAPD_STOPPED;
  {
    Visit<LDASvrStartStopCMDHD> stopped("Action=SvrStartShut", "server_start_stop");
    EXPECT_EQ(stopped.message(), dirweb(128));
  }
  ::setenv("LDAPHOME", stage_.c_str(), 1);
}

TEST_F(ServerPages, StartStopEscapesWhatTheRequestCarried) {
  // While the server is starting the page refreshes itself and carries the request's fields along
  // in the address, which is where the Timer value turns up.
  srvadmin_double::state().run_state = SLAPD_STARTING;
  LDAServer::resetForTesting();
  // Timer decodes to a quote, a closing bracket and a tag. Written as it is, it would end the
  // attribute it stands in; the page must show it only in its encoded form.
  Visit<LDASvrStartStopCMDHD> run("Action=SvrStartShut&SvrStatus=STARTING&Timer=%22%3E%3Cb%3E",
                                  "server_start_stop");
  const std::string html = run.html();
  EXPECT_EQ(html.find("\"><b>"), std::string::npos);
  EXPECT_NE(html.find("Timer=%22%3E%3Cb%3E"), std::string::npos) << "the refresh carries it";
}

TEST_F(ServerPages, StartStopAndRestartNeedADatabase) {
  // An empty alias means no database. Both pages must then show message 46 in the error part in
  // place of their own work area.
  srvadmin_double::state().alias.clear();
  Visit<LDASvrStartStopCMDHD> start("Action=SvrStartShut", "server_start_stop");
  EXPECT_EQ(start.message(), dirweb(46));
  EXPECT_EQ(start.page.workAreaTemplate(), "lda_err.htm");
  Visit<LDASvrRestartInitCMDHD> restart("Action=SvrRestartInit", "server_start_stop");
  EXPECT_EQ(restart.message(), dirweb(46));
  EXPECT_EQ(restart.page.workAreaTemplate(), "lda_err.htm");
}

TEST_F(ServerPages, RestartConfirmationAndPolling) {
  Visit<LDASvrRestartInitCMDHD> confirm("Action=SvrRestartInit", "server_start_stop");
  EXPECT_EQ(confirm.message(), dirweb(173));
  EXPECT_EQ(confirm.page.status().parameter("title"), dirweb(172));
  // The confirmation page does not restart anything itself: its form carries the action
  // SvrRestart, which is the next request.
  EXPECT_NE(confirm.html().find("name=\"Action\" value=\"SvrRestart\""), std::string::npos);

  // The polling page names its own action again only while the server is starting. Once it runs or
  // has stopped, the address is gone and the result stays on the screen.
  struct Case {
    int runState;
    std::string message;
    bool polling;
  } cases[] = {
      {SLAPD_STARTING, dirweb(173), true},
      {SLAPD_RUNNING, dirweb(171), false},
      {SLAPD_STOPPED, HTMLMessageText(4, "ldam.cat"), false},
  };
  for (const Case& c : cases) {
    srvadmin_double::state().run_state = c.runState;
    LDAServer::resetForTesting();
    // This action is sent in the query string, not in the body, as a page that loads itself again
    // makes a GET.
    CGIEnvironment request("", "Action=SvrRestartLoop");
    LDASvrRestartLoopCMDHD loop(request);
    LDADoc document("", "");
    loop.command(document, kTemplateHereToken);
    const std::string html = rendered(document);
    EXPECT_EQ(html.find("Action=SvrRestartLoop") != std::string::npos, c.polling) << html;
    EXPECT_NE(html.find(c.message), std::string::npos) << c.runState;
  }
}

TEST_F(ServerPages, RestartShowsTheStartAndStopPage) {
  // The wait is a static member shared by the whole process. It is set to 0 so that the test does
  // not pause, and put back to 5000 at the end for whatever runs after it.
  LDASvrRestartCMDHD::waitMilliseconds = 0;
  srvadmin_double::state().run_state = SLAPD_RUNNING;
  CGIEnvironment request("Action=SvrRestart", "");
  LDASvrRestartCMDHD restart(request);
  LDADoc document("", "");
  restart.command(document, kTemplateHereToken);
  EXPECT_NE(rendered(document).find("id=\"start-stop\""), std::string::npos);
  // The restart is exactly one stop and one start, and the answer is already the start and stop
  // page.
  EXPECT_EQ(srvadmin_double::calls("slapd_stop"), 1);
  EXPECT_EQ(srvadmin_double::calls("slapd_start"), 1);

  // A server that did not come up: the page says so with the server's own reason.
  srvadmin_double::state().run_state = SLAPD_RUNNING;
  // Stopped after the start: the restart has to report the failure and not wait for a server that
  // will not come up.
  srvadmin_double::state().state_after_start = SLAPD_STOPPED;
  const std::string reason = "daemon: bind(8) failed errno=98 (Address already in use)";
  srvadmin_double::state().start_failure = reason;
  CGIEnvironment failed("Action=SvrRestart", "");
  LDASvrRestartCMDHD failing(failed);
  LDADoc failedPage("", "");
  failing.command(failedPage, kTemplateHereToken);
  const std::string html = rendered(failedPage);
  // A port another program holds is named, with what to do.
  EXPECT_NE(html.find(dirweb(231, dirweb(335, "389", reason))), std::string::npos) << html;
  EXPECT_EQ(html.find("Action=SvrStartShut&amp;SvrStatus"), std::string::npos) << html;

  // Clears the alias and the call counters together, so a count of 0 stops below shows that this
  // request did not touch the server.
  srvadmin_double::reset();  // no database: the confirmation's notice, no restart
  CGIEnvironment second("Action=SvrRestart", "");
  LDASvrRestartCMDHD again(second);
  LDADoc page("", "");
  again.command(page, kTemplateHereToken);
  EXPECT_EQ(srvadmin_double::calls("slapd_stop"), 0);
  LDASvrRestartCMDHD::waitMilliseconds = 5000;
}

TEST_F(ServerPages, SSLPasswordIsKeptMatchedAndNeverShown) {
  // The password column is what is stored afterwards. The mask in both fields and absent fields
  // both mean no change, whereas two fields that are present but empty clear the password. Two
  // different entries store nothing.
  struct Case {
    const char* intent;
    const char* post;
    std::string message;
    std::string password;
  } cases[] = {
      {"the mask keeps it", "kdb_Password_1=*****&kdb_Password_2=*****", dirweb(112), "old"},
      {"absent fields keep it", "", dirweb(112), "old"},
      {"two different ones", "kdb_Password_1=a1&kdb_Password_2=b2", dirweb(115), "old"},
      {"a new one", "kdb_Password_1=new&kdb_Password_2=new", dirweb(192), "new"},
      {"two empty fields clear it", "kdb_Password_1=&kdb_Password_2=", dirweb(192), ""},
  };
  for (const Case& c : cases) {
    srvadmin_double::reset();
    srvadmin_double::state().alias = "ldapdb";
    // Some version three ciphers have to be supported, or the page shows only a notice and has no
    // password fields.
    srvadmin_double::state().v3_ciphers_supported = 256 | 512;
    srvadmin_double::state().keyring_password = "old";
    LDASSL::resetForTesting();
    Visit<LDASecSSLGeneralCMDHD> run(
        std::string("Action=SvrSSLGeneral&Submit=1&SSLSecurePort=636&") + c.post);
    EXPECT_EQ(run.message(), c.message) << c.intent;
    EXPECT_EQ(srvadmin_double::state().keyring_password, c.password) << c.intent;
    const std::string html = run.html();
    // The whole page is searched for the password, so the word chosen here must not occur in any
    // template text: a "bold" in the page would fail the test.
    EXPECT_EQ(html.find("old"), std::string::npos) << c.intent;
    // A stored password is shown as the mask, whatever its length. When it was cleared there is
    // nothing to mask, so that row is left out.
    if (!c.password.empty()) {
      EXPECT_EQ(run.sub("kdb_Password_1"), "*****") << c.intent;
    }
  }
}

TEST_F(ServerPages, SSLChoicesAndSecurePort) {
  // Security and secure port are the values stored afterwards. Without a key database SSL is still
  // switched on and the message only tells of it, but when the start's own check finds a problem
  // nothing is saved, not even the port 1636 sent along. An empty secure port has its own message,
  // 165, while the general page answers an empty port with the range message.
  struct Case {
    const char* intent;
    const char* post;
    std::string message;
    int security, auth, securePort;
    const char* startProblem = "";  // what the start's own check finds wrong
  } cases[] = {
      {"ssl on without a key database", "SvrSSLStatus=SSL_ON", HTMLMessageText(35, "ldam.cat"),
       SLAPD_SECURITY_SSL, 0, 636},
      {"ssl on that the server could not start with saves nothing",
       "SvrSSLStatus=SSL_ON&SSLSecurePort=1636", dirweb(230, "no key here"), SLAPD_SECURITY_NONE, 0,
       636, "no key here"},
      {"a status outside the choices", "SvrSSLStatus=SSL", dirweb(212), SLAPD_SECURITY_NONE, 0,
       636},
      {"client auth outside the choices", "SvrSSLClientAuth=Maybe", dirweb(212),
       SLAPD_SECURITY_NONE, 0, 636},
      {"empty secure port", "SSLSecurePort=", dirweb(165, "1", "65535"), SLAPD_SECURITY_NONE, 0,
       636},
      {"secure port out of range", "SSLSecurePort=70000", dirweb(164, "1", "65535"),
       SLAPD_SECURITY_NONE, 0, 636},
      {"secure port equal to the port", "SSLSecurePort=389", dirweb(170, "389"),
       SLAPD_SECURITY_NONE, 0, 636},
      {"a new secure port", "SSLSecurePort=1636", dirweb(192), SLAPD_SECURITY_NONE, 0, 1636},
  };
  for (const Case& c : cases) {
    srvadmin_double::reset();
    srvadmin_double::state().alias = "ldapdb";
    srvadmin_double::state().v3_ciphers_supported = 256;
    srvadmin_double::state().ssl_check_reason = c.startProblem;
    LDASSL::resetForTesting();
    std::string post = std::string("Action=SvrSSLGeneral&Submit=1&") + c.post;
    // Rows about another field get the current secure port added, so that a missing port cannot be
    // what the page complains about.
    if (post.find("SSLSecurePort") == std::string::npos) post += "&SSLSecurePort=636";
    Visit<LDASecSSLGeneralCMDHD> run(post);
    EXPECT_EQ(run.message(), c.message) << c.intent;
    EXPECT_EQ(srvadmin_double::state().security, c.security) << c.intent;
    EXPECT_EQ(srvadmin_double::state().secure_port, c.securePort) << c.intent;
  }
}

TEST_F(ServerPages, SSLWithoutVersionThreeShowsTheNotice) {
  // No supported ciphers are set in the double here, unlike in the other SSL tests, and the page
  // shows message 140 in the work area instead of its form.
  Visit<LDASecSSLGeneralCMDHD> run("Action=SvrSSLGeneral");
  EXPECT_EQ(run.page.workAreaTemplate(), "lda_msg.htm");
  EXPECT_EQ(run.work("Message"), dirweb(140));
}

TEST_F(ServerPages, V3CipherChoice) {
  // The mask is the sum of the chosen ciphers' bits. 256 and 1024 are set at the start, and
  // checking those two again counts as unchanged; v3c_des_sha_us alone gives 512. Checking none is
  // refused and keeps the old mask.
  struct Case {
    const char* intent;
    const char* post;
    std::string message;
    int mask;
  } cases[] = {
      {"none checked", "", dirweb(142), 256 | 1024},
      {"unchanged", "SSLV3Selected=v3c_triple_des_sha_us&SSLV3Selected=v3c_rc4_sha_us", dirweb(138),
       256 | 1024},
      {"a change", "SSLV3Selected=v3c_des_sha_us", dirweb(141), 512},
  };
  for (const Case& c : cases) {
    srvadmin_double::reset();
    srvadmin_double::state().alias = "ldapdb";
    // The supported ciphers decide what the form offers. 512 is supported but not chosen, so
    // v3c_des_sha_us must be listed even when it is not checked; a cipher outside these three bits
    // must not appear.
    srvadmin_double::state().v3_ciphers_supported = 256 | 512 | 1024;
    srvadmin_double::state().v3_ciphers = 256 | 1024;
    LDASSL::resetForTesting();
    Visit<LDASecSSLV3CMDHD> run(std::string("Action=SvrSSLV3&Submit=1&") + c.post);
    EXPECT_EQ(run.message(), c.message) << c.intent;
    EXPECT_EQ(srvadmin_double::state().v3_ciphers, c.mask) << c.intent;
    const std::string html = run.html();
    EXPECT_NE(html.find("VALUE=\"v3c_des_sha_us\""), std::string::npos) << c.intent;
    EXPECT_EQ(html.find("v3c_rc4_md5_us"), std::string::npos) << "not supported";
  }
  // The two conversions are checked in both directions with ciphers the rows above do not use. A
  // name that is not known throws and does not turn into an empty choice.
  EXPECT_EQ(LDASecSSLV3CMDHD::v3EnumToStr(LDASSL::v3_5), "v3c_rc4_md5_export");
  EXPECT_EQ(LDASecSSLV3CMDHD::stringToV3Enum("v3c_rc4_md5_us"), LDASSL::v3_3);
  EXPECT_THROW(LDASecSSLV3CMDHD::stringToV3Enum("v3c_none"), IInvalidParameter);
}

}  // namespace
