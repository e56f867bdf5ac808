"""Values as the directory server keeps them, loaded by massload and served by the managed
server as a stock slapd serves the same file: a plain value ending in a blank keeps it (a
password ending in a blank binds with it), uniqueMember values with an optional UID
("DN#'1000'B"), and a telephone number longer than its column (37 characters, and 26
characters of UTF-8: 38 bytes): refused, naming the widcol command line that widens the
column; that command, run as printed in a home laid out as the sample's (the directory's
back end, then the change log's), widens the directory's column, and the file then loads
and is served whole. Then the directory's own export (slapcat's output, operational
attributes and all) loads with massload, schema checked, and is served as it was."""
import os
import re
import shlex
import subprocess
import sys

from massload_exports import (bind, compare, export_home, read_ldif, served_entries,
                              stock_entries)
from massload_support import BIN, INSTANCE, PASSWORD, check, finish

SUFFIX = "o=example"
LONG_PHONE = "+1 555 0100 extension 1234567890 (day)"[:37]
UTF8_PHONE = "+49 30 12345 " + "ü" * 12 + "9"  # 26 characters, 38 bytes
assert len(LONG_PHONE) == 37 and len(UTF8_PHONE) == 26 and len(UTF8_PHONE.encode()) == 38

VALUES = """dn: o=example
objectClass: organization
o: example
description: ends in a blank 

dn: uid=blank,o=example
objectClass: inetOrgPerson
uid: blank
cn: Blank Password
sn: Blank
userPassword: pass word 
telephoneNumber: %s
telephoneNumber: %s

dn: cn=staff,o=example
objectClass: groupOfUniqueNames
cn: staff
uniqueMember: uid=blank,o=example#'1000'B
uniqueMember: dc=example,dc=com#'1'B
uniqueMember: uid=other,o=example
""" % (LONG_PHONE, UTF8_PHONE)


def with_change_log(home):
    """The home's flat configuration as the sample's: the directory's back end, then the
    change log's, whose store database is made too."""
    with open(home.config, "a") as f:
        f.write("database rdbm\nsuffix cn=changelog\ndatabasename ldapclog\ndbuserid ldapdb2\n"
                "dbuserpw %s\ndbinstance %s\n" % (PASSWORD, INSTANCE))
    subprocess.run([os.path.join(BIN, "quarn"), "create", "database", "ldapclog"],
                   env=home.env, capture_output=True, check=True)


def loaded_and_started(home, server, what, *args, input_file=None):
    """massload loads the file and the server starts, serving it."""
    proc = home.massload(*args, input_file=input_file)
    check(proc.returncode == 0, "%s loads: exit %d %s%s" % (
        what, proc.returncode, proc.stdout[-800:], proc.stderr[-1500:]))
    if proc.returncode != 0:
        return False
    start = server.start()
    check(start.returncode == 0, "start: %s %s" % (start.stderr, server.log_text()[-800:]))
    return start.returncode == 0


