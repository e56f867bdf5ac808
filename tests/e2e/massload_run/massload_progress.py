"""Progress on a terminal: with standard output on a pty, massload shows once a second,
while the load script runs, the file being loaded and the records of it that the store
committed; with standard output on a pipe it writes what it always wrote. The load of
ldap_entry is held (QUARN_FAULTS load.pause) so that a watcher sees it both under way and
complete whatever the machine's speed; both runs leave the same store."""
import os
import pty
import re
import subprocess

from massload_support import MASSLOAD, Home, check, finish, people_ldif

COUNT = 200
ENTRIES = COUNT + 4
HOLD = {"QUARN_FAULTS": "load.pause.LDAP_ENTRY=1600"}
PROGRESS = re.compile(r"^(Loading|Loaded) (\S+): (\d+) records committed$")


def on_terminal(home):
    """massload with standard output on a pty (standard error on a pipe): exit code and the
    text the terminal showed, its line ends made plain."""
    master, slave = pty.openpty()
    proc = subprocess.Popen([MASSLOAD, "-i", home.input], env=dict(home.env, **HOLD),
                            cwd=home.top, stdin=subprocess.DEVNULL, stdout=slave,
                            stderr=subprocess.PIPE)
    os.close(slave)
    shown = b""
    while True:
        try:
            data = os.read(master, 65536)
        except OSError:  # the last writer closed the terminal
            break
        if not data:
            break
        shown += data
    os.close(master)
    proc.stderr.read()
    proc.stderr.close()
    return proc.wait(timeout=300), shown.replace(b"\r\n", b"\n").decode()


piped = Home("piped")
tty = Home("tty")
try:
    for home in (piped, tty):
        home.write_input(people_ldif(COUNT))
    proc = piped.massload(env=HOLD)
    check(proc.returncode == 0, "piped run: exit %d %s" % (proc.returncode, proc.stderr[-300:]))
    check(not any(PROGRESS.match(line) for line in proc.stdout.splitlines()),
          "no progress lines on a pipe")

    rc, shown = on_terminal(tty)
    check(rc == 0, "terminal run: exit %d" % rc)
    lines = shown.splitlines()
    progress = [PROGRESS.match(line).groups() for line in lines if PROGRESS.match(line)]
    check(("Loading", "ldap_entry", "0") in progress,
          "ldap_entry shown under way: %r" % progress)
    check(("Loaded", "ldap_entry", str(ENTRIES)) in progress,
          "ldap_entry shown complete: %r" % progress)
    check(all(int(n) <= ENTRIES * 4 for _, _, n in progress), "counts within the files")
    first = lines.index(next(l for l in lines if PROGRESS.match(l)))
    check(any(l.startswith("Connected to database") for l in lines[:first]),
          "progress only while the script runs")
    # Without its progress lines the terminal showed what the pipe got, byte for byte (the
    # runs' own directories aside).
    rest = "".join(l + "\n" for l in lines if not PROGRESS.match(l))
    check(rest.replace(tty.top, "TOP") == proc.stdout.replace(piped.top, "TOP"),
          "terminal text without progress equals the piped text:\n%s\n---\n%s"
          % (rest[-800:], proc.stdout[-800:]))
    check(tty.dump() == piped.dump(), "the same store either way")
finally:
    piped.close()
    tty.close()
finish()
