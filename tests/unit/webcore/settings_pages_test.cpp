// The settings pages and the suffix list over a copy of the sample configuration (the
// entries' road is the configuration file) and the srvadmin double: what a first display
// shows, what a submission writes (read back through confkit), the checks, the refusals
// and the list rows.
#include "settings_pages.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "../support/temp_dir.h"
#include "connection.h"
#include "database.h"
#include "secure_file.h"
#include "suffix_list_page.h"
#include "webcore_fixture.h"

namespace fs = std::filesystem;

namespace {

// The fixture for the page tests: run() sends one request through a page, and stored() then reads
// the configuration copy back through a fresh connection. A test can so compare what the page
// shows with what the file holds, instead of trusting the page's own view of its entry.
class SettingsPages : public SampleConfigHomeTest {
 public:
  // Runs the page of type T for one request (post body, query) and keeps it.
  template <class T>
  std::unique_ptr<T> run(const std::string& post, const std::string& query = "") {
    // The page is built from a reference to this environment, and the tests go on reading the page
    // after run() returns. Keeping the environment in the fixture lets it outlive the pages local
    // to the test body, and holding it by pointer keeps its address fixed when the vector grows
    // for a second request.
    requests_.push_back(std::make_unique<CGIEnvironment>(post, query));
    auto page = std::make_unique<T>(*requests_.back(), LDAStatus("test", 0, "", "", ""));
    // This document dies when run() returns, so the tests look at the page's own work area and
    // status and not at what was written here.
    LDADoc document("", "");
    page->command(document, kTemplateHereToken);
    return page;
  }

  // The entry's values as the configuration file holds them now, read by a new connection.
  static std::vector<std::string> stored(const std::string& dn, const std::string& attribute) {
    // Dropping the shared connection first makes the read below start from the file; with the old
    // one, a test might see values the page left in memory. A missing attribute ends as an empty
    // vector, which differs from an attribute holding one empty value, {""}. Other exceptions pass
    // through and fail the test.
    LDAConnectionToCFG::theCFGConnection_delete();
    auto entry = wellknown::make(dn);
    std::vector<std::string> values;
    try {
      entry->retrieve_attributes_from_ldap();
      entry->get_attribute(attribute).get_value(values);
    } catch (const LDAAttributeNotFound&) {
    }
    return values;
  }
  static std::string stored1(const std::string& dn, const std::string& attribute) {
    const auto values = stored(dn, attribute);
    return values.empty() ? "<none>" : values.front();
  }

  // Replaces a line of the configuration copy.
  void editConfig(const std::string& from, const std::string& to) {
    // Replaces the first occurrence of the text, wherever it stands in a line. If it is not found,
    // the assertion fails the test and leaves this method before anything is written, but the
    // calling test continues, since a fatal assertion returns from its own function only.
    const fs::path file = home_ / "etc/slapd32.conf";
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    std::string content = text.str();
    const auto at = content.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    content.replace(at, from.size(), to);
    std::ofstream(file) << content;
    // The temporary stream above has closed, and so flushed, by the end of its statement. Dropping
    // the connection after that makes the next page read the edited file and not the settings
    // loaded before the edit.
    LDAConnectionToCFG::theCFGConnection_delete();
  }

