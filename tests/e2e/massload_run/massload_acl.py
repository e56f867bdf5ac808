"""Access-control and owner data: fast and per-entry modes give the same store; an invalid
definition is ignored whole; sources propagate to descendants with COMMIT_CNT_MAX updates
per commit; parse only then load only applies them too; storedump gives the input's entries
back, the access-control values in the store's form."""
import os
import subprocess

from massload_support import BIN, DATABASE, Home, check, finish

ACL_LDIF = """dn: o=example
objectclass: organization
o: example
aclEntry: group:cn=Anybody
aclPropagate: TRUE
entryOwner: access-id:cn=admin,o=example

dn: ou=people,o=example
objectclass: organizationalUnit
ou: people
entryOwner: access-id:cn=boss,o=example
ownerPropagate: false

dn: cn=John Doe,ou=people,o=example
objectclass: person
cn: John Doe
sn: Doe
aclEntry: access-id:cn=John Doe,ou=people,o=example:normal:rwsc:object:ad

dn: cn=Bad,ou=people,o=example
objectclass: person
cn: Bad
sn: Bad
entryOwner: access-id:cn=x,o=example
aclEntry: nonsense
""" + "".join("""
dn: cn=p%d,ou=people,o=example
objectclass: person
cn: p%d
sn: p
""" % (i, i) for i in range(5))

ACL_TABLES = ("SRC", "ACLPERM", "ACLPROP", "ENTRYOWNER", "OWNERPROP")


def run(mode, *args, env=None):
    home = Home("acl-" + mode)
    home.write_input(ACL_LDIF)
    proc = home.massload("-A", mode, *args, env=env)
    return home, proc


def same_acl_tables(home, reference, what):
    for table in ACL_TABLES:
        check(sorted(home.query("SELECT * FROM " + table)) ==
              sorted(reference.query("SELECT * FROM " + table)),
              "%s: %s as in one fast run" % (what, table))


def storedump(home):
    proc = subprocess.run([os.path.join(BIN, "storedump"), DATABASE, "ldapdb2"], env=home.env,
                          capture_output=True, text=True)
    check(proc.returncode == 0, "storedump: " + proc.stderr)
    return proc.stdout


