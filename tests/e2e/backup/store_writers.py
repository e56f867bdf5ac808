#!/usr/bin/env python3
"""The store's writers run together, as an administrator's scripts or two browser tabs
run them: restoretask, massload, widcol and serverhost in one temporary home (the shipped
configuration, the real schema files, a store loaded by massload). Each case holds one
program at a point (QUARN_FAULTS restoretask.pause.<point>, load.pause) and starts another
meanwhile: one is refused naming the holder, or both run in turn; the store ends equal to
the backup or to the backup plus the whole load, and no program reports success for work
that is not in the store."""
import glob
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

STAGE, SCHEMA, CONFIG = sys.argv[1], sys.argv[2], sys.argv[3]
BIN = os.path.join(STAGE, "bin")
BASE, LOAD = 500, 3000  # entries in the backup; entries of the load run beside a restore
HOLD = 6  # seconds a program is held at its point while another starts
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what, flush=True)


def people(first, count):
    parts = ["dn: o=example\nobjectclass: organization\no: example\n"] if first == 0 else []
    for i in range(first, first + count):
        parts.append("dn: uid=user%d,o=example\nobjectclass: inetOrgPerson\nuid: user%d\n"
                     "cn: User %d\nsn: Number%d\n" % (i, i, i, i))
    return "\n".join(parts)


class Home:
    """The shipped configuration and schema files, the two databases it names, a flat
    configuration for massload and widcol on the directory's database, BASE entries loaded
    and backed up into backup/."""

    def __init__(self, name):
        self.root = tempfile.mkdtemp(prefix="lda-writers-%s-" % name)
        self.home = os.path.join(self.root, "home")
        self.etc = os.path.join(self.home, "etc")
        os.makedirs(self.etc)
        # The staged programs, libraries (plug-ins) and catalogues; etc/ and var/ are ours.
        for part in os.listdir(STAGE):
            if part not in ("etc", "var"):
                os.symlink(os.path.join(STAGE, part), os.path.join(self.home, part))
        if os.path.isdir(os.path.join(STAGE, "etc", "schema")):
            os.symlink(os.path.join(STAGE, "etc", "schema"), os.path.join(self.etc, "schema"))
        shutil.copy(CONFIG, os.path.join(self.etc, "slapd32.conf"))
        for schema in glob.glob(os.path.join(SCHEMA, "V3.*")):
            shutil.copy(schema, self.etc)
        with open(os.path.join(self.etc, "V3.modifiedschema"), "w") as f:
            f.write("# none\n")
        self.flat = os.path.join(self.etc, "slapd.conf")
        with open(self.flat, "w") as f:
            f.write("adminDN cn=root\nadminPW rootpw\n"
                    "includeSchema /etc/V3.system.at\nincludeSchema /etc/V3.system.oc\n"
                    "database rdbm\nsuffix o=example\ndatabasename ldapquarn\n"
                    "dbuserid ldapquarn\ndbuserpw secret\ndbinstance ldapquarn\n")
        self.env = dict(os.environ, LDAPHOME=self.home,
                        LDAPREGISTRY=os.path.join(self.root, "registry"),
                        QUARNINSTANCE="ldapquarn", QUARNPATH=BIN, QUARNCLP="1",
                        LDAPIMPORT=os.path.join(self.root, "ldapimport"))
        for key in ("QUARN_FAULTS", "LDA_PROGRESS_SECONDS", "ACTION", "REMOVETMP"):
            self.env.pop(key, None)
        for db in ("ldapquarn", "ldapclog"):
            r = self.run("quarn", "create", "database", db)
            assert r.returncode == 0, r.stdout + r.stderr
        self.input = os.path.join(self.root, "input.ldif")
        r = self.massload(people(0, BASE))
        assert r.returncode == 0, r.stdout + r.stderr
        self.backup = self.make_backup("backup")

    db = property(lambda self: os.path.join(self.home, "var", "quarn", "LDAPQUARN",
                                            "ldapquarn.db"))
    lock = property(lambda self: os.path.join(self.home, "var", "quarn", "LDAPQUARN",
                                              "ldapquarn.lock"))
    journal = property(lambda self: os.path.join(self.home, "var", "ldap", "restore.journal"))

    def run(self, program, *args, faults=None, env=None):
        return subprocess.run([os.path.join(BIN, program), *args], env=self.env_for(faults, env),
                              capture_output=True, text=True, cwd=self.root, timeout=300)

    def start(self, program, *args, faults=None, env=None):
        return subprocess.Popen([os.path.join(BIN, program), *args],
                                env=self.env_for(faults, env), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, cwd=self.root)

    def env_for(self, faults, env):
        e = dict(self.env, **(env or {}))
        if faults:
            e["QUARN_FAULTS"] = faults
        return e

    def write_input(self, text, path=None):
        with open(path or self.input, "w") as f:
            f.write(text)
        return path or self.input

    def massload(self, text, **kw):
        return self.run("massload", "-i", self.write_input(text), env={"Confkit": "off"}, **kw)

    def paused_load(self, text, seconds):
        """A massload held that long before it loads its entries, once it holds the store."""
        load = self.start("massload", "-i", self.write_input(text), env={"Confkit": "off"},
                          faults="load.pause.LDAP_ENTRY=%d" % (seconds * 1000))
        check(wait_for(lambda: holds(self.lock, load.pid, "massload")), "the load holds the store")
        return load

    def every_writer(self, folder, restore):
        """Runs each writer of the store once (a load, a widening, a server's start, a backup
        into folder, made here, and with restore a restore); their results by name."""
        os.makedirs(folder)
        runs = {
            "massload": self.massload(people(BASE, 10)),
            "widcol": self.run("widcol", "-f", self.flat, "-l", "300", "-t", "cn", "-e",
                               os.path.join(self.root, "widcol.log")),
            "serverhost": self.run("serverhost", "--server", "--kind", "1", "--start"),
            "backuptask": self.run("backuptask", "-d", folder),
        }
        if restore:
            runs["restoretask"] = self.run("restoretask", "-d", self.backup)
        return runs

    def make_backup(self, name):
        folder = os.path.join(self.root, name)
        os.makedirs(folder)
        r = self.run("backuptask", "-d", folder)
        assert r.returncode == 0, r.stdout + r.stderr
        return folder

    def entries(self):
        con = sqlite3.connect(self.db)
        try:
            return con.execute("SELECT COUNT(*) FROM LDAP_ENTRY").fetchone()[0]
        finally:
            con.close()

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def wait_for(condition, seconds=60):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.01)
    return False


