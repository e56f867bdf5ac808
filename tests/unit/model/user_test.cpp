// The signed-on user and the login cookie: credentials that come back exactly through the
// session record, cookies and session files that give nothing on their own, one user's
// spellings of a DN counted as one, the cookie header, the web key, and the web server's
// user as the last source.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/temp_dir.h"
#include "ascii_case.h"
#include "cgi_environment.h"
#include "cookie_cipher.h"
#include "model_fixture.h"
#include "secure_file.h"
#include "web_sessions.h"

namespace fs = std::filesystem;

namespace {

class Cookie : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    // The key file is read from ../../webk/webk: work two levels below a scratch root.
    fs::create_directories(root_ / "web" / "cgi-bin");
    fs::create_directories(root_ / "webk");
    previous_ = fs::current_path();
    fs::current_path(root_ / "web" / "cgi-bin");
    ::setenv("LDAPREGISTRY", (root_ / "registry").c_str(), 1);
  }
  void TearDown() override {
    fs::current_path(previous_);
    ::unsetenv("LDAPREGISTRY");
    ModelTest::TearDown();
  }
  // The signed-on user of a request carrying these HTTP_COOKIE text.
  LDAUser* userFor(const std::string& cookies) {
    LDAUser::resetForTesting();
    ::setenv("HTTP_COOKIE", cookies.c_str(), 1);
    return LDAUser::theUser();
  }
  // A cookie of the right form that no login made.
  static std::string forged(char digit = '7') { return std::string(96, digit); }
  static std::string sessionsFile() { return "../../webk/sessions"; }
  TempDir scratch_{"lda_cookie_"};
  fs::path root_ = scratch_.path();
  fs::path previous_;
};

// What the login took comes back exactly: "$" in the DN or the password, blanks at either
// end of the password, and any other byte.
TEST_F(Cookie, CredentialsComeBackExactly) {
  const struct {
    const char* intent;
    std::string dn;
    std::string password;
    const char* normalized;
  } cases[] = {
      {"ordinary", "cn=Root, o=X", "secret", "cn=Root,o=X"},
      {"a DN holding $", "uid=host$,ou=computers,o=example", "pw",
       "uid=host$,ou=computers,o=example"},
      {"a password holding $", "cn=root", "pa$$word$LDAP/0/1$", "cn=root"},
      {"blanks at either end of the password", "cn=root", "  pw \t", "cn=root"},
      {"blanks around the DN", "  cn=root  ", "pw", "cn=root"},
      {"a colon, digits and new lines", "cn=12:34", "1:\n2:\r\n", "cn=12:34"},
      {"a password of bytes", "cn=root", std::string("\x01\xff\x00z", 4), "cn=root"},
  };
  for (const auto& c : cases) {
    const std::string value = LDAUser::makeCookieValue(c.dn, c.password);
    EXPECT_EQ(value.find(c.password), std::string::npos) << c.intent;
    LDAUser* user = userFor("ldapweb=" + value);
    EXPECT_EQ(user->cookieState(), LDAUser::validCredentials) << c.intent;
    EXPECT_EQ(user->normalizedDN(), c.normalized) << c.intent;
    EXPECT_EQ(user->userPassword(), c.password) << c.intent;
    EXPECT_EQ(LDAModel::user(), c.normalized) << c.intent;
    EXPECT_EQ(LDAModel::password(), c.password) << c.intent;
    const auto opened = openCookieValue(value);
    ASSERT_TRUE(opened) << c.intent;
    EXPECT_EQ(opened->dn, c.dn) << c.intent;
    EXPECT_EQ(opened->password, c.password) << c.intent;
  }
  // A DN longer than any DN may be is refused at the login, never cut.
  EXPECT_THROW(LDAUser::makeCookieValue("cn=" + std::string(2000, 'a'), "pw"), LDAPAPIError2);
}

