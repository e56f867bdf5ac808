#!/usr/bin/env python3
"""The load program as the load scripts run it: connect, load, commit, terminate, each a
process of its own. A file with every quoting case is loaded cleanly into one database;
into another the load is killed in the middle of the file and run again with the restart
count its messages file shows, as the bulk loader reads it. Both tables must then hold
exactly the same rows."""
import os
import random
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile

QUARN = sys.argv[1]
ROWS = 20000
SAVECOUNT = 3000

TABLE = ("CREATE TABLE LDAP_ENTRY (EID INTEGER NOT NULL PRIMARY KEY, PEID INTEGER, "
         "DN_TRUNC VARCHAR(240), DN VARCHAR(1000), ENTRYDATA LONG VARCHAR, ENTRYBLOB BLOB, "
         "ENTRYSIZE INTEGER); "
         "CREATE INDEX LDAP_ENTRY_TRUNC ON LDAP_ENTRY (DN_TRUNC); "
         "CREATE INDEX LDAP_ENTRY_PEID ON LDAP_ENTRY (PEID, ENTRYSIZE)")


def field(text):
    """A string field with | as the string delimiter, inner delimiters doubled."""
    return "|" + text.replace("|", "||") + "|"


def make_rows(directory):
    rnd = random.Random(7)
    samples = ["plain", "with|bar", "||", "", "line\nbreak", "crlf\r\ninside", "comma,inside",
               "\u00e4\u00f6\u00fc \u20ac", "trailing |", " lead blank", "\"quotes\""]
    lines = []
    for eid in range(1, ROWS + 1):
        text = rnd.choice(samples) + str(eid)
        dn = "cn=" + rnd.choice(samples).replace("\n", " ").replace("\r", " ") + str(eid) + ",o=x"
        blob = ""
        data = field("dn: " + dn + "\n" + text)
        if eid % 997 == 0:  # now and then a large object in a file of its own
            name = "%d.blob" % eid
            with open(os.path.join(directory, name), "wb") as f:
                f.write(("dn: %s\nbig: %s\n" % (dn, "x" * 30000)).encode())
            blob, data = field(name), ""
        peid = "" if eid % 5 == 0 else str(eid // 2)  # empty: NULL
        lines.append("%d,%s,%s,%s,%s,%s,%d\n" % (
            eid, peid, field(dn[:240]), field(dn), data, blob, len(text)))
    with open(os.path.join(directory, "ldap_entry"), "wb") as f:
        f.write("".join(lines).encode())


def quarn(env, *words, expect=0, cwd=None):
    proc = subprocess.run([QUARN, *words], env=env, cwd=cwd, capture_output=True, text=True)
    if expect is not None and proc.returncode != expect:
        sys.exit("quarn %s: exit %d, expected %d\n%s%s" % (
            words[0][:60], proc.returncode, expect, proc.stdout, proc.stderr))
    return proc


def load_command(directory, mode, point=None):
    count = "restartcount %s" % point if point is not None else "savecount %d" % SAVECOUNT
    return ('load from %s/ldap_entry of del lobs from "%s" modified by DELPRIORITYCHAR '
            'lobsinfile chardel| %s warningcount 1 messages ldap_entry%s.msgs %s into  '
            'LDAPDB2.LDAP_ENTRY  NONRECOVERABLE' % (
                directory, directory, count, ".restart" if mode == "restart" else "", mode))


def restart_point(messages_file):
    """As the bulk loader derives it: the count of the last consistency point that
    succeeded, and whether one was begun and not finished."""
    count, pending, unfinished = 0, 0, False
    with open(messages_file) as f:
        for line in f:
            ident = line.split(" ", 1)[0]
            if ident == "SQL3519W":
                unfinished = True
                m = re.search(r'"(\d+)', line)
                if m:
                    pending = int(m.group(1))
            elif ident == "SQL3520W":
                unfinished = False
                count = pending
    return count, unfinished


def dump(path):
    db = sqlite3.connect(path)
    rows = db.execute("SELECT EID, PEID, DN_TRUNC, DN, ENTRYDATA, ENTRYBLOB, ENTRYSIZE FROM "
                      "LDAP_ENTRY ORDER BY EID").fetchall()
    db.close()
    return rows


def indexes(path):
    """The table's indexes with their definitions, and whether each holds what the table
    does."""
    db = sqlite3.connect(path)
    found = db.execute("SELECT name, sql FROM sqlite_schema WHERE type = 'index' AND "
                       "tbl_name = 'LDAP_ENTRY' ORDER BY name").fetchall()
    check = db.execute("PRAGMA integrity_check").fetchall()
    db.close()
    return found, check


def main():
    top = tempfile.mkdtemp(prefix="lda-store-e2e-")
    try:
        env = dict(os.environ, LDAPHOME=top + "/home", QUARNINSTANCE="E2E",
                   QUARNSESSION=top + "/session")
        env.pop("QUARN_FAULTS", None)
        data = top + "/import dir"  # a blank in the path, as Windows paths have
        os.makedirs(data)
        make_rows(data)
        dbdir = top + "/home/var/quarn/E2E"

        # The clean load.
        # Connect opens only what exists: a manager never started, then a database never
        # made, are refused; create makes it once.
        proc = quarn(env, "connect", "to", "clean", "user", "ldapdb2", expect=4)
        assert "not started" in proc.stderr, proc.stderr
        quarn(env, "create", "database", "other")
        proc = quarn(env, "connect", "to", "clean", "user", "ldapdb2", expect=4)
        assert "database not found" in proc.stderr, proc.stderr
        assert not os.path.exists(dbdir + "/clean.db"), "a failed connect makes nothing"
        quarn(env, "create", "database", "clean")
        proc = quarn(env, "create", "database", "CLEAN", expect=4)
        assert "exists already" in proc.stderr, proc.stderr
        quarn(env, "connect", "to", "clean", "user", "ldapdb2", "using", "secret-pw")
        with open(top + "/session") as f:
            assert "secret-pw" not in f.read(), "the session file never holds the password"
        assert os.stat(top + "/session").st_mode & 0o777 == 0o600
        sqlite3.connect(dbdir + "/clean.db").executescript(TABLE)
        made = indexes(dbdir + "/clean.db")
        quarn(env, load_command(data, "insert"), cwd=data)
        quarn(env, "commit")
        quarn(env, "terminate")
        assert not os.path.exists(top + "/session"), "terminate removes the session file"
        clean = dump(dbdir + "/clean.db")
        assert len(clean) == ROWS, len(clean)
        # Spot checks of the quoting cases.
        by_eid = {r[0]: r for r in clean}
        # The load from empty made the table's indexes again after its last record.
        assert indexes(dbdir + "/clean.db") == made, indexes(dbdir + "/clean.db")
        assert made[1] == [("ok",)], made[1]
        assert any("with|bar" in (r[4] or "") for r in clean)
        assert any("line\nbreak" in (r[4] or "") for r in clean)
        assert any("crlf\r\ninside" in (r[4] or "") for r in clean)
        assert by_eid[5][1] is None, "an empty field is NULL"
        assert by_eid[997][5].startswith(b"dn: "), "the large object came from its file"
        assert by_eid[997][4] is None

        # Killed in the middle of a file, twice: between consistency points, and right
        # after a record that ends a savecount block, before its consistency point.
        for kill_at in (ROWS // 2 + 123, 3 * SAVECOUNT * 2):
            db = "crash%d" % kill_at
            quarn(env, "create", "database", db)
            quarn(env, "connect", "to", db, "user", "ldapdb2", "using", "%LOAD_DB_PASSWORD%")
            sqlite3.connect("%s/%s.db" % (dbdir, db)).executescript(TABLE)
            crash_env = dict(env, QUARN_FAULTS="load.kill=%d" % kill_at)
            proc = quarn(crash_env, load_command(data, "insert"), expect=None, cwd=data)
            assert proc.returncode == -9, "killed: %d" % proc.returncode
            point, unfinished = restart_point(data + "/ldap_entry.msgs")
            assert 0 < point < kill_at, point
            assert len(dump("%s/%s.db" % (dbdir, db))) == point, "committed up to the point"
            # Killed between dropping the indexes and making them again: the store keeps
            # their definitions, and the restart that completes the load makes them.
            assert indexes("%s/%s.db" % (dbdir, db))[0] == [], indexes("%s/%s.db" % (dbdir, db))
            if unfinished:
                quarn(env, load_command(data, "restart", "B"), cwd=data)
            quarn(env, load_command(data, "restart", point), cwd=data)
            quarn(env, "commit")
            quarn(env, "terminate")
            assert dump("%s/%s.db" % (dbdir, db)) == clean, "restart gives one clean load"
            assert indexes("%s/%s.db" % (dbdir, db)) == made, indexes("%s/%s.db" % (dbdir, db))

        # The manager start command: started, then running already; a bad name fails.
        start = os.path.join(os.path.dirname(QUARN), "quarnstart")
        codes = [subprocess.run([start, name], env=env, capture_output=True).returncode
                 for name in ("NEWINST", "NEWINST", "bad;name")]
        assert codes == [0, 6, 1], codes

        # Without a connection the commands say so.
        proc = quarn(env, "commit", expect=4)
        assert "no connection" in proc.stderr, proc.stderr
        print("load, kill and restart: %d rows identical" % ROWS)
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
