#!/usr/bin/env python3
"""Headless Chromium through Apache httpd on the database and replica pages: a replica is
added, edited and removed on its pages (each time checked in slapd under cn=localhost),
the database is set read-only on the properties page and, after a slapd restart, an LDAP
add is refused as unwilling to perform; it is set back; then the server is made a replica
and back through the replica configuration pages. A screenshot of the replica list is
kept in --artefacts.

The home, slapd and httpd run on free loopback ports and are stopped by their pids.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(HERE))), "scripts"))
import ldahome  # noqa: E402
from browser_test import log_in, run_browser_test, wait_message  # noqa: E402


def ldap_tool(home, port, argv, ldif=None):
    return ldahome.admin_ldap(home, port, argv[0], *argv[1:], text=ldif)


def replicas_in_slapd(home, port):
    return ldap_tool(home, port, ["ldapsearch", "-LLL", "-b", "cn=localhost",
                                  "(objectClass=replicaObject)"]).stdout


def restart_slapd(home, tools, port):
    ldahome.run_as_web_user([os.path.join(tools, "lda_slapd_control"), "stop"],
                            ldahome.environment(home), capture_output=True)
    ldahome.start_slapd(home, tools, port)


def field(browser, name, text):
    element = browser.find(f'input[name="{name}"]')
    browser.call("POST", browser.s(f"/element/{element}/clear"), {})
    if text:
        browser.type(element, text)


def submit_and_wait(browser, wanted):
    browser.click(browser.find("#Submit"))
    return wait_message(browser, wanted)


def replica_steps(browser, base, home, port, artefacts):
    browser.go(base + "?Action=DBReplicaAdd")
    field(browser, "Rep_CommonName1", "east")
    field(browser, "Rep_HostName1", "east.example")
    field(browser, "Rep_BindDN1", "cn=master")
    field(browser, "Rep_Password1", "Repl1ca")
    field(browser, "Rep_ConfirmPW1", "Repl1ca")
    print("added:", submit_and_wait(browser, "The replica east was added."))
    entries = replicas_in_slapd(home, port)
    assert "east.example" in entries and "Repl1ca" not in entries, entries
    wait_message(browser, "east.example", css="#replica-list")
    browser.screenshot(os.path.join(artefacts, "replicas.png"))

    browser.go(base + "?Action=DBReplicaEdit")
    field(browser, "Rep_HostName1", "west.example")
    print("edited:", submit_and_wait(browser, "The replica changes were saved."))
    assert "west.example" in replicas_in_slapd(home, port)

    browser.go(base + "?Action=DBReplicaDelete")
    browser.click(browser.find('input[name="Rep_CommonName"]'))
    # After the last one goes, the list's own "no replicas" is the message shown.
    print("removed:", submit_and_wait(browser, "There are no replicas."))
    assert "dn:" not in replicas_in_slapd(home, port)


def read_only_steps(browser, base, home, tools, port):
    entry = "dn: ou=people,o=example\nobjectClass: organizationalUnit\nou: people\n"
    browser.go(base + "?Action=DBPropertiesGeneral")
    browser.click(browser.find("#perm-ro"))
    print("read-only:", submit_and_wait(browser, "The changes were saved."))
    restart_slapd(home, tools, port)
    result = ldap_tool(home, port, ["ldapadd"], entry)
    assert result.returncode == 53, (result.returncode, result.stderr)
    print("an add on the read-only database:", result.stderr.strip().splitlines()[-1])

    browser.go(base + "?Action=DBPropertiesGeneral")
    browser.click(browser.find("#perm-rw"))
    submit_and_wait(browser, "The changes were saved.")
    restart_slapd(home, tools, port)
    result = ldap_tool(home, port, ["ldapadd"], entry)
    assert result.returncode == 0, (result.returncode, result.stderr)


def role_steps(browser, base, home):
    conf = os.path.join(home, "etc", "slapd32.conf")
    browser.go(base + "?Action=RepConfigChoose")
    field(browser, "MasterDN", "cn=update")
    field(browser, "Passwd_1", "Upd8te")
    field(browser, "Passwd_2", "Upd8te")
    field(browser, "Referral", "ldap://master.example:389")
    print("to replica:", submit_and_wait(browser, "now a replica"))
    text = open(conf).read()
    assert "zorvex-slapdMasterDN: cn=update" in text and "Upd8te" not in text
    browser.click(browser.find("#choice-undo"))
    print("undone:", submit_and_wait(browser, "no longer a replica"))
    assert "zorvex-slapdMasterDN" not in open(conf).read()


def steps(run):
    browser, base, home = run.browser, run.base, run.home
    log_in(browser, base)
    wait_message(browser, f"Signed on as {ldahome.ADMIN_DN}", css="#lda-status-user")

    replica_steps(browser, base, home, run.slapd_port, run.args.artefacts)
    read_only_steps(browser, base, home, run.args.tools, run.slapd_port)
    role_steps(browser, base, home)
    print(f"screenshot: {os.path.join(run.args.artefacts, 'replicas.png')}")


if __name__ == "__main__":
    sys.exit(run_browser_test(__doc__, "lda-browser-db-", steps, "db_failure.png"))
