import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.List;

/**
 * The configuration program's command-line form (a stand-in of ours): sets up the
 * directory server's administrator, database, change log, web key and web server through
 * the natives, and writes a text report. setuptool configures, unsetuptool (the same
 * class; the launcher names itself in cfgtool.program) undoes.
 */
public class setuptool {
  static final String DEFAULT_DB = "ldapquarn";
  static final String SERVER_KEY = "SOFTWARE\\Zorvex\\LDAP\\Server";
  static final String USAGE = String.join("\n",
      "usage: setuptool [options]        configure",
      "       unsetuptool [options]      undo a configuration",
      "  -A <admin DN>   set the administrator (the password is read from standard input)",
      "  -k              make a web key when there is none",
      "  -W              publish the web administration on the web server",
      "  -l <path> -o    use the default database, made at path (-c: a UTF-8 database)",
      "  -a <user> -w <password> -i <instance> -d <alias>   use an existing database",
      "  -b <directory>  back up the database first",
      "  -g [-m <max>]   make (unsetuptool: drop) the change log, with at most max entries",
      "  -t <file>       write the report to file instead of standard output",
      "  -@              run without asking anything",
      "");

  final boolean undo;
  String adminDn, path, user, password, instance, alias, backupDir, reportFile;
  boolean key, web, useDefault, utf8, changeLog;
  int maxEntries;
  boolean maxGiven;
  PrintStream report;

  setuptool(boolean undo) { this.undo = undo; }

  public static void main(String[] args) {
    boolean undo = "unsetuptool".equals(System.getProperty("cfgtool.program"));
    System.exit(new setuptool(undo).run(args));
  }

  static class UsageError extends Exception {
    UsageError(String message) { super(message); }
  }

  static class StepFailed extends Exception {
    StepFailed(String message) { super(message); }
  }

  int run(String[] args) {
    try {
      if (!parse(args)) {
        System.out.print(USAGE);
        return 0;
      }
    } catch (UsageError e) {
      System.err.println((undo ? "unsetuptool: " : "setuptool: ") + e.getMessage());
      System.err.print(USAGE);
      return 2;
    }
    try (PrintStream out = openReport()) {
      report = out;
      try {
        if (undo) unconfigure(); else configure();
        say("Done.");
        return 0;
      } catch (StepFailed e) {
        say(e.getMessage());
        return 1;
      }
    } catch (IOException e) {
      System.err.println("cannot write the report " + reportFile + ": " + e.getMessage());
      return 1;
    }
  }

  static String value(String[] args, int i) throws UsageError {
    if (i + 1 >= args.length) throw new UsageError("option " + args[i] + " needs a value");
    return args[i + 1];
  }

  /** False when help was asked for. */
  boolean parse(String[] args) throws UsageError {
    for (int i = 0; i < args.length; i++) {
      String a = args[i];
      switch (a) {
        case "-h": case "-?": case "--help": return false;
        case "-A": adminDn = value(args, i++); break;
        case "-k": key = true; break;
        case "-W": web = true; break;
        case "-l": path = value(args, i++); break;
        case "-o": useDefault = true; break;
        case "-c": utf8 = true; break;
        case "-a": user = value(args, i++); break;
        case "-w": password = value(args, i++); break;
        case "-i": instance = value(args, i++); break;
        case "-d": alias = value(args, i++); break;
        case "-b": backupDir = value(args, i++); break;
        case "-g": changeLog = true; break;
        case "-t": reportFile = value(args, i++); break;
        case "-@": break;
        case "-m":
          try {
            maxEntries = Integer.parseInt(value(args, i++));
          } catch (NumberFormatException e) {
            throw new UsageError("option -m needs a number, not \"" + args[i] + "\"");
          }
          if (maxEntries < 0) throw new UsageError("option -m needs a number of 0 or more");
          maxGiven = true;
          break;
        default: throw new UsageError("unknown option \"" + a + "\"");
      }
    }
    if (maxGiven && !changeLog)
      throw new UsageError("-m goes with -g: it sets the change log's most entries");
    boolean existing = user != null || password != null || instance != null || alias != null;
    if (existing && (user == null || password == null || instance == null || alias == null))
      throw new UsageError("an existing database needs all of -a, -w, -i and -d");
    if (existing && useDefault) throw new UsageError("-o and -a cannot be used together");
    if (useDefault && path == null && !undo) throw new UsageError("-o needs -l <path>");
    return true;
  }

  PrintStream openReport() throws IOException {
    if (reportFile == null) return new PrintStream(new java.io.FileOutputStream(java.io.FileDescriptor.out), true, StandardCharsets.UTF_8);
    return new PrintStream(Files.newOutputStream(Paths.get(reportFile)), true, StandardCharsets.UTF_8);
  }

  void say(String line) { report.println(line); }

  static void check(int rc, String what) throws StepFailed {
    if (rc != 0) throw new StepFailed(what + " failed (code " + rc + ").");
  }

