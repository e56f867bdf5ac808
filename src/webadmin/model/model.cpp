/*
 * Turns return codes into exceptions with catalogue text, and holds the credentials that decide
 * whether the signed-on user is the administrator. A library or LDAP code is looked up in a table,
 * and the message number found selects the text and becomes the error id; OSError and WSAError
 * keep the raw code as their id instead. Administrator calls pass through apiError, which puts the
 * name of an unusable home file before the text and throws. The administrator's DN and password
 * are fetched on first need and then shared by the whole process, as are the signed-on user's. The
 * DN helpers and the host wrapper report their failures through the same exception tree.
 */
#include "model.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>
#include <utility>
#include <vector>

#include "confkit.h"
#include "cookie_cipher.h"
#include "dirclient_codes.h"
#include "home.h"
#include "message_text.h"
#include "secret.h"
#include "secure_file.h"
#include "srvadmin.h"
#include "web_trace.h"

namespace {

constexpr const char* kModelCatalogue = "ldam.cat";
constexpr const char* kConfkitCatalogue = "ldapadm.cat";
constexpr const char* kNetworkCatalogue = "ldawsa.cat";

std::string modelText(
    unsigned long message, const LDAPError::Substitution& s1 = {},
    const LDAPError::Substitution& s2 = {}, const LDAPError::Substitution& s3 = {},
    const LDAPError::Substitution& s4 = {}, const LDAPError::Substitution& s5 = {},
    const LDAPError::Substitution& s6 = {}, const LDAPError::Substitution& s7 = {},
    const LDAPError::Substitution& s8 = {}, const LDAPError::Substitution& s9 = {}) {
  return HTMLMessageText(static_cast<unsigned>(message), kModelCatalogue, s1, s2, s3, s4, s5, s6,
                         s7, s8, s9);
}

// LDAPAPIError's table: codes -1 to 93 in order, message 47 unless listed, without the
// codes 85, 86, 87, 90 and 91; then zero rows to 100 (never the first match, since code 0
// has its own row before them).
struct CodeRow {
  int code;
  int message;
};

const std::vector<CodeRow>& apiErrorMap() {
  // The lambda runs once, on the first call; later calls scan the finished table.
  static const std::vector<CodeRow> rows = [] {
    const std::pair<int, int> special[] = {
        {1, 20},  {11, 40}, {13, 5},  {22, 13}, {25, 42}, {26, 38}, {29, 25}, {30, 18}, {31, 39},
        {58, 28}, {59, 39}, {61, 48}, {63, 6},  {66, 5},  {69, 31}, {70, 32}, {71, 52}, {72, 53},
        {73, 10}, {74, 2},  {75, 4},  {76, 27}, {77, 14}, {78, 42}, {79, 37}, {80, 36}, {81, 49},
        {82, 44}, {83, 12}, {84, 8},  {88, 3},  {89, 35}, {92, 51}, {93, 55}};
    std::vector<CodeRow> table;
    for (int code = -1; code <= 93; ++code) {
      // A skipped code has no row, so messageFor falls through to its own default, which is 47 as
      // well.
      if (code == 85 || code == 86 || code == 87 || code == 90 || code == 91) continue;
      int message = 47;
      for (const auto& [c, m] : special)
        if (c == code) message = m;
      table.push_back({code, message});
    }
    // Codes -1 to 93 less the five skipped make 90 rows, so this adds ten zero rows.
    table.resize(100, CodeRow{0, 0});
    return table;
  }();
  return rows;
}

// LDAPAPIError2's table, ended by code -1.
constexpr CodeRow kLdapErrorMap[] = {
    {1, 88},   {2, 92},   {3, 100},  {4, 97},  {5, 65},   {6, 66},   {7, 98},   {8, 99},   {9, 91},
    {10, 93},  {11, 58},  {12, 104}, {16, 83}, {17, 105}, {18, 72},  {19, 67},  {20, 102}, {21, 76},
    {32, 84},  {33, 61},  {34, 75},  {35, 77}, {36, 60},  {48, 71},  {49, 74},  {50, 73},  {51, 64},
    {52, 103}, {53, 106}, {54, 79},  {64, 80}, {65, 87},  {66, 85},  {67, 86},  {68, 62},  {69, 82},
    {70, 94},  {71, 59},  {80, 89},  {81, 96}, {82, 78},  {83, 69},  {84, 68},  {85, 101}, {86, 63},
    {87, 70},  {88, 111}, {89, 90},  {90, 81}, {96, 110}, {97, 109}, {98, 107}, {99, 108}, {-1, 0}};

// WSAError's table, ended by a zero row.
constexpr CodeRow kNetworkErrorMap[] = {{10014, 1}, {10036, 2}, {10022, 3}, {10050, 4},
                                        {10093, 5}, {10091, 6}, {10092, 7}, {0, 0}};

// The local stream keeps the hex and upper-case settings from leaking into other output. 10014
// gives "271E".
std::string hexUpper(unsigned long value) {
  std::ostringstream out;
  out << std::hex << std::uppercase << value;
  return out.str();
}

// The detail values that CFGAPIError reads from a handle, in the order it reads them.
std::string text_or_empty(const char* text) { return text == nullptr ? std::string() : text; }

std::string removeFormatSuffixes(std::string text) {
  // The search starts again from the front after each erase, so a suffix formed by joining the two
  // sides is removed too: "$$ss" becomes "$s" and then empty text.
  for (const char* suffix : {"$s", "$d"}) {
    std::size_t at;
    while ((at = text.find(suffix)) != std::string::npos) text.erase(at, 2);
  }
  return text;
}

// A file of the home that this program cannot use (as after a task run as another user)
// is the likeliest cause of a failure: its name and the system's reason go first.
void nameUnusableFile(IException& error) {
  // An empty name means that no unusable file was found, and the error keeps its text as it is.
  if (std::string unusable = lda::unusable_home_file(lda::installation_home()); !unusable.empty())
    error.addText(std::move(unusable));
}

}  // namespace

