#!/usr/bin/env python3
"""setupnative's CfgSlapd natives over the real srvadmin in a temporary home: the
administrator set through the natives is what a restarted slapd binds (and no clear
password reaches the disk), the store and its change log are made and dropped, and the
backups are written. slapd runs on a free loopback port and is stopped by its pid.

argv: <test build directory (nativecall.jar)> <setuptool.jar> <tools directory>
"""
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.join(os.environ.get("LDA_SOURCE_DIR", ""), "scripts"))
import ldahome  # noqa: E402
from native_calls import Natives  # noqa: E402
from store_lock import hold_store_lock  # noqa: E402

TEST_DIR, CFGTOOL_JAR, TOOLS = (sys.argv[1:4] + ["", "", ""])[:3]
STAGE = os.environ.get("LDA_STAGE_HOME", "")
SOURCE = os.environ.get("LDA_SOURCE_DIR", "")
GRINNING = "\U0001F600"


def bind(port, dn, password):
    """ldapwhoami's exit code: the LDAP result of a simple bind (49: wrong credentials)."""
    return subprocess.run(["ldapwhoami", "-x", "-H", "ldap://127.0.0.1:%d" % port, "-D", dn,
                           "-w", password], capture_output=True, timeout=30).returncode


class RealHome(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        ldahome.stop_on_signals()
        cls.work = tempfile.mkdtemp(prefix="setup-home-")
        cls.home = os.path.join(cls.work, "home")
        os.makedirs(os.path.join(cls.home, "etc"))
        shutil.copy(os.path.join(SOURCE, "data", "config", "slapd32.conf"),
                    os.path.join(cls.home, "etc", "slapd32.conf"))
        cls.env = dict(ldahome.environment(cls.home), LANG="C.UTF-8")
        cls.natives = Natives([CFGTOOL_JAR, os.path.join(TEST_DIR, "nativecall.jar")],
                              os.path.join(STAGE, "lib"), cls.env)
        cls.port = ldahome.free_port()
        cls.start()

    @classmethod
    def start(cls):
        ldahome.start_slapd(cls.home, TOOLS, cls.port, web_user=False)

    @classmethod
    def stop(cls):
        ldahome.stop_slapd(cls.home)

    @classmethod
    def tearDownClass(cls):
        cls.stop()
        shutil.rmtree(cls.work)

    def conf_text(self):
        with open(os.path.join(self.home, "etc", "slapd32.conf"), "rb") as f:
            return f.read()

    def test_1_administrator_through_the_natives(self):
        self.assertEqual(bind(self.port, "cn=root", "secret"), 0)
        dn = "cn=J\u00e4ger " + GRINNING + ", o=admins"  # the form the file keeps
        password = "N3w-pass\u00e4" + GRINNING
        got = self.natives.results(("CfgSlapd.SetAdminDNPW", dn, password), ("CfgSlapd.GetAdminDN",))
        self.assertEqual(got, [0, dn])
        self.assertNotIn(password.encode(), self.conf_text(), "no clear password on disk")
        self.stop()
        self.start()
        self.assertEqual(bind(self.port, dn, password), 0)
        self.assertEqual(bind(self.port, "cn=root", "secret"), 49)
        self.assertEqual(bind(self.port, dn, "secret"), 49)

    def test_2_new_store_with_its_front_end_entry(self):
        got = self.natives.results(("CfgSlapd.ConfigureQuarn", "/proc", 1),
                                   ("CfgSlapd.ConfigureQuarn", self.work, 1),
                                   ("CfgSlapd.CheckDBConnect", "ldapquarn", "ldapquarn", "ldapquarn"))
        self.assertEqual(got[:2], [-3, 0])
        self.assertTrue(os.path.exists(got[2]), got[2])
        text = self.conf_text()
        self.assertEqual(text.count(b"dn: cn=Front End, cn=Configuration"), 1)
        self.assertIn(b"QUARNCODEPAGE=1208", text)

    def test_3_change_log_made_found_and_dropped(self):
        got = self.natives.results(("CfgSlapd.ChangeLogExists",), ("CfgSlapd.ConfigureChangeLog", 500),
                                   ("CfgSlapd.ChangeLogExists",), ("CfgSlapd.DropChangeLog",),
                                   ("CfgSlapd.ChangeLogExists",))
        self.assertEqual(got, [False, 0, True, 0, False])

    def test_4_a_held_change_log_is_not_dropped_and_the_holder_is_named(self):
        got = self.natives.results(("CfgSlapd.ConfigureChangeLog", 500),
                                   ("CfgSlapd.CheckDBConnect", "ldapquarn", "ldapquarn", "ldapquarn"))
        self.assertEqual(got[0], 0)
        # As a restore holds it: exclusively, its slot naming it.
        lock = hold_store_lock(os.path.join(os.path.dirname(got[1]), "ldapclog.db"), True,
                               "restoretask")
        try:
            got = self.natives.results(("CfgSlapd.DropChangeLog",), ("CfgSlapd.LastFailure",),
                                       ("CfgSlapd.ChangeLogExists",))
        finally:
            os.close(lock)
        self.assertNotEqual(got[0], 0)
        self.assertIn("in use by process %d (restoretask)" % os.getpid(), got[1])
        self.assertTrue(got[2], "the change log is still there")
        got = self.natives.results(("CfgSlapd.DropChangeLog",), ("CfgSlapd.LastFailure",))
        self.assertEqual(got, [0, ""])

    def test_0_backups(self):
        ldahome.add_base_entry(self.home, self.port)  # as the sample's administrator
        got = self.natives.results(("CfgSlapd.ConfigureQuarn", self.work, 1),
                                   ("CfgSlapd.CheckDBConnect", "ldapquarn", "ldapquarn", "ldapquarn"))
        database = got[1]
        with sqlite3.connect(database) as db:
            db.execute("CREATE TABLE kept (v TEXT)")
            db.execute("INSERT INTO kept VALUES ('before the backup')")
        images = os.path.join(self.work, "images")
        os.mkdir(images)
        log = os.path.join(self.work, "backup.log")
        ldif = os.path.join(self.work, "export.ldif")
        got = self.natives.results(("CfgSlapd.BackupQuarn", "ldapquarn", images, log),
                                   ("CfgSlapd.Backup2LDIF", "rdbm", ldif))
        self.assertEqual(got, [0, 0])
        with open(log) as f:
            line = f.read()
        self.assertIn("written to " + images, line)
        stamp = line.split()[1]
        with sqlite3.connect(database) as db:
            db.execute("DELETE FROM kept")
        restore = subprocess.run([os.path.join(TEST_DIR, "lda_quarn_restore"), "ldapquarn", "ldapquarn",
                                  images, stamp], env=self.env, capture_output=True, text=True)
        self.assertEqual(restore.returncode, 0, restore.stdout + restore.stderr)
        with sqlite3.connect(database) as db:
            self.assertEqual(db.execute("SELECT v FROM kept").fetchall(), [("before the backup",)],
                             "the image restores")
        with open(ldif) as f:
            self.assertIn("dn: o=example", f.read())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
