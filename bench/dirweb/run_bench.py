#!/usr/bin/env python3
"""Whole-process time of dirweb against a trivial C CGI program, as a web server starts
them: one process per request, a CGI environment, the working directory the home's
cgi-bin. Two requests: the login form (Action=Login) and a page behind the credential
gate requested without a login, which answers the start page (Action=SvrStatusGeneral).

    python3 bench/dirweb/run_bench.py --build build [--runs 300]

The home is laid out like a live installation (sample configuration, fresh web key);
the directory server is not started, so the run state is read from the home and no
LDAP connection is made. Prints the mean time per request and the ratios.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "scripts"))
import ldahome  # noqa: E402


def run(program, cwd, env, runs, expect):
    start = time.perf_counter()
    for _ in range(runs):
        result = subprocess.run([program], cwd=cwd, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        if result.returncode != 0 or expect not in result.stdout:
            sys.exit(f"{program} failed: {result.stdout[:300]!r}")
    return (time.perf_counter() - start) / runs


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--runs", type=int, default=300)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    trivial = os.path.join(build, "bench", "webfw_trivial_cgi")
    stage = os.path.join(build, "home")
    if not os.path.exists(trivial) or not os.path.exists(
            os.path.join(stage, "web", "cgi-bin", "dirweb.exe")):
        sys.exit("build first (the trivial C CGI is bench/webfw's)")

    home = tempfile.mkdtemp(prefix="dirweb-bench-")
    try:
        ldahome.prepare(home, stage)
        cgi_bin = os.path.join(home, "web", "cgi-bin")
        dirweb = os.path.join(cgi_bin, "dirweb.exe")
        base = ldahome.environment(home)
        base.update({"GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": "GET"})
        cases = [("login form", "Action=Login", b'name="Password"'),
                 ("gated start page", "Action=SvrStatusGeneral", b"<frameset")]
        results = []
        for name, query, expect in cases:
            env = dict(base, QUERY_STRING=query)
            run(dirweb, cgi_bin, env, 20, expect)  # warm the page cache
            run(trivial, cgi_bin, env, 20, b"Content-type")
            dirweb_time = run(dirweb, cgi_bin, env, args.runs, expect)
            trivial_time = run(trivial, cgi_bin, env, args.runs, b"Content-type")
            results.append((name, dirweb_time, trivial_time))
    finally:
        shutil.rmtree(home, ignore_errors=True)
    print(f"requests per program and case: {args.runs}")
    for name, dirweb_time, trivial_time in results:
        print(f"{name + ':':20s} dirweb {dirweb_time * 1e3:7.3f} ms, trivial C CGI "
              f"{trivial_time * 1e3:7.3f} ms, ratio dirweb/trivial {dirweb_time / trivial_time:.2f}")


if __name__ == "__main__":
    main()
