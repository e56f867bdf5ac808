"""massload run by root in a home that belongs to another user (here nobody, as an installed
home belongs to the web server's user), its work folder var/ldapimport in that home. A root
load that fails, or is killed, leaves only files of the home's owner, and the owner's rerun
restarts it and ends as a clean run does. Links the owner plants under the names of the
work folder never lead root's restart to write outside."""
import os
import subprocess

from massload_support import Home, MASSLOAD, check, finish, people_ldif

COUNT = 200
OWNER = 65534  # nobody


def as_owner():
    os.setgroups([])
    os.setgid(OWNER)
    os.setuid(OWNER)


def fresh(name):
    home = Home(name)
    home.write_input(people_ldif(COUNT))
    home.tmp_dir = os.path.join(home.home, "var", "ldapimport")
    home.env["LDAPIMPORT"] = home.tmp_dir
    os.chmod(home.top, 0o755)
    for top, folders, files in os.walk(home.top):
        for name in [top] + [os.path.join(top, n) for n in folders + files]:
            os.lchown(name, OWNER, OWNER)
    return home


def foreign_files(home):
    """What in the work folder is not the owner's."""
    out = []
    for top, folders, files in os.walk(home.tmp_dir):
        for name in [top] + [os.path.join(top, n) for n in folders + files]:
            if os.lstat(name).st_uid != OWNER:
                out.append(name)
    return out


def owner_rerun(home, what, clean):
    check(foreign_files(home) == [], what + ": root left files of its own: %r"
          % foreign_files(home))
    again = subprocess.run([MASSLOAD, "-i", home.input], env=home.env, capture_output=True,
                           text=True, cwd=home.top, timeout=300, preexec_fn=as_owner)
    check(again.returncode == 0, "%s: the owner's rerun: %s" % (what, again.stdout[-300:] +
                                                                 again.stderr[-600:]))
    check(home.dump() == clean, what + ": the store equals a clean run's")


reference = fresh("rootclean")
try:
    proc = reference.massload()
    check(proc.returncode == 0, "root's clean load: " + proc.stderr[-400:])
    check(foreign_files(reference) == [], "a clean root load leaves the owner's files only")
    clean = reference.dump()
finally:
    reference.close()

# A root load that fails inside a file's load.
home = fresh("rootfail")
try:
    proc = home.massload(env={"QUARN_FAULTS": "load.kill.LDAP_DESC=5"})
    check(proc.returncode != 0, "the failing root load fails")
    owner_rerun(home, "a failed root load", clean)
finally:
    home.close()

# A root load killed while its script runs.
home = fresh("rootkilled")
try:
    if home.massload_killed_at("ldap_desc.msgs") != 0:
        owner_rerun(home, "a killed root load", clean)
    else:
        print("note: the run ended before ldap_desc.msgs appeared")
finally:
    home.close()

# The owner plants links under the work folder's names before root restarts a failed load.
outside = os.path.join("/tmp", "lda-massload-outside-%d" % os.getpid())
os.makedirs(outside, 0o700)
victim = os.path.join(outside, "victim")
with open(victim, "w") as f:
    f.write("root's own\n")
home = fresh("rootlinks")
try:
    proc = home.massload(env={"QUARN_FAULTS": "load.kill.LDAP_DESC=5"})
    check(proc.returncode != 0, "the failing root load fails")
    planted = []
    for name in os.listdir(home.tmp_dir) + ["quarnload.log", "quarnload.RC",
                                            "massload_status.tmp"]:
        path = os.path.join(home.tmp_dir, name)
        if name in (".massload-tmpdir", "massload_acl") or name in planted or (
                os.path.exists(path) and not os.path.isfile(path)):
            continue
        if os.path.lexists(path):
            os.remove(path)
        os.symlink(victim if len(planted) % 2 == 0 else os.path.join(outside, "made-" + name),
                   path)
        os.lchown(path, OWNER, OWNER)
        planted.append(name)
    again = home.massload()
    print("planted %r; the restart: exit %d\n%s" % (planted, again.returncode,
                                                  again.stderr[-600:]), flush=True)
    with open(victim) as f:
        check(f.read() == "root's own\n", "links planted in the work folder: root's file "
              "keeps its content (planted %r)" % planted)
    check(os.listdir(outside) == ["victim"], "links planted in the work folder: nothing made "
          "outside: %r" % os.listdir(outside))
finally:
    home.close()
    subprocess.run(["rm", "-rf", outside])
finish()
