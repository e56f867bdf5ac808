#!/usr/bin/env python3
"""Whole-process time of dirweb against a trivial C CGI program, as a web server starts
them: one process per request, a CGI environment, the working directory the home's
cgi-bin. Two requests: the login form (Action=Login) and a page behind the credential
gate requested without a login, which answers the start page (Action=SvrStatusGeneral).

    python3 bench/dirweb/run_bench.py --build build [--runs 300]

The home is laid out like a live installation (sample configuration, fresh web key);
the directory server is not started, so the run state is read from the home and no
LDAP connection is made. Prints the mean time per request and the ratios.

A third case starts the home's managed slapd, adds 100 replicas through the add page
and times the replica list (Action=DBReplicaList, signed on) against the trivial program,
interleaved, as the median of several rounds (--short: fewer). The goal is a ratio of at
most 10.
"""
import argparse
import os
import shutil
import statistics
import urllib.parse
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


def cgi_post(program, cwd, env, body):
    env = dict(env, REQUEST_METHOD="POST", CONTENT_LENGTH=str(len(body)),
               CONTENT_TYPE="application/x-www-form-urlencoded", HTTP_ORIGIN="http://127.0.0.1",
               HTTP_HOST="127.0.0.1", SERVER_NAME="127.0.0.1", SERVER_PORT="80", QUERY_STRING="")
    return subprocess.run([program], cwd=cwd, env=env, input=body.encode(), stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL).stdout


def replica_list_case(stage, build, trivial, rounds, runs, count=100):
    """The replica list with count replicas in the managed slapd, against the trivial C
    CGI: rounds of runs requests each, the two programs interleaved (ABAB); the median
    time per request of the rounds."""
    home = tempfile.mkdtemp(prefix="dirweb-bench-rep-")
    try:
        ldahome.lay_out(home, stage)
        ldahome.start_slapd(home, os.path.join(build, "tests"), ldahome.free_port(),
                            web_user=False)
        cgi_bin = os.path.join(home, "web", "cgi-bin")
        dirweb = os.path.join(cgi_bin, "dirweb.exe")
        base = ldahome.environment(home)
        base.update({"GATEWAY_INTERFACE": "CGI/1.1"})
        answer = cgi_post(dirweb, cgi_bin, base, "Action=Login&Username=cn%3Droot&Password="
                          + ldahome.ADMIN_PASSWORD + "&Submit=Log+on")
        cookie = [line for line in answer.decode("latin-1").split("\n")
                  if line.startswith("Set-Cookie: ldapweb=")][0].split(": ", 1)[1].split(";")[0]
        base["HTTP_COOKIE"] = cookie
        for n in range(count):
            form = urllib.parse.urlencode({
                "Action": "DBReplicaAdd", "Submit": "1", "Rep_CommonName1": f"replica{n:03d}",
                "Rep_HostName1": f"host{n}.example", "Rep_PortNumber1": "389",
                "Rep_NoUpdateInterval1": "Yes", "Rep_BindDN1": "cn=master",
                "Rep_Password1": "pw", "Rep_ConfirmPW1": "pw"})
            if b"was added" not in cgi_post(dirweb, cgi_bin, base, form):
                sys.exit(f"adding replica {n} failed")
        env = dict(base, REQUEST_METHOD="GET", QUERY_STRING="Action=DBReplicaList")
        expect = f"Replicas: {count}".encode()
        run(dirweb, cgi_bin, env, 5, expect)
        dirweb_rounds, trivial_rounds = [], []
        for _ in range(rounds):
            dirweb_rounds.append(run(dirweb, cgi_bin, env, runs, expect))
            trivial_rounds.append(run(trivial, cgi_bin, env, runs, b"Content-type"))
        return statistics.median(dirweb_rounds), statistics.median(trivial_rounds)
    finally:
        ldahome.stop_slapd(home)
        shutil.rmtree(home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--runs", type=int, default=300)
    parser.add_argument("--short", action="store_true",
                        help="a quick run: fewer requests and rounds")
    args = parser.parse_args()
    if args.short:
        args.runs = min(args.runs, 30)
    build = os.path.abspath(args.build)
    trivial = os.path.join(build, "bench", "webfw_trivial_cgi")
    stage = os.path.join(build, "home")
    if not os.path.exists(trivial) or not os.path.exists(
            os.path.join(stage, "web", "cgi-bin", "dirweb.exe")):
        sys.exit("build first (the trivial C CGI is bench/webfw's)")

    home = tempfile.mkdtemp(prefix="dirweb-bench-")
    try:
        ldahome.lay_out(home, stage)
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
    if not os.access("/usr/sbin/slapd", os.X_OK):
        print("replica list: skipped (no /usr/sbin/slapd)")
        return
    rounds, runs = (5, 5) if args.short else (7, 30)
    dirweb_time, trivial_time = replica_list_case(stage, build, trivial, rounds, runs)
    print(f"{'replica list (100):':20s} dirweb {dirweb_time * 1e3:7.3f} ms, trivial C CGI "
          f"{trivial_time * 1e3:7.3f} ms, ratio dirweb/trivial {dirweb_time / trivial_time:.2f} "
          f"(median of {rounds} interleaved rounds of {runs}; goal at most 10)")


if __name__ == "__main__":
    main()
