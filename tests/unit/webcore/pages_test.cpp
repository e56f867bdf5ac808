// The login, logoff and refresh pages and the entry pages, on the srvadmin double.
#include <sstream>

#include "action_table.h"
#include "entry_pages.h"
#include "login_pages.h"
#include "message_text.h"
#include "webcore_fixture.h"
#include "webfw_exceptions.h"

namespace {

using Pages = WebCoreTest;

// The page the handler put under the insertion token.
const HTMLData& pageOf(const LDADoc& document) {
  // The result refers to a child of the document, so it can be used only as long as the document
  // keeps that child.
  const HTMLData* page = document.child(kTemplateHereToken);
  EXPECT_NE(page, nullptr);
  return *page;
}

// Two different texts tell the failures apart: "<no status>" when the page has no status part,
// "<absent>" when the status lacks the parameter. The cast gives null both for a missing child and
// for a child that is not an HTMLAppParam, so both read as absent.
std::string statusParameter(const HTMLData& page, const std::string& name) {
  const HTMLData* status = page.child("Status");
  if (status == nullptr) return "<no status>";
  const auto* param = dynamic_cast<const HTMLAppParam*>(status->child(name));
  return param == nullptr ? "<absent>" : param->value();
}

TEST_F(Pages, RefreshSecondVisitNamesTheNextPage) {
  // Whether a user is signed on at the second visit shows what the browser did with the cookie.
  // After a login a user means the cookie was kept; after a logoff a user means the change was
  // dropped. A dropped cookie leads back to the same action with CookiesSupported=No.
  struct Case {
    const char* intent;
    bool signedOn;
    const char* refreshAction;
    const char* content;
  } cases[] = {
      {"login kept", true, "Login", "/ldap/cgi-bin/dirweb.exe?Action=LoginIntro"},
      {"login dropped", false, "Login",
       "/ldap/cgi-bin/dirweb.exe?Action=Login&CookiesSupported=No"},
      {"logoff kept", false, "Logoff",
       "/ldap/cgi-bin/dirweb.exe?Action=Login&CookiesSupported=Yes"},
      {"logoff dropped", true, "Logoff",
       "/ldap/cgi-bin/dirweb.exe?Action=Logoff&CookiesSupported=No"},
      {"other action is named, encoded", true, "Intro\"&x=1",
       "/ldap/cgi-bin/dirweb.exe?Action=Intro%22%26x%3D1&CookiesSupported=No"},
  };
  for (const Case& c : cases) {
    ::unsetenv("HTTP_COOKIE");
    // Forgets the user of the previous row. Together with the cleared cookie variable this makes a
    // row with signedOn false really start without a user.
    LDAUser::resetForTesting();
    if (c.signedOn) signOn("cn=root", "secret");
    std::string query = "Submit=Submit&RefreshAction=";
    std::string action = c.refreshAction;
    // Encoded once for its way into the request. The page reads the plain text and must encode it
    // again for its own address: the quote becomes %22, the ampersand %26 and the equals sign %3D,
    // so the action name cannot add a field.
    query += CGIEnvironment::encode(action);
    CGIEnvironment request("", query);
    LDARefresh refresh(request);
    LDADoc document("", "");
    refresh.command(document, kTemplateHereToken);
    EXPECT_EQ(valueOf(pageOf(document), "RefreshContent"), c.content) << c.intent;
  }
}

TEST_F(Pages, RefreshDisablesTheNavigationForOtherUsers) {
  signOn("cn=root", "secret");
  CGIEnvironment request("", "Submit=Submit&RefreshAction=Login");
  LDARefresh admin(request);
  LDADoc document("", "");
  admin.command(document, kTemplateHereToken);
  EXPECT_EQ(valueOf(pageOf(document), "DisableNavMenu"), "No");

  // Changes the user within one test; a new page is then built, and it must answer for the user
  // signed on now.
  signOn("cn=user,o=example", "pw");
  CGIEnvironment again("", "Submit=Submit&RefreshAction=Login");
  LDARefresh other(again);
  LDADoc second("", "");
  other.command(second, kTemplateHereToken);
  EXPECT_EQ(valueOf(pageOf(second), "DisableNavMenu"), "Yes");
}

TEST_F(Pages, LoginWithAnEmptyPasswordFailsWithoutABind) {
  // The server runs, so the failure cannot be the refusal of an ordinary user while the server is
  // stopped, which the next test covers.
  srvadmin_double::state().run_state = SLAPD_RUNNING;
  CGIEnvironment request("Username=cn%3Droot&Password=&Submit=1", "");
  LDALogin login(request);
  LDADoc document("", "");
  login.command(document, kTemplateHereToken);
  const HTMLData& page = pageOf(document);
  EXPECT_EQ(valueOf(page, "Username"), "cn=root");
  EXPECT_EQ(statusParameter(page, "message"), HTMLMessageText(92, "dirweb.cat"));
  EXPECT_EQ(statusParameter(page, "severity"), "3");
  // A failed login also sends a cookie, with the value 0, the same header a logoff sends. A cookie
  // from an earlier login is thereby overwritten.
  EXPECT_EQ(valueOf(document, "CookieHeader"),
            "Set-Cookie: ldapweb=0; path=/ldap/cgi-bin; HttpOnly; SameSite=Strict");
}

TEST_F(Pages, AdministratorLoginSetsTheCookieWhileTheServerIsStopped) {
  // The run state is left as the double starts with it, which is stopped; the refusal further down
  // reports it as RunStatus OFF.
  CGIEnvironment request("Username=cn%3Droot&Password=secret&Submit=1", "");
  LDALogin login(request);
  LDADoc document("", "");
  login.command(document, kTemplateHereToken);
  const std::string header = valueOf(document, "CookieHeader");
  // rfind() with position 0 tests only the start of the header. The prefix is 20 characters long,
  // which is where the value cut out on the next line begins; it ends before the first semicolon.
  ASSERT_EQ(header.rfind("Set-Cookie: ldapweb=", 0), 0u) << header;
  std::string value = header.substr(20, header.find(';') - 20);
  // The value is opened again instead of compared as text: what counts is that name and password
  // come back out of it unchanged.
  const auto credentials = openCookieValue(value);
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials->dn, "cn=root");
  EXPECT_EQ(credentials->password, "secret");
  // A login does not go to the first page directly. It leads to the Refresh action, whose second
  // visit finds out whether the browser sent the new cookie back.
  EXPECT_EQ(valueOf(pageOf(document), "RefreshContent"),
            "/ldap/cgi-bin/dirweb.exe?Action=Refresh&Submit=Submit&RefreshAction=Login");
  EXPECT_EQ(HTMLDoc::getGlobalTokenValue("CacheHeader"), "Pragma: no-cache\nExpires: 0\n");

