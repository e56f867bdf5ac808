#!/usr/bin/env python3
"""The database, replica and replica configuration pages as CGI requests over the managed
slapd of a home of their own (started on a free loopback port, stopped by its pid). The
replicas are checked in slapd with ldapsearch as the administrator; the replication role
in the home's configuration file.
"""
import html
import os
import re
import subprocess
import sys
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(HERE))), "scripts"))
import ldahome  # noqa: E402
import run_cgi_cases as cgi_cases  # noqa: E402
from run_cgi_cases import check, status_param  # noqa: E402

ARGS = None
HOME = None
SLAPD_PORT = 0
COOKIE = None


def page_of(action, fields=None):
    """A form posted from the page (Submit), or the page's first display without fields."""
    if fields is None:
        _, page, _ = cgi_cases.dirweb(query=f"Action={action}", cookie=COOKIE)
    else:
        body = urllib.parse.urlencode([("Action", action), ("Submit", "1")] + list(fields))
        _, page, _ = cgi_cases.dirweb(body=body, cookie=COOKIE)
    return page


def message(page):
    return status_param(page, "message")


def catalogue_text(number, *subs):
    for line in open(os.path.join(SOURCE, "data", "nls", "enus1252", "dirweb.msg")):
        match = re.match(r'^(\d+) "(.*)"$', line.strip())
        if match and int(match.group(1)) == number:
            text = match.group(2)
            for index, sub in enumerate(subs, 1):
                text = text.replace(f"%{index}", sub)
            return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;") \
                .replace('"', "&quot;").replace("'", "&#39;")
    raise KeyError(number)


SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))


def ldapsearch(base, filt="(objectClass=*)"):
    result = ldahome.admin_ldap(HOME, SLAPD_PORT, "ldapsearch", "-LLL", "-b", base, filt)
    return result.returncode, result.stdout


def replica_entries():
    _, out = ldapsearch("cn=localhost", "(objectClass=replicaObject)")
    return out


def replica_form(i=1, **values):
    fields = {"Rep_CommonName": "east", "Rep_HostName": "east.example", "Rep_PortNumber": "389",
              "Rep_Authentication": "Rep_Simple", "Rep_UseSSL": "No",
              "Rep_NoUpdateInterval": "Yes", "Rep_UpdateInterval": "",
              "Rep_BindDN": "cn=master", "Rep_Password": "Repl1ca", "Rep_ConfirmPW": "Repl1ca"}
    fields.update(values)
    return [(name + str(i), value) for name, value in fields.items()]


def properties_cases():
    page = page_of("DBPropertiesGeneral")
    check("the properties page shows the store", 'id="DBName">' in page and
          'value="Read_Write" checked' in page, page[:3000])
    page = page_of("DBPropertiesGeneral", [("DBPermission", "Read_Write")])
    check("an unchanged permission and no password is message 47",
          message(page) == catalogue_text(47), message(page))
    page = page_of("DBPropertiesGeneral", [("DBPermission", "Read_Only"), ("Passwd_1", "x")])
    check("Passwd_1 alone is 115 and changes nothing, not even the permission",
          message(page) == catalogue_text(115) and 'value="Read_Write" checked' in page,
          message(page))
    page = page_of("DBPropertiesGeneral", [("DBPermission", "Read_Only")])
    check("a permission change is 192 and shows read-only",
          message(page) == catalogue_text(192) and 'value="Read_Only" checked' in page,
          message(page))
    page = page_of("DBPropertiesGeneral", [("DBPermission", "anything")])
    check("any other permission text asks for read-write",
          message(page) == catalogue_text(192) and 'value="Read_Write" checked' in page,
          message(page))
    page = page_of("DBPropertiesGeneral", [("DBPermission", "Read_Write"), ("Passwd_1", "Dbpw1"),
                                           ("Passwd_2", "Dbpw1")])
    check("equal passwords are 192", message(page) == catalogue_text(192), message(page))
    check("no password is written back into the page", "Dbpw1" not in page)
    page = page_of("DBManage")
    check("the overview's cancel URL is its own action",
          'name="CancelURL" value="Action=DBManage"' in page or "Action=DBManage" in page,
          page[:2000])
    _, page, _ = cgi_cases.dirweb(query="Action=DBPropertiesGeneral&DBPermission=Read_Only&Submit=1",
                                  cookie=COOKIE)
    check("a change by a link is not made (the gate drops Submit)",
          'value="Read_Write" checked' in page and message(page) != catalogue_text(192),
          message(page))


def saved_replica_text(number, *subs):
    """A replica change saved, with the note that the managed server does not use
    replicas."""
    return html.unescape(catalogue_text(274, html.unescape(catalogue_text(number, *subs)),
                                        html.unescape(catalogue_text(276))))


