/** The directory server's set-up natives (libsetupnative). */
public class CfgSlapd {
  static { System.loadLibrary("setupnative"); }

  public native int CheckSystemLocale();
  public native String getHostFQDN();
  public native String GetSystemLocale();
  public native int SetAdminDNPW(String dn, String password);
  public native String GetAdminDN();
  public native String[] GetReservedDNs();
  public native int ValidateDN(String dn);
  public native int NewEncryptionKey();
  public native int CheckEncryptionKey();
  public native int SetLogHush(int on);
  public native int GetLogHush();
  public native int SetCgiMode(int mode, String text);
  public native int GetCgiMode();
  public native int ConfigureQuarn(String path, int utf8);
  public native int ConfigureExistingQuarn(String user, String password, String instance, String alias);
  public native int CleanDBSettings();
  public native boolean CheckDBInstance(String instance, String alias);
  public native String CheckDBConnect(String alias, String instance, String user);
  public native int StartStopDefDb(int what);
  public native int DeleteQuarn(String instance);
  public native String GetLDAPDir(int longForm);
  public native String GetDBName(String instance);
  public native int ChangeDBUserPW(String password);
  public native boolean ChangeLogExists();
  public native int ConfigureChangeLog(int size);
  public native int DropChangeLog();
  /** Why the last refused call (DropChangeLog) was refused; empty when it gave no reason. */
  public native String LastFailure();
  public native int Backup2LDIF(String backend, String file);
  public native int BackupQuarn(String instance, String directory, String log);
  public native String GetNTLocalDrives(int kind);
  public native boolean ValidNTLocalDrive(char drive, int kind);
  public native String getUserLocale();
}
