#!/usr/bin/env python3
"""dirweb and srvweb run as CGI processes, one per request, in a home of their own with
the real srvadmin layer and a managed slapd that this test starts on a free loopback
port (and stops by its pid). Each case states its intent; a failure names it.
"""
import argparse
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(SOURCE, "scripts"))
import ldahome  # noqa: E402

ARGS = None
HOME = None
FAILURES = []


OWN_ORIGIN = "http://127.0.0.1:8080"


def cgi(program, query="", body="", cookie=None, extra=None, cwd=None, home=None):
    """Runs one request; returns (header lines, body text). A POST comes from this
    server's own pages (its Origin) unless extra says otherwise; a value of None in extra
    leaves that variable out."""
    env = ldahome.environment(home or HOME)
    env.update({"GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": "POST" if body else "GET",
                "QUERY_STRING": query, "SERVER_NAME": "127.0.0.1", "SERVER_PORT": "8080",
                "HTTP_HOST": "127.0.0.1:8080"})
    if body:
        env["CONTENT_LENGTH"] = str(len(body))
        env["CONTENT_TYPE"] = "application/x-www-form-urlencoded"
        env["HTTP_ORIGIN"] = OWN_ORIGIN
    if cookie is not None:
        env["HTTP_COOKIE"] = cookie
    for name, value in (extra or {}).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    directory = cwd or os.path.join(home or HOME, "web", "cgi-bin")
    result = subprocess.run([os.path.join(directory, program)], input=body.encode(),
                            cwd=directory, env=env, capture_output=True, timeout=60)
    if result.returncode != 0:
        raise AssertionError(f"{program} exited with {result.returncode}")
    text = result.stdout.decode("latin-1")
    head, _, page = text.partition("\n\n")
    return head.split("\n"), page, text


def dirweb(**kw):
    return cgi("dirweb.exe", **kw)


def srvweb(**kw):
    return cgi("srvweb.exe", **kw)


def check(intent, condition, detail=""):
    if not condition:
        FAILURES.append(f"{intent}: {detail}"[:1500])
        print(f"FAIL {intent}")
    else:
        print(f"ok   {intent}")


def cookie_of(head):
    for line in head:
        if line.startswith("Set-Cookie: ldapweb="):
            return line[len("Set-Cookie: ldapweb="):].split(";")[0]
    return None


def log_in():
    """Signs on as the administrator through the login form; the cookie to send after."""
    admin = ldahome.ADMIN_DN.replace("=", "%3D")
    head, _, _ = dirweb(body=f"Action=Login&Username={admin}&Password={ldahome.ADMIN_PASSWORD}"
                             "&Submit=Log+on")
    value = cookie_of(head)
    if not value:
        raise RuntimeError(f"no login cookie: {head!r}")
    return f"ldapweb={value}"


