"""Clean loads: the store's tables after one run; storedump gives the input's entries back;
the temporary directory removed or kept (-R no); parse only followed by load only gives the
same store as one run; the string delimiters " ' % (and "," refused, falling back to "|")
give the same store; the store password never reaches the temporary directory or a child's
command line."""
import base64
import os
import subprocess

from massload_support import BIN, DATABASE, Home, PASSWORD, check, finish, people_ldif

COUNT = 300
# Values holding each delimiter the runs below use.
EXTRA = "description: quote \" apostrophe ' percent % bar |\n"


def load(name, *args, env=None):
    home = Home(name)
    home.write_input(people_ldif(COUNT, extra=EXTRA))
    proc = home.massload(*args, env=env)
    return home, proc


def ldif_entries(text):
    """{dn: {attribute: sorted values}}, names and values compared without regard to case
    (every type of the fixture matches so), the DN without blanks after commas."""
    entries = {}
    for record in text.replace("\n ", "").split("\n\n"):
        current = None
        for line in record.split("\n"):
            if not line or line.startswith("#") or ":" not in line:
                continue
            name, _, value = line.partition(":")
            if value.startswith(":"):
                value = base64.b64decode(value[1:].strip()).decode()
            value = value.strip()
            if name.lower() == "dn":
                current = entries.setdefault(value.lower().replace(", ", ","), {})
            elif current is not None:
                current.setdefault(name.lower(), []).append(value.lower())
    return {dn: {a: sorted(v) for a, v in attrs.items()} for dn, attrs in entries.items()}


