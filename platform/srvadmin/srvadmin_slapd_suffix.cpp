// Suffixes and their LDIF export and import. Each suffix is one database of the managed
// server, listed in the configuration file ("zorvex-slapdSuffix" of the directory back
// end); a change takes effect at the server's next start. Export runs slapcat and import
// slapadd, started with argv and the caller's descriptors, never through a shell.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "secure_file.h"
#include "srvadmin.h"
#include "srvadmin_slapd.h"
#include "store_connection.h"
#include "store_dump.h"
#include "store_lock.h"
#include "unique_fd.h"
#include "store_password.h"

using namespace srvadmin_slapd;

struct slapd_trees {
  std::vector<std::string> backing;
  std::vector<char*> dns;
};

namespace {

constexpr Setting kSuffixes{kDirectoryEntry, "zorvex-slapdSuffix"};
constexpr const char* kBackendClass = "zorvex-slapdRdbmBackend";
constexpr const char* kLocalSuffix = "cn=localhost";

std::string parent_of(const std::string& dn) {
  char** parts = lcp_explode_dn(dn.c_str(), 0);
  if (parts == nullptr) return "";
  std::string parent;
  for (char** p = parts + (parts[0] != nullptr ? 1 : 0); *p != nullptr; ++p) {
    if (!parent.empty()) parent += ',';
    parent += *p;
  }
  lcp_free_exploded_dn(parts);
  return parent;
}

bool is_reserved(const std::string& dn) {
  for (const char* const* r = slapd_get_reserved_dns(); *r != nullptr; ++r)
    if (comparable_dn(dn) == comparable_dn(*r)) return true;
  return false;
}

bool server_stopped() { return server_state(paths()) == SLAPD_STOPPED; }

// ---- LDIF records ------------------------------------------------------------------------

// One record of an LDIF file: its text as it stands and its DN (decoded).
struct Record {
  std::string text;
  std::string dn;
  int first_line = 0;  // the line of the file where text begins
  bool secret = false;  // a value of a type kept hashed (userPassword, secretKey)
};

std::string decode_base64(const std::string& in) {
  std::string out;
  int bits = 0;
  unsigned value = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else
      continue;
    value = (value << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  return out;
}

// Reads the records of an LDIF file one by one (blank lines end a record, "#" lines are
// comments, a line that begins with a blank continues the one before).
class LdifReader {
 public:
  explicit LdifReader(const std::string& path) : in_(path) {}
  bool good() const { return static_cast<bool>(in_); }

  bool next(Record& record) {
    record = Record{};
    std::string line, logical;
    bool any = false;
    auto finish_line = [&] {
      if (logical.empty()) return;
      const std::size_t colon = logical.find(':');
      if (colon != std::string::npos &&
          is_secret_attribute_type(logical.substr(0, colon).c_str()) != 0)
        record.secret = true;
      if (record.dn.empty() && strncasecmp(logical.c_str(), "dn:", 3) == 0) {
        if (logical.size() > 3 && logical[3] == ':')
          record.dn = decode_base64(logical.substr(4));
        else
          record.dn = logical.substr(3);
        size_t start = record.dn.find_first_not_of(' ');
        record.dn = start == std::string::npos ? "" : record.dn.substr(start);
      }
      logical.clear();
    };
    while (std::getline(in_, line)) {
      ++line_number_;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) {
        if (any) {
          finish_line();
          return true;
        }
        continue;
      }
      if (!any && strncasecmp(line.c_str(), "version:", 8) == 0) {
        saw_version_ = true;
        continue;
      }
      if (record.text.empty()) record.first_line = line_number_;
      if (line[0] == '#' && logical.empty()) {
        record.text += line + "\n";
        continue;
      }
      any = true;
      record.text += line + "\n";
      if (line[0] == ' ') {
        logical += line.substr(1);
      } else {
        finish_line();
        logical = line;
      }
    }
    finish_line();
    return any;
  }

  int line_number() const { return line_number_; }
  // Whether a record began with a "version:" line, which the reader leaves out.
  bool saw_version() const { return saw_version_; }

 private:
  std::ifstream in_;
  int line_number_ = 0;
  bool saw_version_ = false;
};

// The value of a secret type as the store keeps it (rdbm_attr_encode_pwd_secretkey, as
// massload hashes it): a clear value becomes its salted hash, a hash made elsewhere stays.
std::string stored_secret(const std::string& type, const std::string& value) {
  berval held{static_cast<ber_len_t>(value.size()),
              static_cast<char*>(std::malloc(value.size() + 1))};
  if (held.bv_val == nullptr) throw Failure(SLAPD_FAILED, "out of memory");
  std::memcpy(held.bv_val, value.c_str(), value.size() + 1);
  berval* values[] = {&held, nullptr};
  std::string name = type;
  Attribute attribute{name.data(), values, nullptr};
  Entry entry{nullptr, 0, &attribute};
  const int rc = rdbm_attr_encode_pwd_secretkey(nullptr, &entry);
  std::string stored(held.bv_val, held.bv_len);
  std::free(held.bv_val);
  if (rc != 0)
    throw Failure(SLAPD_FAILED, "a password could not be hashed (the random source failed)");
  return stored;
}

// The record's text with each clear userPassword and secretKey value hashed: one rule for
// every way entries come in. Other lines, hashed values and values given by URL ("<") stay
// as the file has them.
std::string hash_clear_secrets(const std::string& text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    // One logical line: a line and the lines that continue it (beginning with a blank).
    std::size_t end = text.find('\n', at);
    while (end != std::string::npos && end + 1 < text.size() && text[end + 1] == ' ')
      end = text.find('\n', end + 1);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string raw = text.substr(at, end - at);
    at = end;
    std::string logical;
    for (std::size_t from = 0; from < raw.size();) {
      std::size_t stop = raw.find('\n', from);
      if (stop == std::string::npos) stop = raw.size();
      const std::size_t begin = from == 0 ? 0 : from + 1;  // a continuation's blank
      logical.append(raw, begin, stop - begin);
      from = stop + 1;
    }
    const std::size_t colon = logical.find(':');
    if (raw[0] == '#' || colon == std::string::npos ||
        is_secret_attribute_type(logical.substr(0, colon).c_str()) == 0) {
      out += raw;
      continue;
    }
    const std::string type = logical.substr(0, colon);
    std::string rest = logical.substr(colon + 1);
    if (!rest.empty() && rest[0] == '<') {
      out += raw;
      continue;
    }
    const bool encoded = !rest.empty() && rest[0] == ':';
    if (encoded) rest.erase(0, 1);
    rest.erase(0, std::min(rest.size(), rest.find_first_not_of(' ')));
    const std::string value = encoded ? decode_base64(rest) : rest;
    const std::string stored = stored_secret(type, value);
    out += stored == value ? raw : type + ": " + stored + "\n";
  }
  return out;
}

// The suffix among suffixes that holds dn (the longest), or empty.
std::string holding_suffix(const std::string& dn, const std::vector<std::string>& suffixes) {
  std::string best;
  for (const auto& s : suffixes)
    if (dn_within(dn, s) && comparable_dn(s).size() > comparable_dn(best).size()) best = s;
  return best;
}

// Flushes a database's files and directory to disk.
void sync_database(const std::string& dir) {
  for (const std::string& name : {dir + "/data.mdb", dir}) {
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    fsync(fd);
    close(fd);
  }
}

struct FdCloser {
  void operator()(int* fd) const {
    if (*fd >= 0) close(*fd);
    delete fd;
  }
};

