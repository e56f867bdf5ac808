#!/usr/bin/env python3
"""Runs the framework's test CGI program as a web server would, one process per case,
and compares each answer byte for byte with its golden file.

Each case gets a fresh directory: cgi-bin/ (the working directory), html/ (the staged
templates plus this folder's html/ fixtures) and icons/, and a clean CGI environment.
Line numbers in an exception page's location table are replaced by "LINE" before the
comparison, so that editing a source file does not change the golden files.

--update rewrites the golden files from the answers (review them before committing).
"""
import argparse
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

ARGS = None
STAGE = os.environ.get("LDA_STAGE_HOME", "")

# A German libhtml for the locale cases.
GERMAN_LIBHTML = '$quote "\n$set 1\n12 "Text nicht gefunden."\n13 "Katalog fehlt: "\n'


def form(**fields):
    return "&".join(f"{k}={v}" for k, v in fields.items())


# name, intent, request, setup. request: query, body, env (extra variables).
# setup: remove (files taken out of html/), home ("staged" or a dict of locale -> libhtml
# source or None for a copy of the staged one; "help" lists locales with help pages),
# cgi_files (files written in cgi-bin), check (a function run after the comparison),
# cgi_catalogues (catalogues built in cgi-bin), golden (the golden file, by default the
# case name).
CASES = [
    # ---- splitting and decoding the request ----
    dict(name="decode_empty_tokens", intent="'a=1&&b=2&' gives two fields; '&' alone none",
         query="Action=Fields&&", body="a=1&&b=2&"),
    dict(name="decode_second_equals", intent="a second '=' belongs to the value",
         query="Action=Fields&a=x%3Dy=z"),
    dict(name="decode_plus", intent="'+' is a blank before '%2B' becomes '+'",
         query="Action=Fields&q=a+b%2Bc"),
    dict(name="decode_bad_percent", intent="'%zz1' gives '1', '%4' gives ''",
         query="Action=Fields&v=%zz1&w=%4"),
    dict(name="decode_empty_name_query", intent="'=x' is left out, the other fields stay",
         query="Action=Fields&=x", golden="decode_empty_name"),
    dict(name="decode_empty_name_post", intent="'=x' in the body is left out the same way",
         query="Action=Fields", body="=x", golden="decode_empty_name_post"),
    dict(name="post_before_query", intent="POST values come before query values",
         query="Action=Start", body="Action=Fields"),
    dict(name="cookie_and_user", intent="the cookie and remote user reach the program",
         query="Action=Fields", env={"HTTP_COOKIE": "ldapweb=abc; other=1",
                                     "REMOTE_USER": "cn=admin"}),
    dict(name="body_stops_at_newline", intent="the body is read up to its first newline",
         query="", body="Action=Fields&a=1\nb=2"),
    dict(name="body_too_large", intent="a body over 1 MiB gets an error page, unread",
         query="Action=Fields", body="", env={"CONTENT_LENGTH": "2000000"}),
    dict(name="forward", intent="'Forward' copies a field into a global token",
         query="Action=Markers&Forward=Name&Name=abc"),
    dict(name="forward_refused", intent="no reserved token, no line break is forwarded",
         query="Action=Fields&Forward=CookieHeader&CookieHeader=Set-Cookie:+x%3D1"
               "&Forward=Name&Name=a%0D%0ASet-Cookie:+y%3D2"),
    dict(name="cache_yes", intent="Cache=Yes leaves out the no-cache header lines",
         query="Action=Fields&Cache=Yes"),
    dict(name="set_cookie", intent="a page's CookieHeader is a header line",
         query="Action=Fields&SetCookie=1"),
    # ---- the marker language ----
    dict(name="markers_x", intent="A is x; B present but empty; C NONE; E empty; G also a global",
         query="Action=Markers&A=x&B=&C=NONE&E=&G=document"),
    dict(name="markers_text", intent="encodings of a value with special characters",
         query="Action=Markers&A=" + "a+b%26c%3C%22%27%5C%0A&C=other&E=shown"),
    dict(name="markers_absent", intent="absent names: DEF applies, EQ and NE do not",
         query="Action=Markers&C=&A=1"),
    dict(name="markers_none", intent="no values at all",
         query="Action=Markers"),
    dict(name="final_newline", intent="a last line end gives two '\\n' at the end",
         query="Action=Template&T=nl_end.htm"),
    dict(name="no_final_newline", intent="no last line end gives one '\\n'",
         query="Action=Template&T=no_nl_end.htm&A=here"),
    dict(name="template_nul", intent="'NUL' is the null device: an empty template",
         query="Action=Template&T=NUL"),
    dict(name="template_subdirectory", intent="a template below the template directory",
         query="Action=Template&T=sub/page.htm"),
    dict(name="template_directory", intent="a directory is not a template",
         query="Action=Template&T=sub"),
    dict(name="template_parent", intent="a '..' part never leaves the template directory",
         query="Action=Template&T=../html/nl_end.htm"),
    dict(name="template_absolute", intent="an absolute name is never opened",
         query="Action=Template&T=/etc/passwd"),
    # ---- the catalogue fallback ----
    dict(name="frame_from_catalogue", intent="the frame comes from ldahtml.cat, same bytes",
         query="Action=Template&T=no_nl_end.htm&A=here", remove=["ldamain.htm"],
         golden="no_final_newline"),
    dict(name="doc_file", intent="a page template as a file",
         query="Action=Doc&T=lda_err.htm&A=%3Cb%3E", fixtures_html=["catalogue/lda_err.htm"],
         home={"enus1252": None}, catalogue_extra=["catalogue/lda_err.htm"]),
    dict(name="doc_from_catalogue", intent="the same template from the catalogue, same bytes",
         query="Action=Doc&T=lda_err.htm&A=%3Cb%3E", home={"enus1252": None},
         catalogue_extra=["catalogue/lda_err.htm"], remove=["ldamain.htm", "lda_err.htm"],
         golden="doc_file"),
    dict(name="doc_set_missing", intent="a table name whose set the catalogue lacks",
         query="Action=Doc&T=ldaevw.htm"),
    dict(name="doc_not_found", intent="neither file nor table row: LDADocNotFound",
         query="Action=Doc&T=LDAMAIN.htm"),
    # ---- exception pages and last-resort answers ----
    dict(name="mandatory_missing", intent="an element without its name: only the page",
         query="Action=Mandatory"),
    dict(name="filled_value", intent="filledValue of an absent field",
         query="Action=Filled"),
    dict(name="unknown_action", intent="an IException raised by the program",
         query="Action=Nothing"),
    dict(name="not_iexception", intent="any other exception gets the plain answer",
         query="Action=Crash"),
    # ---- locale choice and catalogues ----
    dict(name="no_catalogue", intent="no catalogue anywhere: the fatal text",
         query="Action=Messages", home={}),
    dict(name="locale_default", intent="LANG and NLSPATH unset: enus1252",
         query="Action=Messages", home={"enus1252": None}),
    dict(name="catalogue_in_cgi_bin", intent="a catalogue not on NLSPATH: the working directory",
         query="Action=Messages", home={"enus1252": None},
         cgi_catalogues={"local.cat": '$quote "\n$set 1\n1 "local text %1"\n'}),
    dict(name="locale_german", intent="the process locale picks dede1252 over the rest",
         query="Action=Messages", env={"LC_ALL": "de_DE.UTF-8"},
         home={"dede1252": GERMAN_LIBHTML, "engb1252": None, "enus1252": None}),
    dict(name="locale_german_help", intent="help pages for the locale: LocalePath",
         query="Action=Messages", env={"LC_ALL": "de_DE.UTF-8"},
         home={"dede1252": GERMAN_LIBHTML, "enus1252": None, "help": ["dede1252"]}),
    dict(name="locale_last_listed", intent="equal scores: the one listed last wins",
         query="Action=Messages", env={"LANG": "en_US.UTF-8"},
         home={"enau1252": None, "engb1252": None}),
    dict(name="locale_bad_nlspath", intent="an NLSPATH leading nowhere is replaced",
         query="Action=Messages", env={"NLSPATH": "/nonexistent/%L/%N"},
         home={"enus1252": None}),
    dict(name="locale_lang_without_catalogue", intent="a LANG without catalogues is replaced",
         query="Action=Messages", env={"LANG": "sv_SE.UTF-8"}, home={"enus1252": None}),
    # ---- test configuration ----
    dict(name="config_invalid", intent="'Trace yes' fails construction",
         query="Action=Fields", cgi_files={"htmltest.cfg": "Trace yes\n"}),
    dict(name="recording", intent="a recorded step keeps no secret and is private",
         query="Action=Markers&ConfirmPW=qsecret&SetCookie=1&A=x",
         body="Password=psecret&adminPW=asecret&user=bob",
         env={"HTTP_COOKIE": "ldapweb=csecret", "LDA_CGIENV_PASSWD": "esecret",
              "LDA_CGIENV_USERNAME": "bob"},
         cgi_files={"htmltest.cfg": "Test true TestNo 7\nTestGroup g\n",
                    "testfiles/g/htst07.step": "4\n"},
         check="check_recording"),
    dict(name="trace", intent="the trace goes to its file, the page is unchanged",
         query="Action=Fields", body="Password=psecret",
         cgi_files={"htmltest.cfg": "Trace true TraceFile t.trc\n"},
         check="check_trace"),
]


