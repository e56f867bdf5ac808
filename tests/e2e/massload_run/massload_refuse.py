"""massload's refusals: each ends with its exit code and message and leaves the store
byte for byte as it was, with no status file."""
import os
import sqlite3

from massload_support import BIN, Home, MASSLOAD, check, finish, people_ldif

USAGE = (
    "\nLoads directory data from input file.\n"
    "usage:\n"
    "    %s -i inputfile [options]\n"
    "where:\n"
    "    inputfile: name of file containing directory entries in LDIF format\n"
    "options:\n"
    "    -a load_action   load action mode (parse_and_load, parseonly, or loadonly)\n"
    "    -A process_ACL   ACL processing mode (fast, yes, or no)\n"
    "    -d level         set debug level to 'level' in LDAP library\n"
    "    -E number        limit parsing errors reported\n"
    "    -f configfile    slapd configuration file\n"
    "    -I drop_index    drop indexes before load (yes or no)\n"
    "    -L path          directory for temporary data\n"
    "    -n               load is non-recoverable\n"
    "    -N               load is non-recoverable\n"
    "    -R               remove temporary directory\n"
    "    -?               massload syntax help message (this message)\n"
    "    -s character     string delimiter character used for importing\n"
    "    -S schema_check  verify directory entries are valid (only, yes or no)\n"
    "    -v               run in verbose mode\n"
    "    -x               translate entry values to database code page, necessary\n"
    "                     only when stored in non UTF-8 databases (yes or no)\n"
    "    -X               translate entry values to database code page, necessary\n"
    "                     only when stored in non UTF-8 databases (yes or no)\n"
    "    -c recreate      re-create the indexes -I dropped after the load (yes or no)\n"
    "    -C recreate      the same as -c\n"
    "    -F configfile    the same as -f\n"
    "    -D dn            administrator DN to verify (with -w)\n"
    "    -w password      administrator password, or ? to be prompted for it\n") % MASSLOAD

