#!/usr/bin/env python3
"""scripts/ldahome.py as a new user meets it: a home the web server's user cannot reach is
refused with the reason and no folder above it is changed; "up" twice on one home (as the
demo runs it) keeps the home's configuration, web key and data; --fresh starts over and
keeps the old configuration under a timestamped name. A rerun keeps the home's ports,
unless one is busy, which it says."""
import argparse
import glob
import html
import os
import pwd
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

FAILURES = []


def expect(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        FAILURES.append(what)


def ldahome(script, *arguments):
    return subprocess.run([sys.executable, script, *arguments], capture_output=True, text=True,
                          timeout=120)


def closed_parent(script, root):
    """As root, a home below a folder of mode 0700."""
    closed = os.path.join(root, "closed")
    os.mkdir(closed, 0o700)
    os.chmod(closed, 0o700)
    home = os.path.join(closed, "home")
    for command in ("check", "up"):
        result = ldahome(script, command, "--home", home)
        expect(result.returncode != 0, f"{command}: a home below a closed folder is refused")
        expect("www-data cannot reach" in result.stderr and closed in result.stderr and
               "0700" in result.stderr and "/tmp/ldapadmin-demo" in result.stderr,
               f"{command}: the message names the folder, its mode and a home that works: "
               + result.stderr.strip())
        expect(stat.S_IMODE(os.stat(closed).st_mode) == 0o700,
               f"{command}: the folder's mode is unchanged")
        expect(not os.path.exists(home), f"{command}: nothing is laid out")


def read(path):
    with open(path) as f:
        return f.read()


def base_entry(slapd_url):
    result = subprocess.run(["ldapsearch", "-x", "-LLL", "-H", slapd_url, "-b", "o=example",
                             "-s", "base", "dn"], capture_output=True, text=True, timeout=30)
    return result.stdout.strip()


def backup_and_restore(home):
    """What the sample configuration names is there: the store databases of both back
    ends and the schema additions file, so a backup and a restore work with no hand
    work."""
    store = os.path.join(home, "var", "quarn", "LDAPQUARN")
    for name in ("ldapquarn.db", "ldapclog.db"):
        expect(os.path.isfile(os.path.join(store, name)), f"a new home has the database {name}")
    expect(os.path.isfile(os.path.join(home, "etc", "V3.modifiedschema")),
           "a new home has etc/V3.modifiedschema")
    backup = os.path.join(home, "backup")
    os.makedirs(backup)
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LDAPHOME": home,
           "LDAPREGISTRY": os.path.join(home, "etc", "registry"), "QUARNINSTANCE": "LDAPQUARN"}
    for program in ("backuptask", "restoretask"):
        result = subprocess.run([os.path.join(home, "bin", program), "-d", backup], env=env,
                                capture_output=True, text=True, timeout=120)
        expect(result.returncode == 0, f"{program} on a new home: {result.returncode} "
               + (result.stdout + result.stderr).strip()[-500:])


class Console:
    """The web administration through the home's Apache, as a browser signs on and posts."""

    def __init__(self, url):
        self.origin = url.split("/ldap/")[0]
        self.cgi = self.origin + "/ldap/cgi-bin/dirweb.exe"
        self.cookie = None
        head = self.post("Action=Login&Username=cn%3Droot&Password=secret&Submit=Log+on")
        for value in head.get_all("Set-Cookie") or []:
            if value.startswith("ldapweb="):
                self.cookie = value.split(";")[0]

    def post(self, body):
        return self.answer(body)[0]

    def page(self, body):
        """The page's text, tags and spacing taken out."""
        text = re.sub(r"<[^>]*>", " ", self.answer(body)[1])
        return re.sub(r"\s+", " ", html.unescape(text)).strip()

    def answer(self, body):
        headers = {"Origin": self.origin, "Content-Type": "application/x-www-form-urlencoded"}
        if self.cookie:
            headers["Cookie"] = self.cookie
        request = urllib.request.Request(self.cgi, data=body.encode(), headers=headers)
        with urllib.request.urlopen(request, timeout=60) as response:
            return response.headers, response.read().decode(errors="replace")


def run_task(console, home, task, fields):
    """Clears the task's results, submits it, and waits for it to end: (exit, output)."""
    console.post(f"Action={task}&ClearResults=Clear")
    console.post(f"Action={task}&{fields}&Submit=Submit")
    record = os.path.join(home, "etc", task + ".tsk")
    values = {}
    deadline = time.time() + 120
    while time.time() < deadline:
        values = dict(line.partition(" ")[::2] for line in read(record).splitlines()[1:])
        if values.get("phase") == "5":
            break
        time.sleep(0.2)
    out = os.path.join(home, "var", "ldap", task + ".out")
    return values.get("exit"), read(out) if os.path.exists(out) else ""