def remedy_and_values():
    home, server = export_home("values", [SUFFIX])
    try:
        with_change_log(home)
        with open(home.input, "w", encoding="utf-8") as f:
            f.write(VALUES)
        proc = home.massload()
        check(proc.returncode != 0, "the telephone number longer than its column is refused")
        check(home.query("SELECT COUNT(*) FROM sqlite_schema WHERE upper(name) = "
                         "'LDAP_ENTRY'")[0][0] == 0 or home.count("LDAP_ENTRY") == 0,
              "nothing is loaded while a value is refused")
        found = re.findall(r"^  (widcol .*)$", proc.stderr, re.M)
        check(len(found) == 1 and "-l 38 -t TELEPHONENUMBER" in (found or [""])[0],
              "the refusal names the widcol command for the longest value: %s" % proc.stderr)
        check("longer than its 32 bytes" in proc.stderr, "the entry's reason: " + proc.stderr)
        # A run given its flat file with -f names it to widcol too, as widcol reads it.
        named = home.massload("-f", home.config)
        check("-l 38 -t TELEPHONENUMBER -e widcol.err -f %s\n" % home.config in named.stderr,
              "the command names the configuration file massload read: " + named.stderr)
        if not found:
            return
        words = shlex.split(found[0])
        widen = subprocess.run([os.path.join(BIN, words[0])] + words[1:], env=home.env,
                               cwd=home.top, capture_output=True, text=True, timeout=120)
        check(widen.returncode == 0, "the printed widcol command widens the column: %s" %
              widen.stderr)
        column = [r for r in home.query("PRAGMA table_info('TELEPHONENUMBER')")
                  if r[1].upper() == "TELEPHONENUMBER"]
        check(column and column[0][2].upper() == "VARCHAR(38)",
              "the directory's column is 38 bytes: %s" % column)
        if not loaded_and_started(home, server, "after the widening the file"):
            return
        compare("values", served_entries(server, SUFFIX),
                stock_entries(home.input, SUFFIX, home.top), 3)
        ok = bind(server, "uid=blank,o=example", "pass word ")
        check(ok.returncode == 0, "the password ending in a blank binds: " + ok.stderr)
        cut = bind(server, "uid=blank,o=example", "pass word")
        check(cut.returncode == 49, "the password without its blank is refused (%d)" %
              cut.returncode)
        server.stop()
    finally:
        subprocess.run([server.control, "stop"], env=server.env, capture_output=True)
        home.close()


OPERATIONAL = ("structuralobjectclass", "entryuuid", "entrycsn", "creatorsname",
               "createtimestamp", "modifiersname", "modifytimestamp")


def directory_export():
    """slapcat's output of a directory (the console's export) loads and is served as it
    was, its operational attributes kept."""
    fixtures = sys.argv[5]
    suffix = "o=Example Inc"
    home, server = export_home("export", [suffix])
    try:
        source = os.path.join(fixtures, "people.ldif")
        stock = stock_entries(source, suffix, home.top)
        # The directory as the managed server keeps it: its administrator made the entries.
        directory = os.path.join(home.top, "directory")
        os.makedirs(directory)
        conf = os.path.join(directory, "slapd.conf")
        with open(conf, "w") as f:
            f.write("".join("include /etc/ldap/schema/%s.schema\n" % s for s in
                            ("core", "cosine", "inetorgperson", "nis")) +
                    "modulepath /usr/lib/ldap\nmoduleload back_mdb\ndatabase mdb\n"
                    "suffix \"%s\"\nrootdn cn=root\ndirectory %s\n" % (suffix, directory))
        subprocess.run(["/usr/sbin/slapadd", "-q", "-f", conf, "-l", source],
                       capture_output=True, check=True)
        proc = subprocess.run(["/usr/sbin/slapcat", "-f", conf], capture_output=True,
                              check=True)
        export = os.path.join(home.top, "export.ldif")
        with open(export, "wb") as f:
            f.write(proc.stdout)
        exported = read_ldif(proc.stdout.decode("utf-8", "surrogateescape"))
        check(all(name in exported[0][1] for name in OPERATIONAL),
              "the export carries the operational attributes: %s" % sorted(exported[0][1]))
        if not loaded_and_started(home, server, "the export", "-S", "yes", input_file=export):
            return
        served = served_entries(server, suffix)
        compare("export", served, stock, len(stock))
        by_dn = {dn.lower(): values for dn, values in served}
        for dn, values in exported:
            mine = by_dn.get(dn.lower(), {})
            for name in OPERATIONAL:
                check(mine.get(name) == values.get(name),
                      "export: %s %s: served %r, exported %r" % (dn, name, mine.get(name),
                                                                 values.get(name)))
        server.stop()
    finally:
        subprocess.run([server.control, "stop"], env=server.env, capture_output=True)
        home.close()


remedy_and_values()
directory_export()
finish()
