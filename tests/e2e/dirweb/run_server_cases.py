#!/usr/bin/env python3
"""The server pages as CGI requests over a managed slapd that this test starts on a free
loopback port (and stops by its pid): the properties, status, start and stop, and restart
pages. Each case states its intent; a failure names it.
"""
import os
import re
import socket
import subprocess
import sys
import time

import run_cgi_cases as base
from run_cgi_cases import SOURCE, answers, check, dirweb, ldahome, status_param
from run_task_cases import TEXT

COOKIE = None
PORT = None


def request(action, post=None, query=""):
    """One request; returns (page, message, severity)."""
    if post is not None:
        _, page, _ = dirweb(body=f"Action={action}&" + post, cookie=COOKIE)
    else:
        _, page, _ = dirweb(query=f"Action={action}" + query, cookie=COOKIE)
    return page, status_param(page, "message"), status_param(page, "severity")


def text(number, *values):
    found = TEXT[number]
    for index, value in enumerate(values, start=1):
        found = found.replace(f"%{index}", value)
    return found


def field(page, name):
    match = re.search(rf'name="{name}" [^>]*value="([^"]*)"', page)
    return match.group(1) if match else None


def span(page, name):
    match = re.search(rf'id="{name}">([^<]*)<', page)
    return match.group(1) if match else None


STATE_WORDS = {"STARTED": "running", "HASSTARTED": "running", "STARTING": "starting",
               "STOPPING": "stopping", "STOPPED": "stopped", "HASSTOPPED": "stopped"}


def shown_state(page):
    """The state the start and stop page carries in its form, after checking that the
    page says it in words."""
    match = re.search(r'name="SvrStatus" value="([^"]*)"', page)
    state = match.group(1) if match else None
    words = span(page, "SvrStatus")
    check(f"the state {state} is shown as the words {STATE_WORDS.get(state)!r}",
          words == STATE_WORDS.get(state), f"{words!r}")
    return state


def config():
    with open(os.path.join(base.HOME, "etc", "slapd32.conf"), errors="replace") as source:
        return source.read()


def slapd_pid():
    return ldahome.pid_of(os.path.join(base.HOME, "var", "ldap", "slapd", "slapd.pid"))


def general_cases():
    page, _, _ = request("SvrPropertiesGeneral")
    check("the general page shows the running port", field(page, "Port") == str(PORT), page[-2000:])
    check("the build number comes from web/readme", span(page, "Build") not in (None, ""), page)
    cases = [
        ("a port of 0", "Port=0", text(164, "1", "65535"), str(PORT)),
        ("a port of 65536", "Port=65536", text(164, "1", "65535"), str(PORT)),
        ("an empty port", "Port=", text(164, "1", "65535"), str(PORT)),
        ("no wrap-around", "Port=99999999999", text(164, "1", "65535"), str(PORT)),
        ("the secure port", "Port=636", text(170, "636"), str(PORT)),
        ("unchanged", f"Port={PORT}&pwencryption=imask", text(112), str(PORT)),
        ("encryption alone", f"Port={PORT}&pwencryption=sha", text(192), str(PORT)),
        ("encryption absent", f"Port={PORT}", text(112), str(PORT)),
        ("encryption outside the choices", f"Port={PORT}&pwencryption=bogus", text(212),
         str(PORT)),
        ("blanks and a leading zero count as a change", f"Port=+0{PORT}+", text(192), str(PORT)),
    ]
    for intent, post, message, port in cases:
        page, got, _ = request("SvrPropertiesGeneral", post=post + "&Submit=Apply")
        check(f"general: {intent}", got == message and field(page, "Port") == port,
              f"{got!r} port {field(page, 'Port')!r}")
    _, got, _ = request("SvrPropertiesGeneral", query="&Submit=Apply&Port=1")
    check("general: a GET never changes", got != text(192), got)