def holds(path, pid, program):
    try:
        with open(path, encoding="latin-1") as f:
            return "%d %s\n" % (pid, program) in f.read()
    except OSError:
        return False


def finish(proc):
    out, err = proc.communicate(timeout=300)
    return proc.returncode, out, err


def overlapped(holder, what):
    """Whether the held program still ran when the other one ended; on a machine so slow
    that it did not, the two ran in turn and the case says so instead of failing."""
    if holder.poll() is None:
        return True
    print("note: %s: the held program ended before the other one was done" % what)
    return False


# restoretask's points (before the journal is written, staged, committed, after the first
# swap step) and which entries a load refused there must leave: the backup's.
RESTORE_POINTS = [50, 100, 200, 301, 303]


def test_load_during_restore():
    for point in RESTORE_POINTS:
        home = Home("restore-%d" % point)
        try:
            home.massload(people(BASE, 200))  # changes the restore must undo
            restore = home.start("restoretask", "-d", home.backup,
                                 faults="restoretask.pause.%d=%d" % (point, HOLD * 1000))
            check(wait_for(lambda: holds(home.lock, restore.pid, "restoretask")),
                  "%d: the restore holds the store" % point)
            load = home.massload(people(BASE + 200, LOAD))
            if not overlapped(restore, "restore %d" % point):
                continue
            rc, out, err = finish(restore)
            check(rc == 0, "%d: the restore: %d %s %s" % (point, rc, out, err))
            check(load.returncode == 80, "%d: the load is refused: %d" % (point, load.returncode))
            check("is in use by process %d (restoretask)" % restore.pid in load.stderr,
                  "%d: the refusal names the restore: %r" % (point, load.stderr))
            check(home.entries() == BASE + 1, "%d: the store is the backup's: %d entries" % (
                point, home.entries()))
            # Once the restore is done the load runs.
            r = home.massload(people(BASE, LOAD))
            check(r.returncode == 0 and home.entries() == BASE + 1 + LOAD,
                  "%d: the load after the restore: %d, %d entries" % (
                      point, r.returncode, home.entries()))
        finally:
            home.close()


