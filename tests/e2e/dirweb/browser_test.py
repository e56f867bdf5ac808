#!/usr/bin/env python3
"""Headless Chromium logs in to the web administration through Apache httpd and sees the
introduction page with the status block shown. Then, as an attacker would: a page from a
second loopback origin auto-submits a logoff form and a login form to the administration,
and reflected-script URLs are opened; the user stays signed on, as the same user, and no
script from a request runs. A second loopback service on another port gets no sign-on
cookie for its pages outside the console's folder, and a cookie copied before a logoff
signs nobody on after it.

The test lays out its own home, starts the managed slapd and Apache httpd on free
loopback ports, and drives Debian's chromium through chromedriver (the WebDriver protocol,
spoken here over plain HTTP). Chromium is kept off the network: no background services,
no component updates, and every host but the loopback address is unreachable. Last, the
server pages: slapd is stopped and started on the start and stop page, and moved to a new
port through the general page and the restart pages. The screenshots are kept in
--artefacts.
"""
import argparse
import base64
import functools
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import types
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(HERE))), "scripts"))
import ldahome  # noqa: E402
from run_cgi_cases import answers  # noqa: E402

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


class WebDriver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=60) as answer:
                return json.loads(answer.read() or b"{}").get("value")
        except urllib.error.HTTPError as error:
            raise RuntimeError(f"{method} {path}: {error.read()[:500]!r}") from None

    def start(self, profile):
        args = ["--headless=new", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                "--disable-background-networking", "--disable-component-update",
                "--disable-default-apps", "--disable-extensions", "--disable-sync",
                "--disable-domain-reliability", "--disable-client-side-phishing-detection",
                "--disable-breakpad", "--metrics-recording-only", "--no-pings",
                "--disable-features=Translate,OptimizationHints,MediaRouter,AutofillServerCommunication",
                "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                "--window-size=1200,800", f"--user-data-dir={profile}"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome", "goog:chromeOptions": {"binary": CHROMIUM, "args": args}}}}
        self.session = self.call("POST", "/session", caps)["sessionId"]

    def s(self, path):
        return f"/session/{self.session}{path}"

    def go(self, url):
        self.call("POST", self.s("/url"), {"url": url})

    def find(self, css, timeout=15):
        end = time.monotonic() + timeout
        while True:
            try:
                return self.call("POST", self.s("/element"),
                                 {"using": "css selector", "value": css})[ELEMENT]
            except RuntimeError:
                if time.monotonic() > end:
                    raise RuntimeError(f"no element {css} on {self.url()}") from None
                time.sleep(0.2)

    def text(self, element):
        return self.call("GET", self.s(f"/element/{element}/text"))

    def type(self, element, text):
        self.call("POST", self.s(f"/element/{element}/value"), {"text": text})

    def click(self, element):
        self.call("POST", self.s(f"/element/{element}/click"), {})

    def clear(self, element):
        self.call("POST", self.s(f"/element/{element}/clear"), {})

    def url(self):
        return self.call("GET", self.s("/url"))

    def screenshot(self, path):
        with open(path, "wb") as out:
            out.write(base64.b64decode(self.call("GET", self.s("/screenshot"))))

    def wait_text(self, css, wanted, timeout=15):
        end = time.monotonic() + timeout
        text = ""
        while time.monotonic() < end:
            try:
                text = self.text(self.find(css))
            except RuntimeError:  # the page went on meanwhile: look again
                time.sleep(0.2)
                continue
            if wanted in text:
                return text
            time.sleep(0.2)
        raise RuntimeError(f"{css} shows {text!r}, not {wanted!r}")

    def run(self, script):
        return self.call("POST", self.s("/execute/sync"), {"script": script, "args": []})

    def frame(self, element):
        self.call("POST", self.s("/frame"), {"id": {ELEMENT: element}})

    def top(self):
        self.call("POST", self.s("/frame"), {"id": None})

    def quit(self):
        if self.session:
            try:
                self.call("DELETE", self.s(""))
            except Exception:
                pass


