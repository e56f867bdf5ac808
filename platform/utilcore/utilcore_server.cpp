/*
 * Keeps the server's process-wide state and offers it to C callers: the current back end of each
 * thread, the base directory, and the schema count and check level. DN calls are thin wrappers
 * that choose upper-casing or not and leave the work to utilcore_normalize_dn. Schema text comes
 * in two ways: configuration lines already split into words, and definition files whose folded
 * lines are joined, checked and counted. The schema state sits behind one mutex, taken by the
 * exported functions and not by the helpers they call. Functions written as try blocks turn
 * exceptions into return values, since C callers cannot catch them.
 */
#include "utilcore_server.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "home.h"
#include "msgcore.h"
#include "registry.h"
#include "utilcore.h"
#include "utilcore_internal.h"

extern "C" {
Backend* g_backends = nullptr;
SlapiGlobal slapi_global = {nullptr, nullptr, nullptr};
pthread_key_t svrthread_key;
char** g_ipAddressList = nullptr;
int g_ipAddressListSize = 0;
volatile int g_slapd_shutdown = 0;
}

namespace {

// LDAP result unwillingToPerform, the answer of the ldcf operations at the end.
constexpr int kUnwilling = 53;

// The mutex guards the other members. definitions is raised by attr_syntax_config, parse_oc and
// take_definition alike, so it counts accepted input, not distinct names.
struct SchemaState {
  std::mutex mutex;
  int check = 2;  // V3 until told otherwise
  int definitions = 0;
  std::unordered_map<std::string, std::string> object_classes;  // lower name -> definition
};

// Built on first use, so it is ready even for a call made during static initialisation.
SchemaState& schema() {
  static SchemaState state;
  return state;
}

std::string& base_directory() {
  static std::string directory;
  return directory;
}
// Kept apart from the text so that get_base_directory can tell a directory never given, or given
// as null, from one that was set.
bool& base_directory_set() {
  static bool set = false;
  return set;
}

char* copy_text(const std::string& text) { return strdup(text.c_str()); }

std::string lower(std::string text) {
  // tolower is undefined for negative values, which a plain char above 127 may have; hence the
  // unsigned cast.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A definition's opening parenthesis count minus its closing ones, outside quotes.
int paren_balance(const std::string& text) {
  // A parenthesis inside quotes is text: for ( 1.2 DESC 'a(b' ) the result is 0, not 1.
  int depth = 0;
  bool quoted = false;
  for (char c : text) {
    if (c == '\'') quoted = !quoted;
    if (quoted) continue;
    if (c == '(') ++depth;
    if (c == ')') --depth;
  }
  return depth;
}

bool schema_keyword(const std::string& line) {
  static const char* const keywords[] = {"attributetypes:", "objectclasses:", "ldapsyntaxes:",
                                         "matchingrules:", "matchingruleuse:", "ditcontentrules:",
                                         "ditstructurerules:", "nameforms:"};
  // Without a colon, find gives npos and the addition wraps to 0, so head is empty and matches no
  // keyword.
  const std::string head = lower(line.substr(0, line.find(':') + 1));
  for (const char* keyword : keywords)
    if (head == keyword) return true;
  return false;
}

// Why a gathered definition cannot be read (empty when it can): a keyword, then one
// balanced "( ... )" with its quotes closed; an attribute type or object class names an
// OID and one or more names (a letter, then letters, digits and "-").
std::string definition_fault(const std::string& definition) {
  if (!schema_keyword(definition))
    return "it begins with no schema keyword (attributetypes:, objectclasses:, ldapsyntaxes:, "
           "matchingrules:, ...)";
  const std::string body = definition.substr(definition.find(':') + 1);
  // This must come before the splitting below, which relies on each opening quote having a closing
  // one.
  if (std::count(body.begin(), body.end(), '\'') % 2 != 0) return "a quote is not closed";
  const size_t open = body.find('(');
  if (open == std::string::npos || body.find_first_not_of(" \t") != open)
    return "it does not begin with \"(\"";
  if (paren_balance(body) != 0) return "its parentheses do not match";
  const std::string keyword = lower(definition.substr(0, definition.find(':')));
  if (keyword != "attributetypes" && keyword != "objectclasses") return "";
  // Words, parentheses and quoted texts (kept with their opening quote).
  std::vector<std::string> words;
  // For ( 1.2.3 NAME ( 'cn' 'commonName' ) ) the words are (, 1.2.3, NAME, (, 'cn, 'commonName, )
  // and ). The opening quote that is kept stops a description such as 'name' from passing for the
  // NAME keyword.
  for (size_t at = open; at < body.size();) {
    const char c = body[at];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++at;
    } else if (c == '(' || c == ')') {
      words.emplace_back(1, c);
      ++at;
    } else if (c == '\'') {
      const size_t close = body.find('\'', at + 1);
      words.push_back(body.substr(at, close - at));
      at = close + 1;
    } else {
      const size_t end = body.find_first_of(" \t\r\n()'", at);
      words.push_back(body.substr(at, end - at));
      at = end == std::string::npos ? body.size() : end;
    }
  }
  if (words.size() < 2 || words[1] == ")" || words[1] == "(" || words[1][0] == '\'' ||
      lower(words[1]) == "name")
    return "it names no OID";
  // Words 0 and 1 are the opening parenthesis and the OID, so the search starts after them.
  size_t i = 2;
  while (i < words.size() && lower(words[i]) != "name") ++i;
  // Covers both a missing NAME and one that is the last word, so words[i + 1] exists below.
  if (i + 1 >= words.size()) return "it has no NAME";
  std::vector<std::string> names;
  if (words[i + 1] == "(") {
    for (i += 2; i < words.size() && words[i] != ")"; ++i) names.push_back(words[i]);
  } else {
    names.push_back(words[i + 1]);
  }
  if (names.empty()) return "its NAME names nothing";
  for (const std::string& n : names) {
    if (n[0] != '\'') return "its NAME " + n + " is not quoted";
    // The size test guards n[1]: a name quoted as '' is held as a lone quote.
    const bool valid = n.size() > 1 && std::isalpha(static_cast<unsigned char>(n[1])) &&
                       std::all_of(n.begin() + 1, n.end(), [](char c) {
                         return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
                       });
    if (!valid)
      return "the name " + n + "' is not a letter followed by letters, digits and \"-\"";
  }
  return "";
}

// Checks one gathered definition; a fault is told with the file and the line it began on.
bool take_definition(const std::string& definition, const char* file, int line) {
  // Nothing has been gathered yet when the first keyword line arrives, or when a file holds only
  // comments and blank lines.
  if (definition.empty()) return true;
  const std::string fault = definition_fault(definition);
  if (!fault.empty()) {
    PrintMessage(0, MSG_KIND_ERROR, 142, file, line, fault.c_str());
    return false;
  }
  // The caller must already hold the schema mutex; locking it again here would deadlock, as
  // std::mutex is not recursive.
  ++schema().definitions;
  return true;
}

}  // namespace

