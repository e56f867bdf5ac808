/*
 * Defines the functions that create request handlers, one macro line per function. The macro
 * argument serves twice, as the class to construct and, pasted after Ptr, as the function's name,
 * so it must match the declaration in the header; a misspelt one would compile here and leave the
 * declared function undefined. One macro passes the request and a fresh LDAStatus holding a page
 * id, the other passes the request alone, and the choice has to fit the class's constructor. Each
 * call makes a new object and shares nothing with earlier calls. Callers see only the LDACMDHD
 * base, whose virtual destructor lets them delete through that pointer.
 */
#include "handler_factories.h"

#include "action_table.h"
#include "config_wizard.h"
#include "database_pages.h"
#include "entry_pages.h"
#include "login_pages.h"
#include "log_view_pages.h"
#include "repcfg_pages.h"
#include "replica_pages.h"
#include "server_pages.h"
#include "settings_pages.h"
#include "suffix_list_page.h"
#include "task_pages.h"

// Administration pages: the factory hands the page its status block.
#define LDA_MANAGED_FACTORY(handler, pageId)                    \
  LDACMDHD* Ptr##handler(CGIEnvironment& request) {             \
    return new handler(request, LDAStatus(pageId, 0, "", "", "")); \
  }

// Handlers that make their own status block.
#define LDA_PLAIN_FACTORY(handler) \
  LDACMDHD* Ptr##handler(CGIEnvironment& request) { return new handler(request); }

// This line becomes PtrLDAALogSettingsCMDHD, which returns new LDAALogSettingsCMDHD(request,
// LDAStatus("audit_log_settings", 0, "", "", "")). Each line expands to a whole function
// definition, so none ends in a semicolon. The lines keep the order of the header's declarations,
// but the action lookup does not depend on it. Page ids need not be unique: five handlers share
// "database_configure", and "configure_replica" and "server_start_stop" serve two each, so an id
// does not identify a handler.
LDA_MANAGED_FACTORY(LDAALogSettingsCMDHD, "audit_log_settings")
LDA_MANAGED_FACTORY(LDAALogViewCMDHD, "audit_log_view")
LDA_PLAIN_FACTORY(LDA_Cfg_ChangeLog_CMDHD)
LDA_MANAGED_FACTORY(LDAConfigBackup, "database_configure")
LDA_MANAGED_FACTORY(LDAConfigCreateE, "database_configure")
LDA_MANAGED_FACTORY(LDAConfigCreateN, "database_configure")
LDA_MANAGED_FACTORY(LDAConfigCreateQ, "database_configure")
LDA_MANAGED_FACTORY(LDAConfigDefaultQ, "database_configure")
LDA_MANAGED_FACTORY(LDARepCfgToReplicaCMDHD, "configure_replica")
LDA_MANAGED_FACTORY(LDAConnectionsViewCMDHD, "connections_view")
LDA_PLAIN_FACTORY(LDA_Backup_DB_CMDHD)
LDA_MANAGED_FACTORY(LDADBManageCMDHD, "database_overview")
LDA_PLAIN_FACTORY(LDA_Optimize_DB_CMDHD)
LDA_MANAGED_FACTORY(LDADBPropGeneralCMDHD, "database_properties")
LDA_MANAGED_FACTORY(LDADBReplicaAddCMDHD, "replicas_add")
LDA_MANAGED_FACTORY(LDADBReplicaDeleteCMDHD, "replicas_remove")
LDA_MANAGED_FACTORY(LDADBReplicaEditCMDHD, "replicas_edit")
LDA_MANAGED_FACTORY(LDADBReplicaListCMDHD, "replicas_list")
LDA_PLAIN_FACTORY(LDA_Restore_DB_CMDHD)
LDA_MANAGED_FACTORY(LDAELogViewCMDHD, "error_log_view")
LDA_PLAIN_FACTORY(LDA_Export_LDIF_CMDHD)
LDA_PLAIN_FACTORY(LDAFile)
LDA_PLAIN_FACTORY(LDAHelp)
LDA_PLAIN_FACTORY(LDA_Import_LDIF_CMDHD)
LDA_PLAIN_FACTORY(LDAIntroPage)
LDA_PLAIN_FACTORY(LDALogin)
LDA_PLAIN_FACTORY(LDAIntroAfterLogin)
LDA_PLAIN_FACTORY(LDALogoff)
LDA_MANAGED_FACTORY(LDARepCfgModifyCMDHD, "configure_replica")
LDA_PLAIN_FACTORY(LDAOverviewCMDHD)
LDA_MANAGED_FACTORY(LDAReferralListCMDHD, "referrals_list")
LDA_PLAIN_FACTORY(LDARefresh)
LDA_PLAIN_FACTORY(LDARepCfgChooseCMDHD)
LDA_MANAGED_FACTORY(LDASchemaIncListCMDHD, "schema_inc_list")
LDA_MANAGED_FACTORY(LDASchemaSettingsCMDHD, "schema_settings")
LDA_MANAGED_FACTORY(LDASecurityKerberosCMDHD, "security_kerberos")
LDA_MANAGED_FACTORY(LDASfxListCMDHD, "suffixes_list")
LDA_PLAIN_FACTORY(LDAStartPage)
LDA_PLAIN_FACTORY(LDASubstitute)
LDA_MANAGED_FACTORY(LDASvrEventNotificationCMDHD, "settings_event_not")
LDA_MANAGED_FACTORY(LDASvrPropGeneralCMDHD, "settings_general")
LDA_MANAGED_FACTORY(LDASvrPropLoggingCMDHD, "error_log_settings")
LDA_MANAGED_FACTORY(LDASvrPropPerformanceCMDHD, "settings_performance")
LDA_PLAIN_FACTORY(LDASvrRestartCMDHD)
LDA_MANAGED_FACTORY(LDASvrRestartInitCMDHD, "server_start_stop")
LDA_PLAIN_FACTORY(LDASvrRestartLoopCMDHD)
LDA_MANAGED_FACTORY(LDASvrSSLCertRevCMDHD, "security_ssl_cert_rev")
LDA_MANAGED_FACTORY(LDASecSSLGeneralCMDHD, "security_ssl_general")
LDA_MANAGED_FACTORY(LDASecSSLV3CMDHD, "security_ssl_v3cipher")
LDA_MANAGED_FACTORY(LDASvrStartStopCMDHD, "server_start_stop")
LDA_MANAGED_FACTORY(LDASvrStatGeneralCMDHD, "server_status")
LDA_MANAGED_FACTORY(LDATransactionsSettingsCMDHD, "settings_transactions")
