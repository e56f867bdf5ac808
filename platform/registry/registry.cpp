/*
 * Keeps string and number values in a text file of bracketed sections, with the file itself as the
 * only lasting state. A lookup parses the whole file into a Document, searches it and throws it
 * away, so a Registry object holds just a path and no cache that could go stale. A change takes
 * the WriteLock, then loads, edits the Document and writes the rendered text back over the file.
 * The lock has to come before the load, or a change made by another writer in between would be
 * overwritten.
 */
#include "registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "secure_file.h"

#ifndef LDA_DEFAULT_REGISTRY
#define LDA_DEFAULT_REGISTRY "/etc/zorvex/registry"
#endif

namespace registry {

namespace {

// The parameter is unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 are where char is signed.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

struct Section {
  std::string key;  // as first written
  // A vector rather than a map keeps file order, which value_names reports and render writes back.
  std::vector<std::pair<std::string, Value>> values;
};

struct Document {
  std::vector<Section> sections;

  // The result points into sections, so adding or erasing a section invalidates it.
  Section* find(const std::string& key) {
    std::string k = lower(key);
    for (auto& s : sections)
      if (lower(s.key) == k) return &s;
    return nullptr;
  }
  const Section* find(const std::string& key) const {
    return const_cast<Document*>(this)->find(key);
  }
};

// "dword:12" and "DWORD:12" become the number 12. A bare "dword:", trailing characters as in
// "dword:12x", or a number out of range for long leave the text a string.
Value parse_value(const std::string& text) {
  static const std::string prefix = "dword:";
  if (text.size() > prefix.size() && lower(text.substr(0, prefix.size())) == prefix) {
    const std::string digits = text.substr(prefix.size());
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(digits.c_str(), &end, 10);
    if (errno == 0 && end != nullptr && *end == '\0') return n;
  }
  return text;
}

Document load(const std::string& path) {
  Document doc;
  std::ifstream in(path);
  if (!in) return doc;
  std::string line;
  Section* current = nullptr;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[' && t.back() == ']') {
      std::string key = t.substr(1, t.size() - 2);
      // A header seen again, in whatever case, continues the earlier section. Otherwise find,
      // which stops at the first match, would hide the later values.
      current = doc.find(key);
      if (current == nullptr) {
        doc.sections.push_back(Section{key, {}});
        current = &doc.sections.back();
      }
      continue;
    }
    // The first '=' splits the line, so "a=b=c" is the name "a" with the value "b=c". This
    // position fits the trimmed text only, hence the second search in the untrimmed line below.
    auto eq = t.find('=');
    if (current == nullptr || eq == std::string::npos) continue;
    std::string name = trim(t.substr(0, eq));
    // Values keep their spaces inside; only the line end is dropped.
    std::string raw = line.substr(line.find('=') + 1);
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    Value v = parse_value(raw);
    // A repeated name overwrites the value in place: the last line wins but keeps the first one's
    // position and spelling.
    auto it = std::find_if(current->values.begin(), current->values.end(),
                           [&](auto& p) { return lower(p.first) == lower(name); });
    if (it != current->values.end())
      it->second = v;
    else
      current->values.emplace_back(name, v);
  }
  return doc;
}

// The inverse of load: numbers get their "dword:" prefix back so that parse_value restores their
// type.
std::string render(const Document& doc) {
  std::ostringstream out;
  bool first = true;
  for (const auto& s : doc.sections) {
    if (!first) out << '\n';
    first = false;
    out << '[' << s.key << "]\n";
    for (const auto& [name, value] : s.values) {
      out << name << '=';
      if (std::holds_alternative<long>(value))
        out << "dword:" << std::get<long>(value);
      else
        out << std::get<std::string>(value);
      out << '\n';
    }
  }
  return out.str();
}

// Holds the advisory lock beside the registry file for one read-modify-write.
class WriteLock {
 public:
  explicit WriteLock(const std::string& path) {
    // The lock sits on a file of its own because the registry file is replaced on each write, and
    // a lock on the replaced file would not hold off a writer that opens the new one.
    std::string lock = path + ".lock";
    // Never through a link, never a FIFO; a root run's new lock file is the folder owner's.
    fd_ = lda::open_regular_file(lock, O_RDWR | O_CREAT, 0600);
    if (fd_ < 0)
      throw std::system_error(errno, std::generic_category(), "cannot open \"" + lock + "\"");
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        // close may change errno, so it is saved first. The destructor does not run when the
        // constructor throws, so the descriptor is closed here.
        int err = errno;
        close(fd_);
        throw std::system_error(err, std::generic_category(), "cannot lock \"" + lock + "\"");
      }
    }
  }
  // Closing the descriptor releases the lock; the lock file stays for the next writer.
  ~WriteLock() { close(fd_); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  int fd_;
};