def replica_cases():
    page = page_of("DBReplicaList")
    check("no replicas is message 71", message(page) == catalogue_text(71), message(page))
    checks = [
        ("an empty name is 66 only", {"Rep_CommonName": ""}, catalogue_text(66)),
        ("a name with a comma is 53", {"Rep_CommonName": "a,b"}, catalogue_text(53)),
        ("a name with an equals sign is 53", {"Rep_CommonName": "a=b"}, catalogue_text(53)),
        ("an empty host is 67", {"Rep_HostName": ""}, catalogue_text(67)),
        ("port 0 is 164", {"Rep_PortNumber": "0"}, catalogue_text(164, "1", "65535")),
        ("port 65536 is 164", {"Rep_PortNumber": "65536"}, catalogue_text(164, "1", "65535")),
        ("port 12a is 164", {"Rep_PortNumber": "12a"}, catalogue_text(164, "1", "65535")),
        ("port 99999999999 is 164", {"Rep_PortNumber": "99999999999"},
         catalogue_text(164, "1", "65535")),
        ("an interval x is 70", {"Rep_NoUpdateInterval": "No", "Rep_UpdateInterval": "x"},
         catalogue_text(70)),
        ("an empty bind DN is 65", {"Rep_BindDN": ""}, catalogue_text(65)),
        ("an add without a password is 68", {"Rep_Password": "", "Rep_ConfirmPW": ""},
         catalogue_text(68)),
        ("a differing confirmation is 54", {"Rep_ConfirmPW": "other"}, catalogue_text(54)),
    ]
    for intent, values, expected in checks:
        page = page_of("DBReplicaAdd", replica_form(**values))
        check(intent, message(page) == expected and "Repl1ca" not in page, message(page))
    check("no refused form reached slapd", "east" not in replica_entries(), replica_entries())

    page = page_of("DBReplicaAdd", replica_form(Rep_PortNumber="65535"))
    check("an add gives the list with 48 and the name",
          html.unescape(message(page)) == saved_replica_text(48, "east") and 'id="num-replicas">Replicas: 1' in page,
          message(page))
    entries = replica_entries()
    check("slapd holds the replica under cn=localhost",
          re.search(r"^dn: cn=east,\s*cn=localhost", entries, re.M | re.I) is not None, entries)
    check("the replica's password is not stored in the clear",
          "Repl1ca" not in entries and "UmVwbDFjYQ" not in entries, entries)
    page = page_of("DBReplicaAdd", replica_form())
    check("a second add of the same name is refused", message(page) != catalogue_text(48, "east")
          and status_param(page, "severity") in ("2", "3"), message(page))

    same = replica_form(Rep_PortNumber="65535", Rep_Password="", Rep_ConfirmPW="")
    page = page_of("DBReplicaEdit", same)
    check("editing nothing is 60", message(page) == catalogue_text(60), message(page))
    before = replica_entries()
    page = page_of("DBReplicaEdit", replica_form(Rep_HostName="west.example", Rep_PortNumber="65535",
                                                 Rep_Password="", Rep_ConfirmPW=""))
    after = replica_entries()
    check("an edit is 61 and reaches slapd", html.unescape(message(page)) == saved_replica_text(61) and
          "west.example" in after, message(page) + after)
    secret_lines = lambda text: [line for line in text.splitlines() if "redential" in line
                                 or "assword" in line]
    check("an edit with empty passwords keeps the stored one",
          secret_lines(before) == secret_lines(after), before + after)

    page = page_of("DBReplicaAdd", replica_form(Rep_CommonName="<script>alert(1)</script>"))
    check("a name holding markup is refused or taken, and shown only as text",
          "<script>alert" not in page, message(page))
    page = page_of("DBReplicaAdd", replica_form(
        Rep_CommonName="markup", Rep_HostName="<script>alert(1)</script><img src=x onerror=alert(2)>"))
    check("a host holding markup is added", status_param(page, "severity") == "1",
          message(page))
    page = page_of("DBReplicaList")
    check("a host holding markup shows as text on the list",
          "<script>alert" not in page and "<img" not in page and
          "&lt;script&gt;alert(1)&lt;/script&gt;" in page and "&lt;img src=x" in page,
          page[:3000])
    page = page_of("DBReplicaAdd", replica_form(Rep_CommonName="zeta"))
    page = page_of("DBReplicaDelete", [])
    check("a delete with no box is 58", message(page) == catalogue_text(58), message(page))
    page = page_of("DBReplicaDelete", [("Rep_CommonName", "zeta"), ("Rep_CommonName", "east")])
    entries = replica_entries()
    check("two boxes remove both, 59", html.unescape(message(page)) == saved_replica_text(59) and
          "cn=east" not in entries and "cn=zeta" not in entries and "cn=markup" in entries,
          message(page) + entries)
    page = page_of("DBReplicaDelete", [("Rep_CommonName", "markup")])
    check("the last replica is removed", "dn:" not in replica_entries(),
          replica_entries())