reference, proc = load("clean")
try:
    check(proc.returncode == 0, "clean load: exit %d %s" % (proc.returncode, proc.stderr[-500:]))
    check("Extracting parent dns ...\n" in proc.stdout and "Parsing Entries ...\n" in proc.stdout,
          "the passes are announced")
    check("%d entries loaded sucessfully" % (COUNT + 4) in proc.stderr, "final count: "
          + proc.stderr[-300:])
    check(reference.count("LDAP_ENTRY") == COUNT + 4, "every entry has its row")
    # Each entry's own row plus one per ancestor: o (1), ou (2), person (3).
    check(reference.count("LDAP_DESC") == 1 + 3 * 2 + COUNT * 3, "descendant rows")
    check(reference.count("UID") == COUNT, "uid rows")
    check(reference.count("MAIL") == COUNT, "mail rows")
    check(reference.query("SELECT PEID FROM LDAP_ENTRY WHERE DN = 'o=EXAMPLE'") == [(-1,)],
          "the suffix has no parent")
    pairs = reference.query("SELECT e.DN, p.DN FROM LDAP_ENTRY e JOIN LDAP_ENTRY p "
                            "ON e.PEID = p.EID WHERE e.DN LIKE 'uid=USER7,%'")
    check(pairs == [("uid=USER7,ou=UNIT1,o=EXAMPLE", "ou=UNIT1,o=EXAMPLE")],
          "parent EIDs: %r" % pairs)
    check(not os.path.exists(reference.tmp_dir), "the temporary directory is removed")
    check(not os.path.exists(reference.status_file), "no status file after a clean load")
    check(reference.query("PRAGMA journal_mode") == [("delete",)],
          "the store keeps its rollback journal after a load")
    clean = reference.dump()
    dumped = subprocess.run([os.path.join(BIN, "storedump"), DATABASE, "ldapdb2"],
                            env=reference.env, capture_output=True, text=True)
    check(dumped.returncode == 0, "storedump: " + dumped.stderr)
    check(ldif_entries(dumped.stdout) == ldif_entries(people_ldif(COUNT, extra=EXTRA)),
          "storedump gives the input's entries and values back")

    # -R no keeps the temporary directory, with neither password nor status file in it.
    # The scripts find quarn in QUARNPATH: a wrapper there records every command line, and
    # the requests a serving quarn reads.
    home = Home("keep")
    home.write_input(people_ldif(COUNT, extra=EXTRA))
    wrap = os.path.join(home.top, "wrap")
    os.makedirs(wrap)
    log = os.path.join(home.top, "quarn-argv.log")
    quarn = os.path.join(BIN, "quarn")
    with open(os.path.join(wrap, "quarn"), "w") as f:
        f.write("#!/bin/sh\nprintf '%%s\\n' \"$*\" >> '%s'\n"
                "if [ \"$*\" = serve ]; then tee -a '%s' | '%s' serve; exit $?; fi\n"
                "exec '%s' \"$@\"\n" % (log, log, quarn, quarn))
    os.chmod(os.path.join(wrap, "quarn"), 0o755)
    proc = home.massload("-R", "no", env={"QUARNPATH": wrap})
    try:
        with open(log) as f:
            argv = f.read()
        check("connect to ldapdb user ldapdb2 using %LOAD_DB_PASSWORD%\n" in argv,
              "the connect command passes the reference: " + argv[:300])
        check(PASSWORD not in argv, "the password is on no quarn command line or request")
        # One serving process for both scripts (the main one and the access-control one),
        # and no command run as a program of its own.
        lines = argv.splitlines()
        check(lines.count("serve") == 1, "one quarn serves both scripts: " + argv[:300])
        check(all(line == "serve" or "\x1f" in line for line in lines),
              "every command goes to the serving quarn: " + argv[:300])
        check(proc.returncode == 0, "-R no: " + proc.stderr[-300:])
        check(os.path.isdir(home.tmp_dir), "-R no keeps the temporary directory")
        check(os.stat(home.tmp_dir).st_mode & 0o777 == 0o700, "the directory is 0700")
        for root, _, files in os.walk(home.tmp_dir):
            for name in files:
                with open(os.path.join(root, name), "rb") as f:
                    check(PASSWORD.encode() not in f.read(), "password in " + name)
        check(home.dump() == clean, "-R no: the same store")
    finally:
        home.close()

    # "," and "abc" are not taken (the default "|" is), ";;" is ";".
    for delimiter in ('"', "'", "%", ";", ",", "abc", ";;"):
        home, proc = load("delim", "-s", delimiter)
        try:
            check(proc.returncode == 0, "-s %s: %s" % (delimiter, proc.stderr[-300:]))
            check(home.dump() == clean, "-s %s gives the same store" % delimiter)
        finally:
            home.close()

    # -S yes: the fixture obeys the schema and loads as without the check; an entry without
    # its RDN's value gets it.
    home, proc = load("schema", "-S", "yes")
    try:
        check(proc.returncode == 0, "-S yes: " + proc.stderr[-300:])
        check("%d of %d entries passed the schema check." % (COUNT + 4, COUNT + 4)
              in proc.stderr, "-S yes: every entry checked")
        check(home.dump() == clean, "-S yes gives the same store")
        home.write_input("dn: cn=Norn,ou=unit0,o=example\nobjectclass: person\nsn: s\n")
        proc = home.massload("-S", "yes")
        check(proc.returncode == 0, "-S yes, RDN value: " + proc.stderr[-300:])
        check(("Norn",) in home.query("SELECT CN FROM CN"), "the RDN's value is stored")
    finally:
        home.close()

    # -I yes and -c yes: the indexes are dropped for the load and made again after it.
    home, proc = load("indexes", "-I", "yes", "-c", "yes", "-A", "yes")
    try:
        check(proc.returncode == 0, "-I -c: " + proc.stderr[-300:])
        check("<== drop_indexes. rc = 0" in proc.stdout and
              "<== create_indexes. rc = 0" in proc.stdout, "-I -c: both steps ran")
        names = {r[0] for r in home.query(
            "SELECT name FROM sqlite_schema WHERE type = 'index' AND sql IS NOT NULL")}
        check("UID_EID" in names and "LDAP_DESC_AEID" in names, "indexes back: %r" % names)
        check(home.query("SELECT COUNT(*) FROM sqlite_schema WHERE name = 'INDEX_INFO'") ==
              [(0,)], "INDEX_INFO is dropped")
    finally:
        home.close()

    # A file without entries: 0, nothing loaded, no status file.
    home = Home("empty")
    try:
        home.write_input("")
        proc = home.massload()
        check(proc.returncode == 0, "empty input: exit %d %s" % (proc.returncode, proc.stderr))
        check("0 of 0 entries loaded." in proc.stdout, "empty input: 2056 with 0 and 0")
        check(not os.path.exists(home.status_file), "empty input: no status file")
        check(not os.path.exists(home.tmp_dir), "empty input: no temporary directory left")
    finally:
        home.close()

    # The local host entry is skipped and not counted; -A yes on a file without
    # access-control data reports every entry loaded.
    home = Home("localhost")
    try:
        home.write_input("dn: cn=localhost\nobjectclass: container\ncn: localhost\n\n"
                         + people_ldif(5))
        proc = home.massload("-A", "yes")
        check(proc.returncode == 0, "local host entry: " + proc.stderr[-300:])
        check("9 of 9 entries loaded.\n9 entries loaded sucessfully\n" in proc.stderr,
              "local host entry: the counts: " + proc.stderr[-300:])
        check(home.count("LDAP_ENTRY") == 9, "the local host entry is not loaded")
    finally:
        home.close()

    # Passwords reach the store only as salted hashes.
    home = Home("password")
    try:
        home.write_input("dn: o=example\nobjectclass: organization\no: example\n\n"
                         "dn: uid=pw,o=example\nobjectclass: inetOrgPerson\nuid: pw\ncn: pw\n"
                         "sn: pw\nuserPassword: Clear-Pass-1\n")
        proc = home.massload()
        check(proc.returncode == 0, "password load: " + proc.stderr[-300:])
        with open(home.db_file, "rb") as f:
            check(b"Clear-Pass-1" not in f.read(), "the clear password is not in the store")
        text = home.query("SELECT ENTRYDATA FROM LDAP_ENTRY WHERE DN = 'uid=PW,o=EXAMPLE'")
        check(len(text) == 1 and ("{SSHA256}" in text[0][0] or "e1NTSEEyNTZ9" in text[0][0]),
              "the entry holds the salted hash: %r" % text)
    finally:
        home.close()

    # Parse only, then load only: the same store as one run.
    home = Home("twostep")
    try:
        home.write_input(people_ldif(COUNT, extra=EXTRA))
        first = home.massload("-a", "parseonly")
        check(first.returncode == 0, "parse only: " + first.stderr[-300:])
        check(home.count("LDAP_ENTRY") == 0, "parse only loads nothing")
        with open(home.status_file) as f:
            status = f.read()
        check("? PARSE_ONLY\n" in status, "parse only writes the status file")
        check(os.stat(home.status_file).st_mode & 0o777 == 0o600, "the status file is 0600")
        # Another LDAPIMPORT: the load-only run keeps the status file's directory.
        second = home.massload("-a", "loadonly", env={"LDAPIMPORT": home.tmp_dir + "-other"})
        check(second.returncode == 0, "load only: " + second.stderr[-300:])
        check("LADPIMPORT directory is not consistent with the directory in %s. "
              "ACTION=LOADONLY.  Massload will use %s in %s\n"
              % (home.status_file, home.tmp_dir, home.status_file) in second.stderr,
              "load only names the status file's directory: " + second.stderr[-400:])
        check(home.dump() == clean, "parse only then load only gives one run's store")
        check(not os.path.exists(home.status_file), "the status file goes with the load")
    finally:
        home.close()
finally:
    reference.close()
finish()
