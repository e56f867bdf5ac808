"""What the massload drivers share: a temporary installation home with a store database, a
flat configuration and the schema files; massload run as a process in it; the store read
back table by table with sqlite3; the home's managed slapd."""
import glob
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

STAGE, SCHEMA = sys.argv[1], sys.argv[2]
BIN = os.path.join(STAGE, "bin")
MASSLOAD = os.path.join(BIN, "massload")
DATABASE = "ldapdb"
INSTANCE = "MLOAD"
PASSWORD = "s3cret-db"
ADMIN_DN, ADMIN_PW = "cn=root", "secret"  # the sample configuration's administrator

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: " + what, flush=True)


def finish():
    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)
    print("all checks passed")


def people_ldif(count, ous=3, extra=""):
    """A suffix, ous and persons with a few values each; extra goes into every person."""
    parts = ["dn: o=example\nobjectclass: organization\no: example\n"]
    for u in range(ous):
        parts.append("dn: ou=unit%d,o=example\nobjectclass: organizationalUnit\nou: unit%d\n"
                     % (u, u))
    for i in range(count):
        parts.append("dn: uid=user%d,ou=unit%d,o=example\nobjectclass: inetOrgPerson\n"
                     "uid: user%d\ncn: User %d\nsn: Number%d\nmail: user%d@example.com\n%s"
                     % (i, i % ous, i, i, i, i, extra))
    return "\n".join(parts)


