#!/usr/bin/env python3
"""Runs the bulk loader's first two passes (massload_passes) over the LDIF fixtures, one
process per case in a fresh home and output directory, and compares every file the passes
wrote, and what they printed, byte for byte with golden/<case>/.

The creation and modification stamps of ldap_entry rows (the time of the run) are replaced
by "STAMP" before the comparison.

--update rewrites the golden files from the results (review them before committing).
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

ARGS = None
STAMP = re.compile(rb"([|?,\x22%&'()*./:;<>])\d{4}-\d\d-\d\d-\d\d\.\d\d\.\d\d\.000000\1")

# name, intent, fixture, options (stored rows EID:DN, delimiter, translate, check-only).
CASES = [
    dict(name="basic", intent="typed values, delimiters in DNs and values, groups, "
         "duplicates in the store and the file, a parent further on, refused values",
         fixture="basic.ldif", stored=["3:o=EXAMPLE", "4:cn=OLD,o=EXAMPLE"]),
    dict(name="basic_check_only", intent="schema checking only: the same verdicts, no files",
         fixture="basic.ldif", stored=["3:o=EXAMPLE", "4:cn=OLD,o=EXAMPLE"],
         options=["--check-only"]),
    dict(name="basic_comma_delimiter", intent="another delimiter is doubled instead",
         fixture="basic.ldif", stored=["3:o=EXAMPLE"], options=["--delimiter", ","]),
    dict(name="long", intent="characters straddling byte 240 in values and DNs, entry texts "
         "of 24004 and 24005 bytes, a 10,000-character line", fixture="long.ldif"),
    dict(name="long_translate", intent="with translation short values reverse by characters",
         fixture="long.ldif", options=["--translate"]),
    dict(name="crlf", intent="CR LF line ends and a folded line", fixture="crlf.ldif"),
    dict(name="latin1", intent="an ISO-8859-1 file with its charset line",
         fixture="latin1.ldif"),
    dict(name="sjis", intent="Shift-JIS without STRING_DELIMITER takes '?'",
         fixture="sjis.ldif"),
    dict(name="fileurl", intent="file: values; a missing file drops its entry",
         fixture="fileurl.ldif"),
]


def run_case(case, work):
    home = os.path.join(work, "home")
    out = os.path.join(work, "out")
    run = os.path.join(work, "run")
    for d in (home, out, run):
        os.makedirs(d)
    for f in os.listdir(os.path.join(ARGS.fixtures, "files")):
        shutil.copy(os.path.join(ARGS.fixtures, "files", f), run)
    with open(os.path.join(ARGS.fixtures, case["fixture"]), "rb") as f:
        text = f.read().replace(b"%WORK%", run.lstrip("/").encode())
    fixture = os.path.join(run, case["fixture"])
    with open(fixture, "wb") as f:
        f.write(text)
    env = {k: v for k, v in os.environ.items() if k not in ("QUARN_FAULTS",)}
    env.update(LDAPHOME=home, QUARNINSTANCE="TESTINST")
    stage = os.environ.get("LDA_STAGE_HOME")
    if stage:
        os.symlink(os.path.join(stage, "nls"), os.path.join(home, "nls"))
    argv = [ARGS.program, "--input", fixture, "--out", out, "--suffix", "o=example"]
    for name in ("V3.system.at", "V3.zorvex.at"):
        argv += ["--schema", os.path.join(ARGS.schema, name)]
    for row in case.get("stored", []):
        argv += ["--stored", row]
    argv += case.get("options", [])
    done = subprocess.run(argv, cwd=run, env=env, capture_output=True, timeout=120)
    results = {"output": b"exit %d\n--- stdout\n%s--- stderr\n%s" % (
        done.returncode, done.stdout, done.stderr)}
    for name in sorted(os.listdir(out)):
        with open(os.path.join(out, name), "rb") as f:
            data = f.read()
        if name == "ldap_entry":
            data = STAMP.sub(rb"\1STAMP\1", data)
        results[name] = data
    return results


def compare(case, results):
    golden = os.path.join(ARGS.golden, case["name"])
    if ARGS.update:
        shutil.rmtree(golden, ignore_errors=True)
        os.makedirs(golden)
        for name, data in results.items():
            with open(os.path.join(golden, name), "wb") as f:
                f.write(data)
        return []
    problems = []
    expected = set(os.listdir(golden)) if os.path.isdir(golden) else set()
    for name in sorted(expected | set(results)):
        if name not in results:
            problems.append(f"{name}: not written")
        elif name not in expected:
            problems.append(f"{name}: written but not in golden/")
        else:
            with open(os.path.join(golden, name), "rb") as f:
                want = f.read()
            if want != results[name]:
                at = next((i for i, (a, b) in enumerate(zip(want, results[name])) if a != b),
                          min(len(want), len(results[name])))
                problems.append(f"{name}: differs from byte {at} "
                                f"(got {results[name][at:at + 60]!r}, want {want[at:at + 60]!r})")
    return problems


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--golden", required=True)
    parser.add_argument("--schema", required=True)
    parser.add_argument("--update", action="store_true")
    parser.add_argument("cases", nargs="*")
    ARGS = parser.parse_args()
    failed = 0
    for case in CASES:
        if ARGS.cases and case["name"] not in ARGS.cases:
            continue
        with tempfile.TemporaryDirectory(prefix="lda-massload-") as work:
            problems = compare(case, run_case(case, work))
        print(f"{'FAIL' if problems else 'ok  '} {case['name']}: {case['intent']}")
        for p in problems:
            print(f"     {p}")
        failed += bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
