// The replica configuration pages: make this server a replica of a master
// ("ConfigToReplica"), change the master it follows or make it a stand-alone server again
// ("ModifyReplica"), with "RepConfigChoose" leading to the page that fits the server's
// current role. The role lives in the configuration file (LDADatabase::setMaster and
// setMasterSvr for the back end "rdbm"). A peer cannot be made a replica.
//
// The passwords are never written back into a page; the master DN and referral that the
// request gave are, as text.
#pragma once

#include <string>

#include "managed_page.h"

class LDARepCfgCMDHD : public LDAManageCMDHD {
 public:
  std::string asDebugInfo() const override { return "LDARepCfgCMDHD"; }

 protected:
  // No task selections; "ldatrepl.htm" beside the work area; the frame "lda__ma.htm".
  LDARepCfgCMDHD(CGIEnvironment& request, const LDAStatus& status, const std::string& workArea,
                 const std::string& workAreaTitle);
  // The master settings of the request: checked (the first failure adds its message with
  // severity 3 and gives false), then stored, and the choose page builds the answer with
  // message 118 (an "ldaps://" referral on a server without SSL, severity 2) or
  // successMessage (severity 1). A model error goes into the status block (false).
  bool applyMasterSettings(unsigned successMessage, LDADoc& document, const std::string& token);
  // "HostName", and "MasterDN" and "Referral" (the request's value, else the stored one).
  void putRoleValues(const std::string& storedDN, const std::string& storedReferral);
};

class LDARepCfgChooseCMDHD : public LDARepCfgCMDHD {
 public:
  // No message to hand on.
  explicit LDARepCfgChooseCMDHD(CGIEnvironment& request);
  // A message for the next page's status block (severity 0: none).
  LDARepCfgChooseCMDHD(CGIEnvironment& request, const std::string& message,
                       LDAStatus::Severity severity);
  std::string asDebugInfo() const override { return "LDARepCfgChooseCMDHD"; }

  // A peer gets "lda_err.htm" and message 116. Otherwise the modify page (a replica) or
  // the to-replica page builds the answer, titled by message 121 or 119.
  void defaultMethod(LDADoc& document, const std::string& token) override;

 private:
  std::string message_;
  LDAStatus::Severity severity_ = LDAStatus::none;
};

class LDARepCfgToReplicaCMDHD : public LDARepCfgCMDHD {
 public:
  LDARepCfgToReplicaCMDHD(CGIEnvironment& request, const LDAStatus& status);
  std::string asDebugInfo() const override { return "LDARepCfgToReplicaCMDHD"; }

  // Reads the stored referral.
  void prompt() override;
  // The master settings; success message 211.
  bool isValid(LDADoc& document, const std::string& token) override;
  void putEssentials(LDADoc& document, const std::string& token) override;

 private:
  std::string storedReferral_;
};

class LDARepCfgModifyCMDHD : public LDARepCfgCMDHD {
 public:
  LDARepCfgModifyCMDHD(CGIEnvironment& request, const LDAStatus& status);
  std::string asDebugInfo() const override { return "LDARepCfgModifyCMDHD"; }

  // Reads the stored master DN and referral.
  void prompt() override;
  // "Choice": empty 23; "UpdateDN" the master settings (success 24); "UndoReplica" makes
  // the server stand-alone (25); anything else changes nothing.
  bool isValid(LDADoc& document, const std::string& token) override;
  // The role values and "Choice" (the request's, else "ModifyReplica").
  void putEssentials(LDADoc& document, const std::string& token) override;

 private:
  std::string storedDN_;
  std::string storedReferral_;
};
