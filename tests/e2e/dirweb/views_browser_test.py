#!/usr/bin/env python3
"""Headless Chromium, through Apache httpd, opens the connections view while this test
holds two LDAP connections open and finds them listed; then it clears the error log view
and sees slapd's log file emptied (it holds only what slapd wrote after). A screenshot of
the connections view is kept in --artefacts.

The home, slapd, httpd and chromedriver are the test's own, on free loopback ports, and
are stopped by their pids (see browser_test.py for the browser's confinement).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import traceback

from browser_test import CHROMEDRIVER, CHROMIUM, ldahome, start_webdriver
import run_cgi_cases as cases
from view_cases import error_log_file, hold_connections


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
    root = tempfile.mkdtemp(prefix="lda-views-browser-")
    os.chmod(root, 0o755)
    home = os.path.join(root, "home")
    profile = os.path.join(root, "profile")
    driver_process = None
    browser = None
    held = []
    failed = False
    try:
        _, slapd_port, http_port = ldahome.up(home, args.stage, args.tools)
        driver_process, browser = start_webdriver(profile)

        base = f"http://127.0.0.1:{http_port}/ldap/cgi-bin/dirweb.exe"
        browser.go(base + "?Action=Login")
        browser.type(browser.find("#Username"), ldahome.ADMIN_DN)
        browser.type(browser.find("#Password"), ldahome.ADMIN_PASSWORD)
        browser.click(browser.find("#Submit"))
        browser.wait_text("#intro-heading", "Directory server administration")

        held = hold_connections(slapd_port, 2)
        browser.go(base + "?Action=ConnectionsView")
        table = browser.text(browser.find("#view-table"))
        assert table.count("127.0.0.1:") >= 2, table
        browser.screenshot(os.path.join(args.artefacts, "connections_view.png"))
        print(f"screenshot: {os.path.join(args.artefacts, 'connections_view.png')}")
        print("the connections view lists the held connections")

        cases.HOME = home
        log = error_log_file()
        marker = "views-browser-marker line"
        with open(log, "a") as f:
            f.write(marker + "\n")
        browser.go(base + "?Action=ELogView&Task=DisplayFirstPage")
        assert marker in browser.text(browser.find("#view-table")), "the marker is not shown"
        browser.click(browser.find("#ClearItems"))
        end = time.monotonic() + 15
        while True:
            with open(log, errors="replace") as f:
                after = f.read()
            if marker not in after or time.monotonic() > end:
                break
            time.sleep(0.2)
        assert marker not in after, after[:500]
        assert marker not in browser.text(browser.find("#view-table")), "still shown"
        print(f"the error log was cleared; it holds {len(after.splitlines())} new lines")
    except Exception:
        traceback.print_exc()
        failed = True
        if browser and browser.session:
            try:
                browser.screenshot(os.path.join(args.artefacts, "views_failure.png"))
            except Exception:
                pass
    finally:
        for s in held:
            s.close()
        if browser:
            browser.quit()
        if driver_process:
            driver_process.terminate()
            try:
                driver_process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                driver_process.kill()
        ldahome.down(home)
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