def performance_cases():
    page, _, _ = request("SvrPropertiesPerformance")
    options = re.findall(r'<OPTION[^>]*VALUE="(\d+)"', page)
    check("the spinner lists 5 to 50", options == [str(n) for n in range(5, 51)], options)
    page, got, _ = request("SvrPropertiesPerformance",
                           post="NoSizeLimit=Yes&SizeLimit=77&TimeLimit=900&Submit=Apply")
    check("performance: no size limit sets 0", got == text(169) and
          field(page, "SizeLimit") == "0", got)
    page, got, _ = request("SvrPropertiesPerformance",
                           post="SizeLimit=x&TimeLimit=61&Submit=Apply")
    check("performance: a bad size limit is named, the time limit applies and is named",
          got == text(167, "x") + " " + text(232, "the search time limit")
          and field(page, "TimeLimit") == "61", got)
    for value in ("4", "51", "x"):
        _, got, _ = request("SvrPropertiesPerformance",
                            post=f"SizeLimit=0&TimeLimit=61&dbconnections={value}&Submit=Apply")
        check(f"performance: dbconnections {value} gives 29", got == text(29, "5", "50"), got)
    page, _, _ = request("SvrPropertiesPerformance")
    check("performance: the page still shows after a bad count", "DbConnectionsSpinner" not in page
          and "dbconnections" in page, page[-1500:])


def logging_cases():
    log = os.path.join(base.HOME, "var", "ldap", "errors.log")
    _, got, _ = request("SvrPropertiesLogging",
                        post=f"ELogPath={log}&ELogLevel=High&Submit=Apply")
    check("logging: path and level give 161", got == text(161), got)
    _, got, _ = request("SvrPropertiesLogging", post=f"ELogPath={log}&ELogLevel=Loud&Submit=Apply")
    check("logging: Loud gives 212", got == text(212), got)
    page, _, _ = request("SvrPropertiesLogging")
    check("logging: nothing set by Loud", 'value="High" selected' in page, page[-1500:])
    _, got, _ = request("SvrPropertiesLogging", post="ELogPath=&ELogLevel=Low&Submit=Apply")
    check("logging: an empty path gives 163", got == text(163), got)
    _, got, _ = request("SvrPropertiesLogging", post=f"ELogPath={log}&ELogLevel=Low&Submit=Apply")
    check("logging: the level alone gives 162", got == text(162), got)


def wait_shown(expected, shown, timeout=20.0):
    """Polls the start and stop page as its frame does until it shows the state."""
    page = ""
    deadline = time.time() + timeout
    while time.time() < deadline:
        page, _, _ = request("SvrStartShut", query=f"&SvrStatus={shown}&Timer=3")
        now = shown_state(page)
        if now == expected:
            return page
        if now not in ("STARTING", "STOPPING"):
            return page
        time.sleep(0.3)
    return page


def start_stop_cases():
    page, got, _ = request("SvrStartShut")
    check("start and stop: running shows STARTED (127)",
          shown_state(page) == "STARTED" and got == text(127), got)
    first = slapd_pid()
    page, got, _ = request("SvrStartShut", post="SvrStatus=STOPPED&Submit=Start")
    check("a stale STOPPED while running starts nothing",
          shown_state(page) == "STARTED" and slapd_pid() == first, shown_state(page))
    page, got, _ = request("SvrStartShut", post="SvrStatus=STARTED&Timer=3&Submit=Stop")
    shown = shown_state(page)
    check("Submit stops: STOPPING or already HASSTOPPED", shown in ("STOPPING", "HASSTOPPED"),
          shown)
    if shown == "STOPPING":
        check("the stopping page refreshes itself", 'http-equiv="refresh"' in page and
              "SvrStatus=STOPPING" in page, page[:1500])
        page = wait_shown("HASSTOPPED", "STOPPING")
    check("HASSTOPPED (176)", shown_state(page) == "HASSTOPPED" and
          status_param(page, "message") == text(176), shown_state(page))
    page, got, _ = request("SvrStartShut")
    check("STOPPED (128)", shown_state(page) == "STOPPED" and got == text(128), got)
    page, got, _ = request("SvrStatusGeneral")
    at = page.find('id="status-values"')
    check("status of a stopped server: only OFF", span(page, "RunStatus") == "OFF" and
          page[:at].rfind("<!--") > page[:at].rfind("-->"), page[-2000:])
    page, got, _ = request("SvrStartShut", post="SvrStatus=STOPPED&Timer=3&Submit=Start")
    shown = shown_state(page)
    check("Submit starts: STARTING or already HASSTARTED", shown in ("STARTING", "HASSTARTED"),
          shown)
    if shown == "STARTING":
        page = wait_shown("HASSTARTED", "STARTING")
    check("HASSTARTED (177)", shown_state(page) == "HASSTARTED" and
          status_param(page, "message") == text(177), shown_state(page))
    wait_for_port(PORT)


def wait_for_port(port, timeout=20.0):
    deadline = time.time() + timeout
    while time.time() < deadline and not answers(port):
        time.sleep(0.2)


