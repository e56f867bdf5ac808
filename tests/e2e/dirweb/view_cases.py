#!/usr/bin/env python3
"""The paged views as CGI requests to dirweb, in a home of their own with the real
srvadmin layer and a managed slapd that this test starts on a free loopback port (and
stops by its pid): the connections view over connections this test holds open, the
error log view over slapd's own log, the audit log view, and the refusal of a log that
lies outside the home. Each case states its intent; a failure names it.
"""
import html
import os
import re
import socket
import sys

import run_cgi_cases as cases
from run_cgi_cases import check, dirweb, ldahome, log_in
from settings_cases import message


def config_path():
    return os.path.join(cases.HOME, "etc", "slapd32.conf")


def error_log_setting():
    with open(config_path()) as f:
        for line in f:
            if line.lower().startswith("zorvex-slapderrorlog:"):
                return line.split(":", 1)[1].strip()
    return ""


def set_error_log_setting(value):
    with open(config_path()) as f:
        text = f.read()
    text = re.sub(r"(?im)^zorvex-slapdErrorLog:.*$", "zorvex-slapdErrorLog: " + value, text)
    with open(config_path(), "w") as f:
        f.write(text)


def error_log_file():
    value = error_log_setting()
    return os.path.join(cases.HOME, value.lstrip("/")) if value.startswith("/") else value


def rows(page):
    table = page.partition('id="view-table"')[2]
    return [c.strip() for c in re.findall(r"<TD[^>]*>(.*?)</TD>", table, flags=re.S | re.I)]


def bind_request(message_id):
    """An anonymous simple bind (LDAP version 3) as BER bytes."""
    name = b"\x04\x00"
    password = b"\x80\x00"
    bind = b"\x02\x01\x03" + name + password
    op = b"\x60" + bytes([len(bind)]) + bind
    body = b"\x02\x01" + bytes([message_id]) + op
    return b"\x30" + bytes([len(body)]) + body


def hold_connections(port, count):
    held = []
    for i in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(bind_request(1))
        s.recv(64)
        held.append(s)
    return held


def connection_cases(cookie, port):
    held = hold_connections(port, 2)
    try:
        _, page, _ = dirweb(body="Action=ConnectionsView&Task=Refresh", cookie=cookie)
        cells = rows(page)
        peers = [c for c in cells if "127.0.0.1:" in c]
        check("the connections view lists the held connections", len(peers) >= 2,
              page.partition('id="view-table"')[2][:1200])
        check("the connections are sorted", peers == sorted(peers), repr(peers))
        check("the view posts its form", 'method="post"' in page, page[:2000])
    finally:
        for s in held:
            s.close()


def error_log_cases(cookie):
    log = error_log_file()
    with open(log, "a") as f:
        f.write("<b>marked</b> line\n")
    _, page, _ = dirweb(query="Action=ELogView&Task=DisplayFirstPage", cookie=cookie)
    check("the error log view shows slapd's log with the line escaped",
          "&lt;b&gt;marked&lt;/b&gt; line" in page and "<b>marked</b>" not in page, page[:4000])

    _, page, _ = dirweb(body="Action=ELogView&Task=ClearItems", cookie=cookie)
    check("ClearItems empties slapd's error log", os.path.getsize(log) == 0,
          str(os.path.getsize(log)))
    check("and shows the empty last page",
          "The list is empty." in page and "There is nothing to show." in page, page[:4000])

    _, page, _ = dirweb(query="Action=ELogView&Task=ClearItems", cookie=cookie)
    with open(log, "a") as f:
        f.write("kept\n")
    _, page, _ = dirweb(query="Action=ELogView&Task=ClearItems", cookie=cookie)
    check("a GET that asks to clear clears nothing", os.path.getsize(log) > 0 and "kept" in page,
          page[:3000])

    # A log of 50 MB: the page opens on its newest lines, says that only the newest part
    # is shown, and clears it.
    with open(log, "w") as f:
        for i in range(500000):
            f.write(f"entry {i:06d} " + "." * 90 + "\n")
        f.write("the newest line\n")
    _, page, _ = dirweb(query="Action=ELogView", cookie=cookie)
    check("a log of 50 MB opens on its newest line",
          page.find("the newest line") > 0 and "entry 499999" in page and
          page.find("the newest line") < page.find("entry 499999"), page[:3000])
    check("and says only its newest part is shown", "only its newest 10 MB" in message(page),
          message(page))
    check("and offers Clear", 'id="ClearItems"' in page, page[:3000])
    _, page, _ = dirweb(body="Action=ELogView&Task=ClearItems", cookie=cookie)
    check("Clear empties the large log", os.path.getsize(log) == 0, str(os.path.getsize(log)))
    # A log the console cannot read still offers Clear.
    if os.geteuid() != 0:
        with open(log, "w") as f:
            f.write("unreadable\n")
        os.chmod(log, 0o200)
        _, page, _ = dirweb(query="Action=ELogView", cookie=cookie)
        check("an unreadable log still offers Clear", 'id="ClearItems"' in page, page[:3000])
        os.chmod(log, 0o600)
    with open(log, "w"):
        pass

    original = error_log_setting()
    home = os.path.realpath(cases.HOME)
    for path in ["/../../etc/shadow", home + "/../x", home.upper() + original]:
        set_error_log_setting(path)
        _, page, _ = dirweb(query="Action=ELogView", cookie=cookie)
        check(f"an error log at {path} is refused with the home named",
              "is not inside the installation directory " + home in html.unescape(page),
              page[:3000])
    set_error_log_setting(home + original)
    _, page, _ = dirweb(query="Action=ELogView", cookie=cookie)
    check("the full path of the log inside the home is shown", "id=\"error-log-view\"" in page,
          page[:3000])
    set_error_log_setting(original)


