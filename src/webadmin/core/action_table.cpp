/*
 * Turns the Action name of a web request into the handler that answers it, and sends the resulting
 * page. Constructing an entry searches the sorted table and keeps the row's index; run then lets
 * that row's factory build a handler, has it fill the document, and prints the document.
 * forceLogin can redirect an entry to the start page and has to be called before run to have an
 * effect. The table must stay in strcmp order, capitals before small letters, or the search will
 * miss rows.
 */
#include "action_table.h"

#include <cstring>
#include <iostream>
#include <memory>

#include "debug_model.h"
#include "handler_factories.h"
#include "html_doc.h"
#include "model.h"
#include "web_trace.h"

// clang-format off
const LDACMDHDRow _SortedCmdsTbl[kActionCount + 1] = {
    {"ALogSettings",             PtrLDAALogSettingsCMDHD,           2, "ldap"},
    {"ALogView",                 PtrLDAALogViewCMDHD,               2, "ldap"},
    {"CLogSettings",             PtrLDA_Cfg_ChangeLog_CMDHD,        2, "root"},
    {"ConfigBackup",             PtrLDAConfigBackup,                2, "root"},
    {"ConfigCreateExisting",     PtrLDAConfigCreateE,               2, "root"},
    {"ConfigCreateNew",          PtrLDAConfigCreateN,               2, "root"},
    {"ConfigCreateQuery",        PtrLDAConfigCreateQ,               2, "root"},
    {"ConfigDefaultQuery",       PtrLDAConfigDefaultQ,              2, "root"},
    {"ConfigToReplica",          PtrLDARepCfgToReplicaCMDHD,        2, "ldap"},
    {"ConnectionsView",          PtrLDAConnectionsViewCMDHD,        2, "ldap"},
    {"DBBack",                   PtrLDA_Backup_DB_CMDHD,            2, "root"},
    {"DBManage",                 PtrLDADBManageCMDHD,               2, "ldap"},
    {"DBOptimize",               PtrLDA_Optimize_DB_CMDHD,          2, "root"},
    {"DBPropertiesGeneral",      PtrLDADBPropGeneralCMDHD,          2, "root"},
    {"DBReplicaAdd",             PtrLDADBReplicaAddCMDHD,           2, "ldap"},
    {"DBReplicaDelete",          PtrLDADBReplicaDeleteCMDHD,        2, "ldap"},
    {"DBReplicaEdit",            PtrLDADBReplicaEditCMDHD,          2, "ldap"},
    {"DBReplicaList",            PtrLDADBReplicaListCMDHD,          2, "root"},
    {"DBRestore",                PtrLDA_Restore_DB_CMDHD,           2, "root"},
    {"ELogView",                 PtrLDAELogViewCMDHD,               2, "ldap"},
    {"Export_LDIF",              PtrLDA_Export_LDIF_CMDHD,          2, "root"},
    {"File",                     PtrLDAFile,                        0, "ldap"},
    {"Help",                     PtrLDAHelp,                        0, "ldap"},
    {"Import_LDIF",              PtrLDA_Import_LDIF_CMDHD,          2, "root"},
    {"Intro",                    PtrLDAIntroPage,                   0, "ldap"},
    {"Login",                    PtrLDALogin,                       0, "ldap"},
    {"LoginIntro",               PtrLDAIntroAfterLogin,             1, "ldap"},
    {"Logoff",                   PtrLDALogoff,                      0, "ldap"},
    {"ModifyReplica",            PtrLDARepCfgModifyCMDHD,           2, "ldap"},
    {"Overview",                 PtrLDAOverviewCMDHD,               2, "ldap"},
    {"ReferralList",             PtrLDAReferralListCMDHD,           2, "ldap"},
    {"Refresh",                  PtrLDARefresh,                     0, "ldap"},
    {"RepConfigChoose",          PtrLDARepCfgChooseCMDHD,           2, "ldap"},
    {"SchemaIncList",            PtrLDASchemaIncListCMDHD,          2, "ldap"},
    {"SchemaSettings",           PtrLDASchemaSettingsCMDHD,         2, "ldap"},
    {"SecurityKerberos",         PtrLDASecurityKerberosCMDHD,       2, "ldap"},
    {"SfxList",                  PtrLDASfxListCMDHD,                2, "ldap"},
    {"Start",                    PtrLDAStartPage,                   0, "ldap"},
    {"Substitute",               PtrLDASubstitute,                  0, "ldap"},
    {"SvrEventNotification",     PtrLDASvrEventNotificationCMDHD,   2, "ldap"},
    {"SvrPropertiesGeneral",     PtrLDASvrPropGeneralCMDHD,         2, "ldap"},
    {"SvrPropertiesLogging",     PtrLDASvrPropLoggingCMDHD,         2, "ldap"},
    {"SvrPropertiesPerformance", PtrLDASvrPropPerformanceCMDHD,     2, "ldap"},
    {"SvrRestart",               PtrLDASvrRestartCMDHD,             2, "root"},
    {"SvrRestartInit",           PtrLDASvrRestartInitCMDHD,         2, "ldap"},
    {"SvrRestartLoop",           PtrLDASvrRestartLoopCMDHD,         2, "ldap"},
    {"SvrSSLCertRev",            PtrLDASvrSSLCertRevCMDHD,          2, "ldap"},
    {"SvrSSLGeneral",            PtrLDASecSSLGeneralCMDHD,          2, "ldap"},
    {"SvrSSLV3",                 PtrLDASecSSLV3CMDHD,               2, "ldap"},
    {"SvrStartShut",             PtrLDASvrStartStopCMDHD,           2, "root"},
    {"SvrStatusGeneral",         PtrLDASvrStatGeneralCMDHD,         2, "ldap"},
    {"TransactionsSettings",     PtrLDATransactionsSettingsCMDHD,   2, "ldap"},
    {nullptr,                    nullptr,                           0, nullptr},
};
// clang-format on

