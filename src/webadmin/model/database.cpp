/*
 * Administers the directory server's database backend through the slapd_* library: its name,
 * instance and administrator, its suffixes, replicas, LDIF backup and restore, and the entry that
 * holds the replication role. Methods typically open a trace scope, ask DebugModel::action whether
 * to simulate (0 means do the real work), make one library call and hand its result code to
 * checkResult or apiError. The replication role goes another way: it is read and written over LDAP
 * as attributes of one well-known entry that several setters share. Operations that replace or
 * reorganise the store stop the server first and leave it stopped. The LDADatabase object is one
 * process-wide instance made on first use.
 */
#include "database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "debug_model.h"
#include "server.h"
#include "srvadmin.h"
#include "web_trace.h"

namespace {

// The backend passed to the library calls that take one; replicas instead pass backEndName() of
// their own DBDefinition.
constexpr const char* kBackend = SLAPD_BACKEND_RDBM;
// Written in lower case because getSuffixes compares it with a lowercased suffix; it is also the
// parent DN given when replicas are created and deleted.
constexpr const char* kLocalHost = "cn=localhost";
// The limit is inclusive: a name of 511 bytes passes and one of 512 is refused with code 83 before
// the library is called.
constexpr std::size_t kFileNameLimit = 511;  // the library takes names of 511 bytes at most

// The library's long operations write to this process's own output and error.
constexpr int kOut = STDOUT_FILENO;
constexpr int kErr = STDERR_FILENO;

// Sample data of the debug simulation; recognisably not real.
constexpr const char* kSampleNameA = "sampledba";
constexpr const char* kSampleNameB = "sampledbb";
constexpr const char* kSampleAdminA = "sampleadm";
constexpr const char* kSampleAdminB = "sampleop";
constexpr const char* kSampleSuffixA = "o=Sample Org A,c=XX";
constexpr const char* kSampleSuffixB = "ou=Sample Unit,o=Sample Org B";

// A function-local static, so the holder exists before its first use whatever the order in which
// other globals are initialised.
std::unique_ptr<LDADatabase>& databaseSingleton() {
  static std::unique_ptr<LDADatabase> database;
  return database;
}

// The library call is written as the argument, so it has already run when checkResult sees its
// code. Use this where no result code needs treatment of its own.
void call(const char* name, int rc) { LDAModel::checkResult(name, rc); }

// A text the library fills into a buffer; 63 (not set) gives the empty text when allowed.
template <typename Get>
std::string getText(const char* name, Get get, bool notSetIsEmpty) {
  // The buffer starts zeroed and is read back as a C string, so the text ends at the first zero
  // byte and a getter that writes nothing yields the empty text.
  std::vector<char> buffer(4096, '\0');
  webtrace::write(name);
  int rc = get(buffer.data(), buffer.size());
  // Whether "not set" is an ordinary answer is the caller's choice: the database name allows it,
  // while the instance and the administrator treat it as an error.
  if (rc == SLAPD_NOT_SET && notSetIsEmpty) return {};
  if (rc != 0) LDAModel::apiError(rc, name);
  return buffer.data();
}

// The code apiError gets when a backup or restore file cannot be examined.
int examinationCode(int error) {
  switch (error) {
    case EACCES:
    case ENOTDIR:
    case ELOOP:
      return 59;  // not found or not accessible
    case ENAMETOOLONG:
      return 83;  // name too long
    default:
      // Any other errno has no code of its own here and is passed on as -1.
      return -1;
  }
}

// Odd numbers take host and port A, even ones B, so replicas 1, 3 and 5 of a simulated list share
// one host and 2 and 4 the other. The name carries the number, which keeps the map keys distinct.
LDAReplica sampleReplica(int n) {
  LDAReplica replica("sample-replica-" + std::to_string(n),
                     n % 2 ? debug_sample::kHostA : debug_sample::kHostB, "cn=sample replicator",
                     "sample-only");
  replica.setPort(n % 2 ? debug_sample::kPortA : debug_sample::kPortB);
  return replica;
}

// One decimal, rounded: 12.34 becomes "12.3".
std::string megabytesText(double megabytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", megabytes);
  return text;
}

// Compared as unsigned because 0xFF534D42 and 0xFE534D42 have their top bit set and would be
// negative where long has 32 bits.
bool isNetworkFileSystem(long type) {
  switch (static_cast<unsigned long>(type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---- LDASuffix --------------------------------------------------------------------------

bool LDASuffix::is_system_suffix() const {
  // Lowercased first, so "CN=Schema" counts as well. The whole DN must be equal; an entry below
  // one of these suffixes does not match.
  std::string dn = lower_case(get_dn());
  return dn == "cn=localhost" || dn == "cn=schema" || dn == "cn=monitor";
}

// Answers 0 when the suffix entry could be read, 1 when the read threw anything at all, and 2 when
// the server is not running. A 1 therefore covers every failure of the read, not just a missing
// entry.
int LDASuffix::contains_directory_data() {
  webtrace::Scope scope("LDASuffix::contains_directory_data()");
  if (!LDAServer::theServer()->isRunning()) return 2;
  try {
    retrieve_attribute_from_ldap("objectclass");
    return 0;
  } catch (...) {
    return 1;
  }
}

// ---- LDAReplica -------------------------------------------------------------------------

namespace {
// The library's view of a replica. It stores c_str() pointers and copies no text, so the replica
// it was built from must stay alive and unchanged until the library call returns.
struct ReplicaRecord {
  slapd_replica record{};
  explicit ReplicaRecord(const LDAReplica& r) {
    record.name = r.name().c_str();
    record.host = r.host().c_str();
    record.bind_dn = r.bindDN().c_str();
    record.password = r.password().c_str();
    record.port = r.port();
    record.kerberos = r.kerberos();
    record.ssl = r.ssl();
    record.update_interval = r.updateInterval();
  }
};

// The way back from the library's record: texts are copied into the replica, so the record may be
// freed afterwards, and a null text becomes an empty one.
void copyRecord(const slapd_replica& record, LDAReplica& replica) {
  replica.setName(record.name != nullptr ? record.name : "");
  replica.setHost(record.host != nullptr ? record.host : "");
  replica.setBindDN(record.bind_dn != nullptr ? record.bind_dn : "");
  replica.setPassword(record.password != nullptr ? record.password : "");
  replica.setPort(record.port);
  replica.setKerberos(record.kerberos);
  replica.setSsl(record.ssl);
  replica.setUpdateInterval(record.update_interval);
}
}  // namespace

// Fills the members and makes no library call; the replica reaches the server's configuration when
// createRep() or modifyRep() is called.
LDAReplica::LDAReplica(const std::string& name, const std::string& host, const std::string& bindDN,
                       const std::string& password, DBDefinition backEnd)
    : LDAObject(name),
      name_(name),
      host_(host),
      bindDN_(bindDN),
      password_(password),
      backEnd_(backEnd) {}

// Looks up an existing replica by name and takes its fields from the library's record.
LDAReplica::LDAReplica(const std::string& name, DBDefinition backEnd)
    : LDAObject(name), name_(name), backEnd_(backEnd) {
  webtrace::Scope scope("LDAReplica::LDAReplica(const IString&, DBDefinition)");
  if (DebugModel::action("LDAReplica::LDAReplica") != 0) {
    // The temporary replica and the record pointing into it both live until the end of this
    // statement, long enough for the copy.
    copyRecord(ReplicaRecord(sampleReplica(1)).record, *this);
    // The sample's own name is replaced, so the caller gets the name it asked for.
    name_ = name;
    return;
  }
  slapd_replicas* list = nullptr;
  const slapd_replica* record = nullptr;
  webtrace::write("slapd_db_get_replica");
  int rc = slapd_db_get_replica(backEndName(backEnd), &list, name.c_str(), &record, _user.c_str(),
                                _passwd.c_str());
  if (rc != 0) apiError(rc, "slapd_db_get_replica");
  // Copied before the list is freed below. Without a record the object keeps just the name it was
  // given.
  if (record != nullptr) copyRecord(*record, *this);
  set_dn(name_);
  call("slapd_db_free_replicas", slapd_db_free_replicas(list));
}

std::string LDAReplica::asString() const { return name_ + " (" + host_ + ")"; }

void LDAReplica::createRep() {
  webtrace::Scope scope("LDAReplica::createRep()");
  if (DebugModel::action("LDAReplica::createRep") != 0) return;
  ReplicaRecord record(*this);
  webtrace::write("slapd_db_create_replica");
  int rc = slapd_db_create_replica(backEndName(backEnd_), kLocalHost, &record.record, _user.c_str(),
                                   _passwd.c_str());
  // An invalid DN is reported with the DN built from the replica's name in place of the function
  // name, so the message shows the text at fault.
  if (rc == SLAPD_DN_INVALID) apiError(rc, ("cn=" + name_).c_str());
  if (rc != 0) apiError(rc, "slapd_db_create_replica");
  set_dn(name_);
}

void LDAReplica::modifyRep() {
  webtrace::Scope scope("LDAReplica::modifyRep()");
  if (DebugModel::action("LDAReplica::modifyRep") != 0) return;
  ReplicaRecord record(*this);
  webtrace::write("slapd_db_modify_replica");
  // get_dn() says which replica to change, while the record carries the new fields, the name among
  // them. The two may differ when a replica is renamed, so the DN is set to name_ after the call
  // and not before it.
  call("slapd_db_modify_replica",
       slapd_db_modify_replica(backEndName(backEnd_), get_dn().c_str(), &record.record,
                               _user.c_str(), _passwd.c_str()));
  set_dn(name_);
}

void LDAReplica::deleteRep() {
  webtrace::Scope scope("LDAReplica::deleteRep()");
  if (DebugModel::action("LDAReplica::deleteRep") != 0) return;
  call("slapd_db_delete_replica",
       slapd_db_delete_replica(backEndName(backEnd_), kLocalHost, get_dn().c_str(), _user.c_str(),
                               _passwd.c_str()));
}

// ---- LDADatabase: the database ---------------------------------------------------------

LDADatabase* LDADatabase::theDatabase() {
  // The singleton keeps ownership: callers must not delete the pointer, and it dangles after
  // resetForTesting().
  auto& database = databaseSingleton();
  if (!database) database.reset(new LDADatabase());
  return database.get();
}

void LDADatabase::resetForTesting() { databaseSingleton().reset(); }

// A database counts as configured once it has a name; getDatabaseName() turns "not set" into the
// empty text for this.
bool LDADatabase::configured() { return !getDatabaseName().empty(); }

bool LDADatabase::exists() {
  webtrace::Scope scope("LDADatabase::exists()");
  webtrace::write("slapd_db_exists");
  // Every non-zero code answers false, so a failed check looks the same as an absent database.
  return slapd_db_exists(kBackend, kOut, kErr) == 0;
}

void LDADatabase::configureDatabase() {
  webtrace::Scope scope("LDADatabase::configureDatabase()");
  call("slapd_db_configure", slapd_db_configure(kBackend, kOut, kErr));
}

void LDADatabase::clean() {
  webtrace::Scope scope("LDADatabase::clean()");
  call("slapd_db_clean", slapd_db_clean(kBackend, kOut, kErr));
}

std::string LDADatabase::getDatabaseName() {
  webtrace::Scope scope("LDADatabase::getDatabaseName()");
  // Simulation step: 0 goes on to the library, 3 and 4 return one of two sample names, and any
  // other value acts as if no name were set.
  switch (DebugModel::action("LDADatabase::getDatabaseName")) {
    case 0:
      break;
    case 3:
      return kSampleNameA;
    case 4:
      return kSampleNameB;
    default:
      return {};
  }
  return getText(
      "slapd_db_get_alias", [](char* b, size_t n) { return slapd_db_get_alias(kBackend, b, n); },
      true);
}

void LDADatabase::setDatabaseName(const std::string& name) {
  webtrace::Scope scope("LDADatabase::setDatabaseName(const IString&)");
  if (DebugModel::action("LDADatabase::setDatabaseName") != 0) return;
  call("slapd_db_set_alias", slapd_db_set_alias(kBackend, name.c_str(), kOut, kErr));
}

std::string LDADatabase::getDatabaseInstance() {
  webtrace::Scope scope("LDADatabase::getDatabaseInstance()");
  return getText(
      "slapd_db_get_instance",
      [](char* b, size_t n) { return slapd_db_get_instance(kBackend, b, n); }, false);
}

void LDADatabase::setDatabaseInstance(const std::string& name) {
  webtrace::Scope scope("LDADatabase::setDatabaseInstance(const IString&)");
  call("slapd_db_set_instance", slapd_db_set_instance(kBackend, name.c_str(), kOut, kErr));
}

std::string LDADatabase::getDatabaseAdmin() {
  webtrace::Scope scope("LDADatabase::getDatabaseAdmin()");
  // The steps match those of getDatabaseName(), so steps 3 and 4 give a name and administrator
  // that belong together.
  switch (DebugModel::action("LDADatabase::getDatabaseAdmin")) {
    case 0:
      break;
    case 3:
      return kSampleAdminA;
    case 4:
      return kSampleAdminB;
    default:
      return {};
  }
  return getText(
      "slapd_db_get_user", [](char* b, size_t n) { return slapd_db_get_user(kBackend, b, n); },
      false);
}

void LDADatabase::setDatabaseAdmin(const std::string& user, const std::string& password) {
  webtrace::Scope scope("LDADatabase::setDatabaseAdmin(const IString&, const IString&)");
  if (DebugModel::action("LDADatabase::setDatabaseAdmin") != 0) return;
  call("slapd_db_set_user", slapd_db_set_user(kBackend, user.c_str(), password.c_str()));
}

void LDADatabase::setDatabasePW(const std::string& password) {
  webtrace::Scope scope("LDADatabase::setDatabasePW(const IString&)");
  if (DebugModel::action("LDADatabase::setDatabasePW") != 0) return;
  call("slapd_db_reset_dbpw", slapd_db_reset_dbpw(password.c_str()));
}

void LDADatabase::addLogonAsServiceRight(const std::string& user) {
  webtrace::Scope scope("LDADatabase::addLogonAsServiceRight(const IString&)");
  if (DebugModel::action("LDADatabase::addLogonAsServiceRight") != 0) return;
  call("slapd_add_logon_right", slapd_add_logon_right(user.c_str()));
}

bool LDADatabase::isReadOnly() {
  webtrace::Scope scope("LDADatabase::isReadOnly()");
  if (DebugModel::action("LDADatabase::isReadOnly") != 0) return false;
  int flag = 0;
  call("slapd_db_get_readonly", slapd_db_get_readonly(kBackend, &flag));
  return flag != 0;
}

bool LDADatabase::statistics(long long& entries, long long& bytes) {
  webtrace::Scope scope("LDADatabase::statistics()");
  const int rc = slapd_db_statistics(kBackend, &entries, &bytes);
  // No database is an ordinary answer here, given as false; any other failure goes to checkResult.
  // Use the two counts only after true.
  if (rc == SLAPD_NO_DATABASE) return false;
  call("slapd_db_statistics", rc);
  return true;
}

void LDADatabase::setReadOnly(bool readOnly) {
  webtrace::Scope scope("LDADatabase::setReadOnly(bool)");
  if (DebugModel::action("LDADatabase::setReadOnly") != 0) return;
  call("slapd_db_set_readonly", slapd_db_set_readonly(kBackend, readOnly ? 1 : 0));
}

// ---- suffixes ------------------------------------------------------------------------------

void LDADatabase::getSuffixes(std::set<std::string>& out, bool include, bool onlyValid) {
  webtrace::Scope scope("LDADatabase::getSuffixes(ISortedSet<IString>&, bool, bool)");
  // Results are added to the caller's set, which is not cleared first. Step 3 simulates a server
  // with just the system suffix, step 4 one with two further suffixes.
  switch (DebugModel::action("LDADatabase::getSuffixes")) {
    case 0:
      break;
    case 3:
      out.insert(kLocalHost);
      return;
    case 4:
      out.insert(kLocalHost);
      out.insert(kSampleSuffixA);
      out.insert(kSampleSuffixB);
      return;
    default:
      return;
  }
  int count = 0;
  slapd_trees* list = nullptr;
  char** trees = nullptr;
  webtrace::write("slapd_list_db_trees");
  int rc = slapd_list_db_trees(kBackend, &count, &list, &trees);
  // No suffixes configured is an empty result and not an error.
  if (rc == SLAPD_NOT_SET)
    count = 0;
  else if (rc != 0)
    apiError(rc, "slapd_list_db_trees");
  // With the server down the validity filter is switched off and every configured suffix is
  // listed, rather than judging entries that cannot be looked up.
  if (onlyValid && !LDAServer::theServer()->isRunning()) onlyValid = false;
  // Stops at whichever comes first: the count, a missing array or a null entry.
  for (int i = 0; i < count && trees != nullptr && trees[i] != nullptr; ++i) {
    std::string tree = trees[i];
    // The system suffix is recognised in any letter case but stored in the spelling the library
    // gave.
    if (lower_case(tree) == kLocalHost && !include) continue;
    if (onlyValid && !LDAObject(tree).isDnValid()) continue;
    out.insert(tree);
  }
  // Freed last, because the loop reads the strings the library allocated; the set holds its own
  // copies.
  if (list != nullptr) slapd_free_trees(list);
}

// Checks the form of the DN alone, not whether the suffix is configured or has an entry. The empty
// text is refused without asking the library.
bool LDADatabase::isWellFormedSuffix(const std::string& suffix) {
  return !suffix.empty() && slapd_dn_valid(suffix.c_str(), 0, nullptr, nullptr) == 0;
}

void LDADatabase::addSuffix(const std::string& suffix) {
  webtrace::Scope scope("LDADatabase::addSuffix(const IString&)");
  if (DebugModel::action("LDADatabase::addSuffix") != 0) return;
  webtrace::write("slapd_db_create_tree");
  int rc = slapd_db_create_tree(kBackend, suffix.c_str());
  // A suffix that is already there gets its own exception type, so a caller can tell it from other
  // failures.
  if (rc == SLAPD_SUFFIX_EXISTS)
    LDA_THROW(LDAPSuffixExists(), "LDADatabase::addSuffix(const IString&)");
  if (rc != 0) apiError(rc, "slapd_db_create_tree");
}

void LDADatabase::removeSuffix(const std::string& suffix) {
  webtrace::Scope scope("LDADatabase::removeSuffix(const IString&)");
  if (DebugModel::action("LDADatabase::removeSuffix") != 0) return;
  call("slapd_db_delete_suffix", slapd_db_delete_suffix(kBackend, suffix.c_str()));
}

long long LDADatabase::servedEntries(const std::string& suffix) {
  webtrace::Scope scope("LDADatabase::servedEntries(const IString&)");
  long long entries = 0;
  call("slapd_db_count_entries", slapd_db_count_entries(suffix.c_str(), &entries));
  return entries;
}

// ---- create, drop, optimise ------------------------------------------------------------------

void LDADatabase::getFSsize(const std::string& path, double& freeBytes, std::string& drive) {
  // The nearest directory of path that exists: the store is made below it.
  std::string probe = path.empty() ? "." : path;
  struct stat st;
  // Any stat failure moves one level up. With just /var/lib present, /var/lib/ldap/db becomes
  // /var/lib/ldap and then /var/lib. A relative name without a slash ends at ".", and a path
  // directly below the root ends at "/".
  while (stat(probe.c_str(), &st) != 0) {
    size_t slash = probe.find_last_of('/');
    if (slash == std::string::npos) {
      probe = ".";
      break;
    }
    probe = slash == 0 ? "/" : probe.substr(0, slash);
  }
  // This is the directory that was measured, not a mount point; checkFreeSpace puts it in its
  // message.
  drive = probe;
  struct statfs fs;
  if (statfs(probe.c_str(), &fs) != 0)
    throw OSError(static_cast<unsigned long>(errno),
                  LDA_LOCATION("LDADatabase::getFSsize(const IString&, double&, IString&)"),
                  "statfs()");
  // A network file system counts as no room at all: the store must be local.
  if (isNetworkFileSystem(static_cast<long>(fs.f_type))) {
    // The zero makes checkFreeSpace refuse the location like a full disk.
    freeBytes = 0;
    return;
  }
  // f_bavail leaves out blocks reserved for the superuser. Both factors become double before the
  // product, which could overflow a narrow integer type.
  freeBytes = static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_bsize);
}

void LDADatabase::checkFreeSpace(const std::string& drive, double freeBytes) {
  // Scaling by 2 to the power -20 turns bytes into megabytes of 1048576: 104857600 bytes give 100.
  double freeMB = std::ldexp(freeBytes, -20);
  // Exactly the minimum is enough. The message carries the limit as the fixed text "80", so change
  // it together with kMinimumFreeMB.
  if (freeMB < kMinimumFreeMB)
    LDA_THROW(LDAPFSTooSmall(drive, "80", megabytesText(freeMB)),
              "LDADatabase::createDatabase(const IString&, bool)");
}

void LDADatabase::createDatabase(const std::string& location, bool utf8) {
  webtrace::Scope scope("LDADatabase::createDatabase(const IString&, bool)");
  if (DebugModel::action("LDADatabase::createDatabase") != 0) return;
  double freeBytes = 0;
  std::string drive;
  // Space is checked before the library is called, so a location that is too small is refused
  // before anything is created there.
  getFSsize(location, freeBytes, drive);
  checkFreeSpace(drive, freeBytes);
  call("slapd_db_create_instance",
       slapd_db_create_instance(location.c_str(), utf8 ? 1 : 0, kOut, kErr));
}

void LDADatabase::deleteDatabase() {
  webtrace::Scope scope("LDADatabase::deleteDatabase()");
  if (DebugModel::action("LDADatabase::deleteDatabase") != 0) return;
  LDAServer* server = LDAServer::theServer();
  // The server must not have the store open while it is dropped. Nothing here starts it again;
  // that is left to the caller.
  if (server->isRunning()) server->stop();
  call("slapd_db_drop", slapd_db_drop(kBackend, kOut, kErr));
}

void LDADatabase::optimize() {
  webtrace::Scope scope("LDADatabase::optimize()");
  LDAServer* server = LDAServer::theServer();
  // Stops the server as deleteDatabase() does and likewise leaves it stopped afterwards.
  if (server->isRunning()) server->stop();
  call("slapd_perfboost", slapd_perfboost());
}

// ---- LDIF backup and restore -----------------------------------------------------------------

void LDADatabase::backupToLDIF(std::string& file, bool replace) {
  webtrace::Scope scope("LDADatabase::backupToLDIF(IString&, bool)");
  if (DebugModel::action("LDADatabase::backupToLDIF") != 0) return;
  if (file.size() > kFileNameLimit) apiError(83, "slapd_db_backup_to_LDIF");
  struct stat st;
  // lstat examines the name itself; stat would follow a link and hide it from the test below. A
  // missing file is the normal case and goes straight to the export.
  if (lstat(file.c_str(), &st) == 0) {
    // A link could lead the export anywhere; only a plain file may be replaced, and only
    // when asked. The library writes a new file and swaps it in once the export is
    // whole, so the old one stays until then.
    if (S_ISLNK(st.st_mode) || (replace && !S_ISREG(st.st_mode)))
      LDA_THROW(LDAPError(19), "LDADatabase::backupToLDIF(IString&, bool)");
    // An existing file without leave to replace it gives error 9, the same number as an export the
    // library reports as failed. A link has already been refused with 19, whatever replace says.
    if (!replace) LDA_THROW(LDAPError(9), "LDADatabase::backupToLDIF(IString&, bool)");
  } else if (errno != ENOENT) {
    apiError(examinationCode(errno), "stat");
  }
  webtrace::write("slapd_db_backup_to_LDIF");
  int rc = slapd_db_backup_to_LDIF(kBackend, file.c_str(), kOut, kErr);
  if (rc == SLAPD_FAILED) LDA_THROW(LDAPError(9), "LDADatabase::backupToLDIF(IString&, bool)");
  if (rc != 0) apiError(rc, "slapd_db_backup_to_LDIF");
}

void LDADatabase::restoreFromLDIF(std::string& file) {
  webtrace::Scope scope("LDADatabase::restoreFromLDIF(IString&)");
  struct stat st;
  // stat follows links here, unlike the backup. A missing file is let through for the library to
  // report, and because this check precedes the debug step it also runs under simulation.
  if (stat(file.c_str(), &st) != 0 && errno != ENOENT) apiError(examinationCode(errno), "stat");
  if (DebugModel::action("LDADatabase::restoreFromLDIF") != 0) return;
  if (file.size() > kFileNameLimit) apiError(83, "slapd_db_create_from_LDIF");
  webtrace::write("slapd_db_create_from_LDIF");
  int rc = slapd_db_create_from_LDIF(kBackend, file.c_str(), kOut, kErr);
  // Restore failures reach the user as two errors: 30 when the library says the LDIF was not
  // loaded, 29 for every other code.
  if (rc == SLAPD_LDIF_NOT_LOADED)
    LDA_THROW(LDAPError(30), "LDADatabase::restoreFromLDIF(IString&)");
  if (rc != 0) LDA_THROW(LDAPError(29), "LDADatabase::restoreFromLDIF(IString&)");
}

bool LDADatabase::storeDatabaseExists(const std::string& instance, const std::string& alias) {
  webtrace::Scope scope("LDADatabase::storeDatabaseExists(...)");
  if (instance.empty() || alias.empty()) return false;
  webtrace::write("slapd_db_connect");
  // Connects without a user or password. Any failure, whatever its cause, answers false.
  return slapd_db_connect(instance.c_str(), alias.c_str(), nullptr, nullptr) == 0;
}

// ---- the wizard's connection test -------------------------------------------------------------

int LDADatabase::testConnection(const std::string& instance, const std::string& alias,
                                const std::string& administrator, const std::string& password) {
  // The answer names the input to correct: 1 the instance, 2 the alias, 3 the administrator or
  // password. Empty inputs are caught in that order without a connection attempt; 4, 5 and 6 can
  // come only from the library's answer, and 0 is success.
  webtrace::Scope scope("LDADatabase::testConnection(...)");
  if (instance.empty()) return 1;
  if (alias.empty()) return 2;
  if (administrator.empty() || password.empty()) return 3;
  webtrace::write("slapd_db_connect");
  switch (
      slapd_db_connect(instance.c_str(), alias.c_str(), administrator.c_str(), password.c_str())) {
    case 0:
      return 0;
    case 10007:
      return 1;
    case 1013:
      return 2;
    case 1403:
      return 3;
    case 1032:
      return 4;
    case 11007:
      return 5;
    // Codes without a case of their own share one general answer.
    default:
      return 6;
  }
}

// ---- replication role
// ----------------------------------------------------------------------------

namespace {

// Each use makes a fresh entry object, so nothing read earlier is carried into a later read or
// write.
std::unique_ptr<LDAWellKnownDirEntry> masterEntry() {
  return wellknown::make(wellknown::kMasterServer);
}

// The value of one attribute of the master server entry; empty when the entry or the
// value is missing.
std::string masterValue(const char* attribute) {
  auto entry = masterEntry();
  try {
    entry->retrieve_attributes_from_ldap();
  } catch (const LDAPAPIError2&) {
    // Every LDAPAPIError2 reads as the empty text, whatever its result code. isReplica() and
    // isPeer() therefore answer false when the entry cannot be read.
    return {};
  }
  return entry->get_attribute_value(attribute, "");
}

void deleteMasterEntry() {
  auto entry = masterEntry();
  try {
    entry->delete_entry();
  } catch (const LDAPAPIError2& e) {
    // 32 is LDAP's noSuchObject; any other result is passed on to the caller.
    if (e.resultCode() != 32) throw;  // a missing entry is what was asked for
  }
}

// Writes the attributes into the master server entry, creating it when it is missing.
void writeMaster(const std::vector<std::pair<const char*, std::string>>& values) {
  auto entry = masterEntry();
  bool exists = true;
  try {
    // The read decides between modify and create: an LDAPAPIError2 of any kind leads to the create
    // path.
    entry->retrieve_attributes_from_ldap();
  } catch (const LDAPAPIError2&) {
    exists = false;
  }
  if (exists) {
    for (const auto& [name, value] : values)
      entry->add_set_attribute(name, LDADirAttrValues(value));
    entry->modify_entry();
    return;
  }
  // Clears what the failed read may have left before the attributes for the new entry are set.
  entry->reset_entry();
  for (const auto& [name, value] : values) entry->add_set_attribute(name, LDADirAttrValues(value));
  entry->set_default_create_values();
  entry->create_entry();
}

}  // namespace

std::string LDADatabase::getMaster() {
  webtrace::Scope scope("LDADatabase::getMaster()");
  return masterValue("zorvex-slapdMasterDN");
}

// The master's DN is the mark of a replica, so a referral set through setMasterSvr() alone does
// not make this true.
bool LDADatabase::isReplica() { return !getMaster().empty(); }

bool LDADatabase::isPeer() {
  webtrace::Scope scope("LDADatabase::isPeer()");
  return !masterValue("zorvex-slapdPeerDN").empty();
}

void LDADatabase::setMaster(const std::string& dn, const std::string& password,
                            const std::string& /*third*/) {
  webtrace::Scope scope("LDADatabase::setMaster(const IString&, const IString&, const IString&)");
  // Both must be empty to end the replica role. The whole entry goes, including the referral kept
  // by setMasterSvr(). If just one is empty, both attributes are still written.
  if (dn.empty() && password.empty()) {
    deleteMasterEntry();
    return;
  }
  writeMaster({{"zorvex-slapdMasterDN", dn}, {"zorvex-slapdMasterPW", password}});
}

std::string LDADatabase::getMasterSvr() {
  webtrace::Scope scope("LDADatabase::getMasterSvr()");
  return masterValue("zorvex-slapdMasterReferral");
}

void LDADatabase::setMasterSvr(const std::string& url, const std::string& /*second*/) {
  webtrace::Scope scope("LDADatabase::setMasterSvr(const IString&, const IString&)");
  // An empty URL deletes the whole shared entry, and with it the master DN and password written by
  // setMaster().
  if (url.empty()) {
    deleteMasterEntry();
    return;
  }
  writeMaster({{"zorvex-slapdMasterReferral", url}});
}

// ---- replicas
// ------------------------------------------------------------------------------------

void LDADatabase::getReplicas(std::map<std::string, LDAReplica>& out) {
  webtrace::Scope scope("LDADatabase::getReplicas(IKeySet<LDAReplica, IString>&)");
  // Step 3 gives one sample replica and step 4 five; other non-zero steps leave the caller's map
  // as it was.
  switch (DebugModel::action("LDADatabase::getReplicas")) {
    case 0:
      break;
    case 3:
      out.emplace(sampleReplica(1).name(), sampleReplica(1));
      return;
    case 4:
      for (int n = 1; n <= 5; ++n) out.emplace(sampleReplica(n).name(), sampleReplica(n));
      return;
    default:
      return;
  }
  int count = 0;
  slapd_replicas* list = nullptr;
  const slapd_replica* records = nullptr;
  webtrace::write("slapd_db_list_replicas");
  call("slapd_db_list_replicas",
       slapd_db_list_replicas(kBackend, &count, &list, &records, _user.c_str(), _passwd.c_str()));
  for (int i = 0; i < count && records != nullptr; ++i) {
    const slapd_replica& r = records[i];
    // Each text is copied, with null becoming empty, so the replicas stay valid after the
    // library's list is freed below.
    LDAReplica replica(r.name != nullptr ? r.name : "", r.host != nullptr ? r.host : "",
                       r.bind_dn != nullptr ? r.bind_dn : "",
                       r.password != nullptr ? r.password : "");
    replica.setKerberos(r.kerberos);
    replica.setPort(r.port);
    replica.setSsl(r.ssl);
    replica.setUpdateInterval(r.update_interval);
    // emplace keeps the entry already present, so for a repeated name the first replica wins, even
    // one the caller had in the map beforehand.
    out.emplace(replica.name(), replica);
  }
  webtrace::write("slapd_db_free_replicas");
  int rc = slapd_db_free_replicas(list);
  // SLAPD_NO_SUCH_ENTRY from freeing the list is tolerated; other failures are reported.
  if (rc != 0 && rc != SLAPD_NO_SUCH_ENTRY) apiError(rc, "slapd_db_free_replicas");
}

// ---- temporary files
// -----------------------------------------------------------------------------

void GetTempName(std::string& name) {
  // An unset and an empty TMPDIR both fall back to /tmp.
  const char* directory = std::getenv("TMPDIR");
  std::string base = directory != nullptr && *directory != '\0' ? directory : "/tmp";
  struct stat st;
  if (stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    LDA_THROW(LDAPError(50, std::string("GetTempPath()"), std::to_string(errno)),
              "GetTempName(IString&)");
  // For process 1234 the pattern is /tmp/ldap_1234_XXXXXX; mkstemp overwrites the six X's in
  // place, so pattern then holds the real name.
  std::string pattern = base + "/ldap_" + std::to_string(getpid()) + "_XXXXXX";
  // mkstemp makes the file exclusively, mode 0600: nobody can slip a link in its place.
  int fd = mkstemp(pattern.data());
  if (fd < 0) LDA_THROW(LDAPError(50, pattern, std::to_string(errno)), "GetTempName(IString&)");
  // Just the descriptor is closed. The empty file stays, keeps the name reserved and is the
  // caller's to remove; backupToLDIF() on this name needs replace set, because the file exists.
  close(fd);
  name = pattern;
}
