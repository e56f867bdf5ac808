// The database operations slapd has no counterpart for: the store's instance, alias and
// user, its connection tests, creating, dropping, configuring and cleaning it, the
// change-log database, backup, logon rights and local drives. Their settings live in the
// configuration file (the directory and change-log back-end entries); their work is done
// on the store (SQLite databases below <home>/var/quarn).
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "home.h"
#include "quarn.h"
#include "srvadmin.h"
#include "srvadmin_slapd.h"
#include "store_connection.h"
#include "store_lock.h"

using namespace srvadmin_slapd;

namespace {

// Object class handed to the setting writes below. write_setting_values uses it when the entry
// does not exist yet and has to be added; an existing entry keeps the classes it has.
constexpr const char* kBackendClass = "zorvex-slapdRdbmBackend";
// When the first write has to add this entry, naming_value cuts its cn out of the text between the
// first "=" and the first comma, here "Change Log".
constexpr const char* kChangeLogEntry =
    "cn=Change Log, cn=RDBM Backends, cn=Zorvex Lumeris, cn=Schemas, cn=Configuration";

constexpr Setting kAlias{kDirectoryEntry, "zorvex-slapdDbName"};
constexpr Setting kInstance{kDirectoryEntry, "zorvex-slapdDbInstance"};
constexpr Setting kUser{kDirectoryEntry, "zorvex-slapdDbUserID"};
constexpr Setting kUserPw{kDirectoryEntry, "zorvex-slapdDbUserPW"};
// read_server_settings reads the same attribute at server start, so a value written here has to be
// one that its "true" comparison understands.
constexpr Setting kReadOnly{kDirectoryEntry, "zorvex-slapdReadOnly"};
constexpr Setting kConnections{kDirectoryEntry, "zorvex-slapdDbConnections"};

// The defaults of a store configured without names of its own.
constexpr const char* kDefaultName = "ldapquarn";
// A fixed name, so slapd_db_drop_changelog finds the database without reading its name from the
// configuration.
constexpr const char* kChangeLogName = "ldapclog";
// Answered by slapd_db_get_dbconnections when nothing is configured; it is not written to the
// file.
constexpr int kDefaultConnections = 15;

// File systems that never hold a store: kernel views and memory, and network shares.
bool unsuitable_file_system(const std::string& type) {
  static const char* const kinds[] = {
      "proc",   "sysfs",      "devtmpfs",    "devpts",     "cgroup",  "cgroup2",  "securityfs",
      "pstore", "debugfs",    "tracefs",     "configfs",   "fusectl", "mqueue",   "hugetlbfs",
      "bpf",    "autofs",     "binfmt_misc", "rpc_pipefs", "nsfs",    "efivarfs", "selinuxfs",
      "ramfs",  "tmpfs",      "squashfs",    "iso9660",    "nfs",     "nfs4",     "cifs",
      "smb3",   "smbfs",      "ceph",        "glusterfs",  "9p",      "afs",      "lustre",
      "ncpfs",  "fuse.sshfs", "davfs",       "fuse.davfs2"};
  // The whole type must match, with its case: "fuse.sshfs" is refused, while a fuse type that is
  // not listed passes as suitable.
  for (const char* kind : kinds)
    if (type == kind) return true;
  return false;
}

// A field of /proc/self/mounts with its octal escapes ("\040" for a blank) undone.
std::string unescape_mount_field(const std::string& field) {
  std::string out;
  // The mounts table separates its fields with blanks, so a blank inside a path arrives escaped.
  // Without this step stat would look for a directory whose name holds a backslash and digits.
  for (size_t i = 0; i < field.size(); ++i) {
    // The length test comes before the three digits are read. A first digit of at most 3 keeps the
    // value within one byte: 3*64 + 7*8 + 7 = 255. A backslash without three such digits after it
    // is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      // For "\040": 0*64 + 4*8 + 0 = 32, the blank.
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      // Steps to the last digit; the loop's own increment then moves past it.
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// Compares whole path components: "/data" holds "/data" and "/data/x" but not "/database", whose
// next character is not a slash. The root needs its own case because its name already ends in the
// slash that the test looks for after the name.
bool path_is_within(const std::string& path, const std::string& mount) {
  if (mount == "/") return true;
  return path.compare(0, mount.size(), mount) == 0 &&
         (path.size() == mount.size() || path[mount.size()] == '/');
}

}  // namespace

// Gives the mount of home first and then the other usable mounts in table order, each path once.
// When the table cannot be opened no mounts are known and the result is empty, which
// slapd_get_NT_local_drives reports as null.
std::vector<std::string> srvadmin_slapd::local_mount_points(const std::string& home) {
  struct Mount {
    std::string path, type;
    bool read_only;
  };
  std::vector<Mount> mounts;
  if (FILE* table = std::fopen("/proc/self/mounts", "re")) {
    char line[4096];
    while (std::fgets(line, sizeof line, table) != nullptr) {
      char device[1024], path[1024], type[256], options[1024];
      // The field widths are one below the buffer sizes, leaving room for the terminating null. A
      // line with fewer than four fields is passed over; the two numbers at the end of a normal
      // line are not needed.
      if (std::sscanf(line, "%1023s %1023s %255s %1023s", device, path, type, options) != 4)
        continue;
      // Commas at both ends let ",ro," match a whole option wherever it stands: "ro,noatime" is
      // found, while "rw,errors=remount-ro" is not taken for read-only.
      std::string opts = std::string(",") + options + ",";
      mounts.push_back({unescape_mount_field(path), type, opts.find(",ro,") != std::string::npos});
    }
    std::fclose(table);
  }
  // The table lists real paths, so symbolic links in home are resolved before the comparison. When
  // that fails, for instance because home does not exist yet, the name is used as given.
  char* resolved = realpath(home.c_str(), nullptr);
  std::string canonical_home = resolved != nullptr ? resolved : home;
  std::free(resolved);
  // With mounts "/" and "/srv" and a home of "/srv/lda", "/" matches first with length 1 and
  // "/srv" then replaces it with length 4.
  std::string home_mount;
  for (const Mount& mount : mounts)  // the longest match; a later mount hides an earlier one
    if (path_is_within(canonical_home, mount.path) && mount.path.size() >= home_mount.size())
      home_mount = mount.path;
  std::vector<std::string> places;
  // Added before the filters below, so the home's mount is offered even when it is read-only or of
  // a kind refused elsewhere.
  if (!home_mount.empty()) places.push_back(home_mount);
  for (const Mount& mount : mounts) {
    if (mount.read_only || unsuitable_file_system(mount.type)) continue;
    // Catches the home's mount, which is already in the list, and paths mounted more than once.
    // The stat after it drops places that cannot be reached and single files used as mount points.
    bool known = false;
    for (const std::string& place : places) known = known || place == mount.path;
    struct stat st;
    if (known || stat(mount.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    places.push_back(mount.path);
  }
  return places;
}

namespace {

// Codes the wizard's connection test tells apart.
constexpr int kNoInstance = 10007;
// Given by slapd_db_connect when the instance's directory is there but the alias is not a valid
// name or has no file.
constexpr int kNoDatabase = 1013;
// Given by slapd_db_connect when the instance name is well formed but has no directory.
constexpr int kNoManager = 1032;

// A missing and an empty setting both answer SLAPD_NOT_SET and leave the buffer alone; no default
// is put in, unlike in configured. A failed read throws through to the guarded call of the entry
// point.
int text_out(const Setting& setting, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return SLAPD_PARAM_ERROR;
  auto value = read_setting(setting);
  if (!value || value->empty()) return SLAPD_NOT_SET;
  return copy_out(*value, buffer, size);
}

// An instance is a directory of the store. A path that stat cannot reach for whatever reason
// counts as no instance, and so does a plain file of that name.
bool instance_exists(const std::string& instance) {
  struct stat st;
  return stat(lda::store::instance_directory(instance).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Looks for the file alone and does not open it, so a yes says nothing about its content.
bool database_exists(const std::string& instance, const std::string& alias) {
  struct stat st;
  return stat(lda::store::database_path(instance, alias).c_str(), &st) == 0;
}

// The configured instance and alias, with the defaults where none is set.
std::string configured(const Setting& setting) {
  // An empty value counts as unset. The same default serves for instance, alias and user, so a
  // configuration without names leads to the store that slapd_db_configure makes.
  auto value = read_setting(setting);
  return value && !value->empty() ? *value : kDefaultName;
}

// Makes a database of the store through the client's create; one that exists already is
// kept as it is.
void make_database(const std::string& instance, const std::string& alias) {
  // Both names are checked before the client is attached, so a refused name leaves nothing to
  // detach.
  if (!lda::store::valid_store_name(instance) || !lda::store::valid_store_name(alias))
    throw Failure(SLAPD_PARAM_ERROR, "a store name is letters, digits and underscores");
  quarn_status status{};
  quarn_attach(instance.c_str(), nullptr, nullptr, &status);
  int rc = quarn_create_database(alias.c_str(), &status);
  // Copied before quarn_detach, which is handed the same status and could replace the text that
  // the exception below needs.
  const std::string text = status.text;
  quarn_detach(&status);
  // An existing database counts as success, so configuring or creating can be repeated without
  // losing data.
  if (rc != QUARN_OK && rc != QUARN_DATABASE_EXISTS)
    throw Failure(SLAPD_FAILED, "cannot create the database: " + text);
}

// Expected refusals come back as codes, not exceptions, so that slapd_db_drop_changelog can tell a
// database that was already gone from one that could not be removed.
int drop_database(const std::string& instance, const std::string& alias, int out, int err) {
  if (!lda::store::valid_store_name(instance) || !lda::store::valid_store_name(alias))
    return SLAPD_PARAM_ERROR;
  std::string path = lda::store::database_path(instance, alias);
  // Held to the unlink (lda::store::lock_store_database): a load, restore, widening or
  // serverhost on the database would go on into a file that is gone, and a widening left
  // unfinished keeps rows only there. Refused naming the holder; the lock file itself stays.
  std::optional<lda::store::StoreLock> lock;
  try {
    lock = lda::store::lock_store_database(path, lda::store::StoreWriter::drop);
  } catch (const lda::store::StoreError& e) {
    say(err, std::string(e.what()) + "; database " + alias + " is not dropped");
    return SLAPD_FAILED;
  }
  if (unlink(path.c_str()) != 0) {
    // The unlink itself finds out whether the file exists, so the answer holds for the moment of
    // removal and needs no earlier check.
    if (errno == ENOENT) return SLAPD_NO_DATABASE;
    say(err, "cannot remove " + path);
    return SLAPD_FAILED;
  }
  // SQLite's side files go while the lock is still held. One left behind could be taken for the
  // log or journal of a new database with the same name. Their results are ignored because they
  // are often not there.
  for (const char* extra : {"-wal", "-shm", "-journal"}) unlink((path + extra).c_str());
  say(out, "Database " + alias + " dropped");
  return SLAPD_SUCCESS;
}

}  // namespace

// Null means that there is no usable store: a configured name is malformed or the database has no
// file. slapd_db_statistics turns it into SLAPD_NO_DATABASE.
std::unique_ptr<lda::store::StoreConnection> srvadmin_slapd::open_directory_store() {
  std::string instance = configured(kInstance), alias = configured(kAlias),
              user = configured(kUser);
  // The names are tested before database_exists, so no path is built from a malformed one.
  if (!lda::store::valid_store_name(instance) || !lda::store::valid_store_name(alias) ||
      !lda::store::valid_store_name(user) || !database_exists(instance, alias))
    return nullptr;
  // The server's start only looks: a store another program writes is taken at a later start.
  return lda::store::StoreConnection::open(instance, alias, user, lda::store::kPromptBusyTimeoutMs);
}

extern "C" {

// As in the other calls here, backend only has to be non-null; which store is meant comes from the
// configuration. The two results are written once the store is open, so the earlier error returns
// leave them untouched.
int slapd_db_statistics(const char* backend, long long* entries, long long* bytes) {
  return guarded("slapd_db_statistics", [&] {
    if (backend == nullptr || entries == nullptr || bytes == nullptr) return SLAPD_PARAM_ERROR;
    auto store = open_directory_store();
    if (!store) return SLAPD_NO_DATABASE;
    // A store no tool has loaded yet has no entry table: no entries.
    lda::store::SqliteStatement table =
        store->prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'LDAP_ENTRY'");
    *entries = 0;
    // The table is looked up first because SQLite refuses to prepare a SELECT on a table that does
    // not exist.
    if (sqlite3_step(table.get()) == SQLITE_ROW) {
      lda::store::SqliteStatement count = store->prepare("SELECT COUNT(*) FROM LDAP_ENTRY");
      if (sqlite3_step(count.get()) == SQLITE_ROW) *entries = sqlite3_column_int64(count.get(), 0);
    }
    *bytes = 0;
    // Committed pages can still stand in the write-ahead log, so its size is added: a file of 8192
    // bytes with a log of 4152 gives 12344. A missing log adds nothing.
    for (const char* part : {"", "-wal"}) {
      struct stat st;
      if (stat((store->path() + part).c_str(), &st) == 0) *bytes += st.st_size;
    }
    return SLAPD_SUCCESS;
  });
}

// Answers SLAPD_NOT_SET when no alias is configured, although slapd_db_exists would then look for
// the default "ldapquarn".
int slapd_db_get_alias(const char* backend, char* buffer, size_t size) {
  return guarded("slapd_db_get_alias", [&] {
    if (backend == nullptr) return SLAPD_PARAM_ERROR;
    return text_out(kAlias, buffer, size);
  });
}

// Changes the setting alone: no database is made, renamed or looked for.
int slapd_db_set_alias(const char* backend, const char* alias, int out, int /*err*/) {
  return guarded("slapd_db_set_alias", [&] {
    if (backend == nullptr || alias == nullptr || *alias == '\0') return SLAPD_PARAM_ERROR;
    write_setting(kAlias, alias, kBackendClass);
    say(out, std::string("Database name set to ") + alias);
    return SLAPD_SUCCESS;
  });
}

int slapd_db_get_instance(const char* backend, char* buffer, size_t size) {
  return guarded("slapd_db_get_instance", [&] {
    if (backend == nullptr) return SLAPD_PARAM_ERROR;
    return text_out(kInstance, buffer, size);
  });
}

// Like the alias, this is a change of setting; the databases stay in the directory of the instance
// they were made in.
int slapd_db_set_instance(const char* backend, const char* instance, int out, int /*err*/) {
  return guarded("slapd_db_set_instance", [&] {
    if (backend == nullptr || instance == nullptr || *instance == '\0') return SLAPD_PARAM_ERROR;
    write_setting(kInstance, instance, kBackendClass);
    say(out, std::string("Database instance set to ") + instance);
    return SLAPD_SUCCESS;
  });
}

// Tests the instance it is given, not the configured one. A malformed name and a missing directory
// get the same answer.
int slapd_db_query_instance(const char* instance, const char* /*alias*/) {
  return guarded("slapd_db_query_instance", [&] {
    if (instance == nullptr || !lda::store::valid_store_name(instance)) return SLAPD_NOT_SET;
    return instance_exists(instance) ? SLAPD_SUCCESS : SLAPD_NOT_SET;
  });
}

int slapd_db_get_user(const char* backend, char* buffer, size_t size) {
  return guarded("slapd_db_get_user", [&] {
    if (backend == nullptr) return SLAPD_PARAM_ERROR;
    return text_out(kUser, buffer, size);
  });
}

// The password must be given, but may be empty: null is refused, while "" takes the stored
// password away.
int slapd_db_set_user(const char* backend, const char* user, const char* password) {
  return guarded("slapd_db_set_user", [&] {
    if (backend == nullptr || user == nullptr || *user == '\0' || password == nullptr)
      return SLAPD_PARAM_ERROR;
    write_setting(kUser, user, kBackendClass);
    // An empty list makes write_setting_values delete the attribute, or do nothing when it is
    // absent. write_setting with "" would store an empty value instead.
    write_setting_values(
        kUserPw,
        *password == '\0' ? std::vector<std::string>{} : std::vector<std::string>{password},
        kBackendClass);
    return SLAPD_SUCCESS;
  });
}

// Replaces the password and keeps the user. An empty one is refused here; removing it is done
// through slapd_db_set_user or slapd_db_clean_dbsettings.
int slapd_db_reset_dbpw(const char* password) {
  return guarded("slapd_db_reset_dbpw", [&] {
    if (password == nullptr || *password == '\0') return SLAPD_PARAM_ERROR;
    write_setting(kUserPw, password, kBackendClass);
    return SLAPD_SUCCESS;
  });
}

// The store has no accounts of its own; its files' permissions protect it.
int slapd_add_logon_right(const char* user) {
  return user == nullptr ? SLAPD_PARAM_ERROR : SLAPD_SUCCESS;
}

// There is no "not set" answer: a missing value, or one other than "true" in whatever case, reads
// as 0.
int slapd_db_get_readonly(const char* backend, int* readonly) {
  return guarded("slapd_db_get_readonly", [&] {
    if (backend == nullptr || readonly == nullptr) return SLAPD_PARAM_ERROR;
    auto value = read_setting(kReadOnly);
    *readonly = value && strcasecmp(value->c_str(), "true") == 0 ? 1 : 0;
    return SLAPD_SUCCESS;
  });
}

int slapd_db_set_readonly(const char* backend, int readonly) {
  return guarded("slapd_db_set_readonly", [&] {
    if (backend == nullptr) return SLAPD_PARAM_ERROR;
    // Any nonzero number is stored as "TRUE", so a 5 written here is read back as 1.
    write_setting(kReadOnly, readonly ? "TRUE" : "FALSE", kBackendClass);
    return SLAPD_SUCCESS;
  });
}

int slapd_db_get_dbconnections(const char* backend, int* count) {
  return guarded("slapd_db_get_dbconnections", [&] {
    if (backend == nullptr || count == nullptr) return SLAPD_PARAM_ERROR;
    auto value = read_setting(kConnections);
    *count = value && !value->empty() ? std::atoi(value->c_str()) : kDefaultConnections;
    return SLAPD_SUCCESS;
  });
}

// At least one connection is required; zero and negative counts are refused before the file is
// touched.
int slapd_db_set_dbconnections(const char* backend, int count) {
  return guarded("slapd_db_set_dbconnections", [&] {
    if (backend == nullptr || count < 1) return SLAPD_PARAM_ERROR;
    write_setting(kConnections, std::to_string(count), kBackendClass);
    return SLAPD_SUCCESS;
  });
}

// Checks the store the server would use, defaults included, so it can succeed with nothing
// configured. A malformed name answers as a missing database does.
int slapd_db_exists(const char* backend, int /*out*/, int /*err*/) {
  return guarded("slapd_db_exists", [&] {
    if (backend == nullptr) return SLAPD_PARAM_ERROR;
    std::string instance = configured(kInstance), alias = configured(kAlias);
    if (!lda::store::valid_store_name(instance) || !lda::store::valid_store_name(alias))
      return SLAPD_NO_DATABASE;
    return database_exists(instance, alias) ? SLAPD_SUCCESS : SLAPD_NO_DATABASE;
  });
}

// The default store: instance, database and user "ldapquarn", made and configured.
int slapd_db_configure(const char* backend, int out, int /*err*/) {
  return guarded("slapd_db_configure", [&] {
    if (backend == nullptr) return SLAPD_PARAM_ERROR;
    // The database comes first: if it cannot be made, the exception leaves the settings as they
    // were. The stored password is not changed.
    make_database(kDefaultName, kDefaultName);
    write_setting(kInstance, kDefaultName, kBackendClass);
    write_setting(kAlias, kDefaultName, kBackendClass);
    write_setting(kUser, kDefaultName, kBackendClass);
    say(out, "Database " + std::string(kDefaultName) + " configured");
    return SLAPD_SUCCESS;
  });
}

// Cleaning undoes a configuration: the settings go, the data stays.
int slapd_db_clean(const char* backend, int out, int /*err*/) {
  return guarded("slapd_db_clean", [&] {
    if (backend == nullptr) return SLAPD_PARAM_ERROR;
    // 7 is 1 + 2 + 4: user with password, instance and alias. Afterwards configured falls back to
    // "ldapquarn" for all three names.
    int rc = slapd_db_clean_dbsettings(backend, 7);
    if (rc == SLAPD_SUCCESS) say(out, "Database settings removed");
    return rc;
  });
}

// The mask is a sum of bits: 1 for the user and its password, 2 for the instance, 4 for the alias.
// A mask of 5 keeps the instance, and 0 changes nothing and still succeeds. The read-only and
// connection settings have no bit and stay.
int slapd_db_clean_dbsettings(const char* backend, int mask) {
  return guarded("slapd_db_clean_dbsettings", [&] {
    if (backend == nullptr) return SLAPD_PARAM_ERROR;
    if (mask & 1) {
      write_setting_values(kUser, {}, kBackendClass);
      write_setting_values(kUserPw, {}, kBackendClass);
    }
    if (mask & 2) write_setting_values(kInstance, {}, kBackendClass);
    if (mask & 4) write_setting_values(kAlias, {}, kBackendClass);
    return SLAPD_SUCCESS;
  });
}

// The store keeps its databases below the installation home whatever location is asked
// for; the location only has to exist. UTF-8 is what the store always holds.
int slapd_db_create_instance(const char* location, int /*utf8*/, int out, int err) {
  return guarded("slapd_db_create_instance", [&] {
    if (location == nullptr) return SLAPD_PARAM_ERROR;
    struct stat st;
    // An empty location skips the test.
    if (*location != '\0' && stat(location, &st) != 0) {
      say(err, std::string("no such location: ") + location);
      return SLAPD_PARAM_ERROR;
    }
    make_database(kDefaultName, kDefaultName);
    say(out, "Database instance " + std::string(kDefaultName) + " created");
    return SLAPD_SUCCESS;
  });
}

// Removes the database and leaves its settings, the reverse of slapd_db_clean. The same names can
// then be used to make it again.
int slapd_db_drop(const char* backend, int out, int err) {
  return guarded("slapd_db_drop", [&] {
    if (backend == nullptr) return SLAPD_PARAM_ERROR;
    return drop_database(configured(kInstance), configured(kAlias), out, err);
  });
}

int slapd_perfboost(void) {
  return guarded("slapd_perfboost", [] {
    std::string instance = configured(kInstance), alias = configured(kAlias);
    if (!database_exists(instance, alias)) return SLAPD_NO_DATABASE;
    auto connection = lda::store::StoreConnection::open(instance, alias, kDefaultName);
    // ANALYZE gathers the statistics from which SQLite's planner chooses its indexes; the stored
    // rows are not changed.
    connection->execute("ANALYZE");
    return SLAPD_SUCCESS;
  });
}

int slapd_is_quarndb_utf8(const char* backend, const char* /*user*/, const char* /*password*/,
                          const char* instance, const char* alias, int /*out*/, int /*err*/) {
  return guarded("slapd_is_quarndb_utf8", [&] {
    if (backend == nullptr || instance == nullptr || alias == nullptr) return SLAPD_PARAM_ERROR;
    if (!lda::store::valid_store_name(instance) || !lda::store::valid_store_name(alias) ||
        !database_exists(instance, alias))
      return SLAPD_NO_DATABASE;
    // The yes is a plain 1, so callers must compare with that and not with SLAPD_SUCCESS.
    // Existence is enough for it, as the store holds nothing but UTF-8.
    return 1;
  });
}

// Tests from the outside in, so the code names the first thing missing: a malformed instance name
// gives 10007, a well-formed one without a directory 1032, and an absent database in an existing
// instance 1013. No connection is opened, and user and password are not looked at.
int slapd_db_connect(const char* instance, const char* alias, const char* /*user*/,
                     const char* /*password*/) {
  return guarded("slapd_db_connect", [&] {
    if (instance == nullptr || alias == nullptr) return SLAPD_PARAM_ERROR;
    if (!lda::store::valid_store_name(instance)) return kNoInstance;
    if (!instance_exists(instance)) return kNoManager;
    if (!lda::store::valid_store_name(alias) || !database_exists(instance, alias))
      return kNoDatabase;
    return SLAPD_SUCCESS;
  });
}

int slapd_db_connect_info(const char* instance, const char* alias, const char* user, char* buffer,
                          size_t size) {
  return guarded("slapd_db_connect_info", [&] {
    // This call also refuses null and malformed names, which must happen before database_path gets
    // them. Its code is passed on and the buffer stays untouched.
    int rc = slapd_db_connect(instance, alias, user, nullptr);
    if (rc != SLAPD_SUCCESS) return rc;
    return copy_out(lda::store::database_path(instance, alias), buffer, size);
  });
}

int slapd_db_start_defdb(void) {
  return guarded("slapd_db_start_defdb", [] {
    quarn_status status{};
    int rc = quarn_start_manager(&status);
    // A manager that already runs counts as started, so the call can be repeated.
    return rc == QUARN_OK || rc == QUARN_ALREADY_STARTED ? SLAPD_SUCCESS : SLAPD_FAILED;
  });
}

// The store has no manager process to stop: its databases are files.
int slapd_db_stop_defdb(void) { return SLAPD_SUCCESS; }

// With nothing to stop, restarting comes down to making sure the manager is started.
int slapd_db_restart_defdb(void) { return slapd_db_start_defdb(); }

// Puts the change log into the directory's instance under its own database name. Calling it again
// keeps the recorded changes and writes the settings anew, which is also how the maximum is
// altered. A size of 0 is accepted and stored as "0".
int slapd_db_create_changelog(int size) {
  return guarded("slapd_db_create_changelog", [&] {
    if (size < 0) return SLAPD_PARAM_ERROR;
    std::string instance = configured(kInstance);
    // Made before the settings, so a failure here does not leave an entry that names a missing
    // database.
    make_database(instance, kChangeLogName);
    const auto entry = [](const char* attribute) { return Setting{kChangeLogEntry, attribute}; };
    // The first of the writes adds the change-log entry when it is not there; those after it find
    // the entry and change single attributes.
    write_setting(entry("zorvex-slapdDbInstance"), instance, kBackendClass);
    write_setting(entry("zorvex-slapdDbName"), kChangeLogName, kBackendClass);
    write_setting(entry("zorvex-slapdDbUserID"), kDefaultName, kBackendClass);
    write_setting(entry("zorvex-slapdChangeLogMaxEntries"), std::to_string(size), kBackendClass);
    write_setting(entry("zorvex-slapdSuffix"), "cn=changelog", kBackendClass);
    // The store's back end serves the suffix; the change-log plug-in numbers the changes.
    write_setting_values(entry("zorvex-slapdPlugin"),
                         {"database /bin/relstore.dll rdbm_backend_init",
                          "postoperation /bin/changelogplug.dll CLInit cn=changelog"},
                         kBackendClass);
    return SLAPD_SUCCESS;
  });
}

int slapd_db_drop_changelog(int out, int err) {
  return guarded("slapd_db_drop_changelog", [&] {
    // The change log's own entry is asked first, since the directory's instance may have been set
    // to another name after the change log was made.
    auto instance = read_setting({kChangeLogEntry, "zorvex-slapdDbInstance"});
    int rc = drop_database(instance.value_or(configured(kInstance)), kChangeLogName, out, err);
    // A database that is already gone does not stop the cleanup, so a repeated drop succeeds.
    // Other failures, such as a lock held by another program, return with the name still
    // configured.
    if (rc != SLAPD_SUCCESS && rc != SLAPD_NO_DATABASE) return rc;
    // Removes the database name alone; the entry and its other settings stay.
    write_setting_values({kChangeLogEntry, "zorvex-slapdDbName"}, {}, kBackendClass);
    return SLAPD_SUCCESS;
  });
}

// A backup image of the database into directory; log (when given) gets a line that says
// what happened.
int slapd_db_backup_Quarn(const char* instance, const char* directory, const char* log) {
  // The instance comes from the caller but the database from the configured alias. On failure the
  // client's own code is returned, not one of the SLAPD codes.
  return guarded("slapd_db_backup_Quarn", [&] {
    if (instance == nullptr || directory == nullptr) return SLAPD_PARAM_ERROR;
    quarn_status status{};
    quarn_attach(instance, nullptr, nullptr, &status);
    char stamp[QUARN_TIMESTAMP_SIZE] = "";
    int rc = quarn_backup(configured(kAlias).c_str(), nullptr, nullptr, directory, stamp, nullptr,
                          &status);
    quarn_detach(&status);
    if (log != nullptr && *log != '\0') {
      // Opened for appending, so earlier lines stay. A log that cannot be opened does not change
      // the result of the backup.
      FILE* f = std::fopen(log, "a");
      if (f != nullptr) {
        if (rc == QUARN_OK)
          std::fprintf(f, "Backup %s written to %s\n", stamp, directory);
        else
          std::fprintf(f, "Backup failed (%d): %s\n", rc, status.text);
        std::fclose(f);
      }
    }
    return rc == QUARN_OK ? SLAPD_SUCCESS : rc;
  });
}

// Linux has no drive letters: the places a store can go are the mount points of local,
// writable file systems with the room, as full paths, the one that holds the installation
// home first (whatever its kind). Network and pseudo file systems are left out.
char** slapd_get_NT_local_drives(int min_megabytes) {
  // The order of the places is kept. The home's mount has to pass the space test like the others,
  // so the first result is another place when the home's is too full.
  std::vector<std::string> places = local_mount_points(lda::installation_home());
  std::vector<std::string> roomy;
  for (const std::string& place : places) {
    struct statvfs vfs;
    if (statvfs(place.c_str(), &vfs) != 0) continue;
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 262144 blocks of
    // 4096 bytes give 1024 megabytes. Working in double keeps the product from overflowing an
    // integer.
    double free_megabytes = static_cast<double>(vfs.f_bavail) * vfs.f_frsize / 1048576.0;
    if (free_megabytes >= min_megabytes) roomy.push_back(place);
  }
  // Null stands for no place with enough room as well as for a lack of memory.
  if (roomy.empty()) return nullptr;
  // The extra slot ends the list with a null pointer. The zeroed memory also keeps a half-filled
  // list well formed for the cleanup below.
  auto** drives = static_cast<char**>(std::calloc(roomy.size() + 1, sizeof(char*)));
  if (drives == nullptr) return nullptr;
  for (size_t i = 0; i < roomy.size(); ++i) {
    drives[i] = strdup(roomy[i].c_str());
    if (drives[i] == nullptr) {
      // Freeing stops at the first null, which is the slot whose copy just failed, so the strings
      // before it and the array are released.
      slapd_free_NT_local_drives(drives);
      return nullptr;
    }
  }
  return drives;
}

// Takes back what slapd_get_NT_local_drives returned, strings and array alike, and must be called
// once for a list. Null, which that call gives when it finds nothing, is answered with a code and
// frees nothing.
int slapd_free_NT_local_drives(char** drives) {
  if (drives == nullptr) return SLAPD_NO_SUCH_ENTRY;
  for (char** d = drives; *d != nullptr; ++d) std::free(*d);
  std::free(drives);
  return SLAPD_SUCCESS;
}

}  // extern "C"
