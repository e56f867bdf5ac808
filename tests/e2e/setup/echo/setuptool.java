/** The configuration program's main class, as the echo jar stands in for it. */
public class setuptool {
  public static void main(String[] args) { Echo.report("setuptool", args); }
}
