/*
 * Checks the master settings sent by a form, stores them and lets the page that fits the resulting
 * role write the answer. The to-replica and modify pages first read the stored values in prompt
 * and later merge them with the request's values in putEssentials. Their isValid returns true once
 * a choose page has been asked to build the answer into the document, and false when the form is
 * to be shown again. The choose page holds no form: it asks the database for the role, creates the
 * matching page and hands its message on.
 */
#include "repcfg_pages.h"

#include <algorithm>
#include <cctype>

#include "database.h"
#include "database_pages.h"
#include "server.h"
#include "ssl.h"
#include "web_trace.h"

namespace {

constexpr const char* kCatalogue = "dirweb.cat";

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The character is taken as unsigned because tolower is undefined for negative values, which bytes
// above 127 can be in a plain char.
std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

LDAStatus configureReplicaStatus() { return LDAStatus("configure_replica", 0, "", "", ""); }

}  // namespace

// ---- base ------------------------------------------------------------------------------

LDARepCfgCMDHD::LDARepCfgCMDHD(CGIEnvironment& request, const LDAStatus& status,
                               const std::string& workArea, const std::string& workAreaTitle)
    : LDAManageCMDHD(request, status, "", workArea, workAreaTitle, "", "", "ldatrepl.htm",
                     "lda__ma.htm") {}

// The checks stop at the first failure, and the database is touched only after the last of them.
// True means the document already holds the answer, so the caller must not build a page of its
// own.
bool LDARepCfgCMDHD::applyMasterSettings(unsigned successMessage, LDADoc& document,
                                         const std::string& token) {
  webtrace::Scope scope("LDARepCfgCMDHD::applyMasterSettings(unsigned,LDADoc&,const IString&)");
  // It gives false so that a check can report its message and leave the method in one statement.
  const auto refuse = [&](unsigned number) {
    status_.add(HTMLMessageText(number, kCatalogue), LDAStatus::error);
    return false;
  };
  const std::string masterDN = stripped(request_.value("MasterDN"));
  if (masterDN.empty()) return refuse(208);
  const std::string password = stripped(request_.value("Passwd_1"));
  const std::string again = stripped(request_.value("Passwd_2"));
  if (password.empty() || again.empty()) return refuse(209);
  if (password != again) return refuse(115);
  const std::string referral = stripped(request_.value("Referral"));
  if (referral.empty()) return refuse(210);
  const std::string scheme = lowerCase(referral);
  const bool secure = startsWith(scheme, "ldaps://");
  if (!secure && !startsWith(scheme, "ldap://")) return refuse(117);
  try {
    // Asked before anything is stored, so an error from the SSL settings leaves the master
    // unchanged. The warning does not stop the store; it only replaces the success message.
    const bool warning = secure && LDASSL::theSSL()->getSecurity() == 0;
    LDADatabase* database = LDADatabase::theDatabase();
    database->setMaster(masterDN, password, "");
    database->setMasterSvr(referral, "");
    // Created after the store, so it picks the page by the role the server has now.
    LDARepCfgChooseCMDHD choose(request_,
                                HTMLMessageText(warning ? 118 : successMessage, kCatalogue),
                                warning ? LDAStatus::warning : LDAStatus::information);
    choose.defaultMethod(document, token);
  } catch (const LDAException& exception) {
    status_.add(exception);
    return false;
  }
  return true;
}

// A value from the request wins over the stored one, so a refused form comes back with what was
// typed. Callers must have checked that workArea_ is not null.
void LDARepCfgCMDHD::putRoleValues(const std::string& storedDN, const std::string& storedReferral) {
  const std::string masterDN = stripped(request_.value("MasterDN"));
  const std::string referral = stripped(request_.value("Referral"));
  addPlainTextValue(*workArea_, "MasterDN", masterDN.empty() ? storedDN : masterDN);
  addPlainTextValue(*workArea_, "Referral", referral.empty() ? storedReferral : referral);
  try {
    // A failure here costs only the host name: the error goes into the status, and the values
    // added before it stay.
    addPlainTextValue(*workArea_, "HostName", LDAServer::theServer()->getHostName());
  } catch (const LDAException& exception) {
    status_.add(exception);
  }
}

// ---- choose ----------------------------------------------------------------------------

LDARepCfgChooseCMDHD::LDARepCfgChooseCMDHD(CGIEnvironment& request)
    : LDARepCfgCMDHD(request, configureReplicaStatus(), "", "") {}

LDARepCfgChooseCMDHD::LDARepCfgChooseCMDHD(CGIEnvironment& request, const std::string& message,
                                           LDAStatus::Severity severity)
    : LDARepCfgCMDHD(request, configureReplicaStatus(), "", ""),
      message_(message),
      severity_(severity) {}

