#!/usr/bin/env python3
"""Widenings on fixture tables: every (EID, value, reversed value) is there once afterwards,
the new layout holds a value of the new length and refuses one byte more, the indexes are
back; the runs that have nothing to do end with 0 and change nothing."""
from widcol_support import (Home, check, finish, value_fits, TMP, STATE, INDEXES)

# (intent, layout, old length, -l, expected columns [(name, type)], expected line)
WIDENINGS = [
    ("3 columns stay 3", 3, 100, 200,
     [("EID", "INTEGER"), ("CN", "VARCHAR(200)"), ("RCN", "VARCHAR(200)")], None),
    ("3 columns gain the truncated column", 3, 200, 300,
     [("EID", "INTEGER"), ("CN", "VARCHAR(300)"), ("CN_T", "VARCHAR(240)"),
      ("RCN_T", "VARCHAR(240)")], None),
    ("4000 becomes a LONG VARCHAR", 4, 300, 4000,
     [("EID", "INTEGER"), ("CN", "LONG VARCHAR"), ("CN_T", "VARCHAR(240)"),
      ("RCN", "VARCHAR(240)")], "The length 4000 is > 3516 and  a LONG VARCHAR column"),
    ("3517 becomes a LONG VARCHAR", 4, 300, 3517,
     [("EID", "INTEGER"), ("CN", "LONG VARCHAR"), ("CN_T", "VARCHAR(240)"),
      ("RCN", "VARCHAR(240)")], "The length 3517 is > 3516"),
    ("32700 from 3 columns", 3, 240, 32700,
     [("EID", "INTEGER"), ("CN", "LONG VARCHAR"), ("CN_T", "VARCHAR(240)"),
      ("RCN_T", "VARCHAR(240)")], None),
]

PHASE_LINES = [">>Phase 1: Create the state table", ">>Phase 1 ended",
               ">>Phase 2: Create the temporary table", ">>Phase 3: Copy data in the CN to the "
               "temporary table", ">>Phase 4: Drop the old table CN", ">>Phase 5: create the new "
               "table", ">>Phase 6: Copy data to the new table", ">>Phase 7: Drop the tmp table "
               "WIDCOL_TMP_0000", ">>Phase 8: Drop the state table WIDCOL_STATE_0000",
               ">>Phase 8 ended."]


def widening(intent, layout, old, new, columns, line):
    home = Home("widen")
    try:
        rows = home.make_table("CN", layout, old)
        before = home.indexes("CN")
        proc = home.widcol("-l", str(new), "-t", "cn")
        check(proc.returncode == 0, "%s: exit %d: %s" % (intent, proc.returncode, proc.stderr))
        check(home.columns("CN") == columns, "%s: columns %s" % (intent, home.columns("CN")))
        check(sorted(home.rows("CN")) == sorted(rows), intent + ": rows differ")
        if len(columns) == 4 and layout == 3:
            truncs = home.query("SELECT EID, CAST(CN_T AS BLOB), CAST(CN AS BLOB) FROM CN")
            check(all(t == v[:240] for _, t, v in truncs), intent + ": truncated column")
        limit = 32700 if "LONG" in columns[1][1] else new
        check(value_fits(home, "CN", limit), intent + ": the new length is not the limit")
        renamed = [(n, c.replace("RCN", columns[-1][0])) for n, c in before]
        check(home.indexes("CN") == renamed, "%s: indexes %s" % (intent, home.indexes("CN")))
        check(not {TMP, STATE, INDEXES} & home.tables(), intent + ": leftovers")
        with open(home.log) as f:
            log = f.read()
        for text in PHASE_LINES + ([line] if line else []):
            check(text in proc.stderr and text in log, "%s: missing %r" % (intent, text))
    finally:
        home.close()


# (intent, layout, old length, -l, expected line, exit code)
NOTHING_TO_DO = [
    ("the same length", 3, 99, 99, ">>Table CN has the same length (99) as the intended new "
     "length(99). No table migration is needed!"),
    ("a longer column", 3, 200, 100, ">>Table CN has the longer length (200) than the intended "
     "new length(100). No table migration will be performed!"),
    ("binary", 1, 100, 200, ">>Table CN has BINARY syntax. No table migration will be "
     "performed!"),
    ("two columns", 2, 100, 200, ">>Table CN has  BOOLEAN/INTEGER/Generalized Time/UTC Time  "
     "syntax. No table migration will be performed!"),
    # A table the database lacks is an error, not a success with nothing done.
    ("a missing table", 0, 100, 200, ">>Table CN does not exist. No table migration will be "
     "performed!\nwidcol: the database ldapdb holds no table CN; check the -t name.", 32),
]


def nothing_to_do(intent, layout, old, new, line, code=0):
    home = Home("same")
    try:
        if layout:
            home.make_table("CN", layout, old)
        before = home.query("SELECT sql FROM sqlite_schema ORDER BY name")
        proc = home.widcol("-l", str(new), "-t", "CN")
        check(proc.returncode == code, "%s: exit %d" % (intent, proc.returncode))
        check(line in proc.stderr, "%s: %s" % (intent, proc.stderr))
        check(home.query("SELECT sql FROM sqlite_schema ORDER BY name") == before,
              intent + ": the store changed")
    finally:
        home.close()


def too_long_and_append():
    home = Home("limit")
    try:
        home.make_table("CN", 3, 100)
        with open(home.log, "w") as f:
            f.write("earlier run\n")
        proc = home.widcol("-l", "32701", "-t", "cn", "-a")
        check(proc.returncode == 80, "32701: exit %d" % proc.returncode)
        check(">>The intended new length 32701 is longer than 32700. No table migration will be "
              "performed!" in proc.stderr, "32701: " + proc.stderr)
        check(home.columns("CN")[1] == ("CN", "VARCHAR(100)"), "32701 changed the table")
        check(STATE not in home.tables(), "32701 left a state table")
        with open(home.log) as f:
            log = f.read()
        check(log.startswith("earlier run\n") and "widcol: migrate_table failed! rc = 80" in log,
              "-a did not append: " + log)
        home.widcol("-l", "32701", "-t", "cn")
        with open(home.log) as f:
            check(not f.read().startswith("earlier"), "without -a the log is replaced")
    finally:
        home.close()


for case in WIDENINGS:
    widening(*case)
for case in NOTHING_TO_DO:
    nothing_to_do(*case)
too_long_and_append()
finish()