def answers(port):
    """Whether something accepts a TCP connection on the loopback port."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def start_server():
    """Lays out HOME from the stage and starts slapd there on a free port; the port."""
    ldahome.lay_out(HOME, ARGS.stage)
    port = ldahome.free_port()
    ldahome.start_slapd(HOME, ARGS.tools, port, web_user=False)
    return port


def run(description, prefix, cases, cleanup=None):
    """The main of a case script: parses --stage and --tools into ARGS, skips when there is
    no slapd, and calls cases() with HOME a fresh temporary folder. An exception is one more
    failure. Whatever happens slapd is stopped by its pid, cleanup() runs and HOME goes.
    Prints the failures; the exit status is 1 when there are any."""
    global ARGS, HOME
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--stage", required=True)
    parser.add_argument("--tools", required=True)
    ARGS = parser.parse_args()
    if not os.access("/usr/sbin/slapd", os.X_OK):
        print("skipped: no /usr/sbin/slapd")
        return 0
    ldahome.stop_on_signals()
    HOME = tempfile.mkdtemp(prefix=prefix)
    try:
        cases()
    except Exception:
        FAILURES.append(traceback.format_exc())
    finally:
        ldahome.stop_slapd(HOME)
        if cleanup:
            cleanup()
        shutil.rmtree(HOME, ignore_errors=True)
    for failure in FAILURES:
        print("\n" + failure, file=sys.stderr)
    return 1 if FAILURES else 0


def decrypt(value):
    result = subprocess.run([os.path.join(ARGS.tools, "lda_cookie_decrypt")], input=value.encode(),
                            cwd=os.path.join(HOME, "web", "cgi-bin"), capture_output=True,
                            env=ldahome.environment(HOME))
    return result.stdout.decode("latin-1")


def status_param(page, name):
    marker = f'<param name="{name}" value="'
    at = page.find(marker)
    if at < 0:
        return None
    return page[at + len(marker):page.find('"', at + len(marker))]


SECURITY_HEADERS = [
    ("X-Content-Type-Options", "nosniff"),
    ("X-Frame-Options", "SAMEORIGIN"),
    ("Content-Security-Policy", "default-src 'self'; script-src 'self'; style-src 'self' "
     "'unsafe-inline'; object-src 'none'; base-uri 'self'; form-action 'self'; "
     "frame-ancestors 'self'"),
]


def loaded_libraries(program, query):
    """The shared libraries the dynamic loader maps for one GET request of the program."""
    env = ldahome.environment(HOME)
    env.update({"GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": "GET", "QUERY_STRING": query,
                "LD_DEBUG": "libs"})
    directory = os.path.join(HOME, "web", "cgi-bin")
    result = subprocess.run([os.path.join(directory, program)], cwd=directory, env=env,
                            capture_output=True, timeout=60)
    return {line.split("calling init: ")[1].rsplit("/", 1)[-1]
            for line in result.stderr.decode("latin-1").splitlines() if "calling init: " in line}


def lean_start_cases():
    # The login form and the start page behind the gate need no directory connection, no
    # store and no cookie: their programs start without those libraries (and without the
    # shared C++ runtime and confkit, which are linked in).
    for program, query in (("dirweb.exe", "Action=Login"), ("dirweb.exe", "Action=SvrStatusGeneral"),
                           ("srvweb.exe", "")):
        loaded = loaded_libraries(program, query)
        if any(name.startswith("libasan") for name in loaded):
            return  # the sanitizers' build links everything as it stands
        heavy = {name for name in loaded
                 if name.split(".so")[0] in ("libldap-2.5", "libgnutls", "libcrypto", "libsqlite3",
                                             "libstdc++", "libconfkit", "libsasl2")}
        check(f"{program} {query or 'without an action'} starts without the heavy libraries",
              bool(loaded) and not heavy, f"{sorted(loaded)}")


def cases_without_server():
    # No catalogue at all: exactly the fatal text.
    bare = tempfile.mkdtemp(prefix="lda-dirweb-bare-")
    try:
        os.makedirs(os.path.join(bare, "web", "cgi-bin"))
        for program in ("dirweb.exe", "srvweb.exe"):
            shutil.copy(os.path.join(HOME, "web", "cgi-bin", program),
                        os.path.join(bare, "web", "cgi-bin", program))
            _, _, text = cgi(program, query="Action=Login", home=bare)
            check(f"{program} without catalogues answers the fatal text",
                  text == "Content-type:text/plain\n\nfatal error: message files not found\n",
                  repr(text))
    finally:
        shutil.rmtree(bare, ignore_errors=True)

    key = os.path.join(HOME, "webk", "webk")
    words = open(key).read().split()
    check("the web key is 24 hexadecimal bytes, readable by its owner only",
          stat.S_IMODE(os.stat(key).st_mode) == 0o600 and len(words) == 24 and
          all(len(w) == 4 and w.startswith("0x") and int(w, 16) < 256 for w in words),
          f"{oct(os.stat(key).st_mode)} {len(words)} words")

    head, page, _ = dirweb(query="")
    check("no Action gives the exception page", head[0] == "Content-type:text/html" and
          "Could not find a value for the &quot;Action&quot; parameter." in page, page[:400])
    check("the exception page sends the security header lines",
          all(f"{name}: {value}" in head for name, value in SECURITY_HEADERS), repr(head))
    head, page, _ = dirweb(query="Action=svrstatusgeneral")
    check("an action in the wrong case is not valid",
          "&quot;svrstatusgeneral&quot; is not a valid Action." in page, page[:400])

    # Level 2 without a cookie: the start page, carrying message 94 with severity 3 on to
    # its main frame; the gate asked for caching, so no no-cache lines.
    head, page, _ = dirweb(query="Action=SvrStatusGeneral")
    check("level-2 action without a cookie gives the start page",
          "<frameset" in page and "forceStatusMsg=94" in page
          and "forceStatusSeverity=3" in page and "Action=Login" in page, page[:600])
    check("the start page after the gate has no no-cache header", "Pragma: no-cache" not in head,
          repr(head))
    head, page, _ = dirweb(query="Action=Login&forceStatusMsg=94&forceStatusSeverity=3")
    check("the forced message number shows its text in the login page's status block",
          status_param(page, "message") == "Log on as the directory administrator to use this "
          "page." and status_param(page, "severity") == "3", page[:800])
    head, page, _ = dirweb(query="Action=Login&forceStatusMsg=Log+on&forceStatusSeverity=3")
    check("forced request text is not shown", status_param(page, "message") == "Ready.",
          page[:800])
    check("a normal page is not cached", "Pragma: no-cache" in head and "Expires: 0" in head,
          repr(head))
    head, page, _ = dirweb(query="Action=Login&Cache=Yes")
    check("Cache=Yes drops the no-cache header", "Pragma: no-cache" not in head, repr(head))

    # Level 1 with a cookie whose tag is wrong: the start page.
    head, page, _ = dirweb(query="Action=LoginIntro", cookie="ldapweb=garbage")
    check("level-1 action with a bad cookie gives the start page",
          "<frameset" in page and "Action=Login" in page, page[:400])

    # The substitution and file pages never leave the template directory.
    head, page, _ = dirweb(query="Action=File&File=..%2F..%2Fetc%2Fslapd32.conf")
    check("File keeps only the file name", "slapd32.conf" in page and "zorvex-slapdAdminPW"
          not in page, page[:300])


def cases_with_server():
    admin = ldahome.ADMIN_DN
    password = ldahome.ADMIN_PASSWORD
    body = f"Action=Login&Username={admin.replace('=', '%3D')}&Password={password}&Submit=Log+on"
    head, page, _ = dirweb(body=body)
    value = cookie_of(head)
    check("a login sets the cookie", value is not None and value != "0", repr(head))
    plain = decrypt(value) if value else ""
    check("the cookie's session gives back the DN and the password",
          plain == f"{admin}\n{password}", repr(plain))
    for header, text in SECURITY_HEADERS:
        check(f"the login answer sends {header}", f"{header}: {text}" in head, repr(head))
    check("a login answers the refresh page naming the second visit",
          "Action=Refresh&amp;Submit=Submit&amp;RefreshAction=Login" in page, page[:500])
    cookie = f"ldapweb={value}"

    head, page, _ = dirweb(query="Action=Refresh&Submit=Submit&RefreshAction=Login", cookie=cookie)
    check("the second visit with the cookie names the introduction",
          "url=/ldap/cgi-bin/dirweb.exe?Action=LoginIntro" in page and
          'data-disable-nav-menu="No"' in page, page[:500])
    head, page, _ = dirweb(query="Action=Refresh&Submit=Submit&RefreshAction=Login")
    check("the second visit without the cookie reports cookies off",
          "Action=Login&amp;CookiesSupported=No" in page, page[:500])

    head, page, _ = dirweb(query="Action=LoginIntro", cookie=cookie)
    check("the introduction after the login is the administrator's",
          'id="intro-heading"' in page and status_param(page, "objectid") == "intro_server"
          and (status_param(page, "subtitle") or "").startswith("&lt;1&gt; ")
          and status_param(page, "globalpropertieschanged") == "true", page[:900])
    check("the introduction after the login is not cached", "Pragma: no-cache" in head, repr(head))

    head, page, _ = dirweb(body="Action=Logoff&Submit=Log+off", cookie=cookie)
    check("a logoff clears the cookie", cookie_of(head) == "0", repr(head))
    head, page, _ = dirweb(query="Action=Refresh&Submit=Submit&RefreshAction=Logoff",
                           cookie="ldapweb=0")
    check("the logoff's second visit goes back to the login form",
          "Action=Login&amp;CookiesSupported=Yes" in page, page[:500])
    cookie = log_in()  # the logoff ended the old one

    wrong = body.replace(f"Password={password}", "Password=wrong")
    head, page, _ = dirweb(body=wrong)
    check("a refused bind gives the log-on form again with the reason, no class names",
          'id="Password"' in page and "The user DN or the password is wrong." in page and
          "LDAPAPIError2" not in page and cookie_of(head) == "0", page[:600])

    gate_cases(cookie, admin, password)
    cookie = log_in()  # the gate cases' last logoff ended the old one
    injection_cases(cookie, admin)
    cookie_cases(cookie, admin)
    recording_case()

    # srvweb: its exact header, and who is signed on.
    head, page, text = srvweb(query="Action=ServerProp")
    check("srvweb's header, with no type sniffing", text.startswith(
        "Content-type: text/plain; charset=iso-8859-1\nPragma: no-cache\nExpires: 0\n"
        "X-Content-Type-Options: nosniff\n\n"), repr(text[:160]))
    check("srvweb without a cookie", "IsAuthenticated=No\n" in page and "IsAdmin=No\n" in page
          and "Username=\n" in page and "LocalePath=enus1252\n" in page, page)
    head, page, _ = srvweb(query="Action=Anything", cookie=cookie)
    check("srvweb with the administrator's cookie", "IsAuthenticated=Yes\n" in page and
          "IsAdmin=Yes\n" in page and f"Username={admin}\n" in page, page)
    # The debug simulation makes the host name fail: everything stays at its default.
    debug = os.path.join(HOME, "web", "cgi-bin", "ldam_dbg.dat")
    with open(debug, "w") as out:
        out.write("; host name lookups fail\nLDAServer::getHostName Exception\n")
    try:
        head, page, _ = srvweb(cookie=cookie)
        check("srvweb when the host name fails keeps the defaults",
              "HostName=\n" in page and "Username=\n" in page and "IsAdmin=No\n" in page, page)
    finally:
        os.unlink(debug)


SCRIPT = "<script>alert(1)</script>"
IMAGE = "<img src=x onerror=alert(1)>"


def live_markup(page, *payloads):
    """The request's markup found live in the page, or None."""
    for payload in payloads:
        if payload in page:
            return payload
    return None