def status_cases():
    wait_for_port(PORT)
    clients = [socket.create_connection(("127.0.0.1", PORT), timeout=5) for _ in range(2)]
    try:
        time.sleep(0.3)
        page, _, _ = request("SvrStatusGeneral")
        connections = span(page, "NumOfCon")
        check("status of a running server: ON with two connections open",
              span(page, "RunStatus") == "ON" and connections is not None and
              connections.isdigit() and int(connections) >= 2, page[-2000:])
    finally:
        for client in clients:
            client.close()


def restart_cases():
    global PORT
    page, got, _ = request("SvrRestart")
    check("SvrRestart by GET shows the confirmation only",
          'id="restart-confirm"' in page and got == text(173), got)
    page, got, _ = request("SvrRestartInit")
    check("the confirmation: 172 and 173", got == text(173) and
          status_param(page, "title") == text(172), got)
    first = slapd_pid()
    started = time.time()
    page, got, _ = request("SvrRestart", post="Restart=Restart")
    check("SvrRestart by POST waits, then shows the start and stop page",
          time.time() - started >= 5 and 'id="start-stop"' in page, page[-1500:])
    wait_for_port(PORT)
    check("a new slapd runs after the restart", slapd_pid() not in (0, first),
          f"{first} -> {slapd_pid()}")
    page, got, _ = request("SvrRestartLoop")
    check("SvrRestartLoop on a running server: 171", got == text(171), got)

    moved = ldahome.free_port()
    _, got, _ = request("SvrPropertiesGeneral", post=f"Port={moved}&Submit=Apply")
    check("a new port is saved", got == text(192), got)
    request("SvrRestart", post="Restart=Restart")
    wait_for_port(moved)
    check("after the restart LDAP answers on the new port only",
          answers(moved) and not answers(PORT), f"{PORT} -> {moved}")
    PORT = moved


def files_holding(root, secret):
    found = []
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            try:
                with open(path, "rb") as source:
                    if secret.encode() in source.read():
                        found.append(path)
            except OSError:
                pass
    return found


def ssl_cases():
    page, _, _ = request("SvrSSLGeneral")
    check("the SSL page offers its settings", field(page, "SSLSecurePort") is not None,
          page[-1500:])
    secure = ldahome.free_port()
    common = f"SvrSSLStatus=SSL_ON&SvrSSLClientAuth=No&SSLSecurePort={secure}&kdb_Label=server-cert"
    etc = os.path.join(base.HOME, "etc")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=localhost", "-keyout", os.path.join(etc, "server.key"),
                    "-out", os.path.join(etc, "server.crt")], check=True, capture_output=True)
    subprocess.run(["openssl", "pkcs12", "-export", "-inkey", os.path.join(etc, "server.key"),
                    "-in", os.path.join(etc, "server.crt"), "-name", "server-cert", "-passout",
                    "pass:kdb-Secret-42", "-out", os.path.join(etc, "server.p12")], check=True,
                   capture_output=True)
    os.remove(os.path.join(etc, "server.key"))
    # A setting slapd could not start with is refused whole, with the start's own reason.
    conf = os.path.join(etc, "slapd32.conf")
    before = open(conf, "rb").read()
    for intent, fields, reason in [
        ("no key database", "&kdb_Filename=/etc/missing.p12", "missing.p12"),
        ("a wrong password", "&kdb_Filename=/etc/server.p12&kdb_Password_1=wrong"
         "&kdb_Password_2=wrong", "wrong password"),
        ("a label it does not hold", "&kdb_Filename=/etc/server.p12"
         "&kdb_Password_1=kdb-Secret-42&kdb_Password_2=kdb-Secret-42",
         "no certificate labelled"),
    ]:
        form = common.replace("server-cert", "other") if "labelled" in reason else common
        page, got, _ = request("SvrSSLGeneral", post=form + fields + "&Submit=Apply")
        check(f"SSL on with {intent} is refused, saying why",
              "nothing was saved" in got and reason in got and "kdb-Secret-42" not in page, got)
    check("the refusals left the configuration file as it was", open(conf, "rb").read() == before)
    page, got, _ = request("SvrSSLGeneral", post=common + "&kdb_Filename=/etc/server.p12"
                           "&kdb_Password_1=kdb-Secret-42&kdb_Password_2=kdb-Secret-42&Submit=Apply")
    check("a new password is stored (192) and shown as the mask",
          got == text(192) and field(page, "kdb_Password_1") == "*****", got)
    check("the password is in no page", "kdb-Secret-42" not in page)
    page, got, _ = request("SvrSSLGeneral", post=common + "&kdb_Filename=/etc/server.p12"
                           "&kdb_Password_1=*****&kdb_Password_2=*****&Submit=Apply")
    check("the mask keeps the password (112)", got == text(112), got)
    page, got, _ = request("SvrSSLGeneral", post=common + "&kdb_Filename=/etc/server.p12"
                           "&kdb_Password_1=one&kdb_Password_2=two&Submit=Apply")
    check("two different passwords give 115", got == text(115), got)

    _, got, _ = request("SvrSSLV3", post="Submit=Apply")
    check("V3: none checked gives 142", got == text(142), got)
    page, _, _ = request("SvrSSLV3")
    enabled = re.findall(r'<INPUT[^>]*CHECKED[^>]*VALUE="(v3c_[a-z0-9_]+)"', page, re.I) or \
        re.findall(r'<INPUT[^>]*VALUE="(v3c_[a-z0-9_]+)"[^>]*CHECKED', page, re.I)
    _, got, _ = request("SvrSSLV3", post="&".join(f"SSLV3Selected={v}" for v in enabled) +
                        "&Submit=Apply")
    check("V3: the enabled set unchanged gives 138", enabled and got == text(138),
          f"{enabled} {got}")
    _, got, _ = request("SvrSSLV3", post="SSLV3Selected=v3c_des_sha_us"
                        "&SSLV3Selected=v3c_rc4_md5_export&Submit=Apply")
    check("V3: a change gives 141", got == text(141), got)

    request("SvrRestart", post="Restart=Restart")
    wait_for_port(secure)
    result = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{secure}",
                             "-brief"], input="", capture_output=True, text=True, timeout=20)
    check("after a restart the secure port answers TLS",
          "Protocol version" in result.stderr + result.stdout, result.stderr[-800:])
    generated = [os.path.join(d, n) for d, _, ns in os.walk(base.HOME) for n in ns
                 if n == "slapd-generated.conf"]
    suites = ""
    for path in generated:
        for line in open(path, errors="replace"):
            if line.startswith("TLSCipherSuite"):
                suites = line.split(None, 1)[1].strip().strip("\"")
    offered = sorted(part[1:] for part in suites.split(":") if part.startswith("+"))
    check("slapd offers exactly the chosen ciphers", offered == ["AES-128-CBC", "AES-256-GCM"],
          suites)
    check("the key password is in no home file in clear",
          files_holding(base.HOME, "kdb-Secret-42") == [], files_holding(base.HOME, "kdb-Secret-42"))


