#!/usr/bin/env python3
"""Drives the audit log plug-in through plughost, one process per case, in a fresh
installation home (lib/ and nls/ of the staged home, an empty var/), and compares what the
case shows with its golden file byte for byte: plughost's lines, the messages and plug-in
traces on standard error, and the audit log as written.

--update rewrites the golden files from what the cases show (review them before committing).
"""
import argparse
import os
import re
import stat
import subprocess
import sys
import tempfile

ARGS = None

ALL_ON = dict(audit="TRUE", failedoponly="FALSE", bind="TRUE", unbind="TRUE", search="TRUE",
              add="TRUE", modify="TRUE", delete="TRUE", modifydn="TRUE", extopevent="TRUE")

# A fixed moment: 2003-01-15 08:05:09 UTC; the July one: 2003-07-15 08:05:09 UTC.
JAN = "1042617909.042"
JUL = "1058256309.007"


def settings(path="/var/audit.log", **switches):
    values = dict(ALL_ON, **switches)
    lines = ["dn: cn=audit,cn=localhost", "objectclass: top"]
    if path is not None:
        lines.append(f"zorvex-auditlog: {path}")
    lines += [f"zorvex-audit{'' if k == 'audit' else k}: {v}" for k, v in values.items()]
    return "\n".join(lines) + "\n"


HEAD = "conn=12;client=192.0.2.7;port=50000;binddn=cn=admin,o=example;received=1042617908.999"
BIND = "op=bind;result=0;name=cn=admin,o=example;method=1;" + HEAD
EVERY_KIND = [
    "--time", JAN,
    # bind: each authentication choice, with and without a mechanism
    "--audit-op", BIND,
    "--audit-op", "op=bind;result=49;name=cn=x;method=4;mech=DIGEST-MD5;" + HEAD,
    "--audit-op", "op=bind;result=0;name=cn=x;method=2;" + HEAD,
    "--audit-op", "op=bind;result=0;name=cn=x;method=3;" + HEAD,
    "--audit-op", "op=bind;result=0;name=cn=x;method=9;" + HEAD,
    # versions, SSL, authentication kinds, controls, transaction id
    "--audit-op", "op=unbind;version=1;ssl=1;auth=1;" + HEAD,
    "--audit-op", "op=unbind;version=7;auth=2;" + HEAD,
    "--audit-op", "op=unbind;auth=0;control=1.2.840.113556.1.4.473:0;control=:1;control=2.5.4:5;"
                  + HEAD,
    "--audit-op", "op=unbind;txn=1042617909conn12;result=32;" + HEAD,
    # search: every scope, dereferencing and types-only text; attributes or none
    "--audit-op", "op=search;base=o=example;scope=1;deref=1;typesonly=0;filter=(cn=a);attrs=cn sn;"
                  + HEAD,
    "--audit-op", "op=search;base=o=example;scope=2;deref=2;typesonly=1;filter=(cn=a);" + HEAD,
    "--audit-op", "op=search;base=o=example;scope=3;deref=3;typesonly=2;filter=(cn=a);" + HEAD,
    "--audit-op", "op=search;base=o=example;scope=0;deref=4;typesonly=3;filter=(cn=a);" + HEAD,
    "--audit-op", "op=search;base=o=example;scope=4;deref=5;filter=(cn=a);" + HEAD,
    # add, modify (each operation, unknown, none), delete
    "--audit-op", "op=add;dn=cn=new,o=example;attrs=objectclass: person\\ncn: new\\nsn: n;" + HEAD,
    "--audit-op", "op=modify;dn=cn=new,o=example;mod=1:mail: a@example;mod=2:sn;"
                  "mod=3:description: d;mod=0:x: y;" + HEAD,
    "--audit-op", "op=modify;dn=cn=new,o=example;" + HEAD,
    "--audit-op", "op=delete;dn=cn=new,o=example;" + HEAD,
    # modify DN with and without a new superior
    "--audit-op", "op=modrdn;dn=cn=new,o=example;newrdn=cn=old;deleteoldrdn=1;"
                  "newsuperior=ou=people,o=example;" + HEAD,
    "--audit-op", "op=modrdn;dn=cn=a,o=example;newrdn=cn=b;deleteoldrdn=0;" + HEAD,
    # event notification registration and unregistration
    "--audit-op", "op=extended;ext=1;event=1;base=o=example;scope=3;type=changes;" + HEAD,
    "--audit-op", "op=extended;ext=1;event=2;base=o=example;scope=1;type=t;" + HEAD,
    "--audit-op", "op=extended;ext=2;id=reg-0001;" + HEAD,
    # invalid codes are not written (-98)
    "--audit-op", "op=extended;ext=3;" + HEAD,
    "--audit-op", "op=9;" + HEAD,
    "--audit-op", "op=0;" + HEAD,
    # text events
    "--audit-text", "1:server started\n",
    "--audit-text", "0:configuration changed\n",
]