// ---- exceptions ------------------------------------------------------------------

LDAException::LDAException(unsigned long errorId, std::string text)
    : IException(std::move(text), errorId, recoverable) {}

LDAPError::LDAPError(unsigned long message, const Substitution& s1, const Substitution& s2,
                     const Substitution& s3, const Substitution& s4, const Substitution& s5,
                     const Substitution& s6, const Substitution& s7, const Substitution& s8,
                     const Substitution& s9)
    : LDAException(message, modelText(message, s1, s2, s3, s4, s5, s6, s7, s8, s9)) {}

// The id stays 0 and the text empty until setText supplies both.
LDAPError::LDAPError() : LDAException(0) {}

LDAPError::LDAPError(unsigned long errorId, std::string text)
    : LDAException(errorId, std::move(text)) {}

LDAPError& LDAPError::setText(unsigned long message, const Substitution& s1, const Substitution& s2,
                              const Substitution& s3, const Substitution& s4,
                              const Substitution& s5, const Substitution& s6,
                              const Substitution& s7, const Substitution& s8,
                              const Substitution& s9) {
  // The id is replaced but the text is added, so a second call does not discard what the first one
  // wrote. Returning the object lets a caller build and throw it in one expression.
  setErrorId(message);
  addText(modelText(message, s1, s2, s3, s4, s5, s6, s7, s8, s9));
  return *this;
}

// The first matching row wins. Code 11 gives 40; code 85, which has no row, and code 200, which is
// beyond the table, both reach the final 47.
unsigned long LDAPAPIError::messageFor(int rc) {
  for (const auto& row : apiErrorMap())
    if (row.code == rc) return static_cast<unsigned long>(row.message);
  return 47;
}

// The code picks the message and callName only fills %1. With rc 26 and a name, message 38 shows
// the name; with rc 5 and a null name, message 47 shows "5".
LDAPAPIError::LDAPAPIError(int rc, const char* callName, const Substitution& s2,
                           const Substitution& s3, const Substitution& s4, const Substitution& s5,
                           const Substitution& s6, const Substitution& s7, const Substitution& s8,
                           const Substitution& s9)
    : LDAPError(messageFor(rc), callName != nullptr ? std::string(callName) : std::to_string(rc),
                s2, s3, s4, s5, s6, s7, s8, s9),
      rc_(rc) {}

