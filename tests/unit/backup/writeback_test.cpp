// The settings write-back: each back-end entry gets its own settings, a location only
// where the entry has one, entries unknown before the restore stay as restored; a failed
// write-back leaves the configuration as it was.
#include "settings_writeback.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

// Both names are siblings below cn=RDBM Backends. They must be spelled as entries of the
// backends.conf fixture, since they serve both as the keys of the kept settings and as search
// bases in value_of.
constexpr const char* kDirectory =
    "cn=Directory, cn=RDBM Backends, cn=Zorvex Lumeris, cn=Schemas, cn=Configuration";
constexpr const char* kChangeLog =
    "cn=Change Log, cn=RDBM Backends, cn=Zorvex Lumeris, cn=Schemas, cn=Configuration";

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The first value of attr in the entry dn of the file, as confkit reads it.
std::string value_of(const std::string& file, const char* dn, const char* attr) {
  // A fresh anonymous handle reads the file from disk, so the value seen is the one that was
  // saved. Password values come back decoded this way, which lets the table below compare them
  // with the clear text.
  _CFG* cfg = cfg_init(nullptr, 0);
  cfg_set_option(cfg, CFG_OPT_CONFIG_FILE, file.c_str());
  EXPECT_EQ(cfg_bind_s(cfg, nullptr, nullptr, LDAP_AUTH_SIMPLE), 0);
  _CFGMessage* chain = nullptr;
  // This text stays when the search fails, when the attribute is absent and when it has no value,
  // so a case expecting "(none)" accepts all three.
  std::string value = "(none)";
  if (cfg_search_s(cfg, dn, CFG_SCOPE_BASE, "objectclass=*", nullptr, 0, &chain) == 0) {
    char** values = cfg_get_values(cfg, cfg_first_entry(cfg, chain), attr);
    if (values != nullptr && values[0] != nullptr) value = values[0];
    cfg_value_free(values);
  }
  cfg_msgfree(chain);
  cfg_unbind(cfg);
  return value;
}

// The two entries differ on purpose: the change log is given a location that its restored entry
// does not have, and no instance, so the test can tell a skipped setting from a kept one.
std::vector<lda::backup::EntrySettings> kept_settings() {
  std::vector<lda::backup::EntrySettings> kept(2);
  kept[0].dn = kDirectory;
  kept[0].values = {{"zorvex-slapdDbInstance", "ldapquarn"},
                    {"zorvex-slapdDbUserID", "diruser"},
                    {"zorvex-slapdDbUserPW", "dirpw"},
                    {"zorvex-slapdDbLocation", "/var/ldap/dirdb"}};
  kept[1].dn = kChangeLog;
  kept[1].values = {{"zorvex-slapdDbUserID", "cloguser"},
                    {"zorvex-slapdDbUserPW", "clogpw"},
                    {"zorvex-slapdDbLocation", "/var/ldap/clogdb"}};
  return kept;
}

class WriteBack : public ::testing::Test {
 protected:
  // This member must stay first: the initializers of copy_ and config_ below call dir_.file, and
  // members are built in the order of their declaration.
  TempDir dir_{"lda-writeback"};
  std::string copy_ = dir_.file("backup.conf");
  std::string config_ = dir_.file("slapd32.conf");
  lda::backup::TaskOutput out_;

  void SetUp() override {
    // Each test works on its own copy because the failure test overwrites it; the shared fixture
    // is only read.
    std::filesystem::copy_file(std::string(BACKUP_FIXTURES) + "/backends.conf", copy_);
    std::ofstream(config_) << "dn: cn=Configuration\ncn: Configuration\n";
    ::chmod(config_.c_str(), 0640);
    ASSERT_TRUE(out_.open(dir_.file("out")));
  }
};

TEST_F(WriteBack, EachEntryGetsItsOwnSettings) {
  ASSERT_EQ(lda::backup::restore_configuration(copy_, config_, kept_settings(), out_), 0)
      << read(dir_.file("out"));
  const struct {
    const char* dn;
    const char* attr;
    const char* want;
  } cases[] = {
      {kDirectory, "zorvex-slapdDbUserID", "diruser"},
      {kDirectory, "zorvex-slapdDbUserPW", "dirpw"},
      {kDirectory, "zorvex-slapdDbLocation", "/var/ldap/dirdb"},
      {kChangeLog, "zorvex-slapdDbUserID", "cloguser"},
      {kChangeLog, "zorvex-slapdDbUserPW", "clogpw"},
      {kChangeLog, "zorvex-slapdDbLocation", "(none)"},   // it had no location
      {kChangeLog, "zorvex-slapdDbInstance", "ldapquarn"}, // not kept: as restored
      {kDirectory, "zorvex-slapdDbName", "ldapquarn"},
  };
  // Each row reads the written file again, so a setting written to the wrong entry shows up as a
  // mismatch under the other name.
  for (const auto& c : cases) {
    EXPECT_EQ(value_of(config_, c.dn, c.attr), c.want) << c.dn << " " << c.attr;
  }
  const std::string text = read(config_);
  EXPECT_EQ(text.find("dirpw"), std::string::npos) << "passwords are stored encoded";
  struct stat st{};
  ASSERT_EQ(::stat(config_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the configuration keeps its mode";
  EXPECT_FALSE(std::filesystem::exists(config_ + ".restore"));
}

// Three failures with three results: 22 for a copy without back ends, 24 for one with the
// container alone, 16 for a copy that does not exist.
TEST_F(WriteBack, FailureLeavesTheConfigurationAsItWas) {
  const std::string before = read(config_);
  std::ofstream(copy_) << "dn: cn=Configuration\ncn: Configuration\n";  // no back ends
  EXPECT_EQ(lda::backup::restore_configuration(copy_, config_, kept_settings(), out_), 22);
  std::string text = read(std::string(BACKUP_FIXTURES) + "/backends.conf");
  // Cutting just before the first "dn: cn=Directory" leaves the entries ahead of it. Were that
  // text not in the fixture, find would give npos and the whole file would be kept.
  std::ofstream(copy_) << text.substr(0, text.find("dn: cn=Directory"));  // the container only
  EXPECT_EQ(lda::backup::restore_configuration(copy_, config_, kept_settings(), out_), 24);
  EXPECT_EQ(read(config_), before);
  EXPECT_EQ(lda::backup::restore_configuration(dir_.file("missing"), config_, kept_settings(),
                                               out_),
            16);
  EXPECT_EQ(read(config_), before);
  EXPECT_FALSE(std::filesystem::exists(config_ + ".restore"));
  EXPECT_NE(read(dir_.file("out")).find("slapd32.conf has no database information."),
            std::string::npos);
}

}  // namespace
