#!/usr/bin/env python3
"""setupnative's CfgSlapd natives over srvadmin's in-process double: the branches a real
server cannot be made to take (scripted result codes), and the natives that need no
server (host name, locales, web key, text conversion).

argv: <test build directory (nativecall.jar, double/)> <setuptool.jar>
"""
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from native_calls import Natives, write_registry  # noqa: E402

TEST_DIR = sys.argv[1] if len(sys.argv) > 1 else ""
CFGTOOL_JAR = sys.argv[2] if len(sys.argv) > 2 else ""
SOURCE = os.environ.get("LDA_SOURCE_DIR", "")
SERVER_KEY = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Zorvex\\LDAP\\Server"
TCPIP_KEY = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters"
GRINNING = "\U0001F600"


class DoubleCase(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="setup-natives-")
        self.home = os.path.join(self.work, "home")
        os.makedirs(os.path.join(self.home, "etc"))
        shutil.copy(os.path.join(SOURCE, "data", "config", "slapd32.conf"),
                    os.path.join(self.home, "etc", "slapd32.conf"))
        self.registry = os.path.join(self.work, "registry")
        env = {"PATH": "/usr/bin:/bin", "LDAPHOME": self.home, "LDAPREGISTRY": self.registry,
               "LANG": "C.UTF-8"}
        self.natives = Natives([CFGTOOL_JAR, os.path.join(TEST_DIR, "nativecall.jar")],
                               os.path.join(TEST_DIR, "double"), env)

    def tearDown(self):
        shutil.rmtree(self.work)

    def write_registry(self, sections):
        write_registry(self.registry, sections)


class ExistingStore(DoubleCase):
    """ConfigureExistingQuarn: which setters run, and what a failure undoes."""

    def configure(self, scripts, user="admin", password="pw"):
        calls = [("SrvadminDouble.set", f, "%s0" % f) for f in ("db_user", "instance", "alias")]
        calls += [("SrvadminDouble.script", op, rc) for op, rc in scripts]
        calls.append(("CfgSlapd.ConfigureExistingQuarn", user, password, "inst1", "alias1"))
        calls += [("SrvadminDouble.get", f) for f in ("db_user", "instance", "alias")]
        calls += [("SrvadminDouble.calls", op) for op in
                  ("slapd_db_configure", "slapd_db_set_user", "slapd_is_quarndb_utf8",
                   "slapd_db_clean_dbsettings")]
        results = self.natives.results(*calls)
        return results[len(calls) - 8:]

    def test_paths_and_masks(self):
        cases = [
            # (intent, scripts, result, settings left (user, instance, alias), calls of
            #  configure, set_user, is_quarndb_utf8, clean)
            ("user setter fails: its code, mask 1 undoes the user only",
             [("slapd_db_set_user", 5)], 5, ("", "instance0", "alias0"), (0, 1, 0, 1)),
            ("instance setter fails: mask 3",
             [("slapd_db_set_instance", 7)], 7, ("", "", "alias0"), (0, 1, 0, 1)),
            ("alias setter fails: mask 7",
             [("slapd_db_set_alias", 9)], 9, ("", "", ""), (0, 1, 0, 1)),
            ("all set, not a UTF-8 store: nothing undone",
             [], 0, ("admin", "inst1", "alias1"), (0, 1, 1, 0)),
            ("the UTF-8 check fails: its code, mask 7",
             [("slapd_is_quarndb_utf8", 55)], 55, ("", "", ""), (0, 1, 1, 1)),
        ]
        for intent, scripts, rc, left, counts in cases:
            with self.subTest(intent):
                got = self.configure(scripts)
                self.assertEqual(got[0], rc)
                self.assertEqual(tuple(got[1:4]), left)
                self.assertEqual(tuple(got[4:8]), counts)

    def test_default_user_and_password_configure_the_default_store(self):
        for password, configured in (("tw8k615", 1), ("other", 0)):
            with self.subTest(password=password):
                got = self.configure([], user="ldapquarn", password=password)
                self.assertEqual(got[4:6], [configured, 1 - configured])
        # The default password is a setting under the server key.
        self.write_registry({SERVER_KEY: {"DefaultDbPassword": "n3w"}})
        got = self.configure([], user="ldapquarn", password="n3w")
        self.assertEqual(got[4:6], [1, 0])

    def test_utf8_store_gets_the_front_end_entry_once(self):
        conf = os.path.join(self.home, "etc", "slapd32.conf")
        for round_ in range(2):
            got = self.configure([("slapd_is_quarndb_utf8", 1)])
            self.assertEqual(got[0], 0, "round %d" % round_)
        with open(conf) as f:
            text = f.read()
        self.assertEqual(text.count("dn: cn=Front End, cn=Configuration"), 1)
        self.assertEqual(text.count("QUARNCODEPAGE=1208"), 1)

    def test_existing_entry_without_the_setting_gets_it(self):
        conf = os.path.join(self.home, "etc", "slapd32.conf")
        with open(conf, "a") as f:
            f.write("\ndn: cn=Front End, cn=Configuration\ncn: Front End\nobjectclass: top\n"
                    "objectclass: zorvex-slapdFrontEnd\nzorvex-slapdSetenv: OTHER=1\n")
        self.assertEqual(self.configure([("slapd_is_quarndb_utf8", 1)])[0], 0)
        with open(conf) as f:
            text = f.read()
        self.assertIn("QUARNCODEPAGE=1208", text)
        self.assertIn("OTHER=1", text)

    def test_no_configuration_file_is_a_failure(self):
        os.unlink(os.path.join(self.home, "etc", "slapd32.conf"))
        got = self.configure([("slapd_is_quarndb_utf8", 1)])
        self.assertNotEqual(got[0], 0)
        self.assertEqual(got[7], 1, "the settings are undone")


