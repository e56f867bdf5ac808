#!/usr/bin/env python3
"""The database configuration wizard as CGI requests to dirweb, in a home of its own
with the real srvadmin layer, the real taskrunner and a managed slapd that this test
starts on a free loopback port (and stops by its pid). The configuration program is this
test's own script (debug mode, etc/dirweb.dbg), which records its arguments and the
password it was handed. Each case states its intent; a failure names it.
"""
import html
import os
import re
import sqlite3
import sys

import run_cgi_cases as base
from run_cgi_cases import check, dirweb, ldahome, status_param
from run_server_cases import files_holding
from run_task_cases import TEXT, output, record, texts, wait_for

COOKIE = None
PASSWORD = "w1z pass"


LDAM = texts("ldam")


def home(*parts):
    return os.path.join(base.HOME, *parts)


def step(action, fields="", query=None, extra=None):
    """One wizard request (a POST unless a query is given); (page, message, severity)."""
    if query is not None:
        _, page, _ = dirweb(query=f"Action={action}" + query, cookie=COOKIE, extra=extra)
    else:
        body = f"Action={action}" + ("&" + fields if fields else "")
        _, page, _ = dirweb(body=body, cookie=COOKIE, extra=extra)
    message = status_param(page, "message")
    return page, html.unescape(message) if message else message, status_param(page, "severity")


def shows(page, ident):
    return f'id="{ident}"' in page


def hidden(page, name):
    found = re.search(rf'<input type="hidden" name="{name}" value="([^"]*)"', page)
    return html.unescape(found.group(1)) if found else None


def busy_cases():
    page, message, _ = step("ConfigCreateQuery")
    check("with slapd running, the never-run task says to stop the server first, not the "
          "wizard nor an ended page", shows(page, "lda-error") and message == TEXT[234] and
          "wizard" not in page and not shows(page, "task-ended"), page[-1500:])
    for action in ("ConfigDefaultQuery", "ConfigBackup", "ConfigCreateNew",
                   "ConfigCreateExisting"):
        page, message, _ = step(action, "CreateNew=No&DoBackup=No&Submit=Next")
        check(f"{action} while slapd runs shows the task page", message == TEXT[234]
              and shows(page, "lda-error"), page[-800:])


def question_cases():
    page, message, _ = step("ConfigCreateQuery")
    check("with slapd stopped the first question shows", shows(page, "wizard-create-query")
          and TEXT[13] in page and 'data-help-context="DbConfigQ"' in page, page[-2000:])
    check("it offers the default database as stored", 'id="create-new-yes" name="CreateNew" '
          'value="Yes" checked' in page and hidden(page, "DoBackup") == "Yes"
          and hidden(page, "Required") == "No", page[-2000:])
    check("every form of the step posts", page.count("<form") == page.count('method="post"'))

    page, _, _ = step("ConfigCreateQuery", "CreateNew=Yes&Required=Yes&Submit=Next")
    check("the default database wanted, none there: the new database step",
          shows(page, "wizard-create-new") and TEXT[12] in page, page[-2000:])
    page, _, _ = step("ConfigCreateQuery", "CreateNew=Yes&Required=No&Submit=Next")
    check("the default anew over the default: the backup step on the path New",
          shows(page, "wizard-backup") and 'data-doing-what="New"' in page, page[-2000:])
    page, _, _ = step("ConfigCreateQuery", "CreateNew=No&Required=No&Submit=Next")
    check("an existing database while the default is in use: backup on the path Existing",
          shows(page, "wizard-backup") and 'data-doing-what="Existing"' in page, page[-2000:])
    page, _, _ = step("ConfigBackup", "Default=Back")
    check('"Default" = "Back" is Back', shows(page, "wizard-create-query"), page[-1500:])

    # Request text comes back as text.
    page, _, _ = step("ConfigBackup", "DBAlias=%22%3E%3Cscript%3Ex()%3C/script%3E&DoBackup=No"
                                      "&DoingWhat=New")
    check("an answer is written back escaped", "<script>x()" not in page
          and hidden(page, "DBAlias") == '"><script>x()</script>', page[-2000:])


