#!/usr/bin/env python3
"""The settings pages and the suffix list as CGI requests to dirweb, in a home of their
own with the real srvadmin layer and a managed slapd that this test starts on a free
loopback port (and stops by its pid). Each case states its intent; a failure names it.
"""
import html
import os
import sys

import run_cgi_cases as cases
from run_cgi_cases import check, dirweb, ldahome, log_in, status_param


def message(page):
    return html.unescape(status_param(page, "message") or "")


def severity(page):
    return status_param(page, "severity")


def config_values(attribute):
    """The values of attribute in the home's configuration file."""
    path = os.path.join(cases.HOME, "etc", "slapd32.conf")
    prefix = attribute.lower() + ":"
    with open(path, errors="replace") as f:
        return [line.split(":", 1)[1].strip() for line in f if line.lower().startswith(prefix)]


def ldap_search(port, base, attributes=(), scope="base"):
    result = ldahome.admin_ldap(cases.HOME, port, "ldapsearch", "-LLL", "-o", "ldif-wrap=no",
                                "-s", scope, "-b", base, *attributes)
    return result.returncode, result.stdout


def suffix_cases(cookie):
    head, page, _ = dirweb(query="Action=SfxList", cookie=cookie)
    check("the suffix list shows the sample suffix with its data note and a removal box",
          "o=example" in page and "This suffix holds directory data." in page and
          'VALUE="o=example"' in page, page[:3000])
    check("cn=localhost is a fixed row without a box",
          "System suffix: it cannot be removed." in page and
          'VALUE="cn=localhost"' not in page, page[:3000])
    check("the suffix list knows the server runs",
          '<span id="run-status">running</span>' in page, page[:3000])
    check("the suffix list posts its form", 'method="post"' in page, page[:3000])

    head, page, _ = dirweb(body="Action=SfxList&Submit=Apply&AddItem=+o%3Dx+", cookie=cookie)
    check("an added suffix is stripped and AddItem empty after",
          message(page).startswith("The suffix list was changed.") and
          'name="AddItem" size="60" value=""' in page and 'VALUE="o=x"' in page, page[:3000])

    head, page, _ = dirweb(query="Action=SfxList&Submit=Apply&AddItem=o%3Dnever", cookie=cookie)
    _, page, _ = dirweb(query="Action=SfxList", cookie=cookie)
    check("a GET that names Submit changes nothing", "o=never" not in page, page[:3000])

    head, page, _ = dirweb(body="Action=SfxList&Submit=Apply&AddItem=o%3Dy"
                                "&RemoveList=cn%3Dlocalhost", cookie=cookie)
    check("a forged removal of cn=localhost is refused whole",
          message(page) == "cn=localhost is a system suffix and cannot be removed. "
                           "Nothing was changed." and severity(page) == "3" and
          "cn=localhost" in page and 'value="o=y"' in page, message(page))
    _, page, _ = dirweb(query="Action=SfxList", cookie=cookie)
    check("nothing of the refused submission was done", "o=y" not in page, page[:3000])
    head, page, _ = dirweb(body="Action=SfxList&Submit=Apply&RemoveList=+CN+%3D+Schema+",
                           cookie=cookie)
    check("a system suffix written with blanks is refused too",
          severity(page) == "3" and "is a system suffix" in message(page), message(page))

    head, page, _ = dirweb(body="Action=SfxList&Submit=Apply&AddItem=O%3DX&RemoveList=o%3Dx",
                           cookie=cookie)
    check("adding a suffix that is there gives its text and removes nothing",
          'VALUE="o=x"' in page and severity(page) == "3" and message(page) != "", message(page))

    head, page, _ = dirweb(body="Action=SfxList&Submit=Apply&AddItem=", cookie=cookie)
    check("an empty submission is nothing to change",
          message(page) == "There was nothing to change.", message(page))

    head, page, _ = dirweb(body="Action=SfxList&Submit=Apply&RemoveList=o%3Dx", cookie=cookie)
    check("a checked suffix is removed", 'VALUE="o=x"' not in page and
          message(page).startswith("The suffix list was changed."), page[:3000])


