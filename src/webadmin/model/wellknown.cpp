/*
 * A fixed table ties each well-known DN to its road, its presence flag and the object classes for
 * creating it. make() looks a DN up there and returns an entry of the class that knows the
 * defaults for it. When a page has to create the entry, set_default_create_values() fills the
 * defaulted set in two layers: the base class adds objectClass and the naming attribute, then the
 * subclass adds its own attributes through add_create_default(). The base layer depends on the
 * presence flag, the subclass layer does not.
 */
#include "wellknown.h"

#include "web_trace.h"

namespace {

using Road = LDADirEntry::Road;
using Presence = LDADirEntry::Presence;

// The rows marked alwaysPresent carry an empty class list, because the base defaults are skipped
// for them and no objectClass would be written. A row turned into createdWhenAbsent needs its
// class list filled in as well.
const wellknown::Row kRows[] = {
    {wellknown::kAudit, Road::overLDAP, Presence::createdWhenAbsent, "zorvex-auditSettings"},
    {wellknown::kEventNotification, Road::overConfigurationFile, Presence::alwaysPresent, ""},
    {wellknown::kKerberos, Road::overConfigurationFile, Presence::createdWhenAbsent,
     "zorvex-slapdKerberos"},
    {wellknown::kReferral, Road::overConfigurationFile, Presence::createdWhenAbsent,
     "zorvex-slapdReferral"},
    {wellknown::kSchema, Road::overConfigurationFile, Presence::createdWhenAbsent,
     "zorvex-slapdSchema"},
    {wellknown::kChangeLog, Road::overConfigurationFile, Presence::createdWhenAbsent,
     "zorvex-slapdRdbmBackend"},
    {wellknown::kCrl, Road::overConfigurationFile, Presence::createdWhenAbsent, "zorvex-slapdCRL"},
    {wellknown::kTransaction, Road::overConfigurationFile, Presence::alwaysPresent, ""},
    {wellknown::kMasterServer, Road::overConfigurationFile, Presence::createdWhenAbsent,
     "zorvex-slapdReplication"},
    {wellknown::kDirectory, Road::overConfigurationFile, Presence::alwaysPresent, ""},
    {wellknown::kSsl, Road::overConfigurationFile, Presence::createdWhenAbsent, "zorvex-slapdSSL"},
    {wellknown::kConfiguration, Road::overConfigurationFile, Presence::alwaysPresent, ""},
};

}  // namespace

LDAWellKnownDirEntry::LDAWellKnownDirEntry(const std::string& dn, const int& road,
                                           const int& presence, const std::string& objectClasses)
    : LDADirEntry(dn), objectClasses_(objectClasses) {
  // Road and presence come as plain ints, as Row stores them, and are set once the base has been
  // built from the DN. The presence set here decides later whether the base adds any create
  // defaults.
  set_api(road);
  set_presence(presence);
}

void LDAWellKnownDirEntry::set_default_create_values() {
  webtrace::Scope scope("LDAWellKnownDirEntry::set_default_create_values()");
  // This return ends the base layer only. A subclass that called this method goes on and adds its
  // own defaults.
  if (get_presence() != createdWhenAbsent) return;
  if (!objectClasses_.empty())
    add_default_attribute("objectClass", LDADirAttrValues(objectClasses_));
  // The naming attribute: "name=value" of the relative DN, the value ending at a "&".
  const std::string& rdn = get_relative_dn();
  size_t equals = rdn.find('=');
  // Without a "=" there is no naming attribute to derive, but the objectClass added above stays.
  if (equals == std::string::npos) return;
  std::string name = strip_blanks(rdn.substr(0, equals));
  std::string value = rdn.substr(equals + 1);
  // The value is cut at the "&" before it is stripped, so a blank in front of the "&" goes too:
  // "cn = Audit &x=1" gives the name "cn" and the value "Audit".
  size_t ampersand = value.find('&');
  if (ampersand != std::string::npos) value.erase(ampersand);
  value = strip_blanks(value);
  if (!name.empty() && !value.empty()) add_default_attribute(name, LDADirAttrValues(value));
}

void LDAWellKnownDirEntry::print(std::ostream& out) const {
  LDADirEntry::print(out);
  out << " object classes: " << objectClasses_ << "\n";
}

std::ostream& operator<<(std::ostream& out, const LDAWellKnownDirEntry& entry) {
  entry.print(out);
  return out;
}

// Only password attributes are filtered. Another attribute with an empty value, such as
// zorvex-slapdKrbRealm, is still added as an empty default.
void add_create_default(LDADirEntry& entry, const std::string& name, const std::string& value) {
  // The configuration file takes no empty password: leave the attribute out instead.
  if (value.empty() && is_password_attribute(name)) return;
  entry.add_default_attribute(name, LDADirAttrValues(value));
}

