#include "utilcore.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "home.h"
#include "schema_words.h"
#include "utilcore_internal.h"

namespace {

// An attribute type as a schema definition gives it: its names and OID, and the type it
// derives from (all lower case).
struct TypeDefinition {
  std::vector<std::string> names;
  std::string superior;
};

struct SyntaxTable {
  std::mutex mutex;
  bool loaded = false;
  std::unordered_map<std::string, int> by_type;  // lower-case names
  // The attribute types of the schema definitions, by each of their names and their OID;
  // read from the installation's etc/*.at files when a name is first not found.
  bool types_loaded = false;
  std::vector<TypeDefinition> types;
  std::unordered_map<std::string, std::size_t> type_index;
};

SyntaxTable& table() {
  static SyntaxTable instance;
  return instance;
}

// Changes whenever the syntax table may answer otherwise (a reset, a file or line given by
// hand): the answers a thread keeps (attr_is_password) are then asked again.
std::atomic<unsigned> g_table_generation{0};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int syntax_word(const std::string& word) {
  static const std::pair<const char*, int> words[] = {
      {"cis", SYNTAX_CIS}, {"ces", SYNTAX_CES}, {"bin", SYNTAX_BIN},          {"tel", SYNTAX_TEL},
      {"dn", SYNTAX_DN},   {"int", SYNTAX_INT}, {"password", SYNTAX_PASSWORD}};
  for (const auto& [name, bits] : words)
    if (word == name) return bits;
  return 0;
}

// One line "name[,alias...] syntax words"; false when it names no known syntax.
bool define_line_locked(SyntaxTable& t, std::string line) {
  if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
  std::istringstream words(line);
  std::string names;
  if (!(words >> names)) return false;
  int bits = 0;
  for (std::string word; words >> word;) bits |= syntax_word(lower(word));
  if (bits == 0) return false;
  std::istringstream aliases(names);
  for (std::string name; std::getline(aliases, name, ',');)
    if (!name.empty()) t.by_type[lower(name)] = bits;
  return true;
}

bool load_file_locked(SyntaxTable& t, const char* path) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) define_line_locked(t, line);
  return true;
}

// The installation's schema files, read once when nothing was loaded by hand.
// The files of a directory of the installation home whose names end in extension, in
// name order.
std::vector<std::string> home_files(const char* directory, const char* extension) {
  const std::string path = lda::installation_home() + directory;
  std::vector<std::string> files;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(path, error), end; !error && entry != end;
       entry.increment(error))
    if (entry->path().extension() == extension) files.push_back(entry->path().string());
  std::sort(files.begin(), files.end());
  return files;
}

void ensure_loaded_locked(SyntaxTable& t) {
  if (t.loaded) return;
  t.loaded = true;
  for (const auto& file : home_files("/etc/schema", ".syntax")) load_file_locked(t, file.c_str());
}

// Adds one "attributetypes: ( OID NAME ... SUP ... )" definition (the keyword already cut
// off) to the type table.
void define_type_locked(SyntaxTable& t, const std::string& body) {
  const std::vector<std::string> words = lda::schema_words(body);
  if (words.size() < 2 || words[0] != "(") return;
  TypeDefinition type;
  const std::string oid = lower(words[1]);
  for (std::size_t i = 2; i < words.size(); ++i) {
    const std::string keyword = lower(words[i]);
    if (keyword == "name" && i + 1 < words.size()) {
      if (words[i + 1] != "(") {
        type.names.push_back(lower(words[++i]));
        continue;
      }
      for (i += 2; i < words.size() && words[i] != ")"; ++i) type.names.push_back(lower(words[i]));
    } else if (keyword == "sup" && i + 1 < words.size()) {
      type.superior = lower(words[++i]);
    }
  }
  const std::size_t index = t.types.size();
  t.types.push_back(std::move(type));
  t.type_index[oid] = index;
  for (const std::string& name : t.types[index].names) t.type_index[name] = index;
}

void load_types_locked(SyntaxTable& t, const std::string& path) {
  std::ifstream in(path);
  std::string definition;
  const auto take = [&t](const std::string& text) {
    const std::size_t colon = text.find(':');
    if (colon != std::string::npos && lower(text.substr(0, colon)) == "attributetypes")
      define_type_locked(t, text.substr(colon + 1));
  };
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      definition += line.substr(1);
      continue;
    }
    take(definition);
    definition = line.starts_with('#') ? std::string() : line;
  }
  take(definition);
}

// The installation's schema definitions, read once.
void ensure_types_loaded_locked(SyntaxTable& t) {
  if (t.types_loaded) return;
  t.types_loaded = true;
  for (const auto& file : home_files("/etc", ".at")) load_types_locked(t, file);
}