  std::vector<std::unique_ptr<CGIEnvironment>> requests_;
};

// Reads one field of the page's work area. The marker for a page without a work area keeps the
// null document from being dereferenced and shows up plainly in a failed comparison.
std::string work(const LDAManageCMDHD& page, const std::string& name) {
  return page.workAreaDocument() == nullptr ? "<no work area>"
                                            : valueOf(*page.workAreaDocument(), name);
}

// Builds the expected text from the message catalogue by number, so a test pins which message is
// given and what is put into it, while its wording can change without touching the tests.
std::string message(unsigned long number, HTMLMessageText::Substitution a = {},
                    HTMLMessageText::Substitution b = {}) {
  return HTMLMessageText(number, "dirweb.cat", a, b);
}

// The list table as the page writes it, or "<none>".
std::string tableOf(const LDAManageCMDHD& page) {
  // Needs a page that has a work area: unlike work(), it does not test for null. The table itself
  // may be missing, which is how the list pages show an empty list.
  HTMLData* table = page.workAreaDocument()->child("Table");
  if (table == nullptr) return "<none>";
  std::ostringstream out;
  table->out(out);
  return out.str();
}

// The search goes on one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa". The parts sought here are field names and message texts, which do not overlap
// themselves.
int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Put before the fields, this turns a request into a submission; without it the tests get a first
// display. It ends in "&" so that fields can follow directly. As it is a plain character pointer,
// one side of the first "+" must be a std::string, hence the conversions in the calls below.
constexpr const char* kSubmit = "Submit=Apply&";

// ---- the field pages ------------------------------------------------------------------------

TEST_F(SettingsPages, FirstDisplayShowsTheEntrysValues) {
  // An empty post is a first display. Each limit appears as a pair, a "no limit" flag and a
  // number, both derived from one stored value: 100 gives "No" and "100", while 0 gives "Yes" and
  // "0".
  auto event = run<LDASvrEventNotificationCMDHD>("");
  EXPECT_EQ(work(*event, "EnableEventNotification"), "Yes");  // "TRUE" in the file
  EXPECT_EQ(work(*event, "NoMaxPerConnection"), "No");
  EXPECT_EQ(work(*event, "MaxPerConnection"), "100");
  EXPECT_EQ(work(*event, "NoMaxTotal"), "Yes");  // "0" is no limit
  EXPECT_EQ(work(*event, "MaxTotal"), "0");
  EXPECT_EQ(event->workAreaTemplate(), "SvrEventNotification.htm");
  EXPECT_EQ(event->otherTaskSelectionsDocument()->templateName(), "ldatssvr.htm");

  auto transactions = run<LDATransactionsSettingsCMDHD>("");
  EXPECT_EQ(work(*transactions, "TransactionEnable"), "Yes");
  EXPECT_EQ(work(*transactions, "MaxNumberTransactions"), "20");
  EXPECT_EQ(work(*transactions, "NoMaxNumberOperations"), "No");
  EXPECT_EQ(work(*transactions, "PendingTimeLimit"), "300");

  auto kerberos = run<LDASecurityKerberosCMDHD>("");
  EXPECT_EQ(work(*kerberos, "AuthenticationEnabled"), "No");
  EXPECT_EQ(work(*kerberos, "Realm"), "EXAMPLE.COM");
  EXPECT_EQ(work(*kerberos, "AdminID"), "zorvex-kn=admin@EXAMPLE.COM");

  auto schema = run<LDASchemaSettingsCMDHD>("");
  EXPECT_EQ(work(*schema, "schemacheck"), "V3_lenient");
}

// Each row: the page, the request, then the attributes and the values the file must hold.
TEST_F(SettingsPages, SubmissionsWriteExactlyTheRequestsValues) {
  using Runner = std::function<std::unique_ptr<LDAManageCMDHD>(SettingsPages&, const std::string&)>;
  struct Case {
    const char* name;
    // run() is a template, so its instances have different types. The lambdas below each fix one
    // page type and hand the result back as the common base, which lets one table drive four kinds
    // of page.
    Runner page;
    const char* dn;
    std::string post;
    std::map<std::string, std::string> expected;
    unsigned notServed;  // the text naming what the managed server does not use
  };
  auto event = [](SettingsPages& t, const std::string& p) {
    return std::unique_ptr<LDAManageCMDHD>(t.run<LDASvrEventNotificationCMDHD>(p));
  };
  auto transactions = [](SettingsPages& t, const std::string& p) {
    return std::unique_ptr<LDAManageCMDHD>(t.run<LDATransactionsSettingsCMDHD>(p));
  };
  auto kerberos = [](SettingsPages& t, const std::string& p) {
    return std::unique_ptr<LDAManageCMDHD>(t.run<LDASecurityKerberosCMDHD>(p));
  };
  auto schema = [](SettingsPages& t, const std::string& p) {
    return std::unique_ptr<LDAManageCMDHD>(t.run<LDASchemaSettingsCMDHD>(p));
  };
  // In the first row "+250+" decodes to " 250 " and is stored as "250", while NoMaxTotal=Yes beats
  // the 77 and stores "0". The third row sends "yes" in small letters, which is not the flag's
  // "Yes" and so counts as off. The last Kerberos row leaves MapIds out, which must turn the
  // "True" written by the row before it back to "False".
  const Case cases[] = {
      {"no limit wins over the number", event, wellknown::kEventNotification,
       "EnableEventNotification=Yes&NoMaxPerConnection=No&MaxPerConnection=+250+&NoMaxTotal=Yes"
       "&MaxTotal=77",
       {{"zorvex-slapdEnableEventNotification", "True"},
        {"zorvex-slapdMaxEventsPerConnection", "250"},
        {"zorvex-slapdMaxEventsTotal", "0"}},
       278},
      {"an absent flag writes False", event, wellknown::kEventNotification,
       "MaxPerConnection=5&MaxTotal=6",
       {{"zorvex-slapdEnableEventNotification", "False"},
        {"zorvex-slapdMaxEventsPerConnection", "5"},
        {"zorvex-slapdMaxEventsTotal", "6"}},
       278},
      {"a flag of another value writes False", transactions, wellknown::kTransaction,
       "TransactionEnable=yes&MaxNumberTransactions=30&NoMaxNumberOperations=Yes"
       "&MaxNumberOperations=9&PendingTimeLimit=60",
       {{"zorvex-slapdTransactionEnable", "False"},
        {"zorvex-slapdMaxNumOfTransactions", "30"},
        {"zorvex-slapdMaxOpPerTransaction", "0"},
        {"zorvex-slapdMaxTimeLimitOfTransactions", "60"}},
       279},
      {"Kerberos off takes empty fields", kerberos, wellknown::kKerberos,
       "AuthenticationEnabled=No&MapIds=Yes&Realm=&KeytabFile=&AdminID=",
       {{"zorvex-slapdKrbEnable", "False"},
        {"zorvex-slapdKrbIdentityMap", "True"},
        {"zorvex-slapdKrbRealm", ""},
        {"zorvex-slapdKrbKeyTab", ""}},
       280},
      {"Kerberos on with all three", kerberos, wellknown::kKerberos,
       "AuthenticationEnabled=Yes&Realm=+REALM.ORG+&KeytabFile=/k.tab&AdminID=cn%3Dkadmin",
       {{"zorvex-slapdKrbEnable", "True"},
        {"zorvex-slapdKrbIdentityMap", "False"},
        {"zorvex-slapdKrbRealm", "REALM.ORG"},
        {"zorvex-slapdKrbKeyTab", "/k.tab"},
        {"zorvex-slapdKrbAdminDN", "cn=kadmin"}},
       280},
      {"schema checking", schema, wellknown::kSchema, "schemacheck=V3",
       {{"zorvex-slapdSchemaCheck", "V3"}},
       275},
  };
  // The rows share one configuration copy and run in order, so a later row starts from what an
  // earlier one wrote. The second event row, for instance, must replace the 250 and 0 of the first
  // with 5 and 6. Moving rows changes what they prove.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = c.page(*this, kSubmit + c.post);
    // Saved, and said beside it that the managed server does not use it.
    EXPECT_EQ(page->status().parameter("message"),
              HTMLMessageText(274, "dirweb.cat", message(192), message(c.notServed)));
    EXPECT_EQ(page->status().currentSeverity(), LDAStatus::information);
    for (const auto& [attribute, value] : c.expected) {
      // Comparing with a list of one value also proves that the old value was replaced and not
      // kept beside the new one. For the empty Kerberos fields it asks for one empty value, which
      // is not the same as a removed attribute.
      EXPECT_EQ(stored(c.dn, attribute), std::vector<std::string>{value}) << attribute;
    }
  }
}