def injection_cases(cookie, admin):
    """Request text is text wherever it lands: forwarded, substituted or in srvweb."""
    escaped_script = "&lt;script&gt;alert(1)&lt;/script&gt;"
    escaped_image = "&lt;img src=x onerror=alert(1)&gt;"
    cases = [
        ("a forwarded Status replaces no status block",
         dict(query="Action=Login&Forward=Status&Status=%3Cscript%3Ealert(1)%3C/script%3E"),
         lambda page: status_param(page, "message") is not None),
        ("a forwarded Username is escaped where no user is signed on",
         dict(query="Action=Logoff&Forward=Username&Username=%3Cimg+src=x+onerror=alert(1)%3E"),
         lambda page: escaped_image in page),
        ("a forwarded Username never replaces the signed-on user, shown once",
         dict(query="Action=Logoff&Forward=Username&Username=%3Cimg+src=x+onerror=alert(1)%3E",
              cookie=cookie),
         lambda page: page.count(admin.split("=")[1]) == 1 and escaped_image not in page),
        ("a substituted Username is escaped",
         dict(query="Action=Substitute&Template=ldalogof.htm&Sub=Username"
                    "&Username=%3Cscript%3Ealert(1)%3C/script%3E"),
         lambda page: escaped_script in page),
        ("a substituted work area is escaped",
         dict(query="Action=Substitute&Template=lda__ma.htm&Sub=TaskWorkArea"
                    "&TaskWorkArea=%3Cscript%3Ealert(1)%3C/script%3E"),
         lambda page: escaped_script in page),
        ("a forwarded name never replaces the login form's own (empty) one",
         dict(query="Action=Login&Forward=Username&Username=%22%3E%3Cscript%3Ealert(1)%3C/script%3E"),
         lambda page: 'name="Username" size="60" value=""' in page),
    ]
    for intent, request, holds in cases:
        head, page, _ = dirweb(**request)
        found = live_markup(page, SCRIPT, IMAGE, "onerror=alert(1)>")
        check(intent, found is None and holds(page), f"live {found!r}: {page[:900]}")
        check(intent + " (sent with nosniff)", "X-Content-Type-Options: nosniff" in head, repr(head))

    forged = ("Forward=IsAdmin&IsAdmin=Yes&Forward=Username&Username=cn%3Droot"
              "&Forward=IsAuthenticated&IsAuthenticated=Yes")
    _, page, _ = srvweb(query=forged)
    check("srvweb answers from the cookie only, not from forwarded fields",
          "IsAdmin=No\n" in page and "IsAuthenticated=No\n" in page and "Username=\n" in page,
          page)