def audit_log_cases(cookie, port):
    _, page, _ = dirweb(query="Action=ALogView", cookie=cookie)
    check("a fresh home's audit log view says no log was written, not an LDAP error",
          "No audit log has been written yet" in page and "LDAP error" not in page, page[:3000])
    log = os.path.join(cases.HOME, "var", "ldap", "audit.log")
    with open(log, "w") as f:
        f.write("audit one\naudit <two>\n")
    _, page, _ = dirweb(body=f"Action=ALogSettings&Submit=Apply&Audit=Yes&AuditLog={log}",
                        cookie=cookie)
    check("the audit settings are saved", message(page) == "The audit log settings were saved.",
          message(page))
    _, page, _ = dirweb(query="Action=ALogView", cookie=cookie)
    check("the audit log view shows the file's lines, escaped",
          "audit one" in rows(page) and "audit &lt;two&gt;" in rows(page), repr(rows(page)))
    _, page, _ = dirweb(body="Action=ALogView&Task=ClearItems", cookie=cookie)
    check("clearing the audit log keeps its lines",
          os.path.getsize(log) > 0 and "audit one" in rows(page), repr(rows(page)))
    _, page, _ = dirweb(body="Action=ALogSettings&Submit=Apply&Audit=Yes&AuditLog=/../../etc/passwd",
                        cookie=cookie)
    check("an audit log path outside the home is not saved",
          message(page) != "The audit log settings were saved.", message(page))
    # Stored by other means, the view still refuses to show it.
    result = ldahome.admin_ldap(cases.HOME, port, "ldapmodify", text=(
        "dn: cn=audit,cn=localhost\nchangetype: modify\nreplace: zorvex-auditlog\n"
        "zorvex-auditlog: /../../etc/passwd\n"))
    check("the audit log path is changed over LDAP", result.returncode == 0, result.stderr)
    _, page, _ = dirweb(query="Action=ALogView", cookie=cookie)
    check("an audit log outside the home is refused",
          "is not inside the installation directory" in page and "root:" not in page,
          page[:3000])


def stopped_cases(cookie):
    _, page, _ = dirweb(query="Action=ConnectionsView", cookie=cookie)
    check("connections of a stopped server: the server-needed notice",
          'id="lda-server-needed"' in page, page[:3000])
    _, page, _ = dirweb(body="Action=ALogView&Task=ClearItems", cookie=cookie)
    check("audit log of a stopped server: the server-needed notice",
          'id="lda-server-needed"' in page, page[:3000])


def all_cases():
    port = cases.start_server()
    ldahome.add_base_entry(cases.HOME, port)
    cookie = log_in()
    connection_cases(cookie, port)
    error_log_cases(cookie)
    audit_log_cases(cookie, port)
    ldahome.stop_slapd(cases.HOME)
    stopped_cases(cookie)


if __name__ == "__main__":
    sys.exit(cases.run(__doc__, "lda-dirweb-views-", all_cases))