// Creates the key exactly once, whichever thread asks first. svrthread_key holds no usable key
// before that, so reach it through this function. No destructor is registered: a thread that ends
// does not free its back end.
extern "C" pthread_key_t utilcore_thread_key(void) {
  static std::once_flag once;
  std::call_once(once, [] { pthread_key_create(&svrthread_key, nullptr); });
  return svrthread_key;
}

extern "C" void set_current_backend(Backend* be) {
  pthread_setspecific(utilcore_thread_key(), be);
}

// Null in a thread that has not called set_current_backend.
extern "C" Backend* current_backend(void) {
  return static_cast<Backend*>(pthread_getspecific(utilcore_thread_key()));
}

extern "C" void initEnt2StrMutex(void) {
  // The conversion lock is a function-local static of the converter; making the thread key
  // here keeps the start-up order the server expects.
  utilcore_thread_key();
}

extern "C" int alertSvcMgr(int, int) { return 0; }

// Null when the setting is absent, empty or cannot be read; otherwise the caller owns the text.
extern "C" char* registryGetHome(int) try {
  const auto home = registry::Registry::open_default().get_string(lda::kServerKey, "LDAPHome");
  if (!home || home->empty()) return nullptr;
  return copy_text(*home);
} catch (...) {
  return nullptr;
}

