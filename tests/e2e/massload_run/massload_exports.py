"""LDIF files as other directories export them (tests/fixtures/exports: posix accounts and
groups, hosts, networks, RPC programs and services, a domain tree, inetOrgPerson with its
attributes, language-tagged values, RFC 4514 names, pre-hashed passwords), each loaded by
massload into a home whose configuration names its suffix and served by the managed
server: what ldapsearch returns must be, value by value, what a stock slapd (core, cosine,
inetorgperson and nis) makes of the same file with slapadd and slapcat, and every user
binds with the password the file gave. Then several files under their own suffixes (one
of them a file of two suffixes) loaded into one home before one start, and the store of
that home restored from a backup into a new home: all served."""
import base64
import os
import re
import shutil
import subprocess
import sys
import tempfile

from massload_support import DATABASE, SCHEMA, STAGE, Home, ManagedServer, check, finish

CONTROL, SAMPLE, FIXTURES = sys.argv[3], sys.argv[4], sys.argv[5]
# The password behind every pre-hashed value of the fixtures; a value that names no scheme
# is its own password.
HASHED = "Tr0ub4dor&3"
SCHEMES = re.compile(r"^\{(MD5|SMD5|SHA|SSHA|SHA256|SSHA256|SHA384|SSHA384|SHA512|SSHA512|"
                     r"CRYPT)\}", re.I)
# Operational attributes each server makes itself; userPassword is checked by binding.
LEFT_OUT = {"userpassword", "entryuuid", "entrycsn", "createtimestamp", "modifytimestamp",
            "creatorsname", "modifiersname", "entrydn", "subschemasubentry", "hassubordinates",
            "contextcsn"}
# Attributes whose values are names: compared as names (RFC 4514), not as strings.
NAME_VALUED = {"member", "uniquemember", "owner", "seealso", "manager", "secretary"}
STOCK_SCHEMA = ("core", "cosine", "inetorgperson", "nis")
# fixture file: its suffix
TABLE = [("posix.ldif", "dc=unix,dc=example"),
         ("network.ldif", "ou=net,o=nis"),
         ("domain.ldif", "dc=example,dc=org"),
         ("people.ldif", "o=Example Inc"),
         ("names.ldif", "dc=names,dc=test")]


def read_ldif(text):
    """The records of LDIF text: [(dn, {attribute (lower case): [value bytes]})]."""
    records = []
    logical = []
    for line in text.split("\n"):
        if line.startswith(" ") and logical:
            logical[-1] += line[1:]
        elif line.startswith("#"):
            continue
        else:
            logical.append(line)
    dn, values = None, {}
    for line in logical + [""]:
        if line == "":
            if dn is not None:
                records.append((dn, values))
            dn, values = None, {}
            continue
        name, _, rest = line.partition(":")
        if rest.startswith(":"):
            value = base64.b64decode(rest[1:].strip())
        else:
            value = rest[1:] if rest.startswith(" ") else rest
            value = value.encode("utf-8", "surrogateescape")
        if name.lower() == "dn":
            dn = value.decode("utf-8")
        else:
            values.setdefault(name.lower(), []).append(value)
    return records


def unescape_rdn_value(text):
    out = bytearray()
    i = 0
    raw = text.encode("utf-8")
    while i < len(raw):
        c = raw[i:i + 1]
        if c == b"\\" and re.fullmatch(rb"[0-9a-fA-F]{2}", raw[i + 1:i + 3]):
            out += bytes([int(raw[i + 1:i + 3], 16)])
            i += 3
        elif c == b"\\":
            out += raw[i + 1:i + 2]
            i += 2
        else:
            out += c
            i += 1
    return bytes(out).decode("utf-8").strip().lower()


def split_unescaped(text, separator):
    parts, current, i = [], "", 0
    while i < len(text):
        if text[i] == "\\":
            current += text[i:i + 2]
            i += 2
            continue
        if text[i] == separator:
            parts.append(current)
            current = ""
        else:
            current += text[i]
        i += 1
    parts.append(current)
    return parts


def name_key(dn):
    """A DN as RFC 4514 reads it: each RDN a set of (type, value), case folded."""
    if isinstance(dn, bytes):
        dn = dn.decode("utf-8")
    rdns = []
    for rdn in split_unescaped(dn, ","):
        pairs = []
        for ava in split_unescaped(rdn, "+"):
            kind, _, value = ava.partition("=")
            pairs.append((kind.strip().lower(), unescape_rdn_value(value)))
        rdns.append(tuple(sorted(pairs)))
    return tuple(rdns)


