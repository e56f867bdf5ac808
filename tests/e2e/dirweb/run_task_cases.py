#!/usr/bin/env python3
"""The long-running task pages as CGI requests, with the real taskrunner and task
programs, over a managed slapd that this test starts on a free loopback port (and stops
by its pid). In debug mode (etc/dirweb.dbg) the tasks run this test's own scripts. Each
case states its intent; a failure names it.
"""
import os
import re
import signal
import subprocess
import sys
import threading
import time

import run_cgi_cases as base
from run_cgi_cases import SOURCE, check, dirweb, ldahome, status_param

COOKIE = None
PORT = None


def texts(catalogue="dirweb"):
    """A catalogue's texts by number (dirweb.cat's unless named), from its source."""
    found = {}
    with open(os.path.join(SOURCE, "data", "nls", "enus1252", catalogue + ".msg")) as source:
        for line in source:
            number, _, text = line.strip().partition(" ")
            if number.isdigit():
                found[int(number)] = text.strip('"')
    return found


TEXT = texts()


def home(*parts):
    return os.path.join(base.HOME, *parts)


def request(action, post=None, query="", extra=None):
    """One request of a task page; returns (page, message, severity)."""
    if post is not None:
        _, page, _ = dirweb(body=f"Action={action}&" + post, cookie=COOKIE, extra=extra)
    else:
        _, page, _ = dirweb(query=f"Action={action}" + query, cookie=COOKIE, extra=extra)
    return page, status_param(page, "message"), status_param(page, "severity")


def record(task):
    """The status record as a dict (None when unreadable)."""
    try:
        with open(home("etc", task + ".tsk")) as source:
            lines = source.read().splitlines()
    except OSError:
        return None
    values = {}
    for line in lines[1:]:
        key, _, value = line.partition(" ")
        values.setdefault(key, value)
    return values


def output(task):
    try:
        with open(home("var", "ldap", task + ".out"), errors="replace") as source:
            return source.read()
    except OSError:
        return ""


