#!/usr/bin/env python3
"""backuptask and restoretask as the task runner starts them: each case in a home of its
own (a copy of the shipped configuration, its schema files, two store databases filled
with sqlite3), the programs as processes, their output lines, exit codes and every byte
they leave behind checked."""
import hashlib
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from store_lock import hold_store_lock  # noqa: E402

BIN = sys.argv[1]
CONFIG = sys.argv[2]
SCHEMA_FILES = ["V3.system.at", "V3.system.oc", "V3.zorvex.at", "V3.zorvex.oc",
                "V3.ldapsyntaxes", "V3.matchingrules", "V3.modifiedschema"]
DATABASES = ["ldapquarn", "ldapclog"]
DIRECTORY_DN = "cn=Directory, cn=RDBM Backends, cn=Zorvex Lumeris, cn=Schemas, cn=Configuration"
CHANGELOG_DN = "cn=Change Log, cn=RDBM Backends, cn=Zorvex Lumeris, cn=Schemas, cn=Configuration"
SETTINGS = ["zorvex-slapdDbInstance", "zorvex-slapdDbUserID", "zorvex-slapdDbUserPW",
            "zorvex-slapdDbLocation"]
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


class Home:
    """A temporary installation home with the configuration, schema files, databases and
    an empty backup directory."""

    def __init__(self, rows=200):
        self.root = tempfile.mkdtemp(prefix="lda-backup-")
        self.home = os.path.join(self.root, "home")
        self.etc = os.path.join(self.home, "etc")
        self.backup = os.path.join(self.root, "backup")
        os.makedirs(self.etc)
        os.makedirs(self.backup)
        shutil.copy(CONFIG, self.config)
        for name in SCHEMA_FILES:
            with open(os.path.join(self.etc, name), "wb") as f:
                f.write(("# %s\r\nattributetypes=( 1.2.3 NAME '%s' )\n" % (name, name)).encode())
        self.env = dict(os.environ, LDAPHOME=self.home,
                        LDAPREGISTRY=os.path.join(self.root, "registry"),
                        QUARNINSTANCE="ldapquarn")
        self.env.pop("QUARN_FAULTS", None)
        self.env.pop("LDA_PROGRESS_SECONDS", None)
        for db in DATABASES:
            subprocess.run([os.path.join(BIN, "quarn"), "create", "database", db], env=self.env,
                           check=True, capture_output=True)
            with sqlite3.connect(self.db(db)) as c:
                c.execute("CREATE TABLE LDAP_ENTRY (EID INTEGER PRIMARY KEY, DN TEXT, DATA BLOB)")
                c.execute("CREATE TABLE EXTRA (X)")
                c.executemany("INSERT INTO LDAP_ENTRY VALUES (?, ?, ?)",
                              [(i, "cn=e%d,o=%s" % (i, db), os.urandom(64)) for i in range(rows)])

    config = property(lambda self: os.path.join(self.etc, "slapd32.conf"))
    journal = property(lambda self: os.path.join(self.home, "var", "ldap", "restore.journal"))
    store = property(lambda self: os.path.join(self.home, "var", "quarn", "LDAPQUARN"))

    def db(self, name):
        return os.path.join(self.store, name + ".db")

    def run(self, program, *args, faults=None, env=None):
        e = dict(self.env, **(env or {}))
        if faults:
            e["QUARN_FAULTS"] = faults
        return subprocess.run([os.path.join(BIN, program), *args], env=e,
                              capture_output=True, text=True)

    def backup_task(self, *extra, **kw):
        return self.run("backuptask", "-d", self.backup, *extra, **kw)

    def restore_task(self, *extra, **kw):
        return self.run("restoretask", "-d", self.backup, *extra, **kw)

    def dump(self, name):
        with sqlite3.connect(self.db(name)) as c:
            return "\n".join(c.iterdump())

    def state(self):
        """Every byte of the store, the schema files and the configuration."""
        digest = {}
        for directory in (self.store, self.etc):
            for name in sorted(os.listdir(directory)):
                path = os.path.join(directory, name)
                # A journal that is no longer hot is left behind by SQLite itself.
                if name.endswith((".lock", "-journal")) or not os.path.isfile(path):
                    continue
                with open(path, "rb") as f:
                    digest[path] = hashlib.sha256(f.read()).hexdigest()
        return digest

    def contents(self):
        """What the store, the schema files and the configuration hold: each database's
        rows, each file's bytes (a restored database's file differs in its header)."""
        digest = {name: self.dump(name) for name in DATABASES}
        for directory in (self.store, self.etc):
            for name in sorted(os.listdir(directory)):
                path = os.path.join(directory, name)
                if name.endswith((".lock", "-journal")) or not os.path.isfile(path):
                    continue
                digest[path] = "database" if name.endswith(".db") else read(path)
        return digest

    def change_everything(self):
        """Rows changed and gone, a table dropped, a schema file and the configuration
        edited."""
        with sqlite3.connect(self.db("ldapquarn")) as c:
            c.execute("UPDATE LDAP_ENTRY SET DN = 'changed' WHERE EID < 10")
            c.execute("DELETE FROM LDAP_ENTRY WHERE EID > 100")
            c.execute("DROP TABLE IF EXISTS EXTRA")
        with sqlite3.connect(self.db("ldapclog")) as c:
            c.execute("DELETE FROM LDAP_ENTRY")
        with open(os.path.join(self.etc, "V3.zorvex.oc"), "ab") as f:
            f.write(b"objectclasses=( 9.9 NAME 'late' )\n")
        text = read(self.config)
        text = text.replace("zorvex-slapdPort: 389", "zorvex-slapdPort: 1389")
        text = text.replace("zorvex-slapdSuffix: o=example\n", "zorvex-slapdSuffix: o=other\n")
        write(self.config, text)

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