def task_pages(script, url, home):
    """A backup and a restore of the new home from the task pages, the directory server
    stopped as the pages ask."""
    console = Console(url)
    expect(console.cookie is not None, "signed on to the web administration")
    pid = int(read(os.path.join(home, "var", "ldap", "slapd", "slapd.pid")).split()[0])
    os.kill(pid, 15)
    deadline = time.time() + 15
    while time.time() < deadline and os.path.exists(f"/proc/{pid}"):
        time.sleep(0.1)
    code, out = run_task(console, home, "DBBack", "BackupDirectory=var/ldap/bk&CreatePaths=Yes")
    expect(code == "0" and "Configuration file successfully backed up." in out,
           f"the backup page's task succeeds ({code}): {out[-500:]}")
    code, out = run_task(console, home, "DBRestore", "BackupDirectory=var/ldap/bk")
    expect(code == "0" and "Configuration file successfully restored." in out,
           f"the restore page's task succeeds ({code}): {out[-500:]}")


def rerun_keeps_the_home(script, root, stage, tools):
    home = os.path.join(root, "home")
    conf = os.path.join(home, "etc", "slapd32.conf")
    key = os.path.join(home, "webk", "webk")
    try:
        first = ldahome(script, "up", "--home", home, "--stage", stage, "--tools", tools)
        expect(first.returncode == 0, "first up: " + first.stderr.strip()[-300:])
        if first.returncode != 0:
            return
        urls = first.stdout.split()
        expect(len(urls) == 2 and urls[1].startswith("ldap://127.0.0.1:"),
               "up prints the web URL and the slapd URL: " + first.stdout.strip())
        expect(base_entry(urls[1]) == "dn: o=example",
               "a new home's directory holds the sample's base entry")
        task_pages(script, urls[0], home)
        ldahome(script, "down", "--home", home)
        backup_and_restore(home)

        # The user's own changes between the runs.
        text = read(conf)
        expect("zorvex-slapdSizeLimit: 500" in text, "a new home gets the sample")
        with open(conf, "w") as out:
            out.write(text.replace("zorvex-slapdSizeLimit: 500", "zorvex-slapdSizeLimit: 777"))
        web_key = read(key)

        second = ldahome(script, "up", "--home", home, "--stage", stage, "--tools", tools)
        expect(second.returncode == 0, "second up: " + second.stderr.strip()[-300:])
        expect("zorvex-slapdSizeLimit: 777" in read(conf),
               "the configuration changed between the runs is still there")
        expect(read(key) == web_key, "the web key is kept")
        expect(not glob.glob(conf + ".[0-9]*"), "no copy of the configuration is made")
        if second.returncode == 0:
            expect(base_entry(second.stdout.split()[1]) == "dn: o=example", "the data is kept")
        expect(second.stdout == first.stdout, "a rerun keeps both ports: " + second.stdout)
        # Another up while both servers run: they are started again on the same ports.
        again = ldahome(script, "up", "--home", home, "--stage", stage, "--tools", tools)
        expect(again.returncode == 0 and again.stdout == first.stdout and
               "busy" not in again.stderr,
               f"an up while the servers run keeps both ports ({again.returncode}): "
               + again.stdout + again.stderr.strip()[-300:])
        if again.returncode == 0:
            expect(base_entry(again.stdout.split()[1]) == "dn: o=example",
                   "the directory answers after an up while it ran")
        ldahome(script, "down", "--home", home)

        # A kept port someone else took meanwhile: another is chosen, and the run says so.
        kept = int(urls[1].rsplit(":", 1)[1])
        with socket.socket() as taken:
            taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past TIME_WAIT
            taken.bind(("127.0.0.1", kept))
            taken.listen(1)
            third = ldahome(script, "up", "--home", home, "--stage", stage, "--tools", tools)
        moved = third.stdout.split()[1] if third.returncode == 0 else ""
        expect(moved.startswith("ldap://") and moved != urls[1] and
               f"port {kept} this home used is busy" in third.stderr,
               "a busy kept port is replaced, and said: " + third.stderr.strip()[-300:])
        expect(third.returncode == 0 and base_entry(moved) == "dn: o=example",
               "the directory answers on the new port")
        ldahome(script, "down", "--home", home)

        fresh = ldahome(script, "up", "--fresh", "--home", home, "--stage", stage, "--tools",
                        tools)
        expect(fresh.returncode == 0, "up --fresh: " + fresh.stderr.strip()[-300:])
        expect("zorvex-slapdSizeLimit: 500" in read(conf), "--fresh lays out the sample again")
        kept = glob.glob(conf + ".[0-9]*")
        expect(len(kept) == 1 and "zorvex-slapdSizeLimit: 777" in read(kept[0]),
               "--fresh keeps the old configuration under a timestamped name")
        expect(read(key) != web_key, "--fresh makes a new web key")
    finally:
        ldahome(script, "down", "--home", home)