std::string directory_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void sync_directory(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// A file of our own that goes when the scope ends, unless path was cleared.
struct ScratchFile {
  explicit ScratchFile(std::string p) : path(std::move(p)) {}
  ~ScratchFile() {
    if (!path.empty()) unlink(path.c_str());
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  std::string path;
};

// The export configurations ("slapd-export-<pid>.conf") that exports killed before they
// removed theirs left in the state folder: those of processes that are gone.
void remove_stale_export_configurations(const std::string& state) {
  static const std::string kPrefix = "slapd-export-", kEnding = ".conf";
  std::error_code ec;
  std::vector<std::string> stale;
  for (const auto& item : std::filesystem::directory_iterator(state, ec)) {
    const std::string name = item.path().filename().string();
    if (name.size() <= kPrefix.size() + kEnding.size() || name.rfind(kPrefix, 0) != 0 ||
        !name.ends_with(kEnding))
      continue;
    const std::string digits =
        name.substr(kPrefix.size(), name.size() - kPrefix.size() - kEnding.size());
    if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const pid_t pid = static_cast<pid_t>(std::stol(digits));
    if (pid > 0 && pid != getpid() && kill(pid, 0) != 0 && errno == ESRCH)
      stale.push_back(item.path().string());
  }
  for (const std::string& path : stale) unlink(path.c_str());
}

// Runs the loader with its messages going to a file in memory, which a full disk cannot
// keep from holding its reason: its exit status, and what it said in *said.
int run_loader(const std::vector<std::string>& argv, int out, std::string* said) {
  lda::UniqueFd messages(memfd_create("slapadd-messages", MFD_CLOEXEC));
  if (messages.get() < 0)
    throw Failure(SLAPD_FAILED,
                  std::string("cannot keep the loader's messages: ") + std::strerror(errno));
  const int status = run_program(argv, -1, out, messages.get());
  said->clear();
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t n = pread(messages.get(), buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said->append(buffer, static_cast<size_t>(n));
    at += n;
  }
  return status;
}

std::string database_directory(const std::string& databases, const std::string& suffix) {
  return databases + "/" + database_directory_name(suffix);
}

bool has_database(const Paths& p, const std::string& suffix) {
  struct stat st;
  return stat((database_directory(p.databases, suffix) + "/data.mdb").c_str(), &st) == 0;
}

// The highest EID the database of suffix took from the store (0: none yet).
int64_t taken_from_store(const Paths& p, const std::string& suffix) {
  std::ifstream in(database_directory(p.databases, suffix) + "/" + kStoreTaken);
  long long eid = 0;
  if (!(in >> eid) || eid < 0) return 0;
  return eid;
}

// The comment of an export that carries a database's mark: "# store.taken: <EID> <suffix>",
// before the suffix's entries.
const std::string kCarriedMark = std::string("# ") + kStoreTaken + ": ";

// The marks an export carries, by suffix.
std::map<std::string, int64_t> carried_marks(const std::string& file) {
  std::map<std::string, int64_t> marks;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(kCarriedMark, 0) != 0) continue;
    char* end = nullptr;
    const long long eid = std::strtoll(line.c_str() + kCarriedMark.size(), &end, 10);
    if (eid > 0 && *end == ' ' && end[1] != '\0') marks[end + 1] = eid;
  }
  return marks;
}

// Names slapd keeps for itself beside the system's reserved DNs.
constexpr const char* kSlapdOwnDns[] = {"cn=config", "cn=subschema"};

// Whether dn may not become a suffix: a DN the server keeps for itself, one below such a
// DN, or one at or below an administrator who has a database of its own (outside every
// suffix).
bool reserved_for_the_server(const std::string& dn, const ServerSettings& s) {
  if (is_reserved(dn)) return true;
  std::vector<std::string> own(std::begin(kSlapdOwnDns), std::end(kSlapdOwnDns));
  for (const char* const* r = slapd_get_reserved_dns(); *r != nullptr; ++r) own.push_back(*r);
  for (const auto& r : own)
    if (dn_within(dn, r)) return true;
  if (s.admin_dn.empty() || !dn_within(dn, s.admin_dn)) return false;
  for (const auto& suffix : s.suffixes)
    if (dn_within(s.admin_dn, suffix)) return false;
  return !dn_within(s.admin_dn, kLocalSuffix);
}

// One LDIF import, all or nothing: plan reads the file and splits it by suffix, load
// makes each database's new copy, commit swaps the copies in. Whatever is left in the
// work directory (new copies, or the old databases after a commit) goes with the object.
class Import {
 public:
  Import(const Paths& p, std::string file, int out, int err)
      : p_(p),
        file_(std::move(file)),
        out_(out),
        err_(err),
        work_(p.databases + "/.import-" + std::to_string(getpid())) {}
  ~Import() {
    std::error_code ignored;
    std::filesystem::remove_all(work_, ignored);
  }
  Import(const Import&) = delete;
  Import& operator=(const Import&) = delete;

  int plan(const ServerSettings& settings);
  int load(const ServerSettings& settings);
  int commit();

 private:
  // The entries of one suffix: the part file and, for each record, its first line there
  // and in the imported file.
  struct Part {
    std::string path;
    std::unique_ptr<std::ofstream> writer;
    int lines = 0;
    struct Start {
      int part_line, file_line;
      std::string dn;
    };
    std::vector<Start> starts;
    const Start* record_at(int part_line) const;
  };

  int find_new_suffixes(const ServerSettings& settings);
  bool whole_file_is_one_part();
  int split();
  int refused(const std::string& suffix, const Part& part, int status,
              const std::string& messages) const;
  std::string new_copy(const std::string& suffix) const {
    return database_directory(work_ + "/db", suffix);
  }

  Paths p_;
  std::string file_;
  int out_, err_;
  std::string work_;
  std::vector<std::string> suffixes_before_, suffixes_;
  std::vector<std::string> added_;
  std::vector<std::pair<std::string, int>> records_;  // each record's DN and first line
  bool version_line_ = false;
  bool secrets_ = false;  // a record has a userPassword or secretKey value
  std::map<std::string, Part> parts_;
};

const Import::Part::Start* Import::Part::record_at(int part_line) const {
  const Start* found = nullptr;
  for (const auto& start : starts)
    if (start.part_line <= part_line) found = &start;
  return found;
}

int Import::plan(const ServerSettings& settings) {
  // Work left by an import that was killed is of no use to anyone.
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(p_.databases, ignored))
    if (entry.path().filename().string().rfind(".import-", 0) == 0)
      std::filesystem::remove_all(entry.path(), ignored);
  suffixes_before_ = read_setting_values(kSuffixes);
  suffixes_ = suffixes_before_;
  int rc = find_new_suffixes(settings);
  if (rc != SLAPD_SUCCESS) return rc;
  if (mkdir(work_.c_str(), 0700) != 0 || mkdir((work_ + "/db").c_str(), 0700) != 0) {
    say(err_, "cannot make " + work_ + ": " + std::strerror(errno));
    return SLAPD_FAILED;
  }
  return whole_file_is_one_part() ? SLAPD_SUCCESS : split();
}

// When every entry goes to one database, slapadd reads the file itself (its line numbers
// are the file's); not a file with a "version:" line, which slapadd cannot read, nor one
// with passwords, which are hashed on the way.
bool Import::whole_file_is_one_part() {
  if (version_line_ || secrets_) return false;
  std::string only;
  for (const auto& [dn, line] : records_) {
    if (dn_within(dn, kLocalSuffix)) return false;
    std::string suffix = holding_suffix(dn, suffixes_);
    if (&dn != &records_.front().first && suffix != only) return false;
    only = suffix;
  }
  if (records_.empty()) return true;
  Part& part = parts_[only];
  part.path = file_;
  for (const auto& [dn, line] : records_) part.starts.push_back({line, line, dn});
  return true;
}

// First pass: the DNs, to find the suffixes the file needs. A top entry the server keeps
// for itself is refused before anything changes.
int Import::find_new_suffixes(const ServerSettings& settings) {
  LdifReader reader(file_);
  if (!reader.good()) {
    say(err_, "cannot read " + file_);
    return SLAPD_FAILED;
  }
  std::set<std::string> dns;
  Record r;
  while (reader.next(r)) {
    if (r.dn.empty()) {
      say(err_, file_ + ", line " + std::to_string(r.first_line) + ": a record without a DN");
      return SLAPD_LDIF_NOT_LOADED;
    }
    dns.insert(comparable_dn(r.dn));
    records_.emplace_back(r.dn, r.first_line);
    secrets_ = secrets_ || r.secret;
  }
  version_line_ = reader.saw_version();
  for (const auto& [dn, line] : records_) {
    if (dn_within(dn, kLocalSuffix) || !holding_suffix(dn, suffixes_).empty()) continue;
    if (dns.count(comparable_dn(parent_of(dn))) != 0) continue;  // its parent comes too
    if (reserved_for_the_server(dn, settings)) {
      say(err_, file_ + ", line " + std::to_string(line) + ": the entry " + dn +
                    " would be a new suffix, but the server keeps that name for itself");
      return SLAPD_LDIF_NOT_LOADED;
    }
    suffixes_.push_back(dn);
    added_.push_back(dn);
  }
  return SLAPD_SUCCESS;
}

// Second pass: one part file per suffix.
int Import::split() {
  LdifReader reader(file_);
  Record r;
  while (reader.next(r)) {
    if (dn_within(r.dn, kLocalSuffix)) continue;  // the server's own entries stay its own
    std::string suffix = holding_suffix(r.dn, suffixes_);
    Part& part = parts_[suffix];
    if (!part.writer) {
      part.path = work_ + "/part-" + std::to_string(parts_.size()) + ".ldif";
      part.writer = std::make_unique<std::ofstream>(part.path);
    }
    part.starts.push_back({part.lines + 1, r.first_line, r.dn});
    const std::string text = r.secret ? hash_clear_secrets(r.text) : r.text;
    *part.writer << text << "\n";
    part.lines += static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
  }
  for (auto& [suffix, part] : parts_) {
    part.writer->close();
    if (part.writer->fail()) {
      say(err_, "cannot write " + part.path);
      return SLAPD_FAILED;
    }
  }
  return SLAPD_SUCCESS;
}

