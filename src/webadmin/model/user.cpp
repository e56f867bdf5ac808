#include "user.h"

#include <ldap.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "ascii_case.h"
#include "cgi_environment.h"
#include "connection.h"
#include "cookie_cipher.h"
#include "hex.h"
#include "secret.h"
#include "server.h"
#include "web_trace.h"

namespace {

constexpr const char* kCookieName = "ldapweb";
// The console's own folder, the cookie's path when the request does not name its program.
constexpr const char* kProgramsFolder = "/ldap/cgi-bin";
constexpr std::size_t kSessionIdBytes = 16;
constexpr std::size_t kCookieSize = 2 * (kSessionIdBytes + lda::model::kSealKeySize);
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

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The two random parts of a cookie: the session id (hexadecimal, as the store takes it)
// and the session's key, wiped when it goes.
struct CookieParts {
  std::string id;
  lda::model::SealKey key{};
  ~CookieParts() { lda::model::wipe(key.data(), key.size()); }
};

// Fresh random parts for a login; two logins never make the same.
void freshParts(CookieParts& parts) {
  unsigned char id[kSessionIdBytes] = {};
  if (::getrandom(id, sizeof id, 0) != static_cast<ssize_t>(sizeof id) ||
      ::getrandom(parts.key.data(), parts.key.size(), 0) != static_cast<ssize_t>(parts.key.size()))
    LDA_THROW(LDAPAPIError2(82), "LDAUser::makeCookieValue(const IString&, const IString&)");
  parts.id = lda::lower_hex(reinterpret_cast<char*>(id), sizeof id);
}

// The parts of a cookie value of this form (lower-case hexadecimal only), else false.
bool partsOf(const std::string& value, CookieParts& parts) {
  if (value.size() != kCookieSize || !std::all_of(value.begin(), value.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      }))
    return false;
  parts.id = value.substr(0, 2 * kSessionIdBytes);
  std::string key;
  lda::decode_hex(value.substr(2 * kSessionIdBytes), key);
  std::copy(key.begin(), key.end(), parts.key.begin());
  wipeString(key);
  return true;
}

// The credentials as a session record keeps them: the DN's length in decimal, ":", the
// DN and the password, so any DN and password come back exactly.
std::string credentialText(const std::string& dn, const std::string& password) {
  return std::to_string(dn.size()) + ":" + dn + password;
}

bool splitCredentials(const std::string& text, std::string& dn, std::string& password) {
  const std::size_t colon = text.find(':');
  if (colon == 0 || colon == std::string::npos || colon > 9) return false;
  std::size_t size = 0;
  for (std::size_t i = 0; i < colon; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    size = size * 10 + static_cast<std::size_t>(text[i] - '0');
  }
  if (size > text.size() - colon - 1) return false;
  dn = text.substr(colon + 1, size);
  password = text.substr(colon + 1 + size);
  return true;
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

// Runs work over the session store keyed with the web key; a key or session file that
// cannot be used raises OSError for the function.
template <typename Work>
void withSessions(const char* function, Work work) {
  try {
    lda::model::WebKey key = lda::model::cookie_key();
    lda::model::SessionStore store(key);
    lda::model::wipe(key.data(), key.size());
    work(store);
  } catch (const lda::model::KeyMaterialError& e) {
    raiseKeyMaterialError(e, function);
  }
}

// A BER string value ("#04036c6f77"): its contents when it is one primitive element of
// short length, else the bytes as they stand.
std::string berContents(const berval& value) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(value.bv_val);
  if (value.bv_len >= 2 && bytes[1] < 0x80 && bytes[1] == value.bv_len - 2 &&
      (bytes[0] & 0x20) == 0)
    return std::string(value.bv_val + 2, value.bv_len - 2);
  return std::string(value.bv_val, value.bv_len);
}

// A value as a case-ignoring match sees it: outer blanks dropped, inner runs made one,
// ASCII letters in upper case.
std::string foldedValue(const std::string& value) {
  std::string folded;
  for (char c : value) {
    if (c == ' ' && (folded.empty() || folded.back() == ' ')) continue;
    folded += c;
  }
  if (!folded.empty() && folded.back() == ' ') folded.pop_back();
  return lda::ascii_upper(folded);
}

std::string sized(const std::string& text) { return std::to_string(text.size()) + ":" + text; }

}  // namespace

