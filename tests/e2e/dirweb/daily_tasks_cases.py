#!/usr/bin/env python3
"""An administrator's daily tasks through Apache httpd, over the managed slapd, as the
console's user (the web server's user when run as root): a suffix holding entries is
removed only once its count is confirmed (server stopped, and running), the server starts
without it, and the suffix added back serves every entry again; a plain password imported
through the console is stored hashed and binds, a hashed one is kept; a file the console
cannot read is named with its owner and mode; a backup of the running server goes to an
absolute folder outside the home and a restore comes back from it; the error log of 50 MB
opens on its newest lines and clears; a start that fails on a taken port names the port,
also on a later visit. The test lays out its own home and starts slapd and httpd on free
loopback ports, and stops them by their pids. Each case states its intent; a failure
names it.
"""
import base64
import os
import pwd
import re
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(HERE))), "scripts"))
import ldahome  # noqa: E402
from apache_cases import run  # noqa: E402
from console_user_cases import Console, configured_port, message, text, wait_running  # noqa: E402
from run_cgi_cases import check  # noqa: E402
from run_task_cases import TEXT  # noqa: E402

SUFFIX = "o=daily"
PEOPLE = 40
# {SSHA} of "given-secret" with the salt "salt".
GIVEN_HASH = "{SSHA}8YmWTMNlXlu/2+XV2bi1EUHyLMZzYWx0"


def as_console_user(path):
    """A file or folder the test made, handed to the user the console runs as."""
    if ldahome.as_web_user():
        entry = pwd.getpwnam(ldahome.WEB_USER)
        os.chown(path, entry.pw_uid, entry.pw_gid)


def wait_stopped(console, timeout=30):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if 'id="SvrStatus">stopped<' in console.get("Action=SvrStartShut"):
            return True
        time.sleep(0.5)
    return False


def start(console):
    console.post("Action=SvrStartShut&SvrStatus=STOPPED&Submit=Start")
    return wait_running(console)


def stop(console):
    console.post("Action=SvrStartShut&SvrStatus=STARTED&Submit=Stop")
    return wait_stopped(console)


def restart(console):
    console.post("Action=SvrRestart")
    return wait_running(console)


def run_task(console, action, fields, timeout=120):
    """Submits a task page and waits for its end; the ended page."""
    console.post(f"Action={action}&ClearResults=Clear")
    _, page = console.post(f"Action={action}&{fields}")
    end = time.monotonic() + timeout
    while 'id="task-ended"' not in page and time.monotonic() < end:
        if 'id="task-running"' not in page:
            return page  # refused before it ran
        time.sleep(0.5)
        page = console.get(f"Action={action}&millisecs=2000")  # as the page refreshes itself
    return page


def served(home, base):
    """How many entries the running server holds at or below base; -1 when base is not
    served."""
    found = ldahome.admin_ldap(home, configured_port(home), "ldapsearch", "-LLL", "-b", base,
                               "dn")
    if found.returncode != 0:
        return -1
    return sum(1 for line in found.stdout.splitlines() if line.startswith("dn:"))


def binds(home, dn, password):
    pw = os.path.join(home, ".pw-user")
    with open(pw, "w") as f:
        f.write(password)
    try:
        who = subprocess.run(["ldapwhoami", "-x", "-H", f"ldap://127.0.0.1:{configured_port(home)}",
                              "-D", dn, "-y", pw], capture_output=True, text=True)
        return who.returncode == 0
    finally:
        os.unlink(pw)


def people_ldif():
    text_ = f"dn: {SUFFIX}\nobjectClass: organization\no: daily\n\n"
    text_ += ("dn: cn=Ann,o=daily\nobjectClass: person\ncn: Ann\nsn: A\n"
              "userPassword: ann-secret\n\n")
    text_ += f"dn: cn=Given,o=daily\nobjectClass: person\ncn: Given\nsn: G\nuserPassword: {GIVEN_HASH}\n\n"
    for i in range(PEOPLE - 2):
        text_ += f"dn: cn=Person {i},o=daily\nobjectClass: person\ncn: Person {i}\nsn: {i}\n\n"
    return text_


def suffix_rows(page):
    """The suffix page's rows: (suffix, whether it carries the data note)."""
    rows = {}
    for row in re.findall(r"<tr>(.*?)</tr>", page, re.S | re.I):
        cells = re.findall(r"<td[^>]*>(.*?)</td>", row, re.S | re.I)
        if cells:
            rows[cells[0].strip()] = "holds directory data" in row
    return rows


