/** Publishing the web administration on the web server (libsetupnative). */
public class CfgMSIIS {
  static { System.loadLibrary("setupnative"); }

  public native int ConfigureLDAP();
  public native int UnconfigureLDAP();
  public native int CheckLDAPConfiguration();
  public native int PrintLDAPConfiguration();
  public native String getKeywordValue(String name);
  public native int setKeywordValue(String name, String value);
}
