// The directory's relational store (back end "rdbm") as the database, suffix and replica
// pages see it: whether a database is configured, its name, instance and administrator,
// creating, dropping, cleaning and optimising it, read-only mode, its suffixes, LDIF
// backup and restore, the wizard's connection test, the server's replication role and
// its replicas.
//
// Everything goes to srvadmin; a non-zero result not named below becomes LDAPAPIError
// through LDAModel::apiError. Operations with a debug hook (debug_model.h) consult it
// first under their own names ("LDADatabase::getSuffixes", ...). The long operations hand
// srvadmin this process's standard output and error so that its tools write there.
#pragma once

#include <map>
#include <set>
#include <string>

#include "entry.h"
#include "wellknown.h"

// One suffix of the store, as an entry over LDAP.
class LDASuffix : public LDADirEntry {
 public:
  explicit LDASuffix(const std::string& dn) : LDADirEntry(dn) {}
  std::string asDebugInfo() const override { return "LDASuffix"; }

  // "cn=localhost", "cn=schema" or "cn=monitor" (any case).
  bool is_system_suffix() const;
  // 2 the server is not running; 0 the suffix entry can be read; 1 it cannot.
  int contains_directory_data();
};

// One replica definition of the store.
class LDAReplica : public LDAObject {
 public:
  enum DBDefinition { rdbm = 0 };

  LDAReplica(const std::string& name, const std::string& host, const std::string& bindDN,
             const std::string& password, DBDefinition backEnd = rdbm);
  // Loads the definition named name from the server, as the signed-on user.
  LDAReplica(const std::string& name, DBDefinition backEnd);
  std::string asDebugInfo() const override { return "LDAReplica"; }
  // The name and host; never the password.
  std::string asString() const override;

  void createRep();
  void modifyRep();
  void deleteRep();

  const std::string& name() const { return name_; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  int ssl() const { return ssl_; }
  int kerberos() const { return kerberos_; }
  const std::string& bindDN() const { return bindDN_; }
  const std::string& password() const { return password_; }
  int updateInterval() const { return updateInterval_; }
  const std::string& seeAlso() const { return seeAlso_; }
  const std::string& description() const { return description_; }
  DBDefinition backEnd() const { return backEnd_; }
  static const char* backEndName(DBDefinition backEnd) { return backEnd == rdbm ? "rdbm" : ""; }

  void setName(const std::string& v) { name_ = v; }
  void setHost(const std::string& v) { host_ = v; }
  void setPort(int v) { port_ = v; }
  void setSsl(int v) { ssl_ = v; }
  void setKerberos(int v) { kerberos_ = v; }
  void setBindDN(const std::string& v) { bindDN_ = v; }
  void setPassword(const std::string& v) { password_ = v; }
  void setUpdateInterval(int v) { updateInterval_ = v; }
  void setSeeAlso(const std::string& v) { seeAlso_ = v; }
  void setDescription(const std::string& v) { description_ = v; }

 private:
  std::string name_;
  std::string host_;
  int port_ = 0;
  int ssl_ = 0;
  int kerberos_ = 0;
  std::string bindDN_;
  std::string password_;
  int updateInterval_ = 0;
  std::string seeAlso_;
  std::string description_;
  DBDefinition backEnd_ = rdbm;
};

class LDADatabase : public LDAModel {
 public:
  static LDADatabase* theDatabase();
  std::string asDebugInfo() const override { return "LDADatabase"; }

  // A database name is configured.
  bool configured();
  // slapd_db_exists gives 0.
  bool exists();
  void configureDatabase();
  void clean();

  // Empty when none is configured (63).
  std::string getDatabaseName();
  void setDatabaseName(const std::string& name);
  std::string getDatabaseInstance();
  void setDatabaseInstance(const std::string& name);
  std::string getDatabaseAdmin();
  void setDatabaseAdmin(const std::string& user, const std::string& password);
  void setDatabasePW(const std::string& password);
  void addLogonAsServiceRight(const std::string& user);
  bool isReadOnly();
  void setReadOnly(bool readOnly);
  // The store's entries and the bytes its files take; false when it was never made.
  bool statistics(long long& entries, long long& bytes);

