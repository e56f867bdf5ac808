#!/usr/bin/env python3
"""The console through Apache httpd, configured as the set-up writes it, as an attacker and
a second user meet it, with plain HTTP requests:

- every URL-valued marker of every template, substituted with a table of spellings that a
  browser reads as another site (quoted, blanks and tabs first, backslashes, "//", schemes
  in any case, percent-encoded forms): each answer's refresh, href, src and action, parsed
  as a browser parses them, stays on the console;
- sign-on sessions kept on the server: a logoff ends its own session only (not another
  browser's, not the administrator's when a low-trust user logs off), logoffs at the same
  moment all count, several "ldapweb" cookies (junk sent first, two users' live cookies),
  and a logoff that cannot be recorded says so;
- requests with a Host other than the console's own names are refused before a program
  runs;
- typed text quoted in a message as typed, and the suffix limit in one unit.

The test lays out its own home and starts slapd and httpd on free loopback ports, and
stops them by their pids. Each case states its intent; a failure names it.
"""
import base64
import html
import html.parser
import os
import re
import socket
import stat
import sys
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(HERE))), "scripts"))
import ldahome  # noqa: E402
import apache_cases  # noqa: E402
from run_cgi_cases import check, status_param  # noqa: E402
from run_task_cases import TEXT  # noqa: E402

CLERK_DN = "cn=clerk,o=example"
CLERK_PASSWORD = "clerk-pw"
URL_ATTRIBUTES = ("href", "src", "action", "formaction", "background", "codebase", "data")
BLANKS = " \t\n\f\r"

# Values a browser reads as another site, or as a path outside the console ({o}: the
# port of another service of this host).
SPELLINGS = [
    "'//127.0.0.1:{o}/x'", '"//127.0.0.1:{o}/x"', "'https://evil.example/'",
    " //127.0.0.1:{o}/x", "\t//127.0.0.1:{o}/x", " \t \n//127.0.0.1:{o}/x", "\x0c//127.0.0.1:{o}/x",
    "/\\127.0.0.1:{o}/x", "\\\\127.0.0.1:{o}/x", "\\/127.0.0.1:{o}/x", "//127.0.0.1:{o}/x",
    "///127.0.0.1:{o}/x", "/\t/127.0.0.1:{o}/x",
    "http://127.0.0.1:{o}/x", "HTTP://127.0.0.1:{o}/x", "hTtPs://evil.example/", "https:evil.example",
    "javascript:alert(1)", "JaVaScRiPt:alert(1)", " javascript:alert(1)", "java\tscript:alert(1)",
    "data:text/html,<script>alert(1)</script>", "vbscript:x",
    "%2F%2F127.0.0.1:{o}/x", "/%2F127.0.0.1:{o}/x", "%5C%5C127.0.0.1:{o}/x",
    "http%3A//127.0.0.1:{o}/x", "/ldap/%2e%2e/%2E%2E/x", "../../../x", "/x",
    "&#47;&#47;127.0.0.1:{o}/x", "0; url=//127.0.0.1:{o}/x", "0;url='//127.0.0.1:{o}/x'",
    "1, URL=https://evil.example/",
]


def fetch(url, body=None, cookie=None, origin=None, host=None):
    """(status, headers as a list of (name, value), body text) of one request."""
    status, headers, data = apache_cases.fetch(url, body, cookie, origin, host)
    return status, headers, data.decode("utf-8", "replace")


def q(value):
    return urllib.parse.quote(value, safe="")


# ---- a browser's reading of the URLs of a page ---------------------------------------------

class PageUrls(html.parser.HTMLParser):
    """The URL attributes and refresh contents of a page, entities decoded."""
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.urls = []

    def handle_starttag(self, tag, attrs):
        refresh = tag == "meta" and any(n == "http-equiv" and (v or "").lower() == "refresh"
                                        for n, v in attrs)
        for name, value in attrs:
            if value is None:
                continue
            if name in URL_ATTRIBUTES:
                self.urls.append((f"{tag} {name}", value))
            elif refresh and name == "content":
                target = refresh_target(value)
                if target is not None:
                    self.urls.append(("refresh", target))


