// The database model over the srvadmin test double: suffixes, LDIF backup and restore,
// the connection test, the replication role in the configuration file, replicas, and the
// temporary file helper.
#include <sys/stat.h>

#include "cgi_environment.h"
#include "entries_fixture.h"

namespace {

// Tests of the database model against a scripted library. A test sets the double's state or the
// result of a named call, drives the model through db(), and then checks what came back and how
// often the library was called. The fixture resets the model's single objects before and after
// each test, so db() is asked for anew each time and no pointer is kept.
class Database : public EntriesTest {
 protected:
  LDADatabase* db() { return LDADatabase::theDatabase(); }
};

TEST_F(Database, SuffixesAddedTwiceAndListed) {
  db()->addSuffix("o=Test Co");
  // The same suffix in other letter case counts as already there.
  EXPECT_THROW(db()->addSuffix("o=test co"), LDAPSuffixExists);
  // Replaces what the double lists, out of order and with one entry that is no DN, so that each
  // filter has something to leave out.
  srvadmin_double::state().trees = {"cn=localhost", "o=b", "o=a", "not a dn"};
  // A stopped server: nothing validated, "cn=localhost" only when asked for.
  std::set<std::string> suffixes;
  db()->getSuffixes(suffixes, false, true);
  EXPECT_EQ(suffixes, (std::set<std::string>{"not a dn", "o=a", "o=b"}));
  // Emptied before each call, so that names left from the one before cannot satisfy the next
  // check.
  suffixes.clear();
  db()->getSuffixes(suffixes, true, false);
  EXPECT_EQ(suffixes.count("cn=localhost"), 1u);
  // A running server: only valid DNs when asked.
  srvadmin_double::state().run_state = SLAPD_RUNNING;
  suffixes.clear();
  db()->getSuffixes(suffixes, false, true);
  // The server now runs, so "not a dn" is dropped and o=a and o=b remain.
  EXPECT_EQ(suffixes.size(), 2u);
  // Each list the library handed out has been given back to it.
  EXPECT_EQ(srvadmin_double::outstanding_lists(), 0);

  db()->removeSuffix("o=a");
  EXPECT_EQ(srvadmin_double::calls("slapd_db_delete_suffix"), 1);
  // A library that says nothing is set means no suffixes, not an error.
  srvadmin_double::script("slapd_list_db_trees", SLAPD_NOT_SET);
  suffixes.clear();
  db()->getSuffixes(suffixes, true, false);
  EXPECT_TRUE(suffixes.empty());
}

TEST_F(Database, SystemSuffixesAndDataOnAStoppedServer) {
  // The names are matched without regard to letter case.
  for (const char* dn : {"CN=Schema", "cn=localhost", "cn=MONITOR"})
    EXPECT_TRUE(LDASuffix(dn).is_system_suffix()) << dn;
  EXPECT_FALSE(LDASuffix("o=example").is_system_suffix());
  // Stopped: 2, and no connection is even tried.
  EXPECT_EQ(LDASuffix("o=example").contains_directory_data(), 2);
}

TEST_F(Database, BackupTargets) {
  std::string file = home_ + "/backup.ldif";
  db()->backupToLDIF(file, false);
  EXPECT_EQ(srvadmin_double::calls("slapd_db_backup_to_LDIF"), 1);

  // An existing regular file is left to the library, which replaces it only once the
  // export is whole; without replace it is refused before anything is written.
  std::ofstream(file) << "old";
  db()->backupToLDIF(file, true);
  // The double writes no file, so the old text shows that the model itself neither empties nor
  // removes the target before calling the library.
  EXPECT_EQ(slurp(file), "old");
  EXPECT_EQ(srvadmin_double::calls("slapd_db_backup_to_LDIF"), 2);
  try {
    db()->backupToLDIF(file, false);
    ADD_FAILURE() << "an existing file replaced without replace";
  } catch (const LDAPError& e) {
    EXPECT_EQ(e.errorId(), 9u);
  }
  EXPECT_EQ(slurp(file), "old");
  // Removed so that the later backups to this name get as far as the library. Error 9 also stands
  // for an existing file, and the SLAPD_FAILED check below would otherwise pass for the wrong
  // reason.
  std::filesystem::remove(file);

  // A directory, and a symbolic link even to a plain file, are refused.
  std::string directory = home_ + "/adir";
  std::filesystem::create_directories(directory);
  std::string victim = home_ + "/victim";
  std::ofstream(victim) << "keep me";
  std::string link = home_ + "/link.ldif";
  ::symlink(victim.c_str(), link.c_str());
  // The kind of target is judged before the replace flag: a link without replace gives 19, not the
  // 9 that an existing plain file gives.
  for (const auto& [target, replace] :
       {std::pair{directory, true}, std::pair{link, true}, std::pair{link, false}}) {
    std::string name = target;
    try {
      db()->backupToLDIF(name, replace);
      ADD_FAILURE() << target;
    } catch (const LDAPError& e) {
      EXPECT_EQ(e.errorId(), 19u) << target;
    }
  }
  EXPECT_EQ(slurp(victim), "keep me");
  // Still the two calls from above, so the refusals came before the library was asked.
  EXPECT_EQ(srvadmin_double::calls("slapd_db_backup_to_LDIF"), 2);

  // A single name of 600 characters is longer than common file systems take (255), and comes out
  // as an API error, not as one of the refusals above.
  std::string longName = home_ + "/" + std::string(600, 'n');
  EXPECT_THROW(db()->backupToLDIF(longName, false), LDAPAPIError);
  srvadmin_double::script("slapd_db_backup_to_LDIF", SLAPD_FAILED);
  try {
    db()->backupToLDIF(file, false);
    FAIL();
  } catch (const LDAPError& e) {
    EXPECT_EQ(e.errorId(), 9u);
  }
  // A code with no message of its own becomes an API error, where SLAPD_FAILED had message 9.
  srvadmin_double::script("slapd_db_backup_to_LDIF", 5);
  EXPECT_THROW(db()->backupToLDIF(file, false), LDAPAPIError);
}

TEST_F(Database, RestoreResults) {
  std::string file = home_ + "/restore.ldif";
  db()->restoreFromLDIF(file);  // a missing file goes on to the library
  // Only SLAPD_LDIF_NOT_LOADED has its own message. Any other failure tried here, the unlisted 5
  // included, falls back to 29, unlike the backup, where 5 is an API error.
  const std::pair<int, unsigned long> cases[] = {
      {SLAPD_LDIF_NOT_LOADED, 30}, {SLAPD_FAILED, 29}, {5, 29}};
  for (const auto& [rc, message] : cases) {
    srvadmin_double::script("slapd_db_create_from_LDIF", rc);
    try {
      db()->restoreFromLDIF(file);
      ADD_FAILURE() << rc;
    } catch (const LDAPError& e) {
      EXPECT_EQ(e.errorId(), message) << rc;
    }
  }
}

TEST_F(Database, ConnectionTestOutcomes) {
  // The first four rows leave one value empty and are answered without the library: no instance
  // gives 1, no alias 2, no admin or no password 3. The others pass all four and translate the
  // library's code, so 10007 also gives 1 and 1403 also gives 3. The last row shows that an
  // unlisted code, 42, ends as 6.
  struct {
    const char *instance, *alias, *admin, *password;
    int library, outcome;
  } cases[] = {
      {"", "a", "u", "p", 0, 1},      {"i", "", "u", "p", 0, 2},     {"i", "a", "", "p", 0, 3},
      {"i", "a", "u", "", 0, 3},      {"i", "a", "u", "p", 0, 0},    {"i", "a", "u", "p", 10007, 1},
      {"i", "a", "u", "p", 1013, 2},  {"i", "a", "u", "p", 1403, 3}, {"i", "a", "u", "p", 1032, 4},
      {"i", "a", "u", "p", 11007, 5}, {"i", "a", "u", "p", 42, 6},
  };
  for (const auto& c : cases) {
    // Clears the call counts, so each row is counted from zero. It has to come before the result
    // is set, since it resets the double's state as well.
    srvadmin_double::reset();
    srvadmin_double::state().db_connect_result = c.library;
    EXPECT_EQ(LDADatabase::testConnection(c.instance, c.alias, c.admin, c.password), c.outcome)
        << c.library;
    // The first character of an empty string is the terminating zero, so this is true only if all
    // four values are filled in.
    bool asked = *c.instance && *c.alias && *c.admin && *c.password;
    EXPECT_EQ(srvadmin_double::calls("slapd_db_connect"), asked ? 1 : 0);
  }
}

TEST_F(Database, NameAdminAndReadOnly) {
  EXPECT_FALSE(db()->configured());  // not set: empty name
  db()->setDatabaseName("ldapquarn");
  EXPECT_EQ(db()->getDatabaseName(), "ldapquarn");
  EXPECT_TRUE(db()->configured());
  db()->setDatabaseAdmin("dbadmin", "dbpass");
  EXPECT_EQ(db()->getDatabaseAdmin(), "dbadmin");
  db()->setReadOnly(true);
  EXPECT_TRUE(db()->isReadOnly());
  // The name is asked of the library again and not remembered from the set above, so a failing
  // call shows at once. A name not set is no failure: it reads as empty.
  srvadmin_double::script("slapd_db_get_alias", 5);
  EXPECT_THROW(db()->getDatabaseName(), LDAPAPIError);
}

TEST_F(Database, CreateRefusesTooLittleRoom) {
  // The temporary directory has room; a network file system counts as none, but that
  // cannot be made here. What can: the free space is measured where the store would go.
  double freeBytes = -1;
  std::string drive;
  // None of the three last folders exists, so the measurement climbs to the nearest one that does,
  // home_. The -1 put in beforehand shows whether a size was written at all.
  LDADatabase::getFSsize(home_ + "/not/yet/made", freeBytes, drive);
  EXPECT_EQ(drive, home_);
  EXPECT_GE(freeBytes, 0);
  // Creation needs 80 MB, or 83886080 bytes. On a fuller disk this part is left out, so the result
  // does not depend on the machine.
  if (freeBytes >= 80.0 * 1048576) {
    db()->createDatabase(home_ + "/store", false);
    EXPECT_EQ(srvadmin_double::calls("slapd_db_create_instance"), 1);
  }
}

TEST_F(Database, EightyMegabytesAtLeast) {
  const double mb = 1048576;
  try {
    // Just under the limit: 79.9 MB is about 83781222 bytes. The message must name both the place
    // and the size found, in megabytes with the decimal kept.
    LDADatabase::checkFreeSpace("/srv", 79.9 * mb);
    FAIL() << "79.9 MB taken for enough";
  } catch (const LDAPFSTooSmall& e) {
    EXPECT_EQ(e.errorId(), 23u);
    EXPECT_NE(e.text().find("/srv"), std::string::npos) << e.text();
    EXPECT_NE(e.text().find("79.9"), std::string::npos) << e.text();
  }
  // Exactly 80 MB is enough; a throw here would fail the test.
  LDADatabase::checkFreeSpace("/srv", 80.0 * mb);
  EXPECT_THROW(LDADatabase::checkFreeSpace("/net", 0), LDAPFSTooSmall);
}

TEST_F(Database, DropAndOptimizeStopTheServerFirst) {
  srvadmin_double::state().run_state = SLAPD_RUNNING;
  db()->deleteDatabase();
  EXPECT_EQ(srvadmin_double::calls("slapd_stop"), 1);
  EXPECT_EQ(srvadmin_double::calls("slapd_db_drop"), 1);
  // Call counts add up over the test, so a count of slapd_stop still at 1 after optimize means
  // that a stopped server is not stopped again.
  srvadmin_double::state().run_state = SLAPD_STOPPED;
  db()->optimize();
  EXPECT_EQ(srvadmin_double::calls("slapd_stop"), 1);
  EXPECT_EQ(srvadmin_double::calls("slapd_perfboost"), 1);
}

TEST_F(Database, ReplicationRoleInTheConfigurationFile) {
  // This also signs on the administrator and drops the configuration connection, so the next call
  // reads the file just written.
  writeConfiguration(kConfigurationTop);
  // With no replication entry in the file, the getters answer empty or false and raise nothing.
  EXPECT_EQ(db()->getMaster(), "");
  EXPECT_FALSE(db()->isReplica());
  EXPECT_FALSE(db()->isPeer());
  db()->setMaster("", "", "");  // no entry: nothing to do, nothing raised

  db()->setMaster("cn=master", "master-secret", "");
  EXPECT_EQ(db()->getMaster(), "cn=master");
  EXPECT_TRUE(db()->isReplica());
  // The master's password must not stand in the file in clear text.
  EXPECT_EQ(slurp(configFile()).find("master-secret"), std::string::npos);
  db()->setMasterSvr("ldap://master.example.invalid:389", "");
  EXPECT_EQ(db()->getMasterSvr(), "ldap://master.example.invalid:389");
  EXPECT_EQ(db()->getMaster(), "cn=master");  // kept beside the referral

  // The same values again change nothing on disk.
  struct stat before {
  }, after{};
  ASSERT_EQ(stat(configFile().c_str(), &before), 0);
  // For this to leave the file alone, the password given has to be recognised as the one already
  // held, though the file does not show it in clear.
  db()->setMaster("cn=master", "master-secret", "");
  ASSERT_EQ(stat(configFile().c_str(), &after), 0);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  // An empty master takes the whole entry away, the referral set through setMasterSvr included.
  db()->setMaster("", "", "");
  EXPECT_FALSE(db()->isReplica());
  EXPECT_EQ(db()->getMasterSvr(), "");
  db()->setMasterSvr("", "");
}

TEST_F(Database, Replicas) {
  // The last four values are port, Kerberos, SSL and update interval. The two replicas have
  // opposite flags, so a mix-up of Kerberos and SSL would show in the checks below.
  srvadmin_double::state().replicas = {
      {"east", "east.example.invalid", "cn=repl", "pw", 1389, 0, 1, 60},
      {"west", "west.example.invalid", "cn=repl", "pw", 2389, 1, 0, 0}};
  std::map<std::string, LDAReplica> replicas;
  db()->getReplicas(replicas);
  // Asserted, as the lookup by name below would throw if the replica were missing.
  ASSERT_EQ(replicas.size(), 2u);
  const LDAReplica& east = replicas.at("east");
  EXPECT_EQ(east.host(), "east.example.invalid");
  EXPECT_EQ(east.port(), 1389);
  EXPECT_EQ(east.ssl(), 1);
  EXPECT_EQ(east.updateInterval(), 60);
  EXPECT_EQ(east.asString().find("pw"), std::string::npos);
  EXPECT_EQ(srvadmin_double::outstanding_lists(), 0);

  // Given only a name and a kind, the constructor fetches the rest from the library.
  LDAReplica loaded("west", LDAReplica::rdbm);
  EXPECT_EQ(loaded.port(), 2389);
  EXPECT_EQ(loaded.kerberos(), 1);
  EXPECT_EQ(loaded.get_dn(), "west");

  // This constructor takes its values from the caller; the library learns of the replica only
  // through createRep.
  LDAReplica added("north", "north.example.invalid", "cn=repl", "pw");
  added.createRep();
  EXPECT_EQ(srvadmin_double::state().replicas.size(), 3u);
  srvadmin_double::script("slapd_db_create_replica", SLAPD_DN_INVALID);
  try {
    LDAReplica("bad name", "h", "cn=r", "p").createRep();
    FAIL();
  } catch (const LDAPAPIError& e) {
    // The error names the replica as the DN part built from its name, so the administrator can see
    // which one was refused.
    EXPECT_NE(e.text().find("cn=bad name"), std::string::npos) << e.text();
  }
}

TEST_F(Database, TemporaryFilesAreMadeExclusivelyAndPrivately) {
  std::string a, b;
  // The file is created, not just named, which keeps the name taken; removing it is left to the
  // caller.
  GetTempName(a);
  GetTempName(b);
  EXPECT_NE(a, b);
  EXPECT_EQ(std::filesystem::path(a).filename().string().rfind("ldap_", 0), 0u);
  struct stat st {};
  // Unlike stat, lstat does not follow a symbolic link, so a link cannot pass for a regular file.
  ASSERT_EQ(lstat(a.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  ::unlink(a.c_str());
  ::unlink(b.c_str());

  ::setenv("TMPDIR", (home_ + "/missing").c_str(), 1);
  // The folder TMPDIR now names was never made, so no file can be created and error 50 is raised.
  std::string c;
  try {
    GetTempName(c);
    FAIL();
  } catch (const LDAPError& e) {
    EXPECT_EQ(e.errorId(), 50u);
  }
  ::unsetenv("TMPDIR");
}

TEST_F(Database, DebugSimulation) {
  std::filesystem::path previous = std::filesystem::current_path();
  // The settings file is looked up in the current folder. The move lasts only until the settings
  // are loaded, so later code runs from where it started.
  std::filesystem::current_path(home_);
  std::ofstream(DebugModel::kSettingsFile)
      << "LDADatabase::getSuffixes Many\nLDADatabase::addSuffix ok\n"
      << "LDADatabase::getReplicas Many\nLDADatabase::getDatabaseName One\n"
      << "LDADatabase::removeSuffix Error\nLDAReplica::LDAReplica ok\n"
      << "LDADatabase::backupToLDIF ok\n";
  CGIEnvironment env("", "");
  DebugModel::load(env);
  std::filesystem::current_path(previous);
  ASSERT_TRUE(DebugModel::enabled());

  std::set<std::string> suffixes;
  // Many stands for a fixed made-up list: three suffixes here, cn=localhost among them, and five
  // replicas further down.
  db()->getSuffixes(suffixes, true, false);
  EXPECT_EQ(suffixes.size(), 3u);
  EXPECT_EQ(suffixes.count("cn=localhost"), 1u);
  db()->addSuffix("o=anything");
  // A method set to Error throws the simulation's own exception, while addSuffix, set to ok,
  // simply returns.
  EXPECT_THROW(db()->removeSuffix("o=anything"), DebugModelException);
  std::map<std::string, LDAReplica> replicas;
  db()->getReplicas(replicas);
  EXPECT_EQ(replicas.size(), 5u);
  for (const auto& [name, replica] : replicas)
    EXPECT_NE(replica.host().find(".invalid"), std::string::npos) << name;
  EXPECT_FALSE(db()->getDatabaseName().empty());
  // With the constructor simulated, a name the library does not know is accepted and kept.
  EXPECT_EQ(LDAReplica("any", LDAReplica::rdbm).name(), "any");
  // The simulated export comes before anything else: an existing target stays as it was.
  std::string backup = home_ + "/kept.ldif";
  std::ofstream(backup) << "dn: o=kept\n";
  db()->backupToLDIF(backup, true);
  EXPECT_EQ(slurp(backup), "dn: o=kept\n");
  // None of it reached the library.
  for (const char* call : {"slapd_list_db_trees", "slapd_db_create_tree", "slapd_db_delete_suffix",
                           "slapd_db_list_replicas", "slapd_db_get_alias", "slapd_db_get_replica",
                           "slapd_db_backup_to_LDIF"})
    EXPECT_EQ(srvadmin_double::calls(call), 0) << call;
}

}  // namespace