def read(path):
    with open(path, encoding="utf-8", newline="") as f:
        return f.read()


def write(path, text):
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(text)


def set_entry_values(path, dn, values):
    """Replaces attribute lines of one entry of an LDIF file."""
    blocks = read(path).split("\n\n")
    for i, block in enumerate(blocks):
        if block.lstrip("\n").startswith("dn: " + dn + "\n"):
            for name, value in values.items():
                block = re.sub(r"(?m)^%s: .*$" % re.escape(name), "%s: %s" % (name, value), block)
            blocks[i] = block
    write(path, "\n\n".join(blocks))


def entries(text):
    """The configuration as unfolded lines, settings left out, and the settings of each
    back-end entry."""
    text = text.replace("\n ", "")
    plain, settings = [], {}
    dn = None
    for line in text.split("\n"):
        if line.startswith("dn: "):
            dn = line[4:]
        name = line.split(":", 1)[0]
        if name in SETTINGS:
            settings.setdefault(dn, {})[name] = line.split(": ", 1)[1]
        else:
            plain.append(line)
    return plain, settings


def expected_control(home, stamps_sizes):
    lines = ["#Zorvex LDAP Version 3.2 Backup and Restore File#",
             "#Directory path: %s#" % home.backup,
             "#Database's name and timestamp stored as pairs#",
             "#Files backuped to and copied from stored as pairs#",
             "#Do not edit the words 'database' or 'file' or 'optional'#",
             "#All lines must end with newline right after the last charactor#", ""]
    for db, (stamp, size) in zip(DATABASES, stamps_sizes):
        lines += ["database", db, stamp, str(size), ""]
    for n, name in enumerate(SCHEMA_FILES):
        lines += ["file", "%s/schemafile%d.bak" % (home.backup, n), os.path.join(home.etc, name), ""]
    lines += ["optional", home.backup + "/slapd32.conf", home.config, ""]
    # Size and SHA-256 of every file of the backup, images first.
    names = ["%s.%s.qbk" % (db.upper(), stamp) for db, (stamp, _) in zip(DATABASES, stamps_sizes)]
    names += ["schemafile%d.bak" % n for n in range(len(SCHEMA_FILES))] + ["slapd32.conf"]
    for name in names:
        with open(os.path.join(home.backup, name), "rb") as f:
            data = f.read()
        lines.append("#Checksum: %d %s %s#" % (len(data), hashlib.sha256(data).hexdigest(), name))
    lines.append("#Backup complete#")
    return "\n".join(lines) + "\n"


BACKUP_LINES = ["Backing up database ldapquarn.", "Database ldapquarn successfully backed up.",
                "Backing up database ldapclog.", "Database ldapclog successfully backed up.",
                "Backing up schema files.", "Schema files successfully backed up.",
                "Backing up configuration file.", "Configuration file successfully backed up."]
RESTORE_LINES = ["Restoring database ldapquarn.", "Database ldapquarn successfully restored.",
                 "Restoring database ldapclog.", "Database ldapclog successfully restored.",
                 "Restoring schema files.", "Schema files successfully restored.",
                 "Restoring configuration file.", "Configuration file successfully restored."]