// Each database with entries to load: a copy of its data in the work directory, loaded by
// slapadd, synced once at the end (the copy's configuration does not sync each entry).
int Import::load(const ServerSettings& settings) {
  ServerSettings s = settings;
  s.suffixes.clear();
  for (const auto& suffix : suffixes_)
    if (parts_.count(suffix) != 0) s.suffixes.push_back(suffix);
  s.bulk_load = true;
  Paths copies = p_;
  copies.databases = work_ + "/db";
  std::string conf = work_ + "/slapd-load.conf";
  lda::write_file_atomically(p_.schema, local_schema_text(), 0600);
  lda::write_file_atomically(conf, generate_slapd_conf(s, copies, false), 0600);
  // slapd reads every database's directory name; only the loaded ones are opened.
  mkdir(database_directory(copies.databases, kLocalSuffix).c_str(), 0700);
  for (const auto& [suffix, part] : parts_) {
    std::string copy = new_copy(suffix);
    if (mkdir(copy.c_str(), 0700) != 0) {
      say(err_, "cannot make " + copy + ": " + std::strerror(errno));
      return SLAPD_FAILED;
    }
    if (!has_database(p_, suffix)) continue;
    const std::string live = database_directory(p_.databases, suffix);
    std::filesystem::copy_file(live + "/data.mdb", copy + "/data.mdb");
    // The copy takes the database's place: with the mark of what the database took from
    // the store, or the next start would take again what was since deleted or renamed.
    struct stat st;
    if (stat((live + "/" + kStoreTaken).c_str(), &st) == 0)
      std::filesystem::copy_file(live + "/" + kStoreTaken, copy + "/" + kStoreTaken);
  }
  for (const auto& [suffix, part] : parts_) {
    say(out_, "Loading " + suffix);
    std::string text;
    const int status =
        run_loader({kSlapaddProgram, "-g", "-f", conf, "-b", suffix, "-l", part.path}, out_, &text);
    if (status != 0) return refused(suffix, part, status, text);
    if (!text.empty()) say(err_, text.substr(0, text.size() - (text.back() == '\n' ? 1 : 0)));
    sync_database(new_copy(suffix));
  }
  return SLAPD_SUCCESS;
}

// Tells which entry of the file the loader refused: its messages with their line numbers
// taken back to the file's, then the line and the DN.
int Import::refused(const std::string& suffix, const Part& part, int status,
                    const std::string& messages) const {
  const Part::Start* first = nullptr;
  int file_line = 0;
  std::string mapped;
  std::istringstream lines(messages);
  std::string line;
  while (std::getline(lines, line)) {
    size_t at = line.find("(line=");
    if (at != std::string::npos) {
      int part_line = std::atoi(line.c_str() + at + 6);
      const Part::Start* start = part.record_at(part_line);
      size_t end = line.find(')', at);
      if (start != nullptr && end != std::string::npos) {
        int here = start->file_line + (part_line - start->part_line);
        line = line.substr(0, at) + "(line " + std::to_string(here) + ")" + line.substr(end + 1);
        if (first == nullptr) {
          first = start;
          file_line = here;
        }
      }
    }
    mapped += line + "\n";
  }
  // An entry the database holds already (or the file holds twice): said in words, with
  // what to do, in place of the database's own code.
  const bool held = messages.find("MDB_KEYEXIST") != std::string::npos;
  if (!mapped.empty() && !held) say(err_, mapped.substr(0, mapped.size() - 1));
  if (first != nullptr && held)
    say(err_, file_ + ", line " + std::to_string(file_line) + ": the entry " + first->dn +
                  " is in the directory already (or twice in the file); nothing was imported. "
                  "Take the entries the directory holds out of the file, or remove them from "
                  "the directory first, then import again.");
  else if (first != nullptr)
    say(err_, file_ + ", line " + std::to_string(file_line) + ": the entry " + first->dn +
                  " was refused; nothing was imported");
  else
    say(err_, file_ + ": the loader refused the entries of " + suffix + " (exit status " +
                  std::to_string(status) + "); nothing was imported");
  return SLAPD_LDIF_NOT_LOADED;
}

// The new suffixes join the settings, then each new copy takes its database's place (the
// old one moves into the work directory, which goes at the end). A failure on the way
// puts back what was swapped.
int Import::commit() {
  if (!added_.empty()) write_setting_values(kSuffixes, suffixes_, kBackendClass);
  std::vector<std::pair<std::string, bool>> swapped;  // suffix, whether it had a database
  int failure = 0;
  for (const auto& [suffix, part] : parts_) {
    std::string copy = new_copy(suffix), target = database_directory(p_.databases, suffix);
    struct stat st;
    bool existed = stat(target.c_str(), &st) == 0;
    int rc = existed ? renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE)
                     : rename(copy.c_str(), target.c_str());
    if (rc != 0) {
      failure = errno;
      break;
    }
    swapped.emplace_back(suffix, existed);
  }
  if (failure == 0) {
    sync_directory(p_.databases);
    for (const auto& a : added_) say(out_, "New suffix " + a);
    return SLAPD_SUCCESS;
  }
  for (auto it = swapped.rbegin(); it != swapped.rend(); ++it) {
    std::string copy = new_copy(it->first), target = database_directory(p_.databases, it->first);
    if (it->second)
      renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE);
    else
      rename(target.c_str(), copy.c_str());
  }
  if (!added_.empty()) write_setting_values(kSuffixes, suffixes_before_, kBackendClass);
  say(err_, "cannot put the loaded databases in place: " + std::string(std::strerror(failure)));
  return SLAPD_FAILED;
}

// A configuration for slapcat over the databases of s.suffixes (each made already), written
// to path (0600).
void write_slapcat_configuration(const Paths& p, const ServerSettings& s, const std::string& path) {
  lda::write_file_atomically(p.schema, local_schema_text(), 0600);
  mkdir(database_directory(p.databases, kLocalSuffix).c_str(), 0700);  // read, never opened
  lda::write_file_atomically(path, generate_slapd_conf(s, p, false), 0600);
}

// The newest set-aside database of a suffix ("<directory>.removed-<time>"), "" when none.
// The time is written with a fixed width, so the greatest name is the newest.
std::string newest_set_aside(const Paths& p, const std::string& suffix) {
  const std::string prefix = database_directory_name(suffix) + ".removed-";
  std::string newest;
  std::error_code ec;
  for (const auto& item : std::filesystem::directory_iterator(p.databases, ec)) {
    const std::string name = item.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) == 0 && item.is_directory(ec) && name > newest)
      newest = name;
  }
  return newest.empty() ? newest : p.databases + "/" + newest;
}

}  // namespace

