#!/usr/bin/env python3
"""The console through Apache httpd, configured as the set-up writes it, with plain HTTP
requests: the programs answer only through their alias and are never sent as files, the
static pages carry the programs' security header lines, the sign-on cookie is scoped to
the programs' folder and its session ends at logoff, and the installation's own files stay out of
the task and log-path pages. The test lays out its own home and starts slapd and httpd on
free loopback ports, and stops them by their pids. Each case states its intent; a failure
names it.
"""
import argparse
import os
import shutil
import sys
import tempfile
import time
import traceback
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(HERE))), "scripts"))
import ldahome  # noqa: E402
from run_cgi_cases import SECURITY_HEADERS, check, FAILURES, status_param  # noqa: E402
from run_task_cases import TEXT  # noqa: E402


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


OPENER = urllib.request.build_opener(NoRedirect)


def fetch(url, body=None, cookie=None, origin=None, host=None):
    """(status, headers as a list of (name, value), body bytes) of one request; host
    replaces the Host header."""
    headers = {}
    if cookie:
        headers["Cookie"] = cookie
    if host is not None:
        headers["Host"] = host
    if body is not None:
        headers["Content-Type"] = "application/x-www-form-urlencoded"
        headers["Origin"] = origin
    request = urllib.request.Request(url, data=None if body is None else body.encode(),
                                     headers=headers)
    try:
        with OPENER.open(request, timeout=60) as answer:
            return answer.status, answer.getheaders(), answer.read()
    except urllib.error.HTTPError as error:
        return error.code, list(error.headers.items()), error.read()


def header_values(headers, name):
    return [value for key, value in headers if key.lower() == name.lower()]


def message(body):
    return status_param(body.decode("latin-1"), "message")


def own_files(home):
    """Every file of the web server's folder, etc/ and webk/, by the name a user would type
    (below the home) and its bytes; the web server's own log and the tasks' status files
    change by themselves."""
    files = {}
    for folder in ("var/httpd", "etc", "webk"):
        for top, _, names in os.walk(os.path.join(home, folder)):
            for name in names:
                path = os.path.join(top, name)
                typed = "/" + os.path.relpath(path, home)
                if typed.endswith((".log", ".tsk")) or not os.path.isfile(path):
                    files[typed] = None
                else:
                    files[typed] = open(path, "rb").read()
    return files


def own_file_cases(home, stage, tools, site, dirweb, cookie):
    """Exports and log paths onto every file the installation keeps for Apache, in etc/
    and in webk/ are refused; the files stay as they were and the console works after the
    servers go down and come up again."""
    before = own_files(home)
    check("the web server's configuration and pid file are among them",
          "/var/httpd/conf/httpd.conf" in before and "/var/httpd/httpd.pid" in before,
          repr(sorted(before)))
    wrong = []
    for typed in sorted(before):
        shown = os.path.join(home, typed[1:])
        fetch(dirweb, body="Action=Export_LDIF&ClearResults=Clear", cookie=cookie, origin=site)
        _, _, body = fetch(dirweb, body="Action=Export_LDIF&LDIF_FileName="
                           f"{typed.replace('/', '%2F')}&Delete=Yes&Submit=Export",
                           cookie=cookie, origin=site)
        if message(body) != TEXT[240].replace("%1", shown):
            wrong.append(f"export to {typed}: {message(body)!r}")
        for page, field in (("SvrPropertiesLogging", "ELogLevel=Low&ELogPath"),
                            ("ALogSettings", "Audit=Yes&AuditLog")):
            _, _, body = fetch(dirweb, body=f"Action={page}&Submit=Apply&{field}="
                               f"{typed.replace('/', '%2F')}", cookie=cookie, origin=site)
            if message(body) != TEXT[242].replace("%1", typed):
                wrong.append(f"{page} path {typed}: {message(body)!r}")
    check(f"exports and both log paths onto each of {len(before)} own files are refused",
          not wrong, "\n".join(wrong[:20]))
    after = own_files(home)
    changed = sorted(name for name in before if before[name] != after.get(name))
    check("every one of them is as it was", not changed, repr(changed))

    # A link from a user's folder to the web server's configuration is no way round.
    os.makedirs(os.path.join(home, "var", "ldap", "mine"), exist_ok=True)
    os.symlink(os.path.join(home, "var", "httpd", "conf", "httpd.conf"),
               os.path.join(home, "var", "ldap", "mine", "conf.ldif"))
    fetch(dirweb, body="Action=Export_LDIF&ClearResults=Clear", cookie=cookie, origin=site)
    _, _, body = fetch(dirweb, body="Action=Export_LDIF&LDIF_FileName=%2Fvar%2Fldap%2Fmine"
                       "%2Fconf.ldif&Delete=Yes&Submit=Export", cookie=cookie, origin=site)
    check("an export through a link to httpd.conf is refused",
          message(body) == TEXT[240].replace("%1", os.path.join(home, "var/ldap/mine/conf.ldif")),
          repr(message(body)))

    # The default export file is the user's.
    export = os.path.join(home, "var", "ldap", "export.ldif")
    fetch(dirweb, body="Action=Export_LDIF&ClearResults=Clear", cookie=cookie, origin=site)
    fetch(dirweb, body="Action=Export_LDIF&LDIF_FileName=%2Fvar%2Fldap%2Fexport.ldif"
          "&Delete=Yes&Submit=Export", cookie=cookie, origin=site)
    deadline = time.time() + 60
    ended = False
    while not ended and time.time() < deadline:
        record = open(os.path.join(home, "etc", "Export_LDIF.tsk"), errors="replace").read()
        ended = any(line.strip() == "phase 5" for line in record.splitlines())
        time.sleep(0.2)
    check("an export to var/ldap/export.ldif runs to its end and writes the file",
          ended and os.path.exists(export), record[-400:])

    ldahome.down(home)
    ldahome.up(home, stage, tools)
    status, _, body = fetch(dirweb + "?Action=Login")
    check("after down and up the console answers", status == 200 and b'id="Password"' in body,
          f"{status} {body[:200]!r}")
    check("and the web server's configuration still includes the console's",
          any(line.startswith("Include ") for line in
              open(os.path.join(home, "var", "httpd", "conf", "httpd.conf")).read().splitlines()))


