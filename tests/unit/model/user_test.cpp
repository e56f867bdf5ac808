// The signed-on user and the login cookie: round trips through encrypt, URL-encode,
// decode, decrypt and split; the cookie header; the key file taking over from the
// default key; and the web server's user as the last source.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/temp_dir.h"
#include "cgi_environment.h"
#include "cookie_cipher.h"
#include "model_fixture.h"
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
  // A cookie value made as the login page makes it, from any plain text, its session
  // recorded as the login page records it when the text names one.
  static std::string valueOf(const std::string& plain) {
    recordSession(plain);
    return sealCookieText(plain);
  }
  // A cookie value without a session on the server.
  static std::string unrecorded(const std::string& plain) { return sealCookieText(plain); }
  static void recordSession(const std::string& plain) {
    const std::size_t first = plain.find('$');
    const std::size_t second = plain.find('$', first + 1);
    std::vector<std::string> fields;
    std::string tag = plain.substr(0, first);
    for (std::size_t at = 0; at <= tag.size();) {
      std::size_t slash = std::min(tag.find('/', at), tag.size());
      fields.push_back(tag.substr(at, slash - at));
      at = slash + 1;
    }
    if (first == std::string::npos || fields.size() != 4) return;
    std::string dn = plain.substr(
        first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    try {
      dn = Normalize_lcp_DN(dn.substr(dn.find_first_not_of(' '),
                                      dn.find_last_not_of(' ') - dn.find_first_not_of(' ') + 1));
      lda::model::SessionStore(lda::model::cookie_key())
          .open({fields[3], dn, std::stoll(fields[2]) + lda::model::cookie_lifetime()});
    } catch (const std::exception&) {
      // no DN, or one longer than a DN may be: no session
    }
  }
  // A tag as the login page writes it, issued that many seconds ago in that generation.
  static std::string tag(long age = 0, unsigned long generation = 0,
                         const std::string& nonce = "0123456789abcdef") {
    return "LDAP/" + std::to_string(generation) + "/" + std::to_string(std::time(nullptr) - age) +
           "/" + nonce;
  }
  TempDir scratch_{"lda_cookie_"};
  fs::path root_ = scratch_.path();
  fs::path previous_;
};

TEST_F(Cookie, RoundTripAndSplit) {
  struct Case {
    const char* intent;
    std::string plain;
    const char* dn;
    std::string password;
    LDAUser::CookieState state;
  } cases[] = {
      {"ordinary", tag() + "$cn=Root, o=X$secret", "cn=Root,o=X", "secret",
       LDAUser::validCredentials},
      {"a password holding $ and a tag", tag() + "$cn=root$pa$$word$" + tag(99999, 7), "cn=root",
       "pa$$word$" + tag(99999, 7), LDAUser::validCredentials},
      {"nothing after the second $", tag() + "$cn=root$", "cn=root", "", LDAUser::validCredentials},
      {"no second $", tag() + "$cn=root", "cn=root", "", LDAUser::validCredentials},
      {"blanks stripped", tag() + "$  cn=root  $  pw  ", "cn=root", "pw",
       LDAUser::validCredentials},
      {"nearly eight hours old", tag(8 * 3600 - 60) + "$cn=root$pw", "cn=root", "pw",
       LDAUser::validCredentials},
      {"the bare tag of older cookies", "LDAP$cn=root$secret", "", "", LDAUser::badCookie},
      {"wrong tag", "LDAPX$cn=root$secret", "", "", LDAUser::badCookie},
      {"lower-case tag", "ldap" + tag().substr(4) + "$cn=root$secret", "", "", LDAUser::badCookie},
      {"older than the lifetime", tag(8 * 3600 + 1) + "$cn=root$secret", "", "",
       LDAUser::badCookie},
      {"issued in the future", tag(-3600) + "$cn=root$secret", "", "", LDAUser::badCookie},
      {"another sign-off generation", tag(0, 1) + "$cn=root$secret", "", "", LDAUser::badCookie},
      {"short random part", tag(0, 0, "0123") + "$cn=root$secret", "", "", LDAUser::badCookie},
      {"random part not hexadecimal", tag(0, 0, "0123456789abcdeg") + "$cn=root$secret", "", "",
       LDAUser::badCookie},
      {"a field too many", tag() + "/1$cn=root$secret", "", "", LDAUser::badCookie},
      {"over-long DN refused", tag() + "$cn=" + std::string(2000, 'a') + "$secret", "", "",
       LDAUser::badCookie},
  };
  for (const auto& c : cases) {
    LDAUser* user = userFor("ldapweb=" + valueOf(c.plain));
    EXPECT_EQ(user->cookieState(), c.state) << c.intent;
    EXPECT_EQ(user->normalizedDN(), c.dn) << c.intent;
    EXPECT_EQ(user->userPassword(), c.password) << c.intent;
    EXPECT_EQ(LDAModel::user(), c.dn) << c.intent;
    EXPECT_EQ(LDAModel::password(), c.password) << c.intent;
  }
}