extern "C" {

int slapd_list_db_trees(const char* backend, int* count, slapd_trees** list, char*** dns) {
  return guarded("slapd_list_db_trees", [&] {
    if (backend == nullptr || count == nullptr || list == nullptr || dns == nullptr)
      return SLAPD_PARAM_ERROR;
    auto trees = std::make_unique<slapd_trees>();
    trees->backing.push_back(kLocalSuffix);
    for (auto& s : read_setting_values(kSuffixes))
      if (comparable_dn(s) != kLocalSuffix) trees->backing.push_back(s);
    for (auto& dn : trees->backing) trees->dns.push_back(dn.data());
    trees->dns.push_back(nullptr);
    *count = static_cast<int>(trees->backing.size());
    *dns = trees->dns.data();
    *list = trees.release();
    return SLAPD_SUCCESS;
  });
}

int slapd_free_trees(slapd_trees* list) {
  if (list == nullptr) return SLAPD_NO_SUCH_ENTRY;
  delete list;
  return SLAPD_SUCCESS;
}

int slapd_db_create_tree(const char* backend, const char* suffix) {
  return guarded("slapd_db_create_tree", [&] {
    if (backend == nullptr || suffix == nullptr) return SLAPD_PARAM_ERROR;
    std::string dn = suffix;
    size_t start = dn.find_first_not_of(' ');
    if (start == std::string::npos || slapd_dn_valid(suffix, 0, nullptr, nullptr) != 0)
      return SLAPD_DN_INVALID;
    if (reserved_for_the_server(dn, read_server_settings(paths()))) return SLAPD_SUFFIX_EXISTS;
    auto suffixes = read_setting_values(kSuffixes);
    for (const auto& s : suffixes)
      if (comparable_dn(s) == comparable_dn(dn)) return SLAPD_SUFFIX_EXISTS;
    // A suffix added back takes back its newest set-aside database, entries and take mark
    // with it, unless it has a database already.
    Paths p = paths();
    const std::string directory = database_directory(p.databases, dn);
    const std::string aside = newest_set_aside(p, dn);
    struct stat st;
    if (!aside.empty() && lstat(directory.c_str(), &st) != 0) {
      if (rename(aside.c_str(), directory.c_str()) != 0)
        throw Failure(SLAPD_FAILED, "cannot take back the set-aside database " + aside + ": " +
                                        std::strerror(errno));
      sync_directory(p.databases);
    }
    suffixes.push_back(dn);
    write_setting_values(kSuffixes, suffixes, kBackendClass);
    return SLAPD_SUCCESS;
  });
}

// The entries of the suffix's database as slapd holds them (slapcat reads it whether or
// not the server runs): 0 when the suffix has no database yet.
int slapd_db_count_entries(const char* suffix, long long* entries) {
  return guarded("slapd_db_count_entries", [&] {
    if (suffix == nullptr || entries == nullptr) return SLAPD_PARAM_ERROR;
    *entries = 0;
    Paths p = paths();
    if (!has_database(p, suffix)) return SLAPD_SUCCESS;
    ensure_state_directories(p);
    ServerSettings s = read_server_settings(p);
    s.suffixes = {suffix};
    // The export's name: a count killed on the way leaves what the next export removes.
    remove_stale_export_configurations(p.state);
    ScratchFile conf(p.state + "/slapd-export-" + std::to_string(getpid()) + ".conf");
    write_slapcat_configuration(p, s, conf.path);
    std::string scratch = p.state + "/slapd-count-XXXXXX";
    const int fd = mkostemp(scratch.data(), O_CLOEXEC);
    if (fd < 0)
      throw Failure(SLAPD_FAILED,
                    "cannot make a scratch file in " + p.state + ": " + std::strerror(errno));
    unlink(scratch.c_str());  // gone with the descriptor
    std::unique_ptr<int, FdCloser> output(new int(fd));
    const int status =
        run_program({kSlapcatProgram, "-g", "-f", conf.path, "-b", suffix}, -1, fd, -1);
    if (status != 0)
      throw Failure(SLAPD_FAILED, "slapcat could not read the database of " + std::string(suffix) +
                                      " (exit status " + std::to_string(status) + ")");
    // Every entry begins with its "dn:" line ("dn::" when encoded); no other line does (a
    // continuation line begins with a blank).
    lseek(fd, 0, SEEK_SET);
    char buffer[65536];
    int column = 0;
    bool candidate = true;
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
      for (ssize_t i = 0; i < got; ++i) {
        const char c = buffer[i];
        if (c == '\n') {
          column = 0;
          candidate = true;
          continue;
        }
        if (candidate && column < 3) {
          if (std::tolower(static_cast<unsigned char>(c)) != "dn:"[column])
            candidate = false;
          else if (column == 2)
            ++*entries;
        }
        ++column;
      }
    }
    if (got < 0)
      throw Failure(SLAPD_FAILED,
                    "cannot read slapcat's output: " + std::string(std::strerror(errno)));
    return SLAPD_SUCCESS;
  });
}

// The suffix leaves the configuration; its database directory is set aside with the time
// of removal in its name, so that entries are never destroyed by a removal.
int slapd_db_delete_suffix(const char* backend, const char* suffix) {
  return guarded("slapd_db_delete_suffix", [&] {
    if (backend == nullptr || suffix == nullptr) return SLAPD_PARAM_ERROR;
    auto suffixes = read_setting_values(kSuffixes);
    std::vector<std::string> kept;
    bool found = false;
    for (const auto& s : suffixes) {
      if (comparable_dn(s) == comparable_dn(suffix))
        found = true;
      else
        kept.push_back(s);
    }
    if (!found) return SLAPD_NO_SUCH_ENTRY;
    write_setting_values(kSuffixes, kept, kBackendClass);
    Paths p = paths();
    std::string dir = p.databases + "/" + database_directory_name(suffix);
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) {
      char stamp[32];
      time_t now = time(nullptr);
      struct tm t {};
      gmtime_r(&now, &t);
      strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &t);
      std::string aside = dir + ".removed-" + stamp;
      if (rename(dir.c_str(), aside.c_str()) != 0)
        report("slapd_db_delete_suffix", "cannot set " + dir + " aside");
    }
    return SLAPD_SUCCESS;
  });
}

// Every suffix's entries, suffix by suffix, into one LDIF file (mode 0600: it holds
// password hashes). The server may be running. The entries go to a new file beside the
// target, which replaces the target only when every suffix was exported: a failed export
// leaves an earlier file as it was.
int slapd_db_backup_to_LDIF(const char* backend, const char* file, int out, int err) {
  return guarded("slapd_db_backup_to_LDIF", [&] {
    if (backend == nullptr || file == nullptr || *file == '\0') return SLAPD_PARAM_ERROR;
    Paths p = paths();
    ensure_state_directories(p);
    ServerSettings s = read_server_settings(p);
    // slapcat gets a configuration of its own made from the settings, so that a suffix
    // added since the server started is known to it; a suffix whose database was never
    // made holds no entries and is left out.
    std::vector<std::string> exported;
    for (const auto& suffix : s.suffixes)
      if (has_database(p, suffix)) exported.push_back(suffix);
    s.suffixes = exported;
    remove_stale_export_configurations(p.state);
    ScratchFile conf(p.state + "/slapd-export-" + std::to_string(getpid()) + ".conf");
    write_slapcat_configuration(p, s, conf.path);

    std::string target = file;
    struct stat st;
    if (lstat(file, &st) == 0 && !S_ISREG(st.st_mode)) {
      // A link planted at the target (after the caller checked it) is refused rather
      // than followed to whatever file it names.
      say(err, "cannot write " + target + ": it is " +
                   (S_ISLNK(st.st_mode) ? "a symbolic link" : "not a regular file"));
      return SLAPD_FAILED;
    }
    // O_EXCL and O_NOFOLLOW: the new file is ours alone, never a link planted meanwhile.
    ScratchFile temp(directory_of(target) + "/." + base_name(target) + ".export-XXXXXX");
    int fd = mkostemp(temp.path.data(), O_CLOEXEC);
    if (fd < 0) {
      temp.path.clear();
      say(err, "cannot write beside " + target + ": " + std::strerror(errno));
      return SLAPD_FAILED;
    }
    std::unique_ptr<int, FdCloser> written(new int(fd));
    lda::keep_folder_owner(temp.path);  // a root run's file is the folder owner's
    for (const auto& suffix : exported) {
      say(out, "Exporting " + suffix);
      // What the database took from the store goes with its entries, so that a restore of
      // the file and the store together takes nothing again that was since deleted.
      if (const int64_t mark = taken_from_store(p, suffix); mark > 0)
        say(fd, kCarriedMark + std::to_string(mark) + " " + suffix);
      int status = run_program({kSlapcatProgram, "-g", "-f", conf.path, "-b", suffix}, -1, fd, err);
      if (status != 0) {
        say(err, "export of " + suffix + " failed (exit status " + std::to_string(status) + ")");
        return SLAPD_FAILED;
      }
    }
    if (fsync(fd) != 0 || rename(temp.path.c_str(), target.c_str()) != 0) {
      say(err, "cannot write " + target + ": " + std::strerror(errno));
      return SLAPD_FAILED;
    }
    temp.path.clear();
    sync_directory(directory_of(target));
    say(out, "Export complete: " + target);
    return SLAPD_SUCCESS;
  });
}

// Loads an LDIF file into the stopped server's databases, all or nothing. Entries outside
// every suffix bring their own: the top entries of such a subtree become new suffixes.
// The start lock is held throughout, so no server starts on a half-made database. Each
// database that gets entries is loaded by slapadd into a fresh copy beside the old one;
// only when every copy loaded do the copies replace the databases and the new suffixes
// join the settings. A refused entry gives SLAPD_LDIF_NOT_LOADED, with its line in the
// file and its DN on err, and leaves data and settings as they were.
int slapd_db_create_from_LDIF(const char* backend, const char* file, int out, int err) {
  return guarded("slapd_db_create_from_LDIF", [&] {
    if (backend == nullptr || file == nullptr || *file == '\0') return SLAPD_PARAM_ERROR;
    Paths p = paths();
    ensure_state_directories(p);
    StartLock lock(p);
    if (!server_stopped()) {
      say(err, "The server must be stopped to load an LDIF file.");
      return SLAPD_LDIF_NOT_LOADED;
    }
    ServerSettings settings = read_server_settings(p);
    Import import(p, file, out, err);
    int rc = import.plan(settings);
    if (rc == SLAPD_SUCCESS) rc = import.load(settings);
    if (rc == SLAPD_SUCCESS) rc = import.commit();
    if (rc == SLAPD_SUCCESS) say(out, "Load complete: " + std::string(file));
    return rc;
  });
}

