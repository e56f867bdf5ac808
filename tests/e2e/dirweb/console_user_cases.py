#!/usr/bin/env python3
"""The console through Apache httpd as a directory administrator meets it, over the
managed slapd: a wrong password gives the log-on form again with the reason and no source
paths; a task that never ran opens on its form; a port another program listens on and a
port below 1024 are refused with the reason; a restart that fails shows slapd's own reason;
a suffix below another is served glued to it; a size limit of 2 leaves the status and
connections pages working; saved settings the managed server does not use say so; the
database overview shows the store; the run state is shown in words; after a log-off the
log-on form is empty. The test lays out its own home and starts slapd and httpd on free
loopback ports, and stops them by their pids. Each case states its intent; a failure
names it.
"""
import html
import os
import re
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(HERE))), "scripts"))
import ldahome  # noqa: E402
from apache_cases import fetch, header_values, run  # noqa: E402
from run_cgi_cases import check, status_param  # noqa: E402
from run_task_cases import TEXT  # noqa: E402


class Console:
    """The console's programs on one Apache, and the sign-on cookie."""

    def __init__(self, site):
        self.site = site
        self.dirweb = site + "/ldap/cgi-bin/dirweb.exe"
        self.cookie = None

    def get(self, query, cookie=None):
        _, _, body = fetch(self.dirweb + "?" + query, cookie=cookie or self.cookie)
        return body.decode("latin-1")

    def post(self, body, cookie=None):
        _, headers, page = fetch(self.dirweb, body=body, cookie=cookie or self.cookie,
                                 origin=self.site)
        return headers, page.decode("latin-1")

    def log_on(self, password=ldahome.ADMIN_PASSWORD):
        dn = ldahome.ADMIN_DN.replace("=", "%3D")
        return self.post(f"Action=Login&Username={dn}&Password={password}&Submit=Log+on",
                         cookie="")


def message(page):
    return html.unescape(status_param(page, "message") or "")


def severity(page):
    return status_param(page, "severity")


def text(number, *substitutions):
    out = TEXT[number]
    for i, value in enumerate(substitutions, 1):
        out = out.replace(f"%{i}", value)
    return out


def configured_port(home):
    with open(os.path.join(home, "etc", "slapd32.conf"), errors="replace") as f:
        for line in f:
            if line.lower().startswith("zorvex-slapdport:"):
                return int(line.split(":", 1)[1])
    return None


def shows_no_source(page):
    """Nothing of the program's insides: no exception class, function or source file."""
    return not any(mark in page for mark in ("exception thrown", "Technical details", ".cpp",
                                             "src/webadmin", "cgi_main.h"))


def log_on_cases(console):
    headers, page = console.log_on(password="wrong")
    check("a wrong password gives the log-on form again with the reason in words",
          'id="Password"' in page and message(page) == TEXT[272] and severity(page) == "3",
          page[:1500])
    check("the failed log-on page shows no source paths or class names", shows_no_source(page),
          page[:3000])
    check("a failed log-on sets no sign-on cookie",
          all(c.startswith("ldapweb=0;") for c in header_values(headers, "Set-Cookie")),
          repr(headers))
    page = console.get("Action=Refresh&Submit=Submit&RefreshAction=Login&Forward=x", cookie="")
    check("no page for a visitor who is not signed on shows source paths", shows_no_source(page),
          page[:3000])

    headers, _ = console.log_on()
    cookies = header_values(headers, "Set-Cookie")
    console.cookie = cookies[0].split(";")[0] if cookies else ""
    page = console.get("Action=SvrStatusGeneral")
    check("the right password signs on", 'id="RunStatus"' in page, page[:1500])


def log_off_cases(console, site):
    console.post("Action=Logoff&Submit=Log+off")
    for cookie, who in (("ldapweb=0", "the cleared cookie"), (console.cookie, "the old cookie")):
        page = console.get("Action=Login&CookiesSupported=Yes", cookie=cookie)
        check(f"after a log-off the log-on form is empty ({who})",
              'name="Username" size="60" value=""' in page, page[:2000])


