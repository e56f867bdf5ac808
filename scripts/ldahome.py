#!/usr/bin/env python3
"""A live installation of the web administration: an installation home set up by the
configuration tool (bin/setuptool: the sample configuration's administrator, the default
database, a fresh web key and the web server's entry), the managed slapd, and Apache
httpd serving the CGI programs under /ldap/cgi-bin and the pages under /ldap, all on
loopback ports.

Used by the end-to-end and browser tests, the benchmark and scripts/demo:

    python3 scripts/ldahome.py up   --home DIR --stage build/home --tools build/tests
    python3 scripts/ldahome.py up   --home DIR --fresh ...
    python3 scripts/ldahome.py down --home DIR
    python3 scripts/ldahome.py check --home DIR

"up" prints the URL of the web administration and, on a second line, the slapd URL;
a new home gets the store databases the sample configuration names (the directory's
and the change log's) and every home its empty etc/V3.modifiedschema when it has none;
"down" stops httpd and slapd by their pids; "up" stops them first when they still run. A
home keeps its ports from one "up" to the next (--slapd-port and --http-port choose them;
a kept port that is busy is replaced by a free one, said on standard error). A home that has a configuration keeps it, its
web key and its data on every later "up"; only a new home gets the sample configuration
(and its base entry, o=example) and a fresh web key. --fresh starts over: the old
configuration is kept as slapd32.conf.<time>, the old server state (databases) as
var/ldap/slapd.<time> and the old store as var/quarn.<time>.

When slapd cannot start, "up" still starts httpd, so that the console can show the log
and restore a backup: it prints the web URL alone, slapd's reason on standard error, and
ends with status 3.

Apache will not run CGI programs as root, so when run as root the home is handed to the
web server's user and both servers run as that user. The user must reach the home
through the folders above it; those are never changed: a home it cannot reach is
refused with the reason.
"""
import argparse
import grp
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
APACHE = "/usr/sbin/apache2"
APACHE_MODULES = "/usr/lib/apache2/modules"
WEB_USER = "www-data"
ADMIN_DN = "cn=root"
ADMIN_PASSWORD = "secret"  # the sample configuration's administrator
SAMPLE_BASE = "o=example"  # the sample configuration's suffix
DEFAULT_HOME = "/tmp/ldapadmin-demo"  # scripts/demo's, which the web server's user reaches


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_is_free(port):
    """Whether a server may listen on the loopback port now (one in TIME_WAIT counts as
    free, as the servers reuse addresses)."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def kept_ports(home):
    """The ports the home's servers were given last: slapd's from its configuration file,
    the web server's from the configuration written for it; None where there is none."""
    def first(path, prefix):
        try:
            with open(path, errors="replace") as f:
                for line in f:
                    if line.lower().startswith(prefix.lower()):
                        value = line[len(prefix):].strip().rsplit(":", 1)[-1]
                        return int(value) if value.isdigit() else None
        except OSError:
            pass
        return None
    return (first(os.path.join(home, "etc", "slapd32.conf"), "zorvex-slapdPort:"),
            first(os.path.join(home, "var", "httpd", "conf", "httpd.conf"), "Listen "))


def choose_port(name, wanted, kept):
    """The port asked for; else the one the home kept, while it is free; else a free one.
    Moving off a kept port is said on standard error."""
    if wanted:
        return wanted
    if kept and port_is_free(kept):
        return kept
    port = free_port()
    if kept:
        print(f"ldahome: the {name} port {kept} this home used is busy; using {port}",
              file=sys.stderr)
    return port


def environment(home):
    """The environment every program of the home runs with."""
    return {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LDAPHOME": home,
            "LDAPREGISTRY": os.path.join(home, "etc", "registry"),
            "LDA_SLAPD_HOST": "127.0.0.1", "QUARNINSTANCE": "LDAPQUARN"}


