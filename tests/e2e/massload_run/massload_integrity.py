"""Loads that must never half happen: bad input refused whole with its reason, a second
massload refused while one runs, a run killed in its access-control stage (also with its
indexes dropped) and a table left without its indexes, each rerun to the store of a clean
load (every table's rows and the index list)."""
import os
import signal
import sqlite3
import subprocess
import time

from massload_support import MASSLOAD, Home, check, finish, people_ldif

COUNT = 300


def indexes(home):
    """Every index: its name, table and statement (without blanks: a remade index is
    written "T(C)" where the first was "T (C)")."""
    con = sqlite3.connect(home.db_file)
    try:
        return sorted((name, table, (sql or "").replace(" ", "")) for name, table, sql in
                      con.execute("SELECT name, tbl_name, sql FROM sqlite_schema WHERE "
                                  "type = 'index' AND tbl_name NOT LIKE 'QUARN%'"))
    finally:
        con.close()


def acl_ldif(count):
    """people_ldif with access-control and owner data on the units."""
    text = people_ldif(count)
    return text.replace("objectclass: organizationalUnit\n",
                        "objectclass: organizationalUnit\naclEntry: access-id:cn=admin,o=example:"
                        "normal:rwsc\naclPropagate: TRUE\nentryOwner: access-id:cn=owner,"
                        "o=example\n")


def clean_store(name, text, *args):
    home = Home(name)
    try:
        home.write_input(text)
        proc = home.massload(*args)
        check(proc.returncode == 0, "%s: the clean load: %s" % (name, proc.stderr[-400:]))
        return home.dump(), indexes(home)
    finally:
        home.close()


# (intent, the bad file's text, a text the message must hold)
BAD_INPUT = [
    ("a NUL byte in a plain value",
     "dn: cn=nul,ou=unit0,o=example\nobjectclass: person\ncn: nul\nsn: s\n"
     "description: keep-this\0-and-this\n",
     "Line 10 of the entry cn=nul,ou=unit0,o=example holds a NUL byte"),
    ("a record without a dn line",
     "objectclass: person\ncn: nodn\nsn: s\n",
     "attribute objectclass at line 6 is not preceded by a dn"),
    ("a missing parent",
     "dn: cn=orphan,ou=nowhere,o=example\nobjectclass: person\ncn: orphan\nsn: s\n",
     "Entry cn=orphan,ou=nowhere,o=example cannot be loaded: its parent entry "
     "ou=nowhere,o=example is not in the store and not before it in the file."),
    ("an entry before its parent",
     "dn: cn=early,ou=later,o=example\nobjectclass: person\ncn: early\nsn: s\n\n"
     "dn: ou=later,o=example\nobjectclass: organizationalUnit\nou: later\n",
     "its parent entry ou=later,o=example is not in the store and not before it in the file"),
    ("an invalid UTF-8 value",
     "dn: cn=latin,ou=unit0,o=example\nobjectclass: person\ncn: latin\nsn: caf\xe9\n",
     "a value of the attribute sn is not valid UTF-8"),
    ("a zero byte in a text value",
     "dn: cn=zero,ou=unit0,o=example\nobjectclass: person\ncn: zero\nsn: s\n"
     "description:: YQBi\n",
     "a value of the attribute description holds a zero byte, which no text value of the "
     "store can keep"),
    ("an entry outside every suffix",
     "dn: cn=stray,o=elsewhere\nobjectclass: person\ncn: stray\nsn: s\n",
     "Entry cn=stray,o=elsewhere cannot be loaded: it lies outside every suffix"),
]


def bad_input():
    home = Home("bad")
    try:
        home.write_input(people_ldif(20))
        check(home.massload().returncode == 0, "bad input: the first load")
        before = home.settled_bytes()
        for intent, text, reason in BAD_INPUT:
            good = "dn: cn=fine,ou=unit1,o=example\nobjectclass: person\ncn: fine\nsn: s\n\n"
            with open(home.input, "wb") as f:
                f.write((good + text).encode("latin-1"))
            proc = home.massload()
            check(proc.returncode != 0, "%s: exit %d" % (intent, proc.returncode))
            check(reason in proc.stderr, "%s: %r not in %r" % (intent, reason, proc.stderr[-600:]))
            check(home.settled_bytes() == before, intent + ": the store changed")
            check(not os.path.exists(home.status_file), intent + ": a status file was left")
    finally:
        home.close()


