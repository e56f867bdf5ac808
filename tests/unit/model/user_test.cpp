// The signed-on user and the login cookie: round trips through encrypt, URL-encode,
// decode, decrypt and split; the cookie header; the key file taking over from the
// default key; and the web server's user as the last source.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/temp_dir.h"
#include "cgi_environment.h"
#include "cookie_cipher.h"
#include "model_fixture.h"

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
  // A cookie value made as the login page makes it, from any plain text.
  static std::string valueOf(const std::string& plain) { return sealCookieText(plain); }
  TempDir scratch_{"lda_cookie_"};
  fs::path root_ = scratch_.path();
  fs::path previous_;
};

TEST_F(Cookie, RoundTripAndSplit) {
  struct Case {
    const char* intent;
    std::string plain;
    const char* dn;
    const char* password;
    LDAUser::CookieState state;
  } cases[] = {
      {"ordinary", "LDAP$cn=Root, o=X$secret", "cn=Root,o=X", "secret", LDAUser::validCredentials},
      {"a password holding $", "LDAP$cn=root$pa$$word", "cn=root", "pa$$word",
       LDAUser::validCredentials},
      {"nothing after the second $", "LDAP$cn=root$", "cn=root", "", LDAUser::validCredentials},
      {"no second $", "LDAP$cn=root", "cn=root", "", LDAUser::validCredentials},
      {"blanks stripped", "LDAP$  cn=root  $  pw  ", "cn=root", "pw", LDAUser::validCredentials},
      {"wrong tag", "LDAPX$cn=root$secret", "", "", LDAUser::badCookie},
      {"lower-case tag", "ldap$cn=root$secret", "", "", LDAUser::badCookie},
      {"over-long DN refused", "LDAP$cn=" + std::string(2000, 'a') + "$secret", "", "",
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
  std::string value = valueOf("LDAP$cn=root$secret");
  // The second of three cookies, with a comma and more after its value.
  LDAUser* user = userFor("a=1; ldapweb=" + value + ",junk; b=2");
  EXPECT_EQ(user->cookieValue(), value);
  EXPECT_EQ(user->normalizedDN(), "cn=root");
  EXPECT_EQ(user->cookieState(), LDAUser::validCredentials);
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
  const std::string value = valueOf("LDAP$cn=root$secret");
  std::string sealed = value;
  CGIEnvironment::decode(sealed);
  std::string oldStyle = "LDAP$cn=root$secret";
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
  EXPECT_EQ(openCookieValue(value).value_or(""), "LDAP$cn=root$secret");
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

TEST_F(Cookie, MadeCookieAndHeader) {
  std::string value = LDAUser::makeCookieValue("cn=root", "secret");
  EXPECT_EQ(value.find("secret"), std::string::npos);
  EXPECT_EQ(LDAUser::cookieHeader(value),
            "Set-Cookie: ldapweb=" + value + "; path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(userFor("ldapweb=" + value)->userPassword(), "secret");
}

TEST_F(Cookie, KeyFileReplacesTheDefaultKey) {
  std::string withDefault = LDAUser::makeCookieValue("cn=root", "secret");
  std::ofstream("../../webk/webk") << " 0x10 0x11 0x12 0x13 0x14 0x15 0x16 0x17\n"
                                      " 0x20 0x21 0x22 0x23 0x24 0x25 0x26 0x27\n"
                                      " 0x30 0x31 0x32 0x33 0x34 0x35 0x36 0x37\n";
  ::chmod("../../webk/webk", 0600);
  EXPECT_EQ(userFor("ldapweb=" + withDefault)->cookieState(), LDAUser::badCookie);
  std::string withFile = LDAUser::makeCookieValue("cn=root", "secret");
  EXPECT_NE(withFile, withDefault);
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
