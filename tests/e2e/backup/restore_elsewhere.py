#!/usr/bin/env python3
"""A backup restored where it was not made: into its own home started over
(ldahome.py up --fresh) and into a new home at another path. The backup holds a second
suffix and a schema addition that the new homes lack; after restoretask (without -n) and
a start, every entry is served as before and its users bind, and nothing is written at
the old home's paths. With -n the configuration is kept: a suffix of the backup that it
lacks is refused, naming the suffix, before anything changes. Real slapd, real OpenLDAP
client tools, the homes laid out by scripts/ldahome.py."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

parser = argparse.ArgumentParser()
parser.add_argument("--scripts", required=True)
parser.add_argument("--stage", required=True)
parser.add_argument("--tools", required=True)
ARGS = parser.parse_args()
sys.path.insert(0, ARGS.scripts)
import ldahome  # noqa: E402

EXTRA = "o=Extra Co"
USERS = {"uid=ann,ou=people,o=example": "ann-pass", "uid=bob,ou=people,o=example": "bob-pass",
         "uid=cy," + EXTRA: "cy-pass"}
SCHEMA_ADDITION = (
    "attributetypes: ( 1.3.6.1.4.1.32473.55.1 NAME 'exampleBadge' EQUALITY caseIgnoreMatch "
    "SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )\n"
    "objectclasses: ( 1.3.6.1.4.1.32473.55.2 NAME 'exampleBadgeHolder' SUP top AUXILIARY "
    "MAY exampleBadge )\n")
failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what)
    if not condition:
        failures.append(what)


def read(path):
    with open(path) as f:
        return f.read()


def up(home, **kw):
    _, port, _ = ldahome.up(home, ARGS.stage, ARGS.tools, **kw)
    return port


def task(home, program, *args):
    return subprocess.run([os.path.join(home, "bin", program), *args],
                          env=ldahome.environment(home), capture_output=True, text=True,
                          timeout=300)


def served(home, port):
    """Every entry of both suffixes, as ldapsearch gives them (operational attributes
    left out), in a form to compare."""
    entries = {}
    for base in ("o=example", EXTRA):
        result = ldahome.admin_ldap(home, port, "ldapsearch", "-LLL", "-o", "ldif-wrap=no",
                                    "-b", base, "(objectClass=*)")
        if result.returncode != 0:
            entries[base] = "search failed: " + result.stderr.strip()
            continue
        for block in result.stdout.strip().split("\n\n"):
            lines = block.splitlines()
            entries[lines[0]] = sorted(lines[1:])
    return entries


def binds(port):
    """Whether each user binds with its password (ldapwhoami)."""
    return {dn: subprocess.run(["ldapwhoami", "-x", "-H", f"ldap://127.0.0.1:{port}", "-D", dn,
                                "-w", password], capture_output=True).returncode == 0
            for dn, password in USERS.items()}


def add_suffix(home, suffix):
    """A second suffix in the configuration's directory back end, as the suffix page adds it."""
    conf = os.path.join(home, "etc", "slapd32.conf")
    text = read(conf)
    text = text.replace("zorvex-slapdSuffix: cn=localhost\n",
                        f"zorvex-slapdSuffix: cn=localhost\nzorvex-slapdSuffix: {suffix}\n", 1)
    with open(conf, "w") as out:
        out.write(text)


def the_old_home(root):
    """A home with the sample's suffix and a second one, a schema addition, users with
    passwords; backed up (the server running) into root/backup."""
    home = os.path.join(root, "old")
    up(home)
    ldahome.down(home)
    add_suffix(home, EXTRA)
    with open(os.path.join(home, "etc", "V3.modifiedschema"), "a") as out:
        out.write(SCHEMA_ADDITION)
    port = up(home)
    ldif = "dn: ou=people,o=example\nobjectClass: organizationalUnit\nou: people\n\n"
    ldif += f"dn: {EXTRA}\nobjectClass: organization\no: Extra Co\n\n"
    for dn, password in USERS.items():
        uid = dn.split(",")[0][4:]
        ldif += (f"dn: {dn}\nobjectClass: inetOrgPerson\nobjectClass: exampleBadgeHolder\n"
                 f"uid: {uid}\ncn: {uid}\nsn: {uid}\nexampleBadge: B-{uid}\n"
                 f"userPassword: {password}\n\n")
    added = ldahome.admin_ldap(home, port, "ldapadd", text=ldif)
    check(added.returncode == 0, "entries added: " + added.stderr.strip())
    backup = os.path.join(root, "backup")
    os.makedirs(backup)
    result = task(home, "backuptask", "-d", backup)
    check(result.returncode == 0, f"backup ({result.returncode}): {result.stdout[-500:]}")
    expected = served(home, port)
    check(len(expected) == 6 and all(binds(port).values()),
          "the old home serves its entries and its users bind: %r" % sorted(expected))
    ldahome.down(home)
    return home, backup, expected


def restored_serves(home, backup, expected, what, *options):
    result = task(home, "restoretask", "-d", backup, *options)
    check(result.returncode == 0,
          f"{what}: restore ({result.returncode}): {(result.stdout + result.stderr)[-800:]}")
    port = up(home)
    got = served(home, port)
    check(got == expected, f"{what}: every entry served as before: " +
          repr({k: got.get(k) for k in set(got) | set(expected) if got.get(k) != expected.get(k)}))
    check(all(binds(port).values()), f"{what}: the users bind: {binds(port)}")
    check(SCHEMA_ADDITION in read(os.path.join(home, "etc", "V3.modifiedschema")),
          f"{what}: the schema addition went to the home's own etc/")
    ldahome.down(home)


def main():
    root = tempfile.mkdtemp(prefix="lda-elsewhere-")
    os.chmod(root, 0o755)  # the web server's user runs the servers of the homes below
    try:
        old, backup, expected = the_old_home(root)

        # The same home started over: the sample configuration, one suffix, no addition.
        ldahome.up(old, ARGS.stage, ARGS.tools, fresh=True)
        ldahome.down(old)
        check(EXTRA not in read(os.path.join(old, "etc", "slapd32.conf")),
              "the fresh home lacks the backup's second suffix")
        result = task(old, "restoretask", "-d", backup, "-n")
        check(result.returncode == 13 and f"the suffix {EXTRA}" in result.stdout and
              "without -n" in result.stdout,
              f"-n into the fresh home: the missing suffix named ({result.returncode}): "
              + result.stdout[-500:])
        restored_serves(old, backup, expected, "fresh home")

        # A new home at another path, the old one gone: nothing may be written there.
        gone = os.path.join(root, "gone")
        os.rename(old, gone)
        new = os.path.join(root, "new")
        up(new)
        ldahome.down(new)
        restored_serves(new, backup, expected, "home at another path")
        check(not os.path.exists(old), "nothing written at the old home's paths")
        # Its configuration now has the second suffix: -n restores the data alone.
        restored_serves(new, backup, expected, "home at another path, -n", "-n")
    finally:
        for home in ("old", "gone", "new"):
            ldahome.down(os.path.join(root, home))
        shutil.rmtree(root, ignore_errors=True)
    if failures:
        sys.exit("%d failures" % len(failures))
    print("all passed")


main()