TEST_F(SettingsPages, AnEmptyNumberWithoutNoLimitHandsTheEntryAnEmptyValue) {
  auto page = run<LDATransactionsSettingsCMDHD>(std::string(kSubmit) +
                                                "MaxNumberTransactions=&MaxNumberOperations=4"
                                                "&PendingTimeLimit=10");
  // Whatever the configuration makes of it, the request's empty value is what was asked.
  if (page->status().parameter("message") == message(192)) {
    EXPECT_EQ(stored1(wellknown::kTransaction, "zorvex-slapdMaxNumOfTransactions"), "<none>");
  } else {
    EXPECT_EQ(page->status().currentSeverity(), LDAStatus::error);
    // 20 is what the sample configuration holds, as the first display test shows, so finding it
    // here means that the refused submission left the entry alone.
    EXPECT_EQ(stored1(wellknown::kTransaction, "zorvex-slapdMaxNumOfTransactions"), "20");
  }
}

TEST_F(SettingsPages, OutOfRangeValuesGiveThePagesMessageWithTheLimits) {
  auto page = run<LDASvrEventNotificationCMDHD>(std::string(kSubmit) +
                                                "MaxPerConnection=-5&MaxTotal=7");
  const std::string text = page->status().parameter("message");
  EXPECT_EQ(page->status().currentSeverity(), LDAStatus::error) << text;
  EXPECT_NE(text.find("events for one connection must be between"), std::string::npos) << text;
  // A "%1" still in the text would mean that the catalogue's placeholder was never filled with the
  // limit.
  EXPECT_EQ(text.find("%1"), std::string::npos) << text;
  // Nothing was written; the page shows what the request asked for.
  EXPECT_EQ(stored1(wellknown::kEventNotification, "zorvex-slapdMaxEventsPerConnection"), "100");
  // The form keeps the refused -5 although the file still holds 100, so the user can correct the
  // entry just typed.
  EXPECT_EQ(work(*page, "MaxPerConnection"), "-5");

  auto transactions = run<LDATransactionsSettingsCMDHD>(
      std::string(kSubmit) + "MaxNumberTransactions=5&MaxNumberOperations=-1&PendingTimeLimit=9");
  // The other two numbers, 5 and 9, are meant to pass, so the message has to name the field that
  // holds -1.
  EXPECT_NE(transactions->status().parameter("message").find("operations in one transaction"),
            std::string::npos)
      << transactions->status().parameter("message");
}