extern "C" void set_base_directory(const char* directory) {
  base_directory_set() = directory != nullptr;
  base_directory() = directory != nullptr ? directory : "";
}

// The pointer leads into the stored string, so a later set_base_directory may invalidate it.
extern "C" const char* get_base_directory(void) {
  return base_directory_set() ? base_directory().c_str() : nullptr;
}

extern "C" char* get_fullname(const char* name, const char* base) try {
  if (name == nullptr) return nullptr;
  std::string completed = name;
  // An absolute name ignores base and goes through resolve_home_path. A relative one is joined
  // with exactly one added slash if needed: base /a or /a/ with name b gives /a/b. Without a base
  // it is returned as it came.
  if (completed.starts_with('/'))
    completed = lda::resolve_home_path(completed);
  else if (base != nullptr && *base != '\0')
    completed = std::string(base) + (std::string(base).ends_with('/') ? "" : "/") + completed;
  return copy_text(completed);
} catch (...) {
  return nullptr;
}

// The result code is dropped: a text that is not a DN comes back unchanged, so callers who need to
// know use dn_check.
extern "C" char* dn_normalize_case(char* dn) {
  if (dn != nullptr) utilcore_normalize_dn(dn, true);
  return dn;
}

extern "C" char* dn_normalize_light_esc(char* dn) {
  if (dn != nullptr) utilcore_normalize_dn(dn, false);
  return dn;
}

extern "C" int dn_check(const char* dn) try {
  if (dn == nullptr) return 34;
  std::string copy = dn;
  if (copy.empty()) return 34;
  // Works on a copy because normalising writes in place; the result never grows, so the string's
  // own buffer is enough.
  return utilcore_normalize_dn(copy.data(), true);
} catch (...) {
  return 34;
}

// Three outcomes: null without memory, a record with rc 34 and both forms null, or rc 0 with both
// forms set. Release the record with dn_normalized_free in the last two.
extern "C" DnNormalized* dn_normalize_esc(const char* dn) try {
  auto* result = static_cast<DnNormalized*>(std::calloc(1, sizeof(DnNormalized)));
  if (result == nullptr) return nullptr;
  if (dn == nullptr || *dn == '\0') {
    result->rc = 34;
    return result;
  }
  result->dn_case = strdup(dn);
  result->dn_light = strdup(dn);
  // The record was zeroed, so a copy that failed is null and freeing the half-filled record works.
  if (result->dn_case == nullptr || result->dn_light == nullptr) {
    dn_normalized_free(result);
    return nullptr;
  }
  // The case form checks the DN; the light form reads it the same way and cannot fail then.
  result->rc = utilcore_normalize_dn(result->dn_case, true);
  if (result->rc != 0) {
    std::free(result->dn_case);
    std::free(result->dn_light);
    result->dn_case = nullptr;
    result->dn_light = nullptr;
    return result;
  }
  utilcore_normalize_dn(result->dn_light, false);
  return result;
} catch (...) {
  return nullptr;
}

extern "C" void dn_normalized_free(DnNormalized* result) {
  if (result == nullptr) return;
  std::free(result->dn_case);
  std::free(result->dn_light);
  std::free(result);
}

extern "C" int replace_DN(char** dn, int) {
  if (dn == nullptr || *dn == nullptr) return 34;
  return utilcore_normalize_dn(*dn, true);
}

extern "C" int attr_syntax_config(const char* file, int line, int count, char** argv) try {
  // NAME [ALIAS...] SYNTAX: the last word is the syntax, the words before it the names.
  if (count < 2 || argv == nullptr) {
    PrintMessage(0, MSG_KIND_ERROR, 10, file != nullptr ? file : "", line);
    return 1;
  }
  std::ostringstream definition;
  // Rebuilds the line form that attr_syntax_define reads: the words cn, commonName and cis become
  // "cn,commonName cis".
  for (int i = 0; i < count - 1; ++i) definition << (i > 0 ? "," : "") << argv[i];
  definition << ' ' << argv[count - 1];
  std::istringstream check(argv[count - 1]);
  static const std::set<std::string> syntaxes = {"cis", "ces", "bin", "tel",
                                                 "dn",  "int", "password"};
  if (syntaxes.count(lower(argv[count - 1])) == 0) {
    PrintMessage(0, MSG_KIND_ERROR, 10, file != nullptr ? file : "", line);
    return 1;
  }
  std::lock_guard lock(schema().mutex);
  ++schema().definitions;
  return attr_syntax_define(definition.str().c_str()) == 0 ? 0 : 1;
} catch (...) {
  return 90;
}