  // Anyone else is refused while the server is stopped, with the name kept.
  CGIEnvironment other("Username=cn%3Duser&Password=pw&Submit=1", "");
  LDALogin refused(other);
  LDADoc second("", "");
  refused.command(second, kTemplateHereToken);
  EXPECT_EQ(valueOf(pageOf(second), "Username"), "cn=user");
  EXPECT_EQ(valueOf(pageOf(second), "RunStatus"), "OFF");
}

TEST_F(Pages, LoginFormReportsCookieProblems) {
  ::setenv("HTTP_COOKIE", "ldapweb=notacookie", 1);
  // The user must be worked out again from the cookie variable set above, not taken over from an
  // earlier sign-on.
  LDAUser::resetForTesting();
  // CookiesSupported=No is what the refresh page puts into the address when the login cookie did
  // not come back.
  CGIEnvironment request("", "CookiesSupported=No");
  LDALogin login(request);
  LDADoc document("", "");
  login.command(document, kTemplateHereToken);
  EXPECT_EQ(statusParameter(pageOf(document), "message"), HTMLMessageText(39, "dirweb.cat"));
  EXPECT_EQ(statusParameter(pageOf(document), "globalpropertieschanged"), "true");
}

TEST_F(Pages, LoginFormStartsEmptyWhoeverUsedTheBrowserBefore) {
  // A user is signed on while the form is asked for, so the empty Username expected below shows
  // that the form does not take over that name.
  signOn("cn=root", "secret");
  CGIEnvironment request("", "CookiesSupported=Yes");
  LDALogin login(request);
  LDADoc document("", "");
  login.command(document, kTemplateHereToken);
  EXPECT_EQ(valueOf(pageOf(document), "Username"), "");
}

