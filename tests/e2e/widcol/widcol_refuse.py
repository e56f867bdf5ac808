#!/usr/bin/env python3
"""Refusals and the database manager's start: bad command lines, bad configuration files,
a state table of another run, an error log that cannot be opened, a refused connection."""
import os

from widcol_support import Home, check, finish, STATE, DATABASE, INSTANCE

USAGE = ">>usage: "

# (intent, arguments without -f; "-e" is added unless the case is about it)
BAD_COMMAND_LINES = [
    ("-r maybe", ["-l", "300", "-t", "cn", "-r", "maybe", "-e", "LOG"]),
    ("no -l", ["-t", "cn", "-e", "LOG"]),
    ("no -t", ["-l", "300", "-e", "LOG"]),
    ("no -e", ["-l", "300", "-t", "cn"]),
    ("an unknown option", ["-l", "300", "-t", "cn", "-e", "LOG", "-x"]),
    ("a length that is not a number", ["-l", "3x", "-t", "cn", "-e", "LOG"]),
    ("a quote in the table name", ["-l", "300", "-t", "cn'--", "-e", "LOG"]),
    ("a dot in the table name", ["-l", "300", "-t", "ldapdb2.cn", "-e", "LOG"]),
    ("a 28-character table name", ["-l", "300", "-t", "c" * 28, "-e", "LOG"]),
]


def bad_command_lines(home):
    for intent, args in BAD_COMMAND_LINES:
        args = [home.log if a == "LOG" else a for a in args]
        proc = home.widcol(*args, log=False)
        check(proc.returncode == 1 and USAGE in proc.stderr,
              "%s: exit %d %s" % (intent, proc.returncode, proc.stderr))
    # A table the database lacks is an error that names the table and the database.
    proc = home.widcol("-l", "300", "-t", "c" * 27)
    check(proc.returncode == 32 and "widcol: the database %s holds no table %s;" % (
        DATABASE, "C" * 27) in proc.stderr, "27 characters are a name: " + proc.stderr)
    proc = home.widcol("--help", log=False)
    check(proc.returncode == 0 and "-l" in proc.stdout, "--help")


def config_lines(home):
    pw = "dbuserpw " + home.encoded("secret")
    cases = [
        ("no dbinstance", ["databasename %s" % DATABASE, "dbuserid ldapdb2", pw], 1,
         [">>Missing dbinstance in the config file"], [">>Missing databasename", ">>Missing dbuser"]),
        ("a keyword alone", ["databasename %s" % DATABASE, "dbuserid"], 1,
         ["read_quarn_parameters failed! rc = 1"], [">>Missing"]),
        ("a 33-character database name", ["databasename " + "d" * 33, "dbuserid ldapdb2", pw,
                                          "dbinstance %s" % INSTANCE], 1,
         ["longer than 32 characters"], []),
        ("a 256-character password", ["databasename %s" % DATABASE, "dbuserid ldapdb2",
                                      "dbuserpw " + home.encoded("p" * 256),
                                      "dbinstance %s" % INSTANCE], 1,
         ["longer than 255 characters"], ["p" * 256]),
        ("an empty file", ["# nothing"], 1, [">>Missing dbinstance in the config file"], []),
    ]
    for intent, lines, code, present, absent in cases:
        home.write_config(lines)
        proc = home.widcol("-l", "300", "-t", "cn")
        check(proc.returncode == code, "%s: exit %d" % (intent, proc.returncode))
        for text in present:
            check(text in proc.stderr, "%s: missing %r in %s" % (intent, text, proc.stderr))
        for text in absent:
            check(text not in proc.stderr, "%s: unexpected %r" % (intent, text))
    home.write_config()
    proc = home.widcol("-l", "300", "-t", "cn", "-f", "/etc/slapd.conf")
    check(proc.returncode == 32 and "holds no table CN" in proc.stderr,
          "-f /etc/slapd.conf is below the home: " + proc.stderr)
    proc = home.widcol("-l", "300", "-t", "cn", "-f", home.top + "/none.conf")
    check(proc.returncode == 1 and "read_quarn_parameters failed! rc = -3" in proc.stderr and
          "/none.conf cannot be opened: No such file or directory" in proc.stderr,
          "a missing configuration file: " + proc.stderr)


def error_log(home):
    proc = home.widcol("-l", "300", "-t", "cn", "-e", home.top, log=False)
    check(proc.returncode == 1 and 'widcol: fopen("%s") failed!' % home.top in proc.stderr,
          "an error log that cannot be opened: " + proc.stderr)


def another_run(home):
    home.make_table("CN", 3, 200)
    home.make_table("SN", 3, 200)
    home.widcol("-l", "300", "-t", "cn", env={"STOP_AT": "3"})
    proc = home.widcol("-l", "300", "-t", "sn")
    check(proc.returncode == 80 and ">>Table name CN in the state table is different from the "
          "parameter input -t SN. Pragram failed." in proc.stderr, "another table: " + proc.stderr)
    proc = home.widcol("-l", "400", "-t", "cn")
    check(proc.returncode == 80 and ">>Table's new length  300 in the state table is  different "
          "from the parameter input -l 400. Pragram failed" in proc.stderr,
          "another length: " + proc.stderr)
    check(home.state() == [("CN", 300, 3)], "a refused run changed the state")
    proc = home.widcol("-l", "300", "-t", "cn")
    check(proc.returncode == 0 and STATE not in home.tables(), "the first run then finishes")


def manager_start(home):
    proc = home.widcol("-l", "300", "-t", "sn", env={"QUARN_FAULTS": "DBXConnect=-111"})
    check(proc.returncode == 0 and '>>Running "quarnstart" and  reconnect again!' in proc.stderr,
          "a refused connection, manager running (6): %d %s" % (proc.returncode, proc.stderr))
    proc = home.widcol("-l", "400", "-t", "sn", env={
        "QUARN_FAULTS": "DBXConnect=-111,quarn_start_manager=-1906"})
    check(proc.returncode == 80 and "init_db failed! rc = 80" in proc.stderr
          and "The database manager could not be started" in proc.stderr,
          "a start command that fails: %d %s" % (proc.returncode, proc.stderr))
    check(home.columns("SN")[1] == ("SN", "VARCHAR(300)"), "a failed start changed the table")
    os.rename(os.path.dirname(home.db_file), os.path.dirname(home.db_file) + ".away")
    proc = home.widcol("-l", "400", "-t", "sn")
    check(proc.returncode == 80 and "reconnect again!" in proc.stderr
          and not os.path.exists(home.db_file),
          "a database the started manager lacks: %d %s" % (proc.returncode, proc.stderr))


home = Home("refuse")
try:
    bad_command_lines(home)
    config_lines(home)
    error_log(home)
    another_run(home)
    manager_start(home)
finally:
    home.close()
finish()