class NewStore(DoubleCase):
    def test_configure_quarn(self):
        cases = [
            # (intent, path, utf8, scripts, result, creates)
            ("a failed create is the result, not the entry's", self.work, 1,
             [("slapd_db_create_instance", 9)], 9, 1),
            ("not UTF-8: the create's result", self.work, 0, [], 0, 1),
            ("UTF-8: the entry is added", os.path.join(self.work, "new", "place"), 1, [], 0, 1),
            ("no room (/proc): -3 before any create", "/proc", 1, [], -3, 0),
        ]
        for intent, path, utf8, scripts, rc, creates in cases:
            with self.subTest(intent):
                calls = [("SrvadminDouble.script", op, code) for op, code in scripts]
                calls += [("CfgSlapd.ConfigureQuarn", path, utf8),
                          ("SrvadminDouble.calls", "slapd_db_create_instance")]
                got = self.natives.results(*calls)[-2:]
                self.assertEqual(got, [rc, creates])


class DeleteAndControl(DoubleCase):
    def test_delete_quarn(self):
        cases = [
            # (intent, alias, run state, scripts, result, calls of stop, clean, drop)
            ("own store, server running: stopped, settings cleaned, 16 counts as 0",
             "mystore", 2, [("slapd_db_clean_dbsettings", 16)], 0, (1, 1, 0)),
            ("own store, server stopped: not stopped again", "mystore", 0, [], 0, (0, 1, 0)),
            ("own store, cleaning fails", "mystore", 0, [("slapd_db_clean_dbsettings", 12)], 12, (0, 1, 0)),
            ("default store that does not exist: cleaned, 0",
             "ldapquarn", 0, [("slapd_db_exists", 76)], 0, (0, 1, 0)),
            ("default store: dropped, its result", "ldapquarn", 0, [("slapd_db_drop", 3)], 3, (0, 0, 1)),
        ]
        for intent, alias, run_state, scripts, rc, counts in cases:
            with self.subTest(intent):
                calls = [("SrvadminDouble.set", "alias", alias),
                         ("SrvadminDouble.set", "run_state", str(run_state))]
                calls += [("SrvadminDouble.script", op, code) for op, code in scripts]
                calls.append(("CfgSlapd.DeleteQuarn", "inst1"))
                calls += [("SrvadminDouble.calls", op) for op in
                          ("slapd_stop", "slapd_db_clean_dbsettings", "slapd_db_drop")]
                got = self.natives.results(*calls)[-4:]
                self.assertEqual(got[0], rc)
                self.assertEqual(tuple(got[1:]), counts)

    def test_start_stop_default_store(self):
        ops = ("slapd_db_start_defdb", "slapd_db_stop_defdb", "slapd_db_restart_defdb")
        for what, expected in ((1, (1, 0, 0)), (2, (0, 1, 0)), (3, (0, 0, 1)), (4, (0, 0, 0))):
            with self.subTest(what=what):
                calls = [("SrvadminDouble.script", op, 40 + i) for i, op in enumerate(ops)]
                calls.append(("CfgSlapd.StartStopDefDb", what))
                calls += [("SrvadminDouble.calls", op) for op in ops]
                got = self.natives.results(*calls)[-4:]
                self.assertEqual(tuple(got[1:]), expected)
                self.assertEqual(got[0], 40 + expected.index(1) if 1 in expected else 0)

    def test_silenced_calls_restore_the_hush(self):
        for hush in (0, 1):
            for call in (("CfgSlapd.CheckDBInstance", "i", "a"), ("CfgSlapd.ChangeLogExists",),
                         ("CfgSlapd.CheckDBConnect", "a", "i", "u")):
                with self.subTest(hush=hush, call=call[0]):
                    got = self.natives.results(("SrvadminDouble.set", "hush", str(hush)), call,
                                               ("CfgSlapd.GetLogHush",))
                    self.assertEqual(got[-1], hush)

    def test_pass_through_natives(self):
        got = self.natives.results(
            ("CfgSlapd.SetLogHush", 1), ("CfgSlapd.GetLogHush",), ("CfgSlapd.SetLogHush", 0),
            ("CfgSlapd.GetLogHush",), ("CfgSlapd.SetCgiMode", 1, "x"), ("CfgSlapd.GetCgiMode",),
            ("SrvadminDouble.set", "alias", "a0"), ("CfgSlapd.CleanDBSettings",),
            ("SrvadminDouble.get", "alias"), ("CfgSlapd.ChangeDBUserPW", "n3w"),
            ("SrvadminDouble.script", "slapd_db_reset_dbpw", 7), ("CfgSlapd.ChangeDBUserPW", "n3w"),
            ("SrvadminDouble.calls", "slapd_db_reset_dbpw"))
        self.assertEqual([got[i] for i in (0, 1, 2, 3, 4, 5, 7, 8, 9, 11, 12)],
                         [0, 1, 0, 0, 0, 1, 0, "", 0, 7, 2])

    def test_get_db_name(self):
        got = self.natives.results(("CfgSlapd.GetDBName", "inst1"), ("SrvadminDouble.set", "alias", "ldapx"),
                                   ("CfgSlapd.GetDBName", "inst1"))
        self.assertEqual((got[0], got[2]), ("", "ldapx"))

    def test_reserved_dns_end_with_an_empty_string(self):
        got = self.natives.results(("CfgSlapd.GetReservedDNs",))[0]
        self.assertGreaterEqual(len(got), 2)
        self.assertEqual(got[-1], "")
        self.assertNotIn("", got[:-1])

    def test_local_drives(self):
        got = self.natives.results(
            ("CfgSlapd.GetNTLocalDrives", 80), ("SrvadminDouble.set", "drives", "a,b"),
            ("CfgSlapd.GetNTLocalDrives", 80), ("CfgSlapd.ValidNTLocalDrive", "A", 80),
            ("CfgSlapd.ValidNTLocalDrive", "b", 80), ("CfgSlapd.ValidNTLocalDrive", "c", 80),
            ("SrvadminDouble.outstanding",))
        self.assertEqual(got[0], "")
        self.assertEqual(got[2:], ["a|b|", True, True, False, 0])