namespace {

// The entries of an LDIF file, one part file per suffix in directory; throws Failure
// (SLAPD_LDIF_NOT_LOADED) for an entry that no suffix holds.
std::map<std::string, std::string> split_by_suffix(const char* file,
                                                   const std::vector<std::string>& suffixes,
                                                   const std::string& directory) {
  std::map<std::string, std::string> parts;
  std::map<std::string, std::unique_ptr<std::ofstream>> writers;
  LdifReader reader(file);
  if (!reader.good()) throw Failure(SLAPD_FAILED, std::string("cannot read ") + file);
  Record r;
  while (reader.next(r)) {
    if (dn_within(r.dn, kLocalSuffix)) continue;  // the server's own entries stay its own
    const std::string suffix = holding_suffix(r.dn, suffixes);
    if (suffix.empty()) {
      throw Failure(SLAPD_LDIF_NOT_LOADED, "no suffix holds the entry " + r.dn);
    }
    auto& w = writers[suffix];
    if (!w) {
      const std::string part = directory + "/restore-" + std::to_string(parts.size()) + ".ldif";
      parts[suffix] = part;
      const int fd = lda::open_for_root(part, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) close(fd);
      w = std::make_unique<std::ofstream>(part);
    }
    *w << r.text << "\n";
  }
  for (auto& [suffix, w] : writers) w->close();
  return parts;
}

}  // namespace

}  // extern "C"

namespace {

// Where slapd_db_stage_from_LDIF loads the fresh databases, and where slapd_db_swap_staged
// puts the live ones they replace until every suffix is swapped.
std::string staging_directory(const Paths& p) { return p.state + "/db.restoring"; }
std::string replaced_directory(const Paths& p) { return p.state + "/db.replaced"; }

void remove_tree(const std::string& directory) {
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}

// A Failure's text goes to err as well as to the report, so that a task's output file
// holds the reason.
template <typename Body>
int told(const char* operation, int err, Body body) {
  return guarded(operation, [&] {
    try {
      return body();
    } catch (const Failure& f) {
      say(err, f.what());
      throw;
    }
  });
}

}  // namespace