def blocked_cases():
    """A running task (a script of this test, in debug mode) blocks stop and restart."""
    open(os.path.join(base.HOME, "etc", "dirweb.dbg"), "w").close()
    script = os.path.join(base.HOME, "bin", "DBstoretoldif.cmd")
    with open(script, "w") as out:
        out.write("echo exporting\nexec sleep 60\n")
    os.chmod(script, 0o700)
    request("Export_LDIF", post="ClearResults=Clear")
    page, _, _ = request("Export_LDIF", post="LDIF_FileName=var/ldap/blocked.ldif&Submit=Submit")
    check("the export runs", 'id="task-running"' in page, page[-1500:])
    try:
        for action in ("SvrStartShut", "SvrRestartInit"):
            page, got, _ = request(action)
            check(f"a running backup blocks {action}: TaskBlocked, 110, BlockedBy",
                  'id="task-blocked"' in page and got == text(110) and
                  span(page, "blocked-by") == "Export_LDIF", f"{got!r} {page[-1500:]}")
        first = slapd_pid()
        request("SvrStartShut", post="SvrStatus=STARTED&Submit=Stop")
        check("the blocked stop leaves slapd running", slapd_pid() == first and answers(PORT))
    finally:
        record = {}
        with open(os.path.join(base.HOME, "etc", "Export_LDIF.tsk")) as source:
            for line in source.read().splitlines()[1:]:
                key, _, value = line.partition(" ")
                record.setdefault(key, value)
        for key in ("proxy-pid", "task-pid"):
            ldahome.stop_pid(int(record.get(key, "0") or 0))
        os.remove(os.path.join(base.HOME, "etc", "dirweb.dbg"))


def all_cases():
    global PORT, COOKIE
    PORT = base.start_server()
    COOKIE = base.log_in()
    general_cases()
    performance_cases()
    logging_cases()
    status_cases()
    start_stop_cases()
    restart_cases()
    ssl_cases()
    blocked_cases()


if __name__ == "__main__":
    sys.exit(base.run(__doc__, "lda-server-", all_cases))
