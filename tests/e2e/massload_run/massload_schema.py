"""The directory's own attributes reach the managed server: an entry that carries access
control (aclEntry, aclPropagate), ownership (entryOwner, ownerPropagate) and nested groups
(zorvex-memberGroup), loaded by massload into a home with the sample configuration, is
served after the next start with every value (its copy in the server carries the
directory's auxiliary class, the only difference), returned by name and with "*" under
slapd's schema check, and can still be modified over LDAP. Standard entries (posix
accounts and groups, hosts, a domain tree) load and are served beside it."""
import os
import socket
import subprocess
import sys

from massload_support import DATABASE, INSTANCE, Home, check, finish

CONTROL, SAMPLE = sys.argv[3], sys.argv[4]
ADMIN_DN, ADMIN_PW = "cn=root", "secret"  # the sample configuration's administrator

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
""" % "".join("%s: %s\n" % (name, value) for name, values in OWN.items() for value in values)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """The home's managed slapd, through the sample configuration and lda_slapd_control."""

    def __init__(self, home):
        self.port = free_port()
        self.env = dict(home.env, LDA_SLAPD_HOST="127.0.0.1")
        self.env.pop("Confkit", None)
        self.error_log = os.path.join(home.home, "var", "ldap", "slapd.errors")
        with open(SAMPLE) as f:
            text = f.read()
        text = (text.replace("zorvex-slapdDbInstance: ldapquarn", "zorvex-slapdDbInstance: " + INSTANCE)
                .replace("zorvex-slapdDbName: ldapquarn", "zorvex-slapdDbName: " + DATABASE)
                .replace("zorvex-slapdDbUserID: ldapquarn", "zorvex-slapdDbUserID: ldapdb2"))
        path = os.path.join(home.home, "etc", "slapd32.conf")
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o600)

    def control(self, *words):
        return subprocess.run([CONTROL] + list(words), env=self.env, capture_output=True,
                              text=True, timeout=120)

    def ldap(self, tool, *args, input_text=None):
        return subprocess.run([tool, "-x", "-H", "ldap://127.0.0.1:%d" % self.port,
                               "-D", ADMIN_DN, "-w", ADMIN_PW] + list(args),
                              input=input_text, capture_output=True, text=True, timeout=120)

    def entry(self, dn, *attributes):
        """{attribute (lower case): [values]} of the entry, or None."""
        proc = self.ldap("ldapsearch", "-LLL", "-o", "ldif-wrap=no", "-s", "base", "-b", dn,
                         "(objectClass=*)", *attributes)
        if proc.returncode != 0:
            return None
        values = {}
        for line in proc.stdout.split("\n")[1:]:
            if line:
                name, _, value = line.partition(": ")
                values.setdefault(name.lower(), []).append(value)
        return values

    def log_text(self):
        try:
            with open(self.error_log) as f:
                return f.read()
        except FileNotFoundError:
            return ""


def main():
    home = Home("schema")
    server = Server(home)
    try:
        home.write_input(LDIF)
        proc = home.massload()
        check(proc.returncode == 0, "massload takes standard and own attributes: " +
              proc.stdout[-1500:] + proc.stderr[-1500:])
        proc = server.control("start", str(server.port))
        check(proc.returncode == 0, "the server starts: " + proc.stderr + server.log_text()[-1500:])
        with open(os.path.join(home.home, "var", "ldap", "slapd", "slapd-generated.conf")) as f:
            generated = f.read()
        check("attributetype ( 1.3.18.0.2.4.3002 NAME 'aclEntry'" in generated and
              "USAGE" not in generated and "matchingrule" not in generated.lower(),
              "the generated configuration defines the own types as user attributes")
        check(subprocess.run(["/usr/sbin/slaptest", "-u", "-f", os.path.join(
            home.home, "var", "ldap", "slapd", "slapd-generated.conf")],
            capture_output=True).returncode == 0, "slaptest takes the generated configuration")

        owned = "uid=owned,o=example"
        star = server.entry(owned, "*")
        check(star is not None, "the entry is served")
        star = star or {}
        for name, values in OWN.items():
            check(sorted(star.get(name, [])) == sorted(values),
                  "%s comes back with '*': %r" % (name, star.get(name)))
            by_name = server.entry(owned, name) or {}
            check(sorted(by_name.get(name, [])) == sorted(values),
                  "%s comes back by name: %r" % (name, by_name.get(name)))
        check(sorted(v.lower() for v in star.get("objectclass", [])) ==
              ["inetorgperson", "zorvex-directoryobject"],
              "the auxiliary class is the one addition: %r" % star.get("objectclass"))
        check(star.get("roomnumber") == ["12"], "a cosine attribute is served")

        proc = server.ldap("ldapmodify", input_text="dn: %s\nchangetype: modify\n"
                           "replace: description\ndescription: changed\n-\n"
                           "delete: aclEntry\naclEntry: group:cn=ANYBODY:normal:rsc\n-\n"
                           "replace: ownerPropagate\nownerPropagate: TRUE\n" % owned)
        check(proc.returncode == 0, "the entry can be modified over LDAP: " + proc.stderr)
        after = server.entry(owned, "*") or {}
        check(after.get("description") == ["changed"] and
              after.get("aclentry") == [OWN["aclentry"][0]] and
              after.get("ownerpropagate") == ["TRUE"], "the modification shows: %r" % after)

        posix = server.entry("uid=posix,o=example") or {}
        check(posix.get("uidnumber") == ["1001"] and posix.get("loginshell") == ["/bin/sh"],
              "a posix account is served: %r" % posix)
        for dn in ("cn=staff,o=example", "cn=host1,o=example", "dc=example,o=example"):
            check(server.entry(dn) is not None, dn + " is served")
        check(server.control("stop").returncode == 0, "the server stops")
    finally:
        server.control("stop")
        home.close()
    finish()


main()
