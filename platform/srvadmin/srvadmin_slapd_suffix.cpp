// Suffixes and their LDIF export and import. Each suffix is one database of the managed
// server, listed in the configuration file ("zorvex-slapdSuffix" of the directory back
// end); a change takes effect at the server's next start. Export runs slapcat and import
// slapadd, started with argv and the caller's descriptors, never through a shell.
#include <fcntl.h>
#include <stdio.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "secure_file.h"
#include "srvadmin.h"
#include "srvadmin_slapd.h"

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
      if (line[0] == '#' && logical.empty()) {
        record.text += line + "\n";
        continue;
      }
      if (!any && strncasecmp(line.c_str(), "version:", 8) == 0) continue;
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

 private:
  std::ifstream in_;
  int line_number_ = 0;
};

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
    if (is_reserved(dn)) return SLAPD_SUFFIX_EXISTS;
    auto suffixes = read_setting_values(kSuffixes);
    for (const auto& s : suffixes)
      if (comparable_dn(s) == comparable_dn(dn)) return SLAPD_SUFFIX_EXISTS;
    suffixes.push_back(dn);
    write_setting_values(kSuffixes, suffixes, kBackendClass);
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
// password hashes). The server may be running.
int slapd_db_backup_to_LDIF(const char* backend, const char* file, int out, int err) {
  return guarded("slapd_db_backup_to_LDIF", [&] {
    if (backend == nullptr || file == nullptr || *file == '\0') return SLAPD_PARAM_ERROR;
    Paths p = paths();
    ServerSettings s = read_server_settings(p);
    // The generated configuration names the databases slapcat reads; keep it current
    // when the server is stopped (a running server's is the one it runs with).
    if (server_stopped()) prepare_configuration(p, s, false);
    // O_NOFOLLOW: a symbolic link planted at the target (after the caller checked it) is
    // refused rather than followed to whatever file it names.
    std::unique_ptr<int, FdCloser> target(
        new int(open(file, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)));
    if (*target < 0) {
      int error = errno;
      if (error == ELOOP)
        say(err, std::string("cannot write ") + file + ": it is a symbolic link");
      else
        say(err, std::string("cannot write ") + file + ": " + std::strerror(error));
      return SLAPD_FAILED;
    }
    for (const auto& suffix : s.suffixes) {
      say(out, "Exporting " + suffix);
      int status = run_program({kSlapcatProgram, "-f", p.conf, "-b", suffix}, -1, *target, err);
      if (status != 0) {
        say(err, "export of " + suffix + " failed (exit status " + std::to_string(status) + ")");
        return SLAPD_FAILED;
      }
    }
    say(out, "Export complete: " + std::string(file));
    return SLAPD_SUCCESS;
  });
}