def start_webdriver(profile):
    """chromedriver on a free loopback port and a browser session in profile; returns the
    driver process (the caller stops it) and the session."""
    port = ldahome.free_port()
    process = subprocess.Popen([CHROMEDRIVER, f"--port={port}", "--allowed-ips=127.0.0.1"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    browser = WebDriver(port)
    end = time.monotonic() + 15
    while True:
        try:
            browser.call("GET", "/status")
            break
        except Exception:
            if time.monotonic() > end:
                process.terminate()
                raise
            time.sleep(0.1)
    browser.start(profile)
    return process, browser


def stop_webdriver(process, browser):
    """Ends the session and stops chromedriver by its process; either may be None."""
    if browser:
        browser.quit()
    if process:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()


def log_in(browser, base):
    """Signs on as the administrator through the login form."""
    browser.go(base + "?Action=Login")
    browser.type(browser.find("#Username"), ldahome.ADMIN_DN)
    browser.type(browser.find("#Password"), ldahome.ADMIN_PASSWORD)
    browser.click(browser.find("#Submit"))


def wait_message(browser, wanted, timeout=20, css="#lda-status-message"):
    """The element's text (the status message by default) once it shows wanted; the page
    may still be changing, so an element gone stale is looked up again."""
    end = time.monotonic() + timeout
    text = ""
    while time.monotonic() < end:
        try:
            text = browser.text(browser.find(css, timeout=2))
            if wanted in text:
                return text
        except RuntimeError:  # the old page went while we read it
            pass
        time.sleep(0.2)
    raise RuntimeError(f"the status message shows {text!r}, not {wanted!r}")


# The script every reflected payload carries: it leaves a mark if it ever runs.
def run_browser_test(description, prefix, steps, failure_shot="failure.png"):
    """The main of a browser test. Parses --stage, --tools and --artefacts; skips (status 0)
    when Chromium, chromedriver, httpd or slapd is missing. Lays out a home in a fresh
    temporary folder, starts slapd, httpd and chromedriver on free loopback ports and calls
    steps(run); run carries args, root, home, url, slapd_port, base (dirweb's address) and
    browser, not yet signed on. On an exception it prints it, keeps failure_shot in the
    artefacts and prints the end of httpd's error log. Whatever happens, chromedriver,
    httpd and slapd are stopped by their pids and the folder is removed. The exit status
    is 1 on a failure."""
    parser = argparse.ArgumentParser(description=description)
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
    root = tempfile.mkdtemp(prefix=prefix)
    os.chmod(root, 0o755)
    run = types.SimpleNamespace(args=args, root=root, home=os.path.join(root, "home"),
                                browser=None)
    driver_process = None
    failed = False
    try:
        run.url, run.slapd_port, http_port = ldahome.up(run.home, args.stage, args.tools)
        driver_process, run.browser = start_webdriver(os.path.join(root, "profile"))
        run.base = f"http://127.0.0.1:{http_port}/ldap/cgi-bin/dirweb.exe"
        steps(run)
    except Exception:
        traceback.print_exc()
        failed = True
        show_failure(run, failure_shot)
    finally:
        stop_webdriver(driver_process, run.browser)
        ldahome.down(run.home)
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failed else 0


def show_failure(run, shot):
    """Keeps a screenshot of the failed page, if a session was open, and prints the end of
    httpd's error log."""
    if run.browser and run.browser.session:
        try:
            run.browser.screenshot(os.path.join(run.args.artefacts, shot))
        except Exception:
            pass
    log = os.path.join(run.home, "var", "httpd", "error.log")
    if os.path.exists(log):
        print(open(log, errors="replace").read()[-3000:], file=sys.stderr)


MARK = "document.documentElement.setAttribute('data-pwned','1')"
REFLECTED = [
    "Action=Login&Forward=Status&Status=%3Cscript%3E{m}%3C/script%3E",
    "Action=Logoff&Forward=Username&Username=%3Cimg+src=x+onerror=%22{m}%22%3E",
    "Action=Substitute&Template=ldalogof.htm&Sub=Username&Username=%3Cscript%3E{m}%3C/script%3E",
    "Action=Substitute&Template=lda__ma.htm&Sub=TaskWorkArea"
    "&TaskWorkArea=%3Cimg+src=x+onerror=%22{m}%22%3E",
]

# Pages of the second origin: each posts a form to the administration as soon as it loads.
FORGED = """<!DOCTYPE html><html><body>
<form id="f" method="POST" action="{target}">{fields}</form>
<script>document.getElementById('f').submit();</script>
</body></html>"""


def forged_page(target, fields):
    inputs = "".join(f'<input type="hidden" name="{n}" value="{v}">' for n, v in fields)
    return FORGED.format(target=target, fields=inputs)


class ForeignOrigin:
    """A second loopback origin (another port) serving the forged pages."""
    def __init__(self, directory):
        handler = functools.partial(QuietHandler, directory=directory)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def signed_on_check(browser, base, intent):
    browser.go(base + "?Action=LoginIntro")
    user = browser.wait_text("#lda-status-user", f"Signed on as {ldahome.ADMIN_DN}")
    print(f"{intent}: still {user!r}")


def attacks(browser, base, scratch):
    """Cross-site forms change nothing; reflected scripts never run."""
    with open(os.path.join(scratch, "logoff.html"), "w") as out:
        out.write(forged_page(base, [("Action", "Logoff"), ("Submit", "Log off")]))
    with open(os.path.join(scratch, "login.html"), "w") as out:
        out.write(forged_page(base, [("Action", "Login"), ("Username", "cn=intruder,o=elsewhere"),
                                     ("Password", "intruder"), ("Submit", "Log on")]))
    foreign = ForeignOrigin(scratch)
    try:
        for page in ("logoff.html", "login.html"):
            browser.go(f"http://127.0.0.1:{foreign.port}/{page}")
            # The form went to the administration, which refused it.
            browser.wait_text("body", "The request was refused")
            signed_on_check(browser, base, f"after the forged {page}")
    finally:
        foreign.stop()

    for query in REFLECTED:
        url = base + "?" + query.format(m=MARK.replace(" ", "+").replace("'", "%27"))
        browser.go(url)
        browser.find("body")
        time.sleep(0.3)  # an image error handler runs after the load
        mark = browser.run("return document.documentElement.getAttribute('data-pwned');")
        assert mark is None, f"a script from the request ran: {url}"
        print(f"no script ran: {query.split('&')[0]} ...")
    signed_on_check(browser, base, "after the reflected URLs")


def export_ldif(browser, artefacts):
    """From the introduction by the menus to Export LDIF; clear, submit a file and watch the
    page refresh itself until the task has ended."""
    browser.click(browser.find("#intro-database-tasks"))
    browser.click(browser.find("#menu-Export_LDIF"))
    field = browser.find("#LDIF_FileName")
    browser.clear(field)
    browser.type(field, "var/ldap/browser.ldif")
    browser.click(browser.find("#Submit"))
    message = browser.wait_text("#lda-status-message", "The task ended successfully.", timeout=60)
    print(f"export: {message!r}")
    output = browser.text(browser.find("select[name=Messages]"))
    assert "Export complete" in output, output
    assert "Export_LDIF" in browser.url() or "dirweb.exe" in browser.url(), browser.url()
    path = os.path.join(artefacts, "export_ldif.png")
    browser.screenshot(path)
    print(f"screenshot: {path}")


def server_pages(browser, base, artefacts):
    """Stops and starts slapd on the start and stop page, watching the status page; then
    moves its port on the general page and restarts it through the restart pages."""
    browser.go(base + "?Action=SvrStatusGeneral")
    browser.wait_text("#RunStatus", "ON")
    browser.go(base + "?Action=SvrStartShut")
    browser.wait_text("#SvrStatus", "running")
    browser.click(browser.find("#Submit"))
    shown = browser.text(browser.find("#SvrStatus"))
    assert shown in ("stopping", "stopped"), shown
    browser.wait_text("#SvrStatus", "stopped", timeout=40)
    print(f"stop: {shown} then stopped")
    browser.go(base + "?Action=SvrStatusGeneral")
    browser.wait_text("#RunStatus", "OFF")
    browser.go(base + "?Action=SvrStartShut")
    browser.wait_text("#SvrStatus", "stopped")
    browser.click(browser.find("#Submit"))
    browser.wait_text("#SvrStatus", "running", timeout=40)
    print("start: running")
    browser.go(base + "?Action=SvrStatusGeneral")
    browser.wait_text("#RunStatus", "ON")

    browser.go(base + "?Action=SvrPropertiesGeneral")
    field = browser.find("#Port")
    old = int(browser.call("GET", browser.s(f"/element/{field}/property/value")))
    moved = ldahome.free_port()
    browser.clear(field)
    browser.type(field, str(moved))
    browser.click(browser.find("#Submit"))
    browser.wait_text("#lda-status-message", "The changes were saved.")
    browser.go(base + "?Action=SvrRestartInit")
    browser.click(browser.find("#Restart"))
    browser.find("#start-stop", timeout=40)
    end = time.monotonic() + 30
    while time.monotonic() < end and not answers(moved):
        time.sleep(0.2)
    assert answers(moved) and not answers(old), f"LDAP on {old} -> {moved}"
    print(f"restart: LDAP answers on {moved} only")
    path = os.path.join(artefacts, "server_start_stop.png")
    browser.screenshot(path)
    print(f"screenshot: {path}")


def steps(run):
    browser, base, artefacts = run.browser, run.base, run.args.artefacts
    print(f"serving {run.url}")
    browser.go(base + "?Action=Login")
    browser.find("#lda-status")  # the script turned the applet into HTML
    browser.type(browser.find("#Username"), ldahome.ADMIN_DN)
    browser.type(browser.find("#Password"), ldahome.ADMIN_PASSWORD)
    browser.click(browser.find("#Submit"))

    heading = browser.wait_text("#intro-heading", "Directory server administration")
    print(f"introduction page: {heading!r} at {browser.url()}")
    server = browser.wait_text("#lda-status-server", "running")
    print(f"status block: {server!r}")
    user = browser.wait_text("#lda-status-user", f"Signed on as {ldahome.ADMIN_DN}")
    print(f"signed on: {user!r}")
    message = browser.text(browser.find("#lda-status-message"))
    print(f"message: {message!r}")
    assert "LoginIntro" in browser.url(), browser.url()
    browser.screenshot(os.path.join(artefacts, "introduction.png"))
    print(f"screenshot: {os.path.join(artefacts, 'introduction.png')}")
    export_ldif(browser, artefacts)

    # The frame set of our own pages still shows its pages under the framing headers.
    browser.go(base + "?Action=Start")
    browser.frame(browser.find('frame[name="main"]'))
    heading = browser.wait_text("#intro-heading", "Directory server administration")
    browser.top()
    print(f"frame set: main frame shows {heading!r}")

    scratch = os.path.join(run.root, "foreign")
    os.makedirs(scratch)
    attacks(browser, base, scratch)
    server_pages(browser, base, artefacts)
    cookie_scope(browser, base)


class CookieRecorder:
    """A second loopback service (another port of the same host): answers every GET with
    a small page and the Set-Cookie lines of plant, and keeps the Cookie header each path
    was requested with."""
    def __init__(self):
        seen = self.seen = {}
        self.plant = []
        recorder = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                seen[self.path] = self.headers.get("Cookie", "")
                body = b"<!DOCTYPE html><html><body><p id='other'>other service</p></body></html>"
                self.send_response(200)
                for line in recorder.plant:
                    self.send_header("Set-Cookie", line)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def visit(self, browser, path):
        """The Cookie header the browser sent with a visit to path."""
        browser.go(f"http://127.0.0.1:{self.port}{path}")
        browser.find("#other")
        return self.seen.get(path)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def cookie_scope(browser, base):
    """The sign-on cookie goes to the console's own folder only, and a logoff ends it: a
    copy replayed afterwards signs nobody on."""
    recorder = CookieRecorder()
    try:
        signed_on_check(browser, base, "before the cookie's scope")
        outside = recorder.visit(browser, "/elsewhere/page.html")
        assert outside is not None and "ldapweb" not in outside, f"sent {outside!r}"
        print("another service's page outside the console's folder gets no cookie")
        # A path does not separate the ports of one host: under the console's own folder
        # the other service does get it, which is why the value itself must not replay.
        inside = recorder.visit(browser, "/ldap/cgi-bin/elsewhere")
        assert inside and "ldapweb=" in inside, f"sent {inside!r}"
        copy = [part.strip() for part in inside.split(";") if part.strip().startswith("ldapweb=")][0]
        request = urllib.request.Request(base + "?Action=SvrStatusGeneral", headers={"Cookie": copy})
        with urllib.request.urlopen(request, timeout=30) as answer:
            page = answer.read().decode("latin-1")
        assert 'id="RunStatus"' in page, page[:600]

        browser.go(base + "?Action=Logoff")
        browser.click(browser.find("#Submit"))
        browser.find("#Username", timeout=20)  # back at the login form
        with urllib.request.urlopen(request, timeout=30) as answer:
            page = answer.read().decode("latin-1")
        assert "<frameset" in page and "Action=Login" in page and 'id="RunStatus"' not in page, \
            page[:600]
        print("after the logoff the copied cookie gets the log-on page")
    finally:
        recorder.stop()


if __name__ == "__main__":
    sys.exit(run_browser_test(__doc__, "lda-browser-", steps))