void LDARepCfgChooseCMDHD::defaultMethod(LDADoc& document, const std::string& token) {
  webtrace::Scope scope("LDARepCfgChooseCMDHD::defaultMethod(LDADoc&,const IString&)");
  try {
    LDADatabase* database = LDADatabase::theDatabase();
    // A peer is turned away before the replica question, so neither form is created for it.
    if (database->isPeer()) {
      workAreaTemplate_ = "lda_err.htm";
      subTaskTemplate_.clear();
      taskSelectionsTemplate_.clear();
      status_.add(HTMLMessageText(116, kCatalogue), LDAStatus::warning);
      buildDoc(document, token);
      return;
    }
    std::unique_ptr<LDARepCfgCMDHD> page;
    unsigned title = 0;
    if (database->isReplica()) {
      page = std::make_unique<LDARepCfgModifyCMDHD>(request_, configureReplicaStatus());
      title = 121;
    } else {
      page = std::make_unique<LDARepCfgToReplicaCMDHD>(request_, configureReplicaStatus());
      title = 119;
    }
    // The message and title are set before command, because command writes the page. With severity
    // none there is no message to hand on.
    if (severity_ != LDAStatus::none) page->status().add(message_, severity_);
    page->status().SetTitle(HTMLMessageText(title, kCatalogue));
    page->command(document, token);
  } catch (LDAException& exception) {
    // This page shows the error itself, so its own essentials are fetched before the error page is
    // built.
    getEssentials();
    stdError(exception);
    buildDoc(document, token);
  }
}

// ---- to replica --------------------------------------------------------------------------

LDARepCfgToReplicaCMDHD::LDARepCfgToReplicaCMDHD(CGIEnvironment& request, const LDAStatus& status)
    : LDARepCfgCMDHD(request, status, "ldacrep.htm", "RepConfig") {}

// Kept in a member because the work area is filled later, in putEssentials.
void LDARepCfgToReplicaCMDHD::prompt() {
  storedReferral_ = LDADatabase::theDatabase()->getMasterSvr();
}

bool LDARepCfgToReplicaCMDHD::isValid(LDADoc& document, const std::string& token) {
  return applyMasterSettings(211, document, token);
}

void LDARepCfgToReplicaCMDHD::putEssentials(LDADoc& document, const std::string& token) {
  LDARepCfgCMDHD::putEssentials(document, token);
  // The stored DN is given as empty, so the DN field stays blank until the request brings one,
  // while the referral field offers what is stored. The base call comes first, and the work area
  // is tested before use.
  if (workArea_) putRoleValues("", storedReferral_);
}

// ---- modify --------------------------------------------------------------------------------

LDARepCfgModifyCMDHD::LDARepCfgModifyCMDHD(CGIEnvironment& request, const LDAStatus& status)
    : LDARepCfgCMDHD(request, status, "ldarmod.htm", "RepModify") {}

void LDARepCfgModifyCMDHD::prompt() {
  LDADatabase* database = LDADatabase::theDatabase();
  storedDN_ = database->getMaster();
  storedReferral_ = database->getMasterSvr();
}

// Three outcomes: true with the answer built, false with a message, or false without one for a
// choice that is not known here.
bool LDARepCfgModifyCMDHD::isValid(LDADoc& document, const std::string& token) {
  webtrace::Scope scope("LDARepCfgModifyCMDHD::isValid(LDADoc&,const IString&)");
  const std::string choice = request_.value("Choice");
  if (choice.empty()) {
    status_.add(HTMLMessageText(23, kCatalogue), LDAStatus::error);
    return false;
  }
  if (choice == "UpdateDN") return applyMasterSettings(24, document, token);
  if (choice != "UndoReplica") return false;
  try {
    LDADatabase* database = LDADatabase::theDatabase();
    // Empty values take the master away, both the DN and the server. The choose page then sees the
    // changed role and leads on from there.
    database->setMaster("", "", "");
    database->setMasterSvr("", "");
    LDARepCfgChooseCMDHD choose(request_, HTMLMessageText(25, kCatalogue), LDAStatus::information);
    choose.defaultMethod(document, token);
  } catch (const LDAException& exception) {
    status_.add(exception);
    return false;
  }
  return true;
}

void LDARepCfgModifyCMDHD::putEssentials(LDADoc& document, const std::string& token) {
  LDARepCfgCMDHD::putEssentials(document, token);
  if (!workArea_) return;
  putRoleValues(storedDN_, storedReferral_);
  const std::string choice = request_.value("Choice");
  // Gives back the request's choice, so a refused form returns with the same option selected.
  addPlainTextValue(*workArea_, "Choice", choice.empty() ? "ModifyReplica" : choice);
}
