// The paged views over the srvadmin double: the position and page size a request asks
// for, the connections view's rows, and the error log view's rows, clearing and refusal
// of a log outside the home (the audit view needs a server: see the CGI cases).
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "connection.h"
#include "home.h"
#include "log_view_pages.h"
#include "logs.h"
#include "viewport_page.h"
#include "webcore_fixture.h"

namespace fs = std::filesystem;

namespace {

// Each test starts with an SLAPD_RUNNING double and an empty log file inside the home. A test
// fills the double's state first and then calls run, because the page is worked out during that
// call. The accessors and the work area are read afterwards.
class ViewPages : public SampleConfigHomeTest {
 public:
  // The base set-up comes first because the steps after it build paths from home_.
  void SetUp() override {
    SampleConfigHomeTest::SetUp();
    // An ofstream creates a file but not its directories, so they must exist before the empty log
    // is written.
    fs::create_directories(home_ / "var/ldap");
    srvadmin_double::state().run_state = SLAPD_RUNNING;
    srvadmin_double::state().error_log_path = (home_ / "var/ldap/slapd.errors").string();
    std::ofstream(home_ / "var/ldap/slapd.errors") << "";
    // Reset here and again in TearDown, so that neither an earlier test nor this one leaves error
    // log state for the next.
    LDAErrorLog::resetForTesting();
    ::unsetenv("HTTP_USER_AGENT");
  }
  void TearDown() override {
    LDAErrorLog::resetForTesting();
    ::unsetenv("HTTP_USER_AGENT");
    SampleConfigHomeTest::TearDown();
  }

  // Builds a page of type T for the query string, carries out its command against an empty
  // document and hands the finished page to the caller. A test that needs a second request calls
  // run again and gets a new page.
  template <class T>
  std::unique_ptr<T> run(const std::string& query) {
    // The fixture owns the request, so it outlives this call and can still be reached while the
    // test inspects the page. Holding it by unique_ptr keeps its address unchanged when the vector
    // grows.
    requests_.push_back(std::make_unique<CGIEnvironment>("", query));
    auto page = std::make_unique<T>(*requests_.back(), LDAStatus("test", 0, "", "", ""));
    LDADoc document("", "");
    page->command(document, kTemplateHereToken);
    return page;
  }

  // Replaces the double's connections with count generated ones, so a loop over cases can call it
  // repeatedly. The last octet is 100 + (i * 37) % 100: connections 1, 2 and 3 get 137, 174 and
  // 111, so peer order differs from number order. Peers stay distinct up to 100 connections, as 37
  // and 100 share no factor.
  static void holdConnections(int count) {
    auto& list = srvadmin_double::state().connection_list;
    list.clear();
    for (int i = 1; i <= count; ++i) {
      srvadmin_double::Connection connection;
      connection.number = i;
      connection.peer = "127.0.0." + std::to_string(100 + (i * 37) % 100);
      connection.bound_dn = "cn=user" + std::to_string(i);
      connection.state = "r";
      list.push_back(connection);
    }
  }

  // Replaces the error log path of the configuration copy.
  void errorLogSetting(const std::string& path) {
    const fs::path file = home_ / "etc/slapd32.conf";
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    std::string content = text.str();
    // The search uses the path written last, so errorLogPath_ must match what the file holds at
    // this moment.
    const std::string line = "zorvex-slapdErrorLog: " + errorLogPath_;
    const auto at = content.find(line);
    // A fatal assertion needs a function returning void. On failure it leaves this helper with the
    // file unchanged, but the calling test goes on.
    ASSERT_NE(at, std::string::npos);
    content.replace(at, line.size(), "zorvex-slapdErrorLog: " + path);
    // Remembered for the next call: after "/../../etc/shadow" has been written, the following path
    // replaces that line and not the original one.
    errorLogPath_ = path;
    // The temporary stream is closed at the end of this statement, so the new text is on disk
    // before the configuration object is dropped below.
    std::ofstream(file) << content;
    LDAConnectionToCFG::theCFGConnection_delete();
  }