def test_round_trip():
    home = Home()
    try:
        out = os.path.join(home.root, "backup.out")
        before = {db: home.dump(db) for db in DATABASES}
        schema_before = {n: read(os.path.join(home.etc, n)) for n in SCHEMA_FILES}
        config_before = read(home.config)
        os.chmod(os.path.join(home.etc, "V3.system.oc"), 0o640)
        r = home.backup_task("-w", out)
        check(r.returncode == 0 and r.stdout == "", "backup exit %d %s" % (r.returncode, r.stderr))
        check(os.stat(os.path.join(home.backup, "schemafile1.bak")).st_mode & 0o777 == 0o640,
              "a schema copy keeps its source's mode")
        check(read(out).splitlines() == BACKUP_LINES, "backup lines: %r" % read(out))
        images = sorted(n for n in os.listdir(home.backup) if n.endswith(".qbk"))
        stamps = {}
        for name in images:
            db, stamp, _ = name.split(".")
            stamps[db.lower()] = (stamp, os.path.getsize(os.path.join(home.backup, name)))
        check(read(os.path.join(home.backup, "dbback.dat")) ==
              expected_control(home, [stamps[db] for db in DATABASES]), "control file content")
        check(os.stat(os.path.join(home.backup, "slapd32.conf")).st_mode & 0o777 == 0o600,
              "configuration copy is private")
        check(not [n for n in os.listdir(home.backup) if n.endswith(".new")], "no pending files")

        home.change_everything()
        set_entry_values(home.config, DIRECTORY_DN, {
            "zorvex-slapdDbUserID": "diruser", "zorvex-slapdDbUserPW": "dirsecret",
            "zorvex-slapdDbLocation": "/var/ldap/dirdb"})
        set_entry_values(home.config, CHANGELOG_DN, {
            "zorvex-slapdDbUserID": "cloguser", "zorvex-slapdDbUserPW": "clogsecret"})
        changed_config = read(home.config)

        r = home.restore_task("-n")
        check(r.returncode == 0, "restore -n exit %d" % r.returncode)
        check(r.stdout.splitlines() == RESTORE_LINES[:6], "restore -n lines %r" % r.stdout)
        check(read(home.config) == changed_config, "-n leaves the configuration alone")

        out = os.path.join(home.root, "restore.out")
        r = home.restore_task("-w", out)
        check(r.returncode == 0 and r.stdout == "", "restore exit %d" % r.returncode)
        check(read(out).splitlines() == RESTORE_LINES, "restore lines %r" % read(out))
        for db in DATABASES:
            check(home.dump(db) == before[db], "database %s restored" % db)
        for n in SCHEMA_FILES:
            check(read(os.path.join(home.etc, n)) == schema_before[n], "schema %s restored" % n)
        plain_after, settings_after = entries(read(home.config))
        plain_before, settings_before = entries(config_before)
        check(plain_after == plain_before, "configuration restored but for the settings")
        d, c = settings_after[DIRECTORY_DN], settings_after[CHANGELOG_DN]
        check(d["zorvex-slapdDbUserID"] == "diruser" and c["zorvex-slapdDbUserID"] == "cloguser",
              "each entry keeps its own user: %r %r" % (d, c))
        check(d["zorvex-slapdDbLocation"] == "/var/ldap/dirdb" and
              c["zorvex-slapdDbLocation"] == settings_before[CHANGELOG_DN]["zorvex-slapdDbLocation"],
              "each entry keeps its own location")
        check(d["zorvex-slapdDbUserPW"].startswith(">") and
              d["zorvex-slapdDbUserPW"] != c["zorvex-slapdDbUserPW"] and
              "dirsecret" not in read(home.config), "passwords written back encoded, each its own: %r %r" % (d, c))

        # Blank and comment lines change nothing; without database records only files.
        control = os.path.join(home.backup, "dbback.dat")
        text = read(control)
        write(control, "\n# a note\n" + text.replace("\n\n", "\n\n#x\n\n"))
        home.change_everything()
        r = home.restore_task()
        check(r.returncode == 0 and r.stdout.splitlines() == RESTORE_LINES,
              "comments and blank lines skipped: %d %r" % (r.returncode, r.stdout))
        check(home.dump("ldapquarn") == before["ldapquarn"], "restored again")
        write(control, re.sub(r"database\n[^\n]*\n[^\n]*\n[^\n]*\n\n", "", text))
        home.change_everything()
        changed = home.dump("ldapquarn")
        r = home.restore_task()
        check(r.returncode == 0 and r.stdout.splitlines() == RESTORE_LINES[4:],
              "files only: %d %r" % (r.returncode, r.stdout))
        check(home.dump("ldapquarn") == changed, "no database record, no database restored")
    finally:
        home.cleanup()


KILL_POINTS = ["backuptask.kill=101", "backuptask.kill=102", "backuptask.kill=201",
               "backuptask.kill=208", "backuptask.kill=300", "quarn_backup.kill=1",
               "backuptask.kill=301"]


# restoretask's kill points, and whether the next run finishes (True) or undoes the run.
RESTORE_KILLS = [("restoretask.kill=100", False), ("quarn_restore.kill=1200", True),
                 ("restoretask.kill=200", True), ("restoretask.kill=301", True),
                 ("restoretask.kill=303", True), ("restoretask.kill=309", True)]


