#!/usr/bin/env python3
"""A live installation of the web administration: an installation home with the sample
configuration and a fresh web key, the managed slapd, and Apache httpd serving the CGI
programs under /ldap/cgi-bin and the pages under /ldap, all on loopback ports.

Used by the end-to-end and browser tests, the benchmark and scripts/demo:

    python3 scripts/ldahome.py up   --home DIR --stage build/home --tools build/tests
    python3 scripts/ldahome.py down --home DIR

"up" prints the URL; "down" stops httpd and slapd by their pids. Apache will not run CGI
programs as root, so when run as root the home is handed to the web server's user and
both servers run as that user.
"""
import argparse
import os
import pwd
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
APACHE = "/usr/sbin/apache2"
APACHE_MODULES = "/usr/lib/apache2/modules"
WEB_USER = "www-data"
ADMIN_DN = "cn=root"
ADMIN_PASSWORD = "secret"  # the sample configuration's administrator


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def environment(home):
    """The environment every program of the home runs with."""
    return {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LDAPHOME": home,
            "LDAPREGISTRY": os.path.join(home, "etc", "registry"),
            "LDA_SLAPD_HOST": "127.0.0.1", "QUARNINSTANCE": "LDAPQUARN"}


def lay_out(home, stage, installed=False):
    """The home: catalogues, pages and programs (copied from the staged home unless the
    home is an installation already), the sample configuration and a fresh web key."""
    os.makedirs(home, exist_ok=True)
    if not installed:
        for part in ("nls", "web"):
            target = os.path.join(home, part)
            if os.path.exists(target):
                shutil.rmtree(target)
            shutil.copytree(os.path.join(stage, part), target, symlinks=False)
    os.makedirs(os.path.join(home, "etc"), exist_ok=True)
    os.makedirs(os.path.join(home, "var", "ldap"), exist_ok=True)
    os.makedirs(os.path.join(home, "web", "icons"), exist_ok=True)
    if not installed:
        lay_out_tasks(home, stage)
    conf = os.path.join(home, "etc", "slapd32.conf")
    if os.path.exists(conf):
        os.replace(conf, conf + ".prev")
    shutil.copyfile(os.path.join(SOURCE, "data", "config", "slapd32.conf"), conf)
    os.chmod(conf, 0o600)
    write_web_key(home)


def lay_out_tasks(home, stage):
    """The programs of bin/ (taskrunner and the task programs) and the never-run status
    files of the tasks, readable by the owner only."""
    target = os.path.join(home, "bin")
    if os.path.exists(target):
        shutil.rmtree(target)
    shutil.copytree(os.path.join(stage, "bin"), target, symlinks=False)
    etc = os.path.join(stage, "etc")
    for name in sorted(os.listdir(etc)):
        if name.endswith(".tsk"):
            path = os.path.join(home, "etc", name)
            shutil.copyfile(os.path.join(etc, name), path)
            os.chmod(path, 0o600)


def write_web_key(home):
    """24 random numbers, one key byte each, readable by the owner only."""
    directory = os.path.join(home, "webk")
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, "webk")
    temporary = path + ".new"
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as out:
        out.write(" ".join(str(b) for b in secrets.token_bytes(24)) + "\n")
    os.replace(temporary, path)


def as_web_user():
    return os.geteuid() == 0


def hand_over(home):
    """As root: the home belongs to the web server's user, who runs both servers."""
    if not as_web_user():
        return
    entry = pwd.getpwnam(WEB_USER)
    for root, dirs, files in os.walk(home):
        for name in dirs + files + [""]:
            os.lchown(os.path.join(root, name) if name else root, entry.pw_uid, entry.pw_gid)
    # The user must reach the home through its parents.
    parent = os.path.dirname(os.path.abspath(home))
    while parent not in ("/", ""):
        mode = os.stat(parent).st_mode
        if not mode & 0o001:
            os.chmod(parent, mode | 0o001)
        parent = os.path.dirname(parent)


def run_as_web_user(argv, env, web_user=True, **kwargs):
    if web_user and as_web_user():
        argv = ["runuser", "-u", WEB_USER, "--"] + argv
    return subprocess.run(argv, env=env, **kwargs)


def start_slapd(home, tools, port, web_user=True):
    """Starts the home's managed slapd (as the web server's user unless web_user is
    False, for tests that run the CGI programs themselves)."""
    result = run_as_web_user([os.path.join(tools, "lda_slapd_control"), "start", str(port)],
                             environment(home), web_user, capture_output=True, text=True)
    if result.returncode != 0:
        log = os.path.join(home, "var", "ldap", "slapd.errors")
        detail = open(log, errors="replace").read()[-2000:] if os.path.exists(log) else ""
        raise RuntimeError(f"slapd did not start: {result.stderr.strip()}\n{detail}")


