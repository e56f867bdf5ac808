#!/usr/bin/env python3
"""Schema files added on the console reach the managed server: the include page saves a
file the server can take, and after a restart slapd takes an entry of its class; a file
that redefines what slapd defines, or one slapd's own schema check refuses, is refused
when it is saved, with the reason, and the settings keep their include list. The
directory's own classes (V3.zorvex.oc) are known to the server from the start, and those
of the additions file (V3.modifiedschema) after a restart."""
import os
import sys

import run_cgi_cases as cases
from run_cgi_cases import check, dirweb, ldahome, log_in
from settings_cases import config_values, message, severity

SHOES = """# A schema file of the administrator's own.
attributetypes: ( 2.25.318092475120937 NAME 'shoeSize' EQUALITY integerMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )
objectclasses: ( 2.25.318092475120938 NAME 'shoeWearer' SUP top AUXILIARY
  MUST shoeSize )
"""


def add_entry(port, dn, *lines):
    text = "dn: %s\n%s\n" % (dn, "".join(line + "\n" for line in lines))
    return ldahome.admin_ldap(cases.HOME, port, "ldapadd", text=text)


def write_schema(name, text, folder=("var", "ldap")):
    """A schema file of the administrator's own, where user files go (var/ldap)."""
    with open(os.path.join(cases.HOME, *folder, name), "w") as f:
        f.write(text)


def include(cookie, name):
    _, page, _ = dirweb(body="Action=SchemaIncList&Submit=Apply&AddItem=%2Fvar%2Fldap%2F" + name,
                        cookie=cookie)
    return page


def all_cases():
    port = cases.start_server()
    ldahome.add_base_entry(cases.HOME, port)
    cookie = log_in()

    result = add_entry(port, "cn=locked,o=example", "objectClass: organizationalRole",
                       "objectClass: zorvex-account", "cn: locked",
                       "zorvex-accountLocked: TRUE", "zorvex-lastLogin: 20301231235959Z")
    check("the directory's own classes are the server's from the start",
          result.returncode == 0, result.stderr)

    write_schema("shoes.at", SHOES)
    page = include(cookie, "shoes.at")
    check("a file the server can take is saved", message(page) == "The changes were saved." and
          "/var/ldap/shoes.at" in config_values("zorvex-slapdIncludeSchema"), message(page))
    wearer = ("objectClass: organizationalRole", "objectClass: shoeWearer", "cn: walker",
              "shoeSize: 44")
    result = add_entry(port, "cn=walker,o=example", *wearer)
    check("the running server does not know the class yet", result.returncode != 0,
          result.stdout)
    ldahome.stop_slapd(cases.HOME)
    ldahome.start_slapd(cases.HOME, cases.ARGS.tools, port, web_user=False)
    result = add_entry(port, "cn=walker,o=example", *wearer)
    check("after a restart the server takes an entry of the file's class",
          result.returncode == 0, result.stderr)
    result = add_entry(port, "cn=barefoot,o=example", "objectClass: organizationalRole",
                       "objectClass: shoeWearer", "cn: barefoot")
    check("slapd's schema check stays on", result.returncode != 0, result.stdout)

    # The additions file (schema changes made through the server) reaches it the same way.
    write_schema("V3.modifiedschema", "# Schema changes made through the server.\n"
                 "objectclasses: ( 2.25.318092475120939 NAME 'sockWearer' SUP top AUXILIARY\n"
                 "  MAY shoeSize )\n", folder=("etc",))
    ldahome.stop_slapd(cases.HOME)
    ldahome.start_slapd(cases.HOME, cases.ARGS.tools, port, web_user=False)
    result = add_entry(port, "cn=socks,o=example", "objectClass: organizationalRole",
                       "objectClass: sockWearer", "cn: socks")
    check("a class of the additions file is the server's after a restart",
          result.returncode == 0, result.stderr)

    before = config_values("zorvex-slapdIncludeSchema")
    write_schema("clash.at", "attributetypes: ( 2.5.4.3 NAME 'cn' SUP name )\n")
    page = include(cookie, "clash.at")
    check("a file that redefines what slapd defines is refused with the reason",
          severity(page) == "3" and message(page).startswith(
              "The schema file /var/ldap/clash.at was not added: ") and
          "the attribute type cn (2.5.4.3) redefines one the server already defines"
          in message(page), message(page))
    write_schema("broken.oc", "objectclasses: ( 2.25.5 NAME 'broken' SUP top MUST noSuchType )\n")
    page = include(cookie, "broken.oc")
    check("a file slapd refuses is refused with slapd's words",
          severity(page) == "3" and "noSuchType" in message(page), message(page))
    check("a refused file leaves the include list as it was",
          config_values("zorvex-slapdIncludeSchema") == before,
          repr(config_values("zorvex-slapdIncludeSchema")))
    ldahome.stop_slapd(cases.HOME)
    ldahome.start_slapd(cases.HOME, cases.ARGS.tools, port, web_user=False)
    check("the server still starts", cases.answers(port))


if __name__ == "__main__":
    sys.exit(cases.run(__doc__, "lda-dirweb-schema-", all_cases))
