#!/usr/bin/env python3
"""Headless Chromium, through Apache httpd, opens the connections view while this test
holds two LDAP connections open and finds them listed; then it clears the error log view
and sees slapd's log file emptied (it holds only what slapd wrote after). A screenshot of
the connections view is kept in --artefacts.

The home, slapd, httpd and chromedriver are the test's own, on free loopback ports, and
are stopped by their pids (see browser_test.py for the browser's confinement).
"""
import os
import sys
import time

from browser_test import log_in, run_browser_test
import run_cgi_cases as cases
from view_cases import error_log_file, hold_connections


def connections_steps(run):
    """The two held LDAP connections are listed in the connections view."""
    browser = run.browser
    browser.go(run.base + "?Action=ConnectionsView")
    table = browser.text(browser.find("#view-table"))
    assert table.count("127.0.0.1:") >= 2, table
    browser.screenshot(os.path.join(run.args.artefacts, "connections_view.png"))
    print(f"screenshot: {os.path.join(run.args.artefacts, 'connections_view.png')}")
    print("the connections view lists the held connections")


def error_log_steps(run):
    """Clearing the error log view empties slapd's log file."""
    browser, base = run.browser, run.base
    cases.HOME = run.home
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


def steps(run):
    log_in(run.browser, run.base)
    run.browser.wait_text("#intro-heading", "Directory server administration")
    held = hold_connections(run.slapd_port, 2)
    try:
        connections_steps(run)
        error_log_steps(run)
    finally:
        for s in held:
            s.close()


if __name__ == "__main__":
    sys.exit(run_browser_test(__doc__, "lda-views-browser-", steps, "views_failure.png"))