def refresh_target(content):
    """The URL a browser's refresh parser takes from a refresh's content (the HTML
    standard's "shared declarative refresh steps"); None when it does not refresh."""
    text = content.lstrip(BLANKS)
    delay = re.match(r"[0-9]*(\.[0-9.]*)?", text)
    if not delay.group(0):
        return None
    text = text[delay.end():].lstrip(BLANKS)
    if text[:1] in (";", ","):
        text = text[1:].lstrip(BLANKS)
    if text[:3].lower() == "url":
        rest = text[3:].lstrip(BLANKS)
        if rest.startswith("="):
            text = rest[1:].lstrip(BLANKS)
    if text[:1] in ("'", '"'):
        quote, text = text[0], text[1:]
        text = text.split(quote)[0]
    return text


def resolve(page_url, raw):
    """The URL a browser resolves raw to on page_url (the URL standard's parser, as far as
    http(s) pages need it): blanks and controls stripped around it, tabs and line ends
    dropped, backslashes read as slashes, "." and ".." segments (also "%2e") removed."""
    url = raw.strip("".join(chr(c) for c in range(0x21)))
    url = re.sub(r"[\t\n\r]", "", url)
    scheme = re.match(r"([A-Za-z][A-Za-z0-9+.-]*):", url)
    if scheme and scheme.group(1).lower() not in ("http", "https"):
        return url
    url = url.replace("\\", "/")
    path_end = min([i for i in (url.find("?"), url.find("#")) if i >= 0] or [len(url)])
    url = re.sub(r"%2e", ".", url[:path_end], flags=re.I) + url[path_end:]
    return urllib.parse.urljoin(page_url, url)


def foreign_urls(page, page_url, origin):
    """The URLs of the page a browser would take to another origin or out of /ldap/."""
    parser = PageUrls()
    parser.feed(page)
    found = []
    for where, raw in parser.urls:
        target = resolve(page_url, raw)
        parts = urllib.parse.urlsplit(target)
        if f"{parts.scheme}://{parts.netloc}" != origin or not (
                parts.path == "/ldap" or parts.path.startswith("/ldap/")):
            found.append(f"{where}={raw!r} -> {target}")
    return found


def url_markers(template_dir):
    """(template, marker) for every marker in a URL attribute or a refresh of a template."""
    found = []
    for name in sorted(os.listdir(template_dir)):
        if not name.endswith(".htm"):
            continue
        with open(os.path.join(template_dir, name), errors="replace") as source:
            text = re.sub(r"<!--%%([@\w]+)[^%]*%%-->", r"@@\1@@", source.read())
        for tag in re.findall(r"<[^>]*>", text):
            refresh = re.search(r"http-equiv\s*=\s*[\"']?refresh", tag, re.I)
            for attribute, v1, v2, v3 in re.findall(
                    r"([\w-]+)\s*=\s*(?:\"([^\"]*)\"|'([^']*)'|([^\s>]*))", tag):
                value = v1 or v2 or v3
                if attribute.lower() in URL_ATTRIBUTES or (refresh and attribute.lower() == "content"):
                    for marker in re.findall(r"@@([@\w]+)@@", value):
                        if (name, marker) not in found:
                            found.append((name, marker))
    return found


# ---- the cases ------------------------------------------------------------------------------

class Console:
    def __init__(self, home, http_port, slapd_port):
        self.home = home
        self.port = http_port
        self.slapd_port = slapd_port
        self.site = f"http://127.0.0.1:{http_port}"
        self.dirweb = self.site + "/ldap/cgi-bin/dirweb.exe"

    def log_in(self, dn, password, cookie=None):
        status, headers, page = fetch(self.dirweb, body=f"Action=Login&Username={q(dn)}"
                                      f"&Password={q(password)}&Submit=Log+on",
                                      cookie=cookie, origin=self.site)
        for value in (v for k, v in headers if k.lower() == "set-cookie"):
            if value.startswith("ldapweb=") and not value.startswith("ldapweb=0;"):
                return value.split(";")[0]
        raise RuntimeError(f"no sign-on cookie for {dn}: {status} {page[:400]}")

    def log_off(self, cookie):
        return fetch(self.dirweb, body="Action=Logoff&Submit=Log+off", cookie=cookie,
                     origin=self.site)

    def signed_on(self, cookie, action="SvrStatusGeneral", marker='id="RunStatus"'):
        _, _, page = fetch(self.dirweb + "?Action=" + action, cookie=cookie)
        return marker in page

    def log_on_page(self, cookie):
        _, _, page = fetch(self.dirweb + "?Action=SvrStatusGeneral", cookie=cookie)
        return "<frameset" in page and "Action=Login" in page and 'id="RunStatus"' not in page