// Each row fills one field more than the row before and leaves the rest empty, so the message
// shows which missing field is looked at first: the realm, then the key table, then the
// administrator. In the second row "+" decodes to a single blank, which counts as empty.
TEST_F(SettingsPages, KerberosOnNeedsRealmKeyTableAndAdministratorInThatOrder) {
  const struct {
    const char* post;
    unsigned long message;
  } cases[] = {
      {"Realm=&KeytabFile=&AdminID=", 158},
      {"Realm=R&KeytabFile=+&AdminID=", 155},
      {"Realm=R&KeytabFile=k&AdminID=", 153},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.post);
    auto page = run<LDASecurityKerberosCMDHD>(std::string(kSubmit) +
                                              "AuthenticationEnabled=Yes&" + c.post);
    EXPECT_EQ(page->status().parameter("message"), message(c.message));
    EXPECT_EQ(page->status().currentSeverity(), LDAStatus::warning);
    // The sample writes "FALSE" in capitals while a saved page writes "False", so this comparison
    // also tells an untouched value from one written again with the same meaning.
    EXPECT_EQ(stored1(wellknown::kKerberos, "zorvex-slapdKrbEnable"), "FALSE");
  }
}

// ---- certificate revocation ----------------------------------------------------------------

TEST_F(SettingsPages, RevocationPageNeedsClientAuthentication) {
  srvadmin_double::state().v3_ciphers_supported = 0x3000;
  auto refused = run<LDASvrSSLCertRevCMDHD>("");
  EXPECT_EQ(refused->workAreaTemplate(), "lda_msg.htm");
  EXPECT_EQ(refused->taskSelectionsDocument(), nullptr);
  EXPECT_EQ(work(*refused, "Message"), message(151));

  // Now both conditions fail, since the configuration still says ServerAuth. Getting message 140
  // and not 151 shows that the SSL support reported by the server library is tested before the
  // authentication mode.
  srvadmin_double::state().v3_ciphers_supported = 0;
  auto noSsl = run<LDASvrSSLCertRevCMDHD>("");
  EXPECT_EQ(work(*noSsl, "Message"), message(140));

  srvadmin_double::state().v3_ciphers_supported = 0x3000;
  // The mode is given in capitals here and in small letters in the next test, and both must be
  // accepted: the value is compared without regard to case.
  editConfig("zorvex-slapdSslAuth: ServerAuth", "zorvex-slapdSslAuth: SERVERCLIENTAUTH");
  auto shown = run<LDASvrSSLCertRevCMDHD>("");
  EXPECT_EQ(shown->workAreaTemplate(), "SvrSSLCertRev.htm");
  EXPECT_FALSE(shown->preConditionsFailed());
}

TEST_F(SettingsPages, RevocationChecksComeInOrderAndThePasswordIsNeverShown) {
  srvadmin_double::state().v3_ciphers_supported = 0x3000;
  editConfig("zorvex-slapdSslAuth: ServerAuth", "zorvex-slapdSslAuth: serverclientauth");
  // The first three rows each blank one field. In the fourth, both password fields are empty and
  // therefore equal, and the page must still report a missing password and not accept the match.
  // In the fifth, "p" and "P" differ only in case, which is enough for a mismatch.
  const struct {
    const char* post;
    unsigned long message;
  } cases[] = {
      {"ServerName=&ServerPort=389&BindDN=cn%3Dcrl&Password=p&ConfirmPW=p", 148},
      {"ServerName=crl.example&ServerPort=&BindDN=cn%3Dcrl&Password=p&ConfirmPW=p", 146},
      {"ServerName=crl.example&ServerPort=389&BindDN=&Password=p&ConfirmPW=p", 144},
      {"ServerName=crl.example&ServerPort=389&BindDN=cn%3Dcrl&Password=&ConfirmPW=", 149},
      {"ServerName=crl.example&ServerPort=389&BindDN=cn%3Dcrl&Password=p&ConfirmPW=P", 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.post);
    auto page = run<LDASvrSSLCertRevCMDHD>(kSubmit + std::string(c.post));
    EXPECT_EQ(page->status().parameter("message"), message(c.message));
    EXPECT_EQ(stored1(wellknown::kCrl, "zorvex-slapdLdapCrlHost"), "crl.example.com");
    EXPECT_EQ(stored1(wellknown::kCrl, "zorvex-slapdLdapCrlPassword"), "crlpass");
  }
  auto page = run<LDASvrSSLCertRevCMDHD>(
      std::string(kSubmit) +
      "ServerName=crl.example&ServerPort=1389&BindDN=cn%3Dcrl&Password=s3cret&ConfirmPW=s3cret");
  EXPECT_EQ(page->status().parameter("message"), message(192));
  EXPECT_EQ(stored1(wellknown::kCrl, "zorvex-slapdLdapCrlHost"), "crl.example");
  EXPECT_EQ(stored1(wellknown::kCrl, "zorvex-slapdLdapCrlPort"), "1389");
  EXPECT_EQ(stored1(wellknown::kCrl, "zorvex-slapdLdapCrlPassword"), "s3cret");
  // The password has just been stored, yet the page has no such field to show, neither in the
  // answer to the submission nor on a later display. The bind DN beside it is shown again as
  // usual.
  EXPECT_EQ(work(*page, "Password"), "<absent>");
  auto again = run<LDASvrSSLCertRevCMDHD>("");
  EXPECT_EQ(work(*again, "ServerName"), "crl.example");
  EXPECT_EQ(work(*again, "BindDN"), "cn=crl");
  EXPECT_EQ(work(*again, "Password"), "<absent>");

  // The port is filled in, so it passes the check for empty fields and fails on its range instead.
  // That message comes with severity error and names the field.
  auto port = run<LDASvrSSLCertRevCMDHD>(
      std::string(kSubmit) +
      "ServerName=crl.example&ServerPort=99999999&BindDN=cn%3Dcrl&Password=s&ConfirmPW=s");
  EXPECT_EQ(port->status().currentSeverity(), LDAStatus::error);
  EXPECT_NE(port->status().parameter("message").find("port of the revocation list server"),
            std::string::npos)
      << port->status().parameter("message");
}

