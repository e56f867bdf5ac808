#!/usr/bin/env python3
"""setupnative's CfgMSIIS and CfgNTSys natives on a registry of the test's own: the web
administration's virtual roots and their httpd fragment (checked by httpd itself), the
group step on the network-account stand-in, the web server parameters, the web servers'
configuration files, registry strings and the browser command.

argv: <test build directory (nativecall.jar)> <setuptool.jar>
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from native_calls import Natives, write_registry  # noqa: E402

TEST_DIR, CFGTOOL_JAR = (sys.argv[1:3] + ["", ""])[:2]
STAGE = os.environ.get("LDA_STAGE_HOME", "")
M = "HKEY_LOCAL_MACHINE\\"
ROOTS = M + "SYSTEM\\CurrentControlSet\\Services\\W3SVC\\Parameters\\Virtual Roots"
PARAMS = M + "SYSTEM\\CurrentControlSet\\Services\\W3SVC\\Parameters"
SERVICE_TYPES = M + "SYSTEM\\CurrentControlSet\\Control\\ServiceProvider\\ServiceTypes\\W3SVC"
NETAPI = M + "SYSTEM\\NetApi"


class WebCase(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="setup web-")  # a blank in every path
        self.home = os.path.join(self.work, "ldap home")
        os.makedirs(os.path.join(self.home, "etc"))
        self.registry = os.path.join(self.work, "registry")
        self.natives = Natives([CFGTOOL_JAR, os.path.join(TEST_DIR, "nativecall.jar")],
                               os.path.join(STAGE, "lib"),
                               {"PATH": "/usr/bin:/bin", "LDAPHOME": self.home,
                                "LDAPREGISTRY": self.registry, "LANG": "C.UTF-8"})

    def tearDown(self):
        shutil.rmtree(self.work)

    def write_registry(self, sections):
        write_registry(self.registry, sections)

    def registry_text(self):
        with open(self.registry) as f:
            return f.read()


class VirtualRoots(WebCase):
    def with_account(self, **server):
        self.write_registry({NETAPI + "\\Server": dict({"Name": "WEB1"}, **server),
                             NETAPI + "\\Users": {"IUSR_WEB1": "www-data"}})

    def test_configure_check_print_unconfigure(self):
        self.with_account()
        got, done = self.natives.run(("CfgMSIIS.CheckLDAPConfiguration",), ("CfgMSIIS.ConfigureLDAP",),
                                     ("CfgMSIIS.CheckLDAPConfiguration",), ("CfgMSIIS.PrintLDAPConfiguration",),
                                     ("CfgMSIIS.ConfigureLDAP",))
        self.assertEqual(got, [-1, 0, 2, 0, 0])
        self.assertIn("/ldap : %s/web,,1\n/ldap/cgi-bin : %s/web/cgi-bin,,4\n" % (self.home, self.home),
                      done.stdout)
        text = self.registry_text()
        self.assertIn("IUSR_WEB1=dword:1", text, "the account joined the group")
        fragment = os.path.join(self.home, "etc", "httpd-ldap.conf")
        with open(fragment) as f:
            conf = f.read()
        self.assertIn('ScriptAlias "/ldap/cgi-bin/" "%s/web/cgi-bin/"' % self.home, conf)
        self.assertIn('SetEnv LDAPREGISTRY "%s"' % self.registry, conf)
        self.check_with_httpd(fragment)
        got = self.natives.results(("CfgMSIIS.UnconfigureLDAP",), ("CfgMSIIS.CheckLDAPConfiguration",),
                                   ("CfgMSIIS.UnconfigureLDAP",))
        self.assertEqual(got, [0, 0, 2])
        self.assertFalse(os.path.exists(fragment))

    def check_with_httpd(self, fragment):
        modules = "/usr/lib/apache2/modules"
        conf = os.path.join(self.work, "httpd.conf")
        with open(conf, "w") as f:
            for m in ("mpm_prefork", "authz_core", "alias", "cgi", "env", "headers"):
                f.write("LoadModule %s_module %s/mod_%s.so\n" % (m, modules, m))
            f.write('ServerRoot "%s"\nServerName 127.0.0.1\nListen 127.0.0.1:1\nErrorLog /dev/null\n'
                    'Include "%s"\n'
                    % (self.work, fragment))
        os.makedirs(os.path.join(self.home, "web", "cgi-bin"), exist_ok=True)
        result = subprocess.run(["/usr/sbin/apache2", "-t", "-f", conf], capture_output=True, text=True,
                                env={"PATH": "/usr/sbin:/usr/bin:/bin", "APACHE_RUN_DIR": self.work})
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_group_step(self):
        cases = [
            # (intent, registry, result, member recorded)
            ("no account: 2221", {NETAPI + "\\Server": {"Name": "WEB1"}}, 2221, None),
            ("already a member: 0", {NETAPI + "\\Server": {"Name": "WEB1"},
                                     NETAPI + "\\Users": {"IUSR_WEB1": "www-data"},
                                     NETAPI + "\\Groups\\Administrators": {"IUSR_WEB1": 1}}, 0, "IUSR_WEB1"),
            ("backup controller: the primary's account", {
                NETAPI + "\\Server": {"Name": "BDC1", "Type": 0x10 | 0x1, "PDC": "\\\\PDC1"},
                NETAPI + "\\Users": {"IUSR_PDC1": "www-data"}}, 0, "IUSR_PDC1"),
            ("not a backup controller: no fallback", {
                NETAPI + "\\Server": {"Name": "SRV1", "Type": 1, "PDC": "\\\\PDC1"},
                NETAPI + "\\Users": {"IUSR_PDC1": "www-data"}}, 2221, None),
            ("the group's own name", {NETAPI: {"AdministratorsGroup": "Administratoren"},
                                      NETAPI + "\\Server": {"Name": "WEB1"},
                                      NETAPI + "\\Users": {"IUSR_WEB1": "www-data"}}, 0, "IUSR_WEB1"),
        ]
        for intent, sections, rc, member in cases:
            with self.subTest(intent):
                self.write_registry(sections)
                got = self.natives.results(("CfgMSIIS.ConfigureLDAP",), ("CfgMSIIS.CheckLDAPConfiguration",))
                self.assertEqual(got, [rc, 2])
                if member:
                    group = "Administratoren" if "own name" in intent else "Administrators"
                    self.assertIn("[%s\\Groups\\%s]\n%s=dword:1" % (NETAPI, group, member), self.registry_text())

    def test_home_that_cannot_stand_in_the_fragment(self):
        self.with_account()
        got = self.natives.results(("CfgMSIIS.ConfigureLDAP",), env={"LDAPHOME": self.work + '/a"b'})
        self.assertEqual(got, [-1])


class Parameters(WebCase):
    def test_keyword_values(self):
        self.write_registry({PARAMS: {"MaxConnections": 100, "LogFileDirectory": "/var/log"},
                             SERVICE_TYPES: {"InstallPath": "/srv/www", "LogFileDirectory": "/elsewhere"}})
        cases = [
            # (intent, name, new value, set result, value after)
            ("a string", "LogFileDirectory", "/var/log/new", 1, "/var/log/new"),
            ("a number takes decimal text", "MaxConnections", "250", 1, "250"),
            ("a number given no number: 0", "MaxConnections", "lots", 1, "0"),
            ("found under the service-type key", "InstallPath", "/srv/other", 1, "/srv/other"),
            ("missing: not created", "NoSuchValue", "x", 0, ""),
        ]
        for intent, name, value, rc, after in cases:
            with self.subTest(intent):
                got = self.natives.results(("CfgMSIIS.setKeywordValue", name, value),
                                           ("CfgMSIIS.getKeywordValue", name))
                self.assertEqual(got, [rc, after])
        self.assertIn("LogFileDirectory=/elsewhere", self.registry_text(), "the second key's copy stays")


class WebConfigFiles(WebCase):
    def test_every_kind(self):
        files = os.path.join(self.work, "files")
        os.makedirs(files)
        enterprise = os.path.join(files, "ent")
        os.makedirs(enterprise)
        open(os.path.join(enterprise, "obj.conf"), "w").close()
        self.write_registry({
            M + "SOFTWARE\\Netscape\\FastTrack\\2.0\\httpd-old": {"ConfigurationPath": "/wrong"},
            M + "SOFTWARE\\Netscape\\FastTrack\\3.01\\admin": {"ConfigurationPath": "/wrong"},
            M + "SOFTWARE\\Netscape\\FastTrack\\3.01\\httpd-web1": {"ConfigurationPath": files + "/ft"},
            M + "SOFTWARE\\Netscape\\Enterprise\\3.6\\https-web1": {"ConfigurationPath": enterprise},
            M + "SOFTWARE\\Tremola\\Pellion Go Webserver\\4.6": {"ETCpath": files + "/go/"},
            M + "SOFTWARE\\Tremola\\Pellion\\5.0": {"DataPath": files + "/pellion"},
            M + "SOFTWARE\\Zorvex\\HTTP Server\\1.3": {"ServerRoot": files + "/zhttp"},
            M + "SOFTWARE\\Apache Group\\Apache\\2.4": {"ServerRoot": files + "/apache"},
        })
        cases = [
            (0, files + "/ft/obj.conf"),
            (1, enterprise + "/obj.conf"),  # FastTrack's file does not exist
            (2, enterprise + "/obj.conf"),
            (3, files + "/go/httpd.cnf"),  # no second "/"
            (4, files + "/pellion/httpd.cnf"),
            (5, ""),
            (8, files + "/zhttp/conf/httpd.conf"),
            (9, files + "/apache/conf/httpd.conf"),
        ]
        got = self.natives.results(*[("CfgNTSys.GetWebCfgFile", kind, "") for kind, _ in cases])
        self.assertEqual(got, [path for _, path in cases])
        os.makedirs(files + "/ft")
        open(files + "/ft/obj.conf", "w").close()
        self.assertEqual(self.natives.results(("CfgNTSys.GetWebCfgFile", 1, "")), [files + "/ft/obj.conf"])

    def test_versions_that_do_not_match(self):
        self.write_registry({M + "SOFTWARE\\Netscape\\Enterprise\\3.0\\https-web1": {"ConfigurationPath": "/x"},
                             M + "SOFTWARE\\Apache Group\\Apache\\1.2": {"ServerRoot": "/y"},
                             M + "SOFTWARE\\Tremola\\Pellion\\4.9": {"DataPath": "/z"}})
        got = self.natives.results(*[("CfgNTSys.GetWebCfgFile", kind, "") for kind in (1, 2, 9, 4)])
        self.assertEqual(got, ["", "", "", ""])


class RegistryAndBrowser(WebCase):
    def test_registry_strings(self):
        self.write_registry({M + "SOFTWARE\\Test": {"Text": "value \u00e4", "Number": 12}})
        got = self.natives.results(("CfgNTSys.GetRegistryString", "SOFTWARE\\Test", "Text"),
                                   ("CfgNTSys.GetRegistryString", "SOFTWARE\\Test", "Number"),
                                   ("CfgNTSys.GetRegistryString", "SOFTWARE\\Test", "Missing"),
                                   ("CfgNTSys.GetRegistryString", "SOFTWARE\\Nothing", "Text"))
        self.assertEqual(got, ["value \u00e4", "", "", ""])

    def test_browser_command(self):
        cases = [
            ("no class for .html: null", {}, None),
            ("a class without a command: empty", {M + "SOFTWARE\\Classes\\.html": {"@": "htmlfile"}}, ""),
            ("the class's open command", {M + "SOFTWARE\\Classes\\.html": {"@": "htmlfile"},
                                          M + "SOFTWARE\\Classes\\htmlfile\\shell\\open\\command":
                                          {"@": "/usr/bin/chromium %1"}}, "/usr/bin/chromium %1"),
        ]
        for intent, sections, command in cases:
            with self.subTest(intent):
                self.write_registry(sections)
                self.assertEqual(self.natives.results(("CfgNTSys.GetBrowserCmd",)), [command])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
