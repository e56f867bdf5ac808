"""The managed server serves what massload loaded: massload fills the store while the
server is stopped; at its next start through srvadmin the server's database of the suffix
takes the entries the store gained (ldapsearch finds them), a second start takes nothing
twice, an entry the server already held is kept and the take is summed up in one line of
the error log, and an entry the loader refuses or the server cannot serve is named with
the reason while the rest is served; groups keep every member value."""
import hashlib
import os
import sqlite3
import subprocess
import sys

from massload_support import DATABASE, Home, ManagedServer, check, finish, people_ldif

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from store_lock import hold_store_lock  # noqa: E402

CONTROL, SAMPLE = sys.argv[3], sys.argv[4]

COUNT = 10000


def insert_entry(home, eid, dn, text):
    """A row of the store's entry table written directly, as a copy of the last row with
    another EID, DN and text."""
    top = home.query("SELECT MAX(EID) FROM LDAP_ENTRY")[0][0]
    select = []
    for c in [r[1] for r in home.query("PRAGMA table_info('LDAP_ENTRY')")]:
        u = c.upper()
        if u == "EID":
            select.append(str(eid))
        elif u == "ENTRYDATA":
            select.append("'%s'" % text)
        elif u in ("DN", "DN_TRUNC"):
            select.append("'%s'" % dn.upper())
        else:
            select.append('"%s"' % c)
    con = sqlite3.connect(home.db_file)
    con.execute("INSERT INTO LDAP_ENTRY SELECT %s FROM LDAP_ENTRY WHERE EID = %d"
                % (",".join(select), top))
    con.commit()
    con.close()


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


GROUP_SIZES = (1, 2, 40, 1500)


def served_groups(home, server):
    """Groups with members of several sizes, loaded by massload: the server serves every
    group with every member value, and storedump's LDIF is read by slapadd."""
    members = {}
    parts = []
    for size in GROUP_SIZES:
        name = "cn=group%d,ou=fresh,o=example" % size
        members[name] = ["uid=member%d-%d,ou=fresh,o=example" % (size, i) for i in range(size)]
        parts.append("dn: %s\nobjectclass: groupOfNames\ncn: group%d\n%s" % (
            name, size, "".join("member: %s\n" % m for m in members[name])))
    home.write_input("\n".join(parts))
    proc = home.massload()
    check(proc.returncode == 0, "massload of the groups: " + proc.stdout + proc.stderr)
    proc = server.start()
    check(proc.returncode == 0, "start after the groups: " + proc.stderr + server.log_text()[-600:])
    entries = server.search()
    for name, values in members.items():
        got = entries.get(name, {}).get("member", [])
        check(sorted(v.lower() for v in got) == sorted(values),
              "%s is served with its %d members (got %d)" % (name, len(values), len(got)))
    server.stop()

    dumped = subprocess.run([os.path.join(home.home, "bin", "storedump"), DATABASE, "ldapdb2"],
                            env=home.env, capture_output=True, text=True)
    check(dumped.returncode == 0, "storedump: " + dumped.stderr)
    ldif = os.path.join(home.top, "dump.ldif")
    with open(ldif, "w") as f:
        f.write(dumped.stdout)
    directory = os.path.join(home.top, "slapadd-db")
    os.makedirs(directory)
    conf = os.path.join(home.top, "slapadd.conf")
    with open(conf, "w") as f:
        f.write("".join("include /etc/ldap/schema/%s.schema\n" % name
                        for name in ("core", "cosine", "inetorgperson")) +
                'database ldif\nsuffix "o=example"\ndirectory %s\n' % directory)
    proc = subprocess.run(["/usr/sbin/slapadd", "-u", "-s", "-f", conf, "-l", ldif],
                          capture_output=True, text=True)
    check(proc.returncode == 0, "slapadd reads storedump's LDIF: " + proc.stderr[-400:])