// ---- audit log ----------------------------------------------------------------------------

TEST_F(SettingsPages, AuditPageNeedsARunningServer) {
  srvadmin_double::state().run_state = SLAPD_STOPPED;
  auto page = run<LDAALogSettingsCMDHD>("");
  EXPECT_EQ(page->workAreaTemplate(), "ldasneed.htm");
  EXPECT_EQ(page->status().parameter("message"), HTMLMessageText(43, "ldam.cat"));
  // A submission meets the same condition as a display: the request carries a path, but the
  // stopped server is reported before the path matters.
  auto submitted = run<LDAALogSettingsCMDHD>(std::string(kSubmit) + "AuditLog=/x");
  EXPECT_EQ(submitted->workAreaTemplate(), "ldasneed.htm");
}

// The audit plug-in writes where the page says: a path out of the home, onto the
// installation's own files or below the web root is refused before anything is stored.
TEST_F(SettingsPages, AuditLogPathStaysInTheHomeAndOffItsOwnFiles) {
  // With the server stopped the page would end at its "needs a running server" answer, and the
  // path checks below would never be reached.
  srvadmin_double::state().run_state = SLAPD_RUNNING;
  for (const char* part : {"var", "web", "webk"}) fs::create_directories(home_ / part);
  const std::string config = lda::read_whole_file((home_ / "etc/slapd32.conf").string());
  // The paths are written as seen from the home. Neither /webk/webk nor /web/audit.htm exists in
  // this test, since just their directories were made, so the refusal must come from where a path
  // leads and not from a file found there. "/etc" stands for a path that is a directory.
  for (const char* path :
       {"/../outside/audit.log", "/etc/slapd32.conf", "/webk/webk", "/web/audit.htm", "/etc"}) {
    auto page = run<LDAALogSettingsCMDHD>(
        std::string(kSubmit) + "Audit=Yes&AuditLog=" + urlEncoded(path));
    EXPECT_EQ(page->status().parameter("message"), message(242, std::string(path))) << path;
    EXPECT_EQ(lda::read_whole_file((home_ / "etc/slapd32.conf").string()), config) << path;
  }
  // (The entry lives in the running slapd, which this test has not: a write tried would
  // have answered "server cannot be reached" instead of the refusal.)
}

// ---- list pages ---------------------------------------------------------------------------

TEST_F(SettingsPages, ReferralListAddsStrippedValuesAndRemovesExactlyTheCheckedOnes) {
  auto empty = run<LDAReferralListCMDHD>("");
  EXPECT_EQ(tableOf(*empty), "<none>");
  EXPECT_EQ(work(*empty, "RemovableCount"), "0");

  run<LDAReferralListCMDHD>(std::string(kSubmit) + "AddItem=++ldap%3A%2F%2Fx++");
  run<LDAReferralListCMDHD>(std::string(kSubmit) + "AddItem=ldap%3A%2F%2Fy%2Fo%3D%3Cb%3E%22%26");
  EXPECT_EQ(stored(wellknown::kReferral, "zorvex-slapdReferral"),
            (std::vector<std::string>{"ldap://x", "ldap://y/o=<b>\"&"}));

  auto blanks = run<LDAReferralListCMDHD>(std::string(kSubmit) + "AddItem=+++");
  EXPECT_EQ(stored(wellknown::kReferral, "zorvex-slapdReferral").size(), 2u);
  EXPECT_EQ(blanks->status().parameter("message"), message(185));

  auto shown = run<LDAReferralListCMDHD>("");
  EXPECT_EQ(work(*shown, "RemovableCount"), "2");
  const std::string table = tableOf(*shown);
  EXPECT_NE(table.find("ldap://y/o=&lt;b&gt;&quot;&amp;"), std::string::npos) << table;
  EXPECT_EQ(table.find("<b>"), std::string::npos) << table;
  // The value must be escaped exactly once: the raw "<b>" would be read as markup, and "&amp;amp;"
  // would show that text already escaped had been escaped again.
  EXPECT_EQ(table.find("&amp;amp;"), std::string::npos) << table;
  EXPECT_EQ(count(table, "NAME=\"RemoveList\""), 2) << table;

  // The request returns the plain value, as a browser does after undoing the HTML escapes, and it
  // must match the stored one exactly. The other referral has to remain.
  auto removed = run<LDAReferralListCMDHD>(std::string(kSubmit) +
                                           "RemoveList=ldap%3A%2F%2Fy%2Fo%3D%3Cb%3E%22%26");
  EXPECT_EQ(removed->status().parameter("message"), message(192));
  EXPECT_EQ(stored(wellknown::kReferral, "zorvex-slapdReferral"),
            std::vector<std::string>{"ldap://x"});
}