def signed_on_again(site, dirweb, login):
    _, headers, _ = fetch(dirweb, body=login, origin=site)
    cookies = header_values(headers, "Set-Cookie")
    return cookies[0].split(";")[0] if cookies else ""


def schema_include_cases(home, site, dirweb, cookie):
    """The schema include page takes no file of the installation's own and none outside
    the home, and shows nothing of what such a file holds."""
    conf = os.path.join(home, "etc", "slapd32.conf")
    before = open(conf, "rb").read()
    key = open(os.path.join(home, "webk", "webk")).read()
    for typed in ("/webk/webk", "/../../../../../../../../etc/passwd", "/etc/slapd32.conf",
                  "/var/httpd/conf/httpd.conf"):
        _, _, body = fetch(dirweb, body="Action=SchemaIncList&Submit=Apply&AddItem="
                           f"{typed.replace('/', '%2F')}", cookie=cookie, origin=site)
        text = body.decode("latin-1")
        check(f"the schema file {typed} is refused naming it",
              message(body) == TEXT[282].replace("%1", typed), repr(message(body)))
        check(f"nothing of {typed} is shown",
              all(word not in text for word in ("root:x", "0x", "Listen ", key.split()[0])),
              text[:400])
    check("the configuration is byte for byte as it was after the schema page",
          open(conf, "rb").read() == before)