TEST_F(Cookie, CookieHeaderFindsTheValueAmongOthers) {
  std::string value = valueOf(tag() + "$cn=root$secret");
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

// A cookie of a form this installation made whose session the server never recorded (or
// no longer has) signs nobody on.
TEST_F(Cookie, ACookieWithoutASessionSignsNobodyOn) {
  LDAUser* user = userFor("ldapweb=" + unrecorded(tag() + "$cn=root$secret"));
  EXPECT_EQ(user->cookieState(), LDAUser::badCookie);
  EXPECT_EQ(user->normalizedDN(), "");
  EXPECT_EQ(LDAModel::password(), "");
}

// Several "ldapweb" cookies, as a browser sends them when another service of the host
// set one for a narrower path: only live sessions count.
TEST_F(Cookie, OnlyLiveSessionsCountAmongSeveralCookies) {
  const std::string admin = LDAUser::makeCookieValue("cn=root", "secret");
  const std::string admin2 = LDAUser::makeCookieValue("CN=Root", "secret");
  const std::string clerk = LDAUser::makeCookieValue("cn=clerk,o=example", "clerk-pw");
  const std::string ended = LDAUser::makeCookieValue("cn=clerk,o=example", "clerk-pw");
  userFor("ldapweb=" + ended)->endSession();
  const std::string forged = unrecorded(tag() + "$cn=clerk,o=example$clerk-pw");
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
      {"a cookie without a session first", "ldapweb=" + forged + "; ldapweb=" + admin,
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
  LDAUser::endSessionsOf("CN=Clerk, o=example");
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

// Only a cookie this installation sealed signs anybody on: one flipped bit anywhere, a
// missing tag, plain text or a cookie from before the tag was added is a bad cookie.
TEST_F(Cookie, TamperedOrUnsealedCookiesSignNobodyOn) {
  const std::string plain = tag() + "$cn=root$secret";
  const std::string value = valueOf(plain);
  std::string sealed = value;
  CGIEnvironment::decode(sealed);
  std::string oldStyle = plain;
  rc2_encrypt(oldStyle);
  std::string untagged = sealed.substr(0, sealed.size() - lda::model::kCookieTagSize);
  struct Case {
    std::string intent;
    std::string value;
  };
  std::vector<Case> cases = {
      {"plain text", "LDAP%24cn%3Dnobody%24x"},
      {"the tag left off", CGIEnvironment::encode(untagged)},
      {"encrypted without a tag, as before", CGIEnvironment::encode(oldStyle)},
      {"one block and nothing else", "%01%02%03%04%05%06%07%08"},
  };
  for (std::size_t at = 0; at < sealed.size(); ++at) {
    std::string flipped = sealed;
    flipped[at] = static_cast<char>(flipped[at] ^ (1 << (at % 8)));
    cases.push_back({"bit flipped in byte " + std::to_string(at), CGIEnvironment::encode(flipped)});
  }
  for (const Case& c : cases) {
    LDAUser* user = userFor("ldapweb=" + c.value);
    EXPECT_EQ(user->cookieState(), LDAUser::badCookie) << c.intent;
    EXPECT_EQ(user->normalizedDN(), "") << c.intent;
    EXPECT_EQ(user->userPassword(), "") << c.intent;
    EXPECT_FALSE(openCookieValue(c.value)) << c.intent;
  }
  EXPECT_EQ(userFor("ldapweb=" + value)->cookieState(), LDAUser::validCredentials);
  EXPECT_EQ(openCookieValue(value).value_or(""), plain);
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

// Without a key file the first cookie makes one; a cookie sealed with the built-in key
// then signs nobody on, and a key file that may not be used is refused outright.
TEST_F(Cookie, KeyFileIsMadeAndTheBuiltInKeyNeverSigns) {
  ASSERT_FALSE(fs::exists("../../webk/webk"));
  std::string made = LDAUser::makeCookieValue("cn=root", "secret");
  ASSERT_TRUE(fs::exists("../../webk/webk"));
  EXPECT_EQ(userFor("ldapweb=" + made)->cookieState(), LDAUser::validCredentials);

  // The same plain text sealed with the built-in key, as an installation without a key
  // file did before.
  const std::string plain = tag() + "$cn=root$secret";
  const auto builtIn = lda::model::default_web_key();
  const auto iv = lda::model::cookie_iv();
  auto encrypted = lda::model::rc2_cbc(
      true, std::string(reinterpret_cast<const char*>(builtIn.data()), builtIn.size()),
      lda::model::kCookieEffectiveKeyBits,
      std::string(reinterpret_cast<const char*>(iv.data()), iv.size()), plain);
  ASSERT_TRUE(encrypted);
  std::string forged = *encrypted + lda::model::cookie_tag(builtIn, *encrypted);
  EXPECT_EQ(userFor("ldapweb=" + CGIEnvironment::encode(forged))->cookieState(),
            LDAUser::badCookie);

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
