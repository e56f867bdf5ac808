// The fixed entries of the server's configuration that the settings pages edit: each has
// a fixed DN, a fixed road (LDAP or the configuration file), a presence flag and the
// object classes to give it when it has to be created. The page decides whether to create
// or to modify: before create_entry on an entry that is not there it calls
// set_default_create_values(), which fills the defaulted set (so the page's own values to
// set win over a default of the same name).
//
// Defaults that the configuration file's own checks would refuse are adjusted so that a
// created entry is accepted: SSL client authentication "none" is written "ServerAuth", and
// an empty password default leaves the password attribute out.
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>

#include "entry.h"

class LDAWellKnownDirEntry : public LDADirEntry {
 public:
  LDAWellKnownDirEntry(const std::string& dn, const int& road, const int& presence,
                       const std::string& objectClasses);
  std::string asDebugInfo() const override { return "LDAWellKnownDirEntry"; }

  const std::string& get_object_classes() const { return objectClasses_; }

  // Presence 1: objectClass = the object class list (when not empty) and the naming
  // attribute from the relative DN. Presence 0: nothing. Subclasses add their defaults
  // whatever the presence flag.
  virtual void set_default_create_values();

  // The entry as LDADirEntry prints it, with the object class list.
  void print(std::ostream& out) const;

 private:
  std::string objectClasses_;
};

std::ostream& operator<<(std::ostream& out, const LDAWellKnownDirEntry& entry);

// Adds name = value to the defaulted set; an empty value of a password attribute is left
// out (the configuration file refuses an empty password).
void add_create_default(LDADirEntry& entry, const std::string& name, const std::string& value);

class LDAKerberosDE : public LDAWellKnownDirEntry {
 public:
  using LDAWellKnownDirEntry::LDAWellKnownDirEntry;
  std::string asDebugInfo() const override { return "LDAKerberosDE"; }
  void set_default_create_values() override;
};

class LDAMasterServerDE : public LDAWellKnownDirEntry {
 public:
  using LDAWellKnownDirEntry::LDAWellKnownDirEntry;
  std::string asDebugInfo() const override { return "LDAMasterServerDE"; }
  void set_default_create_values() override;
};

class LDAReferralDE : public LDAWellKnownDirEntry {
 public:
  using LDAWellKnownDirEntry::LDAWellKnownDirEntry;
  std::string asDebugInfo() const override { return "LDAReferralDE"; }
  void set_default_create_values() override;
};

class LDALumerisChangeLogDE : public LDAWellKnownDirEntry {
 public:
  using LDAWellKnownDirEntry::LDAWellKnownDirEntry;
  std::string asDebugInfo() const override { return "LDALumerisChangeLogDE"; }
  void set_default_create_values() override;
};

class LDASslDE : public LDAWellKnownDirEntry {
 public:
  using LDAWellKnownDirEntry::LDAWellKnownDirEntry;
  std::string asDebugInfo() const override { return "LDASslDE"; }
  void set_default_create_values() override;
};

class LDASslCrlDE : public LDAWellKnownDirEntry {
 public:
  using LDAWellKnownDirEntry::LDAWellKnownDirEntry;
  std::string asDebugInfo() const override { return "LDASslCrlDE"; }
  void set_default_create_values() override;
};

// ---- the entries the system edits ----------------------------------------------------

namespace wellknown {

inline constexpr const char* kAudit = "cn=audit,cn=localhost";
inline constexpr const char* kEventNotification = "cn=Event Notification, cn=Configuration";
inline constexpr const char* kKerberos = "cn=Kerberos, cn=Configuration";
inline constexpr const char* kReferral = "cn=Referral, cn=Configuration";
inline constexpr const char* kSchema = "cn=Zorvex Lumeris, cn=Schemas, cn=Configuration";
inline constexpr const char* kChangeLog =
    "cn=Change Log, cn=RDBM Backends, cn=Zorvex Lumeris, cn=Schemas, cn=Configuration";
inline constexpr const char* kCrl = "cn=CRL, cn=SSL, cn=Configuration";
inline constexpr const char* kTransaction = "cn=Transaction, cn=Configuration";
inline constexpr const char* kMasterServer = "cn=Master Server, cn=Configuration";
inline constexpr const char* kDirectory =
    "cn=Directory, cn=RDBM Backends, cn=Zorvex Lumeris, cn=Schemas, cn=Configuration";
inline constexpr const char* kSsl = "cn=SSL, cn=Configuration";
inline constexpr const char* kConfiguration = "cn=Configuration";

// One row of the table of well-known entries.
struct Row {
  const char* dn;
  int road;      // LDADirEntry::Road
  int presence;  // LDADirEntry::Presence
  const char* objectClasses;
};

// The twelve rows, in the order above.
const Row* rows(std::size_t& count);

// The entry of a row's DN with its class (LDAKerberosDE for kKerberos, and so on); null
// for a DN that is not one of the twelve (compared as given).
std::unique_ptr<LDAWellKnownDirEntry> make(const std::string& dn);

}  // namespace wellknown
