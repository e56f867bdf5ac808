#!/usr/bin/env python3
"""Whole-process time of the framework's test CGI program against a trivial C CGI on the
same request, as a web server starts them: one process per request, CGI environment,
POST body on standard input, working directory a cgi-bin beside html/.

    python3 bench/webfw/run_bench.py --build build [--runs 500]

Prints the mean time per request of each and the ratios of the framework's program to
the trivial C program and to an empty C++ program (the start-up floor of any C++ CGI).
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
    parser.add_argument("--runs", type=int, default=500)
    args = parser.parse_args()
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
        framework_time = run(framework, cgi_bin, env, body, args.runs)
        trivial_time = run(trivial, cgi_bin, env, body, args.runs)
        empty_time = run(empty_cxx, cgi_bin, env, body, args.runs)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print(f"requests per program: {args.runs}")
    print(f"framework test CGI:   {framework_time * 1e3:.3f} ms per request")
    print(f"trivial C CGI:        {trivial_time * 1e3:.3f} ms per request")
    print(f"empty C++ CGI:        {empty_time * 1e3:.3f} ms per request")
    print(f"ratio framework/trivial C: {framework_time / trivial_time:.2f}")
    print(f"ratio framework/empty C++: {framework_time / empty_time:.2f}")


if __name__ == "__main__":
    main()
