// The settings pages: each edits one well-known configuration entry field by field (event
// notification, transactions, the referral list, schema checking, the included schema
// files, the certificate revocation list server, Kerberos and the audit log).
// LDASettingsCMDHD fixes the order of the steps of a first display and of a change; each
// page supplies only its fields, its checks and its messages.
//
// Field kinds, page value from the entry / entry value from the request:
//   flag   "Yes" when the attribute is "True", else "No" / "True" when the field is "Yes",
//          else "False"
//   limit  no-limit field "Yes" when the attribute is "0", number field its value /
//          "0" when the no-limit field is "Yes", else the number field stripped
//   text   the value (empty fallback) / the field stripped, also when empty
// The two list pages show the attribute's values as rows with a "RemoveList" check box
// and take "AddItem" (stripped) and every "RemoveList" value.
//
// Failure: a value the configuration refuses gives the page's message for that attribute
// (with the limits where the page has a range message); a failed check changes nothing.
// A removal of a fixed schema file, which the page never offers, is refused whole.
#pragma once

#include <string>
#include <vector>

#include "managed_page.h"

class LDASettingsCMDHD : public LDAManageCMDHD {
 public:
  // The settings pages' common shape: task selections "lda_ap.htm", no titles, no
  // sub-task, frame "lda__ma.htm"; the entry is the well-known entry of entryDN.
  LDASettingsCMDHD(CGIEnvironment& request, const LDAStatus& status, const std::string& workArea,
                   const std::string& otherTaskSelections, const std::string& entryDN);
  std::string asDebugInfo() const override { return "LDASettingsCMDHD"; }

  // getEssentials; when the preconditions hold, the entry is read and the prompt message
  // set; a model exception goes to stdError; the page is built.
  void defaultMethod(LDADoc& document, const std::string& token) override;
  // getEssentials; when the preconditions hold: the request into the entry, the entry
  // read, the change made, each only after the one before succeeded, then the success
  // message; a model exception goes to stdError; the page is built.
  void submit(LDADoc& document, const std::string& token) override;

  enum class Kind { flag, limit, text };
  // One page field: kind, the request field, the no-limit field of a limit (its number
  // field is `field`) or the page value of a flag that is off (null: "No"), the attribute.
  struct Field {
    Kind kind;
    const char* field;
    const char* noLimitField;
    const char* attribute;
  };
  // A message for a refused attribute; range adds the configuration's minimum and maximum.
  struct Refusal {
    const char* attribute;
    unsigned long message;
    bool range;
  };

 protected:
  // The fields into the work area, in order.
  void putFields(const std::vector<Field>& fields);
  // The request's fields into the entry, in order; a failure goes to setPListMappingError
  // and gives false.
  bool writeFields(const std::vector<Field>& fields);
  // The page's message for a refused attribute (compared in lower case), severity 3.
  bool refusalMessage(const std::vector<Refusal>& refusals, const std::string& attribute,
                      const CFGAPIError& error);

  // ---- the list pages ----
  // "AddItem" stripped and every "RemoveList" value into the entry's pending values.
  void writeListRequest(const std::string& attribute);
  // The attribute's current values, the value to add and the values to remove.
  struct ListValues {
    std::vector<std::string> current;
    std::string toAdd;
    std::vector<std::string> toRemove;
  };
  ListValues listValues(const std::string& attribute) const;

  // The saved message, with the note that the managed server does not use the page's
  // settings when notServed_ (the dirweb.cat text naming them) is set.
  void setProcessedSuccessfullyMsg() override;
  unsigned notServed_ = 0;
};

class LDASvrEventNotificationCMDHD : public LDASettingsCMDHD {
 public:
  LDASvrEventNotificationCMDHD(CGIEnvironment& request, const LDAStatus& status);
  std::string asDebugInfo() const override { return "LDASvrEventNotificationCMDHD"; }
  bool validRequestDataRetrievedFromPlist() override;
  void putDocumentSubstitutionVariables() override;
  bool attrSpecificMsgAddedToStatus(std::string attribute, CFGAPIError error) override;
};

class LDATransactionsSettingsCMDHD : public LDASettingsCMDHD {
 public:
  LDATransactionsSettingsCMDHD(CGIEnvironment& request, const LDAStatus& status);
  std::string asDebugInfo() const override { return "LDATransactionsSettingsCMDHD"; }
  bool validRequestDataRetrievedFromPlist() override;
  void putDocumentSubstitutionVariables() override;
  bool attrSpecificMsgAddedToStatus(std::string attribute, CFGAPIError error) override;
};