std::optional<unsigned long> LDAPAPIError2::messageFor(int rc) {
  for (const auto& row : kLdapErrorMap) {
    // The end row is tested before the match, so a caller asking for code -1 gets nullopt and not
    // the end row's message 0.
    if (row.code == -1) break;
    if (row.code == rc) return static_cast<unsigned long>(row.message);
  }
  return std::nullopt;
}

// Number and text come from one lookup, so the error id always belongs to the message shown. Code
// 32 gives message 84 with "32" as %1. Code 14 is not in the table, so it gives message 95 with
// the client library's own description as %2.
std::pair<unsigned long, std::string> LDAPAPIError2::messageText(int rc) {
  if (auto message = LDAPAPIError2::messageFor(rc))
    return {*message, modelText(*message, std::to_string(rc))};
  // The description may be null or empty; both are replaced by a fixed phrase so that %2 is never
  // blank.
  const char* clientText = dirclient_err2string(rc);
  return {95, modelText(95, std::to_string(rc),
                        clientText != nullptr && *clientText != '\0'
                            ? std::string(clientText)
                            : std::string("NULL returned from ldap_err2string"))};
}

LDAPAPIError2::LDAPAPIError2(int rc) : LDAPAPIError2(rc, messageText(rc)) {}

// Subclasses enter here when they have chosen a text of their own, while rc_ still records the
// LDAP result code.
LDAPAPIError2::LDAPAPIError2(int rc, std::pair<unsigned long, std::string> message)
    : LDAPError(message.first, std::move(message.second)), rc_(rc) {}

// ---- CFGAPIError -----------------------------------------------------------------

struct CFGAPIError::Details {
  std::string attribute;
  int minimum = 0;
  int maximum = 0;
  int line = 0;
  int extended = 0;
  std::string text;  // the text that replaces LDAPAPIError2's, when one does
};

namespace {

// confkit's extended codes: the message of "ldapadm.cat" and the detail types that fill
// %1, %2, %3.
struct ExtendedRow {
  int code;
  unsigned message;
  // Unused places are null. Row 1010 therefore asks for no value, and row 1035 fills %1 and %2
  // only.
  const char* types[3];
};

// Rows must be found by code, not by a fixed offset: 1028 maps to 8097, but 1029 goes back to
// 8095, and several codes share a message.
constexpr ExtendedRow kExtendedRows[] = {
    {1000, 8069, {}},
    {1001, 8070, {"filename"}},
    {1002, 8071, {"filename"}},
    {1003, 8072, {"filename"}},
    {1004, 8073, {"filename"}},
    {1005, 8074, {"value", "attribute"}},
    {1006, 8075, {"attribute"}},
    {1007, 8076, {"attribute", "objectclass"}},
    {1008, 8077, {"attribute"}},
    {1009, 8078, {"attribute"}},
    {1010, 8079, {}},
    {1011, 8080, {"dn"}},
    {1012, 8081, {"dn"}},
    {1013, 8082, {"dn"}},
    {1014, 8083, {"dn"}},
    {1015, 8084, {"attribute", "min", "max"}},
    {1016, 8085, {"value"}},
    {1017, 8086, {"value", "setofvalues"}},
    {1018, 8087, {"attribute", "min", "max"}},
    {1019, 8088, {"value", "bitmask"}},
    {1020, 8089, {"value"}},
    {1021, 8090, {"value"}},
    {1022, 8091, {"value"}},
    {1023, 8092, {"value", "setofvalues"}},
    {1024, 8093, {"value"}},
    {1025, 8094, {"value"}},
    {1026, 8095, {"value"}},
    {1027, 8096, {"value"}},
    {1028, 8097, {"value"}},
    {1029, 8095, {"value"}},
    {1030, 8096, {"value"}},
    {1031, 8097, {"value"}},
    {1032, 8098, {"value"}},
    {1033, 8096, {"value"}},
    {1034, 8099, {"library"}},
    {1035, 8100, {"function", "library"}},
};

}  // namespace