def backup_cases():
    os.makedirs(home("var", "ldap", "there"), exist_ok=True)
    open(home("var", "ldap", "afile"), "w").close()
    page, _, _ = step("ConfigBackup", "DoBackup=No&BackupDirectory=/../../etc&DoingWhat=New"
                                      "&Submit=Next")
    check("no backup: the directory is not looked at", shows(page, "wizard-create-new"),
          page[-1500:])
    cases = [
        ("empty", "BackupDirectory=", TEXT[41]),
        ("missing, not to be made", "BackupDirectory=var/ldap/bk&CreatePaths=No",
         TEXT[44].replace("%1", home("var", "ldap", "bk"))),
        ("not a directory", "BackupDirectory=var/ldap/afile",
         TEXT[42].replace("%1", home("var", "ldap", "afile"))),
        ("missing outside the home", "BackupDirectory=/nonexistent-lda-folder/bk",
         TEXT[44].replace("%1", "/nonexistent-lda-folder/bk")),
        ("the home's own folder by its full path", f"BackupDirectory={home('etc')}&CreatePaths=Yes",
         TEXT[241].replace("%1", home("etc"))),
    ]
    for intent, fields, expected in cases:
        page, message, _ = step("ConfigBackup", f"DoBackup=Yes&DoingWhat=New&{fields}&Submit=Next")
        check(f"backup directory {intent}", shows(page, "wizard-backup") and message == expected,
              f"{message!r} {page[-800:]}")
    if os.geteuid() != 0:
        os.makedirs(home("var", "ldap", "ro"), exist_ok=True)
        os.chmod(home("var", "ldap", "ro"), 0o500)
        page, message, _ = step("ConfigBackup", "DoBackup=Yes&DoingWhat=New"
                                                       "&BackupDirectory=var/ldap/ro&Submit=Next")
        check("a directory that cannot be written: the folder, owner and mode are named",
              message.startswith(f"The folder {home('var', 'ldap', 'ro')} cannot be written by")
              and "mode 0500" in message, str(message))
        os.chmod(home("var", "ldap", "ro"), 0o700)
    page, message, _ = step("ConfigBackup", "DoBackup=Yes&DoingWhat=Existing&CreatePaths=Yes"
                                            "&BackupDirectory=var/ldap/made/here&Submit=Next")
    made = home("var", "ldap", "made", "here")
    check("a missing directory is made, 0700, and the existing path goes on",
          shows(page, "wizard-create-existing") and os.path.isdir(made)
          and os.stat(made).st_mode & 0o777 == 0o700, page[-1500:])
    check("the next step carries the full name", hidden(page, "BackupDirectory") == made,
          str(hidden(page, "BackupDirectory")))


def new_database_cases():
    page, _, _ = step("ConfigCreateNew")
    options = re.findall(r'<OPTION(?: SELECTED)? VALUE="([^"]*)"', page)
    check("the places are full paths, the home's file system first",
          options and all(o.startswith("/") for o in options)
          and (options[0] == "/" or base.HOME.startswith(options[0] + "/")), str(options))
    check("the first place is chosen", "<OPTION SELECTED VALUE=" in page, page[-1500:])
    page, message, _ = step("ConfigCreateNew", "FSPath=&Submit=Configure")
    check("no place: 21", message == TEXT[21] and shows(page, "wizard-create-new"), str(message))


def store_of_our_own():
    directory = home("var", "quarn", "MYINST")
    os.makedirs(directory, exist_ok=True)
    sqlite3.connect(os.path.join(directory, "mydb.db")).close()


