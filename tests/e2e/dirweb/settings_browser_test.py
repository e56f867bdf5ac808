#!/usr/bin/env python3
"""Headless Chromium, through Apache httpd, adds a suffix on the suffix list page, sees the
managed slapd serve it after a restart, removes it with its check box and sees it gone
after the next restart; then it changes the audit log settings and reads them back from
slapd. A screenshot of the suffix list is kept in --artefacts.

The home, slapd, httpd and chromedriver are the test's own, on free loopback ports, and
are stopped by their pids (see browser_test.py for the browser's confinement).
"""
import os
import subprocess
import sys

from browser_test import ldahome, log_in, run_browser_test, wait_message


def ldap(tool, port, home, *arguments, text=None):
    return ldahome.admin_ldap(home, port, tool, *arguments, text=text)


def naming_contexts(port, home):
    result = subprocess.run(["ldapsearch", "-x", "-LLL", "-H", f"ldap://127.0.0.1:{port}",
                             "-s", "base", "-b", "", "namingContexts"],
                            env=ldahome.environment(home), capture_output=True, text=True)
    return [line.split(":", 1)[1].strip().lower() for line in result.stdout.splitlines()
            if line.lower().startswith("namingcontexts:")]


def restart_slapd(home, tools, port):
    control = os.path.join(tools, "lda_slapd_control")
    result = ldahome.run_as_web_user([control, "stop"], ldahome.environment(home),
                                     capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"slapd did not stop: {result.stderr.strip()}")
    ldahome.start_slapd(home, tools, port)


def steps(run):
    browser, base, home, args = run.browser, run.base, run.home, run.args
    slapd_port = run.slapd_port
    log_in(browser, base)
    browser.wait_text("#intro-heading", "Directory server administration")

    # Add a suffix; slapd serves it from its next start.
    browser.go(base + "?Action=SfxList")
    browser.type(browser.find("#AddItem"), "o=pages")
    browser.click(browser.find("#Submit"))
    print(wait_message(browser, "The suffix list was changed."))
    browser.find('input[name="RemoveList"][value="o=pages"]')
    browser.screenshot(os.path.join(args.artefacts, "suffix_list.png"))
    print(f"screenshot: {os.path.join(args.artefacts, 'suffix_list.png')}")
    restart_slapd(home, args.tools, slapd_port)
    contexts = naming_contexts(slapd_port, home)
    assert "o=pages" in contexts, contexts
    added = ldap("ldapadd", slapd_port, home,
                 text="dn: o=pages\nobjectClass: organization\no: pages\n\n"
                      "dn: ou=people,o=pages\nobjectClass: organizationalUnit\nou: people\n")
    assert added.returncode == 0, added.stderr
    print("o=pages is served and takes entries")

    # Remove it with its check box: the page names its entries and asks again, the box
    # still checked; confirmed, it is gone after the next start.
    browser.go(base + "?Action=SfxList")
    browser.click(browser.find('input[name="RemoveList"][value="o=pages"]'))
    browser.click(browser.find("#Submit"))
    print(wait_message(browser, "The suffix o=pages holds 2 entries."))
    browser.screenshot(os.path.join(args.artefacts, "suffix_removal_confirmation.png"))
    browser.click(browser.find("#ConfirmRemove"))
    browser.click(browser.find("#Submit"))
    wait_message(browser, "The suffix list was changed.")
    restart_slapd(home, args.tools, slapd_port)
    contexts = naming_contexts(slapd_port, home)
    assert "o=pages" not in contexts, contexts
    print("o=pages is no longer served")

    # The audit log settings live in slapd.
    log = os.path.join(home, "var", "ldap", "audit.log")
    browser.go(base + "?Action=ALogSettings")
    field = browser.find("#AuditLog")
    browser.call("POST", browser.s(f"/element/{field}/clear"), {})
    browser.type(field, log)
    for box in ("#Audit", "#AuditBind", "#AuditDelete"):
        browser.click(browser.find(box))
    browser.click(browser.find("#Submit"))
    wait_message(browser, "The audit log settings were saved.")
    found = ldap("ldapsearch", slapd_port, home, "-LLL", "-s", "base", "-b",
                 "cn=audit,cn=localhost")
    for wanted in ("zorvex-audit: True", "zorvex-auditbind: True",
                   "zorvex-auditdelete: True", "zorvex-auditsearch: False",
                   f"zorvex-auditlog: {log}"):
        assert wanted in found.stdout, found.stdout + found.stderr
    print("the audit settings are in slapd")


if __name__ == "__main__":
    sys.exit(run_browser_test(__doc__, "lda-settings-browser-", steps, "settings_failure.png"))