ZONE_CASE = ["--time", JAN, "--audit-op", BIND, "--audit-text", "1:january\n",
             "--time", JUL, "--audit-op", BIND, "--audit-text", "1:july\n"]

# name, intent, settings (LDIF text or None), plughost options, environment, setup.
CASES = [
    dict(name="every_kind", intent="every record kind and variant, UTC",
         settings=settings(), options=EVERY_KIND, env=dict(TZ="UTC")),
    dict(name="zone_utc", intent="UTC prints +00:00", settings=settings(), options=ZONE_CASE,
         env=dict(TZ="UTC")),
    dict(name="zone_east_half_hour", intent="five and a half hours east prints +05:30",
         settings=settings(), options=ZONE_CASE, env=dict(TZ="IST-5:30")),
    dict(name="zone_west_dst", intent="EST5EDT: -05:00 in January, -05:00DST in July",
         settings=settings(), options=ZONE_CASE, env=dict(TZ="EST5EDT")),
    dict(name="failed_only", intent="failedOnly: result 0 and 14 are not written, 49 is",
         settings=settings(failedoponly="TRUE"),
         options=["--time", JAN,
                  "--audit-op", "op=search;result=0;base=o=x;scope=1;deref=1;filter=(a=b);" + HEAD,
                  "--audit-op", "op=bind;result=14;name=cn=x;method=4;mech=DIGEST-MD5;" + HEAD,
                  "--audit-op", "op=bind;result=49;name=cn=x;method=1;" + HEAD],
         env=dict(TZ="UTC")),
    dict(name="switches_off", intent="every switch off: nothing written (0); audit off: text "
                                     "kinds 0 and 1 only",
         settings=settings(bind="FALSE", unbind="FALSE", search="FALSE", add="FALSE",
                           modify="FALSE", delete="FALSE", modifydn="FALSE", extopevent="FALSE"),
         options=["--time", JAN, "--audit-op", BIND, "--audit-op", "op=unbind;" + HEAD,
                  "--audit-op", "op=delete;dn=cn=a;" + HEAD,
                  "--audit-op", "op=extended;ext=2;id=x;" + HEAD,
                  "--audit-settings", "@audit_off",
                  "--audit-op", BIND,
                  "--audit-text", "0:kind zero\n", "--audit-text", "1:kind one\n",
                  "--audit-text", "2:kind two\n"],
         env=dict(TZ="UTC"), extra=dict(audit_off=settings(audit="FALSE"))),
    dict(name="no_path", intent="no log path: nothing written (-96), also for text kinds",
         settings=settings(path=None),
         options=["--time", JAN, "--audit-op", BIND, "--audit-text", "1:started\n"],
         env=dict(TZ="UTC")),
    dict(name="not_configured", intent="before any configuration only text kinds 0 and 1 are "
                                       "tried, and fail without a path",
         settings=None,
         options=["--time", JAN, "--audit-op", BIND, "--audit-text", "1:started\n",
                  "--audit-text", "2:not audited\n"],
         env=dict(TZ="UTC")),
    dict(name="open_failure_once_per_path",
         intent="117 once per path, again for another path (case matters) and after a success",
         settings=settings(path="/missing/a.log"),
         options=["--time", JAN, "--audit-op", BIND, "--audit-op", BIND,
                  "--audit-settings", "@other_path", "--audit-op", BIND,
                  "--audit-settings", "@other_case", "--audit-op", BIND,
                  "--audit-settings", "@good_path", "--audit-op", BIND,
                  "--audit-settings", "@other_case", "--audit-op", BIND, "--audit-op", BIND],
         env=dict(TZ="UTC"),
         extra=dict(other_path=settings(path="/missing/b.log"),
                    other_case=settings(path="/missing/B.log"),
                    good_path=settings(path="/var/audit.log"))),
    dict(name="disk_full_once", intent="118 once for /dev/full, again after a success",
         settings=settings(path="/dev/full"),
         options=["--time", JAN, "--audit-op", BIND, "--audit-op", BIND,
                  "--audit-settings", "@good_path", "--audit-op", BIND,
                  "--audit-settings", "@full", "--audit-op", BIND],
         env=dict(TZ="UTC"),
         extra=dict(good_path=settings(path="/var/audit.log"), full=settings(path="/dev/full"))),
    dict(name="secrets_and_line_breaks",
         intent="password values become xxxx, CR and LF inside fields \\0D and \\0A",
         settings=settings(),
         options=["--time", JAN,
                  "--audit-op", "op=add;dn=cn=a\\n2003-01-01-00:00:00.000+00:00--V3 Bind;"
                                "attrs=cn: a\\nuserPassword: Secret-One\\nsecretPW: Secret-Two;"
                                + HEAD,
                  "--audit-op", "op=modify;dn=cn=a;mod=3:userPassword: Secret-Three;"
                                "mod=1:description: one\\rtwo\\nthree;" + HEAD,
                  "--audit-op", HEAD + ";op=bind;result=0;name=cn=a\\r\\nforged: line;method=1;"
                                "binddn=cn=x\\ny;txn=t\\nu;client=c\\nd",
                  "--audit-text", "1:first\nforged line\n"],
         env=dict(TZ="UTC")),
    dict(name="secrets_in_rdns_and_names",
         intent="a password value in a DN or new RDN, unicodePwd and userPKCS12 values become xxxx",
         settings=settings(),
         options=["--time", JAN,
                  "--audit-op", "op=modrdn;dn=cn=c+userPassword=Secret-Four,o=x;"
                                "newrdn=cn=d+userPassword=Secret-Five;deleteoldrdn=1;" + HEAD,
                  "--audit-op", "op=add;dn=cn=e;attrs=cn: e\\nunicodePwd: Secret-Six\\n"
                                "userPKCS12:: U2VjcmV0LVNldmVu;" + HEAD],
         env=dict(TZ="UTC")),
]

