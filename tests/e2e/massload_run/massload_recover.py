"""What the managed server serves after a recovery, with the real tools: an entry deleted or
renamed over LDAP never comes back at a start after a console import (ldiftostore) or a
backup and restore (backuptask, restoretask); an entry that massload loaded and slapd
refuses never stops a start: the rest is served, the entry is named with slapd's reason,
kept whole in a file under var/ldap, and served once corrected and imported from there;
a take is summed up in one line; the store's entries of a removed suffix stay in the
store, are counted in one line, and are served again when the suffix is back; a disk
that fills during a start is named as the reason."""
import glob
import os
import shutil
import subprocess
import sys

from massload_support import STAGE, Home, ManagedServer, check, finish, people_ldif

CONTROL, SAMPLE = sys.argv[3], sys.argv[4]
BIN = os.path.join(STAGE, "bin")
USERS = 2000


def run_tool(server, program, *args):
    return subprocess.run([os.path.join(BIN, program)] + list(args), env=server.env,
                          capture_output=True, text=True, timeout=300)


def started(server, what):
    proc = server.start()
    check(proc.returncode == 0, "%s: start: %s %s" % (what, proc.stderr,
                                                       server.log_text()[-1500:]))
    return proc.returncode == 0


def console_import(home, server, text):
    """An LDIF file loaded as the console's import page loads it (ldiftostore), server
    stopped."""
    path = os.path.join(home.top, "import.ldif")
    with open(path, "w") as f:
        f.write(text)
    out = os.path.join(home.top, "import.out")
    proc = run_tool(server, "ldiftostore", "-i", path, "-W", out)
    check(proc.returncode == 0, "ldiftostore: %s" % open(out).read()[-1500:])


def backup_and_restore(home, server, name):
    """backuptask then restoretask on a folder of their own, server stopped."""
    folder = os.path.join(home.top, name)
    os.makedirs(folder)
    # The sample configuration's change log has a store database of its own, and the
    # schema changes a file.
    subprocess.run([os.path.join(BIN, "quarn"), "create", "database", "ldapclog"],
                   env=home.env, capture_output=True)
    changes = os.path.join(home.home, "etc", "V3.modifiedschema")
    if not os.path.exists(changes):
        open(changes, "w").close()
    for program in ("backuptask", "restoretask"):
        proc = run_tool(server, program, "-d", folder)
        check(proc.returncode == 0, "%s: %s %s" % (program, proc.stdout[-1500:], proc.stderr))


def user_dn(number):
    return "uid=user%d,ou=unit%d,o=example" % (number, number % 10)


# (what is done over LDAP, how the home is recovered): the entry stays deleted, or is
# served only under its new name.
RECOVERY = [("delete", "import"), ("modrdn", "import"), ("delete", "restore"),
            ("modrdn", "restore")]


def recovery_cases():
    home = Home("recover")
    server = ManagedServer(home, CONTROL, SAMPLE)
    try:
        home.write_input(people_ldif(USERS, ous=10))
        proc = home.massload()
        check(proc.returncode == 0, "massload: %s %s" % (proc.stdout, proc.stderr))
        if not started(server, "first start"):
            return
        check(len(server.search()) == USERS + 11, "every user served")
        server.stop()
        for number, (change, way) in enumerate(RECOVERY, start=5):
            intent = "%s, then %s" % (change, way)
            gone = user_dn(number)
            renamed = "uid=moved%d,ou=unit%d,o=example" % (number, number % 10)
            if not started(server, intent):
                continue
            if change == "delete":
                proc = server.ldap("ldapdelete", gone)
            else:
                proc = server.ldap("ldapmodrdn", "-r", gone, "uid=moved%d" % number)
            check(proc.returncode == 0, "%s: over LDAP: %s" % (intent, proc.stderr))
            server.stop()
            started(server, intent + ": the restart")
            before = set(server.search())
            check(gone not in before, "%s: gone after a restart" % intent)
            server.stop()
            expected = set(before)
            if way == "import":
                added = "uid=imported%d,ou=unit0,o=example" % number
                console_import(home, server, "dn: %s\nobjectClass: inetOrgPerson\nuid: imported%d\n"
                                             "cn: Imported\nsn: I\n" % (added, number))
                expected.add(added)
            else:
                backup_and_restore(home, server, "backup-%d" % number)
            if not started(server, intent + ": the start after"):
                continue
            served = set(server.search())
            check(gone not in served, "%s: %s is not served again" % (intent, gone))
            if change == "modrdn":
                check(renamed in served, "%s: served under its new name" % intent)
            check(served == expected, "%s: what was served before, plus what was imported "
                  "(%d more, %d fewer)" % (intent, len(served - expected), len(expected - served)))
            log = server.log_text()
            check("The entry %s of the store is already" % gone not in log,
                  "%s: no line per held entry" % intent)
            server.stop()
    finally:
        subprocess.run([CONTROL, "stop"], env=server.env, capture_output=True)
        home.close()