def lay_out(home, stage, installed=False, fresh=False):
    """The home: catalogues, pages and programs (copied or linked from the staged home
    unless the home is an installation already); for a new home (or fresh) the sample
    configuration, else the home's own. Returns whether the sample was laid out."""
    os.makedirs(home, exist_ok=True)
    if not installed:
        for part in ("nls", "web"):
            target = os.path.join(home, part)
            if os.path.exists(target):
                shutil.rmtree(target)
            shutil.copytree(os.path.join(stage, part), target, symlinks=False)
        link_programs(home, stage)
    os.makedirs(os.path.join(home, "etc"), exist_ok=True)
    os.makedirs(os.path.join(home, "var", "ldap"), exist_ok=True)
    os.makedirs(os.path.join(home, "web", "icons"), exist_ok=True)
    if not installed:
        lay_out_tasks(home, stage)
        lay_out_schema(home, stage)
    conf = os.path.join(home, "etc", "slapd32.conf")
    if fresh:
        set_aside(home)
    new = not os.path.exists(conf)
    if new:
        temporary = conf + ".new"
        shutil.copyfile(os.path.join(SOURCE, "data", "config", "slapd32.conf"), temporary)
        os.chmod(temporary, 0o600)
        os.replace(temporary, conf)
        key = os.path.join(home, "webk", "webk")
        if os.path.lexists(key):
            os.unlink(key)  # a new configuration gets a new key
    # The tools (massload, widcol, serverhost) read the flat form of the configuration:
    # the sample's, once; after that it is the home's own.
    flat = os.path.join(home, "etc", "slapd.conf")
    if not os.path.exists(flat):
        shutil.copyfile(os.path.join(SOURCE, "data", "config", "slapd.conf"), flat + ".new")
        os.chmod(flat + ".new", 0o600)
        os.replace(flat + ".new", flat)
    return new


def link_programs(home, stage):
    """What the configuration tool runs (lib, config, jre) is the staged home's: linked,
    not copied (bin/ is copied with the task programs). A home's own folder of that name
    is left alone."""
    for part in ("lib", "config", "jre"):
        target = os.path.join(home, part)
        if not os.path.lexists(target):
            os.symlink(os.path.join(os.path.abspath(stage), part), target)


def record_web_server(home):
    """The registry entries the configuration tool reads for the web server: Apache's
    ServerRoot (its configuration file is <ServerRoot>/conf/httpd.conf) and the web
    account (IUSR_<host>, which the web server's user stands for)."""
    registry = environment(home)["LDAPREGISTRY"]
    host = socket.gethostname()
    sections = {
        "HKEY_LOCAL_MACHINE\\SOFTWARE\\Apache Group\\Apache\\2.4":
            {"ServerRoot": os.path.join(home, "var", "httpd")},
        "HKEY_LOCAL_MACHINE\\SYSTEM\\NetApi\\Server": {"Name": host},
        "HKEY_LOCAL_MACHINE\\SYSTEM\\NetApi\\Users": {f"IUSR_{host}": WEB_USER},
    }
    old = open(registry).read() if os.path.exists(registry) else ""
    text = old + "".join(f"[{key}]\n" + "".join(f"{n}={v}\n" for n, v in values.items())
                         for key, values in sections.items() if f"[{key}]" not in old)
    temporary = registry + ".new"
    with open(temporary, "w") as out:
        out.write(text)
    os.replace(temporary, registry)


def run_setuptool(home, new):
    """A new home is set up by the configuration tool: the administrator, the default
    database, the change-log database the sample names, the web key and the web server.
    A home that lacks only its web key or its web server entry gets just those."""
    key = os.path.join(home, "webk", "webk")
    fragment = os.path.join(home, "etc", "httpd-ldap.conf")
    if new:
        argv = ["-A", ADMIN_DN, "-k", "-W", "-l", home, "-o", "-c", "-g", "-@"]
    elif not os.path.exists(key) or not os.path.exists(fragment):
        argv = ["-k", "-W", "-@"]
    else:
        return
    result = subprocess.run([os.path.join(home, "bin", "setuptool")] + argv,
                            input=ADMIN_PASSWORD + "\n", env=environment(home),
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"setuptool failed ({result.returncode}): "
                           f"{(result.stdout + result.stderr).strip()[-2000:]}")


def lay_out_schema(home, stage):
    """The schema files the sample configuration names (etc/V3.*), as an installation
    has them; a home's own are never replaced."""
    etc = os.path.join(stage, "etc")
    for name in sorted(os.listdir(etc)):
        target = os.path.join(home, "etc", name)
        if name.startswith("V3.") and not os.path.exists(target):
            shutil.copyfile(os.path.join(etc, name), target)


def make_schema_additions(home):
    """The schema file that takes the changes made through the server, which the sample
    names: made empty when missing, never replaced (it is the home's own)."""
    path = os.path.join(home, "etc", "V3.modifiedschema")
    if os.path.exists(path):
        return
    temporary = path + ".new"
    with open(temporary, "w") as out:
        out.write("# Schema changes made through the server.\n")
    os.replace(temporary, path)