// A cookie that leaked, with the session file gone (or the session ended), and the
// session file without any cookie, give no password through the console's own reading.
TEST_F(Cookie, NeitherTheCookieNorTheSessionFileAloneGivesThePassword) {
  const std::string value = LDAUser::makeCookieValue("cn=root,o=example", "Sesame-42");
  ASSERT_EQ(value.size(), 96u);
  for (const char* clear : {"root", "example", "Sesame"})
    EXPECT_EQ(value.find(clear), std::string::npos) << clear;
  const std::string held = lda::read_whole_file(sessionsFile());
  for (const char* clear : {"root", "ROOT", "example", "Sesame", "cn="})
    EXPECT_EQ(held.find(clear), std::string::npos) << clear;
  EXPECT_EQ(held.find(value.substr(0, 32)), std::string::npos) << "the id";
  EXPECT_EQ(held.find(value.substr(32)), std::string::npos) << "the key";

  // The file alone: every cookie its own text makes (its hashes and sealed bytes taken
  // as ids and keys), and the session's id with any key but its own, open nothing.
  std::vector<std::string> guesses = {value.substr(0, 32) + forged().substr(32),
                                      value.substr(0, 32) + std::string(64, '0')};
  std::string hex;
  for (char c : held)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) hex += c;
  for (std::size_t at = 0; at + 96 <= hex.size(); at += 32) guesses.push_back(hex.substr(at, 96));
  for (const std::string& guess : guesses) {
    EXPECT_FALSE(openCookieValue(guess)) << guess;
    EXPECT_EQ(userFor("ldapweb=" + guess)->userPassword(), "") << guess;
  }

  // The cookie alone.
  EXPECT_EQ(userFor("ldapweb=" + value)->userPassword(), "Sesame-42");
  fs::remove(sessionsFile());
  LDAUser* user = userFor("ldapweb=" + value);
  EXPECT_EQ(user->cookieState(), LDAUser::badCookie);
  EXPECT_EQ(user->userPassword(), "");
  EXPECT_EQ(LDAModel::password(), "");
  EXPECT_FALSE(openCookieValue(value));
}

// Every spelling of one user's DN is one user to the sessions: its sign-ons share the
// cap, and one password change ends them all.
TEST_F(Cookie, SpellingsOfOneDnAreOneUser) {
  const std::string low = sessionUserOf("uid=low,o=example");
  for (const char* same :
       {"uid=\\6cow,o=example", "UID=LOW, O=exampl\\65", "uid=#04036c6f77,o=example",
        "uid= low ,o=example", "uid=low;o=example", "uid=l\\6fw,o=ex\\61mple"})
    EXPECT_EQ(sessionUserOf(same), low) << same;
  for (const char* other : {"uid=low2,o=example", "uid=low,o=example,c=x", "cn=low,o=example",
                            "uid=lo w,o=example", ""})
    EXPECT_NE(sessionUserOf(other), low) << other;
  EXPECT_EQ(sessionUserOf("cn=a+sn=b,o=x"), sessionUserOf("SN=B+CN=A,o=x"));
  EXPECT_NE(sessionUserOf("cn=a+sn=b,o=x"), sessionUserOf("cn=a,sn=b,o=x"));

  const std::string admin = LDAUser::makeCookieValue("cn=root", "secret");
  const char* spellings[] = {"uid=low,o=example", "uid=\\6cow,o=example", "uid=low,o=exampl\\65"};
  std::vector<std::string> cookies;
  for (std::size_t i = 0; i < lda::model::kMaxSessionsPerUser + 30; ++i)
    cookies.push_back(LDAUser::makeCookieValue(spellings[i % 3], "pw"));
  const lda::model::SessionStore store(lda::model::cookie_key());
  EXPECT_EQ(store.count(std::time(nullptr)), lda::model::kMaxSessionsPerUser + 1);
  EXPECT_EQ(userFor("ldapweb=" + cookies.front())->cookieState(), LDAUser::badCookie);
  EXPECT_EQ(userFor("ldapweb=" + cookies.back())->normalizedDN(), "uid=low,o=example");
  EXPECT_EQ(userFor("ldapweb=" + admin)->cookieState(), LDAUser::validCredentials);
  // Two spellings of one user together are one user.
  EXPECT_EQ(
      userFor("ldapweb=" + cookies[cookies.size() - 1] + "; ldapweb=" + cookies[cookies.size() - 2])
          ->cookieState(),
      LDAUser::validCredentials);
  LDAUser::endSessionsOf("UID=LOW,O=EXAMPLE");
  EXPECT_EQ(store.count(std::time(nullptr)), 1u);
  EXPECT_EQ(userFor("ldapweb=" + admin)->cookieState(), LDAUser::validCredentials);
}