TEST_F(Pages, LogoffWithoutAUserAndWithOne) {
  // No Submit is needed for the first half: without a signed-on user the page already answers with
  // message 94. The second half posts Submit with a user, which sets the cookie to 0 and goes on
  // to the refresh page.
  CGIEnvironment request("", "");
  LDALogoff nobody(request);
  LDADoc document("", "");
  nobody.command(document, kTemplateHereToken);
  EXPECT_EQ(statusParameter(pageOf(document), "message"), HTMLMessageText(94, "dirweb.cat"));

  signOn("cn=root", "secret");
  CGIEnvironment again("Submit=1", "");
  LDALogoff logoff(again);
  LDADoc second("", "");
  logoff.command(second, kTemplateHereToken);
  EXPECT_EQ(valueOf(second, "CookieHeader"),
            "Set-Cookie: ldapweb=0; path=/ldap/cgi-bin; HttpOnly; SameSite=Strict");
  EXPECT_EQ(valueOf(pageOf(second), "RefreshContent"),
            "/ldap/cgi-bin/dirweb.exe?Action=Refresh&Submit=Submit&RefreshAction=Logoff");
}

TEST_F(Pages, TemplateNamesFromRequestsStayInTheTemplateTree) {
  // The two functions answer separately. The file name is what follows the last slash or
  // backslash, whatever came before it. The path check refuses an absolute path, a colon or
  // backslash form, and a ".." step even where the path would end up inside again, as in
  // "sub/../x.htm". Two dots inside a name, as in "x..y.htm", are no such step and are accepted.
  struct Case {
    const char* name;
    const char* fileName;
    bool staysInTree;
  } cases[] = {
      {"..\\..\\ldalogin.htm", "ldalogin.htm", false},
      {"a/b/ldalogin.htm", "ldalogin.htm", true},
      {"/etc/passwd", "passwd", false},
      {"c:ldalogin.htm", "c:ldalogin.htm", false},
      {"sub/../x.htm", "x.htm", false},
      {"..", "..", false},
      {"x..y.htm", "x..y.htm", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(templateFileName(c.name), c.fileName) << c.name;
    EXPECT_EQ(staysInTemplateTree(c.name), c.staysInTree) << c.name;
  }
}

TEST_F(Pages, FileAndHelpNeedTheirParameters) {
  CGIEnvironment request("", "helpFile=helpwindow.htm&helpHdg=a");
  LDAHelp help(request);
  LDADoc document("", "");
  try {
    help.command(document, kTemplateHereToken);
    // FAIL() leaves the test at once, so the checks below are not reached when the exception is
    // missing.
    FAIL() << "no exception";
  } catch (const LDACmdMissingParam& e) {
    EXPECT_EQ(e.text(), "The \"helpTOC\" parameter is required for action \"Help\".");
  }
  // The four help parameters are given here, so the exception must come from the path and not from
  // a missing parameter.
  CGIEnvironment outside("", "helpFile=../html/helpwindow.htm&helpHdg=a&helpTOC=b&helpTopic=c");
  LDAHelp refused(outside);
  EXPECT_THROW(refused.command(document, kTemplateHereToken), LDADocNotFound);

  // The field decodes to "..\..\lda_nhlp.htm". Unlike the help page, which throws for a path out
  // of the tree, this page drops the directories and shows the bare file name.
  CGIEnvironment file("", "File=..%5C..%5Clda_nhlp.htm");
  LDAFile page(file);
  LDADoc shown("", "");
  page.command(shown, kTemplateHereToken);
  EXPECT_EQ(static_cast<const LDADoc&>(pageOf(shown)).templateName(), "lda_nhlp.htm");
}

TEST_F(Pages, SubstituteCopiesTheNamedFields) {
  // Sub may occur several times and names the fields to copy. Missing is named but not sent: it is
  // still set, to an empty string, and does not stay "<absent>".
  CGIEnvironment request("", "Template=x%2Fy%2Flda_nhlp.htm&Sub=Name&Sub=Missing&Name=abc");
  LDASubstitute page(request);
  LDADoc document("", "");
  page.command(document, kTemplateHereToken);
  EXPECT_EQ(valueOf(pageOf(document), "Name"), "abc");
  EXPECT_EQ(valueOf(pageOf(document), "Missing"), "");
}

// A request value that becomes a URL is kept only when it is a relative path of this
// console: the refresh page never sends the browser to another site.
TEST_F(Pages, SubstitutedUrlsStayWithinTheConsole) {
  // A refused value is shown as an empty string. Two slashes name another host, and browsers read
  // a slash with a backslash the same way. A scheme is refused in upper case and after a leading
  // blank too, and "/other/page.htm" lies outside the console's own path. The colon in "x=a:b"
  // stands in the query part, so it does not make a scheme.
  const struct {
    const char* value;
    const char* shown;
  } cases[] = {
      {"https://evil.example/", ""},
      {"HTTPS://evil.example/", ""},
      {"//evil.example/x", ""},
      {"/\\evil.example/x", ""},
      {"javascript:alert(1)", ""},
      {" https://evil.example/", ""},
      {"/other/page.htm", ""},
      {"dirweb.exe?Action=Intro", "dirweb.exe?Action=Intro"},
      {"/ldap/cgi-bin/dirweb.exe?Action=Login&x=a:b",
       "/ldap/cgi-bin/dirweb.exe?Action=Login&x=a:b"},
  };
  for (const auto& c : cases) {
    for (const char* field : {"RefreshContent", "CancelURL", "HelpURL"}) {
      // The value is encoded so that its own "&" and "=" stay part of it. Unencoded, "&x=a:b"
      // would arrive as a separate field and the row would test a shorter address.
      CGIEnvironment request("", std::string("Action=Substitute&Template=ldarfrsh.htm&Sub=") +
                                     field + "&" + field + "=" +
                                     urlEncoded(c.value));
      LDASubstitute page(request);
      LDADoc document("", "");
      page.command(document, kTemplateHereToken);
      EXPECT_EQ(valueOf(pageOf(document), field), c.shown) << field << " " << c.value;
    }
  }
  // Other fields are text, whatever they hold.
  CGIEnvironment request("", "Template=ldarfrsh.htm&Sub=Name&Name=https%3A%2F%2Fx");
  LDASubstitute page(request);
  LDADoc document("", "");
  page.command(document, kTemplateHereToken);
  EXPECT_EQ(valueOf(pageOf(document), "Name"), "https://x");
}

TEST_F(Pages, StartPageNamesIntroOrLoginAndDropsTheNoCacheHeader) {
  // Set beforehand, so that the empty token checked further down shows that the start page removed
  // it.
  HTMLDoc::setGlobalToken("CacheHeader", "Pragma: no-cache\nExpires: 0\n");
  CGIEnvironment request("forceStatusMsg=94&forceStatusSeverity=3", "");
  LDAStartPage start(request);
  LDADoc document("", "");
  start.command(document, kTemplateHereToken);
  EXPECT_EQ(valueOf(pageOf(document), "Action"), "Login");
  // The text starts with "&" because it is added to an address that already has a field.
  EXPECT_EQ(valueOf(pageOf(document), "ForcedStatus"), "&forceStatusMsg=94&forceStatusSeverity=3");
  // Request text is not passed on to the main frame; only a listed message number is.
  for (const char* forced : {"forceStatusMsg=m+1&forceStatusSeverity=3", "forceStatusMsg=95"}) {
    // "m+1" decodes to "m 1", which is no number, and 95 is a number that is not listed; in both
    // cases the token is not set at all.
    CGIEnvironment other(forced, "");
    LDAStartPage again(other);
    LDADoc second("", "");
    again.command(second, kTemplateHereToken);
    EXPECT_EQ(valueOf(pageOf(second), "ForcedStatus"), "<absent>") << forced;
  }
  EXPECT_EQ(HTMLDoc::getGlobalTokenValue("CacheHeader"), "");

  signOn("cn=root", "secret");
  CGIEnvironment again("", "");
  LDAStartPage signedOn(again);
  LDADoc second("", "");
  signedOn.command(second, kTemplateHereToken);
  EXPECT_EQ(valueOf(pageOf(second), "Action"), "Intro");
}

TEST_F(Pages, IntroductionForAUserWhoIsNotTheAdministrator) {
  signOn("cn=user,o=example", "pw");
  CGIEnvironment request("", "Action=LoginIntro");
  LDAIntroAfterLogin intro(request);
  LDADoc document("", "");
  intro.command(document, kTemplateHereToken);
  const auto& page = static_cast<const LDADoc&>(pageOf(document));
  EXPECT_EQ(page.templateName(), "ldaintus.htm");
  // The message names the user by the normalized form of the DN, so the test takes it from the
  // same user object and does not write it out.
  EXPECT_EQ(statusParameter(page, "message"),
            HTMLMessageText(89, "dirweb.cat", LDAUser::theUser()->normalizedDN()));
  EXPECT_EQ(statusParameter(page, "severity"), "2");
  EXPECT_EQ(HTMLDoc::getGlobalTokenValue("CacheHeader"), "Pragma: no-cache\nExpires: 0\n");
}

}  // namespace