def removal_cases(console, home, running):
    """Removing o=daily asks first, naming the count; confirmed, the server serves it no
    more; added back, it serves every entry again."""
    when = "running" if running else "stopped"
    total = PEOPLE + 1
    page = console.get("Action=SfxList")
    check(f"server {when}: the suffix carries the data note",
          suffix_rows(page).get(SUFFIX) is True, repr(suffix_rows(page)))
    _, page = console.post(f"Action=SfxList&Submit=Apply&RemoveList={SUFFIX.replace('=', '%3D')}")
    check(f"server {when}: Apply asks for a confirmation naming the count",
          message(page) == text(331, SUFFIX, str(total)) and 'id="ConfirmRemove"' in page,
          message(page))
    check(f"server {when}: unconfirmed, the suffix stays",
          SUFFIX in suffix_rows(console.get("Action=SfxList")), "")
    _, page = console.post(f"Action=SfxList&Submit=Apply&ConfirmRemove=Yes"
                           f"&RemoveList={SUFFIX.replace('=', '%3D')}")
    check(f"server {when}: confirmed, the suffix is removed",
          message(page) == TEXT[132] and SUFFIX not in suffix_rows(page), message(page))
    started = restart(console) if running else start(console)
    check(f"server {when}: the server starts without the suffix", started,
          console.get("Action=SvrStartShut")[-1500:])
    check(f"server {when}: the removed suffix is not served", served(home, SUFFIX) == -1, "")
    _, page = console.post(f"Action=SfxList&Submit=Apply&AddItem={SUFFIX.replace('=', '%3D')}")
    check(f"server {when}: the suffix is added back", SUFFIX in suffix_rows(page), message(page))
    check(f"server {when}: the server restarts with it", restart(console), "")
    check(f"server {when}: every entry is served again", served(home, SUFFIX) == total,
          str(served(home, SUFFIX)))


def import_cases(console, home):
    """The console's import (server stopped): a plain password hashed, a given hash kept;
    the page says the server must be started; a file the console's user cannot read is
    named with its owner and mode."""
    check("the server stops", stop(console), "")
    _, page = console.post(f"Action=SfxList&Submit=Apply&AddItem={SUFFIX.replace('=', '%3D')}")
    ldif = os.path.join(home, "var", "daily.ldif")
    with open(ldif, "w") as f:
        f.write(people_ldif())
    as_console_user(ldif)
    page = run_task(console, "Import_LDIF", "LDIF_FileName=var%2Fdaily.ldif&Submit=Import")
    check("the import ends well", 'id="task-ended"' in page and message(page) == TEXT[109],
          message(page) + page[-2500:])
    check("a stopped server is to be started, not restarted",
          "The server must be started" in page and "must be restarted" not in page, page[-1500:])
    if ldahome.as_web_user():
        secret = os.path.join(home, "var", "closed.ldif")
        with open(secret, "w") as f:
            f.write("dn: o=closed\nobjectClass: organization\no: closed\n")
        os.chmod(secret, 0o600)  # root's, which the web server's user cannot read
        _, page = console.post("Action=Import_LDIF&ClearResults=Clear")
        _, page = console.post("Action=Import_LDIF&LDIF_FileName=var%2Fclosed.ldif&Submit=Import")
        said = message(page)
        check("an unreadable import file is named with the reason, its owner and mode",
              secret in said and "owner root" in said and "mode 0600" in said and
              "Permission denied" in said, said)


def password_cases(home):
    found = ldahome.admin_ldap(home, configured_port(home), "ldapsearch", "-LLL", "-o",
                               "ldif_wrap=no", "-b", SUFFIX, "(|(cn=Ann)(cn=Given))",
                               "userPassword")
    stored = {}
    dn = None
    for line in found.stdout.splitlines():
        if line.startswith("dn: "):
            dn = line[4:]
        elif line.startswith("userPassword:: "):
            stored[dn] = base64.b64decode(line[15:]).decode()
    check("a plain password is stored hashed",
          stored.get("cn=Ann,o=daily", "").startswith("{SSHA256}"), repr(stored))
    check("a given hash is kept as it was", stored.get("cn=Given,o=daily") == GIVEN_HASH,
          repr(stored))
    check("the imported plain password binds", binds(home, "cn=Ann,o=daily", "ann-secret"), "")
    check("the given hash binds with its password",
          binds(home, "cn=Given,o=daily", "given-secret"), "")