def load_ldahome(script):
    sys.path.insert(0, os.path.dirname(script))
    import ldahome as module  # noqa: E402
    return module


def home_env(home):
    return {"PATH": f"{home}/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LDAPHOME": home,
            "LDAPREGISTRY": os.path.join(home, "etc", "registry"),
            "QUARNINSTANCE": "LDAPQUARN", "QUARNPATH": os.path.join(home, "bin"),
            "QUARNCLP": "1"}


def root_owned(home):
    """What below the home root owns, the web server's own run folder aside."""
    found = []
    for folder, dirs, files in os.walk(home):
        if folder.startswith(os.path.join(home, "var", "httpd")):
            continue
        found += [os.path.join(folder, n) for n in dirs + files
                  if os.lstat(os.path.join(folder, n)).st_uid == 0]
    return found


CONSOLE_PAGES = ("SvrStatusGeneral", "SfxList", "DBPropertiesGeneral", "ELogView",
                 "ConnectionsView")


def pages_work(console, when):
    for action in CONSOLE_PAGES:
        text = console.page(f"Action={action}")
        expect("failed with code" not in text and "Technical details" not in text,
               f"{when}: the {action} page works: {text[:300]}")


def root_tasks_keep_the_console(script, root, stage, tools):
    """As root on a home made for the web server: a backup and a restore from the command
    line, into a folder of the home the console's pages use too, leave nothing the console
    cannot use: its pages work and its restore page restores that backup; a file it cannot
    read is named on the page with the reason."""
    module = load_ldahome(script)
    home = os.path.join(root, "webhome")
    try:
        first = ldahome(script, "up", "--home", home, "--stage", stage, "--tools", tools)
        expect(first.returncode == 0, "up: " + first.stderr.strip()[-300:])
        if first.returncode != 0:
            return
        url, slapd_url = first.stdout.split()
        # The backup folder as the backup page leaves it: made by the web server's user.
        backup = os.path.join(home, "var", "ldap", "rootbk")
        os.mkdir(backup)
        web = pwd.getpwnam("www-data")
        os.chown(backup, web.pw_uid, web.pw_gid)
        env = home_env(home)
        for program in ("backuptask", "restoretask"):
            if program == "restoretask":
                module.stop_slapd(home)
            done = subprocess.run([os.path.join(home, "bin", program), "-d", backup, "-w",
                                   os.path.join(root, program + ".out")], env=env,
                                  capture_output=True, text=True, timeout=120)
            expect(done.returncode == 0, f"{program} as root: {done.returncode}")
        # The export task's program, by hand, its LDIF and its output in the home.
        done = subprocess.run([os.path.join(home, "bin", "storetoldif"), "-o",
                               os.path.join(backup, "root.ldif"), "-W",
                               os.path.join(backup, "root.out")], env=env,
                              capture_output=True, text=True, timeout=120)
        expect(done.returncode == 0, f"storetoldif as root: {done.returncode} {done.stderr}")
        expect(root_owned(home) == [], "backuptask, restoretask and storetoldif as root leave "
               f"nothing of root's in the home: {root_owned(home)[:5]}")
        code, out = run_task(Console(url), home, "DBRestore", "BackupDirectory=var/ldap/rootbk")
        expect(code == "0" and "Configuration file successfully restored." in out,
               f"the restore page restores root's backup ({code}): {out[-500:]}")
        module.start_slapd(home, tools, int(slapd_url.rsplit(":", 1)[1]))
        expect(base_entry(slapd_url) == "dn: o=example", "the restored directory is served")
        console = Console(url)
        expect(console.cookie is not None, "signed on after the restore")
        pages_work(console, "after restoretask as root")

        # A scratch file of root's where the console never writes (as a killed root
        # massload leaves one): a value the page refuses is still refused for its own reason.
        scratch = os.path.join(home, "var", "ldapimport")
        os.makedirs(scratch, exist_ok=True)
        with open(os.path.join(scratch, "cn"), "w") as out:
            out.write("x")
        text = html.unescape(
            console.answer("Action=SchemaSettings&schemacheck=V9&Submit=Apply")[1])
        expect("not one of the allowed values" in text and "cannot be written" not in text,
               "a refused value is named for itself, not for a file of root's: "
               + "; ".join(re.findall(r'name="message" value="([^"]*)"', text)))
        os.remove(os.path.join(scratch, "cn"))

        conf = os.path.join(home, "etc", "slapd32.conf")
        os.chown(conf, 0, 0)
        # The reason is the status block's message, which the page carries as a value.
        text = html.unescape(Console(url).answer(
            "Action=Login&Username=cn%3Droot&Password=secret&Submit=Log+on")[1])
        expect(f"The file {conf} cannot be read by www-data: Permission denied (owner root, "
               "mode 0600)" in text,
               "a configuration file the console cannot read is named with the reason: "
               + text[:400])
        os.chown(conf, web.pw_uid, web.pw_gid)
    finally:
        ldahome(script, "down", "--home", home)


