/** Web server configuration files, registry strings and the browser (libsetupnative). */
public class CfgNTSys {
  static { System.loadLibrary("setupnative"); }

  public native String GetWebCfgFile(int kind, String ignored);
  public native String GetRegistryString(String key, String value);
  public native String GetBrowserCmd();
}
