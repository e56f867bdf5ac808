#!/usr/bin/env python3
"""Interrupted runs: a stop after each phase (STOP_AT) and a kill inside each phase before its
commit. Whatever the point, no row is ever missing from both the attribute table and the
temporary table, the state row tells which tables exist, and the rerun (with or without
-r yes) ends with every row exactly once."""
import sqlite3

from widcol_support import Home, check, finish, TMP, STATE, INDEXES

OLD, NEW = 200, 300  # the layout grows from 3 to 4 columns
NEW_COLUMNS = ["EID", "CN", "CN_T", "RCN_T"]


def tables_match_state(home, state, intent):
    """What the recorded phase says of the tables holds."""
    tables = home.tables()
    cols = [c for c, _ in home.columns("CN")] if "CN" in tables else None
    tmp_rows = len(home.rows(TMP)) if TMP in tables else None
    cn_rows = len(home.rows("CN")) if cols else None
    total = len(home.rows_expected)
    expected = {  # state: (CN columns, CN rows, TMP rows)
        None: (["EID", "CN", "RCN"], total, None),
        1: (["EID", "CN", "RCN"], total, None),
        2: (["EID", "CN", "RCN"], total, 0),
        3: (["EID", "CN", "RCN"], total, total),
        4: (None, None, total),
        5: (NEW_COLUMNS, 0, total),
        6: (NEW_COLUMNS, total, total),
        8: (NEW_COLUMNS, total, None),
    }[state]
    check((cols, cn_rows, tmp_rows) == expected,
          "%s: state %s with tables %s" % (intent, state, (cols, cn_rows, tmp_rows)))
    kept = (STATE in tables, INDEXES in tables)
    check(kept == {None: (False, False), 1: (True, False)}.get(state, (True, True)),
          "%s: state and index tables %s" % (intent, kept))


def no_row_lost(home, intent):
    found = set(home.pairs_everywhere("CN"))
    check(set(home.rows_expected) <= found, intent + ": a row is in neither table")


def finished_once(home, proc, intent):
    check(proc.returncode == 0, "%s: rerun exit %d: %s" % (intent, proc.returncode, proc.stderr))
    check(sorted(home.rows("CN")) == sorted(home.rows_expected), intent + ": rows after rerun")
    check([c for c, _ in home.columns("CN")] == NEW_COLUMNS, intent + ": layout after rerun")
    check(not {TMP, STATE, INDEXES} & home.tables(), intent + ": leftovers after rerun")
    check(len(home.indexes("CN")) == 3, intent + ": indexes after rerun")


def first_phase(stderr):
    for line in stderr.splitlines():
        if line.startswith(">>Phase ") and ":" in line:
            return int(line.split()[1].rstrip(":"))
    return None


def fixture(name):
    home = Home(name)
    home.rows_expected = home.make_table("CN", 3, OLD)
    return home


def stop_at(n):
    home = fixture("stop%d" % n)
    try:
        intent = "STOP_AT=%d" % n
        proc = home.widcol("-l", str(NEW), "-t", "cn", env={"STOP_AT": str(n)})
        check(proc.returncode == 0, "%s: exit %d" % (intent, proc.returncode))
        check(proc.stderr.rstrip().rstrip(".").endswith(">>Phase %d ended" % n),
              intent + ": " + proc.stderr)
        state = 8 if n == 7 else n
        check(home.state() == [("CN", NEW, state)], "%s: state %s" % (intent, home.state()))
        tables_match_state(home, state, intent)
        proc = home.widcol("-l", str(NEW), "-t", "cn")
        check("The recovery will be attemped!" in proc.stderr, intent + ": no recovery line")
        check("  State = %d\n" % state in proc.stderr, intent + ": state info")
        check(first_phase(proc.stderr) == n + 1, "%s: resumed at %s" % (
            intent, first_phase(proc.stderr)))
        finished_once(home, proc, intent)
    finally:
        home.close()