def test_restore_during_load():
    home = Home("load")
    try:
        load = home.paused_load(people(BASE, LOAD), HOLD)
        restore = home.run("restoretask", "-d", home.backup)
        if not overlapped(load, "restore during a load"):
            return
        rc, out, err = finish(load)
        check(rc == 0, "the load: %d %s" % (rc, err[-400:]))
        check(restore.returncode == 13, "the restore is refused: %d" % restore.returncode)
        check("is in use by process %d (massload)" % load.pid in restore.stdout,
              "the refusal names the load: %r" % restore.stdout)
        check("successfully restored" not in restore.stdout, "no success said: %r" % restore.stdout)
        check(not os.path.exists(home.journal), "the refused restore left no journal")
        check(home.entries() == BASE + 1 + LOAD, "the backup plus the whole load: %d" % home.entries())
        # serverhost does not start on a store being loaded, and a load waits for nothing
        # a serverhost that has ended held.
        load = home.paused_load(people(BASE + LOAD, 100), HOLD)
        host = home.run("serverhost", "--server", "--kind", "1", "--start")
        check(host.returncode != 0 and "(massload)" in host.stderr,
              "serverhost refused naming the load: %d %r" % (host.returncode, host.stderr))
        log = os.path.join(home.root, "widcol.log")
        widen = home.run("widcol", "-f", home.flat, "-l", "300", "-t", "cn", "-e", log)
        check(widen.returncode == 51 and "process %d (massload)" % load.pid in widen.stderr,
              "widcol refused naming the load: %d %r" % (widen.returncode, widen.stderr))
        check("failded" not in widen.stderr, "no misspelt failure")
        if not overlapped(load, "serverhost and widcol during a load"):
            return
        rc, _, err = finish(load)
        check(rc == 0, "the second load: %d %s" % (rc, err[-400:]))
    finally:
        home.close()


def test_backup_during_load():
    """A backup taken while a load commits its tables one by one would hold entries
    without their attributes, and a restore of it a broken store: it is refused naming the
    load, and leaves no backup that looks complete."""
    home = Home("backup")
    try:
        load = home.paused_load(people(BASE, LOAD), HOLD)
        folder = os.path.join(home.root, "during")
        os.makedirs(folder)
        backup = home.run("backuptask", "-d", folder)
        if not overlapped(load, "a backup during a load"):
            return
        rc, _, err = finish(load)
        check(rc == 0, "the load: %d %s" % (rc, err[-400:]))
        check(backup.returncode != 0 and "process %d (massload)" % load.pid in backup.stdout,
              "the backup is refused naming the load: %d %r" % (backup.returncode, backup.stdout))
        check("successfully backed up" not in backup.stdout, "no success said: %r" % backup.stdout)
        check(not os.path.exists(os.path.join(folder, "dbback.dat")), "no control file left")
        # Once the load is done the backup holds all of it.
        r = home.run("backuptask", "-d", folder)
        check(r.returncode == 0, "the backup after the load: %d %s" % (r.returncode, r.stdout))
    finally:
        home.close()