  std::vector<std::unique_ptr<CGIEnvironment>> requests_;
  // Must equal the setting in the sample configuration, or the first errorLogSetting call fails
  // its assertion.
  std::string errorLogPath_ = "/var/ldap/slapd.errors";
};

// Reads one named value from the page's work area. A page without a work area yields a marker
// text, so a comparison fails readably and no null pointer is followed.
std::string work(const LDAManageCMDHD& page, const std::string& name) {
  return page.workAreaDocument() == nullptr ? "<no work area>"
                                            : valueOf(*page.workAreaDocument(), name);
}

// Expected texts are taken from the message catalogue with their substitutions, so the tests
// depend on message numbers and not on wording.
std::string message(unsigned long number, HTMLMessageText::Substitution a = {},
                    HTMLMessageText::Substitution b = {}, HTMLMessageText::Substitution c = {}) {
  return HTMLMessageText(number, "dirweb.cat", a, b, c);
}

// The Table child is either a plain string, returned as it is, or another kind of HTMLData, which
// is rendered through out. The page must have a work area document.
std::string tableOf(const LDAManageCMDHD& page) {
  HTMLData* table = page.workAreaDocument()->child("Table");
  if (table == nullptr) return "<none>";
  if (auto* text = dynamic_cast<HTMLString*>(table)) return text->getString();
  std::ostringstream out;
  table->out(out);
  return out.str();
}

// Counts overlapping matches, since the search resumes one character after the last hit: "aa"
// occurs twice in "aaa".
int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// ---- paging -----------------------------------------------------------------------------

TEST_F(ViewPages, PositionAndPageSizeFollowTheRequest) {
  struct Case {
    const char* name;
    int items;
    std::string query;
    long long first, viewSize, shown;
    // An empty description means the text is not checked for that case.
    std::string description;
  };
  const std::string max = std::to_string(LLONG_MAX);
  // With 40 items and 15 a page, the last page starts at 40 - 15 + 1 = 26. Going on from there
  // would give 41, so it stays at 26; going back from 10 would give -5, so it becomes 1. Message
  // 196 carries first, last and total, 199 is expected when several items all fit, 198 for one
  // item and 197 for none.
  const Case cases[] = {
      {"no task shows the last page", 40, "", 26, 15, 15, message(196, "26", "40", "40")},
      {"14 items fit one page of 15", 14, "Task=DisplayLastPage", 1, 15, 14,
       message(199, "1", "14")},
      {"view size 0 is 15", 40, "Task=DisplayFirstPage&ViewSize=0", 1, 15, 15,
       message(196, "1", "15", "40")},
      {"view size abc is 15", 40, "Task=DisplayFirstPage&ViewSize=abc", 1, 15, 15, ""},
      {"a negative view size is 15", 40, "Task=DisplayFirstPage&ViewSize=-5", 1, 15, 15, ""},
      {"a huge view size is capped", 40, "Task=DisplayFirstPage&ViewSize=100000", 1, 1000, 40,
       message(199, "1", "40")},
      {"an unreadable view size is capped", 40,
       "Task=DisplayFirstPage&ViewSize=99999999999999999999999", 1, 1000, 40, ""},
      {"next from the last page stays", 40, "Task=DisplayNextPage&CurrentFirst=26", 26, 15, 15, ""},
      {"previous stops at the first item", 40, "Task=DisplayPrevPage&CurrentFirst=10", 1, 15, 15,
       ""},
      {"next pages on", 40, "Task=DisplayNextPage&CurrentFirst=1&ViewSize=10", 11, 10, 10,
       message(196, "11", "20", "40")},
      {"next from the largest position does not overflow", 40,
       "Task=DisplayNextPage&CurrentFirst=" + max + "&ViewSize=1000", 1, 1000, 40, ""},
      {"a negative position is the first", 40, "Task=Refresh&CurrentFirst=-5", 1, 15, 15, ""},
      {"starting at a number", 40, "Task=DisplayStartingAt&StartingAt=7", 7, 15, 15,
       message(196, "7", "21", "40")},
      {"one item", 1, "", 1, 15, 1, message(198)},
      {"no items", 0, "", 1, 15, 0, message(197)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    holdConnections(c.items);
    // Reset after the list changes, so a case does not work with server state left by the previous
    // one.
    LDAServer::resetForTesting();
    auto page = run<LDAConnectionsViewCMDHD>("Action=ConnectionsView&" + c.query);
    EXPECT_EQ(page->first(), c.first);
    EXPECT_EQ(page->viewSize(), c.viewSize);
    EXPECT_EQ(page->itemsShown(), c.shown);
    EXPECT_EQ(work(*page, "CurrentFirst"), std::to_string(c.first));
    EXPECT_EQ(work(*page, "ViewSize"), std::to_string(c.viewSize));
    EXPECT_EQ(work(*page, "ItemCount"), std::to_string(c.items));
    if (!c.description.empty()) {
      EXPECT_EQ(work(*page, "ViewportDesc"), c.description);
    }
    // Position 1 is the top, so only a later start offers a way up.
    EXPECT_EQ(work(*page, "MoreUp"), c.first > 1 ? "Yes" : "No");
    // This depends on the item count and page size, not the position: 40 items at 15 a page give
    // Yes even when starting at 26, while 14 items give No.
    EXPECT_EQ(work(*page, "MoreDown"), c.items >= c.viewSize ? "Yes" : "No");
    EXPECT_FALSE(page->startingAtError());
  }
}

// With 40 items the usable numbers are 1 to 40. The inputs cover empty text, a non-number, both
// neighbours of the range, a negative number and one too large for any integer type here.
TEST_F(ViewPages, UnusableStartingAtShowsTheRangeAndKeepsTheText) {
  holdConnections(40);
  for (const char* typed : {"", "x", "0", "41", "-3", "99999999999999999999999"}) {
    SCOPED_TRACE(typed);
    LDAServer::resetForTesting();
    auto page = run<LDAConnectionsViewCMDHD>(
        std::string("Action=ConnectionsView&Task=DisplayStartingAt&CurrentFirst=5&StartingAt=") +
        typed);
    EXPECT_TRUE(page->startingAtError());
    EXPECT_EQ(page->status().parameter("message"), message(195, "1", "40"));
    EXPECT_EQ(page->status().currentSeverity(), LDAStatus::warning);
    EXPECT_EQ(work(*page, "StartingAt"), typed);
    // The refused number leaves the view at the CurrentFirst of the request.
    EXPECT_EQ(page->first(), 5);
  }
}

TEST_F(ViewPages, ItemCountWidthDependsOnTheBrowser) {
  holdConnections(12);
  const std::pair<const char*, const char*> cases[] = {
      {"Mozilla/4.0 (compatible; MSIE 5.0)", "2"},
      {"Mozilla/5.0 (X11; Linux x86_64) Chrome/120", "5"},
      {"", "5"},
  };
  for (const auto& [agent, width] : cases) {
    SCOPED_TRACE(agent);
    ::setenv("HTTP_USER_AGENT", agent, 1);
    // The agent is read from the environment, so it is set before the page is built; the reset
    // gives each agent a fresh server object.
    LDAServer::resetForTesting();
    auto page = run<LDAConnectionsViewCMDHD>("Action=ConnectionsView");
    EXPECT_EQ(work(*page, "ItemCountWidth"), width);
  }
}

// ---- connections ------------------------------------------------------------------------

TEST_F(ViewPages, ConnectionRowsAreSortedEscapedAndNamed) {
  auto& list = srvadmin_double::state().connection_list;
  // The peers are given in the order 9, 1, 5, so the ascending order expected below can only come
  // from sorting. The bound names cover markup, an ampersand and an empty name.
  list = {{1, "127.0.0.9", "<b>cn=x</b>", "w", 4, 3},
          {2, "127.0.0.1", "cn=a & b", "r", 2, 2},
          {3, "127.0.0.5", "", "?", 0, 0}};
  auto page = run<LDAConnectionsViewCMDHD>("Action=ConnectionsView");
  EXPECT_EQ(page->itemsShown(), 3);
  const std::string table = tableOf(*page);
  const auto one = table.find("127.0.0.1"), five = table.find("127.0.0.5"),
             nine = table.find("127.0.0.9");
  // Checking nine is enough for all three: npos is the largest value, so a missing one or five
  // would fail the comparisons that follow.
  ASSERT_NE(nine, std::string::npos) << table;
  EXPECT_LT(one, five);
  EXPECT_LT(five, nine);
  EXPECT_NE(table.find("&lt;b&gt;cn=x&lt;/b&gt;"), std::string::npos) << table;
  EXPECT_EQ(table.find("<b>"), std::string::npos);
  EXPECT_NE(table.find("cn=a &amp; b"), std::string::npos);
  EXPECT_EQ(count(table, message(38)), 1);
  EXPECT_EQ(count(table, message(37)), 1);
  EXPECT_EQ(count(table, message(36)), 1);
  for (unsigned heading : {30u, 31u, 33u, 34u, 35u})
    EXPECT_NE(table.find(message(heading)), std::string::npos) << heading;
}

TEST_F(ViewPages, NoConnectionsSaysSo) {
  auto page = run<LDAConnectionsViewCMDHD>("Action=ConnectionsView");
  EXPECT_EQ(page->status().parameter("message"), message(32));
  // The text takes the place of the whole table, which tableOf returns unchanged when the child is
  // a plain string.
  EXPECT_EQ(tableOf(*page), message(194));
  EXPECT_EQ(work(*page, "ViewportDesc"), message(197));
}

TEST_F(ViewPages, ConnectionsOfAStoppedServerShowTheNotice) {
  srvadmin_double::state().run_state = SLAPD_STOPPED;
  auto page = run<LDAConnectionsViewCMDHD>("Action=ConnectionsView");
  EXPECT_TRUE(page->preConditionsFailed());
  EXPECT_EQ(page->workAreaTemplate(), "ldasneed.htm");
  // The stopped state must be noticed before any activity is requested from the server.
  EXPECT_EQ(srvadmin_double::calls("slapd_snapshot_activity"), 0);
}

// ---- error log --------------------------------------------------------------------------

TEST_F(ViewPages, ErrorLogLinesAreRowsNewestFirstAndEscaped) {
  // The double holds the oldest line first. With two lines a page, the first page shows "third"
  // and "second", and the oldest is reached only by the next page.
  srvadmin_double::state().error_log = {"first <script>x</script>", "second", "third"};
  auto page = run<LDAELogViewCMDHD>("Action=ELogView&Task=DisplayFirstPage&ViewSize=2");
  EXPECT_EQ(page->itemCount(), 3);
  EXPECT_EQ(page->itemsShown(), 2);
  const std::string table = tableOf(*page);
  EXPECT_LT(table.find("third"), table.find("second"));
  EXPECT_EQ(table.find("first"), std::string::npos);
  page = run<LDAELogViewCMDHD>("Action=ELogView&Task=DisplayNextPage&CurrentFirst=1&ViewSize=2");
  EXPECT_NE(tableOf(*page).find("first &lt;script&gt;x&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(tableOf(*page).find("<script>"), std::string::npos);
}

// A visit that names no page opens on the newest lines; a log that cannot be read is said
// in the status and keeps the view, with its Clear button.
TEST_F(ViewPages, ErrorLogOpensOnTheNewestLinesAndAnUnreadableOneStaysClearable) {
  for (int i = 1; i <= 40; ++i)
    srvadmin_double::state().error_log.push_back("line " + std::to_string(i));
  auto page = run<LDAELogViewCMDHD>("Action=ELogView");
  // The newest line is item 1 here, so the default start is 1, whereas the connections view opens
  // on its last page.
  EXPECT_EQ(page->first(), 1);
  EXPECT_NE(tableOf(*page).find("line 40"), std::string::npos) << tableOf(*page);
  EXPECT_EQ(tableOf(*page).find("line 1<"), std::string::npos) << tableOf(*page);

  srvadmin_double::script("slapd_read_error_log", SLAPD_ERRLOG_MISSING);
  page = run<LDAELogViewCMDHD>("Action=ELogView");
  EXPECT_NE(page->status().parameter("message"), "");
  EXPECT_EQ(work(*page, "ViewportDesc"), message(197));  // the view, not the error page
  // Reading works again before the clearing request, which must reach the server call exactly
  // once.
  srvadmin_double::script("slapd_read_error_log", 0);
  page = run<LDAELogViewCMDHD>("Action=ELogView&Task=ClearItems");
  EXPECT_EQ(srvadmin_double::calls("slapd_log_clear"), 1);
}

// DisplayStartingAt needs the item count to check the number and then the lines to show; one read
// has to serve both.
TEST_F(ViewPages, ErrorLogIsReadOnceARequest) {
  srvadmin_double::state().error_log = {"a", "b"};
  run<LDAELogViewCMDHD>("Action=ELogView&Task=DisplayStartingAt&StartingAt=2");
  EXPECT_EQ(srvadmin_double::calls("slapd_read_error_log"), 1);
}

TEST_F(ViewPages, EmptyErrorLogShowsTheEmptyTexts) {
  auto page = run<LDAELogViewCMDHD>("Action=ELogView");
  EXPECT_EQ(work(*page, "ViewportDesc"), message(197));
  EXPECT_EQ(tableOf(*page), message(194));
}

TEST_F(ViewPages, ClearItemsEmptiesTheErrorLog) {
  srvadmin_double::state().error_log = {"a", "b"};
  auto page = run<LDAELogViewCMDHD>("Action=ELogView&Task=ClearItems");
  EXPECT_EQ(srvadmin_double::calls("slapd_log_clear"), 1);
  // The task turns into Refresh once the clearing is done, and the count of 0 shows that the page
  // was built from the emptied log.
  EXPECT_EQ(page->task(), "Refresh");
  EXPECT_EQ(page->itemCount(), 0);
  EXPECT_EQ(tableOf(*page), message(194));
}

TEST_F(ViewPages, FailedClearingSaysSo) {
  srvadmin_double::state().error_log = {"a"};
  srvadmin_double::script("slapd_log_clear", SLAPD_FAILED);
  auto page = run<LDAELogViewCMDHD>("Action=ELogView&Task=ClearItems");
  // This text comes from ldam.cat, so the message helper, which is tied to dirweb.cat, cannot
  // supply it.
  EXPECT_EQ(page->status().parameter("message"), std::string(HTMLMessageText(67, "ldam.cat")));
}

TEST_F(ViewPages, ErrorLogOutsideTheHomeIsNeverOpened) {
  std::string upper = home_.string();
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The first path climbs out from a home-relative start, the second begins with the home's own
  // name and then leaves it, and the third differs from the home only in letter case, which must
  // not count as a match.
  for (const std::string& path : {std::string("/../../etc/shadow"), home_.string() + "/../x",
                                  upper + "/var/ldap/slapd.errors"}) {
    SCOPED_TRACE(path);
    errorLogSetting(path);
    auto page = run<LDAELogViewCMDHD>("Action=ELogView");
    EXPECT_TRUE(page->preConditionsFailed());
    EXPECT_EQ(page->workAreaTemplate(), "lda_msg.htm");
    EXPECT_EQ(work(*page, "Message"), message(95, lda::installation_home()));
    // The double's count runs across the loop, so zero here covers the earlier paths as well.
    EXPECT_EQ(srvadmin_double::calls("slapd_read_error_log"), 0);
  }
}

TEST_F(ViewPages, ErrorLogInsideTheHomeIsShown) {
  srvadmin_double::state().error_log = {"line"};
  // The same file is named in two ways, relative to the home and by its full path, and both must
  // be accepted.
  for (const std::string& path :
       {std::string("/var/ldap/slapd.errors"), home_.string() + "/var/ldap/slapd.errors"}) {
    SCOPED_TRACE(path);
    errorLogSetting(path);
    auto page = run<LDAELogViewCMDHD>("Action=ELogView");
    EXPECT_FALSE(page->preConditionsFailed());
    EXPECT_EQ(page->itemCount(), 1);
  }
}

TEST_F(ViewPages, AuditLogOfAStoppedServerShowsTheNotice) {
  srvadmin_double::state().run_state = SLAPD_STOPPED;
  // Even a clearing request gets the notice, since the server state is checked before the task
  // matters.
  auto page = run<LDAALogViewCMDHD>("Action=ALogView&Task=ClearItems");
  EXPECT_TRUE(page->preConditionsFailed());
  EXPECT_EQ(page->workAreaTemplate(), "ldasneed.htm");
}

}  // namespace