def set_aside(home):
    """Starting over: the configuration and the server's state get a timestamped name
    beside their own, so nothing of the old home is lost."""
    stamp = time.strftime("%Y%m%d-%H%M%S")
    for path in (os.path.join(home, "etc", "slapd32.conf"),
                 os.path.join(home, "var", "ldap", "slapd"),
                 os.path.join(home, "var", "quarn")):
        if not os.path.exists(path):
            continue
        kept, n = f"{path}.{stamp}", 1
        while os.path.exists(kept):
            kept, n = f"{path}.{stamp}-{n}", n + 1
        os.replace(path, kept)
        print(f"ldahome: kept {path} as {kept}", file=sys.stderr)


def lay_out_tasks(home, stage):
    """The programs of bin/ (taskrunner and the task programs) and, where a task has none
    yet, its never-run status file, readable by the owner only (a home laid out again
    keeps its tasks' results)."""
    target = os.path.join(home, "bin")
    if os.path.exists(target):
        shutil.rmtree(target)
    shutil.copytree(os.path.join(stage, "bin"), target, symlinks=False)
    etc = os.path.join(stage, "etc")
    for name in sorted(os.listdir(etc)):
        if name.endswith(".tsk"):
            path = os.path.join(home, "etc", name)
            if not os.path.exists(path):
                shutil.copyfile(os.path.join(etc, name), path)
                os.chmod(path, 0o600)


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


def web_user_can_enter(path, entry, groups):
    """Whether the web server's user may pass through the folder path."""
    st = os.stat(path)
    if st.st_uid == entry.pw_uid:
        return bool(st.st_mode & 0o100)
    if st.st_gid in groups:
        return bool(st.st_mode & 0o010)
    return bool(st.st_mode & 0o001)


def check_reachable(home):
    """As root: the web server's user must reach the home through the folders above it.
    They are not ours to open, so a home it cannot reach is refused with the reason."""
    if not as_web_user():
        return
    entry = pwd.getpwnam(WEB_USER)
    groups = set(os.getgrouplist(WEB_USER, entry.pw_gid))
    parent = os.path.dirname(os.path.abspath(home))
    while True:
        if os.path.isdir(parent) and not web_user_can_enter(parent, entry, groups):
            mode = os.stat(parent).st_mode & 0o7777
            owner = pwd.getpwuid(os.stat(parent).st_uid).pw_name
            group = grp.getgrgid(os.stat(parent).st_gid).gr_name
            raise RuntimeError(
                f"the web server's user {WEB_USER} cannot reach {home}: {parent} "
                f"(mode {mode:04o}, {owner}:{group}) is closed to it, and folders this "
                f"script did not make are left as they are. Choose a home it can reach, "
                f"such as the default {DEFAULT_HOME}.")
        if parent in ("/", ""):
            return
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
    modules = ["mpm_prefork", "authz_core", "alias", "cgi", "mime", "env", "dir", "headers"]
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
    ]
    # The web administration's aliases, directories, LDAPHOME and LDAPREGISTRY come from
    # the configuration tool's fragment, which it includes below (kept on a rewrite).
    lines += [f"SetEnv {name} {value}" for name, value in env.items()
              if name not in ("PATH", "LDAPHOME", "LDAPREGISTRY")]
    path = os.path.join(run, "conf", "httpd.conf")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.exists(path):
        lines += [line for line in open(path).read().splitlines() if line.startswith("Include ")]
    with open(path + ".new", "w") as out:
        out.write("\n".join(lines) + "\n")
    os.replace(path + ".new", path)
    return path


def start_apache(home, port):
    config = apache_config(home, port)
    hand_over(os.path.join(home, "var", "httpd"))
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
           "APACHE_RUN_DIR": os.path.join(home, "var", "httpd")}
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


def admin_ldap(home, port, tool, *arguments, text=None):
    """An OpenLDAP client tool (ldapsearch, ldapadd, ...) bound as the administrator to
    the slapd on port, the password passed in a private file of the home; answers the
    completed process (text output)."""
    fd, secret = tempfile.mkstemp(prefix=".pw-", dir=home)
    try:
        with os.fdopen(fd, "w") as out:
            out.write(ADMIN_PASSWORD)
        return subprocess.run(
            [tool, "-x", "-H", f"ldap://127.0.0.1:{port}", "-D", ADMIN_DN, "-y", secret]
            + list(arguments), input=text, env=environment(home), capture_output=True,
            text=True)
    finally:
        os.unlink(secret)