def cases(root, stage, tools):
    home = os.path.join(root, "home")
    _, _, http_port = ldahome.up(home, stage, tools)
    site = f"http://127.0.0.1:{http_port}"
    dirweb = site + "/ldap/cgi-bin/dirweb.exe"

    # The programs only through their alias.
    for path in ("/cgi-bin/dirweb.exe", "/cgi-bin/srvweb.exe", "/web/cgi-bin/dirweb.exe"):
        status, headers, body = fetch(site + path)
        check(f"{path} outside the console's alias is not served", status in (403, 404)
              and not body.startswith(b"\x7fELF"), f"{status} {body[:60]!r}")
    status, _, body = fetch(site + "/ldap/html/ldalogin.htm")
    check("the templates are not served", status in (403, 404), f"{status}")
    status, headers, body = fetch(dirweb + "?Action=Login")
    check("the console answers through its alias", status == 200 and b'id="Password"' in body,
          f"{status} {body[:200]!r}")
    check("dirweb's pages carry each security line once",
          all(header_values(headers, name) == [value] for name, value in SECURITY_HEADERS),
          repr(headers))
    status, headers, body = fetch(site + "/ldap/scripts/ldastatus.js")
    check("a static page is served", status == 200, f"{status}")
    check("a static page carries the programs' security lines",
          all(header_values(headers, name) == [value] for name, value in SECURITY_HEADERS),
          repr(headers))
    status, headers, body = fetch(site + "/ldap/cgi-bin/srvweb.exe?Action=ServerProp")
    check("srvweb's answer is not sniffed", header_values(headers, "X-Content-Type-Options")
          == ["nosniff"], repr(headers))

    # The sign-on cookie.
    login = (f"Action=Login&Username={ldahome.ADMIN_DN.replace('=', '%3D')}"
             f"&Password={ldahome.ADMIN_PASSWORD}&Submit=Log+on")
    status, headers, _ = fetch(dirweb, body=login, origin=site)
    cookies = header_values(headers, "Set-Cookie")
    check("the cookie is set for the console's folder only",
          len(cookies) == 1 and cookies[0].endswith("; path=/ldap/cgi-bin; HttpOnly; SameSite=Strict"),
          repr(cookies))
    cookie = cookies[0].split(";")[0] if cookies else ""
    status, _, body = fetch(dirweb + "?Action=SvrStatusGeneral", cookie=cookie)
    check("the cookie opens a server page", b'id="RunStatus"' in body, body[:300])

    # The installation's own files.
    conf = os.path.join(home, "etc", "slapd32.conf")
    before = open(conf, "rb").read()
    fetch(dirweb, body="Action=Export_LDIF&ClearResults=Clear", cookie=cookie, origin=site)
    for name in ("/etc/slapd32.conf", "/web/dump.ldif"):
        _, _, body = fetch(dirweb, body=f"Action=Export_LDIF&LDIF_FileName={name.replace('/', '%2F')}"
                                        "&Delete=Yes&Submit=Export", cookie=cookie, origin=site)
        shown = os.path.join(home, name[1:])
        check(f"an export to {name} is refused naming it",
              status_param(body.decode("latin-1"), "message") == TEXT[240].replace("%1", shown),
              repr(status_param(body.decode("latin-1"), "message")))
    status, _, _ = fetch(site + "/ldap/dump.ldif")
    check("nothing was exported under the web root", status == 404 and not os.path.exists(
        os.path.join(home, "web", "dump.ldif")), f"{status}")
    for path in ("/etc/slapd32.conf", "/../outside/x.log", "/web/x.htm"):
        _, _, body = fetch(dirweb, body="Action=SvrPropertiesLogging&Submit=Apply&ELogLevel=Low"
                                        f"&ELogPath={path.replace('/', '%2F')}",
                           cookie=cookie, origin=site)
        check(f"the error log path {path} is refused",
              status_param(body.decode("latin-1"), "message") == TEXT[242].replace("%1", path),
              repr(status_param(body.decode("latin-1"), "message")))
    check("the configuration is byte for byte as it was", open(conf, "rb").read() == before)
    own_file_cases(home, stage, tools, site, dirweb, cookie)
    cookie = signed_on_again(site, dirweb, login)
    schema_include_cases(home, site, dirweb, cookie)

    # A logoff ends the cookie's session for every copy of it.
    status, headers, _ = fetch(dirweb, body="Action=Logoff&Submit=Log+off", cookie=cookie,
                               origin=site)
    check("a logoff clears the cookie", any(h.startswith("ldapweb=0;")
                                            for h in header_values(headers, "Set-Cookie")),
          repr(headers))
    _, _, body = fetch(dirweb + "?Action=SvrStatusGeneral", cookie=cookie)
    check("the copy replayed after the logoff gets the log-on page",
          b"<frameset" in body and b"Action=Login" in body and b'id="RunStatus"' not in body,
          body[:300])
    sessions = os.path.join(home, "webk", "sessions")
    check("the web server's user recorded the sessions in the web key's folder",
          os.path.exists(sessions) and os.stat(sessions).st_uid == os.stat(
              os.path.join(home, "webk")).st_uid, sessions)


def run(description, prefix, cases):
    """Runs cases(root, stage, tools) in a new folder that the web server's user can
    reach, then stops the servers and says what failed; the exit status."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--stage", required=True)
    parser.add_argument("--tools", required=True)
    args = parser.parse_args()
    for program in (ldahome.APACHE, "/usr/sbin/slapd"):
        if not os.access(program, os.X_OK):
            print(f"skipped: no {program}")
            return 0
    ldahome.stop_on_signals()
    root = tempfile.mkdtemp(prefix=prefix)
    os.chmod(root, 0o755)
    try:
        cases(root, args.stage, args.tools)
    except Exception:
        FAILURES.append(traceback.format_exc())
    finally:
        ldahome.down(os.path.join(root, "home"))
        log = os.path.join(root, "home", "var", "httpd", "error.log")
        if FAILURES and os.path.exists(log):
            print(open(log, errors="replace").read()[-3000:], file=sys.stderr)
        shutil.rmtree(root, ignore_errors=True)
    for failure in FAILURES:
        print("\n" + failure, file=sys.stderr)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(run(__doc__, "lda-apache-", cases))