def refused_files(home):
    return sorted(glob.glob(os.path.join(home.home, "var", "ldap", "refused-*.ldif")))


def refused_entry_cases():
    """A person whose certificate is no certificate (an empty one, which massload keeps and
    slapd's certificate matching cannot normalise), and an entry below it, among entries
    slapd takes."""
    home = Home("refused")
    server = ManagedServer(home, CONTROL, SAMPLE)
    bad = "uid=cert,ou=unit1,o=example"
    below = "cn=device,uid=cert,ou=unit1,o=example"
    try:
        home.write_input(people_ldif(30, ous=3) + "\n" +
                         "dn: %s\nobjectclass: inetOrgPerson\nuid: cert\ncn: Cert\nsn: C\n"
                         "userCertificate;binary:: \n\n" % bad +
                         "dn: %s\nobjectclass: device\ncn: device\n\n" % below +
                         "dn: uid=after,ou=unit2,o=example\nobjectclass: inetOrgPerson\n"
                         "uid: after\ncn: After\nsn: A\n")
        proc = home.massload()
        check(proc.returncode == 0, "massload loads it: %s %s" % (proc.stdout, proc.stderr))
        if not started(server, "the start with a refused entry"):
            return
        served = server.search()
        check(len(served) == 30 + 4 + 1 and bad not in served and below not in served,
              "every other entry is served: %d" % len(served))
        log = server.log_text()
        check("The server refused the entry %s of the store: " % bad in log and
              "userCertificate" in log.split("The server refused the entry %s" % bad)[-1]
              .split("\n")[0], "the error log names it with slapd's reason: " + log[-1500:])
        check("The server refused the entry %s of the store: its parent %s was refused"
              % (below, bad) in log, "the entry below it is named too")
        takes = [line for line in log.splitlines() if "of the store" in line]
        check(len(takes) == 4, "a line for each refused entry, the take and the summary: %r"
              % takes)
        files = refused_files(home)
        check(len(files) == 1, "one file of refused entries: %r" % files)
        if not files:
            return
        with open(files[0]) as f:
            kept = f.read()
        check(os.stat(files[0]).st_mode & 0o777 == 0o600, "the file is the owner's alone")
        check("dn: %s\n" % bad in kept and "\nuserCertificate;binary:" in kept and
              "dn: %s\n" % below in kept, "the file holds the entries whole: " + kept)
        notice = open(os.path.join(server.state, "start.notice")).read()
        check("2 entries of the store were refused" in notice and bad in notice and
              files[0] in notice and "userCertificate" in notice,
              "the start notice names them, the reason and the file: " + notice)
        check(files[0] in takes[-1], "the error log's summary names the file")
        server.stop()

        # A second start starts and says nothing more of them.
        before = len(server.log_text())
        if started(server, "the second start"):
            check("of the store" not in server.log_text()[before:], "nothing refused again: " +
                  server.log_text()[before:])
            check(not os.path.exists(os.path.join(server.state, "start.notice")),
                  "the notice is the last start's")
            check(len(server.search()) == 35, "the rest is still served")
            server.stop()

        # Corrected as the file says and imported from there, both are served.
        corrected = "".join(line + "\n" for line in kept.splitlines()
                            if not line.lower().startswith("usercertificate"))
        with open(files[0], "w") as f:
            f.write(corrected)
        out = os.path.join(home.top, "import.out")
        proc = run_tool(server, "ldiftostore", "-i", files[0], "-W", out)
        check(proc.returncode == 0, "the corrected file imports: " + open(out).read()[-1500:])
        if started(server, "the start after the import"):
            served = server.search()
            check(bad in served and below in served and len(served) == 37,
                  "the corrected entries are served: %d" % len(served))
            server.stop()
    finally:
        subprocess.run([CONTROL, "stop"], env=server.env, capture_output=True)
        home.close()


