// backuptask and restoretask over a managed slapd: a backup holds the entries the server
// serves, and a restore with the server stopped brings them back exactly, whatever was
// changed, deleted or added over LDAP in between. A restore while the server runs changes
// nothing.
#include <gtest/gtest.h>
#include <ldap.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "managed_home.h"
#include "quarn.h"
#include "srvadmin.h"

namespace {

// Runs the staged backuptask and restoretask as child processes and judges them by what slapd
// serves over LDAP, comparing the maps that entries() takes before and after. The ServerEntries
// fixture prepares the home and its databases; start() and stop() enclose each stretch in which
// ld_ is bound, and add() and entries() work only within one. DamagedBackup goes further and
// leaves a stopped server whose store holds one entry more than the backup, so a restored store
// and an untouched one can be told apart.
constexpr const char* kAdmin = "cn=root";
constexpr const char* kAdminPassword = "secret";  // the sample configuration's
constexpr const char* kSuffix = "o=Backup Co";
const char* const kSchemaFiles[] = {"V3.system.at",    "V3.system.oc",     "V3.zorvex.at",
                                    "V3.zorvex.oc",    "V3.ldapsyntaxes",  "V3.matchingrules",
                                    "V3.modifiedschema"};

// A file that cannot be opened gives an empty string, so a search in it fails as a test result and
// not as an exception.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a program of the staged home with args; its exit status.
int run(const std::string& program, const std::vector<std::string>& args) {
  // LDA_STAGE_HOME has to be set in the environment of the tests.
  const std::string path = std::string(getenv("LDA_STAGE_HOME")) + "/bin/" + program;
  pid_t pid = fork();
  if (pid == 0) {
    // execv wants a null-terminated array of non-const pointers; the casts only satisfy its
    // signature.
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    // Reached only when execv fails. _exit keeps the child from running the test process's exit
    // handlers or flushing its copied buffers.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A death by signal is told apart from an exit code as a shell does it: SIGKILL, 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class ServerEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/sbin/slapd", X_OK) != 0) GTEST_SKIP() << "no /usr/sbin/slapd";
    for (const char* name : kSchemaFiles) std::ofstream(home_.path() + "/etc/" + name) << "# x\n";
    quarn_status status{};
    quarn_start_manager(&status);
    for (const char* db : {"ldapquarn", "ldapclog"}) {
      ASSERT_EQ(quarn_create_database(db, &status), QUARN_OK) << status.text;
    }
    std::filesystem::create_directories(backup_);
    ASSERT_EQ(slapd_db_create_tree("rdbm", kSuffix), 0);
  }

  // Returns void because the ASSERT macros need that. The port is asked for anew at each start,
  // after the server reports that it is running.
  void start() {
    ASSERT_EQ(slapd_start(), 0);
    ASSERT_TRUE(home_.wait_for_state(SLAPD_RUNNING))
        << slurp(home_.path() + "/var/ldap/slapd.errors");
    int port = 0;
    ASSERT_EQ(slapd_get_portnum(&port), 0);
    const std::string url = "ldap://127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(ldap_initialize(&ld_, url.c_str()), LDAP_SUCCESS);
    // Has to be set before the bind, which uses the version the handle holds at that moment.
    int version = LDAP_VERSION3;
    ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
    berval credentials{std::strlen(kAdminPassword), const_cast<char*>(kAdminPassword)};
    ASSERT_EQ(ldap_sasl_bind_s(ld_, kAdmin, LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr,
                               nullptr),
              LDAP_SUCCESS);
  }

  void stop() {
    if (ld_ != nullptr) ldap_unbind_ext_s(ld_, nullptr, nullptr);
    // Cleared so that TearDown does not unbind the same handle again.
    ld_ = nullptr;
    ASSERT_EQ(slapd_stop(), 0);
    // The tests restore right after this, and a restore is refused while the server runs.
    ASSERT_TRUE(home_.wait_for_state(SLAPD_STOPPED));
  }

  void TearDown() override {
    if (ld_ != nullptr) ldap_unbind_ext_s(ld_, nullptr, nullptr);
  }

  void add(const std::string& dn, const char* object_class, const char* attr, const char* value) {
    char* classes[] = {const_cast<char*>(object_class), nullptr};
    char* values[] = {const_cast<char*>(value), nullptr};
    char* sn[] = {const_cast<char*>("Example"), nullptr};
    LDAPMod m1{LDAP_MOD_ADD, const_cast<char*>("objectClass"), {classes}};
    LDAPMod m2{LDAP_MOD_ADD, const_cast<char*>(attr), {values}};
    LDAPMod m3{LDAP_MOD_ADD, const_cast<char*>("sn"), {sn}};
    // For a class other than person the third slot is null and ends the list early, so sn goes
    // only to persons, whose class requires it.
    LDAPMod* mods[] = {&m1, &m2, std::string(object_class) == "person" ? &m3 : nullptr, nullptr};
    ASSERT_EQ(ldap_add_ext_s(ld_, dn.c_str(), mods, nullptr, nullptr), LDAP_SUCCESS) << dn;
  }

  // Every entry of the suffix: DN and its user attributes' values, sorted.
  std::map<std::string, std::set<std::string>> entries() {
    std::map<std::string, std::set<std::string>> out;
    LDAPMessage* result = nullptr;
    // The null attribute list asks for user attributes alone, which keeps operational ones such as
    // modification times out of the comparison. EXPECT is used because ASSERT cannot leave a
    // function that returns a map.
    EXPECT_EQ(ldap_search_ext_s(ld_, kSuffix, LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0,
                                nullptr, nullptr, nullptr, 0, &result),
              LDAP_SUCCESS);
    for (LDAPMessage* e = ldap_first_entry(ld_, result); e != nullptr;
         e = ldap_next_entry(ld_, e)) {
      char* dn = ldap_get_dn(ld_, e);
      // The map copies dn into its key, so it can be freed at once, and the reference stays valid
      // while values are added. Sets make the order in which the server sends values irrelevant.
      auto& values = out[dn];
      ldap_memfree(dn);
      BerElement* ber = nullptr;
      for (char* a = ldap_first_attribute(ld_, e, &ber); a != nullptr;
           a = ldap_next_attribute(ld_, e, ber)) {
        berval** vals = ldap_get_values_len(ld_, e, a);
        for (int i = 0; vals != nullptr && vals[i] != nullptr; ++i) {
          values.insert(std::string(a) + ": " + std::string(vals[i]->bv_val, vals[i]->bv_len));
        }
        ldap_value_free_len(vals);
        ldap_memfree(a);
      }
      // The 0 frees the element but not its buffer, which belongs to the message freed below.
      ber_free(ber, 0);
    }
    ldap_msgfree(result);
    return out;
  }

  // Must stay ahead of backup_, whose initializer calls home_.path(); members are built in the
  // order of their declaration.
  ManagedHome home_;
  std::string backup_ = home_.path() + "/backup";
  LDAP* ld_ = nullptr;
};

TEST_F(ServerEntries, RestoreBringsBackWhatTheServerServed) {
  start();
  add(kSuffix, "organization", "o", "Backup Co");
  for (const char* name : {"Ann", "Bob", "Cy"}) {
    add(std::string("cn=") + name + "," + kSuffix, "person", "cn", name);
  }
  const auto backed_up = entries();
  // The suffix entry and the three persons.
  ASSERT_EQ(backed_up.size(), 4u);
  // What exports killed before they removed their configurations left: that of a process
  // that is gone goes at the next backup, that of one still running stays.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  // Until it is reaped, an ended child still occupies its process id and could pass for a running
  // one.
  waitpid(gone, nullptr, 0);
  const std::string stale = home_.state_file("slapd-export-" + std::to_string(gone) + ".conf");
  const std::string live = home_.state_file("slapd-export-" + std::to_string(getpid()) + ".conf");
  std::ofstream(stale) << "# left by a killed export\n";
  std::ofstream(live) << "# an export under way\n";
  ASSERT_EQ(run("backuptask", {"-d", backup_}), 0);
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(live));
  // The backup rightly left it, so the test takes it away itself.
  std::filesystem::remove(live);
  EXPECT_TRUE(std::filesystem::exists(backup_ + "/suffixes.ldif"));
  // The mode must be exactly 0600: any further bit for the group or others fails the comparison.
  EXPECT_EQ(std::filesystem::status(backup_ + "/suffixes.ldif").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // One change of each kind follows: Ann is modified, Bob deleted and Dee added, while Cy stays as
  // a control.
  char* sn[] = {const_cast<char*>("Changed"), nullptr};
  LDAPMod change{LDAP_MOD_REPLACE, const_cast<char*>("sn"), {sn}};
  LDAPMod* mods[] = {&change, nullptr};
  ASSERT_EQ(ldap_modify_ext_s(ld_, (std::string("cn=Ann,") + kSuffix).c_str(), mods, nullptr,
                              nullptr),
            LDAP_SUCCESS);
  ASSERT_EQ(ldap_delete_ext_s(ld_, (std::string("cn=Bob,") + kSuffix).c_str(), nullptr, nullptr),
            LDAP_SUCCESS);
  add(std::string("cn=Dee,") + kSuffix, "person", "cn", "Dee");
  const auto changed = entries();
  // Had the changes not taken effect, the final comparison would pass without a restore having
  // done anything.
  ASSERT_NE(changed, backed_up);

  // A restore while the server runs is refused before it changes anything.
  EXPECT_EQ(run("restoretask", {"-d", backup_, "-n"}), 13);
  EXPECT_EQ(entries(), changed);

  stop();
  ASSERT_EQ(run("restoretask", {"-d", backup_, "-n"}), 0);
  start();
  // Ann has the surname Example again, Bob is back and Dee is gone.
  EXPECT_EQ(entries(), backed_up);
}

// A backup of the server's entries, then changes over LDAP; the server stopped after.
class DamagedBackup : public ServerEntries {
 protected:
  void SetUp() override {
    ServerEntries::SetUp();
    // GTEST_SKIP returns only from the base SetUp, so without this test the steps below would run
    // with no server installed.
    if (IsSkipped()) return;
    start();
    add(kSuffix, "organization", "o", "Backup Co");
    add(std::string("cn=Ann,") + kSuffix, "person", "cn", "Ann");
    backed_up_ = entries();
    // Taken between the two snapshots: backed_up_ has the suffix and Ann, changed_ has Dee as
    // well.
    ASSERT_EQ(run("backuptask", {"-d", backup_}), 0);
    add(std::string("cn=Dee,") + kSuffix, "person", "cn", "Dee");
    changed_ = entries();
    stop();
  }