extern "C" int parse_oc(Backend*, const char* file, int line, int count, char** argv) try {
  // objectclass NAME [requires A,B] [allows C,D]
  const char* where = file != nullptr ? file : "";
  if (count < 2 || argv == nullptr) {
    PrintMessage(0, MSG_KIND_ERROR, 10, where, line);
    return 1;
  }
  std::string definition;
  for (int i = 2; i < count; ++i) {
    const std::string word = lower(argv[i]);
    const bool keyword = word == "requires" || word == "allows";
    if (keyword && (i + 1 >= count)) {
      PrintMessage(0, MSG_KIND_ERROR, 10, where, line);
      return 1;
    }
    // The first word after the name must be a keyword; later words are taken as they come.
    if (!keyword && (i == 2)) {
      PrintMessage(0, MSG_KIND_ERROR, 10, where, line);
      return 1;
    }
    definition += (definition.empty() ? "" : " ") + std::string(argv[i]);
  }
  std::lock_guard lock(schema().mutex);
  // For objectclass Person requires cn,sn the key is person and the text "requires cn,sn". A class
  // given again replaces its earlier text but is counted once more.
  schema().object_classes[lower(argv[1])] = definition;
  ++schema().definitions;
  return 0;
} catch (...) {
  return 90;
}

extern "C" int ldcf_api_schema_parse(const char* file) try {
  if (file == nullptr) return 1;
  std::ifstream in(file);
  if (!in) return 1;
  // Held for the whole file, because take_definition updates the shared count without locking.
  std::lock_guard lock(schema().mutex);
  std::string definition;
  int number = 0, first = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blank and comment lines do not end a definition, so its continuation lines may follow them.
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == ' ' || line[0] == '\t') {  // continuation
      // Drops just the one blank that marks the continuation; further blanks stay as separators
      // between words.
      definition += line.substr(1);
      continue;
    }
    // A definition is complete only when the next one begins, so it is checked here under the line
    // number where it started. The first fault stops the reading, and definitions already accepted
    // stay counted.
    if (!take_definition(definition, file, first)) return 1;
    definition = line;
    first = number;
  }
  // The last definition has no successor to trigger its check.
  return take_definition(definition, file, first) ? 0 : 1;
} catch (...) {
  return 1;
}

extern "C" void ldcf_api_set_schema_check(int level) {
  std::lock_guard lock(schema().mutex);
  schema().check = level;
}

extern "C" int ldcf_api_get_schema_check(void) {
  std::lock_guard lock(schema().mutex);
  return schema().check;
}

extern "C" int ldcf_api_schema_complete(void) { return 0; }

extern "C" int ldcf_api_definition_count(void) {
  std::lock_guard lock(schema().mutex);
  return schema().definitions;
}

// Returns to the starting values, check level 2 included. It does not itself touch the table
// filled by attr_syntax_define.
extern "C" void ldcf_api_schema_reset(void) {
  std::lock_guard lock(schema().mutex);
  schema().definitions = 0;
  schema().check = 2;
  schema().object_classes.clear();
}

// Opening and closing this back end succeed without doing anything, while the operations below are
// refused with kUnwilling.
extern "C" int ldcf_back_init(Backend*) { return 0; }
extern "C" int ldcf_back_close(Backend*) { return 0; }
extern "C" int ldcf_back_bind(Slapi_PBlock*) { return kUnwilling; }
extern "C" int ldcf_back_unbind(Slapi_PBlock*) { return kUnwilling; }
extern "C" int ldcf_back_search(Slapi_PBlock*) { return kUnwilling; }
extern "C" int ldcf_back_modify(Slapi_PBlock*) { return kUnwilling; }
extern "C" int ldcf_schema_modify_objclass(Slapi_PBlock*) { return kUnwilling; }
extern "C" int ldcf_schema_modify_attrtype(Slapi_PBlock*) { return kUnwilling; }