void LDAKerberosDE::set_default_create_values() {
  // The base call comes first here and in the other subclasses. It supplies objectClass and the
  // naming attribute, without which the attributes below would belong to an entry with no class.
  LDAWellKnownDirEntry::set_default_create_values();
  add_create_default(*this, "zorvex-slapdKrbAdminDN", "");
  add_create_default(*this, "zorvex-slapdKrbEnable", "False");
  add_create_default(*this, "zorvex-slapdKrbIdentityMap", "False");
  add_create_default(*this, "zorvex-slapdKrbKeyTab", "");
  add_create_default(*this, "zorvex-slapdKrbRealm", "");
}

void LDAMasterServerDE::set_default_create_values() {
  // This entry has no attributes of its own to preset, so it gets objectClass and the naming
  // attribute alone.
  LDAWellKnownDirEntry::set_default_create_values();
}

void LDAReferralDE::set_default_create_values() {
  LDAWellKnownDirEntry::set_default_create_values();
}

void LDALumerisChangeLogDE::set_default_create_values() {
  LDAWellKnownDirEntry::set_default_create_values();
  add_create_default(*this, "zorvex-slapdPlugin", "database /bin/relstore.dll rdbm_backend_init");
  add_create_default(*this, "zorvex-slapdDbName", "chng_log");
  add_create_default(*this, "zorvex-slapdDbInstance", "chng_log");
  add_create_default(*this, "zorvex-slapdDbUserID", "chng_log");
  // The empty value is meant for the filter in add_create_default(): a name that
  // is_password_attribute() accepts gets no default at all.
  add_create_default(*this, "zorvex-slapdDbUserPW", "");
  add_create_default(*this, "zorvex-slapdUseProcessIdPw", "False");
  add_create_default(*this, "zorvex-slapdReadOnly", "False");
  add_create_default(*this, "zorvex-slapdDbConnections", "2");
  add_create_default(*this, "zorvex-slapdChangeLogMaxEntries", "0");
  add_create_default(*this, "zorvex-slapdSuffix", "cn=changelog");
}

void LDASslDE::set_default_create_values() {
  LDAWellKnownDirEntry::set_default_create_values();
  add_create_default(*this, "zorvex-slapdSecurity", "none");
  // 636 is the registered port for LDAP over SSL.
  add_create_default(*this, "zorvex-slapdSecurePort", "636");
  // "none" is not a client authentication the configuration file knows: server
  // authentication only is what "none" meant.
  add_create_default(*this, "zorvex-slapdSslAuth", "ServerAuth");
  add_create_default(*this, "zorvex-slapdSslCertificate", "");
  add_create_default(*this, "zorvex-slapdSslCipherSpecs", "12288");
  add_create_default(*this, "zorvex-slapdSslKeyDatabase", "/etc/key.kdb");
  add_create_default(*this, "zorvex-slapdSslKeyDatabasePW", "");
}

void LDASslCrlDE::set_default_create_values() {
  // The two layers are the same as for the other entries; the CRL port default equals the secure
  // port default of LDASslDE.
  LDAWellKnownDirEntry::set_default_create_values();
  add_create_default(*this, "zorvex-slapdLdapCrlHost", "");
  add_create_default(*this, "zorvex-slapdLdapCrlPort", "636");
  add_create_default(*this, "zorvex-slapdLdapCrlUser", "");
  add_create_default(*this, "zorvex-slapdLdapCrlPassword", "");
}

namespace wellknown {

// The table is static, so the caller must not free the pointer, and count is the only sign of
// where the rows end.
const Row* rows(std::size_t& count) {
  count = sizeof kRows / sizeof kRows[0];
  return kRows;
}

std::unique_ptr<LDAWellKnownDirEntry> make(const std::string& dn) {
  for (const Row& row : kRows) {
    // The comparison is by exact text: case and blanks count. "cn=SSL, cn=Configuration" is found,
    // while "cn=SSL,cn=Configuration" falls through to the null at the end.
    if (dn != row.dn) continue;
    std::string classes = row.objectClasses;
    // The row supplies the data and this chain the class. A new subclass needs a branch here as
    // well as its row, or its DN gets the plain base class and loses the subclass defaults.
    if (dn == kKerberos)
      return std::make_unique<LDAKerberosDE>(dn, row.road, row.presence, classes);
    if (dn == kReferral)
      return std::make_unique<LDAReferralDE>(dn, row.road, row.presence, classes);
    if (dn == kChangeLog)
      return std::make_unique<LDALumerisChangeLogDE>(dn, row.road, row.presence, classes);
    if (dn == kCrl) return std::make_unique<LDASslCrlDE>(dn, row.road, row.presence, classes);
    if (dn == kMasterServer)
      return std::make_unique<LDAMasterServerDE>(dn, row.road, row.presence, classes);
    if (dn == kSsl) return std::make_unique<LDASslDE>(dn, row.road, row.presence, classes);
    // Six of the rows end here, such as kAudit and kSchema: they need nothing beyond the base
    // defaults.
    return std::make_unique<LDAWellKnownDirEntry>(dn, row.road, row.presence, classes);
  }
  return nullptr;
}

}  // namespace wellknown