def settings_cases(cookie, port):
    head, page, _ = dirweb(query="Action=SvrEventNotification", cookie=cookie)
    check("the event notification page shows the file's values",
          'name="MaxPerConnection" size="10" value="100"' in page and
          'id="EnableEventNotification" name="EnableEventNotification" value="Yes" checked' in page,
          page[:3000])
    head, page, _ = dirweb(body="Action=SvrEventNotification&Submit=Apply&MaxPerConnection=-4"
                                "&MaxTotal=1", cookie=cookie)
    check("an out-of-range number gives the page's message with the limits",
          severity(page) == "3" and "for one connection must be between" in message(page) and
          "%1" not in message(page), message(page))
    check("the refused value is not in the file",
          config_values("zorvex-slapdMaxEventsPerConnection") == ["100"],
          repr(config_values("zorvex-slapdMaxEventsPerConnection")))
    head, page, _ = dirweb(body="Action=SvrEventNotification&Submit=Apply&MaxPerConnection=+7+"
                                "&NoMaxTotal=Yes&MaxTotal=9", cookie=cookie)
    check("a change is written to the configuration file",
          message(page).startswith("The changes were saved. The managed directory server does "
                                   "not use event notification") and
          config_values("zorvex-slapdMaxEventsPerConnection") == ["7"] and
          config_values("zorvex-slapdMaxEventsTotal") == ["0"] and
          config_values("zorvex-slapdEnableEventNotification") == ["False"],
          message(page) + repr(config_values("zorvex-slapdEnableEventNotification")))

    head, page, _ = dirweb(body="Action=ReferralList&Submit=Apply"
                                "&AddItem=ldap%3A%2F%2Fh%2Fo%3D%3Cb%3E%22%26", cookie=cookie)
    check("a referral with markup shows as text and its box names it exactly",
          "ldap://h/o=&lt;b&gt;&quot;&amp;" in page and "<b>" not in page and
          'VALUE="ldap://h/o=&lt;b&gt;&quot;&amp;"' in page, page[:3000])
    head, page, _ = dirweb(body="Action=ReferralList&Submit=Apply"
                                "&RemoveList=ldap%3A%2F%2Fh%2Fo%3D%3Cb%3E%22%26", cookie=cookie)
    check("its box removes it", config_values("zorvex-slapdReferral") == [],
          repr(config_values("zorvex-slapdReferral")))

    head, page, _ = dirweb(body="Action=SchemaIncList&Submit=Apply"
                                "&RemoveList=%2Fetc%2FV3.system.at", cookie=cookie)
    check("a forged removal of a system schema file is refused",
          severity(page) == "3" and message(page).startswith("/etc/V3.system.at is a system "
                                                             "schema file") and
          "/etc/V3.system.at" in config_values("zorvex-slapdIncludeSchema"), message(page))

    head, page, _ = dirweb(body="Action=SecurityKerberos&Submit=Apply&AuthenticationEnabled=Yes"
                                "&Realm=R&KeytabFile=&AdminID=", cookie=cookie)
    check("Kerberos on without a key table names it",
          message(page) == "Enter the Kerberos key table file.", message(page))

    head, page, _ = dirweb(query="Action=SvrSSLCertRev", cookie=cookie)
    check("the revocation page without client authentication is a notice",
          'id="lda-notice"' in page and ("client authentication" in page or
                                         "SSL version 3" in page), page[:3000])

    head, page, _ = dirweb(query="Action=ALogSettings", cookie=cookie)
    check("the audit page shows its form on a running server",
          'id="audit-log-settings"' in page, page[:3000])
    head, page, _ = dirweb(body="Action=ALogSettings&Submit=Apply&Audit=Yes&AuditBind=Yes"
                                "&AuditLog=", cookie=cookie)
    check("the audit page needs a log file", message(page) == "Enter the path of the audit log file."
          and severity(page) == "2", message(page))
    log = os.path.join(cases.HOME, "var", "ldap", "audit.log")
    head, page, _ = dirweb(body="Action=ALogSettings&Submit=Apply&Audit=Yes&AuditBind=Yes"
                                f"&AuditAdd=&AuditLog={log}", cookie=cookie)
    rc, ldif = ldap_search(port, "cn=audit,cn=localhost")
    check("the audit settings reach the server",
          message(page) == "The audit log settings were saved." and rc == 0 and
          "zorvex-audit: True" in ldif and "zorvex-auditbind: True" in ldif and
          "zorvex-auditadd: False" in ldif and f"zorvex-auditlog: {log}" in ldif,
          message(page) + "\n" + ldif)
    head, page, _ = dirweb(query="Action=ALogSettings", cookie=cookie)
    check("the audit page shows the stored values",
          'id="AuditBind" name="AuditBind" value="Yes" checked' in page and
          'id="AuditAdd" name="AuditAdd" value="Yes" >' in page, page[:3000])


def stopped_cases(cookie):
    head, page, _ = dirweb(query="Action=ALogSettings", cookie=cookie)
    check("the audit page of a stopped server is the notice",
          'id="lda-server-needed"' in page and
          message(page) == "The directory server is not running.", message(page))
    head, page, _ = dirweb(query="Action=SfxList", cookie=cookie)
    check("the suffix list of a stopped server still marks the suffix that holds entries",
          "o=example" in page and "holds directory data" in page and
          '<span id="run-status">not running</span>' in page, page[:3000])


def all_cases():
    port = cases.start_server()
    ldahome.add_base_entry(cases.HOME, port)
    cookie = log_in()
    suffix_cases(cookie)
    settings_cases(cookie, port)
    ldahome.stop_slapd(cases.HOME)
    stopped_cases(cookie)


if __name__ == "__main__":
    sys.exit(cases.run(__doc__, "lda-dirweb-settings-", all_cases))