TRACE_LINE = re.compile(r"(audit_process_record|Could not|Audit log file|Invalid|Cannot open|"
                        r"cannot be written)")


def make_home(root):
    home = os.path.join(root, "home")
    os.makedirs(os.path.join(home, "var"))
    for name in ("lib", "nls"):
        os.symlink(os.path.join(os.path.abspath(ARGS.stage), name), os.path.join(home, name))
    os.symlink("/dev", os.path.join(home, "dev"))
    return home


def run_case(case):
    with tempfile.TemporaryDirectory() as root:
        home = make_home(root)
        options = []
        files = dict(case.get("extra", {}))
        if case["settings"] is not None:
            files["settings"] = case["settings"]
            options += ["--audit-settings", "@settings"]
        for name, text in files.items():
            with open(os.path.join(root, name + ".ldif"), "w") as f:
                f.write(text)
        options += case["options"]
        options = [os.path.join(root, o[1:] + ".ldif") if o.startswith("@") else o
                   for o in options]
        env = {"PATH": "/usr/bin:/bin", "LDAPHOME": home}
        env.update(case.get("env", {}))
        command = [ARGS.plughost, "--trace", "0x4000000", "--debug", "0xc8130000"] + options + \
                  ["audit", "auditlogger.dll", "audit_init"]
        done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)
        shown = ["# " + case["intent"], "---- plughost (status %d) ----" % done.returncode]
        shown += done.stdout.splitlines()
        shown.append("---- messages and traces ----")
        shown += [line.replace(home, "HOME") for line in done.stderr.splitlines()
                  if TRACE_LINE.search(line)]
        log = os.path.join(home, "var", "audit.log")
        if os.path.exists(log):
            mode = stat.S_IMODE(os.stat(log).st_mode)
            shown.append("---- var/audit.log (mode %o) ----" % mode)
            with open(log, encoding="utf-8", errors="replace") as f:
                shown.append(f.read().rstrip("\n"))
        else:
            shown.append("---- no var/audit.log ----")
        return "\n".join(shown) + "\n"