def test_leftovers():
    """Backups killed at any point, then a complete one: the folder holds that backup and
    the user's own files, nothing else."""
    home = Home(rows=3000)
    try:
        mine = os.path.join(home.backup, "notes.txt")
        write(mine, "kept\n")
        check(home.backup_task().returncode == 0, "first backup")
        first = {n for n in os.listdir(home.backup) if n.endswith(".qbk")}  # a finished run's
        # What a killed export of an earlier version left.
        write(os.path.join(home.backup, ".suffixes.ldif.new.export-Ab12Cd"), "dn: o=x\n")
        for fault in ("quarn_backup.kill=1", "backuptask.kill=101", "backuptask.kill=102",
                      "backuptask.kill=203", "backuptask.kill=300"):
            import time
            time.sleep(1.1)  # a new image timestamp
            r = home.backup_task(faults=fault)
            check(r.returncode == -signal.SIGKILL, "%s: killed (%d)" % (fault, r.returncode))
        check(home.backup_task().returncode == 0, "complete backup")
        names = set(os.listdir(home.backup))
        control = read(os.path.join(home.backup, "dbback.dat"))
        images = {"%s.%s.qbk" % (db.upper(), stamp)
                  for db, stamp in re.findall(r"database\n([^\n]*)\n([^\n]*)\n", control)}
        expected = ({"dbback.dat", "dbback.dat.lock", "slapd32.conf", "notes.txt"} | images | first |
                    {"schemafile%d.bak" % n for n in range(len(SCHEMA_FILES))})
        check(names == expected, "only the last backup and the user's file: extra %r, missing %r" % (
            sorted(names - expected), sorted(expected - names)))
    finally:
        home.cleanup()


def test_kills():
    for fault in KILL_POINTS:
        home = Home(rows=3000)
        try:
            check(home.backup_task().returncode == 0, fault + ": first backup")
            first = {db: home.dump(db) for db in DATABASES}
            first_schema = read(os.path.join(home.etc, "V3.zorvex.oc"))
            home.change_everything()
            second = {db: home.dump(db) for db in DATABASES}
            second_schema = read(os.path.join(home.etc, "V3.zorvex.oc"))
            import time
            time.sleep(1.1)  # a new image timestamp
            r = home.backup_task(faults=fault)
            check(r.returncode == -signal.SIGKILL, "%s: killed (%d)" % (fault, r.returncode))
            home.change_everything()
            with sqlite3.connect(home.db("ldapquarn")) as c:
                c.execute("INSERT INTO LDAP_ENTRY VALUES (99999, 'late', NULL)")
            r = home.restore_task("-n")
            check(r.returncode == 0, "%s: restore exit %d %s" % (fault, r.returncode, r.stdout))
            want, schema = (second, second_schema) if fault.endswith("=301") else (first, first_schema)
            check(all(home.dump(db) == want[db] for db in DATABASES), fault + ": databases")
            check(read(os.path.join(home.etc, "V3.zorvex.oc")) == schema, fault + ": schema")
            check(not [n for n in os.listdir(home.backup) if n.endswith(".new")],
                  fault + ": pending files gone")
        finally:
            home.cleanup()
    # A restore killed anywhere: the next run (here one whose own backup is missing, so
    # that it does nothing else) rolls it back or finishes it; never a mix.
    for fault, finished in RESTORE_KILLS:
        home = Home(rows=60000 if fault.startswith("quarn_restore") else 200)
        try:
            check(home.backup_task().returncode == 0, fault + ": backup")
            home.change_everything()
            check(home.restore_task().returncode == 0, fault + ": a restore to compare with")
            backed_up = home.contents()
            home.change_everything()
            old = home.contents()
            r = home.restore_task(faults=fault)
            check(r.returncode == -signal.SIGKILL, "%s: restore killed (%d)" % (fault, r.returncode))
            check(os.path.exists(home.journal), fault + ": the journal stays")
            empty = os.path.join(home.root, "empty")
            os.makedirs(empty, exist_ok=True)
            r = home.run("restoretask", "-d", empty)
            check(r.returncode == 13 and "dbback.dat returned errno 2" in r.stdout,
                  "%s: the next run settles, then finds no backup: %d %r" % (fault, r.returncode, r.stdout))
            after = home.contents()
            want = backed_up if finished else old
            check(after == want, "%s: %s: %r" % (fault, "finished" if finished else "rolled back", sorted(
                k for k in set(want) | set(after) if want.get(k) != after.get(k))))
            check(not os.path.exists(home.journal), fault + ": the journal is gone")
        finally:
            home.cleanup()


def refusal(home, edit, code, what):
    control = os.path.join(home.backup, "dbback.dat")
    original = read(control)
    edit(home, control, original)
    state = home.state()
    r = home.restore_task()
    check(r.returncode == code, "%s: exit %d, expected %d (%r)" % (what, r.returncode, code, r.stdout))
    check(len(r.stdout.splitlines()) == 1, "%s: one line %r" % (what, r.stdout))
    check(home.state() == state, "%s: nothing changed" % what)
    write(control, original)


