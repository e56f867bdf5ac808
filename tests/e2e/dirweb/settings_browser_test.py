#!/usr/bin/env python3
"""Headless Chromium, through Apache httpd, adds a suffix on the suffix list page, sees the
managed slapd serve it after a restart, removes it with its check box and sees it gone
after the next restart; then it changes the audit log settings and reads them back from
slapd. A screenshot of the suffix list is kept in --artefacts.

The home, slapd, httpd and chromedriver are the test's own, on free loopback ports, and
are stopped by their pids (see browser_test.py for the browser's confinement).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import traceback

from browser_test import (CHROMEDRIVER, CHROMIUM, ldahome, log_in, start_webdriver,
                          stop_webdriver, wait_message)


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


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--stage", required=True)
    parser.add_argument("--tools", required=True)
    parser.add_argument("--artefacts", required=True)
    args = parser.parse_args()
    for program in (CHROMIUM, CHROMEDRIVER, ldahome.APACHE, "/usr/sbin/slapd"):
        if not os.access(program, os.X_OK):
            print(f"skipped: no {program}")
            return 0
    os.makedirs(args.artefacts, exist_ok=True)
    ldahome.stop_on_signals()
    root = tempfile.mkdtemp(prefix="lda-settings-browser-")
    os.chmod(root, 0o755)
    home = os.path.join(root, "home")
    profile = os.path.join(root, "profile")
    driver_process = None
    browser = None
    failed = False
    try:
        _, slapd_port, http_port = ldahome.up(home, args.stage, args.tools)
        driver_process, browser = start_webdriver(profile)

        base = f"http://127.0.0.1:{http_port}/ldap/cgi-bin/dirweb.exe"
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

        # Remove it with its check box; gone after the next start.
        browser.go(base + "?Action=SfxList")
        browser.click(browser.find('input[name="RemoveList"][value="o=pages"]'))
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
    except Exception:
        traceback.print_exc()
        failed = True
        if browser and browser.session:
            try:
                browser.screenshot(os.path.join(args.artefacts, "settings_failure.png"))
            except Exception:
                pass
        log = os.path.join(home, "var", "httpd", "error.log")
        if os.path.exists(log):
            print(open(log, errors="replace").read()[-3000:], file=sys.stderr)
    finally:
        stop_webdriver(driver_process, browser)
        ldahome.down(home)
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
