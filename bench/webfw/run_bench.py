#!/usr/bin/env python3
"""Whole-process time of the framework's test CGI program against a trivial C CGI on the
same request, as a web server starts them: one process per request, CGI environment,
POST body on standard input, working directory a cgi-bin beside html/.

    python3 bench/webfw/run_bench.py --build build [--runs 100] [--rounds 5] [--short]

The programs take turns round by round. Prints the median time per request of each and
the median ratios (with their spread) of the framework's program to the trivial C program
and to an empty C++ program (the start-up floor of any C++ CGI).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))


def run(program, cwd, env, body, runs):
    start = time.perf_counter()
    for _ in range(runs):
        result = subprocess.run([program], input=body, cwd=cwd, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if result.returncode != 0 or not result.stdout.startswith(b"Content-type:"):
            sys.exit(f"{program} failed: {result.stdout[:200]!r}")
    return (time.perf_counter() - start) / runs


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--runs", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--short", action="store_true", help="few runs, for a quick look")
    args = parser.parse_args()
    if args.short:
        args.runs = 20
    build = os.path.abspath(args.build)
    framework = os.path.join(build, "tests", "webfw_testcgi")
    trivial = os.path.join(build, "bench", "webfw_trivial_cgi")
    empty_cxx = os.path.join(build, "bench", "webfw_empty_cxx_cgi")
    home = os.path.join(build, "home")
    for path in (framework, trivial, empty_cxx):
        if not os.path.exists(path):
            sys.exit(f"missing {path}: build first")

    root = tempfile.mkdtemp(prefix="webfw-bench-")
    try:
        shutil.copytree(os.path.join(home, "web", "html"), os.path.join(root, "html"))
        shutil.copytree(os.path.join(SOURCE, "tests", "e2e", "webfw", "html"),
                        os.path.join(root, "html"), dirs_exist_ok=True)
        cgi_bin = os.path.join(root, "cgi-bin")
        os.makedirs(cgi_bin)
        body = b"A=some+value&B=&C=NONE&E=shown&Password=x"
        env = {"PATH": "/usr/bin:/bin", "LDAPHOME": home,
               "LDAPREGISTRY": os.path.join(root, "no-registry"),
               "REQUEST_METHOD": "POST", "QUERY_STRING": "Action=Markers&Forward=Name&Name=n",
               "CONTENT_TYPE": "application/x-www-form-urlencoded",
               "CONTENT_LENGTH": str(len(body)), "HTTP_COOKIE": "ldapweb=abc"}
        run(framework, cgi_bin, env, body, 20)  # warm the page cache
        run(trivial, cgi_bin, env, body, 20)
        run(empty_cxx, cgi_bin, env, body, 20)
        times = {"framework": [], "trivial": [], "empty": []}
        for _ in range(args.rounds):  # ABC ABC: every side sees the same load
            times["framework"].append(run(framework, cgi_bin, env, body, args.runs))
            times["trivial"].append(run(trivial, cgi_bin, env, body, args.runs))
            times["empty"].append(run(empty_cxx, cgi_bin, env, body, args.runs))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    median = {side: statistics.median(values) for side, values in times.items()}
    print(f"requests per program and round: {args.runs}, rounds: {args.rounds}")
    print(f"framework test CGI:   {median['framework'] * 1e3:.3f} ms per request")
    print(f"trivial C CGI:        {median['trivial'] * 1e3:.3f} ms per request")
    print(f"empty C++ CGI:        {median['empty'] * 1e3:.3f} ms per request")
    for peer, label in (("trivial", "trivial C CGI"), ("empty", "empty C++ CGI")):
        ratios = [a / b for a, b in zip(times["framework"], times[peer])]
        print(f"ratio framework/{label}: median {statistics.median(ratios):.2f} "
              f"(spread {min(ratios):.2f}-{max(ratios):.2f})")
        print(f"RESULT|webfw test CGI|{label}|{statistics.median(ratios):.3f}|"
              f"{min(ratios):.3f}|{max(ratios):.3f}|")

if __name__ == "__main__":
    main()