// Each name used in kExtendedRows must have a branch here. The values are read from the handle at
// the time of the call, so the handle must still hold the details of the failed operation.
std::string CFGAPIError::getTypeValue(_CFG* handle, const std::string& type) {
  if (type.empty()) return {};
  if (type == "line#") return std::to_string(cfg_get_file_line(handle));
  // text_or_empty matters for each text getter, because building a std::string from a null pointer
  // is undefined.
  if (type == "filename") return text_or_empty(cfg_get_file_name(handle));
  if (type == "value") return text_or_empty(cfg_get_value(handle));
  if (type == "attribute") return text_or_empty(cfg_get_attribute(handle));
  if (type == "objectclass") return "<Root>";
  if (type == "min") return std::to_string(cfg_get_minimum(handle));
  if (type == "max") return std::to_string(cfg_get_maximum(handle));
  if (type == "setofvalues") {
    std::string out = "{";
    // The list ends with a null pointer. Values "a" and "b" give "{a, b}"; a null list gives "{}".
    if (const char* const* values = cfg_get_enum(handle)) {
      for (std::size_t i = 0; values[i] != nullptr; ++i) {
        if (i > 0) out += ", ";
        out += values[i];
      }
    }
    return out + "}";
  }
  if (type == "bitmask") {
    unsigned int mask = cfg_get_bitmask(handle);
    std::string bits;
    // Bits are taken from the low end and put in front, so 6 gives "0", "10", then "110". The loop
    // tests at its end so that a mask of 0 still gives "0".
    do {
      bits.insert(bits.begin(), (mask & 1u) ? '1' : '0');
      mask >>= 1;
    } while (mask != 0);
    return bits;
  }
  if (type == "library") return "???library???";
  if (type == "function") return "???function???";
  if (type == "dn") {
    // The refused value is preferred as the DN; the entry's name stands in when the handle has no
    // value.
    std::string value = text_or_empty(cfg_get_value(handle));
    return value.empty() ? text_or_empty(cfg_get_entry(handle)) : value;
  }
  // A type without a branch is reported on the error stream, and its name stays visible in the
  // message. Building an exception must not fail over a missing detail.
  std::cerr << "\nUnknown type requested in getTypeValue, type_sub( " << type << ")\n";
  return "???" + type + "???";
}

namespace {

// An empty string still becomes a present substitution, which differs from the nullopt left in
// places the row does not use.
CFGAPIError::Substitution optionalText(const std::string& text) { return text; }

}  // namespace

// The handle is read completely into Details before the base class is built, because the base
// needs the finished text. Leaving d.text empty means that the text for rc is kept.
CFGAPIError::CFGAPIError(_CFG* handle, int rc)
    : CFGAPIError(handle, rc, [&] {
        Details d;
        d.attribute = text_or_empty(cfg_get_attribute(handle));
        d.minimum = cfg_get_minimum(handle);
        d.maximum = cfg_get_maximum(handle);
        d.line = cfg_get_file_line(handle);
        d.extended = cfg_get_exterror(handle);
        // Codes below 1000 have no row in kExtendedRows, so the LDAP result's own text is used.
        if (d.extended < 1000) return d;
        if (d.line != 0) {
          d.text =
              removeFormatSuffixes(HTMLMessageText(8101, kConfkitCatalogue, std::to_string(d.line),
                                                   text_or_empty(cfg_get_file_name(handle))));
          return d;
        }
        for (const auto& row : kExtendedRows) {
          if (row.code != d.extended) continue;
          // All three start as nullopt, and only the places named by the row are filled.
          Substitution values[3];
          for (int i = 0; i < 3; ++i)
            if (row.types[i] != nullptr)
              values[i] = optionalText(getTypeValue(handle, row.types[i]));
          d.text = removeFormatSuffixes(
              HTMLMessageText(row.message, kConfkitCatalogue, values[0], values[1], values[2]));
          return d;
        }
        // An unknown code is only logged; the exception is still built, with the LDAP result's
        // text.
        std::cerr << "\nUnknown cfg extended error( " << d.extended
                  << ") encountered during CFGAPIError construction\n";
        return d;
      }()) {}

CFGAPIError::CFGAPIError(_CFG* /*handle*/, int rc, const Details& details)
    : LDAPAPIError2(rc,
                    [&] {
                      // The error id stays LDAPAPIError2's; only the text may change.
                      auto message = messageText(rc);
                      // A CFGAPIError for rc 32 keeps the id 84 even when the text comes from
                      // "ldapadm.cat", so the id alone does not identify the text.
                      if (!details.text.empty()) message.second = details.text;
                      return message;
                    }()),
      attribute_(details.attribute),
      line_(details.line),
      minimum_(details.minimum),
      maximum_(details.maximum),
      extended_(details.extended) {
  // A value the configuration refused is the request's fault, never a file's.
  const bool valueRefused = extended_ >= CFG_INVALID_VALUE && extended_ <= CFG_INVALID_PATH;
  // This has to wait for the constructor body, when the base already holds the text that the file
  // name is added to. Both ends of the refused range count as refused.
  if (!valueRefused) nameUnusableFile(*this);
}

