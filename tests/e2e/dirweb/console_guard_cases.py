#!/usr/bin/env python3
"""The console's guards as an attacker meets them, dirweb and srvweb run as CGI processes
over a managed slapd that this test starts on a free loopback port (and stops by its
pid): the sign-on cookie (its path, its value, its lifetime, logoff, the web key made on
first use), every action of credential level 1 or 2 refused without the credentials it
needs, the installation's own files kept out of the tasks and the log paths, the suffix
checks, request text kept out of URLs and the status line, and password fields kept out
of query strings. For the refusals the configuration stays byte for byte as it was and
slapd still starts. Each case states its intent; a failure names it.
"""
import os
import re
import stat
import sys
import time

import run_cgi_cases as base
from run_cgi_cases import check, cookie_of, dirweb, ldahome, srvweb, status_param
from run_task_cases import TEXT

PORT = None

# The actions that need a signed-on user (1) or the administrator (2), as the action
# table publishes them.
LEVEL_1 = ["LoginIntro"]
LEVEL_2 = [
    "ALogSettings", "ALogView", "CLogSettings", "ConfigBackup", "ConfigCreateExisting",
    "ConfigCreateNew", "ConfigCreateQuery", "ConfigDefaultQuery", "ConfigToReplica",
    "ConnectionsView", "DBBack", "DBManage", "DBOptimize", "DBPropertiesGeneral", "DBReplicaAdd",
    "DBReplicaDelete", "DBReplicaEdit", "DBReplicaList", "DBRestore", "ELogView", "Export_LDIF",
    "Import_LDIF", "ModifyReplica", "Overview", "ReferralList", "RepConfigChoose",
    "SchemaIncList", "SchemaSettings", "SecurityKerberos", "SfxList", "SvrEventNotification",
    "SvrPropertiesGeneral", "SvrPropertiesLogging", "SvrPropertiesPerformance", "SvrRestart",
    "SvrRestartInit", "SvrRestartLoop", "SvrSSLCertRev", "SvrSSLGeneral", "SvrSSLV3",
    "SvrStartShut", "SvrStatusGeneral", "TransactionsSettings"]
# Fields a submission of any of them might act on, all aimed at something that matters.
HARMFUL = ("Submit=Submit&LDIF_FileName=%2Fetc%2Fslapd32.conf&Delete=Yes"
           "&BackupDirectory=%2Fvar%2Fldap%2Fbk&CreatePaths=Yes&ELogPath=%2Fvar%2Fx.log"
           "&AddItem=o%3Dnew&RemoveList=o%3Dexample&Port=1&Enable=Yes&Restart=Yes")
CLERK_DN = "cn=clerk,o=example"
CLERK_PASSWORD = "clerk-pw"


def home(*parts):
    return os.path.join(base.HOME, *parts)


def text(number, *values):
    message = TEXT[number]
    for at, value in enumerate(values, 1):
        message = message.replace(f"%{at}", value)
    return message


def snapshot():
    """What a request must not change: every file of etc/ and the sign-on sessions."""
    files = {}
    for folder in ("etc", "webk"):
        for name in sorted(os.listdir(home(folder))):
            path = home(folder, name)
            if os.path.isfile(path) and name != "webk":
                with open(path, "rb") as source:
                    files[f"{folder}/{name}"] = source.read()
    return files


def config():
    with open(home("etc", "slapd32.conf"), "rb") as source:
        return source.read()


# A cookie of the older form (the DN and password encrypted into the cookie itself), as a
# browser may still hold one.
OLD_FORM = "ldapweb=%86K%17W%0AK%8CC%98%01%88%95%24%40%03L-t%0B%BA%FA%D0%EA%C8"


def log_in_as(dn, password):
    head, page, _ = dirweb(body=f"Action=Login&Username={dn.replace('=', '%3D').replace(',', '%2C')}"
                                f"&Password={password}&Submit=Log+on")
    value = cookie_of(head)
    if not value or value == "0":
        raise RuntimeError(f"no login cookie for {dn}: {head!r} {page[:400]}")
    return head, f"ldapweb={value}"