std::string base_type(const char* type) {
  std::string_view view(type);
  if (auto semicolon = view.find(';'); semicolon != std::string_view::npos)
    view = view.substr(0, semicolon);
  return lower(view);
}

bool ends_with(const std::string& text, const char* tail) {
  const std::size_t n = std::strlen(tail);
  return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

inline bool blank(char c) { return c == ' ' || c == '\t'; }

// Drops leading and trailing blanks and folds runs of blanks into one space.
void squeeze_blanks(char* value) {
  char* out = value;
  const char* in = value;
  while (blank(*in)) ++in;
  bool pending = false;
  for (; *in != '\0'; ++in) {
    if (blank(*in)) {
      pending = true;
      continue;
    }
    if (pending && out != value) *out++ = ' ';
    pending = false;
    *out++ = *in;
  }
  *out = '\0';
}

}  // namespace

namespace {

// The bytes of a DN value copied as they are: all but the end, an escape, a quote and the
// separators.
struct PlainValueBytes {
  bool plain[256];
};

constexpr PlainValueBytes make_plain_value_bytes() {
  PlainValueBytes bytes{};
  for (int c = 0; c < 256; ++c)
    bytes.plain[c] = c != '\0' && c != '\\' && c != '"' && c != ',' && c != ';' && c != '+';
  return bytes;
}

constexpr PlainValueBytes kPlainValueBytes = make_plain_value_bytes();

}  // namespace

// "type=value" pieces separated by "," (or ";"), "+" for multi-valued names. Types are
// lower-cased and blanks around the separators dropped; values are upper-cased unless
// upper is false. The DN is made in a buffer of the thread's and copied back whole, so a
// DN that is refused stays as it was.
int utilcore_normalize_dn(char* value, bool upper) {
  thread_local std::string out;
  out.clear();
  const char* p = value;
  for (;;) {
    while (blank(*p)) ++p;
    const char* type = p;
    while (*p != '\0' && *p != '=' && *p != ',' && *p != ';' && *p != '+') ++p;
    if (*p != '=') return 34;
    const char* type_end = p;
    while (type_end > type && blank(type_end[-1])) --type_end;
    if (type_end == type) return 34;
    for (const char* t = type; t < type_end; ++t) {
      const auto c = static_cast<unsigned char>(*t);
      if (!std::isalnum(c) && c != '-' && c != '.') return 34;
      out += static_cast<char>(std::tolower(c));
    }
    out += '=';
    ++p;
    while (blank(*p)) ++p;
    const std::size_t piece = out.size();
    bool quoted = false;
    for (;;) {
      const char* run = p;
      while (kPlainValueBytes.plain[static_cast<unsigned char>(*p)]) ++p;
      out.append(run, static_cast<std::size_t>(p - run));
      if (*p == '\0') break;
      if (*p == '\\') {
        // An escape takes the byte after it, whatever it is; a last backslash is itself.
        const std::size_t length = p[1] != '\0' ? 2 : 1;
        out.append(p, length);
        p += length;
        continue;
      }
      if (*p == '"') {
        quoted = !quoted;
      } else if (!quoted) {
        break;  // a separator
      }
      out += *p++;
    }
    if (quoted) return 34;
    // Trailing blanks go, but not one that is escaped.
    while (out.size() > piece && blank(out.back()) &&
           !(out.size() - piece >= 2 && out[out.size() - 2] == '\\'))
      out.pop_back();
    if (upper) utfToUpper(out.data() + piece);
    if (*p == '\0') break;
    out += (*p == '+') ? '+' : ',';
    ++p;
  }
  std::memcpy(value, out.c_str(), out.size() + 1);  // never longer than the input
  return 0;
}

