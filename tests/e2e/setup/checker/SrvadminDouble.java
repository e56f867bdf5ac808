/** Scripts srvadmin's in-process double from Java, in a test build of the natives. */
public class SrvadminDouble {
  static { System.loadLibrary("setupnative"); }

  /** Back to a fresh state. */
  public static native int reset();
  /** Every call of operation returns rc from now on (0 removes the script). */
  public static native int script(String operation, int rc);
  /** The next calls of operation return these codes in turn (0 = do the work). */
  public static native int scriptSequence(String operation, int[] codes);
  public static native int calls(String operation);
  public static native int outstanding();
  /** State fields: alias, instance, db_user, admin_dn, admin_password, hush, run_state,
   *  drives (joined by ","). */
  public static native int set(String field, String value);
  public static native String get(String field);
}