def log_on_page(page, signed_on=False):
    """The start page that sends the browser to the login form, or, for a user signed on
    without the administrator's authority, that asks for the administrator's log-on."""
    if signed_on:
        return "<frameset" in page and "forceStatusMsg=94" in page and 'id="RunStatus"' not in page
    return "<frameset" in page and "Action=Login" in page


def restarts():
    """slapd stops and starts again on its configuration."""
    ldahome.stop_slapd(base.HOME)
    try:
        ldahome.start_slapd(base.HOME, base.ARGS.tools, PORT, web_user=False)
    except RuntimeError as error:
        return str(error)
    return None


def add_clerk():
    ldahome.add_base_entry(base.HOME, PORT)
    ldif = (f"dn: {CLERK_DN}\nobjectClass: person\ncn: clerk\nsn: clerk\n"
            f"userPassword: {CLERK_PASSWORD}\n")
    result = ldahome.admin_ldap(base.HOME, PORT, "ldapadd", text=ldif)
    if result.returncode not in (0, 68):
        raise RuntimeError(f"cannot add {CLERK_DN}: {result.stderr}")


# ---- the sign-on cookie ------------------------------------------------------------------

def cookie_cases():
    check("no web key before the first sign-on", not os.path.exists(home("webk", "webk")))
    head, cookie = log_in_as(ldahome.ADMIN_DN, ldahome.ADMIN_PASSWORD)
    key = home("webk", "webk")
    words = open(key).read().split() if os.path.exists(key) else []
    check("the first sign-on makes a web key of 24 bytes, the owner's only",
          len(words) == 24 and stat.S_IMODE(os.stat(key).st_mode) == 0o600, repr(words))
    line = next(line for line in head if line.startswith("Set-Cookie: ldapweb="))
    check("the cookie goes to the console's folder only, HttpOnly and SameSite=Strict",
          line.endswith("; path=/ldap/cgi-bin; HttpOnly; SameSite=Strict"), line)
    head2, _, _ = dirweb(body=f"Action=Login&Username=cn%3Droot&Password={ldahome.ADMIN_PASSWORD}"
                           "&Submit=Log+on", extra={"SCRIPT_NAME": "/admin/cgi/dirweb.exe"})
    check("the cookie's path is the folder the request came through",
          any(h.endswith("; path=/admin/cgi; HttpOnly; SameSite=Strict") for h in head2),
          repr(head2))
    _, again = log_in_as(ldahome.ADMIN_DN, ldahome.ADMIN_PASSWORD)
    check("two logins give two different cookies", again != cookie)
    value = cookie[len("ldapweb="):]
    check("the cookie is a random session id and key, without the DN or the password",
          re.fullmatch(r"[0-9a-f]{96}", value) is not None, value)
    plain = base.decrypt(value)
    check("its session gives back the DN and the password", plain == "cn=root\nsecret", plain)

    _, page, _ = dirweb(query="Action=SvrStatusGeneral", cookie=cookie)
    check("the cookie opens a server page", 'id="RunStatus"' in page, page[:400])
    for intent, bad in [
            ("a cookie of the old form", OLD_FORM),
            ("the session id with another key", cookie[:-1] + ("0" if cookie[-1] != "0" else "1")),
            ("a value of the form that no login made", "ldapweb=" + "7" * 96),
            ("a cookie whose name only holds the name", "x" + cookie),
            ("the value under another name", cookie.replace("ldapweb=", "ldapweb2="))]:
        _, page, _ = dirweb(query="Action=SvrStatusGeneral", cookie=bad)
        check(f"{intent} gets the log-on page", log_on_page(page), page[:400])
        _, page, _ = srvweb(cookie=bad)
        check(f"{intent} signs nobody on for srvweb", "IsAuthenticated=No\n" in page, page)

    # The lifetime is a registry setting beside the web key's.
    registry = ldahome.environment(base.HOME)["LDAPREGISTRY"]
    saved = open(registry).read() if os.path.exists(registry) else None
    with open(registry, "a") as out:
        out.write("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zorvex\\LDAP\\Server]\n"
                  "WebCookieLifetime=dword:1\n")
    try:
        time.sleep(2.1)
        _, page, _ = dirweb(query="Action=SvrStatusGeneral", cookie=cookie)
        check("a cookie older than the registry's lifetime gets the log-on page",
              log_on_page(page), page[:400])
    finally:
        if saved is None:
            os.unlink(registry)
        else:
            with open(registry, "w") as out:
                out.write(saved)
    _, page, _ = dirweb(query="Action=SvrStatusGeneral", cookie=cookie)
    check("the same cookie within the default lifetime still works", 'id="RunStatus"' in page)

    # A logoff ends this cookie's session, for every copy of it, and no other sign-on.
    head, _, _ = dirweb(body="Action=Logoff&Submit=Log+off", cookie=again)
    check("a logoff clears the cookie", cookie_of(head) == "0", repr(head))
    sessions = home("webk", "sessions")
    check("the sessions are kept in the web key's folder, the owner's only",
          os.path.exists(sessions) and stat.S_IMODE(os.stat(sessions).st_mode) == 0o600)
    held = open(sessions, "rb").read()
    check("the session file holds neither the DN nor the password",
          ldahome.ADMIN_PASSWORD.encode() not in held and b"root" not in held.lower(), held[:200])
    _, page, _ = dirweb(query="Action=SvrStatusGeneral", cookie=again)
    check("the logged-off cookie replayed after the logoff gets the log-on page",
          log_on_page(page), page[:400])
    _, page, _ = dirweb(query="Action=SvrStatusGeneral", cookie=cookie)
    check("another sign-on of the same user stays signed on after the logoff",
          'id="RunStatus"' in page, page[:400])
    _, fresh = log_in_as(ldahome.ADMIN_DN, ldahome.ADMIN_PASSWORD)
    _, page, _ = dirweb(query="Action=SvrStatusGeneral", cookie=fresh)
    check("a new login after the logoff works", 'id="RunStatus"' in page, page[:400])
    return fresh