std::string sessionUserOf(const std::string& dn) {
  LDAPDN parsed = nullptr;
  if (ldap_str2dn(dn.c_str(), &parsed, LDAP_DN_FORMAT_LDAP) != LDAP_SUCCESS)
    return "?" + lda::ascii_upper(dn);
  std::string user;
  for (int i = 0; parsed != nullptr && parsed[i] != nullptr; ++i) {
    std::vector<std::string> avas;
    for (int j = 0; parsed[i][j] != nullptr; ++j) {
      const LDAPAVA& ava = *parsed[i][j];
      const std::string value = (ava.la_flags & LDAP_AVA_BINARY) != 0
                                    ? berContents(ava.la_value)
                                    : std::string(ava.la_value.bv_val, ava.la_value.bv_len);
      avas.push_back(sized(lda::ascii_lower(std::string(ava.la_attr.bv_val, ava.la_attr.bv_len))) +
                     sized(foldedValue(value)));
    }
    std::sort(avas.begin(), avas.end());
    user += std::to_string(avas.size()) + "/";
    for (const std::string& ava : avas) user += ava;
  }
  ldap_dnfree(parsed);
  return user;
}

CookieCredentials::~CookieCredentials() {
  lda::model::wipe(dn.data(), dn.size());
  lda::model::wipe(password.data(), password.size());
}

std::optional<CookieCredentials> openCookieValue(const std::string& value) {
  webtrace::Scope scope("openCookieValue(const IString&)");
  CookieParts parts;
  if (!partsOf(value, parts)) return std::nullopt;
  std::optional<std::string> text;
  lda::model::SessionName session;
  withSessions("openCookieValue(const IString&)",
               [&](auto& store) { text = store.credentials(parts.id, parts.key, now(), session); });
  if (!text) return std::nullopt;
  const std::int64_t age = now() - session.issued;
  std::optional<CookieCredentials> credentials(std::in_place);
  if (age < -kClockSlack || age >= lda::model::cookie_lifetime() ||
      !splitCredentials(*text, credentials->dn, credentials->password))
    credentials.reset();
  wipeString(*text);
  return credentials;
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
  CookieParts parts;
  if (!partsOf(value, parts)) return std::nullopt;
  std::optional<CookieCredentials> credentials = openCookieValue(value);
  if (!credentials) return std::nullopt;
  std::optional<SignOn> signOn(std::in_place);
  try {
    signOn->dn = Normalize_lcp_DN(credentials->dn);
  } catch (const LDAPAPIError2&) {
    return std::nullopt;  // a DN longer than any DN may be: refused, never cut
  }
  signOn->session.id = parts.id;
  signOn->session.user = sessionUserOf(credentials->dn);
  signOn->password = credentials->password;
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
    CookieParts parts;
    if (partsOf(value, parts)) requestSessions_.push_back(parts.id);
    std::optional<SignOn> signOn = openSignOn(value);
    if (!signOn) continue;
    signOn->value = value;
    live.push_back(std::move(*signOn));
  }
  if (!presented) return;
  // Live sessions of different users: which one the browser meant cannot be told.
  const bool oneUser = std::all_of(live.begin(), live.end(), [&](const SignOn& s) {
    return s.session.user == live.front().session.user;
  });
  if (live.empty() || !oneUser) {
    cookieState_ = badCookie;
    normalizedDN_.clear();
    password_.clear();
  } else {
    SignOn& taken = live.front();
    cookieState_ = validCredentials;
    cookieValue_ = taken.value;
    normalizedDN_ = taken.dn;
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
  Normalize_lcp_DN(dn);  // a DN longer than any DN may be is refused here, as for a bind
  CookieParts parts;
  freshParts(parts);
  const std::int64_t issued = now();
  const lda::model::SessionName session{parts.id, sessionUserOf(dn), issued,
                                        issued + lda::model::cookie_lifetime()};
  std::string text = credentialText(dn, password);
  try {
    withSessions("LDAUser::makeCookieValue(const IString&, const IString&)",
                 [&](auto& store) { store.open(session, parts.key, text); });
  } catch (...) {
    wipeString(text);
    throw;
  }
  wipeString(text);
  return parts.id +
         lda::lower_hex(reinterpret_cast<const char*>(parts.key.data()), parts.key.size());
}

std::string LDAUser::cookieHeader(const std::string& value) {
  return std::string("Set-Cookie: ") + kCookieName + "=" + value + "; path=" + cookiePath() +
         "; HttpOnly; SameSite=Strict";
}

void LDAUser::endSession() {
  webtrace::Scope scope("LDAUser::endSession()");
  if (!session_) return;
  withSessions("LDAUser::endSession()", [&](auto& store) { store.end({session_->id}); });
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
  const std::string user = sessionUserOf(dn);
  withSessions("LDAUser::endSessionsOf(const IString&)", [&](auto& store) { store.endUser(user); });
}

void LDAUser::bindRefused(const std::string& dn, const std::string& password) {
  auto& user = userSingleton();
  if (!user || user->cookieState_ != validCredentials || !user->session_) return;
  if (!lda::secrets_equal(password, user->password_)) return;
  try {
    if (sessionUserOf(dn) != user->session_->user) return;
    endSessionsOf(dn);
  } catch (const IException&) {
    // The bind's own failure is what the page reports; the sessions end at a later one.
  }
}