def set_suffix(server, suffix, present):
    with open(server.config) as f:
        text = f.read()
    line = "zorvex-slapdSuffix: %s\n" % suffix
    text = text.replace(line, "")
    if present:
        text = text.replace("zorvex-slapdSuffix: o=example\n", "zorvex-slapdSuffix: o=example\n"
                            + line)
    with open(server.config, "w") as f:
        f.write(text)


def removed_suffix_cases():
    """o=other removed as the suffix page removes it (its database set aside), then added
    back with a database of its own."""
    home = Home("outside", suffixes=("o=example", "o=other"))
    server = ManagedServer(home, CONTROL, SAMPLE, ["o=other"])
    try:
        other = "".join("dn: cn=item%d,o=other\nobjectclass: organizationalRole\ncn: item%d\n\n"
                        % (i, i) for i in range(5))
        home.write_input(people_ldif(10, ous=2) + "\n\ndn: o=other\nobjectclass: organization\n"
                         "o: other\n\n" + other)
        proc = home.massload()
        check(proc.returncode == 0, "massload: %s %s" % (proc.stdout, proc.stderr))
        if not started(server, "both suffixes"):
            return
        check(len(server.search("o=other")) == 6, "o=other is served")
        server.stop()
        set_suffix(server, "o=other", False)
        for name in os.listdir(os.path.join(server.state, "db")):
            if "other" in name:
                path = os.path.join(server.state, "db", name)
                os.rename(path, path + ".removed-20260101000000")
        for attempt in ("the start without o=other", "a second start without o=other"):
            before = len(server.log_text())
            if not started(server, attempt):
                continue
            check(len(server.search()) == 13, "%s: o=example is served" % attempt)
            lines = [line for line in server.log_text()[before:].splitlines()
                     if "outside every suffix" in line]
            check(len(lines) == 1 and lines[0].startswith(
                "6 entries of the store lie outside every suffix of the server and are not "
                "served; the first: o=other."), "%s: one line counts them: %r" % (attempt, lines))
            server.stop()
        set_suffix(server, "o=other", True)
        if started(server, "o=other added back"):
            check(len(server.search("o=other")) == 6, "o=other is served again")
            check(len(server.search()) == 13, "o=example as it was")
            server.stop()
    finally:
        subprocess.run([CONTROL, "stop"], env=server.env, capture_output=True)
        home.close()


FULL_DISK_SCRIPT = """
set -e
state="$1"; size="$2"; shift 2
cp -a "$state" "$state.full"
mount -t tmpfs -o size="$size" tmpfs "$state"
cp -a "$state.full/." "$state/"
rm -rf "$state.full"
status=0
"$@" || status=$?
# A start that went through leaves no server behind in this mount of its own.
[ "$status" -ne 0 ] || "$1" stop
exit "$status"
"""


def full_disk_cases():
    """The state folder on a small file system of its own while a start takes the store's
    entries: the part files, or the loader's database, run out of room."""
    if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        print("skipped the full disk: no mount namespace here")
        return
    home = Home("full")
    server = ManagedServer(home, CONTROL, SAMPLE)
    try:
        if not started(server, "the empty first start"):
            return
        server.stop()
        home.write_input(people_ldif(3000, ous=10, extra="description: %s\n" % ("x" * 900)))
        proc = home.massload()
        check(proc.returncode == 0, "massload: %s %s" % (proc.stdout, proc.stderr))
        used = int(subprocess.run(["du", "-s", "--block-size=1", server.state],
                                  capture_output=True, text=True).stdout.split()[0])
        loaded = os.path.getsize(home.input)
        # Room for nothing of the take; then room for its files but not for the loaded
        # database.
        for room in (64 * 1024, 2 * loaded + 512 * 1024):
            before = len(server.log_text())
            proc = subprocess.run(["unshare", "-m", "sh", "-c", FULL_DISK_SCRIPT, "full",
                                   server.state, str(used + room), CONTROL, "start",
                                   str(server.port)], env=server.env, capture_output=True,
                                  text=True, timeout=300)
            said = proc.stderr + server.log_text()[before:]
            check(proc.returncode != 0, "with %d bytes of room the start fails" % room)
            check("No space left on device" in said,
                  "with %d bytes of room the start says the disk is full: %s" % (room, said[-1500:]))
        if started(server, "the start with room"):
            check(len(server.search()) == 3011, "everything is taken once there is room")
            server.stop()
    finally:
        subprocess.run([CONTROL, "stop"], env=server.env, capture_output=True)
        home.close()


def main():
    recovery_cases()
    refused_entry_cases()
    removed_suffix_cases()
    full_disk_cases()
    finish()


main()