def missing_key_case():
    """No web key that can be made: no sign-on, and the file is named."""
    os.rename(home("webk"), home("webk.aside"))
    with open(home("webk"), "w") as out:
        out.write("a file where the key's folder belongs\n")
    try:
        head, page, _ = dirweb(body=f"Action=Login&Username=cn%3Droot"
                                    f"&Password={ldahome.ADMIN_PASSWORD}&Submit=Log+on")
        value = cookie_of(head)
        check("without a key that can be made nobody is signed on",
              value in (None, "0"), repr(head))
        check("the refusal names the web key file", "webk/webk" in page, page[:1500])
    finally:
        os.unlink(home("webk"))
        os.rename(home("webk.aside"), home("webk"))


# ---- the action table's levels -------------------------------------------------------

def level_cases(admin_cookie):
    add_clerk()
    _, clerk = log_in_as(CLERK_DN, CLERK_PASSWORD)
    _, page, _ = dirweb(query="Action=LoginIntro", cookie=clerk)
    check("a signed-on user who is not the administrator passes level 1",
          "<frameset" not in page, page[:400])
    senders = [("without a cookie", None), ("with a bad cookie", "ldapweb=garbage"),
               ("with a cookie of the old form", OLD_FORM)]
    before = snapshot()
    for action in LEVEL_1 + LEVEL_2:
        for intent, cookie in senders + ([("with a low-trust user's cookie", clerk)]
                                         if action in LEVEL_2 else []):
            _, page, _ = dirweb(body=f"Action={action}&{HARMFUL}", cookie=cookie)
            check(f"{action} {intent} answers the log-on page",
                  log_on_page(page, cookie == clerk), page[:300])
    after = snapshot()
    changed = sorted(name for name in set(before) | set(after)
                     if before.get(name) != after.get(name))
    check("no refused request changed a file of etc/ or the sessions", not changed, repr(changed))
    _, page, _ = dirweb(query="Action=SvrStatusGeneral", cookie=admin_cookie)
    check("the administrator still gets the page", 'id="RunStatus"' in page, page[:400])