def add_base_entry(home, slapd_port):
    """The sample suffix's base entry, added as the administrator, so that a search of
    the new home's directory finds something."""
    ldif = f"dn: {SAMPLE_BASE}\nobjectClass: organization\no: example\n"
    result = admin_ldap(home, slapd_port, "ldapadd", text=ldif)
    if result.returncode not in (0, 68):  # 68: there already
        raise RuntimeError(f"cannot add {SAMPLE_BASE}: {result.stderr.strip()}")


def prepare(home, stage, installed=False, fresh=False, http_port=0):
    """Lays out the home and has the configuration tool set it up (a new home fully, an
    existing one only where it lacks its web key or web server entry); returns whether
    the home is new. The web server's configuration is written first, for the tool to
    include its entry in."""
    new = lay_out(home, stage, installed, fresh)
    record_web_server(home)
    apache_config(home, http_port)
    run_setuptool(home, new)
    make_schema_additions(home)
    return new


class SlapdDidNotStart(RuntimeError):
    """slapd did not start, while httpd did: the console's URL is still good."""

    def __init__(self, reason, url):
        super().__init__(reason)
        self.url = url


def up(home, stage, tools, installed=False, slapd_port=None, http_port=None, fresh=False):
    """Lays out the home and starts both servers; returns (URL, slapd port, http port).
    When slapd does not start, httpd still does and SlapdDidNotStart carries slapd's
    reason and the URL."""
    home = os.path.abspath(home)
    check_reachable(home)
    # Servers this home still runs go first: their ports are the home's own, kept below.
    down(home)
    # A home keeps its ports from run to run, so that the URLs printed before still work.
    kept_slapd, kept_http = kept_ports(home) if os.path.exists(
        os.path.join(home, "var", "ldap", "slapd")) else (None, None)
    slapd_port = choose_port("directory server's", slapd_port, kept_slapd)
    http_port = choose_port("web server's", http_port, kept_http)
    new = prepare(home, stage, installed, fresh, http_port)
    hand_over(home)
    url = f"http://127.0.0.1:{http_port}/ldap/cgi-bin/dirweb.exe?Action=Start"
    try:
        start_slapd(home, tools, slapd_port)
    except RuntimeError as error:
        start_apache(home, http_port)
        raise SlapdDidNotStart(str(error), url) from error
    try:
        if new:
            add_base_entry(home, slapd_port)
        start_apache(home, http_port)
    except Exception:
        stop_slapd(home)
        raise
    return url, slapd_port, http_port


def down(home):
    stop_apache(home)
    stop_slapd(home)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("command", choices=["up", "down", "check"],
                        help="check: only whether the web server's user can reach the home")
    parser.add_argument("--home", required=True)
    parser.add_argument("--stage", default=os.path.join(SOURCE, "build", "home"))
    parser.add_argument("--tools", default=os.path.join(SOURCE, "build", "tests"))
    parser.add_argument("--installed", action="store_true",
                        help="the home is an installation (cmake --install): copy nothing")
    parser.add_argument("--http-port", type=int)
    parser.add_argument("--slapd-port", type=int)
    parser.add_argument("--fresh", action="store_true",
                        help="start over with the sample configuration, an empty store "
                             "and a new web key; the old configuration, slapd's databases "
                             "and the store are kept under timestamped names")
    args = parser.parse_args()
    if args.command == "down":
        down(os.path.abspath(args.home))
        return
    if args.command == "check":
        try:
            check_reachable(os.path.abspath(args.home))
        except RuntimeError as error:
            sys.exit(f"ldahome: {error}")
        return
    try:
        url, slapd_port, http_port = up(args.home, args.stage, args.tools, args.installed,
                                        slapd_port=args.slapd_port, http_port=args.http_port,
                                        fresh=args.fresh)
    except SlapdDidNotStart as error:
        print(error.url)
        print(f"ldahome: {error}", file=sys.stderr)
        sys.exit(3)
    except RuntimeError as error:
        sys.exit(f"ldahome: {error}")
    print(url)
    print(f"ldap://127.0.0.1:{slapd_port}")


if __name__ == "__main__":
    main()
