#!/usr/bin/env python3
"""The change-log plug-in under serverhost as the server runs it: a temporary home with the
sample configuration, whose change-log back end loads the plug-in, and its two store
databases. Changes reach the back ends' hooks through serverhost --apply; the change-log
rows are read from the change-log database with sqlite3. Each serverhost run is a new
process, so a later run is the server started again on the same store.
"""
import argparse
import base64
import os
import re
import sqlite3
import subprocess
import sys
import tempfile

SUFFIX_DELETE = "dn: cn=changelog\nchangetype: delete\n\n"


def person(name):
    return (f"dn: cn={name},o=example\nchangetype: add\nobjectClass: person\ncn: {name}\n"
            f"sn: S\ndescription: two\n lines\n\n")


class Home:
    def __init__(self, stage, serverhost, directory):
        stage = os.path.abspath(stage)
        self.stage = stage
        self.serverhost = serverhost
        self.path = directory
        for item in os.listdir(stage):
            if item not in ("etc", "var"):
                os.symlink(os.path.join(stage, item), os.path.join(directory, item))
        os.mkdir(os.path.join(directory, "etc"))
        for item in os.listdir(os.path.join(stage, "etc")):
            if item == "schema" or item.startswith("V3."):
                os.symlink(os.path.join(stage, "etc", item), os.path.join(directory, "etc", item))
        with open(os.path.join(stage, "etc", "slapd32.conf")) as sample:
            self.sample = sample.read()
        self.configure(self.sample)
        self.env = dict(os.environ, LDAPHOME=directory, QUARNINSTANCE="LDAPQUARN")
        for database in ("ldapquarn", "ldapclog"):
            subprocess.run([os.path.join(stage, "bin", "quarn"), "create", "database", database],
                           env=self.env, check=True, capture_output=True)
        self.database = os.path.join(directory, "var", "quarn", "LDAPQUARN", "ldapclog.db")

    def configure(self, text):
        with open(os.path.join(self.path, "etc", "slapd32.conf"), "w") as out:
            out.write(text)

    def run(self, changes, *options):
        """serverhost --server --start, applying changes (LDIF text) when given."""
        command = [self.serverhost, "--server", "--kind", "1", "--start", *options]
        if changes is not None:
            path = os.path.join(self.path, "changes.ldif")
            with open(path, "w") as out:
                out.write(changes)
            command += ["--bind-dn", "cn=root", "--apply", path]
        done = subprocess.run(command, env=self.env, capture_output=True, text=True, timeout=120)
        return done.returncode, done.stdout + done.stderr

    def rows(self):
        with sqlite3.connect(self.database) as db:
            return db.execute("SELECT CHANGENUMBER, CHANGETYPE, TARGETDN, CHANGES, NEWRDN, "
                              "DELETEOLDRDN, CHANGETIME FROM CHANGENUMBER ORDER BY 1").fetchall()

    def write_ahead(self, *numbers):
        with sqlite3.connect(self.database) as db:
            for n in numbers:
                db.execute("INSERT INTO CHANGENUMBER (CHANGENUMBER, CHANGETYPE) VALUES (?, 'ahead')",
                           (n,))


failures = []


def check(name, condition, detail=""):
    if not condition:
        failures.append(f"{name}: {detail}")