fast, proc = run("fast")
try:
    check(proc.returncode == 0, "fast: " + proc.stderr[-400:])
    check("Entry cn=Bad,ou=people,o=example above line" in proc.stderr and
          "contains invalid ACL definition, the ACL is ignored" in proc.stderr,
          "the invalid definition is reported")
    check("8 entries passed ACL processing out of 9 attempts" in proc.stderr,
          "the counts: " + proc.stderr[-300:])
    check("Propagating acl/owner src for: o=EXAMPLE" in proc.stdout, "propagation runs")
    eid = dict(fast.query("SELECT DN, EID FROM LDAP_ENTRY"))
    src = dict((r[0], r[1:]) for r in fast.query("SELECT EID, ACLSRC, OWNSRC FROM SRC"))
    top, people = eid["o=EXAMPLE"], eid["ou=PEOPLE,o=EXAMPLE"]
    john, bad = eid["cn=JOHN DOE,ou=PEOPLE,o=EXAMPLE"], eid["cn=BAD,ou=PEOPLE,o=EXAMPLE"]
    check(src[john] == (john, top), "own access control, owner from the suffix: %r" % (src[john],))
    check(src[people] == (top, people), "the ou's own owner: %r" % (src[people],))
    # The ignored entry keeps nothing of its own: its owner value is dropped with the ACL.
    check(src[bad] == (top, top), "the ignored entry inherits only: %r" % (src[bad],))
    check(fast.query("SELECT COUNT(*) FROM ENTRYOWNER WHERE EID = %d" % bad) == [(0,)],
          "no owner row of the ignored entry")
    check(fast.query("SELECT OWNERPROP FROM OWNERPROP WHERE EID = %d" % people) == [(0,)],
          "ownerPropagate false in lower case writes 0")
    check(not os.path.exists(fast.tmp_dir), "the temporary directory goes after the ACL script")
    dump = storedump(fast)
    check("aclEntry: group:cn=ANYBODY:normal:rsc\naclPropagate: TRUE\n" in dump,
          "storedump rebuilds the access-control values")
    check("dn: cn=John Doe,ou=people,o=example\nobjectclass: person\ncn: John Doe\nsn: Doe\n"
          in dump, "storedump gives the entry text back")
    check(dump.count("\ndn: ") + dump.startswith("dn: ") == 9, "storedump: every entry")

    per_entry, proc = run("yes")
    try:
        check(proc.returncode == 0, "per entry: " + proc.stderr[-400:])
        same_acl_tables(per_entry, fast, "fast and per-entry modes")
    finally:
        per_entry.close()

    # Parse only, then load only, applies the same data, in either mode; a load-only run
    # with another mode than its parse run is refused and changes nothing.
    for mode, other in (("fast", "yes"), ("yes", "fast")):
        home = Home("acl-twostep")
        try:
            home.write_input(ACL_LDIF)
            first = home.massload("-a", "parseonly", "-A", mode)
            before = home.settled_bytes()
            wrong = home.massload("-a", "loadonly", "-A", other)
            check(wrong.returncode == 1, "load only with -A %s after -A %s: exit %d"
                  % (other, mode, wrong.returncode))
            check("were parsed with ACLCHECK=%s, but this run has ACLCHECK=%s" % (mode, other)
                  in wrong.stderr, "the refusal names both modes: " + wrong.stderr[-300:])
            check(home.settled_bytes() == before, "the refused load-only run leaves the store")
            with open(home.status_file) as f:
                check("? PARSE_ONLY\n" in f.read(), "the status file stays for the next run")
            second = home.massload("-a", "loadonly", "-A", mode)
            check(first.returncode == 0 and second.returncode == 0,
                  "two steps: " + first.stderr[-200:] + second.stderr[-200:])
            same_acl_tables(home, fast, "-A %s: parse only then load only" % mode)
        finally:
            home.close()

    # A failing load of the access-control script ends the run with its code and keeps
    # the temporary directory.
    home = Home("acl-script")
    try:
        home.write_input(ACL_LDIF)
        proc = home.massload(env={"QUARN_FAULTS": "load.kill.ACLPERM=1"})
        check(proc.returncode not in (0, 80), "the failed ACL script's code: %d"
              % proc.returncode)
        check("_acls.sh failed!  rc = " in proc.stderr and "is kept" in proc.stderr,
              "the failed ACL script is reported: " + proc.stderr[-300:])
        check(os.path.exists(os.path.join(home.tmp_dir, "aclperm")),
              "the temporary directory is kept with the ACL files")
        check(home.count("ACLPERM") == 0, "nothing of the killed load is committed")
    finally:
        home.close()

    # A failed propagation is reported and ends the run with 80; the loaded data stay.
    home = Home("acl-propagation")
    try:
        home.write_input(ACL_LDIF)
        proc = home.massload(env={"QUARN_FAULTS": "DBXTransact=-1"})
        check(proc.returncode == 80, "a failed propagation ends with 80: %d" % proc.returncode)
        check("The access-control and owner sources could not be propagated." in proc.stderr,
              "the failed propagation is reported: " + proc.stderr[-300:])
        check(home.count("LDAP_ENTRY") == 9, "the entries stay loaded")
    finally:
        home.close()

    # A failed load restarts only in the mode it was parsed with (per entry: the main
    # script loads the source rows too).
    for table in ("LDAP_DESC", "SRC"):
        home = Home("acl-restart")
        try:
            home.write_input(ACL_LDIF)
            failed = home.massload("-A", "yes", env={"QUARN_FAULTS": "load.kill.%s=3" % table})
            check(failed.returncode != 0, "the killed load fails")
            before = home.settled_bytes()
            wrong = home.massload()
            check(wrong.returncode == 1 and "parsed with ACLCHECK=yes, but this run has "
                  "ACLCHECK=fast" in wrong.stderr, "a restart in another mode is refused: "
                  + wrong.stderr[-300:])
            check(home.settled_bytes() == before, "the refused restart leaves the store")
            again = home.massload("-A", "yes")
            check(again.returncode == 0, "the restart in the parse run's mode: " + again.stderr[-300:])
            same_acl_tables(home, fast, "killed in %s, the restart" % table)
        finally:
            home.close()
finally:
    fast.close()

# Seven descendants under one node with both propagation flags: 14 updates, a commit after
# the 3rd, 6th, 9th and 12th and once more at the end.
home = Home("acl-commits")
try:
    ldif = ("dn: o=example\nobjectclass: organization\no: example\n"
            "aclEntry: group:cn=Anybody\nentryOwner: access-id:cn=admin,o=example\n\n"
            "dn: ou=a,o=example\nobjectclass: organizationalUnit\nou: a\n")
    ldif += "".join("\ndn: cn=c%d,ou=a,o=example\nobjectclass: person\ncn: c%d\nsn: s\n" % (i, i)
                    for i in range(6))
    home.write_input(ldif)
    proc = home.massload(env={"COMMIT_CNT_MAX": "2"})
    check(proc.returncode == 0, "commit interval: " + proc.stderr[-300:])
    line = proc.stdout.split("Propagating acl/owner src for: o=EXAMPLE\n", 1)[-1].split("\n")[0]
    check(line == ".....", "five commits: %r" % line)
finally:
    home.close()
finish()