extern "C" {

int slapd_db_stage_from_LDIF(const char* backend, const char* file, int out, int err) {
  return slapd_db_stage_from_LDIF_as(backend, file, nullptr, nullptr, out, err);
}

int slapd_db_stage_from_LDIF_as(const char* backend, const char* file, const char* config,
                                const char* const* schema_stages, int out, int err) {
  return told("slapd_db_stage_from_LDIF", err, [&] {
    if (backend == nullptr || file == nullptr || *file == '\0') return SLAPD_PARAM_ERROR;
    if (!server_stopped()) {
      say(err, "The server must be stopped to restore its entries.");
      return SLAPD_LDIF_NOT_LOADED;
    }
    Paths p = paths();
    prepare_configuration(p, read_server_settings(p), false);
    // The server as it will be once the restore is done: its suffixes and its schema.
    ServerSettings settings = read_server_settings(p, config != nullptr ? config : "");
    for (const char* const* pair = schema_stages; pair != nullptr && pair[0] != nullptr &&
                                                  pair[1] != nullptr;
         pair += 2)
      std::replace(settings.schema_files.begin(), settings.schema_files.end(),
                   std::string(pair[0]), std::string(pair[1]));
    // The fresh databases: a state directory of their own, each suffix's directory in it.
    Paths fresh = p;
    fresh.databases = staging_directory(p);
    remove_tree(fresh.databases);
    struct Cleanup {
      std::string directory;
      ~Cleanup() {
        if (!directory.empty()) remove_tree(directory);
      }
    } cleanup{fresh.databases};
    if (mkdir(fresh.databases.c_str(), 0700) != 0) {
      throw Failure(SLAPD_FAILED, "cannot make " + fresh.databases);
    }
    std::vector<std::string> databases{kLocalSuffix};
    databases.insert(databases.end(), settings.suffixes.begin(), settings.suffixes.end());
    for (const auto& suffix : databases) {
      mkdir((fresh.databases + "/" + database_directory_name(suffix)).c_str(), 0700);
    }
    const auto parts = split_by_suffix(file, settings.suffixes, fresh.databases);
    settings.bulk_load = true;
    const std::string load_conf = fresh.databases + "/slapd-restore.conf";
    lda::write_file_atomically(load_conf, generate_slapd_conf(settings, fresh, false), 0600);
    for (const auto& [suffix, part] : parts) {
      say(out, "Loading " + suffix);
      const int status = run_program(
          {kSlapaddProgram, "-g", "-f", load_conf, "-b", suffix, "-l", part}, -1, out, err);
      if (status != 0) {
        say(err, "the loader refused the entries of " + suffix + " (exit status " +
                     std::to_string(status) + ")");
        return SLAPD_LDIF_NOT_LOADED;
      }
      sync_database(fresh.databases + "/" + database_directory_name(suffix));
    }
    for (const auto& [suffix, part] : parts) unlink(part.c_str());
    unlink(load_conf.c_str());
    // Each database restored takes the mark it had when it was exported.
    for (const auto& [suffix, mark] : carried_marks(file)) {
      const std::string directory = database_directory(fresh.databases, suffix);
      struct stat st;
      if (stat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        lda::write_file_atomically(directory + "/" + kStoreTaken, std::to_string(mark) + "\n",
                                   0600);
    }
    // Only the suffixes' databases are swapped; the server's own stays.
    remove_tree(fresh.databases + "/" + database_directory_name(kLocalSuffix));
    sync_database(fresh.databases);
    lda::keep_folder_owner(fresh.databases);
    cleanup.directory.clear();
    return SLAPD_SUCCESS;
  });
}

int slapd_db_swap_staged(const char* backend, int out, int err) {
  return told("slapd_db_swap_staged", err, [&] {
    if (backend == nullptr) return SLAPD_PARAM_ERROR;
    Paths p = paths();
    const std::string fresh = staging_directory(p);
    const std::string replaced = replaced_directory(p);
    std::error_code ec;
    if (!std::filesystem::is_directory(fresh, ec)) {
      remove_tree(replaced);  // a swap cut short after its last rename
      return SLAPD_NO_SUCH_ENTRY;
    }
    if (mkdir(replaced.c_str(), 0700) == 0) lda::keep_folder_owner(replaced);
    // Each suffix: the live database steps aside, the fresh one takes its place. A run cut
    // short anywhere is finished by the next: a suffix whose fresh database is still
    // staged is swapped, one already swapped is left.
    for (const auto& item : std::filesystem::directory_iterator(fresh)) {
      if (!item.is_directory()) continue;
      const std::string name = item.path().filename().string();
      const std::string live = p.databases + "/" + name;
      const std::string aside = replaced + "/" + name;
      if (std::filesystem::exists(live, ec)) {
        remove_tree(aside);
        if (rename(live.c_str(), aside.c_str()) != 0) {
          throw Failure(SLAPD_FAILED,
                        "cannot set aside the database " + live + ": " + std::strerror(errno));
        }
      }
      if (rename(item.path().c_str(), live.c_str()) != 0) {
        throw Failure(SLAPD_FAILED,
                      "cannot swap in the restored database " + live + ": " + std::strerror(errno));
      }
    }
    sync_database(p.databases);
    remove_tree(fresh);
    remove_tree(replaced);
    say(out, "Restored databases swapped in");
    return SLAPD_SUCCESS;
  });
}

int slapd_db_discard_staged(const char* backend) {
  return guarded("slapd_db_discard_staged", [&] {
    if (backend == nullptr) return SLAPD_PARAM_ERROR;
    remove_tree(staging_directory(paths()));
    return SLAPD_SUCCESS;
  });
}

int slapd_db_restore_from_LDIF(const char* backend, const char* file, int out, int err) {
  int rc = slapd_db_stage_from_LDIF(backend, file, out, err);
  if (rc == SLAPD_SUCCESS) rc = slapd_db_swap_staged(backend, -1, err);
  if (rc == SLAPD_SUCCESS) say(out, "Restore complete: " + std::string(file));
  return rc;
}

}  // extern "C"

// ---- the store's entries, taken at the server's start ---------------------------------

namespace {

// The DN of an LDIF record whose first line names it ("dn:" or "dn::" in base64).
std::string record_dn(const std::string& record) {
  std::string line;
  size_t at = 0;
  while (at < record.size()) {
    size_t end = record.find('\n', at);
    if (end == std::string::npos) end = record.size();
    std::string piece = record.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && !piece.empty() && piece[0] == ' ')
      line += piece.substr(1);
    else if (line.empty())
      line = piece;
    else
      break;
  }
  if (strncasecmp(line.c_str(), "dn:", 3) != 0) return "";
  std::string dn =
      line.size() > 3 && line[3] == ':' ? decode_base64(line.substr(4)) : line.substr(3);
  size_t start = dn.find_first_not_of(' ');
  return start == std::string::npos ? "" : dn.substr(start);
}

// A DN as the server's database and the store compare it: slapcat writes a special
// character of a value as a hex pair ("\2C"), the store as the file gave it ("\,"). Each
// escaped character becomes its hex pair here, whichever way it came.
std::string held_key(const std::string& dn) {
  auto hex = [](char c) {
    return (c >= '0' && c <= '9')   ? c - '0'
           : (c >= 'a' && c <= 'f') ? c - 'a' + 10
           : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                    : -1;
  };
  std::string key;
  for (size_t i = 0; i < dn.size(); ++i) {
    if (dn[i] != '\\' || i + 1 >= dn.size()) {
      key += dn[i];
      continue;
    }
    char c = dn[++i];
    if (i + 1 < dn.size() && hex(c) >= 0 && hex(dn[i + 1]) >= 0)
      c = static_cast<char>(hex(c) * 16 + hex(dn[++i]));
    if (std::strchr(",+\"\\<>;=# ", c) != nullptr && c != '\0') {
      char pair[4];
      std::snprintf(pair, sizeof pair, "\\%02X", static_cast<unsigned char>(c));
      key += pair;
    } else {
      key += c;
    }
  }
  return comparable_dn(key);
}

// The DNs (held_key) the database of suffix holds, read by slapcat.
std::set<std::string> held_dns(const Paths& p, const std::string& suffix, const std::string& work,
                               int log) {
  std::set<std::string> held;
  if (!has_database(p, suffix)) return held;
  const std::string listing = work + "/held.ldif";
  int fd = lda::open_for_root(listing, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) throw Failure(SLAPD_FAILED, "cannot write " + listing + ": " + std::strerror(errno));
  int status;
  try {
    status = run_program({kSlapcatProgram, "-g", "-f", p.conf, "-b", suffix}, -1, fd, log);
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
  if (status != 0)
    throw Failure(SLAPD_FAILED, "cannot read the entries of " + suffix + " (exit status " +
                                    std::to_string(status) + ")");
  LdifReader reader(listing);
  Record r;
  while (reader.next(r)) held.insert(held_key(r.dn));
  unlink(listing.c_str());
  return held;
}

// A new file of the take's work directory, ours alone (mode 0600), written in large
// pieces. A write that fails names the file and the system's reason (a full disk, say).
class WorkFile {
 public:
  explicit WorkFile(std::string path)
      : path_(std::move(path)),
        fd_(open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)) {
    if (fd_.get() < 0) fail(errno);
  }
  const std::string& path() const { return path_; }
  void write(const std::string& text) {
    buffer_ += text;
    if (buffer_.size() >= kChunk) flush();
  }
  // Writes what is buffered and closes the file; called once.
  void close() {
    flush();
    if (::close(fd_.release()) != 0) fail(errno);
  }

 private:
  static constexpr size_t kChunk = 1 << 20;
  void flush() {
    for (size_t at = 0; at < buffer_.size();) {
      const ssize_t n = ::write(fd_.get(), buffer_.data() + at, buffer_.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail(n < 0 ? errno : ENOSPC);
      at += static_cast<size_t>(n);
    }
    buffer_.clear();
  }
  [[noreturn]] void fail(int error) const {
    throw Failure(SLAPD_FAILED, "cannot write " + path_ + ": " + std::strerror(error));
  }

  std::string path_;
  lda::UniqueFd fd_;
  std::string buffer_;
};

std::string entries_text(long count) {
  return std::to_string(count) + (count == 1 ? " entry" : " entries");
}

// The entries a start refused. Each is named with the reason in the error log (the first
// kNamed of them), and kept whole in a file of var/ldap that the administrator corrects
// and imports; the summary goes to the error log and to the start notice, which the start
// and stop page shows. The file is written before the database that leaves them out is
// swapped in, so an entry the store's mark passes is never lost.
class RefusedEntries {
 public:
  RefusedEntries(const Paths& p, int log) : p_(p), log_(log) {}

  // record: the entry as the server was given it; loadable false for a text that is no
  // single LDIF record, which the file holds behind "# " so that it is never imported as
  // it stands.
  void add(const std::string& dn, const std::string& reason, const std::string& record,
           bool loadable) {
    if (count_++ == 0) first_ = dn + " (" + reason + ")";
    if (count_ <= kNamed)
      say(log_, "The server refused the entry " + dn + " of the store: " + reason +
                    "; it is not served.");
    text_ += "# Refused: " + reason + "\n";
    if (loadable) {
      text_ += record;
    } else {
      text_ +=
          "# Its stored text is not a single LDIF record; each of its lines follows behind\n"
          "# \"# \": make one record of them to import it.\n";
      std::istringstream lines(record);
      for (std::string line; std::getline(lines, line);) text_ += "# " + line + "\n";
    }
    text_ += "\n";
    unsaved_ = true;
  }

  void save() {
    if (!unsaved_) return;
    if (path_.empty()) path_ = new_path();
    lda::write_file_atomically(path_, heading() + text_, 0600);
    unsaved_ = false;
  }

  // The summary line in the error log and the start notice; nothing when none was refused.
  void summarise() const {
    if (count_ == 0 || path_.empty()) return;
    const std::string text =
        entries_text(count_) + " of the store " + (count_ == 1 ? "was" : "were") +
        " refused by the server and " + (count_ == 1 ? "is" : "are") +
        " not served; the first: " + first_ + ". " + (count_ == 1 ? "It is" : "They are") + " in " +
        path_ + ": correct " + (count_ == 1 ? "it" : "them") +
        " there, then import that file (Database: import LDIF, with the server stopped).";
    say(log_, text);
    lda::write_file_atomically(p_.state + "/" + kStartNotice, text + "\n", 0600);
  }

 private:
  static constexpr long kNamed = 20;

  // var/ldap/refused-<time>.ldif, a name no earlier start used.
  std::string new_path() const {
    char stamp[32];
    const time_t now = time(nullptr);
    struct tm t {};
    gmtime_r(&now, &t);
    strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &t);
    const std::string stem = p_.home + "/var/ldap/refused-" + stamp;
    std::string path = stem + ".ldif";
    struct stat st;
    for (int n = 2; lstat(path.c_str(), &st) == 0; ++n)
      path = stem + "-" + std::to_string(n) + ".ldif";
    return path;
  }

  std::string heading() const {
    return "# The entries of the store that the directory server refused when it started.\n"
           "# They are not served. Correct each as the line above it says, then import this\n"
           "# file with the server stopped (Database: import LDIF); entries you do not want\n"
           "# served can be left out of it.\n\n";
  }

  const Paths& p_;
  int log_;
  long count_ = 0;
  std::string first_, path_, text_;
  bool unsaved_ = false;
};

// A store entry bound for a suffix's database.
struct Pending {
  enum class State { load, held, refused };
  std::string dn, key;  // key: held_key(dn)
  State state = State::load;
  std::string reason;  // why it is refused
};

// One suffix's new entries in a file of the work directory, in EID order.
struct StorePart {
  std::unique_ptr<WorkFile> file;
  int64_t last = 0;  // the highest EID of the suffix's new entries, refused ones too
};

// Refuses each entry whose parent is neither held by the database nor among the entries
// still to be loaded (a refused parent included), deepest last.
void refuse_orphans(std::vector<Pending>& entries, const std::set<std::string>& held,
                    const std::string& suffix) {
  std::set<std::string> present = held, refused;
  for (const Pending& e : entries)
    (e.state == Pending::State::refused ? refused : present).insert(e.key);
  const std::string top = held_key(suffix);
  for (bool changed = true; changed;) {
    changed = false;
    for (Pending& e : entries) {
      if (e.state != Pending::State::load || e.key == top) continue;
      const std::string parent = parent_of(e.dn);
      const std::string parent_key = held_key(parent);
      if (parent.empty() || present.count(parent_key) != 0) continue;
      e.state = Pending::State::refused;
      e.reason =
          refused.count(parent_key) != 0
              ? "its parent " + parent + " was refused"
              : "its parent " + parent + " is neither in the store nor in the server's database";
      present.erase(e.key);
      refused.insert(e.key);
      changed = true;
    }
  }
}

// What slapadd said of the entries it refused: for each, the line of its file where the
// entry begins and slapd's reason; the parents it found missing at its end; and a failure
// that is no entry's fault (a full disk: "txn_commit failed: No space left on device").
struct LoaderSaid {
  std::map<int, std::string> refused;
  std::vector<std::string> missing;
  std::string failure;
};

LoaderSaid loader_said(const std::string& messages) {
  LoaderSaid said;
  std::istringstream lines(messages);
  std::string line, before;
  bool missing_list = false;
  while (std::getline(lines, line)) {
    // "Error, entries missing!" then "  entry 12: ou=gone,o=example" for each.
    if (line.rfind("Error, entries missing", 0) == 0) {
      missing_list = true;
      continue;
    }
    const size_t colon = line.find(": ");
    if (missing_list && line.find("entry ") != std::string::npos && colon != std::string::npos) {
      said.missing.push_back(line.substr(colon + 2));
      continue;
    }
    missing_list = false;
    const size_t at = line.find("(line=");
    if (at == std::string::npos) {
      if (!line.empty()) before = line;
      continue;
    }
    // 'slapadd: dn="..." (line=N): (65) reason', 'slapadd: could not add entry dn="..."
    // (line=N): reason', or the reason on the line before 'slapadd: could not parse entry
    // (line=N)'.
    const size_t end = line.find("): ", at);
    std::string reason;
    if (end != std::string::npos) {
      reason = line.substr(end + 3);
    } else {
      reason = before;
      for (const char* prefix : {"<= ", "str2entry: ", "str2entry "})
        if (reason.rfind(prefix, 0) == 0) reason.erase(0, std::strlen(prefix));
      // "NULL (smr_normalize userCertificate;binary 21)": the reason is inside.
      if (reason.rfind("NULL (", 0) == 0 && reason.back() == ')')
        reason = reason.substr(6, reason.size() - 7);
    }
    if (reason.empty()) reason = line;
    // An entry the database could not store is the database's failure unless the entry
    // itself was the reason (one already there).
    if (line.find("could not add entry") != std::string::npos &&
        reason.find("MDB_KEYEXIST") == std::string::npos) {
      if (said.failure.empty()) said.failure = reason;
      continue;
    }
    said.refused.emplace(std::atoi(line.c_str() + at + 6), reason);
  }
  return said;
}

// What one take of a start shares: where things are, the loader's configuration for the
// copies, the error log and the entries refused so far.
struct Take {
  const Paths& p;
  const ServerSettings& s;
  std::string work;
  Paths copies;
  int log;
  RefusedEntries refused;
};

// The load file: the part's entries still to be loaded. Answers how many, and the line
// of the load file where each begins (the index of the entry in the part).
size_t write_load_file(const std::string& part, const std::vector<Pending>& entries,
                       const std::string& load_path, std::map<int, size_t>& starts) {
  starts.clear();
  if (unlink(load_path.c_str()) != 0 && errno != ENOENT)
    throw Failure(SLAPD_FAILED, "cannot remove " + load_path + ": " + std::strerror(errno));
  WorkFile load(load_path);
  LdifReader reader(part);
  Record r;
  int lines = 0;
  for (size_t i = 0; reader.next(r) && i < entries.size(); ++i) {
    if (entries[i].state != Pending::State::load) continue;
    starts[lines + 1] = i;
    load.write(r.text + "\n");
    lines += static_cast<int>(std::count(r.text.begin(), r.text.end(), '\n')) + 1;
  }
  load.close();
  return starts.size();
}

// A copy of the suffix's database, for the loader to load into.
std::string fresh_copy(const Take& t, const std::string& suffix) {
  const std::string copy = database_directory(t.copies.databases, suffix);
  std::error_code ec;
  std::filesystem::remove_all(copy, ec);
  if (mkdir(copy.c_str(), 0700) != 0)
    throw Failure(SLAPD_FAILED, "cannot make " + copy + ": " + std::strerror(errno));
  if (has_database(t.p, suffix))
    std::filesystem::copy_file(database_directory(t.p.databases, suffix) + "/data.mdb",
                               copy + "/data.mdb");
  return copy;
}

// Marks the entries the loader refused; answers how many it had not refused before.
size_t apply_refusals(const LoaderSaid& said, const std::map<int, size_t>& starts,
                      std::vector<Pending>& entries) {
  size_t marked = 0;
  const auto refuse = [&marked](Pending& e, const std::string& reason) {
    if (e.state != Pending::State::load) return;
    e.state = Pending::State::refused;
    e.reason = reason;
    ++marked;
  };
  for (const auto& [line, reason] : said.refused) {
    auto start = starts.upper_bound(line);
    if (start != starts.begin()) refuse(entries[std::prev(start)->second], reason);
  }
  for (const std::string& missing : said.missing)
    for (Pending& e : entries)
      if (held_key(parent_of(e.dn)) == held_key(missing))
        refuse(e,
               "its parent " + missing + " is neither in the store nor in the server's database");
  return marked;
}

// The loader's reason, and that the disk is full when it is: a loader whose memory map
// ran out of room may only say "Input/output error". The copy it failed on still takes
// its room when this is asked.
std::string with_full_disk(const std::string& reason, const std::string& directory) {
  constexpr unsigned long long kNoRoom = 1 << 20;
  const std::string full = std::strerror(ENOSPC);
  struct statvfs vfs;
  if (reason.find(full) != std::string::npos || statvfs(directory.c_str(), &vfs) != 0)
    return reason;
  const unsigned long long room = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
  if (room >= kNoRoom) return reason;
  return reason + "; " + full + " in " + directory + " (" + std::to_string(room) + " bytes free)";
}

// Runs the loader on the load file into a fresh copy until it takes everything it is
// given: an entry it refuses is left out (with those below it) and the load made again.
// After the first refusal a dry run that goes on past errors names every entry it would
// refuse, so that a store with many such entries costs a few loads, not one per entry. A
// failure that is no entry's (a full disk), or one that names no entry left to refuse,
// ends the take with the loader's words.
void load_copy(const Take& t, const std::string& suffix, const std::string& part,
               const std::set<std::string>& held, std::vector<Pending>& entries,
               const std::string& copy_conf) {
  const std::string load_path = part + ".load";
  std::map<int, size_t> starts;
  for (int round = 1;; ++round) {
    refuse_orphans(entries, held, suffix);  // below the entries refused in the last round
    if (write_load_file(part, entries, load_path, starts) == 0) return;
    fresh_copy(t, suffix);
    std::string said_text;
    const int status = run_loader(
        {kSlapaddProgram, "-g", "-f", copy_conf, "-b", suffix, "-l", load_path}, t.log, &said_text);
    if (status == 0) return;
    LoaderSaid said = loader_said(said_text);
    if (round == 1 && said.failure.empty()) {
      std::string dry_text;
      run_loader(
          {kSlapaddProgram, "-g", "-c", "-u", "-f", copy_conf, "-b", suffix, "-l", load_path}, -1,
          &dry_text);
      const LoaderSaid dry = loader_said(dry_text);
      said.refused.insert(dry.refused.begin(), dry.refused.end());
    }
    if (said.failure.empty() && apply_refusals(said, starts, entries) > 0) continue;
    if (said.failure.empty()) {
      while (!said_text.empty() && said_text.back() == '\n') said_text.pop_back();
      said.failure = said_text.substr(said_text.find_last_of('\n') + 1);  // its last line
      if (said.failure.empty()) said.failure = "it gave no reason";
    }
    throw Failure(SLAPD_FAILED, "the loader could not take the store's entries for " + suffix +
                                    ": " + with_full_disk(said.failure, t.work) + " (exit status " +
                                    std::to_string(status) + "); its database is as it was");
  }
}

// Takes one suffix's new entries: those its database holds already stay as it has them,
// those the loader refuses go to the refused entries' file, the rest are loaded into a
// copy of the database through a loader configuration that names that database alone;
// the copy, with the new mark, then replaces the database in one rename. One line of the
// error log sums it up.
void take_suffix(Take& t, const std::string& suffix, const StorePart& part) {
  const std::string part_path = part.file->path();
  const std::set<std::string> held = held_dns(t.p, suffix, t.work, t.log);
  std::vector<Pending> entries;
  long kept = 0;
  std::string first_kept;
  LdifReader reader(part_path);
  for (Record r; reader.next(r);) {
    Pending e{r.dn, held_key(r.dn)};
    if (held.count(e.key) != 0) {
      e.state = Pending::State::held;
      if (kept++ == 0) first_kept = r.dn;
    }
    entries.push_back(std::move(e));
  }
  ServerSettings load = t.s;
  load.suffixes = {suffix};
  load.bulk_load = true;
  const std::string conf = t.work + "/slapd-load.conf";
  lda::write_file_atomically(conf, generate_slapd_conf(load, t.copies, false), 0600);
  load_copy(t, suffix, part_path, held, entries, conf);

  long loaded = 0, refused = 0;
  LdifReader again(part_path);
  Record r;
  for (size_t i = 0; i < entries.size() && again.next(r); ++i) {
    if (entries[i].state == Pending::State::load) ++loaded;
    if (entries[i].state != Pending::State::refused) continue;
    t.refused.add(entries[i].dn, entries[i].reason, r.text, true);
    ++refused;
  }
  t.refused.save();
  const std::string target = database_directory(t.p.databases, suffix);
  const std::string mark = std::to_string(part.last) + "\n";
  if (loaded == 0) {
    lda::write_file_atomically(target + "/" + kStoreTaken, mark, 0600);
  } else {
    const std::string copy = database_directory(t.copies.databases, suffix);
    lda::write_file_atomically(copy + "/" + kStoreTaken, mark, 0600);
    sync_database(copy);
    struct stat st;
    const bool existed = stat(target.c_str(), &st) == 0;
    const int rc =
        existed ? renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE)
                : rename(copy.c_str(), target.c_str());
    if (rc != 0)
      throw Failure(SLAPD_FAILED,
                    "cannot put the database of " + suffix + " in place: " + std::strerror(errno));
    sync_directory(t.p.databases);
  }
  std::string details = std::to_string(kept) + " kept as the server had them";
  if (kept > 0) details += ", the first " + first_kept;
  if (refused > 0) details += "; " + std::to_string(refused) + " refused";
  say(t.log,
      "Took " + entries_text(loaded) + " of the store into " + suffix + " (" + details + ").");
}