TEST_F(SettingsPages, SchemaListKeepsTheSystemFiles) {
  auto shown = run<LDASchemaIncListCMDHD>("");
  const std::string table = tableOf(*shown);
  EXPECT_EQ(count(table, "NAME=\"RemoveList\""), 2) << table;  // the two zorvex files
  EXPECT_EQ(count(table, message(126)), 4) << table;
  // On this page the field does not hold the number of boxes: it is "0" while two files can be
  // removed and "1" further down, once system files alone are left. The referral page uses the
  // same field name for a true count.
  EXPECT_EQ(work(*shown, "RemovableCount"), "0");

  // The table offers no box for a system file, so such a request is not one the form produces. One
  // forbidden name refuses the whole request: the addition and the permitted removal beside it are
  // dropped too, and the count stays at 6. The name is recognised in any case and repeated as it
  // was sent.
  auto forged = run<LDASchemaIncListCMDHD>(
      std::string(kSubmit) + "AddItem=%2Fetc%2Fmine.at&RemoveList=%2Fetc%2FV3.zorvex.at"
                             "&RemoveList=%2Fetc%2FV3.System.AT");
  EXPECT_EQ(forged->status().parameter("message"), message(214, "/etc/V3.System.AT"));
  EXPECT_EQ(forged->status().currentSeverity(), LDAStatus::error);
  EXPECT_EQ(work(*forged, "AddItem"), "/etc/mine.at");
  EXPECT_EQ(stored(wellknown::kSchema, "zorvex-slapdIncludeSchema").size(), 6u);
  EXPECT_NE(tableOf(*forged).find("/etc/V3.zorvex.oc"), std::string::npos);

  // A system file written with trailing blanks removes nothing either way.
  run<LDASchemaIncListCMDHD>(std::string(kSubmit) + "RemoveList=%2Fetc%2FV3.system.oc++");
  EXPECT_EQ(stored(wellknown::kSchema, "zorvex-slapdIncludeSchema").size(), 6u);

  run<LDASchemaIncListCMDHD>(std::string(kSubmit) +
                             "RemoveList=%2Fetc%2FV3.zorvex.at&RemoveList=%2Fetc%2FV3.zorvex.oc");
  auto onlySystem = run<LDASchemaIncListCMDHD>("");
  EXPECT_EQ(stored(wellknown::kSchema, "zorvex-slapdIncludeSchema").size(), 4u);
  EXPECT_EQ(work(*onlySystem, "RemovableCount"), "1");
  EXPECT_EQ(count(tableOf(*onlySystem), "NAME=\"RemoveList\""), 0);
}

TEST_F(SettingsPages, SchemaFileTheServerCannotTakeIsNotSaved) {
  fs::create_directories(home_ / "var/ldap");
  // Both files must really exist, because the page turns away a name that is no regular file
  // before it asks the server library. Their content decides nothing here: the double answers with
  // the reason set below, whatever it is given.
  std::ofstream(home_ / "var/ldap/bad.at") << "attributetypes: ( 1.2.3 NAME 'x' )\n";
  std::ofstream(home_ / "var/ldap/good.at") << "attributetypes: ( 1.2.4 NAME 'y' )\n";
  srvadmin_double::state().schema_check_reason = "line 3: noSuchType is unknown";
  auto refused =
      run<LDASchemaIncListCMDHD>(std::string(kSubmit) + "AddItem=+%2Fvar%2Fldap%2Fbad.at+");
  // Cleared at once, so that the second submission, with good.at, is accepted by the double.
  srvadmin_double::state().schema_check_reason.clear();
  EXPECT_EQ(refused->status().parameter("message"),
            message(245, "/var/ldap/bad.at", "line 3: noSuchType is unknown"));
  EXPECT_EQ(refused->status().currentSeverity(), LDAStatus::error);
  EXPECT_EQ(work(*refused, "AddItem"), "/var/ldap/bad.at");
  EXPECT_EQ(stored(wellknown::kSchema, "zorvex-slapdIncludeSchema").size(), 6u);

  run<LDASchemaIncListCMDHD>(std::string(kSubmit) + "AddItem=%2Fvar%2Fldap%2Fgood.at");
  EXPECT_EQ(stored(wellknown::kSchema, "zorvex-slapdIncludeSchema").size(), 7u);
}

