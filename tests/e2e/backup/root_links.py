#!/usr/bin/env python3
"""backuptask and restoretask run by root, as the README has administrators run them, on a
home and a backup folder that belong to another user (here nobody, as an installed home
belongs to the web server's user). That user plants links under every name the tasks write
there: a link to a file of root's, and a link to where a new file would appear outside.
Root never writes through them: the files outside stay as they were and nothing appears
there, and what the tasks make belongs to the folder's owner."""
import datetime
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile

BIN = sys.argv[1]
CONFIG = sys.argv[2]
SCHEMA_FILES = ["V3.system.at", "V3.system.oc", "V3.zorvex.at", "V3.zorvex.oc",
                "V3.ldapsyntaxes", "V3.matchingrules", "V3.modifiedschema"]
DATABASES = ["ldapquarn", "ldapclog"]
OWNER = 65534  # nobody
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what, flush=True)


def chown_tree(path):
    for top, folders, files in os.walk(path):
        for name in [top] + [os.path.join(top, n) for n in folders + files]:
            os.lchown(name, OWNER, OWNER)


class Home:
    """A home and a backup folder of nobody's, and a folder of root's outside with one
    file in it."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="lda-rootlinks-")
        os.chmod(self.root, 0o755)
        self.home = os.path.join(self.root, "home")
        self.etc = os.path.join(self.home, "etc")
        self.backup = os.path.join(self.root, "backup")
        self.outside = os.path.join(self.root, "outside")
        os.makedirs(self.etc)
        os.makedirs(self.backup)
        os.makedirs(self.outside, 0o700)
        self.victim = os.path.join(self.outside, "victim")
        with open(self.victim, "w") as f:
            f.write("root's own\n")
        os.chmod(self.victim, 0o600)
        shutil.copy(os.path.join(CONFIG), os.path.join(self.etc, "slapd32.conf"))
        for name in SCHEMA_FILES:
            with open(os.path.join(self.etc, name), "w") as f:
                f.write("attributetypes=( 1.2.3 NAME '%s' )\n" % name)
        self.env = dict(os.environ, LDAPHOME=self.home,
                        LDAPREGISTRY=os.path.join(self.root, "registry"),
                        QUARNINSTANCE="ldapquarn")
        self.env.pop("QUARN_FAULTS", None)
        for db in DATABASES:
            subprocess.run([os.path.join(BIN, "quarn"), "create", "database", db], env=self.env,
                           check=True, capture_output=True)
            with sqlite3.connect(self.db(db)) as c:
                c.execute("CREATE TABLE LDAP_ENTRY (EID INTEGER PRIMARY KEY, DN TEXT)")
                c.executemany("INSERT INTO LDAP_ENTRY VALUES (?, ?)",
                              [(i, "cn=e%d,o=%s" % (i, db)) for i in range(50)])
        chown_tree(self.home)
        chown_tree(self.backup)

    def db(self, name):
        return os.path.join(self.home, "var", "quarn", "LDAPQUARN", name + ".db")

    def run(self, program):
        return subprocess.run([os.path.join(BIN, program), "-d", self.backup], env=self.env,
                              capture_output=True, text=True)

    def plant(self, folder, names, kind):
        """Links under names in folder, owned by the folder's owner: to the file of root's,
        or to a new name outside."""
        for name in names:
            path = os.path.join(folder, name)
            if os.path.lexists(path):
                os.remove(path)
            target = self.victim if kind == "root's file" else os.path.join(
                self.outside, "made-" + name.lstrip("."))
            os.symlink(target, path)
            os.lchown(path, OWNER, OWNER)

    def outside_untouched(self, what):
        with open(self.victim) as f:
            check(f.read() == "root's own\n", what + ": root's file keeps its content")
        st = os.stat(self.victim)
        check((st.st_uid, st.st_mode & 0o7777) == (0, 0o600),
              what + ": root's file keeps its owner and mode")
        check(os.listdir(self.outside) == ["victim"],
              what + ": nothing made outside: %r" % os.listdir(self.outside))

    def owned_by_owner(self, folder, names, what):
        for name in names:
            path = os.path.join(folder, name)
            if os.path.lexists(path):
                st = os.lstat(path)
                check(st.st_uid == OWNER, "%s: %s is the folder owner's (uid %d)"
                      % (what, path, st.st_uid))

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


def image_partials():
    """The names the store gives the partial images of the next seconds' backups."""
    now = datetime.datetime.now(datetime.timezone.utc)
    stamps = [(now + datetime.timedelta(seconds=s)).strftime("%Y%m%d%H%M%S") for s in range(30)]
    return [".%s.%s.qbk.partial" % (db.upper(), stamp) for db in DATABASES for stamp in stamps]


# Every name backuptask writes in the backup folder; then every name restoretask writes in
# the home's etc folder; then the store file restoretask writes into.
BACKUP_NAMES = ["slapd32.conf.new", "dbback.dat.new", "dbback.dat.run", "dbback.srv.new"] + \
    ["schemafile%d.bak.new" % i for i in range(len(SCHEMA_FILES))]
RESTORE_NAMES = ["slapd32.conf.restoring", "slapd32.conf.restore", "slapd32.conf.restore.lock"] + \
    [name + ".restoring" for name in SCHEMA_FILES]

for kind in ("root's file", "a new file outside"):
    home = Home()
    try:
        what = "backup over links to " + kind
        home.plant(home.backup, BACKUP_NAMES + image_partials(), kind)
        r = home.run("backuptask")
        check(r.returncode == 0, "%s: exit %d %s" % (what, r.returncode, r.stdout + r.stderr))
        home.outside_untouched(what)
        made = sorted(n for n in os.listdir(home.backup) if not os.path.islink(
            os.path.join(home.backup, n)))
        check("dbback.dat" in made and "slapd32.conf" in made, what + ": complete: %r" % made)
        home.owned_by_owner(home.backup, made, what)

        what = "restore over links to " + kind
        home.plant(home.etc, RESTORE_NAMES, kind)
        r = home.run("restoretask")
        check(r.returncode == 0, "%s: exit %d %s" % (what, r.returncode, r.stdout + r.stderr))
        home.outside_untouched(what)
        home.owned_by_owner(home.etc, os.listdir(home.etc), what)

        # A lock file planted as a link is refused, never followed or replaced: another
        # holder may hold the file that was there.
        what = "the configuration's lock a link to " + kind
        home.plant(home.etc, ["slapd32.conf.lock"], kind)
        r = home.run("restoretask")
        check(r.returncode != 0 and home.etc + "/slapd32.conf.lock" in r.stdout,
              what + ": refused naming the lock file: " + r.stdout[-300:])
        home.outside_untouched(what)
        os.remove(os.path.join(home.etc, "slapd32.conf.lock"))

        what = "the backup folder's lock a link to " + kind
        home.plant(home.backup, ["dbback.dat.lock"], kind)
        r = home.run("backuptask")
        home.outside_untouched(what)

        what = "a store file a link to " + kind
        home.plant(os.path.dirname(home.db("ldapclog")), ["ldapclog.db"], kind)
        home.plant(home.backup, [], kind)
        os.remove(os.path.join(home.backup, "dbback.dat.lock"))
        r = home.run("restoretask")
        check(r.returncode != 0, what + ": the restore is refused")
        home.outside_untouched(what)
    finally:
        home.cleanup()

if failures:
    print("%d check(s) failed" % len(failures))
    sys.exit(1)
print("all passed")