// The order of the arguments is the order of %1, %2 and %3 in message 23.
LDAPFSTooSmall::LDAPFSTooSmall(const std::string& drive, const std::string& requiredMB,
                               const std::string& freeMB)
    : LDAPError(23, drive, requiredMB, freeMB) {}

LDAPSuffixExists::LDAPSuffixExists() : LDAPError(46) {}

DebugModelException::DebugModelException(const std::string& operation) : LDAPError(11, operation) {}

// ---- OSError and WSAError --------------------------------------------------------

std::string OSError::systemDescription(unsigned long code) {
  char buffer[256];
  // This form of strerror_r returns the text and may leave the buffer unused, so only the returned
  // pointer is read.
  const char* text = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
  // The system answers an unknown number with "Unknown error" and the number. Comparing those 13
  // characters catches any such number and brings in the catalogue's message instead.
  if (text == nullptr || std::strncmp(text, "Unknown error", 13) == 0)
    return HTMLMessageText(12, "libhtml.cat");
  return text;
}

std::string OSError::Description(unsigned long code) const { return systemDescription(code); }

namespace {
// With code 2 and function "open", the result is message 17, then "2 (0x2)", message 41, "open"
// and the description in quotes. A null function leaves out message 41 and the name.
std::string osErrorText(unsigned long code, const char* function, const std::string& description) {
  std::string text = modelText(17);
  text += std::to_string(code) + " (0x" + hexUpper(code) + ")";
  if (function != nullptr) text += modelText(41) + function;
  // Plain quotes: every page that shows the text escapes it for HTML itself.
  text += ": \"" + description + "\"";
  return text;
}
}  // namespace

OSError::OSError(unsigned long code, IExceptionLocation where, const char* function)
    : OSError(code, std::move(where), function, systemDescription(code)) {}

// The description arrives as an argument because a virtual call made during construction would not
// reach a subclass's Description.
OSError::OSError(unsigned long code, IExceptionLocation where, const char* function,
                 const std::string& description)
    : LDAException(code, osErrorText(code, function, description)), code_(code) {
  addLocation(std::move(where));
  // For the same reason name() gives "OSError" here, even while a WSAError is being built.
  webtrace::write(std::string(name()) + ": " + text());
}

std::optional<unsigned long> WSAError::messageFor(unsigned long code) {
  for (const auto& row : kNetworkErrorMap) {
    // The end row is tested first, so code 0 gives nullopt and not the end row's message 0.
    if (row.code == 0) break;
    if (static_cast<unsigned long>(row.code) == code) return row.message;
  }
  return std::nullopt;
}

// Being static, this can run before the object exists, which the constructor below needs. Code
// 10014 takes message 1 of "ldawsa.cat"; an errno value outside the table takes the system's text.
std::string WSAError::describe(unsigned long code) {
  if (auto message = messageFor(code))
    return HTMLMessageText(static_cast<unsigned>(*message), kNetworkCatalogue);
  return systemDescription(code);
}

std::string WSAError::Description(unsigned long code) const { return describe(code); }

WSAError::WSAError(unsigned long code, IExceptionLocation where, const char* function)
    : OSError(code, std::move(where), function, describe(code)) {}

// ---- LDAModel --------------------------------------------------------------------

std::string LDAModel::_user;
// Both credentials are static: every model object sees the same signed-on user, and a change
// affects all of them at once.
std::string LDAModel::_passwd;

namespace {
// The flags are separate from the strings so that an empty DN or password, once fetched, is not
// mistaken for one still to be fetched.
struct AdministratorCache {
  bool dnFetched = false;
  bool passwordFetched = false;
  std::string dn;
  std::string password;
};
AdministratorCache& administratorCache() {
  static AdministratorCache cache;
  return cache;
}
}  // namespace

