#!/usr/bin/env python3
"""widcol without -f in a home whose configuration is laid out as the set-up tool makes it
(global settings, the directory's back end with its suffixes, then the change log's back
end): it widens the directory's table; a table only the change log's database holds is
refused naming that database; -f still selects another configuration."""
import os
import subprocess

from widcol_support import (DATABASE, INSTANCE, STORE_SQL, USER, WIDCOL, Home, check,
                            finish)

home = Home("default")
try:
    pw = "dbuserpw " + home.encoded("secret")
    sample_like = [
        "adminDN cn=root", "database ldcf", "suffix cn=schema",
        "database rdbm", "suffix cn=localhost", 'suffix "o=example"',
        "databasename %s" % DATABASE, "dbuserid ldapdb2", pw, "dbinstance %s" % INSTANCE,
        "database rdbm", "suffix cn=changelog", "databasename ldapclog", "dbuserid ldapdb2", pw,
        "dbinstance %s" % INSTANCE]
    home.write_config(sample_like)
    proc = subprocess.run([os.path.join(os.path.dirname(WIDCOL), "quarn"), "create",
                           "database", "ldapclog"], env=home.env, capture_output=True,
                          text=True)
    assert proc.returncode == 0, proc.stderr
    proc = subprocess.run([STORE_SQL, "sql", "ldapclog", USER], env=home.env, text=True,
                          capture_output=True,
                          input="CREATE TABLE %s.CHANGES (EID INTEGER NOT NULL, CHANGES "
                                "VARCHAR(100) NOT NULL, RCHANGES VARCHAR(100) NOT NULL)" % USER)
    assert proc.returncode == 0, proc.stderr
    rows = home.make_table("CN", 3, 200)

    def widcol(*args):
        return subprocess.run([WIDCOL, "-e", home.log] + list(args), env=home.env,
                              capture_output=True, text=True, cwd=home.top)

    proc = widcol("-l", "300", "-t", "cn")
    check(proc.returncode == 0, "the directory's cn widens without -f: %d %s" % (
        proc.returncode, proc.stderr))
    check(("CN", "VARCHAR(300)") in home.columns("CN"), "cn is 300 bytes: %s" % home.columns("CN"))
    check(sorted(home.rows("CN")) == sorted(rows), "every row of cn is kept")

    proc = widcol("-l", "300", "-t", "changes")
    check(proc.returncode == 32, "a change-log table is not in the directory's database")
    check("holds no table CHANGES; it is in the database ldapclog" in proc.stderr,
          "the refusal names the database that holds it: " + proc.stderr)

    # -f still selects another configuration: one whose only store back end is the change
    # log's.
    other = os.path.join(home.home, "etc", "clog.conf")
    with open(other, "w") as f:
        f.write("\n".join(["databasename ldapclog", "dbuserid ldapdb2", pw,
                           "dbinstance %s" % INSTANCE]) + "\n")
    proc = widcol("-f", other, "-l", "200", "-t", "changes")
    check(proc.returncode == 0, "-f selects the change log's database: " + proc.stderr)
finally:
    home.close()
finish()
