// The request gate: what a request that is not a POST loses, which POSTs come from this
// server's own pages, and that a password never travels in a query string.
#include <string>
#include <vector>

#include "request_gate.h"
#include "webcore_fixture.h"

namespace {

using RequestGate = WebCoreTest;
using Origin = LDARequestGate::Origin;

// The fields are the method, the Origin and Referer headers, the https setting and the host the
// request was sent to. A GET is judged here without Origin or Referer.
const Origin kGet{"GET", "", "", "", "admin.example:8080"};

// The defaults describe a plain http request to admin.example:8080, so a row names only what
// differs. An https value of "on" changes the scheme that the Origin must have.
Origin post(std::string origin, std::string referer, std::string https = "",
            std::string host = "admin.example:8080") {
  return Origin{"POST", std::move(origin), std::move(referer), std::move(https), std::move(host)};
}

// Joins the values of a repeated field in order, each closed by ";". An absent field gives an
// empty string and a field sent empty gives ";", so dropping a field and emptying it are told
// apart.
std::string all(const CGIEnvironment& request, const std::string& name) {
  std::vector<std::string> values;
  request.value(name, values);
  std::string joined;
  for (const std::string& value : values) joined += value + ";";
  return joined;
}

TEST_F(RequestGate, ARequestThatIsNotAPostChangesNothing) {
  // Dropping works by value as well as by name: of Task=ClearItems and Task=Refresh only the
  // second is left, giving "Refresh;". The last row is the exception to the Submit rule: the login
  // and logoff pages send the browser to that address, and the step would not run without its
  // Submit.
  struct Case {
    const char* intent;
    const char* query;
    const char* field;
    const char* expected;  // every value of field after the gate, each followed by ";"
  } cases[] = {
      {"Submit is dropped", "Action=Logoff&Submit=Log+off", "Submit", ""},
      {"Cancel is dropped", "Action=Login&Cancel=1", "Cancel", ""},
      {"Default is dropped", "Action=X&Default=1", "Default", ""},
      {"ClearResults is dropped", "Action=X&ClearResults=1", "ClearResults", ""},
      {"ClearResultsAndRestart is dropped", "Action=X&ClearResultsAndRestart=1",
       "ClearResultsAndRestart", ""},
      {"Task=ClearItems is dropped, other tasks stay", "Action=ELogView&Task=ClearItems&Task=Refresh",
       "Task", "Refresh;"},
      {"a paging task stays", "Action=ELogView&Task=DisplayNextPage", "Task", "DisplayNextPage;"},
      {"SvrRestart becomes its confirmation", "Action=SvrRestart&Submit=1", "Action",
       "SvrRestartInit;"},
      {"other fields stay", "Action=Login&Username=cn%3Droot&Submit=1", "Username", "cn=root;"},
      {"the refresh step keeps its Submit", "Action=Refresh&Submit=Submit&RefreshAction=Login",
       "Submit", "Submit;"},
  };
  for (const Case& c : cases) {
    CGIEnvironment request("", c.query);
    // The gate changes the request in place, so the checks read the same object that went in.
    LDARequestGate::apply(request, kGet);
    EXPECT_EQ(all(request, c.field), c.expected) << c.intent;
  }
  // No method at all (a request run by hand) is not a POST either.
  CGIEnvironment request("", "Action=Logoff&Submit=1");
  LDARequestGate::apply(request, Origin{"", "", "", "", ""});
  EXPECT_EQ(request.value("Submit"), "");
}

TEST_F(RequestGate, APostMustComeFromThisServersOwnPages) {
  // Scheme, host and port must agree as a whole, with letter case ignored. Comparing beginnings
  // would accept port 80800 for 8080, or a longer host name that starts with this one. A Referer
  // counts only when there is no Origin, and without a host to compare with the request is
  // refused.
  struct Case {
    const char* intent;
    Origin origin;
    bool passes;
  } cases[] = {
      {"own origin", post("http://admin.example:8080", ""), true},
      {"own origin, any case", post("HTTP://Admin.Example:8080", ""), true},
      {"own origin over https", post("https://admin.example:8080", "", "on"), true},
      {"no Origin, own Referer", post("", "http://admin.example:8080/ldap/cgi-bin/dirweb.exe?A=1"),
       true},
      {"Origin wins over a Referer", post("http://evil.example", "http://admin.example:8080/x"),
       false},
      {"another host", post("http://evil.example:8080", ""), false},
      {"another port", post("http://admin.example:8081", ""), false},
      {"another scheme", post("http://admin.example:8080", "", "on"), false},
      {"a host that only begins with ours", post("http://admin.example:80800", ""), false},
      {"a Referer whose host only begins with ours",
       post("", "http://admin.example:8080.evil.example/x"), false},
      {"an opaque origin", post("null", ""), false},
      {"neither Origin nor Referer", post("", ""), false},
      {"a Referer without a scheme", post("", "admin.example:8080/x"), false},
      {"no HTTP_HOST to compare with", post("http://admin.example:8080", "", "", ""), false},
  };
  for (const Case& c : cases) {
    CGIEnvironment request("Action=Logoff&Submit=1", "");
    try {
      LDARequestGate::apply(request, c.origin);
      // Reached only when the gate did not throw, so a request that should have been refused but
      // got through fails here; the handler below does the same for one refused by mistake.
      EXPECT_TRUE(c.passes) << c.intent;
      EXPECT_EQ(request.value("Submit"), "1") << c.intent;
    } catch (const LDARequestRefused& refused) {
      EXPECT_FALSE(c.passes) << c.intent;
      EXPECT_EQ(refused.errorId(), 216u);
      EXPECT_EQ(refused.text(),
                "The request was refused: it did not come from this administration's own pages.");
      EXPECT_EQ(request.value("Submit"), "1") << c.intent << ": the request is left as it was";
    }
  }
}

TEST_F(RequestGate, APasswordInTheQueryStringIsRefused) {
  // A POST with this origin passes the check on where it came from, so a refusal in the rows that
  // use it is due to the password.
  const Origin own = post("http://admin.example:8080", "");
  // What counts is the name of a field in the query string, after decoding and whatever its value:
  // "Pass%77ord" is Password, and an empty one is refused too. The CancelURL value is itself a
  // list of fields separated by blanks, and the names in it are checked as well. In the POST body
  // the same field is allowed.
  struct Case {
    const char* intent;
    const char* post;
    const char* query;
    Origin origin;
    bool passes;
  } cases[] = {
      {"password in a GET query", "", "Action=Login&Username=cn%3Droot&Password=x&Submit=1", kGet,
       false},
      {"password in the query of a POST", "Action=Login", "Password=x", own, false},
      {"another password-like name", "", "Action=X&AdminPW=x", kGet, false},
      {"an encoded name", "", "Action=X&Pass%77ord=x", kGet, false},
      {"an empty password field still names one", "", "Action=X&Password=", kGet, false},
      // Every field the pages use for a password or its confirmation.
      {"Password", "", "Action=X&Password=x", kGet, false},
      {"ConfirmPW", "", "Action=X&ConfirmPW=x", kGet, false},
      {"Rep_Password", "", "Action=X&Rep_Password=x", kGet, false},
      {"Rep_ConfirmPW1", "", "Action=X&Rep_ConfirmPW1=x", kGet, false},
      {"Rep_ConfirmPW2", "", "Action=X&Rep_ConfirmPW2=x", kGet, false},
      {"Passwd_1", "", "Action=X&Passwd_1=x", kGet, false},
      {"Passwd_2", "", "Action=X&Passwd_2=x", kGet, false},
      {"kdb_Password_1", "", "Action=X&kdb_Password_1=x", kGet, false},
      {"kdb_Password_2", "", "Action=X&kdb_Password_2=x", kGet, false},
      {"DbAdminPassword", "", "Action=X&DbAdminPassword=x", kGet, false},
      {"HTTP_PW", "", "Action=X&HTTP_PW=x", kGet, false},
      {"replicaCredentials", "", "Action=X&replicaCredentials=x", kGet, false},
      {"Rep_ConfirmPW1 in a cancel URL", "", "Action=X&CancelURL=Rep_ConfirmPW1%3Dx", kGet, false},
      {"a name that only begins with PW", "", "Action=X&PWencryption=crypt", kGet, true},
      {"a password nested in a cancel URL", "",
       "Action=Login&Cancel=1&CancelURL=Submit%3D1+Username%3Dcn%253Droot+Password%3Dsecret", kGet,
       false},
      {"a cancel URL without one", "", "Action=Login&CancelURL=Action%3DStart+Task%3DX", kGet,
       true},
      {"a password in the POST body", "Action=Login&Password=x&Submit=1", "", own, true},
      {"a query without one", "", "Action=Login", kGet, true},
  };
  for (const Case& c : cases) {
    CGIEnvironment request(c.post, c.query);
    // Stays true unless the gate throws, so one comparison after the handler covers both outcomes.
    bool passed = true;
    try {
      LDARequestGate::apply(request, c.origin);
    } catch (const LDARequestRefused&) {
      passed = false;
    }
    EXPECT_EQ(passed, c.passes) << c.intent;
  }
}

}  // namespace
