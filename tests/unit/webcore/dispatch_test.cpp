// The action table's lookup and the login rewrite, and the handler root's dispatch on
// the button fields.
#include <cstring>
#include <iterator>
#include <vector>

#include "action_table.h"
#include "webcore_fixture.h"

namespace {

using Dispatch = WebCoreTest;

// Lookup: the table is sorted byte-wise, and every row is found in at most 6 steps.
TEST_F(Dispatch, EveryRowResolvesToItselfWithinSixComparisons) {
  // Strict ascending order is what the search relies on, and the less-than check also rules out
  // two rows with the same name. The bound of 6 follows from the size: the table has 52 rows, and
  // halving 52 gives at most six steps, because 2^6 = 64 is greater than 52.
  for (int i = 0; i < kActionCount; ++i) {
    if (i > 0) {
      EXPECT_LT(std::strcmp(_SortedCmdsTbl[i - 1].action, _SortedCmdsTbl[i].action), 0);
    }
    EXPECT_EQ(LDACMDHDEntry::getIndex(_SortedCmdsTbl[i].action), i) << _SortedCmdsTbl[i].action;
    // lastComparisons() reports on the lookup just made, so it has to be read before another
    // getIndex() call replaces the count.
    EXPECT_LE(LDACMDHDEntry::lastComparisons(), 6);
  }
  // One entry past the last row has a null action and closes the table. kActionCount leaves it
  // out.
  EXPECT_EQ(_SortedCmdsTbl[kActionCount].action, nullptr);
  // The first and last names are pinned to 0 and 51, so a row added or removed shows up here as a
  // shifted index.
  EXPECT_EQ(LDACMDHDEntry::getIndex("ALogSettings"), 0);
  EXPECT_EQ(LDACMDHDEntry::getIndex("TransactionsSettings"), 51);
  // "Login" is a prefix of "LoginIntro". A comparison that stopped at the shorter name would give
  // both the same row.
  EXPECT_NE(LDACMDHDEntry::getIndex("Login"), LDACMDHDEntry::getIndex("LoginIntro"));
}

TEST_F(Dispatch, UnknownAndEmptyActionsRaiseTheirTexts) {
  // The empty action has a text of its own, while an unknown one is quoted back exactly as given.
  // "Start " with its trailing blank shows that names are not trimmed before the lookup.
  struct Case {
    const char* action;
    const char* text;
  } cases[] = {
      {"", "Could not find a value for the \"Action\" parameter."},
      {"AAA", "\"AAA\" is not a valid Action."},                            // before the first row
      {"svrstatusgeneral", "\"svrstatusgeneral\" is not a valid Action."},  // case-sensitive
      {"Start ", "\"Start \" is not a valid Action."},
      {"zzz", "\"zzz\" is not a valid Action."},  // after the last row
  };
  for (const Case& c : cases) {
    try {
      // The constructor does the lookup and throws when it finds no row. ADD_FAILURE records a
      // miss without leaving the test, so the remaining cases still run.
      LDACMDHDEntry entry(c.action);
      ADD_FAILURE() << "found " << c.action;
    } catch (const IException& e) {
      EXPECT_EQ(e.text(), c.text);
      EXPECT_EQ(e.errorId(), 0u);
      // A failed search is held to the same limit as a successful one, including names that sort
      // before or after every row.
      EXPECT_LE(LDACMDHDEntry::lastComparisons(), 6);
    }
  }
}

// Every row's credential level and identity, as the published table has them: a row whose
// level drops lets a request in that needs a login or the administrator.
TEST_F(Dispatch, EveryRowHasItsPublishedLevelAndIdentity) {
  // The rows must stand in the same order as the action table, because the loop below pairs the
  // two by index. A new action needs its row at the same position here.
  struct Row {
    const char* action;
    int level;
    const char* identity;
  };
  // clang-format off
  const Row rows[] = {
      {"ALogSettings", 2, "ldap"},
      {"ALogView", 2, "ldap"},
      {"CLogSettings", 2, "root"},
      {"ConfigBackup", 2, "root"},
      {"ConfigCreateExisting", 2, "root"},
      {"ConfigCreateNew", 2, "root"},
      {"ConfigCreateQuery", 2, "root"},
      {"ConfigDefaultQuery", 2, "root"},
      {"ConfigToReplica", 2, "ldap"},
      {"ConnectionsView", 2, "ldap"},
      {"DBBack", 2, "root"},
      {"DBManage", 2, "ldap"},
      {"DBOptimize", 2, "root"},
      {"DBPropertiesGeneral", 2, "root"},
      {"DBReplicaAdd", 2, "ldap"},
      {"DBReplicaDelete", 2, "ldap"},
      {"DBReplicaEdit", 2, "ldap"},
      {"DBReplicaList", 2, "root"},
      {"DBRestore", 2, "root"},
      {"ELogView", 2, "ldap"},
      {"Export_LDIF", 2, "root"},
      {"File", 0, "ldap"},
      {"Help", 0, "ldap"},
      {"Import_LDIF", 2, "root"},
      {"Intro", 0, "ldap"},
      {"Login", 0, "ldap"},
      {"LoginIntro", 1, "ldap"},
      {"Logoff", 0, "ldap"},
      {"ModifyReplica", 2, "ldap"},
      {"Overview", 2, "ldap"},
      {"ReferralList", 2, "ldap"},
      {"Refresh", 0, "ldap"},
      {"RepConfigChoose", 2, "ldap"},
      {"SchemaIncList", 2, "ldap"},
      {"SchemaSettings", 2, "ldap"},
      {"SecurityKerberos", 2, "ldap"},
      {"SfxList", 2, "ldap"},
      {"Start", 0, "ldap"},
      {"Substitute", 0, "ldap"},
      {"SvrEventNotification", 2, "ldap"},
      {"SvrPropertiesGeneral", 2, "ldap"},
      {"SvrPropertiesLogging", 2, "ldap"},
      {"SvrPropertiesPerformance", 2, "ldap"},
      {"SvrRestart", 2, "root"},
      {"SvrRestartInit", 2, "ldap"},
      {"SvrRestartLoop", 2, "ldap"},
      {"SvrSSLCertRev", 2, "ldap"},
      {"SvrSSLGeneral", 2, "ldap"},
      {"SvrSSLV3", 2, "ldap"},
      {"SvrStartShut", 2, "root"},
      {"SvrStatusGeneral", 2, "ldap"},
      {"TransactionsSettings", 2, "ldap"},
  };
  // clang-format on
  ASSERT_EQ(std::size(rows), static_cast<std::size_t>(kActionCount));
  // The size assertion before this loop ends the test on a mismatch, so rows[i] stays within the
  // array.
  for (int i = 0; i < kActionCount; ++i) {
    const Row& row = rows[i];
    EXPECT_STREQ(_SortedCmdsTbl[i].action, row.action) << "row " << i;
    // Level and identity are read through an entry built from the name, so this covers the path a
    // request takes and not just the table's raw contents.
    LDACMDHDEntry entry(row.action);
    EXPECT_EQ(entry.required_credentials(), row.level) << row.action;
    EXPECT_STREQ(entry.getUser(), row.identity) << row.action;
  }
}

// forceLogin keeps the gate's fields, drops the buttons and both Action fields.
TEST_F(Dispatch, ForceLoginRewritesTheRequestIntoTheStartPage) {
  // The first text is the posted body and the second the query. Action stands in both, and the
  // buttons are spread over the two, so a rewrite that cleared one side would leave a field
  // behind.
  CGIEnvironment request("Action=Overview&Submit=x&Back=1&forceStatusMsg=m",
                         "Action=Overview&Cancel=&Default=Submit&Other=7");
  LDACMDHDEntry entry("Overview");
  entry.forceLogin(request);
  EXPECT_STREQ(entry.getAction(), "Start");
  // The list form collects each value of a field. Exactly one "Start" proves that both "Overview"
  // values went and that the new one was added once.
  std::vector<std::string> actions;
  request.value("Action", actions);
  EXPECT_EQ(actions, std::vector<std::string>{"Start"});
  for (const char* gone : {"Back", "Cancel", "Submit", "Default"}) {
    // An empty list means that the field is gone and not merely blank, which matters for Cancel,
    // whose value was empty from the start.
    std::vector<std::string> values;
    request.value(gone, values);
    EXPECT_TRUE(values.empty()) << gone;
  }
  // Cache is in neither input text, so its value comes from the rewrite. The two checks after it
  // cover an untouched field from the body and one from the query.
  EXPECT_EQ(request.value("Cache"), "Yes");
  EXPECT_EQ(request.value("forceStatusMsg"), "m");
  EXPECT_EQ(request.value("Other"), "7");
}

// A handler that records which operation ran and what the request held then.
class Recorder : public LDACMDHD {
 public:
  using LDACMDHD::LDACMDHD;
  void defaultMethod(LDADoc&, const std::string&) override { note("default"); }
  void submit(LDADoc&, const std::string&) override { note("submit"); }
  // The call is noted before the base class runs, so the record exists even if the base throws.
  // Without a handler the base raises an exception, so by default the Recorder stops after the
  // note and a plain Back press can be tested.
  void back(LDADoc& d, const std::string& t) override {
    note("back");
    if (backHandler_ != nullptr || throwWithoutBack) LDACMDHD::back(d, t);
  }
  // Just the pointer is stored, so the target has to live until the dispatch is over.
  void setBack(LDACMDHD* handler) { backHandler_ = handler; }
  // Each call appends the operation with the body and query at that moment, as in "back[Z=3|]".
  // Because the text grows, a second operation in one dispatch would also show in the comparison.
  void note(const std::string& what) {
    ran += what + "[" + request_.post() + "|" + request_.query() + "]";
  }
  std::string ran;
  bool throwWithoutBack = false;
};

// The brackets in the expected text show what is left of the request when the operation runs. For
// "Submit=x&Back=y" that is "back[|]": Back was chosen, and both buttons were already removed.
TEST_F(Dispatch, CommandChoosesExactlyOneOperation) {
  struct Case {
    const char* intent;
    const char* post;
    const char* query;
    const char* ran;
  } cases[] = {
      {"nothing pressed", "", "A=1", "default[|A=1]"},
      {"Back wins over Submit; both removed", "Submit=x&Back=y", "", "back[|]"},
      {"Cancel wins over Submit", "Submit=x", "Cancel=", "default[|]"},
      {"Default=Submit without buttons", "Default=Submit", "", "submit[|]"},
      {"Default is removed even when a button was pressed", "Default=Cancel&Back=1", "", "back[|]"},
      {"Default compares case-sensitively", "Default=submit", "", "default[|]"},
      {"an empty Submit still counts", "Submit=", "", "submit[|]"},
  };
  for (const Case& c : cases) {
    // Dispatch changes the request and the Recorder accumulates its notes, so each case starts
    // with a fresh pair.
    CGIEnvironment request(c.post, c.query);
    Recorder handler(request);
    LDADoc document("", "");
    handler.command(document, kTemplateHereToken);
    EXPECT_EQ(handler.ran, c.ran) << c.intent;
  }
}

// CancelURL decodes to "Action=Start Task=X", where the blank separates two fields. They become
// the new query "Action=Start&Task=X", while Field and Q from the old request are dropped.
TEST_F(Dispatch, CancelDispatchesAgainOnTheCancelUrl) {
  CGIEnvironment request("Cancel=x&CancelURL=Action%3DStart+Task%3DX&Field=1", "Q=2");
  Recorder handler(request);
  LDADoc document("", "");
  handler.command(document, kTemplateHereToken);
  EXPECT_EQ(handler.ran, "default[|Action=Start&Task=X]");
  EXPECT_EQ(request.getParameters(), "");

  // Without a CancelURL the second dispatch gets an empty request: even Q=2 is gone, and the
  // default operation runs.
  CGIEnvironment bare("Cancel=x", "Q=2");
  Recorder second(bare);
  second.command(document, kTemplateHereToken);
  EXPECT_EQ(second.ran, "default[|]");
}

TEST_F(Dispatch, BackNeedsAHandlerAndHandsTheRequestOn) {
  CGIEnvironment request("Back=1", "");
  Recorder handler(request);
  // The flag sends Recorder::back() on to the base class although no handler is set, which raises
  // the expected text.
  handler.throwWithoutBack = true;
  LDADoc document("", "");
  try {
    handler.command(document, kTemplateHereToken);
    FAIL() << "no exception";
  } catch (const IException& e) {
    EXPECT_EQ(e.text(), "\"back()\" handler class undefined.");
  }
  CGIEnvironment again("Back=1&Z=3", "");
  // Both handlers share one request, so what the first removes is gone for the second. The target
  // therefore notes Z=3 without Back.
  Recorder first(again);
  Recorder target(again);
  first.setBack(&target);
  first.command(document, kTemplateHereToken);
  EXPECT_EQ(target.ran, "default[Z=3|]");
}

TEST_F(Dispatch, RootOperationsRaiseUndefined) {
  CGIEnvironment request("Submit=1", "");
  LDACMDHD root(request);
  LDADoc document("", "");
  // Submit=1 leads command() to the root's own submit(), which throws. The default operation is
  // then called directly, past the button dispatch, to reach its text.
  EXPECT_THROW(root.command(document, kTemplateHereToken), IException);
  try {
    root.defaultMethod(document, kTemplateHereToken);
  } catch (const IException& e) {
    EXPECT_EQ(e.text(), "\"defaultMethod()\" undefined.");
  }
}

}  // namespace