home = Home("refuse")
try:
    home.write_input(people_ldif(20))
    # A first load gives the store content that every refusal must leave untouched.
    first = home.massload()
    check(first.returncode == 0, "the first load: " + first.stderr)
    before = home.db_bytes()

    def refused(what, proc, code, text=None, stream="stderr"):
        check(proc.returncode == (code & 0xff), "%s: exit %d, got %d (%s)"
              % (what, code, proc.returncode, proc.stderr.strip()[-300:]))
        if text is not None:
            got = getattr(proc, stream)
            check(text in got, "%s: %r not in %r" % (what, text, got[-400:]))
        check(home.db_bytes() == before, what + ": the store changed")
        check(not os.path.exists(home.status_file), what + ": a status file was left")

    for args in (["-A", "maybe"], ["-S", "all"], ["-a", "load"], ["-R", "perhaps"],
                 ["-E", "0"], ["-E", "1000001"], ["-E", "5x"], ["-q"], ["-?"], ["-I", "y"]):
        proc = home.massload(*args)
        refused("options %s" % args, proc, 1)
        check(proc.stderr == USAGE, "options %s: the exact usage text" % args)
    # Indexes dropped and never made again would leave the store without them.
    for args in (["-I", "yes"], ["-I", "yes", "-c", "no"]):
        refused("options %s" % args, home.massload(*args), 1, "give -c yes too")
    helped = __import__("subprocess").run([MASSLOAD, "--help"], capture_output=True,
                                          text=True, env=home.env)
    check(helped.returncode == 0 and helped.stdout == USAGE and helped.stderr == "",
          "--help: the usage text on standard output, exit 0")
    dumped = __import__("subprocess").run([os.path.join(BIN, "storedump"), "--help"],
                                          capture_output=True, text=True, env=home.env)
    check(dumped.returncode == 0 and dumped.stdout.startswith("usage: storedump <database>")
          and dumped.stderr == "", "storedump --help: its usage on standard output, exit 0")
    proc_no_input = __import__("subprocess").run([MASSLOAD], capture_output=True, text=True,
                                                 env=home.env)
    check(proc_no_input.returncode == 1 and proc_no_input.stderr == USAGE, "no -i: usage")

    refused("QUARNPATH unset", home.massload(env={"QUARNPATH": None}), -1,
            ". %s/bin/quarnprofile\n" % home.env["LDAPHOME"])
    refused("QUARNCLP unset", home.massload(env={"QUARNCLP": None}), -1)
    refused("missing input", home.massload(input_file=home.input + ".missing"), 1,
            "massload: the LDIF file %s.missing cannot be used" % home.input)
    refused("missing input: the reason", home.massload(input_file=home.input + ".missing"), 1,
            "Cannot open %s.missing: No such file or directory\n" % home.input)
    refused("a directory as input", home.massload(input_file=home.top), 1,
            "Cannot open %s: Is a directory\n" % home.top)
    home.write_input("version: 2\n\n" + people_ldif(3))
    proc = home.massload()
    refused("version 2", proc, 1, "%s: its version line names another version than 1\n"
            % home.input)
    check("ldiftostore: the LDIF file" in proc.stderr and "massload: the LDIF file" in proc.stderr,
          "version 2: message 2044 from the version check and from massload")
    home.write_input(people_ldif(20))
    os.chmod(home.input, 0)
    if os.access(home.input, os.R_OK):  # running as root: the mode does not stop a read
        os.chmod(home.input, 0o644)
    else:
        refused("input without read permission", home.massload(), 1)
        os.chmod(home.input, 0o644)

    refused("wrong password", home.massload("-D", "cn=root", "-w", "nope"), 49,
            "administrator DN or password")
    refused("wrong DN", home.massload("-D", "cn=other", "-w", "rootpw"), 49)
    refused("empty password", home.massload("-D", "cn=root", "-w", ""), 49)
    # The right DN in another form and the right password pass the check (the entries are
    # then refused as duplicates, which changes nothing either).
    right = home.massload("-D", "CN = Root", "-w", "rootpw", "-a", "parseonly")
    check("administrator DN or password" not in right.stderr, "the right -D and -w pass")
    if os.path.exists(home.status_file):
        os.remove(home.status_file)

    # Another program holding the store: 80, and the store untouched.
    con = sqlite3.connect(home.db_file, isolation_level=None)
    con.execute("BEGIN EXCLUSIVE")
    refused("database in use", home.massload(), 80, "other programs are using")
    con.execute("ROLLBACK")
    con.close()

    # Errors in pass 1 (a DN that is not one): nothing is loaded.
    home.write_input(people_ldif(3) + "\ndn: not a dn\ncn: x\n")
    refused("pass-1 errors", home.massload(), -1)
    # The -E limit: entries that cannot be written (their parent is missing) stop the run.
    bad = "\n".join("dn: cn=orphan%d,ou=missing,o=example\nobjectclass: person\ncn: orphan%d\n"
                    "sn: x\n" % (i, i) for i in range(10))
    home.write_input(bad)
    proc = home.massload("-E", "3")
    refused("-E limit", proc, -1)
    check("terminating program !!" in proc.stderr or "errors detected" in proc.stderr,
          "-E limit: the errors are reported: " + proc.stderr[-300:])
    # Each entry that cannot be written is named with the line it ends on; the file's last
    # entry without the result code.
    home.write_input("\n\n".join(bad.split("\n\n")[:3]))
    proc = home.massload()
    refused("entries that cannot be written", proc, -1)
    for line, tail in ((4, ", rc=32\n"), (9, ", rc=32\n"), (14, "\n")):
        text = "Entry cn=orphan%d,ou=missing,o=example above line %d cannot be parsed%s" % (
            line // 5, line, tail)
        check(text in proc.stderr, "pass 2 names the line: %r in %r" % (text, proc.stderr))
    home.write_input(people_ldif(3))
    proc = home.massload("-S", "only")
    refused("-S only of stored entries", proc, -1,
            "Entry o=example above line 3 failed schema check,rc=68\n")
    # -S yes: entries that do not obey their object classes stop the load.
    home.write_input("dn: cn=ok,ou=unit0,o=example\nobjectclass: person\nsn: s\n\n"
                     "dn: cn=bad,ou=unit0,o=example\nobjectclass: person\ncn: bad\nsn: s\n"
                     "mail: a@example.com\n\n"
                     "dn: cn=bad2,ou=unit0,o=example\nobjectclass: nosuch\ncn: bad2\n\n"
                     "dn: cn=bad3,ou=unit0,o=example\nobjectclass: person\ncn: bad3\n")
    proc = home.massload("-S", "yes")
    refused("-S yes", proc, -1)
    for text in ("Entry cn=bad,ou=unit0,o=example: its object classes do not allow the "
                 "attribute mail.\n",
                 "Entry cn=bad,ou=unit0,o=example above line 9 failed schema check,rc=65\n",
                 "Entry cn=bad2,ou=unit0,o=example: the object class nosuch is not defined.\n",
                 "Entry cn=bad3,ou=unit0,o=example: the attribute sn that its object classes "
                 "require is missing.\n",
                 "Entry cn=bad3,ou=unit0,o=example above line 17 failed schema check\n",
                 "1 of 4 entries passed the schema check."):
        check(text in proc.stderr, "-S yes: %r in %r" % (text, proc.stderr[-800:]))
    # A schema file with a definition that cannot be read: the file, the line, the reason.
    schema_file = os.path.join(home.home, "etc", "V3.system.at")
    with open(schema_file) as f:
        schema_text = f.read()
    with open(schema_file, "a") as f:
        f.write("attributetypes: ( 9.9.9 NAME 'broken'\n  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15\n")
    home.write_input(people_ldif(3))
    refused("an unreadable schema definition", home.massload(), 1,
            "%s, line %d: the schema definition cannot be read: its parentheses do not match."
            % (schema_file, schema_text.count("\n") + 1))
    with open(schema_file, "w") as f:
        f.write(schema_text)
    # A load-only run without a parse-only run before it.
    home.write_input(people_ldif(3))
    refused("load only without a status file", home.massload("-a", "loadonly"), 1,
            "Load only option is chosen but \nparse only option was not chosen last run.\n",
            stream="stdout")
finally:
    home.close()
finish()
