#!/usr/bin/env python3
"""fromutf8 and toutf8 run as processes in locales built for this test.

The locales are compiled with localedef into a directory of the test's own and reached
through LOCPATH, so nothing is installed on the machine. iconv(1) is the yardstick: for the
same code set both tools must write exactly its bytes.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BIN = os.path.join(os.environ.get("LDA_STAGE_HOME", ""), "bin")
FROMUTF8 = os.path.join(BIN, "fromutf8")
TOUTF8 = os.path.join(BIN, "toutf8")

# (locale name, localedef source, code set as iconv names it)
LOCALES = [
    ("en_US.ISO-8859-1", "en_US", "ISO-8859-1"),
    ("en_US.CP1252", "en_US", "CP1252"),
    ("ja_JP.EUC-JP", "ja_JP", "EUC-JP"),
    ("vi_VN.CP1258", "vi_VN", "CP1258"),  # joins letters with the accents after them
    ("ru_RU.KOI8-R", "ru_RU", "KOI8-R"),
]


def corpus(code_set):
    """Mixed text that the code set can hold: accents, NULs, "%" signs, CRLF, empty
    lines, and lines far longer than 4095 bytes with a character across that mark."""
    common = (
        "dn: cn=M\u00fcller Jos\u00e9,ou=people,dc=example,dc=com\n"
        "description: 100% na\u00efve %s %d %1 \u00e9t\u00e9\r\n"
        "\n"
        "nul:\0inside\0\n"
        + "a" * 4094 + "\u00e9\u00e8" + "b" * 9000 + "\n"
        + "x" * 20000 + "\n"
    )
    if code_set == "CP1252":
        common += "price: 5 \u20ac, \u201cquoted\u201d \u2013 dash\n"
    if code_set == "CP1258":
        common += "Ti\u1ebfng Vi\u1ec7t c\u00f3 d\u1ea5u " + "\u1ec7" * 3000 + "\n"
    if code_set == "KOI8-R":
        common = common.replace("\u00e9", "e").replace("\u00e8", "e").replace("\u00fc", "u")
        common = common.replace("\u00ef", "i") + "\u041f\u0440\u0438\u0432\u0435\u0442\n"
    if code_set == "EUC-JP":
        common += "cn: \u65e5\u672c\u8a9e\u306e\u540d\u524d " + "\u3042" * 3000 + "\n"
    return common.encode("utf-8")


class CodePageTools(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="cpconv-e2e-")
        cls.locales = os.path.join(cls.work, "locales")
        os.mkdir(cls.locales)
        for name, source, code_set in LOCALES:
            subprocess.run(
                ["localedef", "-i", source, "-f", code_set, os.path.join(cls.locales, name)],
                check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def env(self, locale):
        env = {k: v for k, v in os.environ.items() if not k.startswith("LC_") and k != "LANG"}
        env.update(LOCPATH=self.locales, LC_ALL=locale)
        return env

    def write(self, name, data):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def run_tool(self, tool, args, locale="en_US.ISO-8859-1", stdin=None):
        return subprocess.run([tool] + args, input=stdin, capture_output=True,
                              env=self.env(locale))

    def iconv(self, source, target, path):
        return subprocess.run(["iconv", "-f", source, "-t", target, path], capture_output=True)

    def test_output_matches_iconv_and_round_trips(self):
        for locale, _, code_set in LOCALES:
            with self.subTest(locale=locale):
                original = corpus(code_set)
                utf8_file = self.write("corpus.utf8", original)
                local = self.run_tool(FROMUTF8, [utf8_file], locale)
                self.assertEqual(local.returncode, 0, local.stderr)
                self.assertEqual(local.stderr, b"")
                self.assertEqual(local.stdout, self.iconv("UTF-8", code_set, utf8_file).stdout)

                local_file = self.write("corpus.local", local.stdout)
                back = self.run_tool(TOUTF8, [local_file], locale)
                self.assertEqual(back.returncode, 0, back.stderr)
                self.assertEqual(back.stdout, self.iconv(code_set, "UTF-8", local_file).stdout)
                self.assertEqual(back.stdout, original, "round trip")

                # Standard input is read when no file is named.
                piped = self.run_tool(TOUTF8, [], locale, stdin=local.stdout)
                self.assertEqual(piped.stdout, original)

    def test_empty_input_and_long_ascii_line(self):
        for data in (b"", b"q" * 100000, b"%s%n%1\n" * 3):
            with self.subTest(size=len(data)):
                path = self.write("plain.txt", data)
                for tool in (FROMUTF8, TOUTF8):
                    result = self.run_tool(tool, [path])
                    self.assertEqual((result.returncode, result.stdout, result.stderr),
                                     (0, data, b""))

    def test_a_locale_that_cannot_be_set_is_an_error(self):
        # (intent, locale variables, exit status, variable the message names)
        cases = [
            ("a mistyped LC_ALL", {"LC_ALL": "en_US.ISO-8859-2"}, 1, "LC_ALL"),
            ("a mistyped LC_CTYPE", {"LC_CTYPE": "xx_YY.UTF-8"}, 1, "LC_CTYPE"),
            ("a mistyped LANG", {"LANG": "en_US.ISO-8859-1x"}, 1, "LANG"),
            ("only another category mistyped: the code set is there",
             {"LC_CTYPE": "en_US.ISO-8859-1", "LC_MESSAGES": "xx_YY"}, 0, None),
        ]
        path = self.write("plain.txt", b"caf\xc3\xa9\n")
        for intent, variables, status, named in cases:
            with self.subTest(intent):
                env = {k: v for k, v in os.environ.items()
                       if not k.startswith("LC_") and k != "LANG"}
                env.update(LOCPATH=self.locales, **variables)
                for tool in (FROMUTF8, TOUTF8):
                    result = subprocess.run([tool, path], capture_output=True, env=env)
                    self.assertEqual(result.returncode, status, result.stderr)
                    if named:
                        self.assertEqual(result.stdout, b"")
                        self.assertIn(("(%s) cannot be set" % named).encode(), result.stderr)
                        self.assertIn(variables[named].encode(), result.stderr)
                # The locale is right: the text really is in ISO-8859-1.
                if status == 0:
                    result = subprocess.run([FROMUTF8, path], capture_output=True, env=env)
                    self.assertEqual(result.stdout, b"caf\xe9\n")

    def test_unconvertible_input_keeps_what_came_before(self):
        # (intent, tool, input): the output must be what iconv(1) writes before it stops.
        cases = [
            ("a byte that is not UTF-8", FROMUTF8, "UTF-8",
             b"first line\nok \xc3\xa9 then \xff bad\nnever\n", 2),
            ("a character ISO-8859-1 cannot hold", FROMUTF8, "UTF-8",
             b"ok \xc3\xa9\n\xe2\x82\xac\n", 2),
            ("a character cut by the end of the file", FROMUTF8, "UTF-8", b"end \xe2\x82", 1),
            ("a long line with the bad byte past the first 4095", FROMUTF8, "UTF-8",
             b"y" * 5000 + b"\xc3\xa9" + b"\xc0\xaf" + b"z" * 100, 1),
        ]
        for intent, tool, source, data, line in cases:
            with self.subTest(intent):
                path = self.write("bad.txt", data)
                result = self.run_tool(tool, [path])
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, self.iconv(source, "ISO-8859-1", path).stdout)
                lines = result.stderr.decode().splitlines()
                self.assertTrue(lines[0].startswith("ldap_iconv() failed: "), lines)
                self.assertIn("line %d " % line, lines[1])

    def test_usage_help_and_unreadable_paths(self):
        for tool in (FROMUTF8, TOUTF8):
            for args in (["-x"], ["-"], ["a", "b"]):
                with self.subTest(tool=tool, args=args):
                    result = self.run_tool(tool, args)
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(result.stdout, b"")
                    self.assertEqual(result.stderr, ("usage: %s (inputfile) \n" % tool).encode())

            result = self.run_tool(tool, ["--help"])
            self.assertEqual(result.returncode, 0)
            self.assertTrue(result.stdout.startswith(("usage: %s (inputfile)" % tool).encode()))

            missing = os.path.join(self.work, "no-such-file")
            result = self.run_tool(tool, [missing])
            self.assertEqual(result.returncode, 1)
            self.assertEqual(result.stderr.decode().splitlines(),
                             ['cannot open input file "%s"' % missing,
                              "%s: No such file or directory" % os.path.basename(tool)])

            result = self.run_tool(tool, [self.work])
            self.assertEqual(result.returncode, 1)
            self.assertIn("cannot read input file", result.stderr.decode())

            if os.geteuid() != 0:  # root reads any file
                locked = self.write("locked.txt", b"secret\n")
                os.chmod(locked, 0)
                result = self.run_tool(tool, [locked])
                self.assertEqual(result.returncode, 1)
                self.assertIn("Permission denied", result.stderr.decode())

    def test_full_output_device_is_an_error(self):
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        path = self.write("some.txt", b"some text\n")
        with open("/dev/full", "wb") as full:
            result = subprocess.run([FROMUTF8, path], stdout=full, stderr=subprocess.PIPE,
                                    env=self.env("en_US.ISO-8859-1"))
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"cannot write standard output", result.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