def backup_cases(console, home, root):
    """A backup of the running server to an absolute folder outside the home, then a
    restore from it."""
    folder = os.path.join(root, "backups", "ldap")
    os.makedirs(folder)
    as_console_user(folder)
    check("the server runs for the backup", wait_running(console), "")
    page = run_task(console, "DBBack",
                    "BackupDirectory=" + folder.replace("/", "%2F") + "&Submit=Back+up")
    check("a backup of the running server ends well",
          'id="task-ended"' in page and message(page) == TEXT[109], message(page) + page[-2000:])
    check("the backup is in the absolute folder, whole",
          os.path.exists(os.path.join(folder, "dbback.dat")) and
          "#Backup complete#" in open(os.path.join(folder, "dbback.dat"), errors="replace").read(),
          str(os.listdir(folder)))
    check("the home holds no copy of the folder",
          not os.path.exists(os.path.join(home, folder.lstrip("/"))), "")
    ldahome.admin_ldap(home, configured_port(home), "ldapdelete", "cn=Person 0,o=daily")
    check("the server stops for the restore", stop(console), "")
    page = run_task(console, "DBRestore",
                    "BackupDirectory=" + folder.replace("/", "%2F") + "&Submit=Restore")
    check("a restore from the absolute folder ends well",
          'id="task-ended"' in page and message(page) == TEXT[109], message(page) + page[-2000:])
    check("the server starts after the restore", start(console), "")
    check("the restore brought back the entry deleted after the backup",
          served(home, SUFFIX) == PEOPLE + 1, str(served(home, SUFFIX)))


def error_log_cases(console, home):
    log = os.path.join(home, "var", "ldap", "slapd.errors")
    with open(log, "a") as f:
        line = "." * 90
        for i in range(500000):
            f.write(f"old entry {i:06d} {line}\n")
        f.write("the newest line of the log\n")
    check("the log is over 50 MB", os.path.getsize(log) > 50 * 1000 * 1000,
          str(os.path.getsize(log)))
    page = console.get("Action=ELogView")
    newest, older = page.find("the newest line of the log"), page.find("old entry 499999")
    check("the error log page opens on the newest lines", 0 < newest < older, page[-3000:])
    check("it says only the newest part is shown", "only its newest 10 MB" in message(page),
          message(page))
    check("it offers Clear", 'id="ClearItems"' in page, "")
    console.post("Action=ELogView&Task=ClearItems")
    check("Clear empties the log", os.path.getsize(log) < 4096, str(os.path.getsize(log)))


def port_cases(console, home):
    """A port taken between Apply and the restart: named, with what to do, and still on
    the start page's next visit."""
    kept = configured_port(home)
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    console.post(f"Action=SvrPropertiesGeneral&Submit=Apply&Port={port}&pwencryption=sha")
    with socket.socket() as other:
        other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        other.bind(("127.0.0.1", port))
        other.listen(1)
        console.post("Action=SvrRestart")
        time.sleep(2)
        page = console.get("Action=SvrStartShut")
        said = " ".join(re.findall(r'<param name="message" value="([^"]*)"', page))
        check("a later visit of the start page still says why, naming the port",
              f"port {port} is in use" in said and "Choose another port" in said, said)
    console.post(f"Action=SvrPropertiesGeneral&Submit=Apply&Port={kept}&pwencryption=sha")
    check("with its port back the server starts", start(console), "")
    page = console.get("Action=SvrStartShut")
    check("a running server's page no longer shows the old reason", "is in use" not in page, "")


def cases(root, stage, tools):
    home = os.path.join(root, "home")
    _, _, http_port = ldahome.up(home, stage, tools)
    console = Console(f"http://127.0.0.1:{http_port}")
    headers, _ = console.log_on()
    cookies = [v for k, v in headers if k.lower() == "set-cookie"]
    console.cookie = cookies[0].split(";")[0] if cookies else ""
    import_cases(console, home)
    removal_cases(console, home, running=False)
    password_cases(home)
    removal_cases(console, home, running=True)
    backup_cases(console, home, root)
    error_log_cases(console, home)
    port_cases(console, home)


if __name__ == "__main__":
    sys.exit(run(__doc__, "lda-daily-tasks-", cases))