# ---- the installation's own files --------------------------------------------------------

def own_file_cases(cookie):
    os.makedirs(home("web"), exist_ok=True)
    before = config()
    names = [("/etc/slapd32.conf", home("etc", "slapd32.conf")),
             ("/web/dump.ldif", home("web", "dump.ldif")),
             ("/webk/webk", home("webk", "webk")),
             ("/var/ldap/../../etc/slapd32.conf",
              home("var", "ldap", "..", "..", "etc", "slapd32.conf"))]

    def refused_names(action, fields):
        dirweb(body=f"Action={action}&ClearResults=Clear", cookie=cookie)
        for name, shown in names:
            _, page, _ = dirweb(body=f"Action={action}&LDIF_FileName={name.replace('/', '%2F')}"
                                     f"&{fields}", cookie=cookie)
            check(f"{action} of {name} is refused naming the file",
                  status_param(page, "message") == text(240, shown),
                  f"{status_param(page, 'message')!r}")

    refused_names("Export_LDIF", "Delete=Yes&Submit=Export")
    # The import and the backup and restore want the server stopped.
    ldahome.stop_slapd(base.HOME)
    refused_names("Import_LDIF", "Submit=Import")
    for folder, shown in [("/", base.HOME), ("/etc", home("etc")),
                          ("/web/backup", home("web", "backup")), ("/var", home("var"))]:
        for action, fields in [("DBBack", "CreatePaths=Yes&Submit=Back+up"),
                               ("DBRestore", "Submit=Restore")]:
            dirweb(body=f"Action={action}&ClearResults=Clear", cookie=cookie)
            _, page, _ = dirweb(body=f"Action={action}&BackupDirectory={folder.replace('/', '%2F')}"
                                     f"&{fields}", cookie=cookie)
            check(f"{action} with the folder {folder} is refused naming it",
                  status_param(page, "message") == text(241, shown),
                  repr(status_param(page, "message")))
    check("the configuration is byte for byte as it was", config() == before)
    check("nothing was exported into the web root", not os.path.exists(home("web", "dump.ldif")))
    check("no backup folder below the web root", not os.path.exists(home("web", "backup")))
    problem = restarts()
    check("slapd starts again after the refused tasks", problem is None, problem or "")


def log_path_cases(cookie):
    before = config()
    outside = os.path.join(os.path.dirname(base.HOME), "outside")
    # The state files below var/, and the other log's default file, are no error log.
    for path in ["/../outside/x.log", "/etc/slapd32.conf", "/webk/webk", "/web/x.htm",
                 "/var/ldap/restore.journal", "/var/ldap/restore.lock", "/var/audit.log",
                 "/var/ldap/Export_LDIF.out", "/var/quarn/LDAPQUARN/ldapquarn.lock"]:
        _, page, _ = dirweb(body="Action=SvrPropertiesLogging&Submit=Apply&ELogLevel=Low&ELogPath="
                                 + path.replace("/", "%2F"), cookie=cookie)
        check(f"the error log path {path} is refused with its own message",
              status_param(page, "message") == text(242, path), repr(status_param(page, "message")))
    check("the configuration is byte for byte as it was after the log paths", config() == before)
    check("nothing was made outside the home", not os.path.exists(outside))
    for path in ["/etc/slapd32.conf", "/var/ldap/slapd.errors", "/var/ldap/restore.journal"]:
        _, page, _ = dirweb(body="Action=ALogSettings&Submit=Apply&Audit=Yes&AuditLog="
                                 + path.replace("/", "%2F"), cookie=cookie)
        check(f"the audit log path {path} is refused",
              status_param(page, "message") == text(242, path),
              repr(status_param(page, "message")))
    check("the configuration is byte for byte as it was after the audit path", config() == before)


