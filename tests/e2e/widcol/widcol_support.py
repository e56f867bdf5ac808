"""What the widcol drivers share: a temporary home with a store database and a flat
configuration file, fixture attribute tables made by SQL through the store, widcol run as
a process, and the store read back with sqlite3."""
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile

BIN, STORE_SQL = sys.argv[1], sys.argv[2]
WIDCOL = os.path.join(BIN, "widcol")
USER = "LDAPDB2"
DATABASE = "ldapdb"
INSTANCE = "WIDCOL"
TMP, STATE, INDEXES = "WIDCOL_TMP_0000", "WIDCOL_STATE_0000", "WIDCOL_INDEX_0000"

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: " + what, flush=True)


def finish():
    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)
    print("all checks passed")


def sql_literal(text):
    return "'" + text.replace("'", "''") + "'"


def cut_bytes(text, limit):
    """The longest prefix of text that holds at most limit bytes, on a character boundary."""
    data = text.encode()[:limit]
    return data.decode(errors="ignore")


def fixture_values(length):
    """Values up to the column's limit: ASCII, 2- and 3-byte characters ending exactly at it,
    and 239 to 241 bytes where the column allows."""
    values = ["a" * length, "é" * (length // 2) + "b" * (length % 2),
              "c" * (length % 3) + "€" * (length // 3), "short", "x'quote"]
    values += ["d" * n for n in (239, 240, 241) if n <= length]
    if length >= 241:
        values.append("e" + "€" * 80)  # 241 bytes: a character across byte 240
    return values


class Home:
    """A temporary installation home with the database and its configuration file."""

    def __init__(self, name):
        self.top = tempfile.mkdtemp(prefix="lda-widcol-%s-" % name)
        self.home = os.path.join(self.top, "home")
        os.makedirs(os.path.join(self.home, "etc"))
        # The start command and the message catalogues are the staged installation's.
        for part in ("bin", "nls"):
            os.symlink(os.path.join(os.path.dirname(BIN), part), os.path.join(self.home, part))
        self.env = dict(os.environ, LDAPHOME=self.home, QUARNINSTANCE=INSTANCE)
        for key in ("QUARN_FAULTS", "STOP_AT"):
            self.env.pop(key, None)
        proc = subprocess.run([os.path.join(BIN, "quarn"), "create", "database", DATABASE],
                              env=self.env, capture_output=True, text=True)
        assert proc.returncode == 0, proc.stdout + proc.stderr
        self.db_file = os.path.join(self.home, "var", "quarn", INSTANCE, DATABASE + ".db")
        self.config = os.path.join(self.home, "etc", "slapd.conf")
        self.write_config()
        self.log = os.path.join(self.top, "widcol.log")

    def encoded(self, clear):
        proc = subprocess.run([STORE_SQL, "encode", clear], capture_output=True, text=True)
        assert proc.returncode == 0
        return proc.stdout.strip()

    def write_config(self, lines=None):
        if lines is None:
            lines = ["# the store", "databasename %s" % DATABASE, "dbuserid ldapdb2",
                     "dbuserpw %s" % self.encoded("secret"), "dbinstance %s" % INSTANCE]
        with open(self.config, "w") as f:
            f.write("\n".join(lines) + "\n")

    def close(self):
        shutil.rmtree(self.top, ignore_errors=True)

    def sql(self, statements):
        proc = subprocess.run([STORE_SQL, "sql", DATABASE, USER], input="\n".join(statements),
                              env=self.env, capture_output=True, text=True)
        return proc.returncode == 0, proc.stderr

    def widcol(self, *args, env=None, log=True):
        words = [WIDCOL, "-f", self.config] + (["-e", self.log] if log else []) + list(args)
        return subprocess.run(words, env=dict(self.env, **(env or {})), capture_output=True,
                              text=True)

    def query(self, sql):
        con = sqlite3.connect(self.db_file)
        try:
            return con.execute(sql).fetchall()
        finally:
            con.close()

    def tables(self):
        return {r[0].upper() for r in self.query(
            "SELECT name FROM sqlite_schema WHERE type = 'table'")}

    def columns(self, table):
        """[(name, declared type)] of a table."""
        return [(r[1].upper(), r[2].upper()) for r in self.query(
            "SELECT * FROM pragma_table_info('%s')" % table)]

    def indexes(self, table):
        return sorted((r[0].upper(), r[1].upper()) for r in self.query(
            "SELECT m.name, group_concat(i.name) FROM sqlite_schema m, "
            "pragma_index_info(m.name) i WHERE m.type = 'index' AND upper(m.tbl_name) = '%s' "
            "GROUP BY m.name" % table))

    def state(self):
        if STATE not in self.tables():
            return None
        return self.query("SELECT TBNAME, NEW_LENGTH, STATE FROM %s" % STATE)

    def rows(self, table):
        """{(EID, value, reversed)} whatever the layout (the reversed column is the last)."""
        cols = [c for c, _ in self.columns(table)]
        return self.query("SELECT EID, %s, %s FROM %s" % (cols[1], cols[-1], table))

    def make_table(self, table, layout, length, values=None):
        """An attribute table in one of the layouts (1 to 4 columns) with indexes on EID,
        the value and the reversed value; rows (EID, value, reversed value) from values.
        Returns the rows as (EID, value, reversed)."""
        value_type = "LONG VARCHAR" if length == 32700 else "VARCHAR(%d)" % length
        reversed_length = min(length, 240)
        cols = {1: "EID INTEGER NOT NULL",
                2: "EID INTEGER NOT NULL, {t} %s NOT NULL" % value_type,
                3: "EID INTEGER NOT NULL, {t} %s NOT NULL, R{t} VARCHAR(%d) NOT NULL" % (
                    value_type, reversed_length),
                4: "EID INTEGER NOT NULL, {t} %s NOT NULL, {t}_T VARCHAR(240) NOT NULL, "
                   "R{t} VARCHAR(240) NOT NULL" % value_type}[layout].format(t=table)
        statements = ["CREATE TABLE %s.%s (%s)" % (USER, table, cols),
                      "CREATE INDEX %s_EID ON %s (EID)" % (table, table)]
        if layout >= 3:
            statements += ["CREATE INDEX %s_VAL ON %s (%s)" % (table, table, table),
                           "CREATE INDEX %s_REV ON %s (R%s)" % (table, table, table)]
        rows = []
        for eid, value in enumerate(values if values is not None else fixture_values(length)):
            rev = cut_bytes(value[::-1], reversed_length)
            rows.append((eid + 1, value, rev))
            if layout == 3:
                statements.append("INSERT INTO %s.%s VALUES (%d, %s, %s)" % (
                    USER, table, eid + 1, sql_literal(value), sql_literal(rev)))
            elif layout == 4:
                trunc = value.encode()[:240].decode(errors="ignore")
                statements.append("INSERT INTO %s.%s VALUES (%d, %s, %s, %s)" % (
                    USER, table, eid + 1, sql_literal(value), sql_literal(trunc),
                    sql_literal(rev)))
        ok, err = self.sql(statements)
        assert ok, err
        return rows

    def pairs_everywhere(self, table):
        """Every (EID, value, reversed) in the attribute table or the temporary table."""
        found = []
        for t in (table, TMP):
            if t in self.tables():
                found += self.rows(t)
        return found


def value_fits(home, table, length):
    """A value of exactly length bytes goes in, one byte more is refused."""
    cols = [c for c, _ in home.columns(table)]
    def insert(n):
        values = ["999", sql_literal("z" * n)]
        if len(cols) == 4:
            values.append(sql_literal("z" * min(n, 240)))
        values.append(sql_literal("z" * min(n, 240)))
        return home.sql(["INSERT INTO %s.%s VALUES (%s)" % (USER, table, ", ".join(values))])[0]
    accepted = insert(length)
    refused = not insert(length + 1)
    home.sql(["DELETE FROM %s.%s WHERE EID = 999" % (USER, table)])
    return accepted and refused
