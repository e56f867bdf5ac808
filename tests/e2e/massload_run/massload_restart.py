"""Failed loads and their reruns: for each file, the load program killed inside its load and
killed right after its final commit, and massload itself killed while its script runs. Each
failure leaves the status file and the temporary directory; the next run restarts, and the
store ends exactly as after a clean run."""
import os

from massload_support import Home, check, finish, people_ldif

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
finish()
