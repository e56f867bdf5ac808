#!/usr/bin/env python3
"""Headless Chromium signs on as the administrator, through Apache httpd, and follows
every link reachable from the introduction page (menus, related tasks, help, the frame
set's frames): none may answer 404 or the exception page, and every page must have a
title and headings in words. Then the SSL page: turning SSL on without a key database is
refused, the configuration keeps SSL off, and slapd still restarts through the restart
pages. Last, a start that slapd cannot make (its port taken) shows slapd's own reason.

The home, slapd, httpd and chromedriver are the test's own, on free loopback ports, and
are stopped by their pids (see browser_test.py for the browser's confinement).
"""
import os
import re
import socket
import sys
import time
import urllib.parse

from browser_test import log_in, run_browser_test, wait_message
import ldahome
from run_cgi_cases import answers

# Links that would end the session or leave the administration are not followed.
NOT_FOLLOWED = re.compile(r"Action=(Logoff|Login)\b")
# An internal name shown as a heading: a word with a capital inside it ("SvrSSL").
INTERNAL_NAME = re.compile(r"\b[A-Z][a-z]+[A-Z][A-Za-z0-9]*\b")
FETCH_STATUS = """
var done = arguments[arguments.length - 1];
fetch(arguments[0], {credentials: "same-origin"})
  .then(function (r) { return r.text().then(function (t) { done([r.status, t]); }); })
  .catch(function (e) { done([0, String(e)]); });
"""
PAGE_FACTS = """
var links = [];
function collect(doc) {
  doc.querySelectorAll("a[href]").forEach(function (a) { links.push(a.href); });
  doc.querySelectorAll("frame[src], iframe[src]").forEach(function (f) { links.push(f.src); });
}
collect(document);
var headings = Array.from(document.querySelectorAll("h1, h2, h3")).map(function (h) {
  return h.textContent.trim(); });
return {html: document.contentType === "text/html", title: document.title.trim(),
        links: links, headings: headings,
        exception: !!document.querySelector("details")};
"""


def fetch(browser, url):
    """The HTTP status and text of url, fetched by the page with the session's cookie."""
    return browser.call("POST", browser.s("/execute/async"),
                        {"script": FETCH_STATUS, "args": [url]})


def ours(url, origin):
    parsed = urllib.parse.urlsplit(url)
    return f"{parsed.scheme}://{parsed.netloc}" == origin and parsed.path.startswith("/ldap")


def crawl(browser, start, origin):
    """Visits every page reachable from start; answers the pages and the faults found."""
    seen, queue, faults = {start}, [start], []
    while queue:
        url = queue.pop(0)
        status, text = fetch(browser, url)
        if status != 200:
            faults.append(f"{url}: HTTP {status}")
            continue
        if "Technical details" in text:
            faults.append(f"{url}: the exception page")
            continue
        browser.go(url)
        time.sleep(0.3)  # the status block adds its help link once it has read the map file
        facts = browser.run(PAGE_FACTS)
        if facts["html"] and not facts["title"]:
            faults.append(f"{url}: no title")
        for heading in facts["headings"]:
            if not heading or INTERNAL_NAME.search(heading):
                faults.append(f"{url}: heading {heading!r}")
        for link in facts["links"]:
            link = link.split("#")[0]
            if link and ours(link, origin) and not NOT_FOLLOWED.search(link) and link not in seen:
                seen.add(link)
                queue.append(link)
    return seen, faults


def menu_steps(run):
    """Every link from the introduction answers, with a title and headings in words."""
    browser = run.browser
    origin = run.base.split("/ldap/")[0]
    pages, faults = crawl(browser, run.base + "?Action=LoginIntro", origin)
    actions = {m.group(1) for p in pages for m in [re.search(r"Action=(\w+)", p)] if m}
    print(f"visited {len(pages)} pages, {len(actions)} actions")
    wanted = {"SvrPropertiesGeneral", "SvrStatusGeneral", "SvrStartShut", "SvrSSLGeneral",
              "SfxList", "DBManage", "DBReplicaList", "ELogView", "ALogView", "Export_LDIF",
              "Import_LDIF", "CLogSettings", "ConnectionsView", "SchemaSettings"}
    missing = wanted - actions
    assert not missing, f"not reachable from the introduction: {sorted(missing)}"
    assert any("/help/" in p for p in pages), "no help page was reached"
    assert not faults, "\n".join(faults)
    print("every link answers, every page has a title and headings in words")


def configured_security(home):
    """The security setting of the home's configuration file (absent: off)."""
    with open(os.path.join(home, "etc", "slapd32.conf"), errors="replace") as f:
        for line in f:
            if line.lower().startswith("zorvex-slapdsecurity:"):
                return line.split(":", 1)[1].strip()
    return "none"


def restart(browser, base, port):
    browser.go(base + "?Action=SvrRestartInit")
    browser.click(browser.find("#Restart"))
    browser.find("#start-stop", timeout=40)
    end = time.monotonic() + 30
    while time.monotonic() < end and not answers(port):
        time.sleep(0.2)
    assert answers(port), f"slapd does not answer on {port} after the restart"


def ssl_steps(run):
    """SSL on without a key database is refused whole; the server still restarts."""
    browser, base = run.browser, run.base
    before = configured_security(run.home)
    browser.go(base + "?Action=SvrSSLGeneral")
    browser.run("document.getElementById('SvrSSLStatus').value = 'SSL_ON';")
    field = browser.find("#kdb_Filename")
    browser.clear(field)
    browser.type(field, "/etc/missing.p12")
    browser.click(browser.find("#Submit"))
    message = wait_message(browser, "nothing was saved")
    assert "missing.p12" in message, message
    assert configured_security(run.home) == before, configured_security(run.home)
    print(f"SSL refused: {message!r}")
    restart(browser, base, run.slapd_port)
    print("slapd restarted with the settings kept")


def start_failure_steps(run):
    """A start slapd cannot make shows slapd's own reason on the start and stop page."""
    browser, base = run.browser, run.base
    browser.go(base + "?Action=SvrStartShut")
    browser.wait_text("#SvrStatus", "running")
    browser.click(browser.find("#Submit"))
    browser.wait_text("#SvrStatus", "stopped", timeout=40)
    with socket.socket() as taken:  # slapd's port, held by someone else
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        taken.bind(("127.0.0.1", run.slapd_port))
        taken.listen(1)
        browser.go(base + "?Action=SvrStartShut")
        browser.wait_text("#SvrStatus", "stopped")
        browser.click(browser.find("#Submit"))
        message = wait_message(browser, "did not start", timeout=40)
    assert "Address already in use" in message or "bind" in message, message
    print(f"start failure shown: {message!r}")
    browser.go(base + "?Action=SvrStartShut")
    browser.wait_text("#SvrStatus", "stopped")
    browser.click(browser.find("#Submit"))
    browser.wait_text("#SvrStatus", "running", timeout=40)


def steps(run):
    log_in(run.browser, run.base)
    run.browser.wait_text("#intro-heading", "Directory server administration")
    menu_steps(run)
    ssl_steps(run)
    start_failure_steps(run)
    shot = os.path.join(run.args.artefacts, "console_start_failure.png")
    run.browser.screenshot(shot)
    print(f"screenshot: {shot}")


if __name__ == "__main__":
    sys.exit(run_browser_test(__doc__, "lda-console-browser-", steps, "console_failure.png"))