def existing_cases():
    store_of_our_own()
    good = f"DBInstance=myinst&DBAlias=mydb&DBAdmin=dbadmin&Passwd_1={PASSWORD}&Passwd_2={PASSWORD}"
    cases = [
        ("no alias", "DBInstance=myinst", TEXT[19]),
        ("no instance", "DBAlias=mydb", TEXT[20]),
        ("the default alias", "DBInstance=myinst&DBAlias=ldapquarn",
         TEXT[22].replace("%1", "ldapquarn")),
        ("no administrator", "DBInstance=myinst&DBAlias=mydb", TEXT[18]),
        ("9 characters", "DBInstance=myinst&DBAlias=mydb&DBAdmin=abcdefghi", LDAM[56]),
        ("8 characters pass", "DBInstance=myinst&DBAlias=mydb&DBAdmin=abcdefgh&Passwd_1=x",
         TEXT[16]),
        ("passwords differ", "DBInstance=myinst&DBAlias=mydb&DBAdmin=a&Passwd_1=x&Passwd_2=y",
         TEXT[115]),
        ("a name the store cannot have", good.replace("myinst", "bad.name"), TEXT[9]),
        ("no such instance", good.replace("myinst", "noinst"), TEXT[17].replace("%1", "noinst")),
        ("no such alias", good.replace("mydb", "other"), TEXT[8]),
    ]
    for intent, fields, expected in cases:
        page, message, _ = step("ConfigCreateExisting", fields + "&Submit=Configure")
        check(f"existing database: {intent}", shows(page, "wizard-create-existing")
              and message == expected, f"{message!r} {page[-600:]}")
        check(f"existing database: {intent}: no password written back",
              'name="Passwd_1" size="30" value=""' in page and PASSWORD not in page
              and "value=\"x\"" not in page)
    return good


def configuration_run(good):
    open(home("etc", "dirweb.dbg"), "w").close()
    script = home("bin", "DBsetuptool.cmd")
    with open(script, "w") as out:
        out.write("for a in \"$@\"; do printf '%s\\n' \"[$a]\"; done > \"$LDAPHOME/setup.args\"\n"
                  "printf '%s' \"$LDA_TASK_SECRET\" > \"$LDAPHOME/setup.secret\"\n"
                  "while [ $# -gt 0 ]; do [ \"$1\" = -t ] && out=\"$2\"; shift; done\n"
                  "echo 'configured <ok>' > \"$out\"\nsleep 2\n")
    os.chmod(script, 0o700)

    # A failed start: 107 and the step again.
    os.rename(home("bin", "taskrunner"), home("bin", "taskrunner.away"))
    try:
        page, message, severity = step("ConfigCreateExisting", good + "&Submit=Configure")
        check("without taskrunner the start fails: 107 and the step again",
              message == TEXT[107] and severity == "3" and shows(page, "wizard-create-existing"),
              f"{message!r} {page[-1000:]}")
    finally:
        os.rename(home("bin", "taskrunner.away"), home("bin", "taskrunner"))
    stored = open(home("etc", "ConfigCreateQuery.tsk")).read()
    check("the failed start left no password in the status file", PASSWORD not in stored)
    page, _, _ = step("ConfigCreateQuery", "ClearResults=Clear")
    check("its results cleared, the wizard asks again", shows(page, "wizard-create-query"),
          page[-1000:])

    # A GET starts nothing: the gate takes its Submit.
    page, _, _ = step("ConfigCreateExisting", query="&DBInstance=myinst&DBAlias=mydb&Submit=x")
    check("a GET with Submit starts nothing", shows(page, "wizard-create-existing")
          and (record("ConfigCreateQuery") or {}).get("exit") == "11111", page[-800:])
    page, message, _ = step("ConfigCreateExisting", good + "&Submit=Configure",
                            extra={"HTTP_ORIGIN": "http://elsewhere.example"})
    check("a POST from elsewhere is refused", base.refused(page)
          and (record("ConfigCreateQuery") or {}).get("exit") == "11111", page[:600])

    page, message, _ = step("ConfigCreateExisting", good + "&DoBackup=Yes&CreatePaths=No"
                            "&BackupDirectory=" + home("var", "ldap", "there") + "&Submit=Configure")
    check("a complete run shows the task running", shows(page, "task-running")
          and "millisecs=2000" in page, page[-1500:])
    after_start = open(home("etc", "ConfigCreateQuery.tsk")).read()
    check("the configuration task ends", wait_for(
        lambda: (record("ConfigCreateQuery") or {}).get("phase") == "5"), str(record("ConfigCreateQuery")))
    page, message, _ = step("ConfigCreateQuery", query="&millisecs=3000")
    check("then the task page shows it ended with 109", shows(page, "task-ended")
          and message == TEXT[109] and "configured &lt;ok&gt;" in page and TEXT[99] in page,
          f"{message!r} {output('ConfigCreateQuery')!r} {page[-3000:-1500]}")
    secret = open(home("setup.secret")).read() if os.path.exists(home("setup.secret")) else ""
    arguments = open(home("setup.args")).read() if os.path.exists(home("setup.args")) else ""
    check("the program got the password in LDA_TASK_SECRET", secret == PASSWORD, secret)
    check("its argv carries -w and an empty value", "[-w]\n[]\n" in arguments, arguments)
    check("and the instance, alias, administrator and backup directory",
          "[-i]\n[myinst]\n" in arguments and "[-d]\n[mydb]\n" in arguments
          and "[-a]\n[dbadmin]\n" in arguments
          and f"[-b]\n[{home('var', 'ldap', 'there')}]\n" in arguments, arguments)
    check("the status file after the start has no password", PASSWORD not in after_start)
    for where, text in (("argv", arguments), ("the page", page),
                        (".tsk", open(home("etc", "ConfigCreateQuery.tsk")).read()),
                        (".out", output("ConfigCreateQuery"))):
        check(f"the password is not in {where}", PASSWORD not in text
              and PASSWORD.replace(" ", "+") not in text, text[:400])
    leaks = [path for path in files_holding(base.HOME, PASSWORD)
             if os.path.basename(path) != "setup.secret"]
    check("no file of the home holds the password (traces, logs, records)", not leaks,
          str(leaks))


