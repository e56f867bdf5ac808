// The database pages: the overview of the relational store ("DBManage") and its
// properties page ("DBPropertiesGeneral"), which changes the read-only mode and the
// store's password. Both read and write only through LDADatabase.
//
// A store that is not configured leaves only the frame and message 46. The properties
// page checks the two passwords before it changes anything: on a mismatch nothing is
// changed and only message 115 shows.
#pragma once

#include <string>

#include "managed_page.h"

class LDADBManageCMDHD : public LDAManageCMDHD {
 public:
  // The overview: "lda_ap.htm" as its work area, "ldatsdb.htm" beside it.
  LDADBManageCMDHD(CGIEnvironment& request, const LDAStatus& status);
  std::string asDebugInfo() const override { return "LDADBManageCMDHD"; }

  // Not configured: every part but the frame goes, message 46 (severity 2). Else the
  // base's, and an empty cancel URL becomes "Action=" and the request's "Action".
  void getEssentials() override;
  // The base's, then "IsReplica" = "Replica" in the task selections part on a replica.
  void putEssentials(LDADoc& document, const std::string& token) override;

 protected:
  LDADBManageCMDHD(CGIEnvironment& request, const LDAStatus& status, const std::string& workArea,
                   const std::string& workAreaTitle);

 private:
  // The overview's own work area: the store's name, instance, suffixes, size and entries.
  void putOverview();
  bool overview_ = false;
};

class LDADBPropGeneralCMDHD : public LDADBManageCMDHD {
 public:
  LDADBPropGeneralCMDHD(CGIEnvironment& request, const LDAStatus& status);
  std::string asDebugInfo() const override { return "LDADBPropGeneralCMDHD"; }

  // Reads the name, instance, administrator and permission of the store.
  void prompt() override;
  // Applies "DBPermission", "Passwd_1" and "Passwd_2"; always false, so that the page is
  // shown again with the current values. Messages: 115 (passwords differ, nothing
  // changed), 192 (changed), 47 (nothing to change), a model error's text.
  bool isValid(LDADoc& document, const std::string& token) override;
  // Unless the page failed: "DBName", "DBInstance", "DBAdmin", "DBPermission" and, on a
  // replica, "IsReplica" in the work area. The password fields are never filled.
  void putEssentials(LDADoc& document, const std::string& token) override;

 private:
  std::string name_;
  std::string instance_;
  std::string admin_;
  std::string permission_;
};

// Adds a text value that is escaped wherever it lands (HTMLRequestText): for values that
// come from the request or from what users stored in the server.
void addPlainTextValue(HTMLData& document, const std::string& name, const std::string& value);
// The text without leading and trailing blanks (spaces and tabs), as form fields are read.
std::string stripped(const std::string& text);