class PlainExports(DoubleCase):
    """The four C exports, as a C caller (here ctypes) uses them."""

    def test_home_and_web_parameters(self):
        import ctypes
        params = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\W3SVC\\Parameters"
        write_registry(self.registry, {
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Zorvex\\LDAP\\Server": {"LDAPHome": "/opt/from registry"},
            params: {"MaxConnections": 10}})
        os.environ.update(LDAPREGISTRY=self.registry)
        os.environ.pop("LDAPHOME", None)
        lib = ctypes.CDLL(os.path.join(os.environ["LDA_STAGE_HOME"], "lib", "libsetupnative.so"))
        libc = ctypes.CDLL(None)
        lib.GetLDAPHome.restype = ctypes.c_void_p
        lib.GetKeyWordValue.restype = ctypes.c_void_p
        lib.SetKeyWordValue.restype = ctypes.c_char_p
        lib.getShortname.restype = ctypes.c_void_p

        def take(pointer):
            if not pointer:
                return None
            text = ctypes.string_at(pointer).decode()
            libc.free(ctypes.c_void_p(pointer))
            return text

        self.assertEqual([take(lib.GetLDAPHome(1)), take(lib.GetLDAPHome(0))],
                         ["/opt/from registry"] * 2)
        self.assertEqual(take(lib.getShortname(b"/a b/c")), "/a b/c")
        self.assertEqual(take(lib.GetKeyWordValue(b"MaxConnections")), "10")
        self.assertEqual(lib.SetKeyWordValue(b"MaxConnections", b"25"), b"25")
        self.assertEqual(take(lib.GetKeyWordValue(b"MaxConnections")), "25")
        self.assertIsNone(lib.SetKeyWordValue(b"Missing", b"1"))
        self.assertIsNone(take(lib.GetKeyWordValue(b"Missing")))
        write_registry(self.registry, {})
        self.assertIsNone(take(lib.GetLDAPHome(1)), "no registry value and no LDAPHOME")