  // The store's database file, byte for byte.
  std::string store() { return slurp(home_.path() + "/var/quarn/LDAPQUARN/ldapquarn.db"); }

  // Expects a stopped server and leaves it stopped, so that a restore or a look at the store's
  // file can follow directly.
  std::map<std::string, std::set<std::string>> served() {
    start();
    auto out = entries();
    stop();
    return out;
  }

  std::map<std::string, std::set<std::string>> backed_up_, changed_;
  std::string entries_file_ = backup_ + "/suffixes.ldif";
  std::string control_ = backup_ + "/dbback.dat";
  std::string output_ = home_.path() + "/restore.out";
};

void write_file(const std::string& path, const std::string& text) {
  // The temporary stream is closed at the end of the statement, so the program run next reads the
  // complete file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST_F(DamagedBackup, ADamagedEntriesFileIsRefusedBeforeAnythingChanges) {
  const std::string entries_text = slurp(entries_file_);
  const std::string control_text = slurp(control_);
  std::string garbled = entries_text;
  // Flips one bit in the middle and keeps the size, so the length cannot give the damage away.
  garbled[garbled.size() / 2] ^= 1;
  std::string old_form;  // the control file without its checksums, as earlier versions wrote
  std::istringstream lines(control_text);
  for (std::string line; std::getline(lines, line);) {
    // Keeps the lines that do not begin with the checksum mark. The third case alters the entries
    // file too, and without checksums it is the suffix check that has to refuse it.
    if (line.rfind("#Checksum: ", 0) != 0) old_form += line + "\n";
  }
  const struct {
    const char* intent;
    std::string entries, control, reason;
  } cases[] = {
      {"cut short", entries_text.substr(0, entries_text.size() / 2), control_text, "cut short"},
      {"garbled", garbled, control_text, "damaged"},
      {"an entry outside every suffix, no checksums",
       entries_text + "\ndn: cn=x,o=Elsewhere\nobjectClass: organizationalRole\ncn: x\n", old_form,
       "no suffix holds the entry cn=x,o=Elsewhere"},
  };
  // Taken once for all cases, so the later ones also depend on served() leaving the file's bytes
  // as they were.
  const std::string before = store();
  for (const auto& c : cases) {
    // Both files are written for each case, so none inherits the damage of the one before.
    write_file(entries_file_, c.entries);
    write_file(control_, c.control);
    EXPECT_EQ(run("restoretask", {"-d", backup_, "-w", output_}), 13) << c.intent;
    EXPECT_NE(slurp(output_).find(c.reason), std::string::npos)
        << c.intent << ": " << slurp(output_);
    EXPECT_EQ(store(), before) << c.intent;
    EXPECT_EQ(served(), changed_) << c.intent;
  }
  // With the sound files back, the same command succeeds, which ties the refusals to the damage
  // and not to the setup.
  write_file(entries_file_, entries_text);
  write_file(control_, control_text);
  ASSERT_EQ(run("restoretask", {"-d", backup_, "-w", output_}), 0) << slurp(output_);
  EXPECT_EQ(served(), backed_up_);
}

TEST_F(DamagedBackup, AKilledRestoreKeepsTheServerDownUntilTheNextRunFinishesIt) {
  for (const char* point : {"restoretask.kill=200", "restoretask.kill=302"}) {
    // The child inherits this through fork and execv; it is unset right after, or the run that has
    // to finish the restore would be killed as well.
    setenv("QUARN_FAULTS", point, 1);
    EXPECT_EQ(run("restoretask", {"-d", backup_}), 128 + SIGKILL) << point;
    unsetenv("QUARN_FAULTS");
    EXPECT_NE(slapd_start(), 0) << point;
    EXPECT_NE(slurp(home_.path() + "/var/ldap/slapd.errors")
                  .find("restore of this home has not finished"),
              std::string::npos)
        << point;
    // The same command without the fault completes the restore, after which the server starts
    // again inside served().
    EXPECT_EQ(run("restoretask", {"-d", backup_}), 0) << point;
    EXPECT_EQ(served(), backed_up_) << point;
    start();
    // Makes the store differ from the backup again, as Dee did for the first round, so the second
    // kill point also has something to undo.
    add(std::string("cn=Eve,") + kSuffix, "person", "cn", "Eve");
    stop();
  }
}

}  // namespace