// Only a regular file of the home outside its own files may be included; the others are
// refused before anything reads them, whatever the server's check would say.
TEST_F(SettingsPages, SchemaFileMustBeAUserFileOfTheHome) {
  fs::create_directories(home_ / "webk");
  fs::create_directories(home_ / "var/ldap/folder.at");
  std::ofstream(home_ / "webk/webk") << " 0x10 0x11 0x12\n";
  std::ofstream(home_ / "etc/mine.at") << "attributetypes: ( 1.2.5 NAME 'z' )\n";
  fs::create_symlink(home_ / "webk/webk", home_ / "var/ldap/key.at");
  fs::create_symlink("/etc/passwd", home_ / "var/ldap/passwd.at");
  // The many ".." climb to the root from a home of moderate depth; further ones at the root stay
  // there.
  const std::string outside = "/../../../../../../../../etc/passwd";
  const struct {
    const char* intent;
    std::string value;
  } cases[] = {
      {"the web key", "/webk/webk"},
      {"the web key by its full name", (home_ / "webk/webk").string()},
      {"a link to the web key", "/var/ldap/key.at"},
      {"a file of etc/", "/etc/mine.at"},
      {"the configuration", "/etc/slapd32.conf"},
      {"a file outside the home through ..", outside},
      {"a link to a file outside the home", "/var/ldap/passwd.at"},
      {"a folder", "/var/ldap/folder.at"},
      {"a file that does not exist", "/var/ldap/none.at"},
  };
  for (const auto& c : cases) {
    std::string field = c.value;
    auto refused =
        run<LDASchemaIncListCMDHD>(std::string(kSubmit) + "AddItem=" + CGIEnvironment::encode(field));
    EXPECT_EQ(refused->status().parameter("message"), message(282, c.value)) << c.intent;
    EXPECT_EQ(refused->status().currentSeverity(), LDAStatus::error) << c.intent;
    EXPECT_EQ(stored(wellknown::kSchema, "zorvex-slapdIncludeSchema").size(), 6u) << c.intent;
  }
  // The double counts its calls. Zero shows that the refusals came from the page itself, before a
  // file was handed to the schema check.
  EXPECT_EQ(srvadmin_double::calls("slapd_check_schema_file"), 0);
}

// The function looks at the name alone, so no home is needed. The pattern has to end the name,
// after any directory in either slash style: a trailing ".bak" or a bare "V3.system" does not
// match.
TEST(SystemSchemaFiles, MatchTheFivePatternsInAnyCase) {
  for (const char* file : {"/etc/V3.system.at", "V3.SYSTEM.OC", "c:\\x\\v3.ldapsyntaxes",
                           "/etc/V3.matchingrules", "/etc/V3.modifiedschema"}) {
    EXPECT_TRUE(isSystemSchemaFile(file)) << file;
  }
  for (const char* file : {"/etc/V3.zorvex.at", "/etc/V3.system.at.bak", "", "V3.system"}) {
    EXPECT_FALSE(isSystemSchemaFile(file)) << file;
  }
}

// ---- suffix list --------------------------------------------------------------------------

class SuffixList : public SettingsPages {};

TEST_F(SuffixList, NoSuffixesNoTable) {
  auto page = run<LDASfxListCMDHD>("");
  EXPECT_EQ(tableOf(*page), "<none>");
  EXPECT_EQ(page->status().parameter("message"), message(134));
  EXPECT_EQ(work(*page, "RemovableCount"), "0");
  EXPECT_EQ(work(*page, "RunStatus"), "OFF");
}

TEST_F(SuffixList, SystemSuffixesAreFixedAndUncounted) {
  // The order and the letter case are mixed on purpose. "CN=Schema" must be recognised as a system
  // suffix, and o=a must come before o=b in the table although the server lists it last.
  srvadmin_double::state().trees = {"o=b", "cn=localhost", "CN=Schema", "o=a"};
  auto page = run<LDASfxListCMDHD>("");
  const std::string table = tableOf(*page);
  EXPECT_EQ(work(*page, "RemovableCount"), "2");
  EXPECT_EQ(count(table, message(137)), 2) << table;
  EXPECT_EQ(count(table, message(131)), 0) << table;  // stopped server
  EXPECT_EQ(count(table, "NAME=\"RemoveList\""), 2) << table;
  EXPECT_LT(table.find("o=a"), table.find("o=b"));
}

TEST_F(SuffixList, AddFirstThenRemovalsInRequestOrder) {
  // Traced through the request: the addition gives one, two, three, x; removing o=three leaves
  // one, two, x; removing o=one leaves two, x. The blanks around o=x are stripped before it is
  // added.
  srvadmin_double::state().trees = {"o=one", "o=two", "o=three"};
  auto page = run<LDASfxListCMDHD>(std::string(kSubmit) +
                                   "AddItem=+o%3Dx+&RemoveList=o%3Dthree&RemoveList=o%3Done");
  EXPECT_EQ(srvadmin_double::state().trees, (std::vector<std::string>{"o=two", "o=x"}));
  EXPECT_EQ(work(*page, "AddItem"), "");
  EXPECT_EQ(page->status().parameter("message"), message(132));
  EXPECT_EQ(work(*page, "RemovableCount"), "2");
}