  void configure() throws StepFailed {
    CfgSlapd slapd = new CfgSlapd();
    if (adminDn != null) setAdministrator(slapd);
    if (key) makeKey(slapd);
    if (backupDir != null) backUp(slapd);
    if (useDefault) {
      say("Creating the database at " + path + (utf8 ? " (UTF-8)." : "."));
      check(slapd.ConfigureQuarn(path, utf8 ? 1 : 0), "Creating the database");
      check(slapd.ConfigureExistingQuarn(DEFAULT_DB, defaultDbPassword(), DEFAULT_DB, DEFAULT_DB),
            "Configuring the database");
      say("Database " + DEFAULT_DB + " configured.");
    } else if (user != null) {
      say("Configuring the database " + alias + " of instance " + instance + ".");
      check(slapd.ConfigureExistingQuarn(user, password, instance, alias), "Configuring the database");
      say("Database " + alias + " configured.");
    }
    if (changeLog) {
      check(slapd.ConfigureChangeLog(maxEntries), "Creating the change log");
      say("Change log created" + (maxEntries > 0 ? " (at most " + maxEntries + " entries)." : "."));
    }
    if (web) publish();
  }

  void unconfigure() throws StepFailed {
    CfgSlapd slapd = new CfgSlapd();
    if (changeLog) {
      int rc = slapd.DropChangeLog();
      if (rc != 0) {
        String why = slapd.LastFailure();
        if (why == null || why.isEmpty()) check(rc, "Dropping the change log");
        throw new StepFailed("Dropping the change log failed: " + why + ".");
      }
      say("Change log dropped.");
      return;
    }
    if (web) withdraw();
    check(slapd.CleanDBSettings(), "Removing the database settings");
    say("Database settings removed.");
  }

  void setAdministrator(CfgSlapd slapd) throws StepFailed {
    String secret;
    try {
      secret = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8)).readLine();
    } catch (IOException e) {
      throw new StepFailed("Cannot read the administrator password: " + e.getMessage());
    }
    if (secret == null || secret.isEmpty())
      throw new StepFailed("No administrator password on standard input.");
    if (slapd.ValidateDN(adminDn) != 0) throw new StepFailed("The administrator DN \"" + adminDn + "\" is not valid.");
    check(slapd.SetAdminDNPW(adminDn, secret), "Setting the administrator");
    say("Administrator " + adminDn + " set.");
  }

  void makeKey(CfgSlapd slapd) throws StepFailed {
    if (slapd.CheckEncryptionKey() == 0) {
      say("Web key kept.");
      return;
    }
    check(slapd.NewEncryptionKey(), "Making the web key");
    say("Web key created.");
  }

  void backUp(CfgSlapd slapd) throws StepFailed {
    String name = instance != null ? instance : DEFAULT_DB;
    if (slapd.GetDBName(name).isEmpty()) {
      say("No database to back up.");
      return;
    }
    check(slapd.BackupQuarn(name, backupDir, reportFile != null ? reportFile + ".backup" : ""), "Backing up the database");
    say("Database backed up to " + backupDir + ".");
  }

  static String defaultDbPassword() {
    String value = new CfgNTSys().GetRegistryString(SERVER_KEY, "DefaultDbPassword");
    return value.isEmpty() ? "tw8k615" : value;
  }

  // ---- the web server ------------------------------------------------------------------

  static String includeLine(String fragment) { return "Include \"" + fragment + "\""; }

  static Path fragment() { return Paths.get(new CfgSlapd().GetLDAPDir(1), "etc", "httpd-ldap.conf"); }

  static Path webConfigFile() throws StepFailed {
    String file = new CfgNTSys().GetWebCfgFile(9, "");
    if (file.isEmpty()) throw new StepFailed("No web server configuration file is recorded.");
    return Paths.get(file);
  }

  void publish() throws StepFailed {
    check(new CfgMSIIS().ConfigureLDAP(), "Publishing the web administration");
    Path conf = webConfigFile();
    String line = includeLine(fragment().toString());
    List<String> lines = readLines(conf);
    if (!lines.contains(line)) {
      lines.add(line);
      replace(conf, lines);
    }
    say("Web administration published through " + conf + ".");
  }

  void withdraw() throws StepFailed {
    int rc = new CfgMSIIS().UnconfigureLDAP();
    if (rc < 0) throw new StepFailed("Withdrawing the web administration failed (code " + rc + ").");
    Path conf = webConfigFile();
    List<String> lines = readLines(conf);
    if (lines.remove(includeLine(fragment().toString()))) replace(conf, lines);
    say("Web administration withdrawn.");
  }

  static List<String> readLines(Path file) throws StepFailed {
    try {
      return new ArrayList<>(Files.readAllLines(file, StandardCharsets.UTF_8));
    } catch (IOException e) {
      throw new StepFailed("Cannot read " + file + ": " + e.getMessage());
    }
  }

  /** The new text goes to a file beside the old one and replaces it whole. */
  static void replace(Path file, List<String> lines) throws StepFailed {
    Path temporary = file.resolveSibling(file.getFileName() + ".new");
    try {
      Files.write(temporary, (String.join("\n", lines) + "\n").getBytes(StandardCharsets.UTF_8));
      Files.move(temporary, file, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
    } catch (IOException e) {
      try {
        Files.deleteIfExists(temporary);
      } catch (IOException ignored) {
        // the report names the failure that matters
      }
      throw new StepFailed("Cannot write " + file + ": " + e.getMessage());
    }
  }
}
