// The well-known configuration entries over the configuration-file road: each is created
// with its defaults through confkit and reads back as it was written.
#include "wellknown.h"

#include <sys/stat.h>

#include "entries_fixture.h"

namespace {

// The reference points into the caller's unique_ptr, so the caller must keep that pointer for as
// long as it uses the entry.
const LDAWellKnownDirEntry& checkedMake(const std::unique_ptr<LDAWellKnownDirEntry>& entry,
                                        const char* dn) {
  EXPECT_NE(entry, nullptr) << dn;
  return *entry;
}

class WellKnown : public EntriesTest {
 protected:
  // Runs before each test, so none depends on entries another one created.
  void SetUp() override {
    EntriesTest::SetUp();
    writeConfiguration(kConfigurationTop);
  }

  // Creates the entry with its defaults, reads it back in a fresh object and checks that
  // every default came back unchanged.
  void createAndReadBack(const char* dn) {
    // Names the DN in each failure below, since one test calls this for several entries. A failed
    // ASSERT leaves only this function, and the calling test goes on.
    SCOPED_TRACE(dn);
    auto entry = wellknown::make(dn);
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->get_api(), LDADirEntry::overConfigurationFile);
    // Must come before create_entry, which writes from the entry's sets and returns false when
    // they are empty.
    entry->set_default_create_values();
    ASSERT_TRUE(entry->create_entry());

    auto back = wellknown::make(dn);
    back->retrieve_attributes_from_ldap();
    // The check runs from the defaults to the file, so an extra stored attribute goes unnoticed.
    // Keys are in lower case, which is why the comparison below uses "objectclass" for the default
    // named "objectClass".
    for (const auto& [key, attribute] : entry->defaulted()) {
      const LDADirAttribute* stored = back->retrieved().find(key);
      ASSERT_NE(stored, nullptr) << attribute.name();
      // For the object classes it is enough that the stored values contain those of the entry; the
      // other attributes must hold equal values.
      if (key == "objectclass") {
        EXPECT_TRUE(stored->value_contains(entry->get_object_classes()));
      } else {
        EXPECT_TRUE(stored->equal_string_values(attribute)) << attribute.name();
      }
    }
    // Written again unchanged, the same values make no change.
    back->reset_entry();
    // reset_entry dropped the retrieved values, and they are needed again: without them each value
    // set below would count as an addition instead of comparing equal.
    back->retrieve_attributes_from_ldap();
    // objectclass is left out because the check above asks only for containment, and a set that
    // differs from the stored one would make a replace.
    for (const auto& [key, attribute] : entry->defaulted())
      if (key != "objectclass") back->add_set_attribute(attribute.name(), attribute.values());
    EXPECT_FALSE(back->modify_entry());
  }
};

TEST_F(WellKnown, TheTwelveRows) {
  std::size_t count = 0;
  const wellknown::Row* rows = wellknown::rows(count);
  ASSERT_EQ(count, 12u);
  int overLdap = 0;
  for (std::size_t i = 0; i < count; ++i) {
    auto made = wellknown::make(rows[i].dn);
    const auto& entry = checkedMake(made, rows[i].dn);
    EXPECT_EQ(entry.get_presence(), rows[i].presence);
    EXPECT_EQ(entry.get_object_classes(), rows[i].objectClasses);
    overLdap += entry.get_api() == LDADirEntry::overLDAP;
  }
  EXPECT_EQ(overLdap, 1);  // only the audit settings live in the server
  EXPECT_EQ(wellknown::make(wellknown::kAudit)->get_api(), LDADirEntry::overLDAP);
  // A DN outside the table gives a null pointer, not an exception.
  EXPECT_EQ(wellknown::make("cn=Nothing, cn=Configuration"), nullptr);
  EXPECT_EQ(wellknown::make(wellknown::kSsl)->asDebugInfo(), "LDASslDE");
  EXPECT_EQ(wellknown::make(wellknown::kMasterServer)->asDebugInfo(), "LDAMasterServerDE");
}