def check_recording(case, root, answer):
    group = os.path.join(root, "cgi-bin", "testfiles", "g")
    names = sorted(os.listdir(group))
    expect(names == ["htst07.04env", "htst07.04in", "htst07.04out", "htst07.step"],
           f"recorded files {names}")
    for name in names:
        mode = stat.S_IMODE(os.stat(os.path.join(group, name)).st_mode)
        expect(mode == 0o600, f"{name} has mode {mode:o}")
        content = open(os.path.join(group, name), "rb").read()
        expect(b"secret" not in content.replace(b"c2VjcmV0", b""), f"{name} holds a secret")
        expect(b"Set-Cookie" not in content, f"{name} holds a Set-Cookie line")
    read = lambda n: open(os.path.join(group, n), "rb").read()
    expect(read("htst07.step") == b"5\n", "step counter not advanced to 5")
    expect(read("htst07.04in") == b"Password=&adminPW=&user=bob", "recorded body")
    env = read("htst07.04env").decode()
    expect(env.startswith("<docType> html\n<progName> webfwtest\n\n"), "environment header")
    expect('QUERY_STRING="Action=Markers&ConfirmPW=&SetCookie=1&A=x"\n' in env, "recorded query")
    expect('LDA_CGIENV_PASSWD=""\n' in env and 'HTTP_COOKIE=""\n' in env, "credentials")
    expect('LDA_CGIENV_USERNAME="bob"\n' in env, "user name")
    page = answer.replace(b"Set-Cookie: ldapweb=c2VjcmV0; path=/\n", b"")
    expect(read("htst07.04out") + b"\n" == page, "recorded page differs from the answer")
    log = open(os.path.join(root, "cgi-bin", "tcfg.log"), "rb").read()
    expect(b"secret" not in log, "log holds a secret")