namespace {

locale_t utf8_locale() {
  static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

// Decodes one UTF-8 character; its length, or 0 for a malformed one.
int decode_utf8(const unsigned char* p, wchar_t* out) {
  if (p[0] < 0x80) {
    *out = p[0];
    return 1;
  }
  int length = (p[0] & 0xE0) == 0xC0   ? 2
               : (p[0] & 0xF0) == 0xE0 ? 3
               : (p[0] & 0xF8) == 0xF0 ? 4
                                       : 0;
  if (length == 0) return 0;
  unsigned value = p[0] & (0x7F >> length);
  for (int k = 1; k < length; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    value = (value << 6) | (p[k] & 0x3F);
  }
  *out = static_cast<wchar_t>(value);
  return length;
}

int encode_utf8(unsigned value, unsigned char* out) {
  if (value < 0x80) {
    out[0] = static_cast<unsigned char>(value);
    return 1;
  }
  if (value < 0x800) {
    out[0] = static_cast<unsigned char>(0xC0 | (value >> 6));
    out[1] = static_cast<unsigned char>(0x80 | (value & 0x3F));
    return 2;
  }
  if (value < 0x10000) {
    out[0] = static_cast<unsigned char>(0xE0 | (value >> 12));
    out[1] = static_cast<unsigned char>(0x80 | ((value >> 6) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (value & 0x3F));
    return 3;
  }
  out[0] = static_cast<unsigned char>(0xF0 | (value >> 18));
  out[1] = static_cast<unsigned char>(0x80 | ((value >> 12) & 0x3F));
  out[2] = static_cast<unsigned char>(0x80 | ((value >> 6) & 0x3F));
  out[3] = static_cast<unsigned char>(0x80 | (value & 0x3F));
  return 4;
}

}  // namespace

extern "C" int attr_syntax_load(const char* path) {
  if (path == nullptr) return -1;
  SyntaxTable& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.loaded = true;  // a file given by hand replaces the installation's default set
  ++g_table_generation;
  return load_file_locked(t, path) ? 0 : -1;
}

int attr_syntax_define(const char* line) {
  SyntaxTable& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  ensure_loaded_locked(t);
  ++g_table_generation;
  return define_line_locked(t, line) ? 0 : -1;
}

extern "C" void attr_syntax_reset(void) {
  SyntaxTable& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.by_type.clear();
  t.loaded = false;
  t.types.clear();
  t.type_index.clear();
  t.types_loaded = false;
  ++g_table_generation;
}

namespace {

// The names a type goes by (lower case, options dropped): its own, then, when the schema
// definitions know it, every name of its definition and of the types it derives from.
std::vector<std::string> resolved_names_locked(SyntaxTable& t, const char* type) {
  std::vector<std::string> names{base_type(type)};
  if (t.by_type.count(names[0]) != 0) return names;
  ensure_types_loaded_locked(t);
  std::string key = names[0];
  for (int depth = 0; depth < 16; ++depth) {
    const auto found = t.type_index.find(key);
    if (found == t.type_index.end()) break;
    const TypeDefinition& definition = t.types[found->second];
    names.insert(names.end(), definition.names.begin(), definition.names.end());
    key = definition.superior;
  }
  return names;
}

int syntax_of_locked(SyntaxTable& t, const std::vector<std::string>& names) {
  for (const std::string& name : names)
    if (const auto found = t.by_type.find(name); found != t.by_type.end()) return found->second;
  return 0;
}

}  // namespace

extern "C" int attr_syntax_for_filter(const char* type) {
  if (type == nullptr) return 0;
  SyntaxTable& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  ensure_loaded_locked(t);
  auto found = t.by_type.find(base_type(type));
  if (found != t.by_type.end()) return found->second;
  return syntax_of_locked(t, resolved_names_locked(t, type));
}

namespace {

int is_password_type(const char* type) {
  std::vector<std::string> names;
  {
    SyntaxTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    ensure_loaded_locked(t);
    names = resolved_names_locked(t, type);
    if ((syntax_of_locked(t, names) & SYNTAX_PASSWORD) != 0) return 1;
  }
  for (const std::string& name : names) {
    for (const char* word : {"password", "credentials", "secret", "pkcs12"})
      if (name.find(word) != std::string::npos) return 1;
    if (ends_with(name, "pw") || ends_with(name, "pwd")) return 1;
  }
  return 0;
}

}  // namespace

extern "C" int attr_is_password(const char* type) {
  if (type == nullptr) return 0;
  // Every thread keeps the answers it had: the audit log asks for each attribute and
  // assertion it writes, from many threads, and the table's lock would make them wait on
  // one another.
  thread_local std::unordered_map<std::string, int> known;
  thread_local unsigned generation = ~0u;
  const unsigned now = g_table_generation.load(std::memory_order_acquire);
  if (generation != now) {
    known.clear();
    generation = now;
  }
  if (const auto found = known.find(type); found != known.end()) return found->second;
  const int answer = is_password_type(type);
  if (known.size() < 4096) known.emplace(type, answer);
  return answer;
}

extern "C" char* filter_text_masked(const char* filter, const char* hidden) try {
  if (filter == nullptr || hidden == nullptr) return nullptr;
  std::string out;
  const char* p = filter;
  while (*p != '\0') {
    if (*p != '=') {
      out += *p++;
      continue;
    }
    // The attribute type runs back from the "=" to the previous parenthesis or operator;
    // an extensible match ("type:rule:=") names it before its first colon.
    std::size_t start = out.size();
    while (start > 0 && std::strchr("()&|!", out[start - 1]) == nullptr) --start;
    std::string type = out.substr(start);
    type = type.substr(0, type.find(':'));
    while (!type.empty() && std::strchr("<>~ ", type.back()) != nullptr) type.pop_back();
    out += *p++;
    if (type.empty() || !attr_is_password(type.c_str())) continue;
    while (*p != '\0' && *p != ')') {
      if (*p == '\\' && p[1] != '\0') ++p;
      ++p;
    }
    out += hidden;
  }
  return strdup(out.c_str());
} catch (...) {
  return nullptr;
}

extern "C" char* attr_normalize(char* type) {
  if (type == nullptr) return nullptr;
  for (char* p = type; *p != '\0'; ++p)
    *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  return type;
}

extern "C" void utfToUpper(char* text) {
  if (text == nullptr) return;
  unsigned char* p = reinterpret_cast<unsigned char*>(text);
  while (*p != '\0') {
    if (*p < 0x80) {
      *p = static_cast<unsigned char>(std::toupper(*p));
      ++p;
      continue;
    }
    wchar_t wide = 0;
    const int length = decode_utf8(p, &wide);
    if (length == 0) {
      ++p;
      continue;
    }
    const locale_t locale = utf8_locale();
    const wint_t upper = locale != static_cast<locale_t>(0)
                             ? towupper_l(static_cast<wint_t>(wide), locale)
                             : static_cast<wint_t>(wide);
    unsigned char encoded[4];
    if (encode_utf8(static_cast<unsigned>(upper), encoded) == length)
      std::memcpy(p, encoded, static_cast<std::size_t>(length));
    p += length;
  }
}

extern "C" int value_normalize(char* value, int syntax) {
  if (value == nullptr) return 0;
  if ((syntax & SYNTAX_BIN) != 0) return 0;
  if ((syntax & SYNTAX_DN) != 0) return utilcore_normalize_dn(value, true);
  squeeze_blanks(value);
  if ((syntax & SYNTAX_INT) != 0) {
    const char* p = value;
    if (*p == '-' || *p == '+') ++p;
    if (*p == '\0') return 21;
    for (; *p != '\0'; ++p)
      if (!std::isdigit(static_cast<unsigned char>(*p))) return 21;
    return 0;
  }
  if ((syntax & SYNTAX_TEL) != 0) {
    char* out = value;
    for (const char* in = value; *in != '\0'; ++in)
      if (*in != ' ' && *in != '-') *out++ = *in;
    *out = '\0';
    utfToUpper(value);
    return 0;
  }
  if ((syntax & SYNTAX_CIS) != 0) utfToUpper(value);
  return 0;
}

extern "C" int value_normalize_berval(struct berval* value, int syntax) {
  if (value == nullptr || value->bv_val == nullptr) return 0;
  const int rc = value_normalize(value->bv_val, syntax);
  if ((syntax & SYNTAX_BIN) == 0) value->bv_len = std::strlen(value->bv_val);
  return rc;
}

extern "C" void filter_free(Filter* filter) {
  if (filter == nullptr) return;
  switch (filter->f_choice) {
    case LDAP_FILTER_AND_TAG:
    case LDAP_FILTER_OR_TAG:
    case LDAP_FILTER_NOT_TAG:
      for (Filter* component = filter->f_un.f_list; component != nullptr;) {
        Filter* next = component->f_next;
        filter_free(component);
        component = next;
      }
      break;
    case LDAP_FILTER_EQUALITY_TAG:
    case LDAP_FILTER_GE_TAG:
    case LDAP_FILTER_LE_TAG:
    case LDAP_FILTER_APPROX_TAG:
      std::free(filter->f_un.f_ava.ava_type);
      std::free(filter->f_un.f_ava.ava_value.bv_val);
      break;
    case LDAP_FILTER_PRESENT_TAG:
      std::free(filter->f_un.f_type);
      break;
    case LDAP_FILTER_SUBSTRINGS_TAG:
      std::free(filter->f_un.f_sub.sub_type);
      std::free(filter->f_un.f_sub.sub_initial);
      charray_free(filter->f_un.f_sub.sub_any);
      std::free(filter->f_un.f_sub.sub_final);
      break;
    default:
      break;
  }
  std::free(filter);
}

extern "C" int charray_add(char*** array, char* value) {
  if (array == nullptr) return 90;
  std::size_t count = 0;
  if (*array != nullptr)
    while ((*array)[count] != nullptr) ++count;
  char** grown = static_cast<char**>(std::realloc(*array, (count + 2) * sizeof(char*)));
  if (grown == nullptr) return 90;
  grown[count] = value;
  grown[count + 1] = nullptr;
  *array = grown;
  return 0;
}

extern "C" void charray_free(char** array) {
  if (array == nullptr) return;
  for (char** p = array; *p != nullptr; ++p) std::free(*p);
  std::free(array);
}