def numbers(home):
    return [row[0] for row in home.rows()]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--serverhost", required=True)
    parser.add_argument("--stage", required=True)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="lda-changelog-") as directory:
        home = Home(args.stage, args.serverhost, directory)

        # The back ends start: the table and the root entry are made, nothing is numbered.
        rc, out = home.run(None)
        check("start", rc == 0 and "result 0\n" in out and "start " not in out, out)
        if rc != 0:
            print(out)
            return 1
        check("start leaves the table empty", home.rows() == [], home.rows())
        with sqlite3.connect(home.database) as db:
            root = db.execute("SELECT TYPE, VALUE FROM LDAP_SUFFIX_VALUE ORDER BY 1, 2").fetchall()
        check("root entry", root == [("aclentry", "group:cn=Anybody"), ("cn", "changelog"),
                                     ("objectclass", "LDAPServer"), ("objectclass", "top")], root)

        # Every kind of change is numbered from 1, with what it did.
        changes = (person("Ann")
                   + "dn: cn=Ann,o=example\nchangetype: modify\nreplace: sn\nsn: T\n-\n"
                     "delete: description\n-\n\n"
                   + "dn: cn=Ann,o=example\nchangetype: modrdn\nnewrdn: cn=Anne\ndeleteoldrdn: 1\n\n"
                   + "dn: cn=Anne,o=example\nchangetype: delete\n\n")
        rc, out = home.run(changes)
        check("apply", rc == 0 and out.count(" rc=0\n") == 4, out)
        rows = home.rows()
        check("four rows", numbers(home) == [1, 2, 3, 4], rows)
        if len(rows) == 4:
            check("add row", rows[0][:3] == (1, "add", "cn=Ann,o=example")
                  and rows[0][3] == "objectClass: person\ncn: Ann\nsn: S\ndescription: twolines\n"
                  and rows[0][4] is None and rows[0][5] is None, rows[0])
            check("modify row", rows[1][:4] == (2, "modify", "cn=Ann,o=example",
                                                "replace: sn\nsn: T\n-\ndelete: description\n-\n"),
                  rows[1])
            check("modrdn row", rows[2][1:6] == ("modrdn", "cn=Ann,o=example", None, "cn=Anne", "TRUE"),
                  rows[2])
            check("delete row", rows[3][1:4] == ("delete", "cn=Anne,o=example", None), rows[3])
            check("times", all(re.fullmatch(r"\d{14}Z", row[6] or "") for row in rows), rows)

        # Started again, numbering continues from the store; the suffix entry is guarded.
        rc, out = home.run(person("Bob") + SUFFIX_DELETE)
        check("restart", "apply add cn=Bob,o=example backend=2 rc=0\n" in out
              and "apply delete cn=changelog backend=3 rc=92\n" in out, out)
        check("restart continues", numbers(home) == [1, 2, 3, 4, 5], home.rows())

        # Numbers another writer took are refused (68) and skipped: the change takes the third.
        home.write_ahead(6, 7)
        rc, out = home.run(person("Cy"))
        check("written ahead", rc == 0 and "apply add cn=Cy,o=example backend=2 rc=0" in out, out)
        rows = home.rows()
        check("skips taken numbers", numbers(home) == [1, 2, 3, 4, 5, 6, 7, 8]
              and rows[5][1] == "ahead" and rows[6][1] == "ahead"
              and rows[7][1:3] == ("add", "cn=Cy,o=example"), rows)

        # A maximum of 3: the start trims to the newest 3, each change deletes the oldest.
        home.configure(home.sample.replace("zorvex-slapdChangeLogMaxEntries: 0",
                                           "zorvex-slapdChangeLogMaxEntries: 3"))
        rc, out = home.run(person("Di") + person("Ed"))
        check("maximum", rc == 0 and out.count(" rc=0\n") == 2, out)
        check("maximum keeps the newest", numbers(home) == [8, 9, 10], home.rows())

        # Without a maximum in the entry there is none.
        home.configure(home.sample.replace("zorvex-slapdChangeLogMaxEntries: 0\n", ""))
        rc, out = home.run(person("Flo"))
        check("no maximum", rc == 0 and numbers(home) == [8, 9, 10, 11], (out, home.rows()))

        # No secret reaches the change-log database, under any spelling of a password type
        # (the audit log's and others), in clear or in base64; replica credentials neither. A
        # move's row says where the entry went.
        spellings = ["userPassword", "USERPASSWORD", "2.5.4.35", "userPassword;x-opt", "secretPW"]
        secrets = {s: "Clear-Secret-%d" % i for i, s in enumerate(spellings)}
        secrets["replicaCredentials"] = "Replica-Secret"
        changes = "".join(
            f"dn: cn=pw{i},o=example\nchangetype: add\nobjectClass: person\ncn: pw{i}\nsn: S\n"
            f"{s}: {secrets[s]}\n\n"
            f"dn: cn=pw{i},o=example\nchangetype: modify\nreplace: {s}\n{s}:: "
            + base64.b64encode((secrets[s] + "-b").encode()).decode() + "\n-\n\n"
            for i, s in enumerate(spellings))
        changes += ("dn: cn=localhost\nchangetype: add\nobjectClass: top\n\n"
                    "dn: cn=r,cn=localhost\nchangetype: add\nobjectClass: replicaObject\n"
                    "replicaHost: 127.0.0.1\nreplicaPort: 9\nreplicaBindDn: cn=x\n"
                    f"replicaCredentials: {secrets['replicaCredentials']}\n\n")
        changes += ("dn: cn=pw0,o=example\nchangetype: moddn\nnewrdn: cn=pw0\ndeleteoldrdn: 0\n"
                    "newsuperior: ou=People,o=example\n\n")
        rc, out = home.run(changes)
        moves = [row for row in home.rows() if row[1] == "modrdn" and row[2] == "cn=pw0,o=example"]
        check("a move says where the entry went",
              [row[3:6] for row in moves] == [("newsuperior: ou=People,o=example\n", "cn=pw0", "FALSE")], moves)
        check("password changes applied", "apply add cn=pw0,o=example backend=2 rc=0" in out
              and "apply modify cn=pw2,o=example backend=2 rc=0" in out, out)
        stored = b""
        for suffix in ("", "-wal", "-journal"):
            if os.path.exists(home.database + suffix):
                with open(home.database + suffix, "rb") as f:
                    stored += f.read()
        check("passwords logged", b"userPassword: xxxx" in stored or b"userpassword: xxxx" in stored.lower(),
              "no masked password row")
        for spelling, secret in secrets.items():
            for value in (secret, secret + "-b"):
                for form in (value.encode(), base64.b64encode(value.encode())):
                    check("no secret in the change log", form not in stored, (spelling, form))

        # The change-log database missing: the start fails and says so.
        os.rename(home.database, home.database + ".away")
        rc, out = home.run(None)
        check("no store", rc != 0 and "start stores rc=80" in out, out)

    for failure in failures:
        print("FAIL", failure)
    print(f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