def set_master_line(line):
    conf = os.path.join(HOME, "etc", "slapd32.conf")
    text = open(conf).read()
    anchor = "objectclass: zorvex-slapdReplication\n"
    if line:
        text = text.replace(anchor, anchor + line + "\n", 1)
    else:
        text = re.sub(r"^zorvex-slapdPeerDN:.*\n", "", text, flags=re.M)
    with open(conf + ".new", "w") as out:
        out.write(text)
    os.replace(conf + ".new", conf)


def role_cases():
    conf = os.path.join(HOME, "etc", "slapd32.conf")
    set_master_line("zorvex-slapdPeerDN: cn=peer")
    page = page_of("RepConfigChoose")
    check("a peer gets the error part with 116", message(page) == catalogue_text(116) and
          'id="lda-error"' in page, message(page))
    page = page_of("DBReplicaList")
    check("the replica pages run on a peer", message(page) == catalogue_text(71), message(page))
    set_master_line("")

    page = page_of("RepConfigChoose")
    check("a master is offered the to-replica page",
          'name="Action" value="ConfigToReplica"' in page and
          status_param(page, "title") is not None, page[:1500])
    good = [("MasterDN", "cn=update"), ("Passwd_1", "Upd8"), ("Passwd_2", "Upd8")]
    cases = [
        ("an empty master DN is 208 only", [("MasterDN", ""), ("Referral", "")], 208),
        ("one password is 209", [("MasterDN", "cn=u"), ("Passwd_1", "a"), ("Referral", "ldap://m")],
         209),
        ("differing passwords are 115", [("MasterDN", "cn=u"), ("Passwd_1", "a"), ("Passwd_2", "b"),
                                         ("Referral", "ldap://m")], 115),
        ("an empty referral is 210", good + [("Referral", "")], 210),
        ("an http referral is 117", good + [("Referral", "http://x")], 117),
    ]
    for intent, fields, number in cases:
        page = page_of("ConfigToReplica", fields)
        check(intent, message(page) == catalogue_text(number) and
              status_param(page, "severity") == "3" and "Upd8" not in page, message(page))
    check("no refused form changed the role", "zorvex-slapdMasterDN" not in open(conf).read())

    page = page_of("ConfigToReplica", good + [("Referral", "LDAPS://X")])
    check("an ldaps referral without SSL is stored with 118 (severity 2), modify page next",
          message(page) == catalogue_text(118) and status_param(page, "severity") == "2" and
          'name="Action" value="ModifyReplica"' in page, message(page))
    text = open(conf).read()
    check("the configuration holds the role with the password encoded",
          "zorvex-slapdMasterDN: cn=update" in text and "zorvex-slapdMasterPW:" in text and
          "Upd8" not in text, text[-800:])
    page = page_of("DBReplicaList")
    check("the replica pages refuse a replica", "lda-error" in page and
          "replica" in (message(page) or ""), message(page))
    page = page_of("ModifyReplica", [])
    check("an empty choice is 23", message(page) == catalogue_text(23), message(page))
    page = page_of("ModifyReplica", [("Choice", "UpdateDN"), ("MasterDN", "cn=other"),
                                     ("Passwd_1", "P2"), ("Passwd_2", "P2"),
                                     ("Referral", "ldap://")])
    check("UpdateDN with ldap:// alone is 24", message(page) == catalogue_text(24) and
          "cn=other" in open(conf).read(), message(page))
    page = page_of("ModifyReplica", [("Choice", "UndoReplica")])
    check("UndoReplica alone is 25 and the to-replica page follows",
          message(page) == catalogue_text(25) and 'value="ConfigToReplica"' in page, message(page))
    check("the configuration no longer names a master",
          "zorvex-slapdMasterDN" not in open(conf).read())
    page = page_of("ConfigToReplica", good + [("Referral", "ldap://")])
    check("ldap:// alone passes with 211 and the modify page follows",
          message(page) == catalogue_text(211) and 'value="ModifyReplica"' in page, message(page))
    page = page_of("ModifyReplica", [("Choice", "UndoReplica")])


def precondition_cases(tools):
    subprocess.run([os.path.join(tools, "lda_slapd_control"), "stop"], env=ldahome.environment(HOME),
                   capture_output=True)
    page = page_of("DBReplicaList")
    check("a stopped server gives the server-needed notice with isAdmin",
          'id="lda-server-needed"' in page and 'id="lda-start-hint"' in page, page[:3000])


def all_cases():
    global ARGS, HOME, SLAPD_PORT, COOKIE
    ARGS, HOME = cgi_cases.ARGS, cgi_cases.HOME
    SLAPD_PORT = cgi_cases.start_server()
    COOKIE = cgi_cases.log_in()
    properties_cases()
    replica_cases()
    role_cases()
    precondition_cases(ARGS.tools)


if __name__ == "__main__":
    sys.exit(cgi_cases.run(__doc__, "lda-dirweb-db-", all_cases))