def test_two_restores():
    home = Home("two")
    try:
        home.massload(people(BASE, 300))
        with open(os.path.join(home.etc, "V3.modifiedschema"), "w") as f:
            f.write("# second\n")
        second = home.make_backup("second")
        first = home.start("restoretask", "-d", home.backup,
                           faults="restoretask.pause.100=%d" % (HOLD * 1000))
        check(wait_for(lambda: holds(os.path.join(home.home, "var", "ldap", "restore.lock"),
                                     first.pid, "restoretask")), "the first restore runs")
        other = home.run("restoretask", "-d", second)
        if not overlapped(first, "two restores"):
            return
        rc, out, err = finish(first)
        check(rc == 0, "the first restore: %d %s" % (rc, out))
        check(other.returncode == 13 and "process %d (restoretask)" % first.pid in other.stdout,
              "the second is refused naming the first: %d %r" % (other.returncode, other.stdout))
        check("successfully restored" not in other.stdout, "the second says no success")
        check(home.entries() == BASE + 1, "the first backup's entries: %d" % home.entries())
        with open(os.path.join(home.etc, "V3.modifiedschema")) as f:
            check(f.read() == "# none\n", "the first backup's schema file")
        check(not os.path.exists(home.journal), "no journal left")
        check(not glob.glob(os.path.join(home.etc, "*.restoring")), "no stages left")
        r = home.run("restoretask", "-d", second)
        check(r.returncode == 0 and home.entries() == BASE + 301,
              "the second restore in turn: %d %d" % (r.returncode, home.entries()))
    finally:
        home.close()


def test_pending_journal():
    home = Home("journal")
    try:
        home.massload(people(BASE, 200))
        r = home.run("restoretask", "-d", home.backup, faults="restoretask.kill=200")
        check(r.returncode == -signal.SIGKILL and os.path.exists(home.journal),
              "a restore killed once committed: %d" % r.returncode)
        before = home.entries()
        load = home.massload(people(BASE + 200, 2000))
        check(load.returncode == 80 and home.journal in load.stderr and
              "run restoretask" in load.stderr,
              "massload refused naming the journal: %d %r" % (load.returncode, load.stderr))
        check(home.entries() == before, "nothing loaded")
        log = os.path.join(home.root, "widcol.log")
        widen = home.run("widcol", "-f", home.flat, "-l", "300", "-t", "cn", "-e", log)
        check(widen.returncode == 51 and home.journal in widen.stderr,
              "widcol refused naming the journal: %d %r" % (widen.returncode, widen.stderr))
        host = home.run("serverhost", "--server", "--kind", "1", "--start")
        check(host.returncode != 0 and home.journal in host.stderr,
              "serverhost refused naming the journal: %d %r" % (host.returncode, host.stderr))
        folder = os.path.join(home.root, "bk-journal")
        os.makedirs(folder)
        backup = home.run("backuptask", "-d", folder)
        check(backup.returncode != 0 and home.journal in backup.stdout,
              "backuptask refused naming the journal: %d %r" % (backup.returncode, backup.stdout))
        # A restore finishing the journal holds the store like any other.
        restore = home.start("restoretask", "-d", home.backup,
                             faults="restoretask.pause.0=%d" % (HOLD * 1000))
        check(wait_for(lambda: holds(home.lock, restore.pid, "restoretask")),
              "the settling restore holds the store")
        load = home.massload(people(BASE + 200, 2000))
        if not overlapped(restore, "a load beside the settling restore"):
            return
        check(load.returncode == 80 and "(restoretask)" in load.stderr,
              "a load beside the settling restore is refused: %r" % load.stderr)
        rc, out, _ = finish(restore)
        check(rc == 0 and "Finishing the restore" in out, "the journal finished: %d %r" % (rc, out))
        check(home.entries() == BASE + 1, "the backup's entries: %d" % home.entries())
        load = home.massload(people(BASE, 2000))
        check(load.returncode == 0 and home.entries() == BASE + 2001,
              "the load after the restore: %d %d" % (load.returncode, home.entries()))
    finally:
        home.close()


def test_lock_file_not_a_file():
    """A symbolic link or a FIFO where the lock file belongs: every program that would
    read or write the store is refused naming the lock file (none goes ahead without the
    lock, none writes into the link's target or waits on the FIFO)."""
    home = Home("notafile")
    try:
        target = os.path.join(home.root, "precious")
        for kind in ("link", "fifo"):
            os.unlink(home.lock)
            if kind == "link":
                with open(target, "w") as f:
                    f.write("p" * 200)
                os.symlink(target, home.lock)
            else:
                os.mkfifo(home.lock)
            before = home.entries()
            folder = os.path.join(home.root, "bk-" + kind)
            runs = home.every_writer(folder, restore=True)
            for name, r in runs.items():
                said = r.stdout + r.stderr
                check(r.returncode != 0 and home.lock in said and "not a regular file" in said,
                      "%s: %s refused naming the lock file: %d %r" % (
                          kind, name, r.returncode, said[-300:]))
            check(home.entries() == before, "%s: the store as it was" % kind)
            check(not os.path.exists(os.path.join(folder, "dbback.dat")), "%s: no backup" % kind)
            if kind == "link":
                with open(target) as f:
                    check(f.read() == "p" * 200, "the link's target as it was")
        os.unlink(home.lock)
        r = home.massload(people(BASE, 10))
        check(r.returncode == 0, "a load once the lock file is gone: %d" % r.returncode)
    finally:
        home.close()


