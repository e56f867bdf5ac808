#!/usr/bin/env python3
"""Whole-process time of two administration pages of dirweb against the trivial C CGI
program, one process per request as a web server starts them:

  suffix list   Action=SfxList of a running managed slapd with 50 suffixes (each row's
                data note is one LDAP read of the suffix entry)
  settings      a submission of the event notification page (a rewrite of slapd32.conf;
                the value alternates so that every request changes the file)

    python3 bench/dirweb/settings_bench.py --build build [--runs 20] [--rounds 5] [--short]

The home and slapd (free loopback port) are the bench's own, in a temporary directory
that is removed after; slapd is stopped by its pid. The programs run interleaved
(dirweb, trivial, dirweb, trivial, ...), each round timing --runs requests of each;
the median of the rounds' means is printed, and the median and spread of the rounds' ratios
dirweb/trivial with the goal.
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
sys.path.insert(0, os.path.join(SOURCE, "scripts"))
import ldahome  # noqa: E402

SUFFIXES = 50
ORIGIN = "http://127.0.0.1:8080"


def request(program, cwd, env, body=""):
    result = subprocess.run([program], cwd=cwd, env=env, input=body.encode(),
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if result.returncode != 0:
        sys.exit(f"{program} failed: {result.stdout[:300]!r}")
    return result.stdout


def environment(home, cookie, body):
    env = ldahome.environment(home)
    env.update({"GATEWAY_INTERFACE": "CGI/1.1", "SERVER_NAME": "127.0.0.1",
                "SERVER_PORT": "8080", "HTTP_HOST": "127.0.0.1:8080", "QUERY_STRING": "",
                "REQUEST_METHOD": "POST" if body else "GET"})
    if body:
        env.update({"CONTENT_LENGTH": str(len(body)),
                    "CONTENT_TYPE": "application/x-www-form-urlencoded", "HTTP_ORIGIN": ORIGIN})
    if cookie:
        env["HTTP_COOKIE"] = cookie
    return env


def log_in(dirweb, cgi_bin, home):
    body = (f"Action=Login&Username={ldahome.ADMIN_DN.replace('=', '%3D')}"
            f"&Password={ldahome.ADMIN_PASSWORD}&Submit=Log+on")
    out = request(dirweb, cgi_bin, environment(home, None, body), body).decode("latin-1")
    for line in out.split("\n\n", 1)[0].split("\n"):
        if line.startswith("Set-Cookie: ldapweb="):
            return "ldapweb=" + line[len("Set-Cookie: ldapweb="):].split(";")[0]
    sys.exit("no login cookie")


def add_suffixes(dirweb, cgi_bin, home, cookie, tools, port):
    for n in range(SUFFIXES):
        body = f"Action=SfxList&Submit=Apply&AddItem=o%3Dbench{n:02d}"
        page = request(dirweb, cgi_bin, environment(home, cookie, body), body)
        if b"The suffix list was changed." not in page:
            sys.exit(f"suffix {n} not added: {page[-600:]!r}")
    control = os.path.join(tools, "lda_slapd_control")
    subprocess.run([control, "stop"], env=ldahome.environment(home), check=True)
    ldahome.start_slapd(home, tools, port, web_user=False)
    ldif = "".join(f"dn: o=bench{n:02d}\nobjectClass: organization\no: bench{n:02d}\n\n"
                   for n in range(SUFFIXES))
    result = ldahome.admin_ldap(home, port, "ldapadd", text=ldif)
    if result.returncode != 0:
        sys.exit(f"cannot add the suffix entries: {result.stderr.strip()}")


def timed(program, cwd, requests, runs, trivial=False):
    start = time.perf_counter()
    for i in range(runs):
        env, body, expect = requests[i % len(requests)]
        expect = b"Content-type" if trivial else expect
        out = request(program, cwd, env, body)
        if expect not in out:
            sys.exit(f"{program}: unexpected answer {out[-400:]!r}")
    return (time.perf_counter() - start) / runs


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--short", action="store_true", help="5 rounds of 4 requests")
    args = parser.parse_args()
    if args.short:
        args.runs, args.rounds = 4, 5
    build = os.path.abspath(args.build)
    trivial = os.path.join(build, "bench", "webfw_trivial_cgi")
    stage = os.path.join(build, "home")
    tools = os.path.join(build, "tests")
    if not os.path.exists(trivial) or not os.path.exists(os.path.join(tools, "lda_slapd_control")):
        sys.exit("build first (the trivial C CGI is bench/webfw's)")

    ldahome.stop_on_signals()
    home = tempfile.mkdtemp(prefix="dirweb-settings-bench-")
    results = []
    try:
        ldahome.lay_out(home, stage)
        cgi_bin = os.path.join(home, "web", "cgi-bin")
        dirweb = os.path.join(cgi_bin, "dirweb.exe")
        port = ldahome.free_port()
        ldahome.start_slapd(home, tools, port, web_user=False)
        cookie = log_in(dirweb, cgi_bin, home)
        add_suffixes(dirweb, cgi_bin, home, cookie, tools, port)

        listing = [(environment(home, cookie, ""), "", b"o=bench49")]
        bodies = [f"Action=SvrEventNotification&Submit=Apply&MaxPerConnection={v}&MaxTotal=9"
                  for v in (7, 8)]
        settings = [(environment(home, cookie, b), b, b"The changes were saved.") for b in bodies]
        for env, _, _ in listing:
            env["QUERY_STRING"] = "Action=SfxList"
        cases = [("suffix list (50)", listing, 15.0), ("settings submission", settings, 8.0)]
        for name, requests, goal in cases:
            timed(dirweb, cgi_bin, requests, 2)  # warm the page cache
            dirweb_means, trivial_means = [], []
            for _ in range(args.rounds):
                dirweb_means.append(timed(dirweb, cgi_bin, requests, args.runs))
                trivial_means.append(timed(trivial, cgi_bin, requests, args.runs, True))
            ratios = [d / t for d, t in zip(dirweb_means, trivial_means)]
            results.append((name, statistics.median(dirweb_means),
                            statistics.median(trivial_means), ratios, goal))
    finally:
        ldahome.stop_slapd(home)
        shutil.rmtree(home, ignore_errors=True)
    print(f"rounds {args.rounds}, requests per program and round {args.runs}")
    for name, dirweb_time, trivial_time, ratios, goal in results:
        ratio = statistics.median(ratios)
        print(f"{name + ':':22s} dirweb {dirweb_time * 1e3:8.3f} ms, trivial C CGI "
              f"{trivial_time * 1e3:7.3f} ms, median ratio {ratio:6.2f} (spread "
              f"{min(ratios):.2f}-{max(ratios):.2f}, goal at most {goal:.0f}x) "
              f"{'ok' if ratio <= goal else 'OVER'}")
        print(f"RESULT|dirweb {name}|trivial C CGI|{ratio:.3f}|{min(ratios):.3f}|"
              f"{max(ratios):.3f}|{goal:g}")


if __name__ == "__main__":
    main()