def cookie_cases(cookie, admin):
    """Only a cookie this installation sealed signs anybody on."""
    value = cookie[len("ldapweb="):]
    flipped = value[:-4] + ("A" if value[-4] != "A" else "B") + value[-3:]
    middle = len(value) // 2
    garbled = value[:middle] + ("0" if value[middle] != "0" else "1") + value[middle + 1:]
    for intent, bad in [("a plain-text cookie", "LDAP%24cn%3Dnobody%24x"),
                        ("a cookie with its tag changed", flipped),
                        ("a cookie with its encrypted text changed", garbled),
                        ("a cookie cut short", value[:24])]:
        _, page, _ = dirweb(query="Action=LoginIntro", cookie="ldapweb=" + bad)
        check(intent + " does not pass the level-1 gate",
              "<frameset" in page and "signed on as" not in page, page[:400])
        _, page, _ = srvweb(cookie="ldapweb=" + bad)
        check(intent + " signs nobody on for srvweb",
              "IsAuthenticated=No\n" in page and "Username=\n" in page, page)
    _, page, _ = srvweb(cookie=cookie)
    check("the untouched cookie still signs on", f"Username={admin}\n" in page, page)


def recording_case():
    """A password nested in a cancel URL is not recorded."""
    cgi_bin = os.path.join(HOME, "web", "cgi-bin")
    group = os.path.join(cgi_bin, "testfiles", "g")
    os.makedirs(group)
    with open(os.path.join(cgi_bin, "htmltest.cfg"), "w") as out:
        out.write("Test true TestNo 7\nTestGroup g\nTrace true TraceFile t.trc\n")
    with open(os.path.join(group, "htst07.step"), "w") as out:
        out.write("1\n")
    try:
        # Posted without Cancel, so the body recorded is the one sent.
        _, page, _ = dirweb(body="Action=Login&CancelURL=Submit%3D1"
                                 "+Username%3Dcn%253Droot+Password%3DPa55nested")
        check("the login form answered", 'id="Password"' in page, page[:600])
        recorded = {name: open(os.path.join(group, name), "rb").read()
                    for name in os.listdir(group)}
        for name in ("tcfg.log", "t.trc"):
            if os.path.exists(os.path.join(cgi_bin, name)):
                recorded[name] = open(os.path.join(cgi_bin, name), "rb").read()
        check("the request was recorded", "htst07.01in" in recorded and
              "htst07.01env" in recorded, repr(sorted(recorded)))
        leaks = [name for name, text in recorded.items() if b"Pa55nested" in text]
        check("no recording holds a password nested in CancelURL", not leaks, repr(leaks))
        check("the nested value keeps its other fields",
              b"Username%3Dcn%253Droot" in recorded.get("htst07.01in", b""),
              repr(recorded.get("htst07.01in")))
    finally:
        for name in ("htmltest.cfg", "tcfg.log", "t.trc"):
            if os.path.exists(os.path.join(cgi_bin, name)):
                os.unlink(os.path.join(cgi_bin, name))
        shutil.rmtree(os.path.join(cgi_bin, "testfiles"), ignore_errors=True)