// A row need not list every default of its class. An empty expected value is not the same as an
// absent one: zorvex-slapdKrbRealm must exist with an empty value, while zorvex-slapdDbUserPW must
// not be there at all.
TEST_F(WellKnown, DefaultsOfEachClass) {
  struct {
    const char* dn;
    std::vector<std::pair<const char*, const char*>> defaults;  // name, value
    std::vector<const char*> absent;
  } cases[] = {
      {wellknown::kKerberos,
       {{"objectClass", "zorvex-slapdKerberos"},
        {"cn", "Kerberos"},
        {"zorvex-slapdKrbAdminDN", ""},
        {"zorvex-slapdKrbEnable", "False"},
        {"zorvex-slapdKrbIdentityMap", "False"},
        {"zorvex-slapdKrbKeyTab", ""},
        {"zorvex-slapdKrbRealm", ""}},
       {}},
      {wellknown::kChangeLog,
       {{"zorvex-slapdDbName", "chng_log"},
        {"zorvex-slapdDbConnections", "2"},
        {"zorvex-slapdChangeLogMaxEntries", "0"},
        {"zorvex-slapdSuffix", "cn=changelog"}},
       {"zorvex-slapdDbUserPW"}},  // an empty password is left out
      {wellknown::kSsl,
       {{"zorvex-slapdSslAuth", "ServerAuth"}, {"zorvex-slapdSecurePort", "636"}},
       {"zorvex-slapdSslKeyDatabasePW"}},
      {wellknown::kCrl,
       {{"cn", "CRL"}, {"zorvex-slapdLdapCrlPort", "636"}},
       {"zorvex-slapdLdapCrlPassword"}},
      {wellknown::kMasterServer,
       {{"objectClass", "zorvex-slapdReplication"}, {"cn", "Master Server"}},
       {}},
  };
  for (const auto& c : cases) {
    auto entry = wellknown::make(c.dn);
    entry->set_default_create_values();
    for (const auto& [name, value] : c.defaults)
      EXPECT_EQ(entry->get_default_attribute(name).values()[0].bytes(), value)
          << c.dn << " " << name;
    for (const char* name : c.absent)
      EXPECT_EQ(entry->defaulted().find(name), nullptr) << c.dn << " " << name;
  }
  // Presence 0: nothing at all.
  auto events = wellknown::make(wellknown::kEventNotification);
  events->set_default_create_values();
  EXPECT_TRUE(events->defaulted().empty());
}

TEST_F(WellKnown, EachIsCreatedThroughTheConfigurationFileAndReadsBack) {
  for (const char* dn : {wellknown::kKerberos, wellknown::kReferral, wellknown::kSchema,
                         wellknown::kMasterServer, wellknown::kSsl, wellknown::kCrl})
    createAndReadBack(dn);
  // The change log lives below the store's back-end container.
  LDADirEntry container("cn=RDBM Backends, cn=Zorvex Lumeris, cn=Schemas, cn=Configuration");
  // This entry does not come from wellknown::make, so the test chooses the configuration file for
  // it by hand.
  container.set_api(LDADirEntry::overConfigurationFile);
  container.add_set_attribute("objectclass",
                              LDADirAttrValues(std::vector<std::string>{"top", "container"}));
  container.add_set_attribute("cn", "RDBM Backends");
  ASSERT_TRUE(container.create_entry());
  createAndReadBack(wellknown::kChangeLog);
}