def test_refusals():
    home = Home()
    try:
        check(home.backup_task().returncode == 0, "backup before the refusals")
        home.change_everything()
        image = sorted(n for n in os.listdir(home.backup) if n.startswith("LDAPCLOG"))[0]
        image = os.path.join(home.backup, image)
        outside = os.path.join(home.root, "outside")
        write(outside, "x\n")

        def edit(fn):
            return lambda h, control, text: write(control, fn(text))

        refusal(home, edit(lambda t: t.replace("#Backup complete#\n", "")), 13, "no marker")
        size = os.path.getsize(image)
        refusal(home, edit(lambda t: t.replace("\n%d\n" % size, "\n%d\n" % (size + 1), 1)), 13,
                "wrong size")
        refusal(home, edit(lambda t: t.replace("schemafile3.bak", "schemafile9.bak")), 14,
                "missing copy")
        refusal(home, edit(lambda t: t.replace(home.backup + "/schemafile2.bak", outside)), 14,
                "copy outside the backup")
        refusal(home, edit(lambda t: t.replace(home.backup + "/slapd32.conf", outside)), 16,
                "configuration copy outside the backup")
        refusal(home, edit(lambda t: t.replace(os.path.join(home.etc, "V3.system.oc"),
                                               os.path.join(home.root, "elsewhere"))), 15,
                "schema target outside")
        refusal(home, edit(lambda t: t.replace("#Backup complete#", "#" + "x" * 5000 + "#\n#Backup complete#")),
                13, "over-long line")
        saved = image + ".away"
        os.rename(image, saved)
        refusal(home, lambda h, c, t: None, 13, "missing image")
        os.rename(saved, image)
        refusal(home, edit(lambda t: re.sub(r"#Checksum: [^\n]* schemafile4.bak#\n", "", t)), 14,
                "a file without its checksum")

        # Files damaged after the backup: each is refused before anything changes.
        def damaged(path, change):
            def edit_file(h, control, text):
                with open(path, "rb") as f:
                    data = f.read()
                with open(path, "wb") as f:
                    f.write(change(data))
                damaged.restore = lambda: open(path, "wb").write(data)
            return edit_file

        flip = lambda data: data[:len(data) // 2] + bytes([data[len(data) // 2] ^ 1]) + data[len(data) // 2 + 1:]
        for path, change, code, what in (
                (image, flip, 13, "image garbled, size kept"),
                (os.path.join(home.backup, "schemafile3.bak"), lambda d: d[:-5], 14, "schema copy cut short"),
                (os.path.join(home.backup, "slapd32.conf"), flip, 16, "configuration copy garbled")):
            refusal(home, damaged(path, change), code, what)
            damaged.restore()

        # A backup of the older form (no checksums) restores, and says what it checked.
        control = os.path.join(home.backup, "dbback.dat")
        text = read(control)
        write(control, re.sub(r"#Checksum: [^\n]*\n", "", text))
        r = home.restore_task()
        check(r.returncode == 0 and r.stdout.startswith("The backup in %s records no checksums" % home.backup),
              "older form: %d %r" % (r.returncode, r.stdout))
        write(control, text)
        r = home.restore_task()
        check(r.returncode == 0, "the untouched backup still restores (%d)" % r.returncode)
        # A moved backup directory restores from where it is now.
        moved = os.path.join(home.root, "moved")
        shutil.copytree(home.backup, moved)
        shutil.rmtree(home.backup)
        home.change_everything()
        r = home.run("restoretask", "-d", moved)
        check(r.returncode == 0, "moved backup restores (%d %r)" % (r.returncode, r.stdout))
    finally:
        home.cleanup()


def test_codes():
    home = Home()
    try:
        r = home.backup_task(faults="quarn_backup=-1035*4")
        check(r.returncode == 0, "in use four times: %d" % r.returncode)
        control = read(os.path.join(home.backup, "dbback.dat"))
        r = home.backup_task(faults="quarn_backup=-1035*5")
        check(r.returncode == 17 and r.stdout.startswith(
            "Backing up database ldapquarn.\nError -1035 backing up database ldapquarn.\n"),
            "in use five times: %d %r" % (r.returncode, r.stdout))
        check(read(os.path.join(home.backup, "dbback.dat")) == control, "old control file kept")
        r = home.backup_task(faults="quarn_backup=2059")
        check(r.returncode == 17 and "Error 2059 backing up" in r.stdout, "device full")
        r = home.backup_task(faults="quarn_backup=1234")
        lines = r.stdout.splitlines()
        check(r.returncode == 0 and lines[1].endswith("quarn_backup: code 1234 (injected)") and
              lines[2] == "Database ldapquarn successfully backed up.", "warning: %r" % lines)
        for fault in ("quarn_start_manager=-1026", "quarn_attach=-1097",
                      "quarn_force_applications_all=-1046"):
            check(home.backup_task(faults=fault).returncode == 0, fault + " accepted")
            check(home.restore_task("-n", faults=fault).returncode == 0, fault + " accepted (restore)")
        for fault, backup_code, restore_code in (("quarn_start_manager=-1", 16, 16),
                                                 ("quarn_attach=-1", 16, 13),
                                                 ("quarn_force_applications_all=-1", 16, 13)):
            call = fault.split("=")[0]
            r = home.backup_task(faults=fault)
            check(r.returncode == backup_code and "%s returned sqlcode -1" % call in r.stdout and
                  "(injected)" in r.stdout, "%s: %d %r" % (fault, r.returncode, r.stdout))
            r = home.restore_task(faults=fault)
            check(r.returncode == restore_code and "%s returned sqlcode -1" % call in r.stdout,
                  "%s restore: %d %r" % (fault, r.returncode, r.stdout))
        r = home.restore_task(faults="quarn_restore=-1")
        check(r.returncode == 13 and "Error -1 restoring database ldapquarn." in r.stdout,
              "restore failure: %d %r" % (r.returncode, r.stdout))
        r = home.backup_task("-w", os.path.join(home.root, "no", "such", "file"))
        check(r.returncode == 5 and r.stdout == "", "bad output file: %d" % r.returncode)
        r = home.restore_task("-w", os.path.join(home.root, "no", "such", "file"))
        check(r.returncode == 5 and r.stdout == "", "bad output file (restore): %d" % r.returncode)

        os.rename(os.path.join(home.etc, "V3.matchingrules"), os.path.join(home.root, "mr"))
        r = home.backup_task()
        check(r.returncode == 26 and "V3.matchingrules returned errno 2" in r.stdout,
              "unreadable schema: %d %r" % (r.returncode, r.stdout))
        check(read(os.path.join(home.backup, "dbback.dat")) != "" and
              not [n for n in os.listdir(home.backup) if n.endswith(".new")],
              "failed run leaves no pending files")
        os.rename(os.path.join(home.root, "mr"), os.path.join(home.etc, "V3.matchingrules"))

        config = read(home.config)
        set_entry_values(home.config, CHANGELOG_DN, {"zorvex-slapdDbInstance": "other"})
        r = home.backup_task()
        check(r.returncode == 15 and "slapd32.conf returned LDAP error other" in r.stdout,
              "differing instances: %d %r" % (r.returncode, r.stdout))
        check(home.restore_task().returncode == 9, "differing instances (restore)")
        write(home.config, re.sub(r"(?m)^zorvex-slapdDb(Name|Instance): .*\n", "", config))
        r = home.backup_task()
        check(r.returncode == 10 and r.stdout == "slapd32.conf has no database information.\n",
              "no database entry: %d %r" % (r.returncode, r.stdout))
        check(home.restore_task().returncode == 6, "no database entry (restore)")
        write(home.config, config)

        usage = [[], ["-x"], ["-d"], ["-d", os.path.join(home.root, "missing")],
                 ["-d", "-x"], ["-d", "a"], ["-d", "/" + "a" * 5000]]
        for args in usage:
            for program in ("backuptask", "restoretask"):
                r = home.run(program, *args)
                check(r.returncode == 1 and r.stdout == "" and "Usage: %s" % program in r.stderr,
                      "%s %r: %d %r" % (program, args, r.returncode, r.stderr))
        for program in ("backuptask", "restoretask"):
            r = home.run(program, "-d", os.path.join(home.root, "missing"))
            check("the folder %s does not exist" % os.path.join(home.root, "missing")
                  in r.stderr, "%s names the missing folder: %r" % (program, r.stderr))
            for option in ("--help", "-h"):
                r = home.run(program, option)
                check(r.returncode == 0 and r.stdout.startswith("Usage: %s -d" % program) and
                      "-w file" in r.stdout and r.stderr == "",
                      "%s %s: the help on standard output, exit 0: %d %r"
                      % (program, option, r.returncode, r.stdout + r.stderr))
        r = home.run("backuptask", "-?")
        check(r.returncode == 0 and r.stdout == "" and r.stderr == "", "-? shows nothing")
        check(home.run("restoretask", "-?").returncode == 1, "restoretask has no -?")
        r = home.run("backuptask", "-d", home.backup, "-w")
        check(r.returncode == 0 and r.stdout.splitlines() == BACKUP_LINES, "bare -w ignored")
    finally:
        home.cleanup()


def test_progress():
    home = Home(rows=40000)
    try:
        r = home.backup_task(env={"LDA_PROGRESS_SECONDS": "0"})
        percents = [int(m) for m in re.findall(r"Database ldapquarn: (\d+)% backed up \(\d+ of \d+ MB\)\.",
                                               r.stdout)]
        check(r.returncode == 0 and len(percents) > 2 and percents == sorted(percents) and
              percents[-1] == 100, "backup progress %r" % percents)
        lines = r.stdout.splitlines()
        check(lines[0] == "Backing up database ldapquarn." and
              lines[len(percents) + 1] == "Database ldapquarn successfully backed up.",
              "progress between the messages")
        r = home.restore_task("-n", env={"LDA_PROGRESS_SECONDS": "0"})
        check(r.returncode == 0 and "Database ldapquarn: 100% restored" in r.stdout,
              "restore progress")
        r = home.backup_task()
        check("%" not in r.stdout, "no progress on a short run")
    finally:
        home.cleanup()


def test_second_writer():
    """A second backup or restore on a backup folder is refused at once, naming the task
    that holds the folder; once it ended, both run."""
    home = Home()
    try:
        check(home.backup_task().returncode == 0, "first backup")
        before = home.dump("ldapquarn")
        env = dict(home.env, QUARN_FAULTS="restoretask.pause.50=600000")
        holder = subprocess.Popen([os.path.join(BIN, "restoretask"), "-d", home.backup, "-n"],
                                  env=env, stdout=subprocess.PIPE, text=True)
        try:
            lock = os.path.join(home.backup, "dbback.dat.lock")
            named = "The backup folder %s is in use by process %d (restoretask)" % (home.backup,
                                                                                holder.pid)
            # The holder names itself in the lock file's slots once it has the lock.
            slot = b"%d restoretask\n" % holder.pid
            while holder.poll() is None and not (os.path.exists(lock) and slot in open(lock, "rb").read()):
                time.sleep(0.05)
            r = home.backup_task()
            check(r.returncode == 18 and named in r.stdout and lock in r.stdout and
                  "nothing was backed up" in r.stdout,
                  "a backup while a restore holds the folder: %d %r" % (r.returncode, r.stdout))
            r = home.restore_task()
            check(r.returncode == 13 and named in r.stdout and "nothing was restored" in r.stdout,
                  "a second restore: %d %r" % (r.returncode, r.stdout))
            check(holder.poll() is None, "refused while the first still runs, not after it")
            check(not [n for n in os.listdir(home.backup) if n.endswith(".new")], "no pending files")
        finally:
            holder.kill()
            holder.communicate()
        check(home.backup_task().returncode == 0, "a backup once the restore is gone")
        home.change_everything()
        check(home.restore_task().returncode == 0 and home.dump("ldapquarn") == before,
              "the last backup restores")
    finally:
        home.cleanup()


def test_moved_home():
    """A backup restored into a home at another path: the schema files of the old home's
    etc/ go to the new home's etc/ by name, nothing is written at the old paths; a schema
    file that lay outside the old home is not written: refused, naming it and the remedy,
    until the file is in place."""
    old, new = Home(), Home()
    try:
        check(old.backup_task().returncode == 0, "backup of the old home")
        backed_up = {n: read(os.path.join(old.etc, n)) for n in SCHEMA_FILES}
        backed_up_rows = old.dump("ldapquarn")
        shutil.rmtree(old.home)  # the old home is gone (a new machine)
        for options in (["-n"], []):
            new.change_everything()
            r = new.run("restoretask", "-d", old.backup, *options)
            check(r.returncode == 0, "restore %r into the new home: %d %r" % (options, r.returncode, r.stdout))
            check({n: read(os.path.join(new.etc, n)) for n in SCHEMA_FILES} == backed_up,
                  "%r: the schema files are in the new home's etc/" % options)
            check(new.dump("ldapquarn") == backed_up_rows, "%r: the databases restored" % options)
            check(not os.path.exists(old.home), "%r: nothing written at the old home's paths" % options)
        check("zorvex-slapdPort: 389" in read(new.config), "the configuration restored")

        # A schema file that lay outside the old home (a relative configuration value).
        control = os.path.join(old.backup, "dbback.dat")
        text = read(control)
        outside = os.path.join(old.root, "shared", "site.at")
        write(control, text.replace(os.path.join(old.etc, "V3.zorvex.at"), outside))
        new.change_everything()
        state = new.state()
        r = new.run("restoretask", "-d", old.backup)
        check(r.returncode == 15 and outside in r.stdout and "schemafile2.bak" in r.stdout and
              "yourself" in r.stdout and len(r.stdout.splitlines()) == 1,
              "outside the old home: refused naming the file and the remedy: %d %r" % (r.returncode, r.stdout))
        check(new.state() == state and not os.path.exists(outside), "nothing changed, nothing written there")
        os.makedirs(os.path.dirname(outside))
        shutil.copy(os.path.join(old.backup, "schemafile2.bak"), outside)
        r = new.run("restoretask", "-d", old.backup)
        check(r.returncode == 0, "the file put in place as told: the restore goes on: %d %r" % (r.returncode, r.stdout))
        check(read(outside) == backed_up["V3.zorvex.at"], "the file outside is left as it was")
        write(control, text)
    finally:
        old.cleanup()
        new.cleanup()


def test_orphaned_journal():
    """A restore cut short whose backup folder is gone is replaced by a full restore from
    another complete backup of the home; a journal that is no journal gets a way out that
    works."""
    home = Home()
    try:
        other = os.path.join(home.root, "other")
        os.makedirs(other)
        check(home.backup_task().returncode == 0, "the backup that goes away")
        home.change_everything()
        check(home.run("backuptask", "-d", other).returncode == 0, "another backup of the home")
        check(home.run("restoretask", "-d", other).returncode == 0, "the other backup restores")
        wanted = home.contents()
        home.change_everything()
        r = home.restore_task(faults="restoretask.kill=301")
        check(r.returncode == -signal.SIGKILL and os.path.exists(home.journal), "restore killed after its first step")
        shutil.rmtree(home.backup)  # an unmounted disk
        check(home.run("backuptask", "-d", other).returncode != 0, "a backup is refused meanwhile")
        r = home.run("restoretask", "-d", other, "-n")
        check(r.returncode == 13 and "is gone" in r.stdout and "without -n" in r.stdout,
              "-n cannot replace it, and says what can: %d %r" % (r.returncode, r.stdout))
        # A backup that lacks a database the cut-short restore changed cannot replace it.
        control = os.path.join(other, "dbback.dat")
        text = read(control)
        write(control, re.sub(r"database\nldapclog\n[^\n]*\n[^\n]*\n\n", "", text))
        r = home.run("restoretask", "-d", other)
        check(r.returncode == 13 and "does not hold the database ldapclog" in r.stdout,
              "a backup that does not cover it: %d %r" % (r.returncode, r.stdout))
        write(control, text)
        # A replacing run cut short while it stages: still blocked, replaced by the next.
        r = home.run("restoretask", "-d", other, faults="restoretask.kill=100")
        check(r.returncode == -signal.SIGKILL and "state: superseded" in read(home.journal),
              "a replacing run killed while staging leaves the home blocked")
        r = home.run("restoretask", "-d", other)
        check(r.returncode == 0, "the full restore replaces it: %d %r" % (r.returncode, r.stdout))
        check(not os.path.exists(home.journal), "the journal is gone")
        check(home.contents() == wanted, "the home holds the other backup")
        check(home.run("backuptask", "-d", other).returncode == 0, "backups work again")

        # Journals that are none: a folder, empty, garbage, a link to nothing.
        def folder(path):
            os.makedirs(path)

        def text_of(content):
            return lambda path: write(path, content)

        for what, make in (("a folder", folder), ("empty", text_of("")),
                           ("garbage", text_of("\x00\x01 not one\n")),
                           ("a link to nothing", lambda p: os.symlink(p + ".nowhere", p))):
            make(home.journal)
            r = home.run("restoretask", "-d", other, "-n")
            check(r.returncode == 13 and "is not a restore journal" in r.stdout and
                  "without -n" in r.stdout, "%s, -n: the way out named: %r" % (what, r.stdout))
            home.change_everything()
            r = home.run("restoretask", "-d", other)
            check(r.returncode == 0 and not os.path.lexists(home.journal) and
                  home.contents() == wanted, "%s: a full restore is the way out: %d %r" % (what, r.returncode, r.stdout))
        os.makedirs(os.path.join(home.journal, "inside"))
        r = home.run("restoretask", "-d", other)
        check(r.returncode == 13 and "remove it" in r.stdout, "a folder with files: %r" % r.stdout)
        shutil.rmtree(home.journal)
    finally:
        home.cleanup()


def test_root_made_backup():
    """A backup that root made, restored by the home's owner (as the console runs it):
    the refusal names the file, its owner and what to do."""
    if os.geteuid() != 0:
        print("(skipped: needs root)")
        return
    home = Home()
    try:
        check(home.backup_task().returncode == 0, "backup as root")
        os.chmod(home.root, 0o755)
        subprocess.run(["chown", "-R", "www-data:www-data", home.home], check=True)
        r = subprocess.run(["setpriv", "--reuid=www-data", "--regid=www-data", "--clear-groups",
                            os.path.join(BIN, "restoretask"), "-d", home.backup],
                           env=home.env, capture_output=True, text=True)
        check(r.returncode != 0 and "belongs to root" in r.stdout and "runs as www-data" in r.stdout
              and home.backup in r.stdout, "the refusal names file and owner: %d %r" % (r.returncode, r.stdout))
    finally:
        home.cleanup()


def test_load_lock():
    """A database a load (massload) holds is not restored: the refusal names the holder."""
    home = Home()
    try:
        check(home.backup_task().returncode == 0, "backup before the load")
        home.change_everything()
        before = home.state()
        lock = hold_store_lock(os.path.join(home.store, "ldapquarn.db"), True, "massload")
        try:
            r = home.restore_task()
            check(r.returncode != 0, "restore of a locked database: exit %d" % r.returncode)
            check("is in use by process %d (massload)" % os.getpid() in r.stdout + r.stderr,
                  "the refusal names the holder: " + r.stdout + r.stderr)
            check(home.state()[home.db("ldapquarn")] == before[home.db("ldapquarn")],
                  "the locked database is untouched")
        finally:
            os.close(lock)
        check(home.restore_task().returncode == 0, "the restore once the load ended")
    finally:
        home.cleanup()


for test in (test_round_trip, test_second_writer, test_refusals, test_codes, test_leftovers,
             test_kills, test_progress, test_load_lock, test_moved_home, test_orphaned_journal,
             test_root_made_backup):
    print("==", test.__name__)
    test()
if failures:
    sys.exit("%d failures" % len(failures))
print("all passed")