def default_cases():
    step("ConfigCreateQuery", "ClearResults=Clear")
    page, _, _ = step("ConfigDefaultQuery", query="&CreateNew=No&Submit=Next")
    check("a GET of the default question configures nothing", shows(page, "wizard-default-query")
          and not os.path.exists(home("var", "quarn", "LDAPQUARN", "ldapquarn.db")), page[-800:])
    page, message, severity = step("ConfigDefaultQuery", "CreateNew=No&Submit=Next")
    check("keeping the default database ends on the finishing page with 14",
          shows(page, "wizard-finished") and message == TEXT[14] and severity == "1",
          page[-1500:])
    page, _, _ = step("ConfigCreateQuery", "CreateNew=Yes&Required=Yes&Submit=Next")
    check("the default database there now: the default question",
          shows(page, "wizard-default-query") and TEXT[15] in page, page[-1500:])


def all_cases():
    global COOKIE
    port = base.start_server()
    COOKIE = base.log_in()
    busy_cases()
    ldahome.stop_slapd(base.HOME)
    question_cases()
    backup_cases()
    new_database_cases()
    good = existing_cases()
    configuration_run(good)
    default_cases()
    ldahome.start_slapd(base.HOME, base.ARGS.tools, port, web_user=False)
    page, message, _ = step("ConfigCreateQuery")
    check("slapd running again: the task page, not the wizard", "wizard-create-query" not in page,
          page[-800:])


def stop_runner():
    pid = int((record("ConfigCreateQuery") or {}).get("proxy-pid", "0") or 0)
    if pid > 0:
        ldahome.stop_pid(pid)


if __name__ == "__main__":
    sys.exit(base.run(__doc__, "lda-wizard-", all_cases, cleanup=stop_runner))