def main():
    home = Home("serve")
    server = ManagedServer(home, CONTROL, SAMPLE)
    try:
        # The server first holds the suffix and one person of its own.
        proc = server.start()
        check(proc.returncode == 0, "first start: " + proc.stderr)
        proc = server.ldap("ldapadd", input_text=(
            "dn: o=example\nobjectClass: organization\no: example\n\n"
            "dn: ou=unit0,o=example\nobjectClass: organizationalUnit\nou: unit0\n\n"
            "dn: uid=user0,ou=unit0,o=example\nobjectClass: inetOrgPerson\nuid: user0\n"
            "cn: Server Copy\nsn: Kept\n"))
        check(proc.returncode == 0, "ldapadd: " + proc.stderr)
        server.stop()

        # massload with the server stopped, then a start.
        home.write_input(people_ldif(COUNT, ous=10))
        proc = home.massload()
        check(proc.returncode == 0, "massload: %d %s %s" % (proc.returncode, proc.stdout,
                                                          proc.stderr))
        # A writer holding the store (a load, a restore) keeps a start from taking its
        # entries, and the error log names it; a serverhost holding it shared does not.
        lock_path = os.path.join(os.path.dirname(home.db_file), DATABASE + ".lock")
        held = hold_store_lock(home.db_file, True, "massload")
        proc = server.start()
        os.close(held)
        check(proc.returncode == 0, "start beside a load: " + proc.stderr)
        check(len(server.search()) == 3, "nothing of the store taken beside a load")
        check("is in use by process %d (massload)" % os.getpid() in server.log_text(),
              "the start names the load: " + server.log_text()[-600:])
        server.stop()
        # A lock file that is no file (a symbolic link in its place) is not followed: the
        # server starts without the store's entries and its error log names the lock file.
        os.unlink(lock_path)
        os.symlink(os.path.join(os.path.dirname(lock_path), "elsewhere"), lock_path)
        proc = server.start()
        check(proc.returncode == 0, "start beside a linked lock file: " + proc.stderr)
        check(len(server.search()) == 3, "nothing of the store taken beside a linked lock file")
        check(lock_path in server.log_text() and "not a regular file" in server.log_text(),
              "the start names the lock file: " + server.log_text()[-600:])
        check(not os.path.exists(os.path.join(os.path.dirname(lock_path), "elsewhere")),
              "nothing made at the link's target")
        server.stop()
        os.unlink(lock_path)
        # A widening left unfinished (widcol killed with the table gone): the start takes
        # nothing, and the error log says why and names the command that finishes it.
        con = sqlite3.connect(home.db_file)
        con.execute("CREATE TABLE WIDCOL_STATE_0000 (TBNAME VARCHAR(27), NEW_LENGTH INTEGER, "
                    "STATE INTEGER)")
        con.execute("INSERT INTO WIDCOL_STATE_0000 VALUES ('CN', 300, 4)")
        con.commit()
        con.close()
        before_log = server.log_text()
        proc = server.start()
        check(proc.returncode == 0, "start during a widening: " + proc.stderr)
        check(len(server.search()) == 3, "nothing of the store taken during a widening")
        said = server.log_text()[len(before_log):]
        check("widcol -l 300 -t cn" in said and "taken at a start after that" in said,
              "the start says why: " + said[-600:])
        server.stop()
        con = sqlite3.connect(home.db_file)
        con.execute("DROP TABLE WIDCOL_STATE_0000")
        con.commit()
        con.close()
        held = hold_store_lock(home.db_file, False, "serverhost")
        proc = server.start()
        os.close(held)
        check(proc.returncode == 0, "start after massload: " + proc.stderr)
        entries = server.search()
        check(len(entries) == COUNT + 11, "every entry served: %d" % len(entries))
        last = entries.get("uid=user%d,ou=unit%d,o=example" % (COUNT - 1, (COUNT - 1) % 10), {})
        check(last.get("cn") == ["User %d" % (COUNT - 1)] and
              last.get("mail") == ["user%d@example.com" % (COUNT - 1)]
              and last.get("sn") == ["Number%d" % (COUNT - 1)],
              "an entry's values: %r" % last)
        kept = entries.get("uid=user0,ou=unit0,o=example", {})
        check(kept.get("cn") == ["Server Copy"], "the server's own entry is kept: %r" % kept)
        log = server.log_text()
        check("Took %d entries of the store into o=example (3 kept as the server had them, "
              "the first o=example)." % (COUNT + 8) in log,
              "one line says what was taken and what was kept: " + log[-600:])
        check("is already in the server's database" not in log, "no line for each kept entry")
        server.stop()

        # A second start takes nothing twice.
        database = server.database_dir()
        mark = os.path.join(database, "store.taken")
        check(os.path.exists(mark) and os.stat(mark).st_mode & 0o777 == 0o600, "the mark is 0600")
        before_log, before_mark = server.log_text(), open(mark).read()
        proc = server.start()
        check(proc.returncode == 0, "second start: " + proc.stderr)
        check(len(server.search()) == COUNT + 11, "nothing taken twice")
        check("of the store" not in server.log_text()[len(before_log):],
              "the second start reports nothing: " + server.log_text()[len(before_log):])
        server.stop()
        check(open(mark).read() == before_mark, "the mark stays")

        # An entry the loader refuses (no parent anywhere): the start serves the rest and
        # names it, the mark passes it, and it is kept whole in a file under var/ldap.
        top = home.query("SELECT MAX(EID) FROM LDAP_ENTRY")[0][0]
        bad_dn = "uid=orphan,ou=nowhere,o=example"
        insert_entry(home, top + 1, bad_dn,
                     "dn: %s\nobjectclass: inetOrgPerson\nuid: orphan\ncn: Orphan\nsn: O\n"
                     % bad_dn)
        data_before = digest(os.path.join(database, "data.mdb"))
        # While massload's status file says a load is unfinished, nothing is taken and the
        # server starts with what it had.
        status = os.path.join(home.home, "etc", "massload_status")
        with open(status, "w") as f:
            f.write("unfinished\n")
        before_log = server.log_text()
        proc = server.start()
        check(proc.returncode == 0, "start during an unfinished load: " + proc.stderr)
        check("The store holds an unfinished load" in server.log_text()[len(before_log):],
              "the unfinished load is reported")
        check(len(server.search()) == COUNT + 11, "nothing taken during an unfinished load")
        server.stop()
        os.remove(status)
        # Nor while another program writes to the store.
        writer = sqlite3.connect(home.db_file)
        writer.execute("BEGIN EXCLUSIVE")
        before_log = server.log_text()
        proc = server.start()
        check(proc.returncode == 0, "start while the store is written: " + proc.stderr)
        check("Another program is writing to the store" in server.log_text()[len(before_log):],
              "the busy store is reported: " + server.log_text()[len(before_log):])
        check(len(server.search()) == COUNT + 11, "nothing taken while the store is written")
        server.stop()
        writer.rollback()
        writer.close()
        check(digest(os.path.join(database, "data.mdb")) == data_before and
              open(mark).read() == before_mark, "the database stays during an unfinished load")

        # Refused entries, one start each: slapd's reason, or ours for a stored text that is
        # not one LDIF record (nothing of it is handed on).
        split_dn = "uid=split,ou=unit1,o=example"
        odd_dn = "uid=odd,ou=unit1,o=example"
        refusals = [
            (top + 1, bad_dn, None, "its parent ou=nowhere,o=example is neither in the store "
             "nor in the server's database"),
            (top + 2, odd_dn, "dn: %s\nobjectclass: inetOrgPerson\nuid: odd\ncn: Odd\nsn: O\n"
             "oddAttribute: x\n" % odd_dn, "str2ad(oddAttribute): attribute type undefined"),
            (top + 3, split_dn, "dn: %s\nobjectclass: inetOrgPerson\nuid: split\ncn: S\nsn: S\n\n"
             "dn: uid=smuggled,ou=unit1,o=example\nobjectclass: inetOrgPerson\n"
             "uid: smuggled\ncn: X\nsn: X\n" % split_dn,
             "its stored text is not a single LDIF record"),
        ]
        for eid, dn, text, reason in refusals:
            if text is not None:
                insert_entry(home, eid, dn, text)
            before_log = server.log_text()
            proc = server.start()
            added = server.log_text()[len(before_log):]
            check(proc.returncode == 0, "%s: the start serves the rest: %s" % (dn, proc.stderr))
            check("The server refused the entry %s of the store: %s; it is not served."
                  % (dn, reason) in added, "%s: named with the reason: %s" % (dn, added))
            check("server not started" not in added, "%s: the server started" % dn)
            entries = server.search()
            check(len(entries) == COUNT + 11 and dn not in entries and
                  "uid=smuggled,ou=unit1,o=example" not in entries, "%s: not served" % dn)
            check(open(mark).read() == "%d\n" % eid, "%s: the mark passes it" % dn)
            check(not os.path.exists(os.path.join(server.state, "store-take")),
                  "%s: no work files stay" % dn)
            server.stop()
        refused = sorted(f for f in os.listdir(os.path.join(home.home, "var", "ldap"))
                         if f.startswith("refused-"))
        kept = "".join(open(os.path.join(home.home, "var", "ldap", f)).read() for f in refused)
        check("dn: %s\n" % bad_dn in kept and "dn: %s\n" % odd_dn in kept and
              "# dn: uid=smuggled" in kept and "\ndn: uid=smuggled" not in kept,
              "the refused entries are kept, the split one behind comments: " + kept)
        before_log = server.log_text()
        proc = server.start()
        check(proc.returncode == 0 and "of the store" not in server.log_text()[len(before_log):],
              "a later start meets none of them again: " + server.log_text()[len(before_log):])
        server.stop()

        # The store made anew (its EIDs start over below the mark): its entries are taken
        # again, the ones the server holds kept.
        for extra in ("", "-wal", "-shm"):
            if os.path.exists(home.db_file + extra):
                os.remove(home.db_file + extra)
        proc = subprocess.run([os.path.join(home.home, "bin", "quarn"), "create", "database",
                               DATABASE], env=home.env, capture_output=True, text=True)
        check(proc.returncode == 0, "quarn create: " + proc.stdout + proc.stderr)
        home.write_input("dn: o=example\nobjectclass: organization\no: example\n\n"
                         "dn: ou=fresh,o=example\nobjectclass: organizationalUnit\nou: fresh\n\n"
                         + "".join("dn: uid=new%d,ou=fresh,o=example\nobjectclass: inetOrgPerson\n"
                                   "uid: new%d\ncn: New %d\nsn: N\n\n" % (i, i, i)
                                   for i in range(5)))
        proc = home.massload()
        check(proc.returncode == 0, "massload into the new store: " + proc.stdout + proc.stderr)
        before_log = server.log_text()
        proc = server.start()
        check(proc.returncode == 0, "start after the store was made anew: " + proc.stderr)
        entries = server.search()
        check(len(entries) == COUNT + 17 and "uid=new4,ou=fresh,o=example" in entries,
              "the new store's entries are served: %d" % len(entries))
        added = server.log_text()[len(before_log):]
        check("the store was made anew" in added and
              "Took 6 entries of the store into o=example (1 kept" in added,
              "the new store is reported: " + added)
        server.stop()
        served_groups(home, server)
    finally:
        subprocess.run([CONTROL, "stop"], env=server.env, capture_output=True)
        home.close()
    finish()


main()
