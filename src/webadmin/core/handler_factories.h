// The factories of the action table's rows, one per action, each named Ptr followed by
// its handler's class name. Each makes the handler on the heap for the request; the
// caller owns it.
#pragma once

#include "cmd_handler.h"

LDACMDHD* PtrLDAALogSettingsCMDHD(CGIEnvironment& request);          // ALogSettings
LDACMDHD* PtrLDAALogViewCMDHD(CGIEnvironment& request);              // ALogView
LDACMDHD* PtrLDA_Cfg_ChangeLog_CMDHD(CGIEnvironment& request);       // CLogSettings
LDACMDHD* PtrLDAConfigBackup(CGIEnvironment& request);               // ConfigBackup
LDACMDHD* PtrLDAConfigCreateE(CGIEnvironment& request);              // ConfigCreateExisting
LDACMDHD* PtrLDAConfigCreateN(CGIEnvironment& request);              // ConfigCreateNew
LDACMDHD* PtrLDAConfigCreateQ(CGIEnvironment& request);              // ConfigCreateQuery
LDACMDHD* PtrLDAConfigDefaultQ(CGIEnvironment& request);             // ConfigDefaultQuery
LDACMDHD* PtrLDARepCfgToReplicaCMDHD(CGIEnvironment& request);       // ConfigToReplica
LDACMDHD* PtrLDAConnectionsViewCMDHD(CGIEnvironment& request);       // ConnectionsView
LDACMDHD* PtrLDA_Backup_DB_CMDHD(CGIEnvironment& request);           // DBBack
LDACMDHD* PtrLDADBManageCMDHD(CGIEnvironment& request);              // DBManage
LDACMDHD* PtrLDA_Optimize_DB_CMDHD(CGIEnvironment& request);         // DBOptimize
LDACMDHD* PtrLDADBPropGeneralCMDHD(CGIEnvironment& request);         // DBPropertiesGeneral
LDACMDHD* PtrLDADBReplicaAddCMDHD(CGIEnvironment& request);          // DBReplicaAdd
LDACMDHD* PtrLDADBReplicaDeleteCMDHD(CGIEnvironment& request);       // DBReplicaDelete
LDACMDHD* PtrLDADBReplicaEditCMDHD(CGIEnvironment& request);         // DBReplicaEdit
LDACMDHD* PtrLDADBReplicaListCMDHD(CGIEnvironment& request);         // DBReplicaList
LDACMDHD* PtrLDA_Restore_DB_CMDHD(CGIEnvironment& request);          // DBRestore
LDACMDHD* PtrLDAELogViewCMDHD(CGIEnvironment& request);              // ELogView
LDACMDHD* PtrLDA_Export_LDIF_CMDHD(CGIEnvironment& request);         // Export_LDIF
LDACMDHD* PtrLDAFile(CGIEnvironment& request);                       // File
LDACMDHD* PtrLDAHelp(CGIEnvironment& request);                       // Help
LDACMDHD* PtrLDA_Import_LDIF_CMDHD(CGIEnvironment& request);         // Import_LDIF
LDACMDHD* PtrLDAIntroPage(CGIEnvironment& request);                  // Intro
LDACMDHD* PtrLDALogin(CGIEnvironment& request);                      // Login
LDACMDHD* PtrLDAIntroAfterLogin(CGIEnvironment& request);            // LoginIntro
LDACMDHD* PtrLDALogoff(CGIEnvironment& request);                     // Logoff
LDACMDHD* PtrLDARepCfgModifyCMDHD(CGIEnvironment& request);          // ModifyReplica
LDACMDHD* PtrLDAOverviewCMDHD(CGIEnvironment& request);              // Overview
LDACMDHD* PtrLDAReferralListCMDHD(CGIEnvironment& request);          // ReferralList
LDACMDHD* PtrLDARefresh(CGIEnvironment& request);                    // Refresh
LDACMDHD* PtrLDARepCfgChooseCMDHD(CGIEnvironment& request);          // RepConfigChoose
LDACMDHD* PtrLDASchemaIncListCMDHD(CGIEnvironment& request);         // SchemaIncList
LDACMDHD* PtrLDASchemaSettingsCMDHD(CGIEnvironment& request);        // SchemaSettings
LDACMDHD* PtrLDASecurityKerberosCMDHD(CGIEnvironment& request);      // SecurityKerberos
LDACMDHD* PtrLDASfxListCMDHD(CGIEnvironment& request);               // SfxList
LDACMDHD* PtrLDAStartPage(CGIEnvironment& request);                  // Start
LDACMDHD* PtrLDASubstitute(CGIEnvironment& request);                 // Substitute
LDACMDHD* PtrLDASvrEventNotificationCMDHD(CGIEnvironment& request);  // SvrEventNotification
LDACMDHD* PtrLDASvrPropGeneralCMDHD(CGIEnvironment& request);        // SvrPropertiesGeneral
LDACMDHD* PtrLDASvrPropLoggingCMDHD(CGIEnvironment& request);        // SvrPropertiesLogging
LDACMDHD* PtrLDASvrPropPerformanceCMDHD(CGIEnvironment& request);    // SvrPropertiesPerformance
LDACMDHD* PtrLDASvrRestartCMDHD(CGIEnvironment& request);            // SvrRestart
LDACMDHD* PtrLDASvrRestartInitCMDHD(CGIEnvironment& request);        // SvrRestartInit
LDACMDHD* PtrLDASvrRestartLoopCMDHD(CGIEnvironment& request);        // SvrRestartLoop
LDACMDHD* PtrLDASvrSSLCertRevCMDHD(CGIEnvironment& request);         // SvrSSLCertRev
LDACMDHD* PtrLDASecSSLGeneralCMDHD(CGIEnvironment& request);         // SvrSSLGeneral
LDACMDHD* PtrLDASecSSLV3CMDHD(CGIEnvironment& request);              // SvrSSLV3
LDACMDHD* PtrLDASvrStartStopCMDHD(CGIEnvironment& request);          // SvrStartShut
LDACMDHD* PtrLDASvrStatGeneralCMDHD(CGIEnvironment& request);        // SvrStatusGeneral
LDACMDHD* PtrLDATransactionsSettingsCMDHD(CGIEnvironment& request);  // TransactionsSettings