class Texts(DoubleCase):
    def test_admin_dn_round_trip_keeps_every_character(self):
        dn = "cn=J\u00e4ger " + GRINNING + ",o=x"
        got = self.natives.results(("CfgSlapd.SetAdminDNPW", dn, "p\u00e4ss" + GRINNING),
                                   ("CfgSlapd.GetAdminDN",), ("SrvadminDouble.get", "admin_dn"),
                                   ("SrvadminDouble.get", "admin_password"))
        self.assertEqual(got, [0, dn, dn, "p\u00e4ss" + GRINNING])

    def test_texts_that_cannot_pass_whole_are_refused(self):
        cases = [
            ("a NUL", "cn=a\0b", {}),
            ("an unpaired surrogate", "cn=\ud83d", {}),
            ("a character the local code set lacks", "cn=J\u00e4ger", {"LANG": "C"}),
        ]
        for intent, dn, env in cases:
            with self.subTest(intent):
                got = self.natives.results(("CfgSlapd.SetAdminDNPW", dn, "pw"),
                                           ("CfgSlapd.ValidateDN", dn),
                                           ("SrvadminDouble.get", "admin_dn"), env=env)
                self.assertEqual(got[0], 89)
                self.assertEqual(got[2], "")
                if intent != "a character the local code set lacks":
                    self.assertEqual(got[1], 89)

    def test_validate_dn(self):
        got = self.natives.results(("CfgSlapd.ValidateDN", "cn=J\u00e4ger,o=x"), ("CfgSlapd.ValidateDN", "nonsense"))
        self.assertEqual(got[0], 0)
        self.assertNotEqual(got[1], 0)


class HostAndLocale(DoubleCase):
    def test_host_fqdn(self):
        host = socket.gethostname()
        cases = [(None, host), ("example.com", host + ".example.com"),
                 ("  example.org", host + ".example.org"), ("   ", host)]
        for domain, expected in cases:
            with self.subTest(domain=domain):
                self.write_registry({TCPIP_KEY: {"Domain": domain}} if domain is not None else {})
                self.assertEqual(self.natives.results(("CfgSlapd.getHostFQDN",))[0], expected)

    def test_system_locale_and_check(self):
        cases = [  # (environment, GetSystemLocale, CheckSystemLocale)
            ({"LC_ALL": "C.UTF-8", "LANG": "C"}, "C.UTF-8", 0),
            ({"LANG": "C"}, "C", 0),
            ({"LANG": None, "LC_ALL": ""}, "", 0),
            ({"LANG": "xx_YY.NOPE"}, "xx_YY.NOPE", 89),
        ]
        for env, name, check in cases:
            with self.subTest(env=env):
                got = self.natives.results(("CfgSlapd.GetSystemLocale",), ("CfgSlapd.CheckSystemLocale",),
                                           env=env)
                self.assertEqual(got, [name, check])

    def test_user_locale(self):
        def install(*names):
            msg = os.path.join(self.home, "nls", "msg")
            shutil.rmtree(msg, ignore_errors=True)
            for name in names:
                os.makedirs(os.path.join(msg, name))
                open(os.path.join(msg, name, "ldahtml.cat"), "w").close()
            os.makedirs(os.path.join(msg, "jajp65001"))  # no catalogue: not installed

        cases = [  # (intent, installed, LANG, chosen)
            ("same language, country and code page", ("enus850", "enus1252"), "en_US.ISO-8859-1", "enus1252"),
            ("same language and code page scores 3", ("engb1252",), "en_US.CP1252", "engb1252"),
            ("UTF-8 maps to 65001", ("dede1252", "dede65001"), "de_DE.UTF-8", "dede65001"),
            ("nothing installed matches: the default", ("frfr1252",), "ja_JP.UTF-8", "enus1252"),
            ("no locale: the default", ("dede1252",), None, "enus1252"),
        ]
        for intent, installed, lang, chosen in cases:
            with self.subTest(intent):
                install(*installed)
                got = self.natives.results(("CfgSlapd.getUserLocale",), env={"LANG": lang})
                self.assertEqual(got[0], chosen)

    def test_ldap_dir(self):
        self.assertEqual(self.natives.results(("CfgSlapd.GetLDAPDir", 1), ("CfgSlapd.GetLDAPDir", 0)),
                         [self.home, self.home])
        got = self.natives.results(("CfgSlapd.GetLDAPDir", 1), env={"LDAPHOME": None})
        self.assertEqual(got, [""])