def page_cases(console):
    page = console.get("Action=Export_LDIF")
    check("a task page that never ran shows its form",
          'id="ldif-export"' in page and 'id="task-ended"' not in page and
          message(page) != TEXT[107] and "Started: <span" not in page, page[-2500:])

    page = console.get("Action=SvrStartShut")
    check("the run state is shown in words", re.search(r'id="SvrStatus">running<', page) and
          "STARTED" not in page.split('id="SvrStatus"', 1)[1][:40], page[-2000:])

    page = console.get("Action=DBManage")
    check("the database overview shows the store",
          re.search(r'id="DBName">[^<]+<', page) and 'id="DBSuffixes">o=example<' in page and
          'id="DBEntries">' in page and 'id="DBSize">' in page, page[-3000:])
    check("the database overview shows its navigation once",
          page.count('id="menu-admin-pages"') == 1, str(page.count('id="menu-admin-pages"')))

    _, page = console.post("Action=SvrEventNotification&Submit=Apply&MaxPerConnection=7"
                           "&MaxTotal=9&EnableEventNotification=Yes")
    check("a saved setting the managed server does not use says so and where it acts",
          message(page) == text(274, TEXT[192], TEXT[278]), message(page))
    _, page = console.post("Action=SvrPropertiesPerformance&Submit=Apply&SizeLimit=500"
                           "&TimeLimit=900&dbconnections=12")
    check("the database connections, saved, are said to act in the tools only",
          message(page) == text(274, TEXT[169], TEXT[281]), message(page))


def port_cases(console, home):
    before = configured_port(home)
    with socket.socket() as other:
        other.bind(("127.0.0.1", 0))
        other.listen(1)
        busy = other.getsockname()[1]
        _, page = console.post(f"Action=SvrPropertiesGeneral&Submit=Apply&Port={busy}"
                               "&pwencryption=sha")
        check("a port another program listens on is refused with the reason",
              message(page) == text(270, str(busy)) and severity(page) == "3", message(page))
    check("the refused port was not saved", configured_port(home) == before,
          f"{configured_port(home)} != {before}")
    free = ldahome.free_port()
    _, page = console.post(f"Action=SvrPropertiesGeneral&Submit=Apply&Port={free}"
                           "&pwencryption=rot13")
    check("a usable port beside a refused choice is not saved either",
          severity(page) == "3" and configured_port(home) == before, message(page))

    with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as f:
        unprivileged = int(f.read())
    if unprivileged <= 999:
        print("skipped: the console may listen below 1024 here")
    else:
        _, page = console.post("Action=SvrPropertiesGeneral&Submit=Apply&Port=999"
                               "&pwencryption=sha")
        check("a port below 1024 is refused for a server run as the web server's user",
              message(page) == text(271, "999") and severity(page) == "3", message(page))
        check("port 999 was not saved", configured_port(home) == before, "")
        # SSL turned on with the secure port the sample keeps, 636: refused the same way.
        etc = os.path.join(home, "etc")
        key, crt, kdb = (os.path.join(etc, n) for n in ("ssl.key", "ssl.crt", "ssl.p12"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                        "2", "-subj", "/CN=localhost", "-keyout", key, "-out", crt],
                       check=True, capture_output=True)
        subprocess.run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", crt, "-name",
                        "server", "-passout", "pass:kdbpw", "-out", kdb], check=True,
                       capture_output=True)
        os.chmod(kdb, 0o644)
        conf = os.path.join(etc, "slapd32.conf")
        with open(conf, "rb") as f:
            kept = f.read()
        _, page = console.post("Action=SvrSSLGeneral&SvrSSLStatus=SSL_ON&SvrSSLClientAuth=No"
                               "&SSLSecurePort=636&kdb_Filename=/etc/ssl.p12&kdb_Label=server"
                               "&kdb_Password_1=kdbpw&kdb_Password_2=kdbpw&Submit=Apply")
        check("SSL turned on with the kept secure port 636 is refused with the reason",
              message(page) == text(271, "636") and severity(page) == "3", message(page))
        with open(conf, "rb") as f:
            check("the refused SSL settings were not saved", f.read() == kept, "")


def wait_running(console, timeout=30):
    end = time.monotonic() + timeout
    page = ""
    while time.monotonic() < end:
        page = console.get("Action=SvrStartShut")
        if 'id="SvrStatus">running<' in page:
            return True
        time.sleep(0.5)
    return False