TEST_F(SuffixList, RefusalsChangeNothing) {
  srvadmin_double::state().trees = {"cn=localhost", "o=a"};
  {
    // The addition and the removal of o=a would each be accepted alone, but the system suffix
    // refuses the request as a whole. The page keeps the typed suffix and the checked box, so that
    // nothing has to be entered twice.
    auto page = run<LDASfxListCMDHD>(std::string(kSubmit) + "AddItem=o%3Db&RemoveList=o%3Da"
                                                            "&RemoveList=CN%3DLocalhost");
    EXPECT_EQ(page->status().parameter("message"), message(213, "CN=Localhost"));
    EXPECT_EQ(page->status().currentSeverity(), LDAStatus::error);
    EXPECT_EQ(work(*page, "AddItem"), "o=b");
    EXPECT_NE(tableOf(*page).find("CHECKED"), std::string::npos);
  }
  {
    // O=A is o=a in another case, so it already exists. Removing o=a in the same request does not
    // make room for it, because additions are dealt with first.
    auto page = run<LDASfxListCMDHD>(std::string(kSubmit) + "AddItem=O%3DA&RemoveList=o%3Da");
    EXPECT_EQ(page->status().parameter("message"), LDAPSuffixExists().text());
    EXPECT_EQ(work(*page, "AddItem"), "O=A");
  }
  {
    auto page = run<LDASfxListCMDHD>(std::string(kSubmit) + "AddItem=+");
    EXPECT_EQ(page->status().parameter("message"), message(185));
  }
  // The first name is cn=localhost with blanks around it and around its equals sign, and in
  // another case. The second is not even in the list of suffixes. Both must be known as system
  // suffixes all the same.
  for (const char* forged : {"+cn+%3D+LOCALHOST+", "cn%3Dmonitor"}) {
    auto page = run<LDASfxListCMDHD>(std::string(kSubmit) + "RemoveList=" + forged);
    EXPECT_EQ(page->status().currentSeverity(), LDAStatus::error) << forged;
    EXPECT_NE(page->status().parameter("message").find("is a system suffix"), std::string::npos)
        << forged;
  }
  EXPECT_EQ(srvadmin_double::state().trees, (std::vector<std::string>{"cn=localhost", "o=a"}));
}

// A suffix the server cannot take is refused before anything is written, its message
// naming the value typed; the longest one allowed is taken and can be removed again.
TEST_F(SuffixList, SuffixesTheServerCannotTakeAreRefusedFirst) {
  srvadmin_double::state().trees = {"cn=localhost", "o=a"};
  const std::string limit = std::to_string(LDADatabase::kMaxSuffixLength);
  // "o=" takes two characters, so kMaxSuffixLength - 1 letters make a suffix one character over
  // the limit, and kMaxSuffixLength - 2 letters below make one of exactly the limit.
  const std::string tooLong = "o=" + std::string(LDADatabase::kMaxSuffixLength - 1, 'x');
  const std::string longest = "o=" + std::string(LDADatabase::kMaxSuffixLength - 2, 'y');
  const struct {
    const char* intent;
    std::string suffix;
    std::string message;
  } cases[] = {
      {"one character too long", tooLong, message(244, tooLong, limit)},
      {"four thousand characters", "o=" + std::string(3998, 'z'),
       message(244, "o=" + std::string(3998, 'z'), limit)},
      {"no attribute type", "example", message(243, "example")},
      {"an empty value's separator", "o=a,,c=de", message(243, "o=a,,c=de")},
      {"a stray equals sign", "=x", message(243, "=x")},
  };
  for (const auto& c : cases) {
    // Each request also asks to remove o=a. That o=a is still there afterwards shows that the
    // refused addition stopped the removal as well.
    auto page = run<LDASfxListCMDHD>(std::string(kSubmit) +
                                     "AddItem=" + urlEncoded(c.suffix) +
                                     "&RemoveList=o%3Da");
    EXPECT_EQ(page->status().parameter("message"), c.message) << c.intent;
    EXPECT_EQ(page->status().currentSeverity(), LDAStatus::error) << c.intent;
    EXPECT_EQ(srvadmin_double::state().trees, (std::vector<std::string>{"cn=localhost", "o=a"}))
        << c.intent;
  }
  run<LDASfxListCMDHD>(std::string(kSubmit) + "AddItem=" + longest);
  // Fatal on purpose: if the longest suffix had not been added, the removal below would find the
  // list already as expected and prove nothing.
  ASSERT_EQ(srvadmin_double::state().trees.size(), 3u);
  run<LDASfxListCMDHD>(std::string(kSubmit) + "RemoveList=" + longest);
  EXPECT_EQ(srvadmin_double::state().trees, (std::vector<std::string>{"cn=localhost", "o=a"}));
}

}  // namespace