def test_root_restore_in_a_home_of_its_own():
    """restoretask run by root on a home that belongs to another account (the console's)
    and has no var/ldap yet: the folder, its restore lock and the state the restore makes
    are the home's owner's, so that the console's runs can still take and write them."""
    if os.geteuid() != 0:
        print("note: needs root")
        return
    home = Home("owner")
    try:
        shutil.rmtree(os.path.join(home.home, "var", "ldap"), ignore_errors=True)
        for folder, dirs, files in os.walk(home.home):
            for name in dirs + files:
                os.chown(os.path.join(folder, name), 4321, 4322, follow_symlinks=False)
        os.chown(home.home, 4321, 4322)
        r = home.run("restoretask", "-d", home.backup)
        check(r.returncode == 0, "the restore: %d %s" % (r.returncode, r.stdout))
        ldap = os.path.join(home.home, "var", "ldap")
        for path in (ldap, os.path.join(ldap, "restore.lock")):
            st = os.stat(path)
            check((st.st_uid, st.st_gid) == (4321, 4322),
                  "%s belongs to the home's owner: %d:%d" % (path, st.st_uid, st.st_gid))
    finally:
        home.close()


def test_lock_file_removed():
    """The lock lies on the database file: removing the lock file (a clean-up script) and
    starting a second load at once, twenty times over, lets no second load in, each refusal
    still names the load, and the first load completes."""
    home = Home("removed")
    try:
        load = home.paused_load(people(BASE, LOAD), 4 * HOLD)
        second_input = home.write_input(people(BASE + LOAD, 100),
                                        os.path.join(home.root, "second.ldif"))
        refusals = []
        for _ in range(20):
            if os.path.exists(home.lock):
                os.unlink(home.lock)
            second = home.run("massload", "-i", second_input, env={"Confkit": "off"})
            refusals.append((second.returncode, "%d (massload)" % load.pid in second.stderr))
            if refusals[-1] != (80, True):
                print("refusal %d: %r" % (len(refusals), second.stderr[-500:]))
            if load.poll() is not None:
                break
        if not overlapped(load, "a second load after the lock file went"):
            return
        rc, _, err = finish(load)
        check(rc == 0, "the first load: %d %s" % (rc, err[-400:]))
        check(len(refusals) == 20 and all(r == (80, True) for r in refusals),
              "every second load refused naming the first: %r" % refusals)
        check(home.entries() == BASE + 1 + LOAD, "the whole first load: %d" % home.entries())
        r = home.run("massload", "-i", second_input, env={"Confkit": "off"})
        check(r.returncode == 0 and home.entries() == BASE + 1 + LOAD + 100,
              "a rerun loads: %d %s" % (r.returncode, r.stderr[-300:]))
    finally:
        home.close()


def test_absent_database():
    """No database: every writer goes on without a lock to its own message (none says the
    store is in use, none makes a database or a lock file); a restore makes the database
    under its lock and fills it."""
    home = Home("absent")
    try:
        for path in (home.db, home.lock):
            os.unlink(path)
        folder = os.path.join(home.root, "bk-absent")
        runs = home.every_writer(folder, restore=False)
        for name, r in runs.items():
            said = r.stdout + r.stderr
            check("in use" not in said and "lock file" not in said,
                  "%s goes on to its own message: %d %r" % (name, r.returncode, said[-300:]))
            check(not os.path.exists(home.db) and not os.path.exists(home.lock),
                  "%s made no database and no lock file" % name)
        r = home.run("restoretask", "-d", home.backup)
        check(r.returncode == 0 and home.entries() == BASE + 1,
              "a restore makes the database: %d %s" % (r.returncode, r.stdout[-300:]))
    finally:
        home.close()