REFUSED = "The request was refused: it did not come from this administration&#39;s own pages."


def refused(page):
    return REFUSED in page or REFUSED.replace("&#39;", "'") in page


def gate_cases(cookie, admin, password):
    """Requests from elsewhere change nothing: no cookie is cleared or set."""
    logoff = "Action=Logoff&Submit=Log+off"
    for intent, extra in [
            ("a logoff posted from another origin is refused",
             {"HTTP_ORIGIN": "http://127.0.0.1:9999"}),
            ("a logoff posted with an opaque origin is refused", {"HTTP_ORIGIN": "null"}),
            ("a logoff posted with neither Origin nor Referer is refused", {"HTTP_ORIGIN": None}),
            ("a logoff posted with a foreign Referer is refused",
             {"HTTP_ORIGIN": None, "HTTP_REFERER": "http://evil.example/page"})]:
        head, page, _ = dirweb(body=logoff, cookie=cookie, extra=extra)
        check(intent, refused(page) and cookie_of(head) is None, page[:600])
    head, page, _ = dirweb(query=logoff, cookie=cookie)
    check("a logoff by a link shows the prompt and keeps the cookie",
          cookie_of(head) is None and 'id="signed-on"' in page, page[:600])
    for header, text in SECURITY_HEADERS:
        check(f"the logoff page sends {header}", f"{header}: {text}" in head, repr(head))
    head, page, _ = dirweb(body=logoff, cookie=cookie,
                           extra={"HTTP_ORIGIN": None,
                                  "HTTP_REFERER": OWN_ORIGIN + "/ldap/cgi-bin/dirweb.exe"})
    check("a post with this server's Referer and no Origin passes", cookie_of(head) == "0",
          repr(head))

    other = f"Action=Login&Username=cn%3Dnobody&Password={password}&Submit=Log+on"
    head, page, _ = dirweb(body=other, cookie=cookie, extra={"HTTP_ORIGIN": "http://evil.example"})
    check("a login posted from another origin is refused", refused(page) and
          cookie_of(head) is None, page[:600])
    login = f"Action=Login&Username={admin.replace('=', '%3D')}&Password={password}&Submit=Log+on"
    head, page, _ = dirweb(query=login)
    check("a password in the query string is refused", refused(page) and cookie_of(head) is None,
          page[:600])
    head, page, _ = dirweb(query="Action=Login&Cancel=1&CancelURL=Submit%3D1+Username%3Dcn%253Droot"
                                 "+Password%3Dsecret", cookie=cookie)
    check("a password nested in a query string's cancel URL is refused",
          refused(page) and cookie_of(head) is None, page[:600])


def all_cases():
    ldahome.prepare(HOME, ARGS.stage)  # set up by the configuration tool
    cases_without_server()
    lean_start_cases()
    ldahome.start_slapd(HOME, ARGS.tools, ldahome.free_port(), web_user=False)
    cases_with_server()


if __name__ == "__main__":
    sys.exit(run(__doc__, "lda-dirweb-", all_cases))