LOAD_HEADER = re.compile(r"\d{4}-\d\d-\d\d-\d\d:\d\d:\d\d\.\d{3}\+00:00--V3 Search--"
                         r"bindDN: cn=loader,o=example--client: 192\.0\.2\.10:50123--"
                         r"connectionID: 7--received: .*--Success$")
LOAD_BODY = ["base: ou=people,o=example", "scope: wholeSubtree", "derefAliases: neverDerefAliases",
             "typesOnly: false", "filter: (&(objectclass=person)(uid=loader*))",
             "attributes: cn sn mail"]


def two_processes():
    """Two plughost processes, four threads each, append to one log: only whole records."""
    with tempfile.TemporaryDirectory() as root:
        home = make_home(root)
        with open(os.path.join(root, "settings.ldif"), "w") as f:
            f.write(settings())
        command = [ARGS.plughost, "--audit-settings", os.path.join(root, "settings.ldif"),
                   "--audit-load", "4:5000", "audit", "auditlogger.dll", "audit_init"]
        env = {"PATH": "/usr/bin:/bin", "LDAPHOME": home, "TZ": "UTC"}
        runs = [subprocess.Popen(command, env=env, stdout=subprocess.PIPE, text=True)
                for _ in range(2)]
        outputs = [run.communicate(timeout=300)[0] for run in runs]
        if any("records=20000" not in out for out in outputs):
            return "a load run did not finish: " + " | ".join(outputs)
        with open(os.path.join(home, "var", "audit.log")) as f:
            lines = f.read().split("\n")
        if lines[-1] != "":
            return "the log does not end with a whole line"
        lines.pop()
        if len(lines) % 7 != 0:
            return f"{len(lines)} lines are not whole records of 7 lines"
        for start in range(0, len(lines), 7):
            if not LOAD_HEADER.match(lines[start]) or lines[start + 1:start + 7] != LOAD_BODY:
                return f"record at line {start + 1} is broken: {lines[start:start + 7]}"
        if len(lines) // 7 != 40000:
            return f"{len(lines) // 7} records instead of 40000"
    return None


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--plughost", required=True)
    parser.add_argument("--stage", required=True, help="the staged installation home")
    parser.add_argument("--golden", required=True)
    parser.add_argument("--update", action="store_true")
    parser.add_argument("--case", help="run only this case")
    ARGS = parser.parse_args()
    failures = 0
    for case in CASES:
        if ARGS.case and case["name"] != ARGS.case:
            continue
        shown = run_case(case)
        golden = os.path.join(ARGS.golden, case["name"] + ".txt")
        if ARGS.update:
            with open(golden, "w") as f:
                f.write(shown)
            continue
        expected = open(golden).read() if os.path.exists(golden) else "(no golden file)\n"
        if shown != expected:
            failures += 1
            print(f"FAIL {case['name']}: {case['intent']}")
            import difflib
            sys.stdout.writelines(difflib.unified_diff(expected.splitlines(True),
                                                       shown.splitlines(True), "golden", "shown"))
        else:
            print(f"ok   {case['name']}")
    if not ARGS.case and not ARGS.update:
        problem = two_processes()
        if problem:
            failures += 1
            print("FAIL two_processes_one_log: " + problem)
        else:
            print("ok   two_processes_one_log")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