def suffix_cases(cookie):
    before = config()
    long_suffix = "o=" + "x" * 3998
    _, page, _ = dirweb(body=f"Action=SfxList&Submit=Apply&AddItem={long_suffix}", cookie=cookie)
    message = status_param(page, "message") or ""
    check("a suffix of 4,000 characters is refused naming it",
          message.startswith("The suffix o=xxxx") and long_suffix in message, message[:200])
    _, page, _ = dirweb(body="Action=SfxList&Submit=Apply&AddItem=not+a+dn", cookie=cookie)
    check("a suffix that is no DN is refused naming it",
          status_param(page, "message") == text(243, "not a dn"), status_param(page, "message"))
    check("the configuration is byte for byte as it was after the suffixes", config() == before)
    # The longest suffix taken: slapd starts with it, and the page removes it again.
    longest = "o=" + "y" * 998
    _, page, _ = dirweb(body=f"Action=SfxList&Submit=Apply&AddItem={longest}", cookie=cookie)
    check("a suffix of 1,000 characters is taken", status_param(page, "message") == TEXT[132],
          repr(status_param(page, "message")))
    problem = restarts()
    check("slapd starts with the longest suffix", problem is None, problem or "")
    _, page, _ = dirweb(body=f"Action=SfxList&Submit=Apply&RemoveList={longest}", cookie=cookie)
    check("the longest suffix can be removed again", status_param(page, "message") == TEXT[132]
          and longest.encode() not in config(), repr(status_param(page, "message")))


# ---- request text in URLs, the status line and query strings -----------------------------

def request_text_cases(cookie):
    _, page, _ = dirweb(query="Action=Substitute&Template=ldarfrsh.htm&Sub=RefreshContent"
                              "&RefreshContent=https://evil.example/")
    check("the refresh page never names another site", "evil.example" not in page, page[:600])
    _, page, _ = dirweb(query="Action=Login&forceStatusMsg=Your+password+expired,+call+555"
                              "&forceStatusSeverity=3")
    check("request text is not shown as a status message",
          "call 555" not in page and "call+555" not in page, page[:800])
    _, page, _ = dirweb(query="Action=SvrStatusGeneral")
    check("the credential gate passes message 94 on by its number",
          "forceStatusMsg=94" in page and "forceStatusSeverity=3" in page, page[:600])
    _, page, _ = dirweb(query="Action=Login&forceStatusMsg=94&forceStatusSeverity=3")
    check("the login page shows message 94's own text",
          status_param(page, "message") == TEXT[94], repr(status_param(page, "message")))
    for field in ("Rep_ConfirmPW1", "Rep_ConfirmPW2", "ConfirmPW", "Passwd_1", "kdb_Password_2"):
        _, page, _ = dirweb(query=f"Action=DBReplicaAdd&{field}=secret", cookie=cookie)
        check(f"{field} in a query string is refused", base.refused(page), page[:400])
    head, page, _ = dirweb(query="Action=Login&=x")
    check("an empty field name is ignored", "internal error" not in page
          and 'id="Password"' in page, page[:400])


def all_cases():
    global PORT
    PORT = base.start_server()
    cookie = cookie_cases()
    missing_key_case()
    level_cases(cookie)
    request_text_cases(cookie)
    own_file_cases(cookie)
    log_path_cases(cookie)
    suffix_cases(cookie)
    problem = restarts()
    check("slapd starts again on the configuration after every refusal", problem is None,
          problem or "")


if __name__ == "__main__":
    sys.exit(base.run(__doc__, "lda-guard-", all_cases))