bool is_subkey_of(const std::string& candidate, const std::string& key) {
  // The added backslash keeps "A\BC" from passing as a subkey of "A\B", and a key is not its own
  // subkey.
  std::string c = lower(candidate), k = lower(key) + "\\";
  return c.size() > k.size() && c.compare(0, k.size(), k) == 0;
}

}  // namespace

Registry::Registry(std::string path) : path_(std::move(path)) {}

std::string Registry::default_path() {
  const char* env = std::getenv("LDAPREGISTRY");
  return (env != nullptr && *env != '\0') ? env : LDA_DEFAULT_REGISTRY;
}

Registry Registry::open_default() { return Registry(default_path()); }

std::optional<Value> Registry::get(const std::string& key, const std::string& name) const {
  Document doc = load(path_);
  const Section* s = doc.find(key);
  if (s == nullptr) return std::nullopt;
  for (const auto& [n, v] : s->values)
    if (lower(n) == lower(name)) return v;
  return std::nullopt;
}

std::optional<std::string> Registry::get_string(const std::string& key,
                                                const std::string& name) const {
  auto v = get(key, name);
  // A value of the other type answers like a missing one; nothing is converted.
  if (!v || !std::holds_alternative<std::string>(*v)) return std::nullopt;
  return std::get<std::string>(*v);
}

std::optional<long> Registry::get_number(const std::string& key, const std::string& name) const {
  auto v = get(key, name);
  if (!v || !std::holds_alternative<long>(*v)) return std::nullopt;
  return std::get<long>(*v);
}

std::vector<std::string> Registry::value_names(const std::string& key) const {
  Document doc = load(path_);
  std::vector<std::string> names;
  if (const Section* s = doc.find(key))
    for (const auto& p : s->values) names.push_back(p.first);
  return names;
}

std::vector<std::string> Registry::subkeys(const std::string& key) const {
  Document doc = load(path_);
  std::set<std::string> seen;
  std::vector<std::string> result;
  for (const auto& s : doc.sections) {
    if (!is_subkey_of(s.key, key)) continue;
    // For the key "A" and the section "A\b\c" the rest is "b\c" and the child "b", so a level
    // without a section of its own is still listed.
    std::string rest = s.key.substr(key.size() + 1);
    std::string child = rest.substr(0, rest.find('\\'));
    if (!child.empty() && seen.insert(lower(child)).second) result.push_back(child);
  }
  std::sort(result.begin(), result.end());
  return result;
}

bool Registry::key_exists(const std::string& key) const {
  // True only for a key with its own section, even an empty one; a key known just through its
  // subkeys does not count.
  return load(path_).find(key) != nullptr;
}

void Registry::set(const std::string& key, const std::string& name, const Value& value) {
  WriteLock lock(path_);
  Document doc = load(path_);
  Section* s = doc.find(key);
  if (s == nullptr) {
    doc.sections.push_back(Section{key, {}});
    s = &doc.sections.back();
  }
  auto it = std::find_if(s->values.begin(), s->values.end(),
                         [&](auto& p) { return lower(p.first) == lower(name); });
  if (it != s->values.end())
    it->second = value;
  else
    s->values.emplace_back(name, value);
  lda::write_file_atomically(path_, render(doc), 0644);
}

bool Registry::remove_value(const std::string& key, const std::string& name) {
  WriteLock lock(path_);
  Document doc = load(path_);
  Section* s = doc.find(key);
  // Returning before the write leaves the file untouched when there is nothing to remove.
  if (s == nullptr) return false;
  auto it = std::find_if(s->values.begin(), s->values.end(),
                         [&](auto& p) { return lower(p.first) == lower(name); });
  if (it == s->values.end()) return false;
  s->values.erase(it);
  lda::write_file_atomically(path_, render(doc), 0644);
  return true;
}

bool Registry::remove_key(const std::string& key) {
  WriteLock lock(path_);
  Document doc = load(path_);
  auto before = doc.sections.size();
  std::erase_if(doc.sections, [&](const Section& s) {
    return lower(s.key) == lower(key) || is_subkey_of(s.key, key);
  });
  if (doc.sections.size() == before) return false;
  lda::write_file_atomically(path_, render(doc), 0644);
  return true;
}

}  // namespace registry