def url_cases(console):
    """Every URL-valued marker of every template with every spelling."""
    markers = url_markers(os.path.join(console.home, "web", "html"))
    wanted = {("ldarfrsh.htm", "RefreshContent"), ("auto_refresh.htm", "RefreshSeconds"),
              ("helpwindow.htm", "@HELPTOPIC"), ("frameset.htm", "HTMLURL"),
              ("lda_err.htm", "CancelURL"), ("ldacwzrd.htm", "HelpURL"),
              ("ldaspr_g.htm", "BuildnoTxt")}
    check("the templates' URL-valued markers are found", wanted <= set(markers),
          repr(sorted(wanted - set(markers))))
    other = ldahome.free_port()
    page_url = console.dirweb + "?Action=Substitute"
    failures = []
    for template, marker in markers:
        for spelling in SPELLINGS:
            value = spelling.format(o=other)
            query = f"Action=Substitute&Template={template}&Sub={q(marker)}&{q(marker)}={q(value)}"
            status, _, page = fetch(console.dirweb + "?" + query)
            away = foreign_urls(page, page_url, console.site)
            if status != 200 or away:
                failures.append(f"{template} {marker}={value!r}: {status} {away}")
    check(f"no spelling in any of {len(markers)} URL-valued markers leads off the console "
          f"({len(markers) * len(SPELLINGS)} answers)", not failures, "\n".join(failures[:20]))
    # What the console itself names still works.
    _, _, page = fetch(console.dirweb + "?Action=Substitute&Template=ldarfrsh.htm"
                       "&Sub=RefreshContent&RefreshContent=dirweb.exe%3FAction%3DIntro")
    parser = PageUrls()
    parser.feed(page)
    check("a relative path of the console is kept as the refresh's target",
          ("refresh", "dirweb.exe?Action=Intro") in parser.urls, repr(parser.urls))
    _, _, page = fetch(console.dirweb + "?Action=Substitute&Template=auto_refresh.htm"
                       "&Sub=RefreshSeconds&RefreshSeconds=7")
    check("a refresh delay of digits is kept", 'content="7; url=dirweb.exe?' in page, page[:300])


def add_clerk(console):
    ldahome.add_base_entry(console.home, console.slapd_port)
    ldif = (f"dn: {CLERK_DN}\nobjectClass: person\ncn: clerk\nsn: clerk\n"
            f"userPassword: {CLERK_PASSWORD}\n")
    result = ldahome.admin_ldap(console.home, console.slapd_port, "ldapadd", text=ldif)
    if result.returncode not in (0, 68):
        raise RuntimeError(f"cannot add {CLERK_DN}: {result.stderr}")