class WebKey(DoubleCase):
    KEY_LINE = re.compile(r"^( 0x[0-9a-f]{2}){8}$")

    def key_path(self):
        return os.path.join(self.home, "webk", "webk")

    def test_new_key_replaces_the_old_safely(self):
        got = self.natives.results(("CfgSlapd.CheckEncryptionKey",), ("CfgSlapd.NewEncryptionKey",),
                                   ("CfgSlapd.CheckEncryptionKey",))
        self.assertEqual(got, [1, 0, 0])
        with open(self.key_path()) as f:
            first = f.read()
        lines = first.split("\n")
        self.assertEqual(len(lines), 4)
        self.assertEqual(lines[3], "")
        for line in lines[:3]:
            self.assertRegex(line, self.KEY_LINE)
        info = os.stat(self.key_path())
        self.assertEqual(stat.S_IMODE(info.st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(self.key_path())).st_mode), 0o700)
        check = subprocess.run([os.path.join(TEST_DIR, "lda_web_key_check"), self.key_path()],
                               capture_output=True, text=True)
        self.assertEqual(check.stdout, "ok\n", "the login page's reader accepts the key")
        self.natives.results(("CfgSlapd.NewEncryptionKey",))
        with open(self.key_path()) as f:
            self.assertNotEqual(f.read(), first, "each key is new")
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.key_path()))), ["webk"])

    def test_empty_key_file_needs_a_key(self):
        os.makedirs(os.path.dirname(self.key_path()))
        open(self.key_path(), "w").close()
        self.assertEqual(self.natives.results(("CfgSlapd.CheckEncryptionKey",)), [1])

    def test_planted_link_is_replaced_not_followed(self):
        os.makedirs(os.path.dirname(self.key_path()), mode=0o700)
        victim = os.path.join(self.work, "victim")
        with open(victim, "w") as f:
            f.write("precious\n")
        os.chmod(victim, 0o644)
        os.symlink(victim, self.key_path())
        self.assertEqual(self.natives.results(("CfgSlapd.NewEncryptionKey",)), [0])
        with open(victim) as f:
            self.assertEqual(f.read(), "precious\n")
        self.assertFalse(os.path.islink(self.key_path()))

    @unittest.skipUnless(os.geteuid() == 0, "needs root to give files away")
    def test_as_root_the_key_belongs_to_the_directory_owner(self):
        directory = os.path.dirname(self.key_path())
        os.makedirs(directory, mode=0o700)
        os.chown(directory, 4321, 4322)
        self.assertEqual(self.natives.results(("CfgSlapd.NewEncryptionKey",)), [0])
        info = os.stat(self.key_path())
        self.assertEqual((info.st_uid, info.st_gid), (4321, 4322))

    def test_unwritable_place_keeps_the_old_key(self):
        directory = os.path.dirname(self.key_path())
        self.natives.results(("CfgSlapd.NewEncryptionKey",))
        with open(self.key_path()) as f:
            old = f.read()
        # A file where the directory should be: no key can be written, nothing changes.
        got = self.natives.results(("CfgSlapd.NewEncryptionKey",), env={"LDAPHOME": self.key_path()})
        self.assertEqual(got, [-1])
        with open(self.key_path()) as f:
            self.assertEqual(f.read(), old)
        self.assertEqual(os.listdir(directory), ["webk"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