def wait_for(condition, timeout=30.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return False


def ended(task):
    return wait_for(lambda: (record(task) or {}).get("phase") == "5")


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().split(")")[-1].split()[0] != "Z"


def clear_and_submit(action, fields):
    request(action, post="ClearResults=Clear")
    return request(action, post=fields + "&Submit=Submit")


def script(name, body):
    path = home("bin", name)
    with open(path, "w") as out:
        out.write(body)
    os.chmod(path, 0o700)


def add_entry():
    """An entry of slapd's own, for the export to find."""
    ldif = "dn: o=example\nobjectClass: organization\no: example\n\n"
    subprocess.run(["ldapadd", "-x", "-H", f"ldap://127.0.0.1:{PORT}", "-D", ldahome.ADMIN_DN,
                    "-w", ldahome.ADMIN_PASSWORD], input=ldif, text=True, capture_output=True,
                   check=True)


def export_cases():
    add_entry()
    page, message, severity = request("Export_LDIF")
    check("a never-run export shows its form, not an ended page",
          'id="ldif-export"' in page and 'id="task-ended"' not in page and
          message != TEXT[107] and severity != "3", page[-1500:])
    page, message, _ = request("Export_LDIF", post="ClearResults=Clear")
    check("ClearResults on it shows the form too", 'id="ldif-export"' in page, page[-1500:])

    page, message, _ = request("Export_LDIF", post="LDIF_FileName=var/ldap/first.ldif&Submit=Export")
    check("Submit shows the running or the ended page",
          'id="task-running"' in page or 'id="task-ended"' in page, page[-1500:])
    check("the running page refreshes itself",
          'id="task-ended"' in page or "millisecs=2000" in page, page[:800])
    check("the export ends", ended("Export_LDIF"), str(record("Export_LDIF")))
    page, message, severity = request("Export_LDIF", query="&millisecs=3000")
    check("the ended export shows 109", message == TEXT[109] and severity == "1", page[-2000:])
    check("the ended page lists the output", "Export complete" in page, page[-2000:])
    exported = home("var", "ldap", "first.ldif")
    content = open(exported).read() if os.path.exists(exported) else ""
    check("the LDIF file holds slapd's entries", "dn: o=example\n" in content, content[:300])
    check("the LDIF file is the owner's only", os.stat(exported).st_mode & 0o777 == 0o600)
    check("the status file is the owner's only",
          os.stat(home("etc", "Export_LDIF.tsk")).st_mode & 0o777 == 0o600)

    page, message, _ = request("Export_LDIF", post="LDIF_FileName=var/ldap/first.ldif&Submit=Export")
    check("a Submit on an ended task shows it ended", 'id="task-ended"' in page, page[-1500:])

    # The request gate: neither a POST from elsewhere nor a GET changes anything.
    before = record("Export_LDIF")
    page, _, _ = request("Export_LDIF", post="ClearResults=Clear", extra={"HTTP_ORIGIN": None})
    check("a POST without Origin clears nothing", record("Export_LDIF") == before, page[-800:])
    request("Export_LDIF", query="&ClearResults=Clear")
    check("a GET with ClearResults clears nothing", record("Export_LDIF") == before)
    request("Export_LDIF", post="ClearResults=Clear")
    request("Export_LDIF", query="&LDIF_FileName=var/ldap/get.ldif&Submit=Export")
    check("a GET with Submit starts nothing", record("Export_LDIF").get("exit") == "11111"
          and not os.path.exists(home("var", "ldap", "get.ldif")))


def import_cases(tools):
    _, message, _ = request("Import_LDIF", post="ClearResults=Clear")
    check("an import while the server runs says to stop it first", message == TEXT[234], message)
    ldahome.stop_slapd(base.HOME)
    page, _, _ = request("Import_LDIF", post="ClearResults=Clear")
    check("the import offers the file the export writes",
          'value="' + home("var", "ldap", "export.ldif") + '"' in page, page[-1500:])
    with open(home("var", "ldap", "new.ldif"), "w") as out:
        out.write("dn: ou=imported,o=example\nobjectClass: organizationalUnit\nou: imported\n\n")
    page, message, _ = clear_and_submit("Import_LDIF", "LDIF_FileName=/var/ldap/new.ldif")
    # On a loaded machine the runner may not have written its first phase within the
    # page's short wait; the task page then shows it on the next refresh.
    started = lambda text: 'id="task-running"' in text or 'id="task-ended"' in text
    if not started(page):
        wait_for(lambda: started(request("Import_LDIF")[0]))
        page = request("Import_LDIF")[0]
    check("the import starts", started(page), page[-1500:])
    check("the import ends", ended("Import_LDIF"), output("Import_LDIF"))
    page, message, _ = request("Import_LDIF", query="&millisecs=3000")
    check("the import loads: 109", message == TEXT[109], output("Import_LDIF") + page[-1000:])
    check("after a refresh the server needs a restart",
          'data-requires-restart="Yes"' in page, page[-1500:])
    page, _, _ = request("Import_LDIF")
    check("reached by a link, no restart is asked", 'data-requires-restart="No"' in page,
          page[-1500:])
    ldahome.start_slapd(base.HOME, tools, PORT, web_user=False)
    found = subprocess.run(["ldapsearch", "-x", "-LLL", "-H", f"ldap://127.0.0.1:{PORT}", "-b",
                            "o=example", "ou=imported", "dn"], capture_output=True, text=True)
    check("slapd serves the imported entry", "dn: ou=imported,o=example" in found.stdout,
          found.stdout + found.stderr)
    ldahome.stop_slapd(base.HOME)


def debug_cases():
    open(home("etc", "dirweb.dbg"), "w").close()
    script("DBstoretoldif.cmd", "echo 'a <b> & \"c\"'\nexit 3\n")
    # Arguments as given: bash runs the script with the task's own options.
    page, message, _ = clear_and_submit("Export_LDIF", "LDIF_FileName=var/ldap/second.ldif")
    ended("Export_LDIF")
    page, message, severity = request("Export_LDIF", query="&millisecs=2000")
    check("exit 3 shows 108", message == TEXT[108] and severity == "3", page[-1500:])

    # A running backup blocks the restore; a Cancel of it (not cancelable) signals nothing.
    script("DBbackuptask.cmd", "echo backing up\nexec sleep 60\n")
    page, _, _ = clear_and_submit("DBBack", "BackupDirectory=var/ldap/bk&CreatePaths=Yes")
    check("the backup runs", 'id="task-running"' in page, page[-1500:])
    program = int(record("DBBack").get("task-pid", "0"))
    request("DBRestore", post="ClearResults=Clear")
    page, message, _ = request("DBRestore")
    check("a running backup blocks the restore",
          'id="task-blocked"' in page and ">DBBack<" in page and message == TEXT[110], page[-1500:])
    page, message, _ = request("DBBack", post="Cancel=Cancel")
    check("Cancel of a task that cannot be cancelled: 215, still running",
          message == TEXT[215] and 'id="task-running"' in page and alive(program), page[-1500:])

    # The runner killed: the record ends without result, the program goes with it.
    runner = int(record("DBBack").get("proxy-pid", "0"))
    os.kill(runner, signal.SIGKILL)
    check("the program ends with its runner", wait_for(lambda: not alive(program), 5))
    time.sleep(0.2)
    page, message, _ = request("DBBack")
    check("a killed runner reads as no result: 107", message == TEXT[107], page[-1500:])
    check("the output says the runner is gone", "runner is gone" in output("DBBack"))
    page, _, _ = request("DBBack", post="ClearResults=Clear")
    check("and its results can be cleared", 'id="database-backup"' in page, page[-1500:])

    # Cancel of a cancelable script with a child.
    script("DBldiftostore.cmd", "sleep 60 &\necho $! > \"$LDAPHOME/child.pid\"\nwait\n")
    open(home("var", "ldap", "in.ldif"), "w").write("dn: o=x\nobjectClass: organization\n\n")
    if os.path.exists(home("child.pid")):
        os.unlink(home("child.pid"))
    page, _, _ = clear_and_submit("Import_LDIF", "LDIF_FileName=var/ldap/in.ldif")
    check("the import script runs", 'id="task-running"' in page and 'id="Cancel"' in page,
          page[-1500:])
    wait_for(lambda: os.path.exists(home("child.pid")), 5)
    child = int(open(home("child.pid")).read())
    program = int(record("Import_LDIF").get("task-pid", "0"))
    page, message, _ = request("Import_LDIF", post="Cancel=Cancel")
    check("Cancel answers 106", message == TEXT[106], page[-1500:])
    check("the cancelled task records 22222", ended("Import_LDIF") and
          record("Import_LDIF").get("exit") == "22222", str(record("Import_LDIF")))
    check("the program and its child are gone", not alive(program) and not alive(child))
    page, message, _ = request("Import_LDIF")
    check("the ended page says cancelled", message == TEXT[106], page[-1500:])

    # No taskrunner: 107, with the runner's line and the error in the output.
    os.rename(home("bin", "taskrunner"), home("bin", "taskrunner.away"))
    try:
        page, message, _ = clear_and_submit("DBOptimize", "")
        check("without taskrunner: 107", message == TEXT[107], page[-1500:])
        text = output("DBOptimize")
        check("the output names the runner and the error",
              "bin/taskrunner\"" in text and "No such file or directory" in text, text)
    finally:
        os.rename(home("bin", "taskrunner.away"), home("bin", "taskrunner"))

    # Two Submits at once: one run.
    script("DBOptimize.cmd", "echo run >> \"$LDAPHOME/runs\"\nsleep 1\n")
    request("DBOptimize", post="ClearResults=Clear")
    threads = [threading.Thread(target=request, args=("DBOptimize", "Submit=Submit"))
               for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    ended("DBOptimize")
    runs = open(home("runs")).read().count("run") if os.path.exists(home("runs")) else 0
    check("two Submits at once run the task once", runs == 1, str(runs))


def configuration_case(tools):
    script("DBsetuptool.cmd",
           "for a in \"$@\"; do printf '%s\\n' \"[$a]\"; done > \"$LDAPHOME/setup.args\"\n"
           "printf '%s' \"$LDA_TASK_SECRET\" > \"$LDAPHOME/setup.secret\"\n"
           "cat /proc/$$/cmdline | tr '\\0' ' ' >> \"$LDAPHOME/setup.args\"\n"
           "echo configured\n")
    password = "s3cr3t pw"
    env = ldahome.environment(base.HOME)
    result = subprocess.run([os.path.join(tools, "lda_cfg_task_driver"), "dbadmin"],
                            input=password + "\n", text=True, env=env, capture_output=True)
    check("the configuration task starts", result.returncode == 0, result.stderr)
    check("the configuration task ends", ended("ConfigCreateQuery"), output("ConfigCreateQuery"))
    secret = open(home("setup.secret")).read() if os.path.exists(home("setup.secret")) else ""
    arguments = open(home("setup.args")).read() if os.path.exists(home("setup.args")) else ""
    check("the program gets the password in LDA_TASK_SECRET", secret == password, secret)
    check("its argv carries -w and an empty value", "[-w]\n[]\n" in arguments, arguments)
    stored = open(home("etc", "ConfigCreateQuery.tsk")).read()
    for where, text in (("argv", arguments), (".tsk", stored),
                        (".out", output("ConfigCreateQuery"))):
        check(f"the password is not in {where}", "s3cr3t" not in text, text[:400])


def change_log_case():
    """The change-log page over the real set-up tool, the server stopped: the sample's
    entry without its database is not enabled; enabling makes the database, disabling
    drops it, and the page says so each time."""
    if os.path.exists(home("etc", "dirweb.dbg")):
        os.unlink(home("etc", "dirweb.dbg"))
    ldahome.stop_slapd(base.HOME)
    database = home("var", "quarn", "LDAPQUARN", "ldapclog.db")

    def shown():
        page, _, _ = request("CLogSettings", post="ClearResults=Clear")
        found = re.search(r'id="change-log-enabled">([^<]*)<', page)
        return found.group(1) if found else page[-400:]

    check("the sample's change log without its database is not enabled",
          shown() == "not enabled", shown())
    for fields, want, made in (("ChgLogEnable=Yes&ChgLogSize=100", "enabled", True),
                               ("ChgLogSize=0", "not enabled", False)):
        clear_and_submit("CLogSettings", fields)
        check(f"{fields}: the task ends", ended("CLogSettings"), output("CLogSettings"))
        check(f"{fields}: the page says {want}", shown() == want, shown())
        check(f"{fields}: the database is {'made' if made else 'dropped'}",
              os.path.exists(database) == made, output("CLogSettings"))


def all_cases():
    global PORT, COOKIE
    PORT = base.start_server()
    COOKIE = base.log_in()
    export_cases()
    import_cases(base.ARGS.tools)
    debug_cases()
    configuration_case(base.ARGS.tools)
    change_log_case()


def stop_task_proxies():
    for task in ("DBBack", "Import_LDIF", "DBOptimize", "Export_LDIF"):
        pid = int((record(task) or {}).get("proxy-pid", "0") or 0)
        if pid > 0:
            ldahome.stop_pid(pid)


if __name__ == "__main__":
    sys.exit(base.run(__doc__, "lda-tasks-", all_cases, cleanup=stop_task_proxies))
