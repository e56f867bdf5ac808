#!/usr/bin/env python3
"""The configuration program's stand-in through its launchers, in a home that
scripts/ldahome.py sets up with it (no server is started): the new home's set-up, the
report file, the change log made and dropped, the web server entry withdrawn, and
command lines it refuses.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("LDA_SOURCE_DIR", "")
STAGE = os.environ.get("LDA_STAGE_HOME", "")
sys.path.insert(0, os.path.join(SOURCE, "scripts"))
import ldahome  # noqa: E402


class ConfigurationTool(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="setup-cfgtool-")
        os.chmod(self.work, 0o755)
        self.home = os.path.join(self.work, "home")
        self.assertTrue(ldahome.prepare(self.home, STAGE), "a new home")
        self.httpd_conf = os.path.join(self.home, "var", "httpd", "conf", "httpd.conf")

    def tearDown(self):
        shutil.rmtree(self.work)

    def tool(self, name, *args, stdin="", env=None):
        environment = dict(ldahome.environment(self.home), **(env or {}))
        return subprocess.run([os.path.join(self.home, "bin", name), *args], input=stdin,
                              env=environment, capture_output=True, text=True, timeout=120)

    def read(self, *parts):
        with open(os.path.join(self.home, *parts)) as f:
            return f.read()

    def test_new_home_is_set_up(self):
        conf = self.read("etc", "slapd32.conf")
        self.assertIn("QUARNCODEPAGE=1208", conf)
        self.assertIn("zorvex-slapdDbName: ldapquarn", conf)
        self.assertNotIn(ldahome.ADMIN_PASSWORD, conf.replace("Password \"secret\"", ""))
        self.assertEqual(os.stat(os.path.join(self.home, "webk", "webk")).st_mode & 0o777, 0o600)
        include = 'Include "%s/etc/httpd-ldap.conf"' % self.home
        self.assertEqual(self.read("var", "httpd", "conf", "httpd.conf").count(include), 1)
        # A rerun of the web step adds nothing twice; the key is kept.
        key = self.read("webk", "webk")
        result = self.tool("setuptool", "-k", "-W", "-@")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("Web key kept.", result.stdout)
        self.assertEqual(self.read("var", "httpd", "conf", "httpd.conf").count(include), 1)
        self.assertEqual(self.read("webk", "webk"), key)

    def test_change_log_with_a_report_file(self):
        report = os.path.join(self.work, "task.out")
        result = self.tool("setuptool", "-g", "-@", "-m", "300", "-t", report)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(report) as f:
            self.assertEqual(f.read(), "Change log created (at most 300 entries).\nDone.\n")
        self.assertIn("zorvex-slapdChangeLogMaxEntries: 300", self.read("etc", "slapd32.conf"))
        result = self.tool("unsetuptool", "-g", "-@", "-t", report)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(report) as f:
            self.assertEqual(f.read(), "Change log dropped.\nDone.\n")

    def test_existing_database_password_from_the_task_secret(self):
        result = self.tool("setuptool", "-a", "ldapquarn", "-w", "", "-i", "ldapquarn", "-d", "ldapquarn",
                           "-@", env={"LDA_TASK_SECRET": "tw8k615"})
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("Database ldapquarn configured.", result.stdout)

    def test_unsetuptool_withdraws_the_web_server_entry(self):
        result = self.tool("unsetuptool", "-W", "-@")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotIn("Include", self.read("var", "httpd", "conf", "httpd.conf"))
        self.assertFalse(os.path.exists(os.path.join(self.home, "etc", "httpd-ldap.conf")))
        self.assertNotIn("Virtual Roots]\n/ldap", self.read("etc", "registry"))

    def test_refused_command_lines(self):
        cases = [  # (intent, arguments, stdin, exit code, text in the output)
            ("unknown option", ["-Z"], "", 2, 'unknown option "-Z"'),
            ("option without its value", ["-l"], "", 2, "option -l needs a value"),
            ("a maximum that is no number", ["-g", "-m", "many"], "", 2, 'option -m needs a number, not "many"'),
            ("part of an existing database", ["-a", "u", "-w", "p"], "", 2, "needs all of -a, -w, -i and -d"),
            ("no password on standard input", ["-A", "cn=root"], "", 1, "No administrator password"),
            ("an administrator DN that is no DN", ["-A", "not a dn"], "pw\n", 1, '"not a dn" is not valid'),
            ("a maximum without the change log", ["-m", "5"], "", 2, "-m goes with -g"),
            ("help", ["--help"], "", 0, "usage: setuptool"),
        ]
        for intent, args, stdin, code, text in cases:
            with self.subTest(intent):
                result = self.tool("setuptool", *args, stdin=stdin)
                self.assertEqual(result.returncode, code, result.stdout + result.stderr)
                self.assertIn(text, result.stdout + result.stderr)

    def test_read_only_home_names_the_file_and_the_reason(self):
        # The home mounted read-only in a mount namespace of the tool's own.
        command = "mount --bind -o ro '%s' '%s' || exit 97; exec '%s' -A cn=root" % (
            self.home, self.home, os.path.join(self.home, "bin", "setuptool"))
        try:
            result = subprocess.run(["unshare", "-m", "sh", "-c", command], input="new-secret\n",
                                    env=ldahome.environment(self.home), capture_output=True,
                                    text=True, timeout=120)
        except OSError:
            self.skipTest("no unshare here")
        if result.returncode == 97 or "unshare:" in result.stderr:
            self.skipTest("no mount namespace here: " + result.stderr)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("setting the administrator DN and password: changing the configuration file "
                      "failed: Insufficient access (errno 30: Read-only file system; Config file: %s)"
                      % os.path.join(self.home, "etc", "slapd32.conf"), result.stderr)
        self.assertNotIn("new-secret", result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