def comparable(records):
    """{name key: (dn, {attribute: sorted values})}, the left-out attributes gone."""
    out = {}
    for dn, values in records:
        kept = {}
        for name, vals in values.items():
            if name in LEFT_OUT:
                continue
            if name.split(";")[0] in NAME_VALUED:
                vals = [repr(name_key(v)).encode() for v in vals]
            kept[name] = sorted(vals)
        out[name_key(dn)] = (dn, kept)
    return out


def stock_entries(path, suffix, top):
    """What a stock slapd makes of the file: slapadd, then slapcat."""
    directory = tempfile.mkdtemp(prefix="stock-", dir=top)
    conf = os.path.join(directory, "slapd.conf")
    with open(conf, "w") as f:
        f.write("".join("include /etc/ldap/schema/%s.schema\n" % s for s in STOCK_SCHEMA) +
                "modulepath /usr/lib/ldap\nmoduleload back_mdb\n"
                "database mdb\nsuffix \"%s\"\ndirectory %s\n" % (suffix, directory))
    proc = subprocess.run(["/usr/sbin/slapadd", "-q", "-f", conf, "-l", path],
                          capture_output=True, text=True)
    assert proc.returncode == 0, "a stock slapadd takes %s: %s" % (path, proc.stderr)
    proc = subprocess.run(["/usr/sbin/slapcat", "-f", conf, "-o", "ldif-wrap=no"],
                          capture_output=True)
    assert proc.returncode == 0, proc.stderr
    return read_ldif(proc.stdout.decode("utf-8", "surrogateescape"))


def served_entries(server, suffix):
    proc = server.ldap("ldapsearch", "-LLL", "-o", "ldif-wrap=no", "-b", suffix,
                       "(objectClass=*)", "*", "+")
    check(proc.returncode == 0, "ldapsearch %s: %s" % (suffix, proc.stderr))
    return read_ldif(proc.stdout)


def compare(what, served, stock, expected):
    """Checks the served entries against the stock slapd's, of which there must be
    expected; prints what was compared."""
    served, stock = comparable(served), comparable(stock)
    check(len(stock) == expected, "%s: a stock slapd serves %d entries of %d" % (
        what, len(stock), expected))
    print("%s: %d entries, %d values compared" % (what, len(stock), sum(
        len(v) for _, values in stock.values() for v in values.values())), flush=True)
    for key in sorted(set(stock) - set(served)):
        check(False, "%s: %s is not served" % (what, stock[key][0]))
    for key in sorted(set(served) - set(stock)):
        check(False, "%s: %s is served, but a stock slapd has no such entry" % (what,
                                                                               served[key][0]))
    for key in sorted(set(served) & set(stock)):
        dn, mine = served[key]
        theirs = stock[key][1]
        check(dn.encode() == stock[key][0].encode() or name_key(dn) == name_key(stock[key][0]),
              "%s: the name %r (stock %r)" % (what, dn, stock[key][0]))
        for name in sorted(set(mine) | set(theirs)):
            check(mine.get(name) == theirs.get(name),
                  "%s: %s %s: served %r, stock %r" % (what, dn, name, mine.get(name),
                                                     theirs.get(name)))


def users(path):
    """(dn, password) of every entry of the file with a userPassword."""
    with open(path, encoding="utf-8") as f:
        records = read_ldif(f.read())
    found = []
    for dn, values in records:
        for value in values.get("userpassword", []):
            text = value.decode("utf-8")
            found.append((dn, HASHED if SCHEMES.match(text) else text))
    return found


def bind(server, dn, password):
    return subprocess.run(["ldapwhoami", "-x", "-H", "ldap://127.0.0.1:%d" % server.port,
                           "-D", dn, "-w", password], capture_output=True, text=True,
                          timeout=60)


def check_binds(what, server, path):
    for dn, password in users(path):
        proc = bind(server, dn, password)
        check(proc.returncode == 0, "%s: %s binds with its password: %s" % (what, dn,
                                                                            proc.stderr.strip()))
        proc = bind(server, dn, password + "x")
        check(proc.returncode == 49, "%s: %s is refused a wrong password (%d)" % (
            what, dn, proc.returncode))


def export_home(name, suffixes):
    """A home whose configuration names the suffixes; massload reads the schema files the
    sample configuration includes."""
    with open(SAMPLE) as f:
        includes = [line.split(":", 1)[1].strip() for line in f
                    if line.lower().startswith("zorvex-slapdincludeschema:")]
    home = Home(name, suffixes=suffixes, schema_files=[os.path.basename(i) for i in includes])
    return home, ManagedServer(home, CONTROL, SAMPLE, [s for s in suffixes if s != "o=example"])