def slapd_fails_then_fresh(script, root, stage, tools):
    """A store that is no database (a disk fault): slapd cannot start, yet the console
    does and the reason is said; --fresh then starts over with the store set aside too,
    and the server starts."""
    home = os.path.join(root, "storehome")
    try:
        first = ldahome(script, "up", "--home", home, "--stage", stage, "--tools", tools)
        expect(first.returncode == 0, "up: " + first.stderr.strip()[-300:])
        if first.returncode != 0:
            return
        ldahome(script, "down", "--home", home)
        store = os.path.join(home, "var", "quarn", "LDAPQUARN", "ldapquarn.db")
        with open(store, "wb") as out:
            out.write(b"this is no database " * 512)

        rerun = ldahome(script, "up", "--home", home, "--stage", stage, "--tools", tools)
        expect(rerun.returncode == 3 and len(rerun.stdout.split()) == 1 and
               "cannot open the store" in rerun.stderr,
               f"slapd cannot start: status 3, the console's URL alone and slapd's reason "
               f"({rerun.returncode}): {rerun.stdout} {rerun.stderr[-300:]}")
        if rerun.stdout.strip():
            console = Console(rerun.stdout.split()[0])
            expect(console.cookie is not None, "the console answers while slapd is down")
            text = console.page("Action=SvrStatusGeneral")
            expect("Technical details" not in text, "its status page works: " + text[:300])
        ldahome(script, "down", "--home", home)

        fresh = ldahome(script, "up", "--fresh", "--home", home, "--stage", stage, "--tools",
                        tools)
        expect(fresh.returncode == 0, "--fresh starts the server: " + fresh.stderr[-400:])
        kept = glob.glob(os.path.join(home, "var", "quarn.[0-9]*"))
        expect(len(kept) == 1 and
               os.path.isfile(os.path.join(kept[0], "LDAPQUARN", "ldapquarn.db")),
               "--fresh keeps the old store under a timestamped name: " + str(kept))
        if fresh.returncode == 0:
            expect(base_entry(fresh.stdout.split()[1]) == "dn: o=example",
                   "the fresh home serves the sample's base entry")

        # slapd itself gives up (a port its user may not listen on): its own line, at once.
        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as f:
            unprivileged = int(f.read())
        if os.geteuid() == 0 and unprivileged > 999:
            began = time.time()
            low = ldahome(script, "up", "--home", home, "--stage", stage, "--tools", tools,
                          "--slapd-port", "999")
            took = time.time() - began
            expect(low.returncode == 3 and "Permission denied" in low.stderr.split("\n")[0]
                   and took < 40,
                   f"slapd's own reason comes first and at once ({low.returncode}, {took:.0f} s):"
                   f" {low.stderr[:300]}")
    finally:
        ldahome(script, "down", "--home", home)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--script", required=True)
    parser.add_argument("--stage", required=True)
    parser.add_argument("--tools", required=True)
    args = parser.parse_args()

    root = tempfile.mkdtemp(prefix="lda-ldahome-")
    os.chmod(root, 0o755)  # the web server's user reaches the homes below it
    try:
        if os.geteuid() == 0:
            closed_parent(args.script, root)
        else:
            print("skipped as a user: the closed folder (the web server's user is root's)")
        if os.access("/usr/sbin/apache2", os.X_OK) and os.access("/usr/sbin/slapd", os.X_OK):
            rerun_keeps_the_home(args.script, root, args.stage, args.tools)
            slapd_fails_then_fresh(args.script, root, args.stage, args.tools)
            if os.geteuid() == 0:
                root_tasks_keep_the_console(args.script, root, args.stage, args.tools)
        else:
            print("skipped: no apache2 or slapd for up")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print(f"{len(FAILURES)} failures" if FAILURES else "all checks passed")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
