#!/usr/bin/env python3
"""setuptool, unsetuptool and setupxtool run as processes in a temporary home whose
setuptool.jar is a jar that prints what it was started with (its arguments as UTF-16 code
units, working directory, class path, LOCPATH, locale) and exits as told.

argv: <echo.jar> <JDK directory>
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

STAGE = os.environ.get("LDA_STAGE_HOME", "")
ECHO_JAR = sys.argv[1] if len(sys.argv) > 1 else ""
JDK = sys.argv[2] if len(sys.argv) > 2 else ""
MESSAGE_1 = "Unable to load and initialize the Java runtime.\nJDK version 1.1.1 is required."


def units(text):
    """The UTF-16 code units of text as the echo jar prints them."""
    data = text.encode("utf-16-be")
    return " ".join(data[i:i + 2].hex() for i in range(0, len(data), 2))


def parse(stdout):
    lines = {}
    for line in stdout.splitlines():
        name, _, value = line.partition("=")
        lines.setdefault(name, value)
    return lines


class Launchers(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="setup-launch-")
        self.home = os.path.join(self.work, "home")
        for sub in ("bin", "config"):
            os.makedirs(os.path.join(self.home, sub))
        shutil.copy(ECHO_JAR, os.path.join(self.home, "config", "setuptool.jar"))
        os.symlink(JDK, os.path.join(self.home, "jre"))
        os.symlink(os.path.join(STAGE, "bin", "msgtool"), os.path.join(self.home, "bin", "msgtool"))
        self.registry = os.path.join(self.work, "registry")
        self.env = {"PATH": "/usr/bin:/bin", "LDAPHOME": self.home, "LDAPREGISTRY": self.registry,
                    "LANG": "C.UTF-8"}

    def tearDown(self):
        shutil.rmtree(self.work)

    def run_tool(self, tool, args=(), env=None, cwd=None):
        environment = dict(self.env, **(env or {}))
        environment = {k: v for k, v in environment.items() if v is not None}
        return subprocess.run([os.path.join(STAGE, "bin", tool), *args], env=environment,
                              cwd=cwd or self.work, capture_output=True, text=True, timeout=60)

    def test_modes_choose_class_and_directory(self):
        cases = [  # (tool, main class, working directory)
            ("setuptool", "setuptool", self.work),
            ("unsetuptool", "setuptool", self.work),
            ("setupxtool", "setupjtool", os.path.join(self.home, "config")),
        ]
        for tool, main_class, directory in cases:
            with self.subTest(tool=tool):
                result = self.run_tool(tool, ["-x"])
                self.assertEqual(result.returncode, 0, result.stderr)
                seen = parse(result.stdout)
                self.assertEqual(seen["class"], main_class)
                self.assertEqual(seen["program"], tool)  # how the shared class tells the modes apart
                self.assertEqual(seen["dir"], directory)
                self.assertEqual(seen["classpath"], "%s/config/setuptool.jar:%s/config/stepguide.jar"
                                 % (self.home, self.home))
                self.assertEqual(seen["librarypath"], self.home + "/lib")

    def test_arguments_arrive_intact(self):
        args = ["-l", "/data with spaces/db", "cn=M\u00fcller \U0001F600", "", "%s %d", "-@"]
        result = self.run_tool("setuptool", args)
        self.assertEqual(result.returncode, 0, result.stderr)
        seen = parse(result.stdout)
        self.assertEqual(seen["argc"], str(len(args)))
        for i, arg in enumerate(args):
            self.assertEqual(seen["arg%d" % i], units(arg), arg)

    def test_argument_not_utf8_is_refused(self):
        tool = os.path.join(STAGE, "bin", "setuptool")
        result = subprocess.run([tool, b"caf\xe9"], env=self.env, capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 4)
        self.assertIn(b"Argument 1 is not valid UTF-8", result.stderr)
        self.assertNotIn(b"class=", result.stdout)

    def test_locpath(self):
        # No locale directory in the home and none set: the program sees none.
        self.assertEqual(parse(self.run_tool("setuptool").stdout)["LOCPATH"], "null")
        # An existing LOCPATH stays in force.
        seen = parse(self.run_tool("setuptool", env={"LOCPATH": "/elsewhere"}).stdout)
        self.assertEqual(seen["LOCPATH"], "/elsewhere")
        # A home with its own locales sets it.
        os.mkdir(os.path.join(self.home, "bin", "locale"))
        seen = parse(self.run_tool("setuptool").stdout)
        self.assertEqual(seen["LOCPATH"], self.home + "/bin/locale")

    def test_locale_reaches_java(self):
        locales = os.path.join(self.work, "locales")
        os.mkdir(locales)
        subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", os.path.join(locales, "de_DE.UTF-8")],
                       check=True, capture_output=True)
        seen = parse(self.run_tool("setuptool", env={"LOCPATH": locales, "LANG": "de_DE.UTF-8"}).stdout)
        self.assertEqual((seen["language"], seen["country"]), ("de", "DE"))

    def test_env_java_passes_no_java_home(self):
        os.unlink(os.path.join(self.home, "jre"))
        result = self.run_tool("setuptool", env={"ENV_JAVA": JDK})
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(parse(result.stdout)["class"], "setuptool")

    def test_exit_codes(self):
        cases = [  # (intent, environment, expected exit code)
            ("System.exit(7) ends the launcher with 7", {"ECHO_EXIT": "7"}, 7),
            ("System.exit(0)", {"ECHO_EXIT": "0"}, 0),
            ("main throws", {"ECHO_THROW": "1"}, 5),
        ]
        for intent, env, code in cases:
            with self.subTest(intent):
                result = self.run_tool("setuptool", env=env)
                self.assertEqual(result.returncode, code, result.stdout + result.stderr)
                self.assertIn("class=setuptool", result.stdout)
                self.assertEqual("rc = %d" % code in result.stdout, code == 5)

    def test_missing_class_gives_4(self):
        os.unlink(os.path.join(self.home, "config", "setuptool.jar"))
        result = self.run_tool("setuptool")
        self.assertEqual(result.returncode, 4)
        self.assertEqual(result.stdout, MESSAGE_1 + "\nrc = 4\n")

    def test_no_home_gives_1(self):
        result = self.run_tool("setuptool", env={"LDAPHOME": None, "JAVA_DEBUG": "1"})
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assertIn("  ** Unable to locate LDAP home directory (returning) **\n", result.stderr)
        result = self.run_tool("setuptool", env={"LDAPHOME": None})
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, "setuptool: cannot find the installation home: set LDAPHOME, "
                                        "or LDAPHome in the registry file that LDAPREGISTRY names\n")
        # The registry's server key names the home when LDAPHOME does not.
        with open(self.registry, "w") as f:
            f.write("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Zorvex\\LDAP\\Server]\nLDAPHome=%s\n" % self.home)
        result = self.run_tool("setuptool", env={"LDAPHOME": None})
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_no_java_runtime(self):
        os.unlink(os.path.join(self.home, "jre"))
        os.mkdir(os.path.join(self.home, "jre"))
        cases = [  # (intent, set up, expected message text)
            ("msgtool without a catalogue prints the built-in text", None, MESSAGE_1),
            ("msgtool prints the catalogue's text", "catalogue", "Kein Java: 1.1.1"),
            ("no msgtool: the launcher prints the built-in text", "no msgtool", MESSAGE_1),
        ]
        for intent, setup, text in cases:
            with self.subTest(intent):
                env = {}
                if setup == "catalogue":
                    source = os.path.join(self.work, "ldapc.msg")
                    with open(source, "w") as f:
                        f.write("$set 1\n1 Kein Java: %s\n")
                    subprocess.run(["gencat", os.path.join(self.work, "ldapc.cat"), source], check=True)
                    env = {"NLSPATH": os.path.join(self.work, "%N")}
                if setup == "no msgtool":
                    os.unlink(os.path.join(self.home, "bin", "msgtool"))
                result = self.run_tool("setuptool", env=env)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, text + "\nrc = 2\n")

    def test_broken_java_link_is_named(self):
        jre = os.path.join(self.home, "jre")
        os.unlink(jre)
        os.symlink(os.path.join(self.work, "gone-jdk"), jre)
        result = self.run_tool("setuptool")
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stdout, MESSAGE_1 + "\nrc = 2\n")
        self.assertEqual(result.stderr, "setuptool: cannot load the Java runtime: %s links to %s, which "
                         "cannot be reached: No such file or directory\n" % (jre, os.path.join(self.work, "gone-jdk")))

    def test_debug_lines(self):
        os.mkdir(os.path.join(self.home, "bin", "locale"))
        result = self.run_tool("setuptool", env={"JAVA_DEBUG": "1"})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr,
                         "\n**** CFG DEBUGGING IS ENABLED! ****\n"
                         "Entering [setupnative] do_config()\n"
                         "  Running program = 'setuptool'\n"
                         "  LDAP home directory = '%(h)s'\n"
                         "  Classpath will be:  '%(h)s/config/setuptool.jar:%(h)s/config/stepguide.jar'\n"
                         "  LOCPATH not set; setting it to:  'LOCPATH=%(h)s/bin/locale'\n"
                         "  JAVA HOME = '(null)'\n"
                         "  Overriding java home to be:  '%(h)s/jre'\n"
                         "  Locale = 'C.UTF-8'\n"
                         "  Calling callJava()...\n"
                         "  CallJava() returned rc = 0."
                         "Exiting [setupnative] do_config() with RC = 0.\n" % {"h": self.home})
        result = self.run_tool("setupxtool", env={"JAVA_DEBUG": "1", "ENV_JAVA": JDK,
                                                  "LOCPATH": "/x"})
        self.assertIn("  LOCPATH Already set to:  '/x'\n  JAVA HOME = '%s'\n  Locale" % JDK, result.stderr)
        self.assertIn("  CALLING function callJava()...  CallJava() returned rc = 0.", result.stderr)

    def test_task_secret_replaces_empty_password(self):
        result = self.run_tool("setuptool", ["-a", "quarn", "-w", "", "-i", "x"],
                               env={"LDA_TASK_SECRET": "s3cr\u00e9t"})
        seen = parse(result.stdout)
        self.assertEqual(seen["arg3"], units("s3cr\u00e9t"))
        self.assertEqual(seen["secret"], "null")  # the program's environment lost it
        # Without the variable an empty password stays empty.
        seen = parse(self.run_tool("setuptool", ["-w", ""]).stdout)
        self.assertEqual(seen["arg1"], "")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