namespace {
// Shared by every entry in the process: each lookup starts it again from zero, including the one
// forceLogin makes.
int comparisons = 0;
}  // namespace

// An unknown action throws here, so an entry that exists holds the index of a real row.
LDACMDHDEntry::LDACMDHDEntry(const char* action) : index_(getIndex(action)) {}

// A binary search that returns the row's index. The match is exact, including case: "login" does
// not find "Login".
int LDACMDHDEntry::getIndex(const char* action) {
  comparisons = 0;
  if (action == nullptr || *action == '\0') {
    LDA_THROW(IException("Could not find a value for the \"Action\" parameter."),
              "LDACMDHDEntry::getIndex(const char*)");
  }
  int lo = 0;
  // The closing row of nulls stays outside the range, because strcmp must not be given a null
  // name.
  int hi = kActionCount - 1;
  while (lo <= hi) {
    const int d = hi - lo;
    // With 52 named rows the first probe is 0 + 51 / 2 = 25, which is "Login". A search for
    // "Start" goes on with 26 to 51 and probes 26 + 12 = 38, "Substitute", then turns back to the
    // lower half.
    const int middle = d == 0 ? lo : lo + d / 2;
    ++comparisons;
    const int order = std::strcmp(_SortedCmdsTbl[middle].action, action);
    if (order == 0) return middle;
    if (order > 0) {
      // Leaving out the probed row makes the range shrink on every pass, so the loop ends even for
      // an unknown name.
      hi = middle - 1;
    } else {
      lo = middle + 1;
    }
  }
  LDA_THROW(IException("\"" + std::string(action) + "\" is not a valid Action."),
            "LDACMDHDEntry::getIndex(const char*)");
}

int LDACMDHDEntry::lastComparisons() { return comparisons; }

// The caller takes ownership of the returned handler; run keeps it in a unique_ptr.
LDACMDHD* LDACMDHDEntry::getCmdHd(CGIEnvironment& request) const {
  return _SortedCmdsTbl[index_].factory(request);
}

void LDACMDHDEntry::forceLogin(CGIEnvironment& request) {
  webtrace::Scope scope("LDACMDHDEntry::forceLogin(CGIEnvironment&)");
  // The entry now points at the start page whatever action it was built with; the request is
  // changed below to agree with it.
  index_ = getIndex("Start");
  // These fields belong to the action being abandoned; the old Action has to go before Start is
  // added in its place.
  for (const char* field : {"Back", "Cancel", "Submit", "Default", "Action"}) {
    request.remove(field);
  }
  // run leaves out the no-cache header when Cache reads "Yes".
  request.addQuery("Cache", "Yes");
  request.addQuery("Action", "Start");
}

// The token is set through a static function rather than on one document, so it needs no document
// at hand.
void noCacheHeader() { HTMLDoc::setGlobalToken(kCacheHeaderToken, kNoCacheHeader); }

// Exceptions are not caught here. If the handler throws, the unique_ptr still deletes it, but the
// steps after it are skipped and run prints no page.
void LDACMDHDEntry::run(CGIEnvironment& request, HTMLTestConfig& testConfig) {
  webtrace::Scope scope("LDACMDHDEntry::run(CGIEnvironment&,HTMLTestConfig&)");
  DebugModel::load(request);
  LDADoc document("", "ldamain.htm");
  if (request.value("Cache") != "Yes") noCacheHeader();
  // The switch comes before the factory call, so the handler is both built and run under the new
  // identity.
  LDAModel::switchID(getUser());
  std::unique_ptr<LDACMDHD> handler(getCmdHd(request));
  handler->command(document, kTemplateHereToken);
  // Destroys the handler now rather than at the end of run, so whatever its destructor does is
  // finished before the streams are restored and the page is printed.
  handler.reset();
  if (testConfig.getTrace()) testConfig.disableTrace(request);
  // Both streams are restored before the page is written to std::cout below.
  request.restoreOut();
  request.restoreError();
  // The page is sent in one piece after the handler has finished, and endl flushes it.
  std::cout << document << std::endl;
  // The test file is made from the same finished document, after the page has been sent.
  if (testConfig.getTest()) testConfig.genTestFile(request, document, "html", "dirweb");
}