namespace {

TEST_F(Pages, OverviewTakesItsTemplatesFromTheRequestInsideTheTree) {
  // Main names the template of the page, Tasks that of the other task selections. Id is used
  // twice: as ObjectId in those selections and as objectid in the status.
  CGIEnvironment request("", "Main=ldaintus.htm&Tasks=ldathead.htm&Id=overview_id");
  LDAOverviewCMDHD overview(request);
  LDADoc document("", "");
  overview.command(document, kTemplateHereToken);
  const HTMLData& page = pageOf(document);
  EXPECT_EQ(static_cast<const LDADoc&>(page).templateName(), "ldaintus.htm");
  ASSERT_NE(page.child("OtherTaskSelections"), nullptr);
  EXPECT_EQ(valueOf(*page.child("OtherTaskSelections"), "ObjectId"), "overview_id");
  EXPECT_EQ(statusParameter(page, "objectid"), "overview_id");

  // Both names are checked on their own. The second query has a good Main, so the exception can
  // only come from Tasks, which decodes to "/etc/x".
  for (const char* query :
       {"Main=..%2Fhtml%2Fldaintus.htm", "Main=ldaintus.htm&Tasks=%2Fetc%2Fx"}) {
    CGIEnvironment outside("", query);
    LDAOverviewCMDHD refused(outside);
    LDADoc other("", "");
    EXPECT_THROW(refused.command(other, kTemplateHereToken), LDADocNotFound) << query;
  }
}

TEST_F(Pages, EntryPagesHaveNoSubmit) {
  // Submit sends the request down the submit road, which this page does not support; the expected
  // text is that of the exception thrown there.
  CGIEnvironment request("Submit=1", "");
  LDAStartPage start(request);
  LDADoc document("", "");
  try {
    start.command(document, kTemplateHereToken);
    FAIL() << "no exception";
  } catch (const IException& e) {
    EXPECT_EQ(e.text(), "\"submit()\" undefined.");
  }
}

}  // namespace
