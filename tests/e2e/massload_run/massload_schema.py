"""The directory's own attributes reach the managed server: an entry that carries access
control (aclEntry, aclPropagate), ownership (entryOwner, ownerPropagate) and nested groups
(zorvex-memberGroup), loaded by massload into a home with the sample configuration, is
served after the next start with every value (its copy in the server carries the
directory's auxiliary class, the only difference), returned by name and with "*" under
slapd's schema check, and can still be modified over LDAP. Standard entries (posix
accounts and groups, hosts, a domain tree) load and are served beside it. The additions
file's types load as the include list's do; a definition of it that slapd refuses (edited
by hand) stops no start: the error log names it with slapd's reason and the file's other
definitions are served."""
import os
import subprocess
import sys

from massload_support import BIN, Home, ManagedServer, check, finish

CONTROL, SAMPLE = sys.argv[3], sys.argv[4]

OWN = {
    # In the form the store keeps them (DNs in their normal form, every item named).
    "aclentry": ["access-id:uid=OWNED,o=EXAMPLE:normal:rwsc:object:ad",
                 "group:cn=ANYBODY:normal:rsc"],
    "aclpropagate": ["TRUE"],
    "entryowner": ["access-id:cn=ROOT"],
    "ownerpropagate": ["FALSE"],
    "zorvex-membergroup": ["cn=team,o=example"],
}

LDIF = """dn: o=example
objectclass: organization
o: example

dn: cn=team,o=example
objectclass: groupOfNames
cn: team
member: uid=owned,o=example

dn: uid=owned,o=example
objectclass: inetOrgPerson
uid: owned
cn: Owned
sn: Person
roomNumber: 12
%s
dn: uid=posix,o=example
objectclass: account
objectclass: posixAccount
objectclass: shadowAccount
uid: posix
cn: Posix User
uidNumber: 1001
gidNumber: 100
homeDirectory: /home/posix
loginShell: /bin/sh
shadowLastChange: 19000

dn: cn=staff,o=example
objectclass: posixGroup
cn: staff
gidNumber: 100
memberUid: posix

dn: cn=host1,o=example
objectclass: device
objectclass: ipHost
cn: host1
ipHostNumber: 192.0.2.1

dn: dc=example,o=example
objectclass: domain
objectclass: domainRelatedObject
dc: example
associatedDomain: example.com

dn: cn=added,o=example
objectclass: organizationalRole
objectclass: stillServed
cn: added
stillLoaded: a type of the additions file
""" % "".join("%s: %s\n" % (name, value) for name, values in OWN.items() for value in values)


def entry(server, dn, *attributes):
    """{attribute (lower case): [values]} of the entry, or None."""
    return server.search(dn, "base", *attributes).get(dn.lower())


def main():
    home = Home("schema")
    server = ManagedServer(home, CONTROL, SAMPLE)
    try:
        with open(os.path.join(home.home, "etc", "V3.modifiedschema"), "w") as f:
            f.write("attributetypes: ( 2.25.30 NAME 'handEdited' EQUALITY noSuchMatch\n"
                    "  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )\n"
                    "attributetypes: ( 2.25.32 NAME 'stillLoaded' EQUALITY caseIgnoreMatch\n"
                    "  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15{64} )\n"
                    "objectclasses: ( 2.25.31 NAME 'stillServed' SUP top AUXILIARY\n"
                    "  MAY ( description $ stillLoaded ) )\n")
        home.write_input(LDIF)
        # massload reads the home's configuration as an installation has it: the include
        # list and the additions file (and the change log's database it names).
        subprocess.run([os.path.join(BIN, "quarn"), "create", "database", "ldapclog"],
                       env=home.env, capture_output=True, check=True)
        proc = home.massload(env={"Confkit": None})
        check(proc.returncode == 0, "massload takes standard and own attributes: " +
              proc.stdout[-1500:] + proc.stderr[-1500:])
        proc = server.start()
        check(proc.returncode == 0, "the server starts: " + proc.stderr + server.log_text()[-1500:])
        check("V3.modifiedschema, line 1: the server refuses handEdited: " in server.log_text()
              and "noSuchMatch" in server.log_text(),
              "the error log names the refused definition: " + server.log_text()[-1500:])
        with open(os.path.join(home.home, "var", "ldap", "slapd", "slapd-generated.conf")) as f:
            generated = "".join(line for line in f if not line.startswith("#"))
        check("attributetype ( 1.3.18.0.2.4.3002 NAME 'aclEntry'" in generated and
              "USAGE" not in generated and "matchingrule" not in generated.lower(),
              "the generated configuration defines the own types as user attributes")
        check(subprocess.run(["/usr/sbin/slaptest", "-u", "-f", os.path.join(
            home.home, "var", "ldap", "slapd", "slapd-generated.conf")],
            capture_output=True).returncode == 0, "slaptest takes the generated configuration")

        owned = "uid=owned,o=example"
        star = entry(server, owned, "*")
        check(star is not None, "the entry is served")
        star = star or {}
        for name, values in OWN.items():
            check(sorted(star.get(name, [])) == sorted(values),
                  "%s comes back with '*': %r" % (name, star.get(name)))
            by_name = entry(server, owned, name) or {}
            check(sorted(by_name.get(name, [])) == sorted(values),
                  "%s comes back by name: %r" % (name, by_name.get(name)))
        loaded = {}
        for line in LDIF.split("\n\n")[2].split("\n")[1:]:
            if line:
                name, _, value = line.partition(": ")
                loaded.setdefault(name.lower(), []).append(value)
        loaded["objectclass"].append("zorvex-directoryObject")
        check({k: sorted(v) for k, v in star.items()} == {k: sorted(v) for k, v in loaded.items()},
              "the auxiliary class is the one addition: %r" % star)
        check(star.get("roomnumber") == ["12"], "a cosine attribute is served")

        proc = server.ldap("ldapmodify", input_text="dn: %s\nchangetype: modify\n"
                           "replace: description\ndescription: changed\n-\n"
                           "delete: aclEntry\naclEntry: group:cn=ANYBODY:normal:rsc\n-\n"
                           "replace: ownerPropagate\nownerPropagate: TRUE\n" % owned)
        check(proc.returncode == 0, "the entry can be modified over LDAP: " + proc.stderr)
        after = entry(server, owned, "*") or {}
        check(after.get("description") == ["changed"] and
              after.get("aclentry") == [OWN["aclentry"][0]] and
              after.get("ownerpropagate") == ["TRUE"], "the modification shows: %r" % after)

        proc = server.ldap("ldapmodify", input_text="dn: %s\nchangetype: modify\n"
                           "add: objectClass\nobjectClass: stillServed\n" % owned)
        check(proc.returncode == 0, "the additions file's other class is served: " + proc.stderr)

        added = entry(server, "cn=added,o=example") or {}
        check(added.get("stillloaded") == ["a type of the additions file"],
              "a type of the additions file is loaded and served: %r" % added)

        posix = entry(server, "uid=posix,o=example") or {}
        check(posix.get("uidnumber") == ["1001"] and posix.get("loginshell") == ["/bin/sh"],
              "a posix account is served: %r" % posix)
        for dn in ("cn=staff,o=example", "cn=host1,o=example", "dc=example,o=example"):
            check(entry(server, dn) is not None, dn + " is served")
        server.stop()
    finally:
        subprocess.run([CONTROL, "stop"], env=server.env, capture_output=True)
        home.close()
    finish()


main()
