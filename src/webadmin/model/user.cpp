#include "user.h"

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "cgi_environment.h"
#include "connection.h"
#include "cookie_cipher.h"
#include "hex.h"
#include "secret.h"
#include "server.h"
#include "web_trace.h"

namespace {

constexpr const char* kCookieName = "ldapweb";
constexpr std::string_view kCookieTag = "LDAP";
// The console's own folder, the cookie's path when the request does not name its program.
constexpr const char* kProgramsFolder = "/ldap/cgi-bin";
constexpr std::size_t kNonceBytes = 8;
// How far ahead of this host's clock an issue time may be (clocks of one host agree; this
// only covers a clock set back a little).
constexpr std::int64_t kClockSlack = 60;

std::unique_ptr<LDAUser>& userSingleton() {
  static std::unique_ptr<LDAUser> user;
  return user;
}

std::string strip(const std::string& text) {
  const char* blanks = " \t\r\n";
  std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  std::size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

void wipeString(std::string& text) {
  lda::model::wipe(text.data(), text.size());
  text.clear();
}

[[noreturn]] void raiseKeyMaterialError(const lda::model::KeyMaterialError& e,
                                        const char* function) {
  OSError error(static_cast<unsigned long>(e.error_code()), LDA_LOCATION(function), function);
  error.addText(e.what());
  throw error;
}

// The cookie key and IV, wiped when they go; a key file that may not be used or made
// raises OSError for the function.
struct CookieKeys {
  lda::model::WebKey key{};
  lda::model::CookieIv iv{};
  explicit CookieKeys(const char* function) {
    try {
      key = lda::model::cookie_key();
      iv = lda::model::cookie_iv();
    } catch (const lda::model::KeyMaterialError& e) {
      raiseKeyMaterialError(e, function);
    }
  }
  ~CookieKeys() { lda::model::wipe(key.data(), key.size()); }
  CookieKeys(const CookieKeys&) = delete;
  CookieKeys& operator=(const CookieKeys&) = delete;
};

// Returns whether the cipher ran; on failure text is left as it was.
bool runCookieCipher(std::string& text, bool encrypt, const CookieKeys& keys) {
  std::string keyText(reinterpret_cast<const char*>(keys.key.data()), keys.key.size());
  auto result = lda::model::rc2_cbc(
      encrypt, keyText, lda::model::kCookieEffectiveKeyBits,
      std::string(reinterpret_cast<const char*>(keys.iv.data()), keys.iv.size()), text);
  wipeString(keyText);
  if (!result) return false;
  wipeString(text);
  text = std::move(*result);
  wipeString(*result);
  return true;
}

bool runCookieCipher(std::string& text, bool encrypt, const char* function) {
  const CookieKeys keys(function);
  return runCookieCipher(text, encrypt, keys);
}

unsigned long currentGeneration(const char* function) {
  try {
    return lda::model::sign_off_generation();
  } catch (const lda::model::KeyMaterialError& e) {
    raiseKeyMaterialError(e, function);
  }
}

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// A fresh random part for a cookie: 16 hexadecimal digits; two logins never make the same.
std::string freshNonce() {
  unsigned char nonce[kNonceBytes] = {};
  if (::getrandom(nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce))
    LDA_THROW(LDAPAPIError2(82), "LDAUser::makeCookieValue(const IString&, const IString&)");
  return lda::lower_hex(reinterpret_cast<char*>(nonce), kNonceBytes);
}

std::optional<std::int64_t> decimalField(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The issue time and random part of a cookie's tag when it is one this installation
// issued, in the current sign-off generation and within the cookie lifetime; the bare
// "LDAP" of older cookies is not.
struct CookieTag {
  std::int64_t issued = 0;
  std::string nonce;
};

std::optional<CookieTag> currentTag(std::string_view tag) {
  std::string_view fields[4];
  std::size_t count = 0;
  for (bool more = true; more; ++count) {
    if (count == 4) return std::nullopt;
    const std::size_t slash = tag.find('/');
    fields[count] = tag.substr(0, slash);
    more = slash != std::string_view::npos;
    if (more) tag.remove_prefix(slash + 1);
  }
  if (count != 4 || fields[0] != kCookieTag || fields[3].size() != 2 * kNonceBytes)
    return std::nullopt;
  for (char c : fields[3])
    if (lda::hex_digit_value(c) < 0) return std::nullopt;
  const auto generation = decimalField(fields[1]);
  const auto issued = decimalField(fields[2]);
  if (!generation || !issued) return std::nullopt;
  if (static_cast<unsigned long>(*generation) != currentGeneration("LDAUser::setCookieValue"))
    return std::nullopt;
  const std::int64_t age = now() - *issued;
  if (age < -kClockSlack || age >= lda::model::cookie_lifetime()) return std::nullopt;
  return CookieTag{*issued, std::string(fields[3])};
}

// The folder of the program the request came through (SCRIPT_NAME), which is the
// console's own: the browser sends the cookie there and nowhere else on the host. A
// name that is not a plain path gives the console's usual folder.
std::string cookiePath() {
  const std::string script = CGIEnvironment::variable("SCRIPT_NAME");
  const std::size_t slash = script.rfind('/');
  if (script.empty() || script[0] != '/' || slash == 0 || slash == std::string::npos)
    return kProgramsFolder;
  for (char c : script)
    if (!std::isalnum(static_cast<unsigned char>(c)) &&
        std::string_view("/._~-").find(c) == std::string_view::npos)
      return kProgramsFolder;
  if (script.find("/../") != std::string::npos || script.find("/./") != std::string::npos)
    return kProgramsFolder;
  return script.substr(0, slash);
}

// The values of every cookie named exactly kCookieName in an HTTP_COOKIE list ("a=1;
// b=2"), in the order the browser sent them (the most specific path first), each cut at a
// comma; empty values are left out.
std::vector<std::string> namedCookies(const std::string& cookies) {
  std::vector<std::string> values;
  std::size_t at = 0;
  while (at < cookies.size()) {
    std::size_t end = cookies.find(';', at);
    if (end == std::string::npos) end = cookies.size();
    std::string pair = strip(cookies.substr(at, end - at));
    std::size_t equals = pair.find('=');
    if (equals != std::string::npos && strip(pair.substr(0, equals)) == kCookieName) {
      std::string value = strip(pair.substr(equals + 1));
      value.erase(std::min(value.find(','), value.size()));
      if (!value.empty()) values.push_back(std::move(value));
    }
    at = end + 1;
  }
  return values;
}

// Runs work over the session store keyed with the cookie key; a key or session file that
// cannot be used raises OSError for the function.
template <typename Work>
void withSessions(const char* function, Work work) {
  const CookieKeys keys(function);
  try {
    lda::model::SessionStore store(keys.key);
    work(store);
  } catch (const lda::model::KeyMaterialError& e) {
    raiseKeyMaterialError(e, function);
  }
}

}  // namespace

void rc2_encrypt(std::string& text) {
  webtrace::Scope scope("rc2_encrypt(IString&)");
  runCookieCipher(text, true, "rc2_encrypt(IString&)");
}

void rc2_decrypt(std::string& text) {
  webtrace::Scope scope("rc2_decrypt(IString&)");
  runCookieCipher(text, false, "rc2_decrypt(IString&)");
}

std::string sealCookieText(const std::string& plain) {
  webtrace::Scope scope("sealCookieText(const IString&)");
  std::string text = plain;
  const CookieKeys keys("sealCookieText(const IString&)");
  // A cipher that fails must not leave the password in the clear for the browser.
  if (!runCookieCipher(text, true, keys)) {
    wipeString(text);
    LDA_THROW(LDAPAPIError2(82), "sealCookieText(const IString&)");
  }
  text += lda::model::cookie_tag(keys.key, text);
  return CGIEnvironment::encode(text);
}

std::optional<std::string> openCookieValue(const std::string& value) {
  webtrace::Scope scope("openCookieValue(const IString&)");
  std::string sealed = value;
  CGIEnvironment::decode(sealed);
  // At least one cipher block before the tag.
  if (sealed.size() < lda::model::kCookieTagSize + 8) return std::nullopt;
  const std::size_t tagAt = sealed.size() - lda::model::kCookieTagSize;
  const std::string_view encrypted(sealed.data(), tagAt);
  const CookieKeys keys("openCookieValue(const IString&)");
  if (!lda::model::cookie_tag_matches(keys.key, encrypted,
                                      std::string_view(sealed).substr(tagAt))) {
    return std::nullopt;
  }
  sealed.resize(tagAt);
  if (!runCookieCipher(sealed, false, keys)) return std::nullopt;
  return sealed;
}

LDAUser* LDAUser::theUser() {
  auto& user = userSingleton();
  if (!user) {
    auto made = std::make_unique<LDAUser>("", "", "");
    made->parseHTTPCookie();
    user = std::move(made);
  }
  return user.get();
}

void LDAUser::resetForTesting() {
  userSingleton().reset();
  LDAModel::resetForTesting();
}

LDAUser::LDAUser(const std::string& dn, const std::string& password, const std::string& cookie) {
  webtrace::Scope scope("LDAUser::LDAUser(const IString&, const IString&, const IString&)");
  if (!dn.empty()) setUserDN(dn);
  if (!password.empty()) password_ = password;
  if (!cookie.empty()) setCookieValue(cookie);
}

LDAUser::~LDAUser() {
  lda::model::wipe(password_.data(), password_.size());
  lda::model::wipe(cookieValue_.data(), cookieValue_.size());
}

void LDAUser::setUserDN(const std::string& dn) {
  webtrace::Scope scope("LDAUser::setUserDN(const IString&)");
  normalizedDN_ = Normalize_lcp_DN(dn);
}

void LDAUser::setCookieValue(const std::string& value) {
  webtrace::Scope scope("LDAUser::setCookieValue(const IString&)");
  takeCookies({value});
}

std::optional<LDAUser::SignOn> LDAUser::openSignOn(const std::string& value) {
  std::optional<std::string> opened = openCookieValue(value);
  std::string plain = opened ? std::move(*opened) : std::string();
  if (opened) wipeString(*opened);

  std::size_t first = plain.find('$');
  std::size_t second = first == std::string::npos ? std::string::npos : plain.find('$', first + 1);
  const std::optional<CookieTag> tag = currentTag(std::string_view(plain).substr(0, first));
  std::optional<SignOn> signOn;
  if (tag && first != std::string::npos) {
    signOn.emplace();
    const std::string dn = plain.substr(
        first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (second != std::string::npos) signOn->password = strip(plain.substr(second + 1));
    try {
      signOn->session = {tag->nonce, Normalize_lcp_DN(strip(dn)),
                         tag->issued + lda::model::cookie_lifetime()};
    } catch (const LDAPAPIError2&) {
      signOn.reset();  // a DN longer than any DN may be: refused, never cut
    }
  }
  wipeString(plain);
  return signOn;
}

void LDAUser::takeCookies(const std::vector<std::string>& values) {
  webtrace::Scope scope("LDAUser::takeCookies(const std::vector<IString>&)");
  cookieValue_ = values.empty() ? std::string() : values.front();
  std::vector<SignOn> live;
  bool presented = false;
  for (const std::string& value : values) {
    if (value.empty() || value == "0") continue;
    presented = true;
    std::optional<SignOn> signOn = openSignOn(value);
    if (!signOn) continue;
    requestSessions_.push_back(signOn->session);
    bool isLive = false;
    withSessions("LDAUser::setCookieValue(const IString&)",
                 [&](auto& store) { isLive = store.isLive(signOn->session, now()); });
    if (!isLive) {
      wipeString(signOn->password);
      continue;
    }
    signOn->value = value;
    live.push_back(std::move(*signOn));
  }
  if (!presented) return;
  // Live sessions of different users: which one the browser meant cannot be told.
  const bool oneUser = std::all_of(live.begin(), live.end(), [&](const SignOn& s) {
    return upper_case(s.session.dn) == upper_case(live.front().session.dn);
  });
  if (live.empty() || !oneUser) {
    cookieState_ = badCookie;
    normalizedDN_.clear();
    password_.clear();
  } else {
    SignOn& taken = live.front();
    cookieState_ = validCredentials;
    cookieValue_ = taken.value;
    normalizedDN_ = taken.session.dn;
    password_ = taken.password;
    session_ = taken.session;
  }
  for (SignOn& s : live) wipeString(s.password);
  _user = normalizedDN_;
  _passwd = password_;
}

void LDAUser::parseBundleCookie() {
  // The single-sign-on credential library does not exist on this platform: this source
  // never answers.
  webtrace::Scope scope("LDAUser::parseBundleCookie()");
}

void LDAUser::parseHTTPCookie() {
  webtrace::Scope scope("LDAUser::parseHTTPCookie()");
  parseBundleCookie();
  if (bundleFlag_ == 1) return;

  const std::vector<std::string> values = namedCookies(CGIEnvironment::variable("HTTP_COOKIE"));
  if (!values.empty()) {
    takeCookies(values);
    return;
  }

  std::string dn = strip(CGIEnvironment::variable("REMOTE_USER"));
  std::string password = strip(CGIEnvironment::variable("HTTP_PW"));
  try {
    setUserDN(dn);
    LDAModel::setUser(dn);
  } catch (const LDAPAPIError2&) {
    // A user name longer than any DN may be: nobody is signed on.
    normalizedDN_.clear();
    _user.clear();
    password.clear();
  }
  password_ = password;
  _passwd = password;
}

bool LDAUser::hasAdminAuthority(const std::string& dn, const std::string& password) const {
  webtrace::Scope scope("LDAUser::hasAdminAuthority(const IString&, const IString&)");
  bool sameDN = upper_case(Normalize_lcp_DN(dn)) == upper_case(getAdminDN());
  bool samePassword = lda::secrets_equal(password, administratorPassword());
  return sameDN && samePassword;
}

bool LDAUser::hasAdminAuthority() const {
  webtrace::Scope scope("LDAUser::hasAdminAuthority()");
  bool sameDN = upper_case(normalizedDN_) == upper_case(getAdminDN());
  bool samePassword = lda::secrets_equal(password_, administratorPassword());
  return sameDN && samePassword;
}

bool LDAUser::exists() {
  webtrace::Scope scope("LDAUser::exists()");
  if (hasAdminAuthority()) return true;
  LDAServer* server = LDAServer::theServer();
  if (!server->isRunning()) return false;
  LDAConnectionToLDAP probe("localhost", server->getPortNumber(), normalizedDN_, password_);
  return true;
}

std::string LDAUser::getAdminDN() { return administratorDN(); }

std::string LDAUser::getAdminPW() { return administratorPassword(); }

void LDAUser::setAuthtime() { authTime_ = static_cast<std::int64_t>(std::time(nullptr)); }

void LDAUser::setLastAccess() { lastAccess_ = static_cast<std::int64_t>(std::time(nullptr)); }

std::int64_t LDAUser::getAuthAge() const {
  return static_cast<std::int64_t>(std::time(nullptr)) - authTime_;
}

std::string LDAUser::makeCookieValue(const std::string& dn, const std::string& password) {
  webtrace::Scope scope("LDAUser::makeCookieValue(const IString&, const IString&)");
  const std::int64_t issued = now();
  const std::string nonce = freshNonce();
  const lda::model::SessionName session{nonce, Normalize_lcp_DN(strip(dn)),
                                        issued + lda::model::cookie_lifetime()};
  std::string text = std::string(kCookieTag) + "/" +
                     std::to_string(currentGeneration("LDAUser::makeCookieValue")) + "/" +
                     std::to_string(issued) + "/" + nonce + "$" + dn + "$" + password;
  std::string value = sealCookieText(text);
  wipeString(text);
  withSessions("LDAUser::makeCookieValue(const IString&, const IString&)",
               [&](auto& store) { store.open(session); });
  return value;
}

std::string LDAUser::cookieHeader(const std::string& value) {
  return std::string("Set-Cookie: ") + kCookieName + "=" + value + "; path=" + cookiePath() +
         "; HttpOnly; SameSite=Strict";
}

void LDAUser::endSession() {
  webtrace::Scope scope("LDAUser::endSession()");
  if (!session_) return;
  withSessions("LDAUser::endSession()", [&](auto& store) { store.end({*session_}); });
  session_.reset();
}

void LDAUser::endRequestSessions() {
  webtrace::Scope scope("LDAUser::endRequestSessions()");
  if (requestSessions_.empty()) {
    session_.reset();
    return;
  }
  withSessions("LDAUser::endRequestSessions()", [&](auto& store) { store.end(requestSessions_); });
  requestSessions_.clear();
  session_.reset();
}

void LDAUser::endSessionsOf(const std::string& dn) {
  webtrace::Scope scope("LDAUser::endSessionsOf(const IString&)");
  const std::string normalized = Normalize_lcp_DN(strip(dn));
  withSessions("LDAUser::endSessionsOf(const IString&)",
               [&](auto& store) { store.endUser(normalized); });
}

void LDAUser::bindRefused(const std::string& dn, const std::string& password) {
  auto& user = userSingleton();
  if (!user || user->cookieState_ != validCredentials || !user->session_) return;
  if (!lda::secrets_equal(password, user->password_)) return;
  try {
    if (upper_case(Normalize_lcp_DN(strip(dn))) != upper_case(user->normalizedDN_)) return;
    endSessionsOf(user->normalizedDN_);
  } catch (const IException&) {
    // The bind's own failure is what the page reports; the sessions end at a later one.
  }
}