TEST_F(WellKnown, PageValuesWinOverDefaults) {
  auto entry = wellknown::make(wellknown::kKerberos);
  entry->add_set_attribute("zorvex-slapdKrbEnable", "True");
  entry->add_set_attribute("zorvex-slapdKrbRealm", "EXAMPLE.COM");
  // Defaults come after the page values and must not displace them: zorvex-slapdKrbEnable stays
  // "True" although its default is "False". zorvex-slapdKrbIdentityMap, which the page left alone,
  // is written with its default.
  entry->set_default_create_values();
  ASSERT_TRUE(entry->create_entry());
  auto back = wellknown::make(wellknown::kKerberos);
  back->retrieve_attributes_from_ldap();
  EXPECT_EQ(back->get_attribute_value("zorvex-slapdKrbEnable"), "True");
  EXPECT_EQ(back->get_attribute_value("zorvex-slapdKrbRealm"), "EXAMPLE.COM");
  EXPECT_EQ(back->get_attribute_value("zorvex-slapdKrbIdentityMap"), "False");
}

TEST_F(WellKnown, UnchangedModifyLeavesTheFileAlone) {
  createAndReadBack(wellknown::kSsl);
  struct stat before {};
  ASSERT_EQ(stat(configFile().c_str(), &before), 0);
  std::string text = slurp(configFile());

  auto entry = wellknown::make(wellknown::kSsl);
  entry->retrieve_attributes_from_ldap();
  // These repeat values the file already holds, 636 being the default port, so the modification
  // list is empty and nothing may be written.
  entry->add_set_attribute("zorvex-slapdSecurePort", "636");
  entry->add_set_attribute("zorvex-slapdSecurity", "none");
  EXPECT_FALSE(entry->modify_entry());
  struct stat after {};
  ASSERT_EQ(stat(configFile().c_str(), &after), 0);
  // Seconds and nanoseconds are both compared, because a rewrite within the same second leaves
  // tv_sec equal; the text alone would not show a rewrite with the same bytes.
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(slurp(configFile()), text);

  // A real change is one replace, and it is written.
  entry->reset_entry();
  entry->retrieve_attributes_from_ldap();
  entry->add_set_attribute("zorvex-slapdSecurePort", "6636");
  LDAModList list;
  // Building the list leaves the sets as they are, so modify_entry below still finds the change
  // from 636 to 6636.
  entry->allocate_and_init_mods(list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.records()[0].op, mod_replace);
  EXPECT_TRUE(entry->modify_entry());
  // A new object starts without retrieved or set values, so 6636 must come from the file.
  auto back = wellknown::make(wellknown::kSsl);
  back->retrieve_attributes_from_ldap();
  EXPECT_EQ(back->get_attribute_value("zorvex-slapdSecurePort"), "6636");
}

TEST_F(WellKnown, MissingEntryAndRefusedValues) {
  auto missing = wellknown::make(wellknown::kTransaction);
  try {
    missing->retrieve_attributes_from_ldap();
    FAIL() << "read a missing entry";
  } catch (const LDAPAPIError2& e) {
    // 32 is the LDAP result noSuchObject.
    EXPECT_EQ(e.resultCode(), 32);
  }
  // A value the file's own check refuses is a CFGAPIError naming the attribute.
  auto ssl = wellknown::make(wellknown::kSsl);
  ssl->set_default_create_values();
  // 70000 is above 65535, the highest port number. A value set here outranks the default 636, so
  // it is the one create_entry tries to write.
  ssl->add_set_attribute("zorvex-slapdSecurePort", "70000");
  try {
    ssl->create_entry();
    FAIL() << "created with a port out of range";
  } catch (const CFGAPIError& e) {
    EXPECT_EQ(e.attribute(), "zorvex-slapdSecurePort");
  }
  // The refusal must leave no part of the entry behind.
  EXPECT_EQ(slurp(configFile()).find("cn=SSL"), std::string::npos);
}

TEST_F(WellKnown, DeleteRemovesTheEntry) {
  createAndReadBack(wellknown::kReferral);
  wellknown::make(wellknown::kReferral)->delete_entry();
  EXPECT_THROW(wellknown::make(wellknown::kReferral)->retrieve_attributes_from_ldap(),
               LDAPAPIError2);
}

}  // namespace
