#!/usr/bin/env python3
"""Whole-process time of the error log view (Action=ELogView, the last page) on a log of
100,000 lines (about 8 MB), at view sizes 15 and 1000, against `tac log | head -n N`
(the least a program can do to show the newest N lines) and the trivial C CGI. Rounds
interleaved ABAB; the median of the rounds. Goal: dirweb at most 8x tac.

    python3 bench/dirweb/logview_bench.py --build build [--runs 20] [--rounds 5] [--short]

The home is laid out like a live installation; the directory server is not started (the
error log view reads the file named in the configuration, inside the home).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import run_bench
from run_bench import ldahome

LINES = 100000


def write_log(path):
    with open(path, "w") as f:
        for i in range(LINES):
            f.write(f"12/17/26 05:{i % 60:02d}:00 slapd: connection {i:06d} from 127.0.0.1 "
                    "closed after 3 operations, 0 errors\n")


def error_log_of(home):
    with open(os.path.join(home, "etc", "slapd32.conf")) as f:
        for line in f:
            if line.lower().startswith("zorvex-slapderrorlog:"):
                value = line.split(":", 1)[1].strip()
                return os.path.join(home, value.lstrip("/")) if value.startswith("/") else value
    sys.exit("no error log setting in the home's configuration")


def timed(argv, runs, cwd=None, env=None, shell=False, expect=b""):
    start = time.perf_counter()
    for _ in range(runs):
        result = subprocess.run(argv, cwd=cwd, env=env, shell=shell, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        if result.returncode != 0 or expect not in result.stdout:
            sys.exit(f"{argv} failed: {result.stdout[:300]!r}")
    return (time.perf_counter() - start) / runs


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(run_bench.SOURCE, "build"))
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--short", action="store_true", help="few runs, for a quick look")
    args = parser.parse_args()
    if args.short:
        args.runs, args.rounds = 3, 5
    build = os.path.abspath(args.build)
    trivial = os.path.join(build, "bench", "webfw_trivial_cgi")
    stage = os.path.join(build, "home")
    if not os.path.exists(trivial) or not os.path.exists(
            os.path.join(stage, "web", "cgi-bin", "dirweb.exe")):
        sys.exit("build first (the trivial C CGI is bench/webfw's)")

    home = tempfile.mkdtemp(prefix="dirweb-logview-bench-")
    results = {}
    try:
        ldahome.prepare(home, stage)
        cgi_bin = os.path.join(home, "web", "cgi-bin")
        dirweb = os.path.join(cgi_bin, "dirweb.exe")
        log = error_log_of(home)
        os.makedirs(os.path.dirname(log), exist_ok=True)
        write_log(log)
        base = ldahome.environment(home)
        base.update({"GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": "GET"})
        cookie = run_bench.log_in(cgi_bin, base)
        for size in (15, 1000):
            env = dict(base, HTTP_COOKIE=cookie,
                       QUERY_STRING=f"Action=ELogView&Task=DisplayFirstPage&ViewSize={size}")
            tac = f"tac '{log}' | head -n {size}"
            page, newest, cgi, ratios = [], [], [], []
            timed([dirweb], 2, cwd=cgi_bin, env=env, expect=b'id="error-log-view"')
            for _ in range(args.rounds):
                a = timed([dirweb], args.runs, cwd=cgi_bin, env=env,
                          expect=b'id="error-log-view"')
                b = timed(tac, args.runs, shell=True)
                c = timed([trivial], args.runs, cwd=cgi_bin, env=env, expect=b"Content-type")
                page.append(a)
                newest.append(b)
                cgi.append(c)
                ratios.append(a / b)
            results[size] = (page, newest, cgi, ratios)
    finally:
        shutil.rmtree(home, ignore_errors=True)
    print(f"log of {LINES} lines; requests per program, case and round: {args.runs}; "
          f"rounds: {args.rounds}")
    for size, (page, newest, cgi, ratios) in results.items():
        print(f"view size {size:4d}: dirweb {statistics.median(page) * 1e3:8.2f} ms, "
              f"tac|head {statistics.median(newest) * 1e3:7.2f} ms, trivial C CGI "
              f"{statistics.median(cgi) * 1e3:6.2f} ms, median ratio dirweb/tac "
              f"{statistics.median(ratios):.2f} (goal 8)")
        print(f"RESULT|dirweb log view, {size} lines|tac and head|{statistics.median(ratios):.3f}|"
              f"{min(ratios):.3f}|{max(ratios):.3f}|8")


if __name__ == "__main__":
    main()