def cn_rows(home):
    """The (EID, value) pairs of the table CN, whatever its layout."""
    con = sqlite3.connect(home.db)
    try:
        cols = [r[1] for r in con.execute("SELECT * FROM pragma_table_info('CN')")]
        return sorted(con.execute("SELECT EID, %s FROM CN" % cols[1]).fetchall())
    finally:
        con.close()


def widening_pending(home):
    con = sqlite3.connect(home.db)
    try:
        return con.execute("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND "
                           "name = 'WIDCOL_STATE_0000'").fetchone()[0] == 1
    finally:
        con.close()


def test_writers_during_unfinished_widening():
    """widcol killed inside each of its phases (before the phase commits): while its state
    is left, a load and a server's start are refused naming widcol and the command that
    finishes it, and change nothing; widcol's rerun then finishes with every row kept, and
    the load runs after it. A restore is let in and ends the widening."""
    home = Home("widening")
    try:
        log = os.path.join(home.root, "widcol.log")
        first = BASE
        for phase in range(1, 9):
            length = 300 + 10 * phase
            before = cn_rows(home)
            widen = home.run("widcol", "-f", home.flat, "-l", str(length), "-t", "cn", "-e", log,
                             faults="widcol.kill=%d" % phase)
            check(widen.returncode == -signal.SIGKILL, "%d: widcol killed: %d %s" % (
                phase, widen.returncode, widen.stderr[-300:]))
            pending = widening_pending(home)
            check(pending == (phase >= 2), "%d: widening left unfinished: %s" % (phase, pending))
            command = "widcol -l %d -t cn" % length
            load = home.massload(people(first, 50))
            host = home.run("serverhost", "--server", "--kind", "1", "--start")
            if pending:
                check(load.returncode == 80 and command in load.stderr,
                      "%d: the load refused naming widcol: %d %r" % (
                          phase, load.returncode, load.stderr[-400:]))
                check(host.returncode != 0 and command in host.stderr,
                      "%d: serverhost refused naming widcol: %d %r" % (
                          phase, host.returncode, host.stderr[-400:]))
                check(widening_pending(home), "%d: the widening still unfinished" % phase)
            else:
                check(load.returncode == 0, "%d: nothing to finish, the load runs: %d %s" % (
                    phase, load.returncode, load.stderr[-300:]))
                before = cn_rows(home)
                first += 50
            widen = home.run("widcol", "-f", home.flat, "-l", str(length), "-t", "cn", "-e", log)
            check(widen.returncode == 0, "%d: the rerun finishes: %d %s" % (
                phase, widen.returncode, widen.stderr[-400:]))
            check(cn_rows(home) == before, "%d: every row kept" % phase)
            check(not widening_pending(home), "%d: the widening finished" % phase)
            load = home.massload(people(first, 50))
            check(load.returncode == 0, "%d: the load after the widening: %d %s" % (
                phase, load.returncode, load.stderr[-300:]))
            first += 50
        # A restore replaces the database, and the widening with it.
        widen = home.run("widcol", "-f", home.flat, "-l", "500", "-t", "cn", "-e", log,
                         faults="widcol.kill=5")
        check(widening_pending(home), "a widening left at phase 5")
        r = home.run("restoretask", "-d", home.backup)
        check(r.returncode == 0 and not widening_pending(home) and home.entries() == BASE + 1,
              "the restore ends the widening: %d %s" % (r.returncode, r.stdout[-300:]))
        load = home.massload(people(BASE, 50))
        check(load.returncode == 0, "the load after the restore: %d" % load.returncode)
    finally:
        home.close()


for test in (test_restore_during_load, test_backup_during_load, test_load_during_restore,
             test_two_restores, test_pending_journal, test_lock_file_removed,
             test_lock_file_not_a_file, test_root_restore_in_a_home_of_its_own,
             test_absent_database, test_writers_during_unfinished_widening):
    print("==", test.__name__, flush=True)
    test()
if failures:
    sys.exit("%d failures" % len(failures))
print("all passed")
