"""Failed loads and their reruns: for each file, the load program killed inside its load and
killed right after its final commit, and massload itself killed while its script runs. Each
failure leaves the status file and the temporary directory; the next run restarts, and the
store ends exactly as after a clean run."""
import os
import signal
import subprocess
import time

from massload_support import Home, MASSLOAD, check, finish, people_ldif

COUNT = 200
TABLES = ["LDAP_ENTRY", "LDAP_DESC", "OBJECTCLASS", "CN", "SN", "UID", "MAIL"]


def fresh(name):
    home = Home(name)
    home.write_input(people_ldif(COUNT))
    return home


reference = fresh("clean")
try:
    proc = reference.massload()
    check(proc.returncode == 0, "clean load: " + proc.stderr[-400:])
    clean = reference.dump()
finally:
    reference.close()


def rerun_matches(home, what):
    with open(home.status_file) as f:
        status = f.read()
    check("? LOAD_FAILED\n" in status, what + ": the status file says LOAD_FAILED")
    check(os.path.isdir(home.tmp_dir), what + ": the temporary directory is kept")
    again = home.massload()
    check(again.returncode == 0, "%s: the rerun: %s" % (what, again.stderr[-400:]))
    check("Massload will try to restart load operations." in again.stdout,
          what + ": the rerun restarts")
    check(home.dump() == clean, what + ": the store equals a clean run's")
    check(not os.path.exists(home.status_file), what + ": the status file is gone")


for table in TABLES:
    for fault in ("load.kill.%s=5" % table, "load.done.kill.%s=1" % table):
        home = fresh("fault")
        try:
            proc = home.massload(env={"QUARN_FAULTS": fault})
            check(proc.returncode != 0, fault + ": the run fails")
            check("failed!  rc = " in proc.stderr, fault + ": the failure is reported")
            rerun_matches(home, fault)
        finally:
            home.close()

# massload itself killed while its script runs (with the script and the load program).
for wait_for in ("ldap_entry.msgs", "ldap_desc.msgs", "uid.msgs"):
    home = fresh("killed")
    try:
        if home.massload_killed_at(wait_for) == 0:
            print("note: the run ended before %s appeared" % wait_for)
            continue
        rerun_matches(home, "massload killed at " + wait_for)
    finally:
        home.close()


def descendants(pid):
    """The processes below pid (children, their children, ...)."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                parents.setdefault(int(fields[1]), []).append(int(entry))
            except OSError:
                continue
    found, todo = [], [pid]
    while todo:
        for child in parents.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


# massload alone killed (not its process group) while a load waits: its loader processes
# (the script's shell and quarn serve) die with it at once; a rerun with another file is
# refused, naming the unfinished load and how to finish or clear it; the rerun of the same
# file finishes the load, every entry stored once.
home = fresh("orphans")
try:
    child = subprocess.Popen([MASSLOAD, "-i", home.input], cwd=home.top,
                             env=dict(home.env, QUARN_FAULTS="load.pause.LDAP_DESC=4000"),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)
    target = os.path.join(home.tmp_dir, "ldap_desc.msgs")
    deadline = time.time() + 120
    while not os.path.exists(target) and child.poll() is None and time.time() < deadline:
        time.sleep(0.01)
    loaders = descendants(child.pid)
    check(len(loaders) >= 2, "the shell and quarn serve run: %s" % loaders)
    os.kill(child.pid, signal.SIGKILL)
    child.wait()
    deadline = time.time() + 5
    while any(alive(p) for p in loaders) and time.time() < deadline:
        time.sleep(0.05)
    check(not any(alive(p) for p in loaders),
          "no loader process outlives massload by 5 s: %s" % [p for p in loaders if alive(p)])
    for p in loaders:
        if alive(p):
            os.kill(p, signal.SIGKILL)
    other = os.path.join(home.top, "other.ldif")
    with open(other, "w") as f:
        f.write(people_ldif(3))
    refused = home.massload(input_file=other)
    check(refused.returncode == 1, "another file after the killed load is refused: %d %s" % (
        refused.returncode, refused.stderr))
    check("the load of %s has not finished" % home.input in refused.stderr and
          "massload -i %s" % home.input in refused.stderr and
          home.status_file in refused.stderr,
          "the refusal says how to finish or clear the load: " + refused.stderr)
    rerun_matches(home, "massload alone killed")
finally:
    home.close()
finish()
