import java.util.Locale;

/** Prints what the Java program was started with, one "name=value" line each, and ends
 *  with the code in ECHO_EXIT (through System.exit) or throws when ECHO_THROW is set. */
public class Echo {
  static String units(String text) {
    StringBuilder out = new StringBuilder();
    for (int i = 0; i < text.length(); i++) {
      if (i > 0) out.append(' ');
      out.append(String.format("%04x", (int) text.charAt(i)));
    }
    return out.toString();
  }

  public static void report(String mainClass, String[] args) {
    System.out.println("class=" + mainClass);
    System.out.println("argc=" + args.length);
    for (int i = 0; i < args.length; i++) System.out.println("arg" + i + "=" + units(args[i]));
    System.out.println("dir=" + System.getProperty("user.dir"));
    System.out.println("classpath=" + System.getProperty("java.class.path"));
    System.out.println("librarypath=" + System.getProperty("java.library.path"));
    System.out.println("program=" + System.getProperty("cfgtool.program"));
    System.out.println("LOCPATH=" + System.getenv("LOCPATH"));
    System.out.println("secret=" + System.getenv("LDA_TASK_SECRET"));
    System.out.println("language=" + System.getProperty("user.language"));
    System.out.println("country=" + System.getProperty("user.country"));
    System.out.flush();
    if (System.getenv("ECHO_THROW") != null) throw new IllegalStateException("asked to throw");
    String exit = System.getenv("ECHO_EXIT");
    if (exit != null) System.exit(Integer.parseInt(exit));
  }

  public static void main(String[] args) { report("Echo", args); }
}
