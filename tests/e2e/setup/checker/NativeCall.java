import java.io.PrintStream;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

/** Calls natives by name, one call per group of arguments separated by "--":
 *    NativeCall CfgSlapd.ValidateDN u:0063003d0078 -- SrvadminDouble.calls slapd_db_drop
 *  An argument "u:<hex UTF-16 units>" is a string given exactly, "null:" a null string;
 *  others are taken as they stand (a number for an int, the first character for a char).
 *  Each result is one line, "result " and then "i:<int>", "b:<boolean>", "s:<hex UTF-16 units>", "a:<string
 *  units>,<...>" for an array, or "null". */
public class NativeCall {
  static String units(String text) {
    StringBuilder out = new StringBuilder();
    for (int i = 0; i < text.length(); i++) out.append(String.format("%04x", (int) text.charAt(i)));
    return out.toString();
  }

  static String text(String arg) {
    if (arg.equals("null:")) return null;
    if (!arg.startsWith("u:")) return arg;
    StringBuilder out = new StringBuilder();
    for (int i = 2; i + 4 <= arg.length(); i += 4) out.append((char) Integer.parseInt(arg.substring(i, i + 4), 16));
    return out.toString();
  }

  static String show(Object result) {
    if (result == null) return "null";
    if (result instanceof Integer) return "i:" + result;
    if (result instanceof Boolean) return "b:" + result;
    if (result instanceof String) return "s:" + units((String) result);
    if (result instanceof String[]) {
      List<String> parts = new ArrayList<>();
      for (String element : (String[]) result) parts.add(element == null ? "null" : units(element));
      return "a:" + String.join(",", parts);
    }
    return "?:" + result;
  }

  static Object call(String target, List<String> args) throws Exception {
    int dot = target.indexOf('.');
    Class<?> owner = Class.forName(target.substring(0, dot));
    for (Method method : owner.getDeclaredMethods()) {
      if (!method.getName().equals(target.substring(dot + 1)) || method.getParameterCount() != args.size()) continue;
      Class<?>[] types = method.getParameterTypes();
      Object[] values = new Object[types.length];
      for (int i = 0; i < types.length; i++) {
        String arg = args.get(i);
        if (types[i] == int.class) values[i] = Integer.parseInt(arg);
        else if (types[i] == char.class) values[i] = text(arg).charAt(0);
        else if (types[i] == int[].class) {
          String[] parts = arg.isEmpty() ? new String[0] : arg.split(",");
          int[] numbers = new int[parts.length];
          for (int k = 0; k < parts.length; k++) numbers[k] = Integer.parseInt(parts[k]);
          values[i] = numbers;
        } else values[i] = text(arg);
      }
      Object self = Modifier.isStatic(method.getModifiers()) ? null : owner.getDeclaredConstructor().newInstance();
      return method.invoke(self, values);
    }
    throw new IllegalArgumentException("no method " + target + " with " + args.size() + " arguments");
  }

  public static void main(String[] argv) throws Exception {
    PrintStream out = new PrintStream(System.out, true, StandardCharsets.UTF_8);
    List<String> args = new ArrayList<>();
    String target = null;
    for (int i = 0; i <= argv.length; i++) {
      if (i == argv.length || argv[i].equals("--")) {
        if (target != null) out.println("result " + show(call(target, args)));
        target = null;
        args.clear();
      } else if (target == null) {
        target = argv[i];
      } else {
        args.add(argv[i]);
      }
    }
  }
}
