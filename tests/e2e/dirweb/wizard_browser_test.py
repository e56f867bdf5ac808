#!/usr/bin/env python3
"""Headless Chromium, through Apache httpd, stops slapd on the start and stop page, runs
the database configuration wizard (a new default database, no backup) to the end of the
configuration task, whose program is this test's own script (debug mode), and starts
slapd again. A screenshot of the task's ended page is kept in --artefacts.

The home, slapd, httpd and chromedriver are the test's own, on free loopback ports, and
are stopped by their pids (see browser_test.py for the browser's confinement).
"""
import os
import sys

from browser_test import log_in, run_browser_test
import ldahome  # noqa: E402  (on the path through browser_test)


def start_stop(browser, base, before, after):
    browser.go(base + "?Action=SvrStartShut")
    browser.wait_text("#SvrStatus", before)
    browser.click(browser.find("#Submit"))
    browser.wait_text("#SvrStatus", after, timeout=40)
    print(f"start and stop page: {before} -> {after}")


def debug_program(home):
    """The configuration program in debug mode: a script that writes its output file."""
    open(os.path.join(home, "etc", "dirweb.dbg"), "w").close()
    script = os.path.join(home, "bin", "DBsetuptool.cmd")
    with open(script, "w") as out:
        out.write("while [ $# -gt 0 ]; do [ \"$1\" = -t ] && out=\"$2\"; shift; done\n"
                  "echo 'database configured by the browser test' > \"$out\"\nsleep 2\n")
    os.chmod(script, 0o700)
    ldahome.hand_over(home)


def steps(run):
    browser, base = run.browser, run.base
    debug_program(run.home)
    log_in(browser, base)
    browser.wait_text("#intro-heading", "Directory server administration")
    start_stop(browser, base, "running", "stopped")

    browser.go(base + "?Action=DBManage")
    browser.click(browser.find("#menu-ConfigCreateQuery"))
    browser.wait_text("#wizard-title", "Configure the database")
    browser.click(browser.find("#create-new-yes"))
    browser.click(browser.find("#Submit"))
    browser.wait_text("#wizard-title", "Back up the current database")
    browser.click(browser.find("#do-backup-no"))
    browser.click(browser.find("#Submit"))
    browser.wait_text("#wizard-title", "Create a new database")
    place = browser.text(browser.find("select[name=FSPath]"))
    print(f"places offered: {place!r}")
    browser.screenshot(os.path.join(run.args.artefacts, "wizard_new_database.png"))
    browser.click(browser.find("#Submit"))
    message = browser.wait_text("#lda-status-message", "The task ended successfully.",
                                timeout=60)
    print(f"configuration task: {message!r}")
    output = browser.text(browser.find("select[name=Messages]"))
    assert "database configured by the browser test" in output, output
    path = os.path.join(run.args.artefacts, "configuration_task.png")
    browser.screenshot(path)
    print(f"screenshot: {path}")
    start_stop(browser, base, "stopped", "running")


if __name__ == "__main__":
    sys.exit(run_browser_test(__doc__, "lda-wizard-browser-", steps, "wizard_failure.png"))
