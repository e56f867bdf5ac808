/** The step guide's entry: on this system it runs the command-line form. */
public class setupjtool {
  public static void main(String[] args) { setuptool.main(args); }
}