void LDAModel::setUser(const std::string& dn) {
  webtrace::Scope scope("LDAModel::setUser(const IString&)");
  // A DN that cannot be normalised throws before the assignment, so the previous user stays in
  // place.
  _user = Normalize_lcp_DN(dn);
}

void LDAModel::switchID(const char* identity) {
  // A null identity is traced as empty text, since it cannot be joined to a string.
  webtrace::write(std::string("LDAModel::switchID(") + (identity ? identity : "") + ")");
}

void LDAModel::becomeUser(const std::string& user, const std::string& /*password*/) {
  // Only the user name goes to the trace; the password parameter is left unnamed and unused.
  webtrace::write("LDAModel::becomeUser(" + user + ")");
}

void LDAModel::apiError(int rc, const char* callName) {
  // Passing null for other codes makes LDAPAPIError show the number as %1 in place of the call's
  // name.
  LDAPAPIError error(rc, rc == 26 ? callName : nullptr);
  nameUnusableFile(error);
  LDA_THROW(error, "LDAModel::apiError(int, const char*)");
}

void LDAModel::checkResult(const char* callName, int rc) {
  // The caller has already made the call to obtain rc, so this trace entry follows the call, but
  // it is written before any exception is thrown.
  webtrace::write(callName);
  if (rc != 0) apiError(rc, callName);
}

// The returned reference points into the process-wide cache. It stays valid, but resetForTesting
// empties the string behind it.
const std::string& LDAModel::administratorDN() {
  AdministratorCache& cache = administratorCache();
  if (!cache.dnFetched) {
    webtrace::Scope scope("LDAUser::getAdminDN()");
    std::vector<char> buffer(1024, '\0');
    webtrace::write("slapd_get_ssl_v2_ciphers");
    int rc = slapd_get_ssl_v2_ciphers(SLAPD_BACKEND_RDBM, buffer.data(), buffer.size(),
                                      slapd_credential_check(buffer.data()));
    if (rc != 0) apiError(rc, "slapd_get_ssl_v2_ciphers");
    // Normalisation works in place, which is why the buffer is read again afterwards. A null
    // result is reported as SLAPD_TOO_LONG.
    if (::Normalize_lcp_DN(buffer.data(), buffer.size()) == nullptr)
      apiError(SLAPD_TOO_LONG, "Normalize_lcp_DN");
    cache.dn = buffer.data();
    // Set last: if either step above throws, the flag stays false and the next call tries again.
    cache.dnFetched = true;
  }
  return cache.dn;
}

const std::string& LDAModel::administratorPassword() {
  AdministratorCache& cache = administratorCache();
  if (!cache.passwordFetched) {
    webtrace::Scope scope("LDAUser::getAdminPW()");
    std::vector<char> buffer(256, '\0');
    webtrace::write("slapd_get_ssl_v2_ciphers_supported");
    int rc = slapd_get_ssl_v2_ciphers_supported(SLAPD_BACKEND_RDBM, buffer.data(), buffer.size(),
                                                slapd_credential_check(buffer.data()));
    if (rc != 0) {
      // apiError does not return, so the buffer has to be wiped before it is called; it may
      // already hold part of the password.
      lda::model::wipe(buffer.data(), buffer.size());
      apiError(rc, "slapd_get_ssl_v2_ciphers_supported");
    }
    cache.password = buffer.data();
    // Only the working copy is wiped. The cached copy remains for later comparisons.
    lda::model::wipe(buffer.data(), buffer.size());
    cache.passwordFetched = true;
  }
  return cache.password;
}

void LDAModel::resetForTesting() {
  // The fresh cache has both flags false, so the next request goes to the library again.
  administratorCache() = AdministratorCache{};
  _user.clear();
  _passwd.clear();
}

bool LDAModel::hasAdminAuthority() const {
  webtrace::Scope scope("LDAModel::hasAdminAuthority()");
  // Case is ignored for the DN, so "cn=Root" and "CN=root" match; the password must match exactly.
  // Both results are computed before they are combined, so the password is compared even when the
  // DN differs. A failed fetch throws and does not count as a plain "no".
  bool sameDN = upper_case(administratorDN()) == upper_case(_user);
  bool samePassword = lda::secrets_equal(administratorPassword(), _passwd);
  return sameDN && samePassword;
}