def check_trace(case, root, answer):
    trace = open(os.path.join(root, "cgi-bin", "t.trc"), "rb").read()
    expect(b"+ webfwtest::run(CGIEnvironment&,HTMLTestConfig&)" in trace, "trace scope")
    expect(b"library noise on standard output" in trace, "output went to the trace file")
    expect(b"secret" not in trace, "trace holds a field value")
    expect(b"library noise" not in answer, "noise reached the page")


FAILURES = []
WRITTEN = set()


def expect(condition, text):
    if not condition:
        FAILURES.append(text)


def build_home(root, spec, case):
    home = os.path.join(root, "home")
    os.makedirs(os.path.join(home, "nls", "msg"))
    catalogue = None
    if case.get("catalogue_extra"):
        catalogue = make_catalogue(root, case["catalogue_extra"])
    for locale, source in spec.items():
        if locale == "help":
            continue
        directory = os.path.join(home, "nls", "msg", locale)
        os.makedirs(directory)
        staged = os.path.join(STAGE, "nls", "msg", "enus1252")
        shutil.copy(catalogue or os.path.join(staged, "ldahtml.cat"), directory)
        if source is None:
            shutil.copy(os.path.join(staged, "libhtml.cat"), directory)
        else:
            gencat(os.path.join(directory, "libhtml.cat"), source, root)
    for locale in spec.get("help", []):
        help_dir = os.path.join(home, "web", locale, "help")
        os.makedirs(help_dir)
        open(os.path.join(help_dir, "parent.htm"), "w").write("help\n")
    return home


def gencat(target, source, root):
    path = os.path.join(root, "source.msg")
    open(path, "w", encoding="utf-8").write(source)
    env = dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8")
    subprocess.run(["gencat", target, path], check=True, env=env)