// Loads an LDIF file into the stopped server's databases. Entries outside every suffix
// bring their own: the top entries of such a subtree become new suffixes. The file is
// split by suffix and each part goes to slapadd for its database; a part the loader
// refuses gives SLAPD_LDIF_NOT_LOADED.
int slapd_db_create_from_LDIF(const char* backend, const char* file, int out, int err) {
  return guarded("slapd_db_create_from_LDIF", [&] {
    if (backend == nullptr || file == nullptr || *file == '\0') return SLAPD_PARAM_ERROR;
    if (!server_stopped()) {
      say(err, "The server must be stopped to load an LDIF file.");
      return SLAPD_LDIF_NOT_LOADED;
    }
    Paths p = paths();
    ensure_state_directories(p);
    std::vector<std::string> suffixes = read_setting_values(kSuffixes);

    // First pass: the DNs, to find the suffixes the file needs.
    std::set<std::string> dns;
    std::vector<std::string> order;
    {
      LdifReader reader(file);
      if (!reader.good()) {
        say(err, std::string("cannot read ") + file);
        return SLAPD_FAILED;
      }
      Record r;
      while (reader.next(r)) {
        if (r.dn.empty()) {
          say(err,
              "a record without a DN ends before line " + std::to_string(reader.line_number()));
          return SLAPD_LDIF_NOT_LOADED;
        }
        dns.insert(comparable_dn(r.dn));
        order.push_back(r.dn);
      }
    }
    std::vector<std::string> added;
    for (const auto& dn : order) {
      if (dn_within(dn, kLocalSuffix) || !holding_suffix(dn, suffixes).empty()) continue;
      if (dns.count(comparable_dn(parent_of(dn))) != 0) continue;  // its parent comes too
      suffixes.push_back(dn);
      added.push_back(dn);
    }
    if (!added.empty()) {
      write_setting_values(kSuffixes, suffixes, kBackendClass);
      for (const auto& a : added) say(out, "New suffix " + a);
    }

    // Second pass: one part per suffix.
    std::map<std::string, std::string> parts;  // suffix -> part file
    std::map<std::string, std::unique_ptr<std::ofstream>> writers;
    {
      LdifReader reader(file);
      Record r;
      while (reader.next(r)) {
        if (dn_within(r.dn, kLocalSuffix)) continue;  // the server's own entries stay its own
        std::string suffix = holding_suffix(r.dn, suffixes);
        auto& w = writers[suffix];
        if (!w) {
          std::string part = p.state + "/import-" + std::to_string(parts.size()) + ".ldif";
          parts[suffix] = part;
          int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
          if (fd >= 0) close(fd);
          w = std::make_unique<std::ofstream>(part);
        }
        *w << r.text << "\n";
      }
    }
    for (auto& [suffix, w] : writers) w->close();

    ServerSettings settings = read_server_settings(p);
    prepare_configuration(p, settings, false);
    // slapadd with its checks, but without a disk sync per entry (many times faster);
    // each database is synced once its part is loaded.
    settings.bulk_load = true;
    std::string load_conf = p.state + "/slapd-load.conf";
    lda::write_file_atomically(load_conf, generate_slapd_conf(settings, p, false), 0600);

    int result = SLAPD_SUCCESS;
    for (const auto& [suffix, part] : parts) {
      if (result == SLAPD_SUCCESS) {
        say(out, "Loading " + suffix);
        int status =
            run_program({kSlapaddProgram, "-f", load_conf, "-b", suffix, "-l", part}, -1, out, err);
        if (status == 0) sync_database(p.databases + "/" + database_directory_name(suffix));
        if (status != 0) {
          say(err, "the loader refused the entries of " + suffix + " (exit status " +
                       std::to_string(status) + ")");
          result = SLAPD_LDIF_NOT_LOADED;
        }
      }
      unlink(part.c_str());
    }
    unlink(load_conf.c_str());
    if (result == SLAPD_SUCCESS) say(out, "Load complete: " + std::string(file));
    return result;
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
      const int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) close(fd);
      w = std::make_unique<std::ofstream>(part);
    }
    *w << r.text << "\n";
  }
  for (auto& [suffix, w] : writers) w->close();
  return parts;
}

}  // namespace

int slapd_db_restore_from_LDIF(const char* backend, const char* file, int out, int err) {
  return guarded("slapd_db_restore_from_LDIF", [&] {
    if (backend == nullptr || file == nullptr || *file == '\0') return SLAPD_PARAM_ERROR;
    if (!server_stopped()) {
      say(err, "The server must be stopped to restore its entries.");
      return SLAPD_LDIF_NOT_LOADED;
    }
    Paths p = paths();
    ServerSettings settings = read_server_settings(p);
    prepare_configuration(p, settings, false);
    // The fresh databases: a state directory of their own, each suffix's directory in it.
    Paths fresh = p;
    fresh.databases = p.state + "/db.restoring";
    std::error_code ec;
    std::filesystem::remove_all(fresh.databases, ec);
    struct Cleanup {
      std::string directory;
      ~Cleanup() {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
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
      const int status =
          run_program({kSlapaddProgram, "-f", load_conf, "-b", suffix, "-l", part}, -1, out, err);
      if (status != 0) {
        say(err, "the loader refused the entries of " + suffix + " (exit status " +
                     std::to_string(status) + ")");
        return SLAPD_LDIF_NOT_LOADED;
      }
      sync_database(fresh.databases + "/" + database_directory_name(suffix));
    }
    // Each suffix's fresh database changes places with the live one in one rename.
    for (const auto& suffix : settings.suffixes) {
      const std::string name = database_directory_name(suffix);
      const std::string live = p.databases + "/" + name;
      const std::string loaded = fresh.databases + "/" + name;
      if (renameat2(AT_FDCWD, loaded.c_str(), AT_FDCWD, live.c_str(), RENAME_EXCHANGE) != 0) {
        throw Failure(SLAPD_FAILED, "cannot swap in the restored database of " + suffix + ": " +
                                        std::strerror(errno));
      }
    }
    sync_database(p.databases);
    say(out, "Restore complete: " + std::string(file));
    return SLAPD_SUCCESS;
  });
}

}  // extern "C"
