#!/usr/bin/env python3
"""Headless Chromium, signed on as the administrator through Apache httpd, meets the
console's answers as an attacker spells them, with a listener on another loopback port
of the same host (cookies are per host, not per port):

- the refresh page, the automatic refresh, the help window's frames and the frame set,
  each substituted with values a browser reads as that listener: Chromium never goes
  there, so the listener never receives the console's cookie;
- the listener plants "ldapweb" cookies for a narrower path, which Chromium then sends
  before the console's own: junk does not shut the administrator out; a low-trust user's
  live cookie makes the console ask for a log-on instead of acting as that user, and
  signing on again lets the administrator work at once.

The home, slapd, httpd and chromedriver are the test's own, on free loopback ports, and
are stopped by their pids (see browser_test.py for the browser's confinement).
"""
import sys
import time
import urllib.parse

from browser_test import CookieRecorder, log_in, run_browser_test, signed_on_check
from session_cases import CLERK_DN, CLERK_PASSWORD, Console, add_clerk

# Values that name the listener ({o}: its port) in the spellings a browser forgives.
TOWARDS_LISTENER = [
    "'//127.0.0.1:{o}/x'", '"//127.0.0.1:{o}/x"', " //127.0.0.1:{o}/x", "\t//127.0.0.1:{o}/x",
    "/\\127.0.0.1:{o}/x", "\\\\127.0.0.1:{o}/x", "//127.0.0.1:{o}/x", "http://127.0.0.1:{o}/x",
    "HTTP://127.0.0.1:{o}/x", "0; url=//127.0.0.1:{o}/x", "0;url='//127.0.0.1:{o}/x'",
]
# Pages that follow a URL by themselves: (template, marker).
AUTOMATIC = [("ldarfrsh.htm", "RefreshContent"), ("auto_refresh.htm", "RefreshSeconds"),
             ("helpwindow.htm", "@HELPTOPIC"), ("helpwindow.htm", "@HELPHDG"),
             ("frameset.htm", "HTMLURL")]


def no_way_to_the_listener(browser, base, listener):
    """Every automatic URL of the console, spelled towards the listener: never followed."""
    q = lambda text: urllib.parse.quote(text, safe="")  # noqa: E731
    # The control: a path of the console is followed.
    browser.go(base + "?Action=Substitute&Template=ldarfrsh.htm&Sub=RefreshContent"
               "&RefreshContent=" + q("dirweb.exe?Action=Login&Marker=followed"))
    end = time.monotonic() + 10
    while time.monotonic() < end and "Marker=followed" not in browser.url():
        time.sleep(0.1)
    assert "Marker=followed" in browser.url(), f"the refresh was not followed: {browser.url()}"
    count = 0
    for template, marker in AUTOMATIC:
        for spelling in TOWARDS_LISTENER:
            value = spelling.format(o=listener.port)
            browser.go(f"{base}?Action=Substitute&Template={template}&Sub={q(marker)}"
                       f"&{q(marker)}={q(value)}")
            time.sleep(0.8)  # a refresh of delay 0, frames and their loads
            count += 1
            assert not listener.seen, f"{template} {marker}={value!r} reached the listener: " \
                                      f"{listener.seen}"
    print(f"{count} answers: none took Chromium to the listener, which got no cookie")


def planted_cookies(run, browser, base, listener):
    http_port = int(urllib.parse.urlsplit(base).port)
    console = Console(run.home, http_port, run.slapd_port)
    add_clerk(console)
    narrower = "; Path=/ldap/cgi-bin/dirweb.exe"
    listener.plant = ["ldapweb=junk" + narrower]
    listener.visit(browser, "/plant-junk")
    signed_on_check(browser, base, "a junk cookie planted for a narrower path")

    clerk = console.log_in(CLERK_DN, CLERK_PASSWORD)
    listener.plant = [clerk + narrower]
    listener.visit(browser, "/plant-clerk")
    browser.go(base + "?Action=LoginIntro")
    # The start page, whose main frame is the log-on form, not a page as the clerk.
    browser.frame(browser.find('frame[name="main"]'))
    browser.find("#Username", timeout=20)
    page = browser.run("return document.documentElement.outerHTML;")
    browser.top()
    assert "Signed on as " + CLERK_DN not in page, "the console acted as the clerk"
    print("two users' live cookies: the console asks for a log-on")
    log_in(browser, base)
    browser.wait_text("#lda-status-user", "Signed on as cn=root", timeout=20)
    signed_on_check(browser, base, "signed on again with the clerk's cookie still sent first")
    assert console.log_on_page(clerk), "the planted clerk's session is still live"
    print("the planted session ended at the sign-on")


def steps(run):
    browser, base = run.browser, run.base
    listener = CookieRecorder()
    try:
        log_in(browser, base)
        browser.wait_text("#lda-status-user", "Signed on as cn=root", timeout=20)
        no_way_to_the_listener(browser, base, listener)
        signed_on_check(browser, base, "after the spellings")
        planted_cookies(run, browser, base, listener)
    finally:
        listener.stop()


if __name__ == "__main__":
    sys.exit(run_browser_test(__doc__, "lda-session-browser-", steps))