def session_cases(console):
    admin, password = ldahome.ADMIN_DN, ldahome.ADMIN_PASSWORD
    here = console.log_in(admin, password)
    there = console.log_in(admin, password)  # another browser
    check("both sign-ons work", console.signed_on(here) and console.signed_on(there))
    sessions = os.path.join(console.home, "webk", "sessions")
    held = open(sessions, "rb").read()
    check("the sessions are kept under webk/, the owner's only, without DN or password",
          stat.S_IMODE(os.stat(sessions).st_mode) == 0o600 and password.encode() not in held
          and b"root" not in held.lower(), f"{oct(os.stat(sessions).st_mode)} {held[:200]!r}")
    console.log_off(here)
    check("after a logoff the old cookie gets the log-on page", console.log_on_page(here))
    check("another browser's session stays signed on after the logoff", console.signed_on(there))

    # A failed log-on takes the browser's cookie away: its session ends with it, or a copy
    # of the cookie would stay a credential nobody can log off.
    for typed in ((admin, "wrong"), (CLERK_DN, "wrong"), ("", "wrong")):
        held = console.log_in(admin, password)
        status, headers, page = fetch(console.dirweb, body=f"Action=Login&Username={q(typed[0])}"
                                      f"&Password={q(typed[1])}&Submit=Log+on", cookie=held,
                                      origin=console.site)
        message = html.unescape(status_param(page, "message") or "")
        check(f"a failed log-on as {typed[0]!r} shows the form again with the reason",
              status == 200 and 'id="Password"' in page and message == TEXT[272], message)
        check(f"it clears the cookie ({typed[0]!r})",
              any(v.startswith("ldapweb=0;") for k, v in headers if k.lower() == "set-cookie"),
              repr(headers))
        check(f"and ends its session on the server ({typed[0]!r})", console.log_on_page(held))
    check("another browser's session stays signed on after the failed log-ons",
          console.signed_on(there))

    add_clerk(console)
    clerk = console.log_in(CLERK_DN, CLERK_PASSWORD)
    check("the low-trust user is signed on", console.signed_on(clerk, "LoginIntro", "intro"))
    for _ in range(3):
        console.log_off(console.log_in(CLERK_DN, CLERK_PASSWORD))
    console.log_off(clerk)
    check("a low-trust user's logoffs leave the administrator signed on", console.signed_on(there))

    # Logoffs at the same moment: every one is recorded.
    many = [console.log_in(admin, password) for _ in range(6)]
    threads = [threading.Thread(target=console.log_off, args=(c,)) for c in many]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    live = [c for c in many if not console.log_on_page(c)]
    check("six logoffs at once end all six sessions", not live, f"{len(live)} still live")
    check("and no other", console.signed_on(there))
    return there


def cookie_cases(console, admin_cookie):
    """Several "ldapweb" cookies in one request."""
    value = admin_cookie.split("=", 1)[1]
    check("a junk ldapweb cookie sent first does not shut the administrator out",
          console.signed_on(f"ldapweb=junk; ldapweb={value}"))
    check("an ldapweb cookie of 0 sent first neither",
          console.signed_on(f"ldapweb=0; ldapweb={value}"))
    clerk = console.log_in(CLERK_DN, CLERK_PASSWORD)
    both = f"{clerk}; {admin_cookie}"
    check("two users' live cookies together are refused", console.log_on_page(both))
    check("also the other way round", console.log_on_page(f"{admin_cookie}; {clerk}"))
    check("the clerk's cookie does not make the console act as the clerk either",
          not console.signed_on(both, "LoginIntro", "intro"))
    fresh = console.log_in(ldahome.ADMIN_DN, ldahome.ADMIN_PASSWORD, cookie=both)
    check("signing on from there ends every session that came with the request",
          console.log_on_page(clerk) and console.log_on_page(admin_cookie))
    check("so the administrator can work at once, the planted cookie still sent first",
          console.signed_on(f"{clerk}; {fresh}"))
    return fresh


def add_person(console, dn, password, parent=None):
    """An inetOrgPerson with that password (base64, so blanks at either end stay), below
    parent when there is one to add first."""
    rdn = dn.split(",", 1)[0].split("=", 1)
    ldif = ""
    if parent:
        ldif += f"dn: {parent}\nobjectClass: organizationalUnit\nou: {parent.split(',')[0][3:]}\n\n"
    ldif += (f"dn: {dn}\nobjectClass: inetOrgPerson\ncn: {rdn[1]}\nsn: {rdn[1]}\n"
             f"{rdn[0]}: {rdn[1]}\nuserPassword:: {base64.b64encode(password.encode()).decode()}\n")
    result = ldahome.admin_ldap(console.home, console.slapd_port, "ldapadd", "-c", text=ldif)
    if result.returncode not in (0, 68):
        raise RuntimeError(f"cannot add {dn}: {result.stderr}")


def live_sessions(console):
    """The live records of the session file by user (its hash), counted."""
    counts = {}
    now = int(time.time())
    path = os.path.join(console.home, "webk", "sessions")
    for line in open(path).read().splitlines():
        fields = line.split()
        if len(fields) == 5 and int(fields[3]) > now:
            counts[fields[1]] = counts.get(fields[1], 0) + 1
    return counts


