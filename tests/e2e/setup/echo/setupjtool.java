/** The graphical tool's main class, as the echo jar stands in for it. */
public class setupjtool {
  public static void main(String[] args) { Echo.report("setupjtool", args); }
}
