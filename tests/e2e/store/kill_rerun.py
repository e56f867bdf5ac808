#!/usr/bin/env python3
"""A load killed part-way, then rerun as the bulk loader decides it: it asks the table's
tablespace state; 0 means "load again with insert", anything else "restart" from the
count the messages file shows. Whatever the kill point, the savecount and whether the
table has a primary key, every row must be there exactly once. A last insert of the same
file (the bulk loader never learnt that the rerun succeeded) must load nothing."""
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile

QUARN, TABLESPACE_STATE = sys.argv[1], sys.argv[2]
ROWS = 1000

TABLES = {
    "with a primary key": "CREATE TABLE CN (EID INTEGER NOT NULL PRIMARY KEY, CN VARCHAR(40))",
    "without a key": "CREATE TABLE CN (EID INTEGER NOT NULL, CN VARCHAR(40))",
}
SAVECOUNTS = (100, 300, 5000)        # 5000: no consistency point before the end
KILL_POINTS = (1, 100, 350, 999, ROWS)  # ROWS: after the last record, before its commit


def run(env, *words, cwd=None):
    return subprocess.run([QUARN, *words], env=env, cwd=cwd, capture_output=True, text=True)


def load(directory, mode, savecount, point=None):
    count = "restartcount %s" % point if mode == "restart" else "savecount %d" % savecount
    return ("load from %s/cn of del modified by DELPRIORITYCHAR chardel| %s warningcount 1 "
            "messages cn%s.msgs %s into LDAPDB2.CN" % (
                directory, count, ".restart" if mode == "restart" else "", mode))


def restart_point(messages_file):
    """The bulk loader's restart point: the count of the last consistency point that
    succeeded (301), or "B" first when one was begun and did not finish (307)."""
    count, pending, unfinished = 0, 0, False
    with open(messages_file) as f:
        for line in f:
            ident = line.split(" ", 1)[0]
            if ident == "SQL3519W":
                unfinished = True
                pending = int(re.search(r'"(\d+)', line).group(1))
            elif ident == "SQL3520W":
                unfinished, count = False, pending
    return count, unfinished


def tablespace_state(env, db):
    proc = subprocess.run([TABLESPACE_STATE, db, "ldapdb2", "CN"], env=env, capture_output=True,
                          text=True)
    assert proc.returncode == 0, proc.stderr
    return int(proc.stdout.strip(), 16)


def rerun(env, data, db, savecount):
    """One rerun as the bulk loader's script makes it; the state it chose."""
    state = tablespace_state(env, db)
    if state == 0:
        proc = run(env, load(data, "insert", savecount), cwd=data)
    else:
        point, unfinished = restart_point(data + "/cn.msgs")
        if unfinished:
            proc = run(env, load(data, "restart", savecount, "B"), cwd=data)
            assert proc.returncode == 0, proc.stdout + proc.stderr
        proc = run(env, load(data, "restart", savecount, point), cwd=data)
    assert proc.returncode == 0, "rerun after state 0x%X: %s%s" % (state, proc.stdout, proc.stderr)
    return state


def main():
    top = tempfile.mkdtemp(prefix="lda-store-rerun-")
    try:
        env = dict(os.environ, LDAPHOME=top + "/home", QUARNINSTANCE="RERUN",
                   QUARNSESSION=top + "/session")
        env.pop("QUARN_FAULTS", None)
        data = top + "/data"
        os.makedirs(data)
        with open(data + "/cn", "w") as f:
            f.writelines("%d,|cn %d|\n" % (eid, eid) for eid in range(1, ROWS + 1))
        expected = [(eid, "cn %d" % eid) for eid in range(1, ROWS + 1)]
        failures = []
        case = 0
        for intent, table in TABLES.items():
            for savecount in SAVECOUNTS:
                for kill_at in KILL_POINTS:
                    case += 1
                    db = "rerun%d" % case
                    assert run(env, "create", "database", db).returncode == 0
                    path = "%s/home/var/quarn/RERUN/%s.db" % (top, db)
                    con = sqlite3.connect(path)
                    con.execute(table)
                    con.commit()
                    con.close()
                    assert run(env, "connect", "to", db, "user", "ldapdb2").returncode == 0
                    killed = subprocess.run(
                        [QUARN, load(data, "insert", savecount)], cwd=data, capture_output=True,
                        env=dict(env, QUARN_FAULTS="load.kill=%d" % kill_at))
                    assert killed.returncode == -9, killed.returncode
                    committed = (kill_at - 1) // savecount * savecount
                    state = rerun(env, data, db, savecount)
                    want = 0 if committed == 0 else 8
                    # A last insert of the same file, as after a rerun nobody recorded.
                    again = run(env, load(data, "insert", savecount), cwd=data)
                    con = sqlite3.connect(path)
                    rows = con.execute("SELECT EID, CN FROM CN ORDER BY EID").fetchall()
                    con.close()
                    label = "%s, savecount %d, killed at %d" % (intent, savecount, kill_at)
                    if state != want:
                        failures.append("%s: state 0x%X, expected 0x%X" % (label, state, want))
                    if rows != expected:
                        failures.append("%s: %d rows, %d distinct" % (
                            label, len(rows), len(set(r[0] for r in rows))))
                    if again.returncode != 0 or "nothing was loaded" not in open(
                            data + "/cn.msgs").read():
                        failures.append("%s: the repeated insert: %s" % (label, again.stderr))
                    run(env, "terminate")
        if failures:
            sys.exit("\n".join(failures))
        print("%d kill-and-rerun cases: every row exactly once" % case)
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