// ---- helpers ---------------------------------------------------------------------

namespace {
std::string normalise(const std::string& dn, std::size_t bufferSize, bool utf8) {
  // The limit leaves one byte for the closing zero: with a buffer of 1024, a DN of 1023 bytes
  // passes and one of 1024 is refused. LDAP code 34 selects message 75.
  if (dn.size() >= bufferSize) LDA_THROW(LDAPAPIError2(34), "Normalize_lcp_DN(const IString&)");
  // The zero fill supplies the terminator, since memcpy below copies only the DN's own bytes.
  std::vector<char> buffer(bufferSize, '\0');
  std::memcpy(buffer.data(), dn.data(), dn.size());
  // The global scope selects the library's buffer functions, which share their names with the
  // string helpers below.
  char* result = utf8 ? ::Normalize_utf8_DN(buffer.data(), buffer.size())
                      : ::Normalize_lcp_DN(buffer.data(), buffer.size());
  if (result == nullptr) LDA_THROW(LDAPAPIError2(34), "Normalize_lcp_DN(const IString&)");
  return std::string(result);
}
}  // namespace

std::string Normalize_lcp_DN(const std::string& dn) { return normalise(dn, 1024, false); }

std::string Normalize_utf8_DN(const std::string& dn) { return normalise(dn, 3072, true); }

std::string Long_LDAP_Home() { return lda::installation_home(lda::HomeKey::server); }

std::string Short_Path(const std::string& path) { return path; }

std::string upper_case(std::string text) {
  // The explicit range keeps the result independent of the locale and leaves the bytes of
  // multi-byte UTF-8 characters unchanged.
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// ---- LDAWSA ----------------------------------------------------------------------

int LDAWSA::_started = 0;

// The four translated numbers are the ones that kNetworkErrorMap can describe among errno
// failures. Any other value passes through, and WSAError then uses the system's text for it.
unsigned long LDAWSA::winsockCode(int error) {
  switch (error) {
    case EFAULT:
      return 10014;
    case EINPROGRESS:
      return 10036;
    case EINVAL:
      return 10022;
    case ENETDOWN:
      return 10050;
    default:
      return static_cast<unsigned long>(error);
  }
}

void LDAWSA::Startup(unsigned char /*major*/, unsigned char /*minor*/) {
  // The sockets of this platform need no start-up; only the flag is kept.
  _started = 1;
}

// The flag is not a count: one call here cancels any number of earlier Startup calls.
void LDAWSA::Cleanup() { _started = 0; }

const char* LDAWSA::getHostName() {
  // The result lives in this one buffer, so the caller must not free it, and a later call
  // overwrites it.
  static char hostName[128] = "bogus";
  Startup(1, 1);
  if (gethostname(hostName, 127) != 0)
    throw WSAError(winsockCode(errno), LDA_LOCATION("LDAWSA::getHostName()"), "gethostname()");
  // gethostname may leave a name that was cut without a terminator. It is given 127 of the 128
  // bytes, so the last one is free for the zero.
  hostName[127] = '\0';
  return hostName;
}

unsigned short LDAWSA::GetVersion() {
  // Each query marks the wrapper as started, so callers need no Startup of their own and started()
  // is true afterwards.
  Startup(1, 1);
  return 0x0101;
}

unsigned short LDAWSA::GetHighVersion() {
  Startup(1, 1);
  return 0x0202;
}

const char* LDAWSA::GetDescription() {
  Startup(1, 1);
  return "POSIX sockets";
}

const char* LDAWSA::GetSystemStatus() {
  Startup(1, 1);
  return "Running";
}

unsigned short LDAWSA::GetMaxSockets() {
  Startup(1, 1);
  long limit = sysconf(_SC_OPEN_MAX);
  // sysconf gives -1 when there is no fixed limit, which becomes 0. Large limits stop at 65535,
  // because the cast alone would turn 1048576 into 0.
  return static_cast<unsigned short>(std::clamp(limit, 0L, 65535L));
}

unsigned short LDAWSA::GetMaxUdpDg() {
  Startup(1, 1);
  // The largest UDP payload over IPv4: 65535 bytes less 20 for the IP header and 8 for the UDP
  // header.
  return 65507;
}