  // The suffixes, sorted. include keeps "cn=localhost"; onlyValid keeps only DNs the
  // server takes for valid (switched off while the server is not running).
  void getSuffixes(std::set<std::string>& out, bool include, bool onlyValid);
  // The longest suffix, in bytes of its UTF-8 text, that both the managed server takes
  // in its configuration and the store's suffix table holds (its NDN column, whose
  // length the store counts in bytes), and that the suffix page can still remove again
  // (its DN normalisation, 1,024 bytes). A suffix of characters outside ASCII holds
  // fewer characters than this.
  static constexpr std::size_t kMaxSuffixLength = 1000;
  // Whether the server takes suffix as a DN (well formed).
  static bool isWellFormedSuffix(const std::string& suffix);
  // The suffix as given; one that is there already throws LDAPSuffixExists.
  void addSuffix(const std::string& suffix);
  void removeSuffix(const std::string& suffix);
  // The entries the server's database of suffix holds (served while it runs, and again
  // from its next start), counted whether or not the server runs; 0 when it has none.
  long long servedEntries(const std::string& suffix);

  // Refuses a location with less than kMinimumFreeMB free (LDAPFSTooSmall).
  void createDatabase(const std::string& location, bool utf8);
  // Both stop a running server first (without waiting).
  void deleteDatabase();
  void optimize();

  // Every suffix's entries into file. With replace, an existing regular file is removed
  // first; a file that is not a regular file, or a symbolic link, throws LDAPError(19).
  // The library's -1 throws LDAPError(9).
  void backupToLDIF(std::string& file, bool replace);
  // Loads file into the (stopped) server's databases; the loader's refusal (85) throws
  // LDAPError(30), any other failure LDAPError(29).
  void restoreFromLDIF(std::string& file);

  static constexpr double kMinimumFreeMB = 80.0;
  // Throws LDAPFSTooSmall (message 23: drive, "80", the free megabytes to one decimal)
  // when freeBytes is below kMinimumFreeMB.
  static void checkFreeSpace(const std::string& drive, double freeBytes);
  // The free bytes of the file system that holds path (the nearest existing directory);
  // drive = that file system's mount point. A failing query throws OSError.
  static void getFSsize(const std::string& path, double& freeBytes, std::string& drive);

  // The wizard's test: 0 connected; 1 instance, 2 alias, 3 administrator or password
  // empty or refused; 4, 5 the store's own refusals; 6 anything else.
  static int testConnection(const std::string& instance, const std::string& alias,
                            const std::string& administrator, const std::string& password);

  // Whether the store has the database alias of instance (names the store refuses: no).
  static bool storeDatabaseExists(const std::string& instance, const std::string& alias);

  // Replication role, kept in the master server entry of the configuration file.
  // The master's bind DN (empty on a master, and when the entry is missing).
  std::string getMaster();
  // Both empty: remove the entry (a missing one is no error); else write both, making the
  // entry with its defaults when it is missing. third is not used.
  void setMaster(const std::string& dn, const std::string& password, const std::string& third);
  bool isReplica();
  bool isPeer();
  std::string getMasterSvr();
  // An empty url removes the entry.
  void setMasterSvr(const std::string& url, const std::string& second);

  // The replicas of "rdbm", keyed by name.
  void getReplicas(std::map<std::string, LDAReplica>& out);

  static void resetForTesting();

 private:
  LDADatabase() = default;
};

// A new empty file for temporary use, made exclusively with mode 0600 in the temporary
// directory ($TMPDIR, else /tmp), its name beginning "ldap_"; the name goes to name.
// Failure throws LDAPError(50) naming the step and the error code.
void GetTempName(std::string& name);