TEST_F(Cookie, CookieHeaderFindsTheValueAmongOthers) {
  std::string value = LDAUser::makeCookieValue("cn=root", "secret");
  // The second of three cookies, with a comma and more after its value.
  LDAUser* user = userFor("a=1; ldapweb=" + value + ",junk; b=2");
  EXPECT_EQ(user->cookieValue(), value);
  EXPECT_EQ(user->normalizedDN(), "cn=root");
  EXPECT_EQ(user->cookieState(), LDAUser::validCredentials);
  // Only a cookie of exactly that name is read: another program's cookie whose name
  // merely holds it is not.
  for (const char* other : {"xldapweb=", "ldapweb2=", "my_ldapweb_copy="}) {
    user = userFor(std::string(other) + value);
    EXPECT_EQ(user->cookieState(), LDAUser::noCookie) << other;
    EXPECT_EQ(user->normalizedDN(), "") << other;
  }
  EXPECT_EQ(userFor("xldapweb=1;  ldapweb=" + value)->normalizedDN(), "cn=root");
}

// Two logins never give the same cookie; a logoff ends the session of its own cookie,
// also for a later process, and no other: the same user's sign-on in another browser
// and other users' stay, and a new login works.
TEST_F(Cookie, LogoffEndsOnlyItsOwnSession) {
  const std::string first = LDAUser::makeCookieValue("cn=root", "secret");
  const std::string second = LDAUser::makeCookieValue("cn=root", "secret");
  const std::string clerk = LDAUser::makeCookieValue("cn=clerk,o=example", "clerk-pw");
  EXPECT_NE(first, second);
  LDAUser* user = userFor("ldapweb=" + first);
  EXPECT_EQ(user->cookieState(), LDAUser::validCredentials);
  user->endSession();
  user = userFor("ldapweb=" + first);
  EXPECT_EQ(user->cookieState(), LDAUser::badCookie);
  EXPECT_EQ(user->userPassword(), "");
  EXPECT_EQ(userFor("ldapweb=" + second)->userPassword(), "secret");
  EXPECT_EQ(userFor("ldapweb=" + clerk)->userPassword(), "clerk-pw");
  struct stat info {};
  ASSERT_EQ(::stat("../../webk/sessions", &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  const std::string third = LDAUser::makeCookieValue("cn=root", "secret");
  EXPECT_EQ(userFor("ldapweb=" + third)->userPassword(), "secret");
}

// A cookie of the right form whose session the server never recorded (or no longer has)
// signs nobody on; neither does one whose lifetime, as the registry says now, is over.
TEST_F(Cookie, ACookieWithoutALiveSessionSignsNobodyOn) {
  LDAUser* user = userFor("ldapweb=" + forged());
  EXPECT_EQ(user->cookieState(), LDAUser::badCookie);
  EXPECT_EQ(user->normalizedDN(), "");
  EXPECT_EQ(LDAModel::password(), "");

  const std::string value = LDAUser::makeCookieValue("cn=root", "secret");
  std::ofstream(root_ / "registry") << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zorvex\\LDAP\\Server]\n"
                                    << "WebCookieLifetime=dword:1\n";
  ::sleep(2);
  EXPECT_EQ(userFor("ldapweb=" + value)->cookieState(), LDAUser::badCookie);
  fs::remove(root_ / "registry");
  EXPECT_EQ(userFor("ldapweb=" + value)->cookieState(), LDAUser::validCredentials);
}

// Several "ldapweb" cookies, as a browser sends them when another service of the host
// set one for a narrower path: only live sessions count.
TEST_F(Cookie, OnlyLiveSessionsCountAmongSeveralCookies) {
  const std::string admin = LDAUser::makeCookieValue("cn=root", "secret");
  const std::string admin2 = LDAUser::makeCookieValue("CN=Root", "secret");
  const std::string clerk = LDAUser::makeCookieValue("cn=clerk,o=example", "clerk-pw");
  const std::string ended = LDAUser::makeCookieValue("cn=clerk,o=example", "clerk-pw");
  userFor("ldapweb=" + ended)->endSession();
  const std::string planted = forged();
  const struct {
    const char* intent;
    std::string cookies;
    LDAUser::CookieState state;
    const char* dn;
  } cases[] = {
      {"junk first", "ldapweb=junk; ldapweb=" + admin, LDAUser::validCredentials, "cn=root"},
      {"a logged-off value first", "ldapweb=0; ldapweb=" + admin, LDAUser::validCredentials,
       "cn=root"},
      {"an ended session first", "ldapweb=" + ended + "; ldapweb=" + admin,
       LDAUser::validCredentials, "cn=root"},
      {"a cookie without a session first", "ldapweb=" + planted + "; ldapweb=" + admin,
       LDAUser::validCredentials, "cn=root"},
      {"two of one user", "ldapweb=" + admin + "; ldapweb=" + admin2, LDAUser::validCredentials,
       "cn=root"},
      {"two users: refused, not guessed", "ldapweb=" + clerk + "; ldapweb=" + admin,
       LDAUser::badCookie, ""},
      {"two users the other way round", "ldapweb=" + admin + "; ldapweb=" + clerk,
       LDAUser::badCookie, ""},
      {"only junk", "ldapweb=junk; ldapweb=" + ended, LDAUser::badCookie, ""},
      {"only logged off", "ldapweb=0; ldapweb=0", LDAUser::noCookie, ""},
  };
  for (const auto& c : cases) {
    LDAUser* user = userFor(c.cookies);
    EXPECT_EQ(user->cookieState(), c.state) << c.intent;
    EXPECT_EQ(user->normalizedDN(), c.dn) << c.intent;
    EXPECT_EQ(LDAModel::user(), c.dn) << c.intent;
    if (c.state != LDAUser::validCredentials) {
      EXPECT_EQ(user->userPassword(), "") << c.intent;
    }
  }
  // A login from the refused page ends every session whose cookie came with it.
  userFor("ldapweb=" + clerk + "; ldapweb=" + admin)->endRequestSessions();
  EXPECT_EQ(userFor("ldapweb=" + clerk)->cookieState(), LDAUser::badCookie);
  EXPECT_EQ(userFor("ldapweb=" + admin)->cookieState(), LDAUser::badCookie);
  EXPECT_EQ(userFor("ldapweb=" + admin2)->cookieState(), LDAUser::validCredentials);
}

// A password change through the console ends every session of that user; a bind that
// refuses the signed-on user's password (changed elsewhere) does the same.
TEST_F(Cookie, APasswordChangeEndsTheUsersSessions) {
  const std::string clerk = LDAUser::makeCookieValue("cn=clerk,o=example", "clerk-pw");
  const std::string clerk2 = LDAUser::makeCookieValue("cn=clerk,o=example", "clerk-pw");
  const std::string admin = LDAUser::makeCookieValue("cn=root", "secret");
  LDAUser::endSessionsOf("CN=Cl\\65rk, o=example");
  EXPECT_EQ(userFor("ldapweb=" + clerk)->cookieState(), LDAUser::badCookie);
  EXPECT_EQ(userFor("ldapweb=" + clerk2)->cookieState(), LDAUser::badCookie);
  EXPECT_EQ(userFor("ldapweb=" + admin)->cookieState(), LDAUser::validCredentials);

  const std::string again = LDAUser::makeCookieValue("cn=clerk,o=example", "old-pw");
  userFor("ldapweb=" + again);
  LDAUser::bindRefused("cn=clerk,o=example", "another-pw");  // not the user's: nothing ends
  EXPECT_EQ(userFor("ldapweb=" + again)->cookieState(), LDAUser::validCredentials);
  LDAUser::bindRefused("cn=clerk,o=example", "old-pw");
  EXPECT_EQ(userFor("ldapweb=" + again)->cookieState(), LDAUser::badCookie);
  EXPECT_EQ(userFor("ldapweb=" + admin)->cookieState(), LDAUser::validCredentials);
}

TEST_F(Cookie, LoggedOffOrGarbledCookies) {
  ::setenv("REMOTE_USER", "cn=web user", 1);
  // "0" (logged off) and "" leave the credentials as they were: empty.
  EXPECT_EQ(userFor("ldapweb=0")->cookieState(), LDAUser::noCookie);
  EXPECT_EQ(LDAUser::theUser()->normalizedDN(), "");
  // A value that does not decrypt is a cookie with the wrong tag.
  EXPECT_EQ(userFor("ldapweb=not%20a%20cookie")->cookieState(), LDAUser::badCookie);
  EXPECT_EQ(LDAModel::user(), "");
}

// Only a value a login made signs anybody on: one changed digit anywhere, a value cut
// short or made longer, other digits or the older encrypted form is a bad cookie.
TEST_F(Cookie, ChangedOrOtherCookiesSignNobodyOn) {
  const std::string value = LDAUser::makeCookieValue("cn=root", "secret");
  struct Case {
    std::string intent;
    std::string value;
  };
  std::vector<Case> cases = {
      {"plain text", "LDAP%24cn%3Droot%24secret"},
      {"the older encrypted form", "%86K%17W%0AK%8CC%98%01%88%95%24%40%03L-t%0B%BA%FA%D0%EA%C8"},
      {"cut short", value.substr(0, 95)},
      {"made longer", value + "0"},
      {"upper-case digits", lda::ascii_upper(value)},
      {"not hexadecimal", value.substr(0, 95) + "g"},
      {"the id without a key", value.substr(0, 32)},
  };
  for (std::size_t at = 0; at < value.size(); at += 3) {
    std::string changed = value;
    changed[at] = changed[at] == '0' ? '1' : '0';
    cases.push_back({"digit " + std::to_string(at) + " changed", changed});
  }
  for (const Case& c : cases) {
    LDAUser* user = userFor("ldapweb=" + c.value);
    EXPECT_EQ(user->cookieState(), LDAUser::badCookie) << c.intent;
    EXPECT_EQ(user->normalizedDN(), "") << c.intent;
    EXPECT_EQ(user->userPassword(), "") << c.intent;
    EXPECT_FALSE(openCookieValue(c.value)) << c.intent;
  }
  EXPECT_EQ(userFor("ldapweb=" + value)->cookieState(), LDAUser::validCredentials);
}

TEST_F(Cookie, WebServerUserIsTheLastSource) {
  ::setenv("REMOTE_USER", "  CN=Web User  ", 1);
  ::setenv("HTTP_PW", " pw ", 1);
  LDAUser* user = userFor("other=1");
  EXPECT_EQ(user->normalizedDN(), "cn=Web User");
  EXPECT_EQ(user->userPassword(), "pw");
  EXPECT_EQ(user->cookieState(), LDAUser::noCookie);
  EXPECT_FALSE(user->fromBundle());
}

// The cookie goes back only to the folder of the program that set it; a program name
// that is not a plain path gives the console's usual folder.
TEST_F(Cookie, MadeCookieAndHeader) {
  std::string value = LDAUser::makeCookieValue("cn=root", "secret");
  EXPECT_EQ(value.find("secret"), std::string::npos);
  EXPECT_EQ(value.find("root"), std::string::npos);
  const struct {
    const char* script;
    const char* path;
  } cases[] = {
      {nullptr, "/ldap/cgi-bin"},
      {"/ldap/cgi-bin/dirweb.exe", "/ldap/cgi-bin"},
      {"/other/cgi/srvweb.exe", "/other/cgi"},
      {"/ldap/cgi-bin;x=1/dirweb.exe", "/ldap/cgi-bin"},
      {"/a b/dirweb.exe", "/ldap/cgi-bin"},
      {"/ldap/../dirweb.exe", "/ldap/cgi-bin"},
      {"/dirweb.exe", "/ldap/cgi-bin"},
  };
  for (const auto& c : cases) {
    if (c.script) {
      ::setenv("SCRIPT_NAME", c.script, 1);
    } else {
      ::unsetenv("SCRIPT_NAME");
    }
    EXPECT_EQ(LDAUser::cookieHeader(value),
              "Set-Cookie: ldapweb=" + value + "; path=" + c.path + "; HttpOnly; SameSite=Strict")
        << (c.script ? c.script : "no SCRIPT_NAME");
  }
  ::unsetenv("SCRIPT_NAME");
  EXPECT_EQ(userFor("ldapweb=" + value)->userPassword(), "secret");
}

// Without a key file the first cookie makes one; another key then names no session, and
// a key file that may not be used is refused outright.
TEST_F(Cookie, KeyFileIsMadeAndAnotherKeyEndsEverySession) {
  ASSERT_FALSE(fs::exists("../../webk/webk"));
  std::string made = LDAUser::makeCookieValue("cn=root", "secret");
  ASSERT_TRUE(fs::exists("../../webk/webk"));
  EXPECT_EQ(userFor("ldapweb=" + made)->cookieState(), LDAUser::validCredentials);

  std::ofstream("../../webk/webk") << " 0x10 0x11 0x12 0x13 0x14 0x15 0x16 0x17\n"
                                      " 0x20 0x21 0x22 0x23 0x24 0x25 0x26 0x27\n"
                                      " 0x30 0x31 0x32 0x33 0x34 0x35 0x36 0x37\n";
  ::chmod("../../webk/webk", 0600);
  EXPECT_EQ(userFor("ldapweb=" + made)->cookieState(), LDAUser::badCookie);
  std::string withFile = LDAUser::makeCookieValue("cn=root", "secret");
  EXPECT_EQ(userFor("ldapweb=" + withFile)->cookieState(), LDAUser::validCredentials);

  // A key file others may read is refused outright, not passed over.
  ::chmod("../../webk/webk", 0644);
  try {
    userFor("ldapweb=" + withFile);
    FAIL() << "a world-readable key file was used";
  } catch (const OSError& e) {
    EXPECT_EQ(e.code(), static_cast<unsigned long>(EACCES));
    EXPECT_NE(e.text().find("mode"), std::string::npos) << e.text();
    EXPECT_EQ(e.text().find("0x10"), std::string::npos);
  }
}

TEST_F(Cookie, AdministratorCheck) {
  srvadmin_double::state().admin_dn = "cn=Root,o=X";
  srvadmin_double::state().admin_password = "Secret";
  LDAUser* user = userFor("ldapweb=" + LDAUser::makeCookieValue("CN=ROOT, O=X", "Secret"));
  EXPECT_TRUE(user->hasAdminAuthority());
  EXPECT_TRUE(user->exists());  // the administrator needs no bind
  EXPECT_TRUE(user->hasAdminAuthority("cn=root,o=x", "Secret"));
  EXPECT_FALSE(user->hasAdminAuthority("cn=root,o=x", "secret"));
  EXPECT_EQ(srvadmin_double::calls("slapd_get_ssl_v2_ciphers"), 1);  // cached

  // Not the administrator and the server stopped: nobody to ask.
  user = userFor("ldapweb=" + LDAUser::makeCookieValue("cn=other", "pw"));
  EXPECT_FALSE(user->exists());
}

}  // namespace