def second_run_refused(clean):
    home = Home("twice")
    try:
        home.write_input(people_ldif(COUNT * 10))
        first = subprocess.Popen([MASSLOAD, "-i", home.input], env=home.env, cwd=home.top,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        lock = os.path.join(os.path.dirname(home.db_file), "ldapdb.lock")
        deadline = time.time() + 60
        while first.poll() is None and time.time() < deadline:
            if os.path.exists(lock) and open(lock).read().strip() == str(first.pid):
                break
            time.sleep(0.002)
        second = home.massload()
        running = first.poll() is None
        out, err = first.communicate(timeout=300)
        if not running:
            print("note: the first run ended before the second started")
        else:
            check(second.returncode == 80, "the second run: exit %d" % second.returncode)
            check("is in use by process %d" % first.pid in second.stderr,
                  "the second run names the holder: " + second.stderr)
            check("Extracting parent dns" not in second.stdout, "the second run did nothing")
        check(first.returncode == 0, "the first run: " + err[-400:])
        check(home.dump() == clean, "the first run's store equals a clean load's")
    finally:
        home.close()


# Kills in the access-control stage, and in the main load while the access-control files
# are written beside it: the rerun ends as a clean load does.
ACL_KILLS = (("load.kill.SRC=5", True), ("load.done.kill.SRC=1", True),
             ("load.kill.ACLPERM=1", True), ("load.kill.LDAP_DESC=5", False),
             ("load.done.kill.OBJECTCLASS=1", False))


def acl_stage_killed(clean, clean_indexes, args):
    for fault, in_stage in ACL_KILLS:
        what = "%s %s" % (" ".join(args), fault)
        home = Home("aclkill")
        try:
            home.write_input(acl_ldif(COUNT))
            proc = home.massload(*args, env={"QUARN_FAULTS": fault})
            check(proc.returncode != 0, what + ": the run fails")
            with open(home.status_file) as f:
                status = f.read()
            check(("# stage: " in status) == in_stage,
                  what + ": the status file names the stage left, after the loads only")
            again = home.massload(*args)
            check(again.returncode == 0, "%s: the rerun: %s" % (what, again.stderr[-400:]))
            check(home.dump() == clean, what + ": the store equals a clean load's")
            check(indexes(home) == clean_indexes, what + ": the index list equals a clean load's")
            check(not os.path.exists(home.status_file), what + ": the status file is gone")
            check(not os.path.exists(home.tmp_dir), what + ": the temporary directory is gone")
        finally:
            home.close()


def table_without_indexes(clean, clean_indexes):
    """An attribute table made without its indexes (a kill between the statements, or an
    earlier version): the next load makes them."""
    home = Home("noindex")
    try:
        # massload makes the tables with a first load; one table then loses its indexes.
        home.write_input("dn: o=example\nobjectclass: organization\no: example\n")
        check(home.massload().returncode == 0, "no indexes: the suffix")
        con = sqlite3.connect(home.db_file)
        names = [r[0] for r in con.execute("SELECT name FROM sqlite_schema WHERE type = 'index'"
                                           " AND tbl_name = 'OBJECTCLASS' AND sql IS NOT NULL")]
        for name in names:
            con.execute('DROP INDEX "%s"' % name)
        con.commit()
        con.close()
        check(names, "no indexes: the table OBJECTCLASS had indexes to drop")
        home.write_input("\n".join(acl_ldif(COUNT).split("\n\n", 1)[1:]))
        proc = home.massload()
        check(proc.returncode == 0, "no indexes: the load: " + proc.stderr[-400:])
        check(indexes(home) == clean_indexes, "no indexes: the index list equals a clean load's")
        check(home.dump() == clean, "no indexes: the store equals a clean load's")
    finally:
        home.close()


bad_input()
clean_people, _ = clean_store("clean", people_ldif(COUNT * 10))
second_run_refused(clean_people)
clean_acl, clean_acl_indexes = clean_store("cleanacl", acl_ldif(COUNT))
# Also with the indexes dropped before the load and made again after it.
for args in ([], ["-I", "yes", "-c", "yes"]):
    acl_stage_killed(clean_acl, clean_acl_indexes, args)
table_without_indexes(clean_acl, clean_acl_indexes)
finish()