def kill_inside(phase, cleanup):
    home = fixture("kill%d" % phase)
    try:
        intent = "kill in phase %d, rerun %s" % (phase, "-r yes" if cleanup else "plain")
        proc = home.widcol("-l", str(NEW), "-t", "cn",
                           env={"QUARN_FAULTS": "widcol.kill=%d" % phase})
        check(proc.returncode == -9, "%s: exit %d %s" % (intent, proc.returncode, proc.stderr))
        recorded = home.state()
        state = recorded[0][2] if recorded else None
        check(state == {1: None, 8: 8}.get(phase, phase - 1), "%s: state %s" % (intent, state))
        tables_match_state(home, state, intent)
        no_row_lost(home, intent)
        rerun = ["-r", "yes"] if cleanup else []
        finished_once(home, home.widcol("-l", str(NEW), "-t", "cn", *rerun), intent)
    finally:
        home.close()


def cleanup_at(n):
    """-r yes after a stop after phase n: before phase 4 and after phase 5 the leftovers go;
    at 4 and 5 the temporary table holds the only copy and the run resumes."""
    home = fixture("clean%d" % n)
    try:
        intent = "-r yes at state %d" % (8 if n == 7 else n)
        home.widcol("-l", str(NEW), "-t", "cn", env={"STOP_AT": str(n)})
        proc = home.widcol("-l", str(NEW), "-t", "cn", "-r", "yes")
        if n in (4, 5):
            check(first_phase(proc.stderr) == n + 1, intent + ": did not resume")
        elif n in (2, 3):
            check(first_phase(proc.stderr) == 1, intent + ": did not start again")
        else:
            check("has the same length (300)" in proc.stderr, intent + ": " + proc.stderr)
        finished_once(home, proc, intent)
    finally:
        home.close()


def cleanup_keeps_only_copy():
    """A state that says the table is there while it is gone (left by a crash between a drop
    and its state update): -r yes keeps the temporary table, the only copy of the rows."""
    home = fixture("only-copy")
    try:
        home.widcol("-l", str(NEW), "-t", "cn", env={"STOP_AT": "3"})
        con = sqlite3.connect(home.db_file)
        con.execute("DROP TABLE CN")
        con.commit()
        con.close()
        proc = home.widcol("-l", str(NEW), "-t", "cn", "-r", "yes")
        check(TMP in home.tables(), "-r yes dropped the only copy")
        check(sorted(home.rows(TMP)) == sorted(home.rows_expected), "the only copy changed")
        check(proc.returncode != 0 or "CN" in home.tables(), "a failure reported as success")
    finally:
        home.close()


def failure_tells_the_truth():
    """A run that fails after the table was dropped says so: what is left of the table, where
    its rows are and what finishes it, never that the table was not changed. (Another
    program's trigger on the re-made table refuses the copy back in phase 6.)"""
    home = fixture("truth")
    try:
        home.widcol("-l", str(NEW), "-t", "cn", env={"STOP_AT": "5"})
        con = sqlite3.connect(home.db_file)
        con.execute("CREATE TRIGGER REFUSE AFTER INSERT ON CN BEGIN "
                    "SELECT RAISE(ABORT, 'refused by a trigger'); END")
        con.commit()
        con.close()
        proc = home.widcol("-l", str(NEW), "-t", "cn")
        check(proc.returncode != 0, "the failed copy: exit %d" % proc.returncode)
        check("was not changed" not in proc.stderr, "no lie about the table: " + proc.stderr)
        check("the table cn is made anew, still empty, and %s holds its rows (phase 5 of 8 "
              "done): run widcol with the same -t and -l again to finish it" % TMP in proc.stderr,
              "what is left and what finishes it: " + proc.stderr[-600:])
        con = sqlite3.connect(home.db_file)
        con.execute("DROP TRIGGER REFUSE")
        con.commit()
        con.close()
        finished_once(home, home.widcol("-l", str(NEW), "-t", "cn"), "after the failed copy")
    finally:
        home.close()


for n in range(2, 8):
    stop_at(n)
for phase in range(1, 9):
    for cleanup in (False, True):
        kill_inside(phase, cleanup)
for n in range(2, 8):
    cleanup_at(n)
cleanup_keeps_only_copy()
failure_tells_the_truth()
finish()