class Home:
    """A temporary installation home with the store database and its configuration."""

    def __init__(self, name, suffixes=("o=example",),
                 schema_files=("V3.system.at", "V3.system.oc")):
        self.top = tempfile.mkdtemp(prefix="lda-massload-%s-" % name)
        self.home = os.path.join(self.top, "home")
        etc = os.path.join(self.home, "etc")
        os.makedirs(etc)
        for part in ("bin", "nls"):
            os.symlink(os.path.join(STAGE, part), os.path.join(self.home, part))
        for schema in glob.glob(os.path.join(SCHEMA, "*")):
            if os.path.isfile(schema) and not schema.endswith("CMakeLists.txt"):
                shutil.copy(schema, etc)
        self.tmp_dir = os.path.join(self.top, "ldapimport")
        self.env = dict(os.environ, LDAPHOME=self.home, QUARNINSTANCE=INSTANCE, Confkit="off",
                        QUARNPATH=BIN, QUARNCLP="1", LDAPIMPORT=self.tmp_dir)
        for key in ("QUARN_FAULTS", "ACTION", "ACLCHECK", "SCHEMACHECK", "REMOVETMP",
                    "STRING_DELIMITER"):
            self.env.pop(key, None)
        proc = subprocess.run([os.path.join(BIN, "quarn"), "create", "database", DATABASE],
                              env=self.env, capture_output=True, text=True)
        assert proc.returncode == 0, proc.stdout + proc.stderr
        self.db_file = os.path.join(self.home, "var", "quarn", INSTANCE, DATABASE + ".db")
        self.config = os.path.join(etc, "slapd.conf")
        self.status_file = os.path.join(etc, "massload_status")
        with open(self.config, "w") as f:
            f.write("adminDN cn=root\nadminPW rootpw\n" +
                    "".join("includeSchema /etc/%s\n" % name for name in schema_files) +
                    "database rdbm\n" + "".join('suffix "%s"\n' % s for s in suffixes) +
                    "databasename %s\ndbuserid ldapdb2\ndbuserpw %s\ndbinstance %s\n"
                    % (DATABASE, PASSWORD, INSTANCE))
        self.input = os.path.join(self.top, "input.ldif")

    def close(self):
        shutil.rmtree(self.top, ignore_errors=True)

    def write_input(self, text):
        with open(self.input, "w") as f:
            f.write(text)

    def massload(self, *args, env=None, input_file=None):
        words = [MASSLOAD, "-i", input_file or self.input] + list(args)
        run_env = dict(self.env, **(env or {}))
        for key, value in list(run_env.items()):
            if value is None:
                del run_env[key]
        return subprocess.run(words, env=run_env, capture_output=True, text=True,
                              cwd=self.top, timeout=300)

    def massload_killed_at(self, wait_for):
        """massload killed (with its script and the load program) as soon as wait_for
        appears in the temporary directory: its exit code (0: it ended before that)."""
        child = subprocess.Popen([MASSLOAD, "-i", self.input], env=self.env, cwd=self.top,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 start_new_session=True)
        target = os.path.join(self.tmp_dir, wait_for)
        deadline = time.time() + 120
        while not os.path.exists(target) and child.poll() is None and time.time() < deadline:
            time.sleep(0.002)
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
        return child.wait()

    def query(self, sql):
        con = sqlite3.connect(self.db_file)
        try:
            return con.execute(sql).fetchall()
        finally:
            con.close()

    def dump(self):
        """Every table but the load program's bookkeeping: name -> sorted rows, the time
        stamps of the entry rows left out."""
        con = sqlite3.connect(self.db_file)
        try:
            tables = [r[0] for r in con.execute(
                "SELECT name FROM sqlite_schema WHERE type='table' AND name NOT LIKE 'QUARN%'")]
            out = {}
            for table in sorted(tables):
                cols = [r[1] for r in con.execute("PRAGMA table_info('%s')" % table)]
                keep = [c for c in cols if c.upper() not in ("CREATE_TIMESTAMP",
                                                              "MODIFY_TIMESTAMP")]
                rows = con.execute("SELECT %s FROM \"%s\"" % (
                    ",".join('"%s"' % c for c in keep), table)).fetchall()
                out[table] = sorted(rows, key=repr)
            return out
        finally:
            con.close()

    def count(self, table):
        return self.query("SELECT COUNT(*) FROM %s" % table)[0][0]

    def db_bytes(self):
        with open(self.db_file, "rb") as f:
            return f.read()

    def settled_bytes(self):
        """The database file once what an earlier run left in the write-ahead log is in it:
        a run that ends without closing the store (parse only, a failed load) leaves the
        checkpoint to the next connection."""
        con = sqlite3.connect(self.db_file)
        try:
            con.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchall()
        finally:
            con.close()
        return self.db_bytes()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ManagedServer:
    """The home's managed slapd through the sample configuration (its store the home's, its
    suffixes o=example and those given) and the control program, on a free loopback port."""

    def __init__(self, home, control, sample, suffixes=()):
        self.home = home
        self.control = control
        self.port = free_port()
        self.env = dict(home.env, LDA_SLAPD_HOST="127.0.0.1")
        self.env.pop("Confkit", None)
        self.state = os.path.join(home.home, "var", "ldap", "slapd")
        self.error_log = os.path.join(home.home, "var", "ldap", "slapd.errors")
        with open(sample) as f:
            text = f.read()
        text = (text.replace("zorvex-slapdDbInstance: ldapquarn", "zorvex-slapdDbInstance: " + INSTANCE)
                .replace("zorvex-slapdDbName: ldapquarn", "zorvex-slapdDbName: " + DATABASE)
                .replace("zorvex-slapdDbUserID: ldapquarn", "zorvex-slapdDbUserID: ldapdb2")
                .replace("zorvex-slapdSuffix: o=example\n", "zorvex-slapdSuffix: o=example\n" +
                         "".join("zorvex-slapdSuffix: %s\n" % s for s in suffixes)))
        self.config = os.path.join(home.home, "etc", "slapd32.conf")
        with open(self.config, "w") as f:
            f.write(text)
        os.chmod(self.config, 0o600)

    def start(self):
        return subprocess.run([self.control, "start", str(self.port)], env=self.env,
                              capture_output=True, text=True, timeout=120)

    def stop(self):
        proc = subprocess.run([self.control, "stop"], env=self.env, capture_output=True,
                              text=True, timeout=60)
        check(proc.returncode == 0, "stop: " + proc.stderr)

    def ldap(self, tool, *args, input_text=None):
        return subprocess.run([tool, "-x", "-H", "ldap://127.0.0.1:%d" % self.port,
                               "-D", ADMIN_DN, "-w", ADMIN_PW] + list(args),
                              input=input_text, capture_output=True, text=True, timeout=120)

    def search(self, base="o=example", scope="sub", *attributes):
        """dn (lower case) -> {attribute (lower case): [values]} of the entries found."""
        proc = self.ldap("ldapsearch", "-LLL", "-o", "ldif-wrap=no", "-s", scope, "-b", base,
                         "(objectClass=*)", *attributes)
        check(proc.returncode == 0, "ldapsearch: " + proc.stderr)
        entries = {}
        for block in proc.stdout.split("\n\n"):
            lines = [l for l in block.split("\n") if l]
            if not lines or not lines[0].startswith("dn: "):
                continue
            values = {}
            for line in lines[1:]:
                name, _, value = line.partition(": ")
                values.setdefault(name.lower(), []).append(value)
            entries[lines[0][4:].lower()] = values
        return entries

    def log_text(self):
        try:
            with open(self.error_log) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def database_dir(self):
        db = os.path.join(self.state, "db")
        for name in os.listdir(db):
            path = os.path.join(db, name)
            if os.path.exists(os.path.join(path, "data.mdb")) and "localhost" not in name:
                return path
        return None