def dn_cases(console, admin_cookie):
    """A DN holding "$" and a password with blanks at either end stay signed on; one
    user's log-ons in three spellings of its DN hold at most 1,000 sessions between them,
    and the administrator stays signed on throughout."""
    host_dn, host_password = "uid=host$,ou=computers,o=example", " pa$$ word "
    add_person(console, host_dn, host_password, parent="ou=computers,o=example")
    cookie = console.log_in(host_dn, host_password)
    check("a DN holding $ with a password with blanks stays signed on",
          console.signed_on(cookie, "LoginIntro", "intro"))

    add_person(console, "uid=low,o=example", "low-pw")
    spellings = ["uid=low,o=example", "uid=\\6cow,o=example", "uid=low,o=exampl\\65"]
    first = console.log_in(spellings[1], "low-pw")
    check("a log-on with an escaped spelling works", console.signed_on(first, "LoginIntro", "intro"))
    failures = []

    def log_ons(worker):
        for n in range(worker, 3000, 8):
            try:
                console.log_in(spellings[n % 3], "low-pw")
            except Exception as error:  # noqa: BLE001
                failures.append(str(error)[:200])
    threads = [threading.Thread(target=log_ons, args=(w,)) for w in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    check("3,000 log-ons in three spellings all sign on", not failures, "\n".join(failures[:5]))
    counts = live_sessions(console)
    check("they leave at most 1,000 live sessions of that user",
          max(counts.values()) <= 1000 and sum(counts.values()) <= 1000 + 10, repr(counts))
    check("the first of them ended", console.log_on_page(first))
    check("the administrator stays signed on", console.signed_on(admin_cookie))
    check("the DN holding $ stays signed on", console.signed_on(cookie, "LoginIntro", "intro"))


def file_bytes(path):
    return open(path, "rb").read() if os.path.exists(path) else None


def host_cases(console):
    sessions = os.path.join(console.home, "webk", "sessions")
    before = file_bytes(sessions)
    login = (f"Action=Login&Username={q(ldahome.ADMIN_DN)}&Password={q(ldahome.ADMIN_PASSWORD)}"
             "&Submit=Log+on")
    port = console.port
    for host in (f"evil.example:{port}", "evil.example", f"127.0.0.1.evil.example:{port}",
                 f"127.0.0.1:{port + 1}", "127.0.0.1", f"localhost.:{port}", f"10.0.0.1:{port}"):
        status, headers, page = fetch(console.dirweb + "?Action=Login", host=host)
        check(f"Host {host} is refused", status in (400, 421) and 'id="Password"' not in page,
              f"{status} {page[:200]!r}")
        origin = f"http://{host}"
        status, headers, page = fetch(console.dirweb, body=login, host=host, origin=origin)
        check(f"a sign-on with Host {host} never reaches the program",
              status in (400, 421) and not any(k.lower() == "set-cookie" for k, _ in headers),
              f"{status} {headers}")
    status, _, _ = fetch(console.site + "/ldap/scripts/ldastatus.js", host="evil.example")
    check("a static page of the console is refused to another Host too", status in (400, 421),
          f"{status}")
    check("no refused request made a session", file_bytes(sessions) == before)
    names = ["127.0.0.1", "localhost", "LocalHost", "[::1]", socket.gethostname().lower()]
    for name in names:
        status, _, page = fetch(console.dirweb + "?Action=Login", host=f"{name}:{port}")
        check(f"Host {name}:{port} is answered", status == 200 and 'id="Password"' in page,
              f"{status} {page[:200]!r}")
    default_port_cases(console)


def default_port_cases(console):
    """On http's own port a browser names the host without a port: the console answers
    that, and still refuses other names. Needs port 80, so only as root when it is free."""
    if os.geteuid() != 0 or not ldahome.port_is_free(80):
        print("port 80 is not ours to take: the console on http's own port is not tried")
        return
    ldahome.stop_apache(console.home)
    try:
        ldahome.start_apache(console.home, 80)
        dirweb = "http://127.0.0.1/ldap/cgi-bin/dirweb.exe?Action=Login"
        for host in ("127.0.0.1", "localhost", "LOCALHOST", "[::1]", "127.0.0.1:80"):
            status, _, page = fetch(dirweb, host=host)
            check(f"Host {host} is answered on port 80", status == 200 and 'id="Password"' in page,
                  f"{status} {page[:200]!r}")
        for host in ("evil.example", "evil.example:80", "127.0.0.1:8080", "localhost.",
                     "127.0.0.1:443"):
            status, _, _ = fetch(dirweb, host=host)
            check(f"Host {host} is refused on port 80", status in (400, 421), f"{status}")
    finally:
        ldahome.stop_apache(console.home)
        ldahome.start_apache(console.home, console.port)


def message_cases(console, cookie, tools):
    """Typed text is quoted as typed; the suffix limit counts one unit."""
    def add(suffix):
        _, _, page = fetch(console.dirweb, body=f"Action=SfxList&Submit=Apply&AddItem={q(suffix)}",
                           cookie=cookie, origin=console.site)
        return html.unescape(status_param(page, "message") or "")

    typed = "o=%2b" + "b" * 1000
    message = add(typed)
    check("a suffix holding %2 is quoted as typed", message.startswith("The suffix o=%2bbbb")
          and "1000bbb" not in message, message[:120])
    check("the message names its unit", "1000 bytes" in message, message[-200:])
    accents = "o=" + "é" * 602
    message = add(accents)
    check("602 two-byte characters (1,206 bytes) are refused in bytes",
          message == TEXT[244].replace("%1", accents).replace("%2", "1000"), message[-200:])
    longest = "o=" + "é" * 499  # 1,000 bytes
    message = add(longest)
    check("a suffix of 1,000 bytes of two-byte characters is taken", message == TEXT[132],
          repr(message))
    ldahome.stop_slapd(console.home)
    ldahome.start_slapd(console.home, tools, console.slapd_port)
    result = ldahome.admin_ldap(console.home, console.slapd_port, "ldapsearch", "-b", "",
                                "-s", "base", "namingContexts")
    check("slapd starts with it and serves it", result.returncode == 0
          and ("namingContexts: " + longest in result.stdout or "namingContexts:: " in result.stdout),
          result.stdout[-400:] + result.stderr[-400:])
    _, _, page = fetch(console.dirweb, body=f"Action=SfxList&Submit=Apply&RemoveList={q(longest)}",
                       cookie=cookie, origin=console.site)
    check("the page removes it again",
          html.unescape(status_param(page, "message") or "") == TEXT[132],
          status_param(page, "message"))


def unrecorded_logoff_case(console, cookie):
    webk = os.path.join(console.home, "webk")
    mode = stat.S_IMODE(os.stat(webk).st_mode)
    os.chmod(webk, 0o500)
    try:
        _, headers, page = console.log_off(cookie)
    finally:
        os.chmod(webk, mode)
    message = html.unescape(status_param(page, "message") or "")
    check("a logoff that cannot be recorded says the session could not be ended",
          message.startswith("The session could not be ended") and "still signed on" in message,
          message or page[:600])
    check("and leaves the cookie as it was",
          not any(v.startswith("ldapweb=") for k, v in headers if k.lower() == "set-cookie"),
          repr(headers))
    check("the session is still live, as the page says", console.signed_on(cookie))
    os.chmod(webk, 0o500)
    try:
        _, headers, page = fetch(console.dirweb, body=f"Action=Login&Username="
                                 f"{q(ldahome.ADMIN_DN)}&Password=wrong&Submit=Log+on",
                                 cookie=cookie, origin=console.site)
    finally:
        os.chmod(webk, mode)
    message = html.unescape(status_param(page, "message") or "")
    check("a failed log-on whose session end cannot be recorded says so beside the reason",
          message.startswith(TEXT[272] + " The session could not be ended"), message)
    check("and leaves the cookie, as the session is still live",
          not any(v.startswith("ldapweb=") for k, v in headers if k.lower() == "set-cookie")
          and console.signed_on(cookie), repr(headers))
    console.log_off(cookie)
    check("a logoff once the folder is writable again ends it", console.log_on_page(cookie))


def cases(root, stage, tools):
    home = os.path.join(root, "home")
    _, slapd_port, http_port = ldahome.up(home, stage, tools)
    console = Console(home, http_port, slapd_port)
    url_cases(console)
    host_cases(console)
    admin = session_cases(console)
    admin = cookie_cases(console, admin)
    dn_cases(console, admin)
    message_cases(console, admin, tools)
    unrecorded_logoff_case(console, admin)


if __name__ == "__main__":
    sys.exit(apache_cases.run(__doc__, "lda-sessions-", cases))