def pid_of(path):
    try:
        with open(path) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 0


def stop_pid(pid, timeout=10.0):
    if pid <= 1:
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.05)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def stop_on_signals():
    """Turns SIGTERM (what ctest sends at a time-out) and SIGHUP into SystemExit, so that
    the caller's finally blocks still stop the servers it started."""
    def leave(signum, _frame):
        raise SystemExit(128 + signum)
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, leave)


def stop_slapd(home):
    stop_pid(pid_of(os.path.join(home, "var", "ldap", "slapd", "slapd.pid")))


def apache_config(home, port):
    run = os.path.join(home, "var", "httpd")
    os.makedirs(run, exist_ok=True)
    modules = ["mpm_prefork", "authz_core", "alias", "cgi", "mime", "env", "dir"]
    lines = [f"LoadModule {m}_module {APACHE_MODULES}/mod_{m}.so" for m in modules]
    if as_web_user():
        lines += [f"User {WEB_USER}", f"Group {WEB_USER}"]
    env = environment(home)
    web = os.path.join(home, "web")
    lines += [
        f"ServerRoot {run}",
        "ServerName 127.0.0.1",
        f"Listen 127.0.0.1:{port}",
        f"PidFile {run}/httpd.pid",
        f"ErrorLog {run}/error.log",
        "LogLevel warn",
        "StartServers 2",
        "MinSpareServers 1",
        "MaxSpareServers 4",
        "TypesConfig /etc/mime.types",
        "AddDefaultCharset Off",
        f"DocumentRoot {web}",
        f"<Directory />\n  Require all denied\n</Directory>",
        f"ScriptAlias /ldap/cgi-bin/ {web}/cgi-bin/",
        f"Alias /ldap/ {web}/",
        f"<Directory {web}>\n  Require all granted\n  Options None\n</Directory>",
        f"<Directory {web}/cgi-bin>\n  Require all granted\n  Options +ExecCGI\n</Directory>",
        # The CGI programs' own templates and the web key are never served as files.
        f"<Directory {web}/html>\n  Require all denied\n</Directory>",
    ]
    lines += [f"SetEnv {name} {value}" for name, value in env.items() if name != "PATH"]
    path = os.path.join(run, "httpd.conf")
    with open(path, "w") as out:
        out.write("\n".join(lines) + "\n")
    return path


def start_apache(home, port):
    config = apache_config(home, port)
    hand_over(os.path.join(home, "var", "httpd"))
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "APACHE_RUN_DIR": os.path.dirname(config)}
    result = subprocess.run([APACHE, "-f", config, "-k", "start"], env=env,
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"httpd did not start: {result.stderr.strip()}")
    end = time.monotonic() + 10
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("httpd is not answering after 10 s: " + open(
        os.path.join(home, "var", "httpd", "error.log"), errors="replace").read()[-2000:])


def stop_apache(home):
    stop_pid(pid_of(os.path.join(home, "var", "httpd", "httpd.pid")))


def up(home, stage, tools, installed=False, slapd_port=None, http_port=None):
    """Lays out the home and starts both servers; returns (URL, slapd port, http port)."""
    home = os.path.abspath(home)
    slapd_port = slapd_port or free_port()
    http_port = http_port or free_port()
    lay_out(home, stage, installed)
    hand_over(home)
    start_slapd(home, tools, slapd_port)
    try:
        start_apache(home, http_port)
    except Exception:
        stop_slapd(home)
        raise
    url = f"http://127.0.0.1:{http_port}/ldap/cgi-bin/dirweb.exe?Action=Start"
    return url, slapd_port, http_port


def down(home):
    stop_apache(home)
    stop_slapd(home)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("command", choices=["up", "down"])
    parser.add_argument("--home", required=True)
    parser.add_argument("--stage", default=os.path.join(SOURCE, "build", "home"))
    parser.add_argument("--tools", default=os.path.join(SOURCE, "build", "tests"))
    parser.add_argument("--installed", action="store_true",
                        help="the home is an installation (cmake --install): copy nothing")
    parser.add_argument("--http-port", type=int)
    args = parser.parse_args()
    if args.command == "down":
        down(os.path.abspath(args.home))
        return
    try:
        url, slapd_port, http_port = up(args.home, args.stage, args.tools, args.installed,
                                        http_port=args.http_port)
    except RuntimeError as error:
        sys.exit(f"ldahome: {error}")
    print(url)


if __name__ == "__main__":
    main()