// The store's entries that no suffix of the server holds (the server's own, below
// cn=localhost, aside): they stay in the store, unserved, until their suffix is back.
struct Outside {
  long count = 0;
  std::string first;
  void add(const std::string& dn) {
    if (count++ == 0) first = dn;
  }
  void report(int log) const {
    if (count == 0) return;
    say(log, entries_text(count) + " of the store " + (count == 1 ? "lies" : "lie") +
                 " outside every suffix of the server and " + (count == 1 ? "is" : "are") +
                 " not served; the first: " + first +
                 ". They stay in the store and are served "
                 "again once their suffix is added back (Settings: suffixes).");
  }
};

// Counts the entries up to EID last (the take reads those above) that no suffix holds, by
// the DN the store keeps beside each entry's text; the first is named by its text's DN.
void count_outside(lda::store::StoreConnection& store, const std::vector<std::string>& suffixes,
                   int64_t last, Outside& outside) {
  std::vector<std::string> tops{kLocalSuffix};
  for (const std::string& suffix : suffixes) tops.push_back(comparable_dn(suffix));
  const auto held = [&tops](const std::string& dn) {
    for (const std::string& top : tops)
      if (dn == top || (dn.size() > top.size() && dn[dn.size() - top.size() - 1] == ',' &&
                        dn.compare(dn.size() - top.size(), top.size(), top) == 0))
        return true;
    return false;
  };
  lda::store::SqliteStatement all =
      store.prepare("SELECT EID, DN FROM LDAP_ENTRY WHERE EID <= ?1 ORDER BY EID");
  sqlite3_bind_int64(all.get(), 1, last);
  int64_t first = 0;
  std::string first_dn;
  while (sqlite3_step(all.get()) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(all.get(), 1);
    const std::string dn = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    if (held(comparable_dn(dn))) continue;
    if (first == 0) {
      first = sqlite3_column_int64(all.get(), 0);
      first_dn = dn;
    }
    outside.add(dn);
  }
  if (first == 0) return;
  lda::store::SqliteStatement entry = store.prepare(
      "SELECT COALESCE(ENTRYDATA, CAST(ENTRYBLOB AS TEXT)) FROM LDAP_ENTRY WHERE EID = ?1");
  sqlite3_bind_int64(entry.get(), 1, first);
  if (sqlite3_step(entry.get()) == SQLITE_ROW && sqlite3_column_text(entry.get(), 0) != nullptr) {
    const std::string dn =
        record_dn(reinterpret_cast<const char*>(sqlite3_column_text(entry.get(), 0)));
    if (!dn.empty()) first_dn = dn;
  }
  outside.first = first_dn;
}

}  // namespace