// Every value is a removable row; "RemovableCount" is the number of rows.
class LDAReferralListCMDHD : public LDASettingsCMDHD {
 public:
  LDAReferralListCMDHD(CGIEnvironment& request, const LDAStatus& status);
  std::string asDebugInfo() const override { return "LDAReferralListCMDHD"; }
  bool validRequestDataRetrievedFromPlist() override;
  void putDocumentSubstitutionVariables() override;
  bool attrSpecificMsgAddedToStatus(std::string attribute, CFGAPIError error) override;
};

class LDASchemaSettingsCMDHD : public LDASettingsCMDHD {
 public:
  LDASchemaSettingsCMDHD(CGIEnvironment& request, const LDAStatus& status);
  std::string asDebugInfo() const override { return "LDASchemaSettingsCMDHD"; }
  // Reads only the schema checking attribute.
  void retrieveRelevantDirEntryAttributes() override;
  bool validRequestDataRetrievedFromPlist() override;
  void putDocumentSubstitutionVariables() override;
};

// The five system schema files are fixed rows; "RemovableCount" is "1" when no row is
// removable, else "0".
class LDASchemaIncListCMDHD : public LDASettingsCMDHD {
 public:
  LDASchemaIncListCMDHD(CGIEnvironment& request, const LDAStatus& status);
  std::string asDebugInfo() const override { return "LDASchemaIncListCMDHD"; }
  void retrieveRelevantDirEntryAttributes() override;
  // Refuses (dirweb 214) a submission that would remove a fixed schema file, and (dirweb
  // 282) one that adds a file isIncludableSchemaFile refuses, before it is read.
  bool validRequestDataRetrievedFromPlist() override;
  void putDocumentSubstitutionVariables() override;
  bool attrSpecificMsgAddedToStatus(std::string attribute, CFGAPIError error) override;
};

// True when the include file is one of the five system schema files (compared in lower
// case with "*v3.system.at", "*v3.system.oc", "*v3.ldapsyntaxes", "*v3.matchingrules" and
// "*v3.modifiedschema").
bool isSystemSchemaFile(const std::string& file);

// Whether a file named on the include page may join the server's schema: a regular file
// in the installation home (a name beginning with "/" lies below it; "..", links and all
// resolved) that is not one of the installation's own files (installation_files.h), such
// as the web key or the configuration. What a backup copies and a start reads must never
// be a file the console's user could not otherwise reach.
bool isIncludableSchemaFile(const std::string& value);

// Needs SSL version 3 support and client authentication "serverclientauth". The stored
// password is written from the request only and never shown.
class LDASvrSSLCertRevCMDHD : public LDASettingsCMDHD {
 public:
  LDASvrSSLCertRevCMDHD(CGIEnvironment& request, const LDAStatus& status);
  std::string asDebugInfo() const override { return "LDASvrSSLCertRevCMDHD"; }
  bool preConditionsMet() override;
  bool validRequestDataRetrievedFromPlist() override;
  void putDocumentSubstitutionVariables() override;
  bool attrSpecificMsgAddedToStatus(std::string attribute, CFGAPIError error) override;
};

class LDASecurityKerberosCMDHD : public LDASettingsCMDHD {
 public:
  LDASecurityKerberosCMDHD(CGIEnvironment& request, const LDAStatus& status);
  std::string asDebugInfo() const override { return "LDASecurityKerberosCMDHD"; }
  bool preConditionsMet() override { return true; }
  // With "AuthenticationEnabled" = "Yes" the realm, key table and administrator are needed.
  bool validRequestDataRetrievedFromPlist() override;
  void putDocumentSubstitutionVariables() override;
  bool attrSpecificMsgAddedToStatus(std::string attribute, CFGAPIError error) override;
};

// The audit entry lives in the running server: the page needs it running.
class LDAALogSettingsCMDHD : public LDASettingsCMDHD {
 public:
  LDAALogSettingsCMDHD(CGIEnvironment& request, const LDAStatus& status);
  std::string asDebugInfo() const override { return "LDAALogSettingsCMDHD"; }
  bool preConditionsMet() override;
  void setProcessedSuccessfullyMsg() override;
  bool validRequestDataRetrievedFromPlist() override;
  void putDocumentSubstitutionVariables() override;
};
