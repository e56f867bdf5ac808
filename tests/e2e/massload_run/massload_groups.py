"""Nested-group links across runs: a second load whose run fails before, or inside, the load
of the group-descendant file keeps every link the store held; the rerun (a restart, or a
fresh parse once the failed run is given up) ends as two clean runs do."""
import os
import shutil

from massload_support import Home, check, finish

FIRST = """dn: o=example
objectclass: organization
o: example

dn: ou=groups,o=example
objectclass: organizationalUnit
ou: groups

dn: cn=g1,ou=groups,o=example
objectclass: groupOfNames
objectclass: zorvex-dynamicGroup
cn: g1
member: cn=g2,ou=groups,o=example
zorvex-memberGroup: cn=g2,ou=groups,o=example

dn: cn=g2,ou=groups,o=example
objectclass: groupOfNames
objectclass: zorvex-dynamicGroup
cn: g2
member: cn=g3,ou=groups,o=example
zorvex-memberGroup: cn=g3,ou=groups,o=example

dn: cn=g3,ou=groups,o=example
objectclass: groupOfNames
cn: g3
member: cn=nobody
"""

# The second file adds persons and a group nested in a stored one.
SECOND = "".join("""dn: uid=p%d,ou=groups,o=example
objectclass: inetOrgPerson
uid: p%d
cn: p%d
sn: p

""" % (i, i, i) for i in range(30)) + """dn: cn=g4,ou=groups,o=example
objectclass: groupOfNames
objectclass: zorvex-dynamicGroup
cn: g4
member: cn=g1,ou=groups,o=example
zorvex-memberGroup: cn=g1,ou=groups,o=example
"""


def home_with_groups(name):
    home = Home(name)
    with open(home.config) as f:
        text = f.read()
    text = text.replace("includeSchema /etc/V3.system.oc\n",
                        "includeSchema /etc/V3.system.oc\nincludeSchema /etc/V3.zorvex.at\n"
                        "includeSchema /etc/V3.zorvex.oc\n")
    with open(home.config, "w") as f:
        f.write(text)
    home.write_input(FIRST)
    proc = home.massload()
    check(proc.returncode == 0, name + ": the first load: " + proc.stderr[-400:])
    home.write_input(SECOND)
    return home


def links(home):
    return sorted(home.query("SELECT AEID, DEID, USAGE FROM LDAP_GRP_DESC"))


reference = home_with_groups("groups-clean")
try:
    first_links = links(reference)
    check(len(first_links) >= 3, "the first load stores nested-group links: %r" % first_links)
    proc = reference.massload()
    check(proc.returncode == 0, "the second clean load: " + proc.stderr[-400:])
    clean = reference.dump()
    check(set(first_links) < set(links(reference)), "the second load adds to the links")
finally:
    reference.close()

# Each failure: (fault, how the failed run is followed up). "status" ends the run before
# its script: the status file cannot be written (a directory holds its name).
for fault, follow_up in (("load.kill.LDAP_ENTRY=3", "fresh"),
                         ("load.kill.LDAP_ENTRY=3", "restart"),
                         ("load.kill.LDAP_DESC=3", "restart"),
                         ("load.kill.LDAP_GRP_DESC=1", "restart"),
                         ("status", "fresh")):
    home = home_with_groups("groups-fault")
    what = "%s then %s" % (fault, follow_up)
    try:
        before = links(home)
        if fault == "status":
            os.mkdir(home.status_file)
            proc = home.massload()
            os.rmdir(home.status_file)
        else:
            proc = home.massload(env={"QUARN_FAULTS": fault})
        check(proc.returncode != 0, what + ": the run fails")
        check(links(home) == before, what + ": the stored links are all kept: %r" % links(home))
        if follow_up == "fresh":
            # The administrator gives the failed load up and parses the file again.
            if os.path.exists(home.status_file):
                os.remove(home.status_file)
            shutil.rmtree(home.tmp_dir, ignore_errors=True)
        again = home.massload()
        check(again.returncode == 0, what + ": the rerun: " + again.stderr[-400:])
        check(home.dump() == clean, what + ": the store equals two clean runs'")
    finally:
        home.close()
finish()