void srvadmin_slapd::take_store_entries(const Paths& p, const ServerSettings& s, int log) {
  const auto say_busy = [log] {
    say(log, "Another program is writing to the store; its new entries are taken at a " +
                 std::string("later start."));
  };
  std::unique_ptr<lda::store::StoreConnection> store;
  try {
    store = open_directory_store();
    if (!store || !store->object_exists("table", "LDAP_ENTRY")) return;
  } catch (const lda::store::StoreError& e) {
    // A writer holding the whole store (a rollback-journal store being committed) keeps
    // even its catalogue from being read.
    if ((e.sqlite_code() & 0xff) == SQLITE_BUSY || (e.sqlite_code() & 0xff) == SQLITE_LOCKED) {
      say_busy();
      return;
    }
    throw Failure(SLAPD_FAILED, std::string("cannot open the store: ") + e.what());
  }
  // The store's lock, shared, while its entries are read: a load, widening or restore
  // under way (or one that failed and waits for its restart) is taken at a start after it
  // completed, its entries may still lack rows of other tables; serverhost holds it shared
  // and does not keep the entries back.
  std::optional<lda::store::StoreLock> lock;
  try {
    lock = lda::store::lock_store_database(store->path(), lda::store::StoreWriter::serve);
  } catch (const lda::store::StoreLockedError& e) {
    say(log, std::string(e.what()) + "; its new entries are taken at a start after that.");
    return;
  } catch (const lda::store::StoreError& e) {
    // A lock file that cannot be taken (no file in its place, no right to it): the store
    // is never read without its lock, and the server's own databases are served as they are.
    say(log, std::string(e.what()) + "; the store's new entries are taken at a start once it "
                                     "can be locked.");
    return;
  }
  struct stat st;
  if (stat((p.home + "/etc/massload_status").c_str(), &st) == 0) {
    say(log, "The store holds an unfinished load (etc/massload_status); its entries are " +
                 std::string("taken at a start after the load completed."));
    return;
  }
  int64_t highest = 0;
  try {
    sqlite3_busy_timeout(store->db(), 0);
    try {
      store->execute("BEGIN EXCLUSIVE");
      store->execute("ROLLBACK");
    } catch (const lda::store::StoreError&) {
      say_busy();
      return;
    }
    lda::store::SqliteStatement top = store->prepare("SELECT MAX(EID) FROM LDAP_ENTRY");
    if (sqlite3_step(top.get()) == SQLITE_ROW) highest = sqlite3_column_int64(top.get(), 0);
  } catch (const lda::store::StoreError& e) {
    throw Failure(SLAPD_FAILED, std::string("cannot read the store's entries: ") + e.what());
  }
  std::vector<std::string> suffixes;
  std::map<std::string, int64_t> taken;
  int64_t low = INT64_MAX;
  for (const auto& suffix : s.suffixes) {
    if (comparable_dn(suffix) == kLocalSuffix) continue;
    suffixes.push_back(suffix);
    taken[suffix] = taken_from_store(p, suffix);
    if (taken[suffix] > highest) {
      // The store was made anew (its EIDs start over): every entry is looked at again;
      // those the database holds are kept.
      say(log, "The store's entries end below the EID " + std::to_string(taken[suffix]) + " that " +
                   suffix + " took last: the store was made anew, its entries are " +
                   "taken again.");
      taken[suffix] = 0;
      lda::write_file_atomically(database_directory(p.databases, suffix) + "/" + kStoreTaken, "0\n",
                                 0600);
    }
    low = std::min(low, taken[suffix]);
  }

  // Entries of a suffix removed from the settings are counted, never a reason not to serve
  // the rest: their suffix may come back.
  Outside outside;
  try {
    if (low > 0) count_outside(*store, suffixes, low, outside);
  } catch (const lda::store::StoreError& e) {
    throw Failure(SLAPD_FAILED, std::string("cannot read the store's entries: ") + e.what());
  }
  if (suffixes.empty()) {
    outside.report(log);
    return;
  }

  const std::string work = p.state + "/store-take";
  std::error_code ec;
  std::filesystem::remove_all(work, ec);  // left by a start that was killed
  if (mkdir(work.c_str(), 0700) != 0 || mkdir((work + "/db").c_str(), 0700) != 0)
    throw Failure(SLAPD_FAILED, "cannot make " + work + ": " + std::strerror(errno));
  RemovedTree cleanup{work};
  // slapadd loads copies in the work directory, one suffix at a time: a copy that is swapped
  // in leaves the work directory, so no one configuration could name them all.
  Paths copies = p;
  copies.databases = work + "/db";
  mkdir(database_directory(copies.databases, kLocalSuffix).c_str(), 0700);
  Take t{p, s, work, copies, log, RefusedEntries(p, log)};

  std::map<std::string, StorePart> parts;
  const std::set<std::string> directory_attributes = directory_object_attributes(s.schema_files);
  try {
    lda::store::dump_entries(*store, low, [&](int64_t eid, const std::string& record) {
      const std::string dn = record_dn(record);
      const std::string suffix = holding_suffix(dn, suffixes);
      if (suffix.empty()) {
        // The server's own entries (cn=localhost) are its configuration, never a load's.
        if (!dn_within(dn, kLocalSuffix)) outside.add(dn);
        return;
      }
      if (eid <= taken[suffix]) return;
      StorePart& part = parts[suffix];
      if (!part.file)
        part.file =
            std::make_unique<WorkFile>(work + "/part-" + std::to_string(parts.size()) + ".ldif");
      part.last = eid;
      // A line break inside a value would end the record early and start another one of
      // the stored text's making: such an entry is never handed on.
      if (record.find("\n\n") != std::string::npos || record.find("\n\r\n") != std::string::npos) {
        t.refused.add(dn, "its stored text is not a single LDIF record", record, false);
        return;
      }
      part.file->write(record_for_server(record, directory_attributes) + "\n");
    });
  } catch (const lda::store::StoreError& e) {
    throw Failure(SLAPD_FAILED, std::string("cannot read the store's entries: ") + e.what());
  }
  store.reset();
  outside.report(log);
  for (auto& [suffix, part] : parts) part.file->close();
  try {
    for (const auto& [suffix, part] : parts) take_suffix(t, suffix, part);
  } catch (...) {
    t.refused.summarise();
    throw;
  }
  t.refused.summarise();
}