def make_catalogue(root, extra):
    """ldahtml.cat generated, as the build does, from data/html plus extra templates."""
    templates = os.path.join(root, "catalogue-templates")
    os.makedirs(templates)
    for name in os.listdir(os.path.join(STAGE, "web", "html")):
        shutil.copy(os.path.join(STAGE, "web", "html", name), templates)
    for name in extra:
        shutil.copy(os.path.join(ARGS.fixtures, name), templates)
    source = os.path.join(root, "ldahtml.msg")
    subprocess.run([ARGS.cmake, f"-DTABLE={ARGS.table}", f"-DOUTPUT={source}",
                    f"-DTEMPLATE_DIR={templates}", "-P", ARGS.generator], check=True)
    target = os.path.join(root, "ldahtml.cat")
    env = dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8")
    subprocess.run(["gencat", target, source], check=True, env=env)
    return target


def run_case(case):
    root = tempfile.mkdtemp(prefix="webfw-")
    try:
        html = os.path.join(root, "html")
        shutil.copytree(os.path.join(STAGE, "web", "html"), html)
        shutil.copytree(os.path.join(ARGS.fixtures, "html"), html, dirs_exist_ok=True)
        for name in case.get("fixtures_html", []):
            shutil.copy(os.path.join(ARGS.fixtures, name), html)
        for name in case.get("remove", []):
            os.remove(os.path.join(html, name))
        os.makedirs(os.path.join(root, "icons"))
        cgi_bin = os.path.join(root, "cgi-bin")
        os.makedirs(cgi_bin)
        for name, content in case.get("cgi_files", {}).items():
            path = os.path.join(cgi_bin, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            open(path, "w").write(content)
        for name, source in case.get("cgi_catalogues", {}).items():
            gencat(os.path.join(cgi_bin, name), source, root)
        home = STAGE if "home" not in case else build_home(root, case["home"], case)

        body = case.get("body", "").encode()
        env = {
            "PATH": "/usr/bin:/bin",
            "LDAPHOME": home,
            "LDAPREGISTRY": os.path.join(root, "no-registry"),
            "GATEWAY_INTERFACE": "CGI/1.1",
            "SERVER_NAME": "localhost",
            "SERVER_PORT": "8080",
            "SCRIPT_NAME": "/ldap/cgi-bin/webfwtest",
            "REQUEST_METHOD": "POST" if body else "GET",
            "QUERY_STRING": case.get("query", ""),
        }
        if body:
            env["CONTENT_TYPE"] = "application/x-www-form-urlencoded"
            env["CONTENT_LENGTH"] = str(len(body))
        env.update(case.get("env", {}))
        result = subprocess.run([ARGS.program], input=body, cwd=cgi_bin, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        answer = result.stdout
        before = len(FAILURES)
        expect(result.returncode == 0, f"exit status {result.returncode}")
        expect(result.stderr == b"", f"standard error: {result.stderr[:200]!r}")
        shown = re.sub(rb'(<TD ALIGN="RIGHT">\n)\d+(</TD>)', rb"\1LINE\2", answer)
        golden = os.path.join(ARGS.fixtures, "golden", case.get("golden", case["name"]) + ".out")
        if ARGS.update and golden not in WRITTEN:
            open(golden, "wb").write(shown)
            WRITTEN.add(golden)
        elif not os.path.exists(golden):
            expect(False, f"no golden file {golden}")
        else:
            wanted = open(golden, "rb").read()
            if shown != wanted:
                expect(False, "answer differs from " + os.path.basename(golden) +
                       "\n--- got ---\n" + shown.decode(errors="replace") +
                       "\n--- wanted ---\n" + wanted.decode(errors="replace"))
        if case.get("check"):
            globals()[case["check"]](case, root, answer)
        for failure in FAILURES[before:]:
            print(f"FAIL {case['name']} ({case['intent']}): {failure}")
        if len(FAILURES) == before:
            print(f"ok   {case['name']}")
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--table", required=True)
    parser.add_argument("--generator", required=True)
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--update", action="store_true")
    parser.add_argument("cases", nargs="*", help="run only these cases")
    ARGS = parser.parse_args()
    if not STAGE:
        sys.exit("LDA_STAGE_HOME is not set (run through ctest)")
    for case in CASES:
        if not ARGS.cases or case["name"] in ARGS.cases:
            run_case(case)
    if FAILURES:
        print(f"{len(FAILURES)} failure(s)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