def load(home, path):
    proc = home.massload(input_file=path)
    check(proc.returncode == 0, "massload %s: exit %d\n%s%s" % (
        os.path.basename(path), proc.returncode, proc.stdout[-1500:], proc.stderr[-1500:]))
    return proc.returncode == 0


def serve_and_compare(what, server, top, files):
    """Starts the server; each file's entries as a stock slapd has them; every user binds."""
    proc = server.start()
    check(proc.returncode == 0, "%s: start: %s %s" % (what, proc.stderr,
                                                       server.log_text()[-1500:]))
    if proc.returncode != 0:
        return
    for path, suffix in files:
        with open(path, encoding="utf-8") as f:
            expected = len(read_ldif(f.read()))
        compare("%s (%s)" % (what, os.path.basename(path)), served_entries(server, suffix),
                stock_entries(path, suffix, top), expected)
        check_binds(what, server, path)
    server.stop()


def one_file_each():
    schemes = set()
    for name, suffix in TABLE:
        path = os.path.join(FIXTURES, name)
        with open(path, encoding="utf-8") as f:
            for _, values in read_ldif(f.read()):
                for value in values.get("userpassword", []):
                    found = SCHEMES.match(value.decode())
                    schemes.add(found.group(1).upper() if found else "plain")
        home, server = export_home(name.split(".")[0], [suffix])
        try:
            if load(home, path):
                serve_and_compare("alone", server, home.top, [(path, suffix)])
        finally:
            subprocess.run([CONTROL, "stop"], env=server.env, capture_output=True)
            home.close()
    check(schemes >= {"plain", "MD5", "SMD5", "SHA", "SSHA", "SSHA256", "CRYPT"},
          "the fixtures' passwords cover every scheme: %s" % sorted(schemes))


def one_home(top):
    """Every file into one home before one start; the first two as one file of two
    suffixes. Returns the home and server (stopped) for the restore."""
    suffixes = [suffix for _, suffix in TABLE]
    home, server = export_home("all", suffixes)
    files = [(os.path.join(FIXTURES, name), suffix) for name, suffix in TABLE]
    both = os.path.join(top, "two-suffixes.ldif")
    with open(both, "wb") as out:
        for path, _ in files[:2]:
            with open(path, "rb") as f:
                out.write(f.read() + b"\n")
    ok = load(home, both)
    for path, _ in files[2:]:
        ok = load(home, path) and ok
    if ok:
        serve_and_compare("one home", server, home.top, files)
    return home, server, files


def restored(home, server, files):
    """The store of the home backed up, the server's databases and the store lost, the
    store restored: the next start serves every suffix again (the backup's store holds
    several)."""
    backup = os.path.join(home.top, "backup")
    os.makedirs(backup)
    bin_dir = os.path.join(STAGE, "bin")
    # The sample configuration's change log has a store database of its own, and the
    # schema changes a file (none yet).
    subprocess.run([os.path.join(bin_dir, "quarn"), "create", "database", "ldapclog"],
                   env=home.env, capture_output=True, check=True)
    changes = os.path.join(home.home, "etc", "V3.modifiedschema")
    if not os.path.exists(changes):
        open(changes, "w").close()
    proc = subprocess.run([os.path.join(bin_dir, "backuptask"), "-d", backup], env=server.env,
                          capture_output=True, text=True, timeout=300)
    check(proc.returncode == 0, "backuptask: %s %s" % (proc.stdout, proc.stderr))
    shutil.rmtree(server.state)
    for extra in ("", "-wal", "-shm"):
        if os.path.exists(home.db_file + extra):
            os.remove(home.db_file + extra)
    subprocess.run([os.path.join(bin_dir, "quarn"), "create", "database", DATABASE],
                   env=home.env, capture_output=True, check=True)
    proc = subprocess.run([os.path.join(bin_dir, "restoretask"), "-d", backup], env=server.env,
                          capture_output=True, text=True, timeout=300)
    check(proc.returncode == 0, "restoretask: %s %s" % (proc.stdout, proc.stderr))
    if proc.returncode == 0:
        serve_and_compare("restored store", server, home.top, files)


def main():
    assert os.path.isdir(SCHEMA)
    top = tempfile.mkdtemp(prefix="lda-exports-")
    try:
        one_file_each()
        home, server, files = one_home(top)
        try:
            restored(home, server, files)
        finally:
            subprocess.run([CONTROL, "stop"], env=server.env, capture_output=True)
            home.close()
    finally:
        shutil.rmtree(top, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()
