"""The home's schema files hold what a stock slapd serves: a slapd with the stock core,
cosine, inetorgperson and nis schema files is started, and its subschema entry is compared
with the home's files by OID and names, both ways. Every attribute type and object class of
the system files is served under the same OID and names; every one the stock files add to
slapd's built-in schema is in the system files; the directory's own files define the only
ones slapd lacks. Every matching rule
the files define is one slapd has."""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SCHEMA = sys.argv[1]
STOCK = ["core", "cosine", "inetorgperson", "nis"]
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: " + what, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def words(body):
    return re.findall(r"'[^']*'|\(|\)|[^\s()']+", body)


def names_of(body):
    w = words(body)
    for i, word in enumerate(w):
        if word.upper() == "NAME":
            if w[i + 1] == "(":
                return tuple(x.strip("'").lower() for x in w[i + 2:w.index(")", i + 2)])
            return (w[i + 1].strip("'").lower(),)
    return ()


def home_definitions(files):
    """{(kind, oid): names} of the home's files; kind in attributetypes, objectclasses,
    matchingrules, ldapsyntaxes."""
    found = {}
    for path in files:
        logical = []
        with open(path) as f:
            for line in f:
                line = line.rstrip("\n")
                if line.startswith((" ", "\t")):
                    logical[-1] += " " + line.strip()
                elif line and not line.startswith("#"):
                    logical.append(line)
        for line in logical:
            keyword, _, body = line.partition(":")
            oid = words(body)[1]
            found[(keyword.strip().lower(), oid)] = names_of(body)
    return found


def subschema(includes, directory):
    """{(kind, oid): names} that a slapd with the includes serves."""
    conf = os.path.join(directory, "slapd.conf")
    os.makedirs(os.path.join(directory, "db"), exist_ok=True)
    with open(conf, "w") as f:
        for schema in includes:
            f.write("include /etc/ldap/schema/%s.schema\n" % schema)
        f.write("pidfile %s/slapd.pid\nmodulepath /usr/lib/ldap\nmoduleload back_mdb\n"
                "database monitor\ndatabase mdb\nsuffix \"cn=x\"\ndirectory %s/db\n"
                "maxsize 10485760\n" % (directory, directory))
    port = free_port()
    proc = subprocess.run(["/usr/sbin/slapd", "-f", conf, "-h", "ldap://127.0.0.1:%d/" % port],
                          capture_output=True, text=True)
    check(proc.returncode == 0, "slapd starts: " + proc.stderr)
    pid_file = os.path.join(directory, "slapd.pid")
    try:
        for _ in range(100):
            result = subprocess.run(["ldapsearch", "-x", "-LLL", "-o", "ldif-wrap=no", "-H",
                                     "ldap://127.0.0.1:%d" % port, "-s", "base", "-b",
                                     "cn=Subschema", "(objectClass=*)", "attributeTypes",
                                     "objectClasses", "matchingRules", "ldapSyntaxes"],
                                    capture_output=True, text=True)
            if result.returncode == 0:
                break
            time.sleep(0.1)
        check(result.returncode == 0, "the subschema entry is read: " + result.stderr)
    finally:
        if os.path.exists(pid_file):
            with open(pid_file) as f:
                pid = int(f.read().strip())
            os.kill(pid, 15)
            for _ in range(100):
                try:
                    os.kill(pid, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.1)
    served = {}
    for line in result.stdout.split("\n"):
        name, _, body = line.partition(": ")
        if body.startswith("("):
            served[(name.lower(), words(body)[1])] = names_of(body)
            if name.lower() == "attributetypes":  # the rules it names (some are not listed)
                for rule in re.findall(r"(?:EQUALITY|ORDERING|SUBSTR) (\S+)", body):
                    served[("matchingrules", "used:" + rule.lower())] = (rule.lower(),)
    return served


def main():
    if not os.access("/usr/sbin/slapd", os.X_OK):
        print("skipped: no /usr/sbin/slapd")
        return 0
    top = tempfile.mkdtemp(prefix="lda-subschema-")
    try:
        stock = subschema(STOCK, os.path.join(top, "stock"))
        bare = subschema([], os.path.join(top, "bare"))
    finally:
        shutil.rmtree(top, ignore_errors=True)
    system = home_definitions([os.path.join(SCHEMA, n) for n in (
        "V3.system.at", "V3.system.oc", "V3.ldapsyntaxes", "V3.matchingrules")])
    own = home_definitions([os.path.join(SCHEMA, n) for n in ("V3.zorvex.at", "V3.zorvex.oc")])
    kinds = ("attributetypes", "objectclasses")
    added_by_stock = {k: v for k, v in stock.items() if k not in bare and k[0] in kinds}
    check(len(added_by_stock) > 150, "the stock files add definitions: %d" % len(added_by_stock))

    for key, names in system.items():
        if key[0] not in kinds:
            continue
        check(key in stock, "slapd serves %s %s %s" % (key + (names,)))
        check(key not in stock or stock[key] == names,
              "slapd names %s %s as the home does: %r, %r" % (key + (stock.get(key), names)))
    for key, names in added_by_stock.items():
        check(key in system, "the system files hold %s %s %r" % (key + (names,)))
    for key, names in own.items():
        check(key not in stock, "slapd lacks the directory's own %s %s %r" % (key + (names,)))
        served_names = {n for k, ns in stock.items() for n in ns if k[0] == key[0]}
        check(not set(names) & served_names, "no own name is one of slapd's: %r" % (names,))
    served_rules = {n for k, ns in stock.items() for n in ns if k[0] == "matchingrules"}
    for key, names in system.items():
        if key[0] == "matchingrules":
            check(set(names) <= served_rules, "slapd has the matching rule %r" % (names,))

    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("all checks passed")
    return 0


sys.exit(main())