def restart_failure_cases(console, home):
    """A port free when saved and taken before the restart: the restart's page gives
    slapd's own reason at once."""
    kept = configured_port(home)
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    _, page = console.post(f"Action=SvrPropertiesGeneral&Submit=Apply&Port={port}"
                           "&pwencryption=sha")
    check("a free port is saved", configured_port(home) == port, message(page))
    with socket.socket() as other:
        other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        other.bind(("127.0.0.1", port))
        other.listen(1)
        _, page = console.post("Action=SvrRestart")
        prefix = text(231, "")
        reasons = [html.unescape(m) for m in re.findall(r'<param name="message" value="([^"]*)"',
                                                         page)]
        check("a restart that fails shows slapd's own reason on its page",
              any(r.startswith(prefix) and len(r) > len(prefix) and
                  ("Address already in use" in r or "bind" in r) for r in reasons) and
              severity(page) == "3", repr(reasons))
        check("the failed restart's page stops asking again", "SvrStatus=STARTING" not in page,
              page[:800])
        check("the reason is slapd's line without the log's stamp and banner",
              not any("OpenLDAP" in r or re.search(r"\b0x[0-9a-f]+ ", r) for r in reasons),
              repr(reasons))
    _, page = console.post(f"Action=SvrPropertiesGeneral&Submit=Apply&Port={kept}"
                           "&pwencryption=sha")
    _, page = console.post("Action=SvrStartShut&SvrStatus=STOPPED&Submit=Start")
    check("with the port back the server starts again", wait_running(console), page[-1500:])


def nested_suffix_cases(console, home):
    _, page = console.post("Action=SfxList&Submit=Apply&AddItem=ou%3Dsub%2Co%3Dexample")
    check("a suffix below o=example is taken",
          re.search(r'VALUE="ou=sub, ?o=example"', page, re.I), message(page) + page[-2000:])
    _, page = console.post("Action=SvrRestart")
    check("the server restarts with the nested suffix",
          wait_running(console), message(page) + "\n" + page[-1500:])
    port = configured_port(home)
    ldif = ("dn: ou=sub,o=example\nobjectClass: organizationalUnit\nou: sub\n\n"
            "dn: cn=deep,ou=sub,o=example\nobjectClass: person\ncn: deep\nsn: deep\n\n")
    added = ldahome.admin_ldap(home, port, "ldapadd", text=ldif)
    check("entries go into the nested suffix", added.returncode == 0, added.stderr)
    found = ldahome.admin_ldap(home, port, "ldapsearch", "-LLL", "-b", "o=example",
                               "(cn=deep)", "dn")
    check("a search from o=example finds the entry below ou=sub",
          "dn: cn=deep,ou=sub,o=example" in found.stdout, found.stdout + found.stderr)


def size_limit_cases(console, home):
    _, page = console.post("Action=SvrPropertiesPerformance&Submit=Apply&SizeLimit=2"
                           "&TimeLimit=900")
    check("a size limit of 2 is saved", message(page) == TEXT[169], message(page))
    console.post("Action=SvrRestart")
    check("the server runs with the size limit of 2", wait_running(console))
    port = configured_port(home)
    found = subprocess.run(["ldapsearch", "-x", "-LLL", "-H", f"ldap://127.0.0.1:{port}", "-b",
                            "o=example", "dn"], capture_output=True, text=True,
                           env=ldahome.environment(home))
    check("the directory holds a client's search to 2 entries", found.returncode == 4,
          f"{found.returncode} {found.stdout} {found.stderr}")
    with socket.create_connection(("127.0.0.1", port)):  # a client for the connections page
        page = console.get("Action=SvrStatusGeneral")
        check("the status page works under the size limit",
              re.search(r'id="RunStatus">ON<', page) and severity(page) != "3" and
              "code 4" not in page, message(page) + page[-1500:])
        page = console.get("Action=ConnectionsView")
        check("the connections page works under the size limit",
              severity(page) != "3" and "code 4" not in page and "127.0.0.1" in page,
              message(page) + page[-1500:])


def cases(root, stage, tools):
    home = os.path.join(root, "home")
    _, _, http_port = ldahome.up(home, stage, tools)
    console = Console(f"http://127.0.0.1:{http_port}")
    log_on_cases(console)
    page_cases(console)
    port_cases(console, home)
    restart_failure_cases(console, home)
    nested_suffix_cases(console, home)
    size_limit_cases(console, home)
    log_off_cases(console, console.site)


if __name__ == "__main__":
    sys.exit(run(__doc__, "lda-console-user-", cases))
