#!/usr/bin/env python3
"""Whole-process time of dirweb against a trivial C CGI program, as a web server starts
them: one process per request, a CGI environment, the working directory the home's
cgi-bin. Two requests: the login form (Action=Login) and a page behind the credential
gate requested without a login, which answers the start page (Action=SvrStatusGeneral).
Then the task pages: the running page of a task with 1,000 output lines against the same
trivial CGI (rounds interleaved ABAB, the median of the rounds; goal: 8x at most), and
the request that starts a task (through taskrunner, a script of the test in debug mode;
goal: under 400 ms, of which 250 ms are the wait for the runner). And the server pages
logged on: the status page (goal: 10x at most) and the general properties page (6x).

    python3 bench/dirweb/run_bench.py --build build [--runs 300] [--rounds 5] [--short]

The home is laid out like a live installation (sample configuration, fresh web key);
the directory server is not started, so the run state is read from the home and no
LDAP connection is made. Every case alternates the two programs (ABAB) and prints the
median time per request, the median ratio and its spread, and a line
"RESULT|path|peer|median|lowest|highest|goal" that bench/run_all gathers.

A last case starts the home's managed slapd, adds 100 replicas through the add page and
times the replica list (Action=DBReplicaList, signed on) against the trivial program,
interleaved, as the median of the rounds. The goal is a ratio of at most 10.
"""
import argparse
import fcntl
import os
import statistics
import shutil
import subprocess
import urllib.parse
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


def log_in(cgi_bin, base):
    """The administrator's cookie (the server is stopped: the configuration's password)."""
    admin = ldahome.ADMIN_DN.replace("=", "%3D")
    body = f"Action=Login&Username={admin}&Password={ldahome.ADMIN_PASSWORD}&Submit=Log+on"
    env = dict(base, REQUEST_METHOD="POST", CONTENT_LENGTH=str(len(body)),
               CONTENT_TYPE="application/x-www-form-urlencoded", QUERY_STRING="",
               HTTP_ORIGIN="http://127.0.0.1:8080", HTTP_HOST="127.0.0.1:8080",
               SERVER_NAME="127.0.0.1", SERVER_PORT="8080")
    result = subprocess.run([os.path.join(cgi_bin, "dirweb.exe")], cwd=cgi_bin, env=env,
                            input=body.encode(), stdout=subprocess.PIPE)
    for line in result.stdout.decode("latin-1").split("\n"):
        if line.startswith("Set-Cookie: ldapweb="):
            return "ldapweb=" + line[len("Set-Cookie: ldapweb="):].split(";")[0]
    sys.exit("the bench could not log on")


def seed_running_export(home, lines):
    """Export_LDIF as a live runner leaves it: phase 3, its run lock held (by us)."""
    etc = os.path.join(home, "etc")
    with open(os.path.join(etc, "Export_LDIF.tsk"), "w") as out:
        out.write("zorvex-taskstate 1\nphase 3\nproxy-pid 1\ntask-pid 1\n"
                  f"start {int(time.time())}\nstop 0\nexit 11111\ncommand \nend\n")
    with open(os.path.join(home, "var", "ldap", "Export_LDIF.out"), "w") as out:
        for number in range(lines):
            out.write(f"Exporting entry {number}: cn=user{number},ou=people,o=example <ok>\n")
    lock = open(os.path.join(etc, "Export_LDIF.run"), "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    return lock


def task_cases(home, cgi_bin, base, trivial, rounds, runs):
    cookie = log_in(cgi_bin, base)
    dirweb = os.path.join(cgi_bin, "dirweb.exe")
    env = dict(base, QUERY_STRING="Action=Export_LDIF&millisecs=2000", HTTP_COOKIE=cookie)
    pages = {}
    for lines in (0, 1000):
        lock = seed_running_export(home, lines)
        run(dirweb, cgi_bin, env, 5, b'id="task-running"')
        ratios, page_times, trivial_times = [], [], []
        for _ in range(rounds):
            page_time = run(dirweb, cgi_bin, env, runs, b'id="task-running"')
            trivial_time = run(trivial, cgi_bin, env, runs, b"Content-type")
            page_times.append(page_time)
            trivial_times.append(trivial_time)
            ratios.append(page_time / trivial_time)
        lock.close()
        pages[lines] = (page_times, trivial_times, ratios)

    # The start: debug mode, a script that ends at once.
    open(os.path.join(home, "etc", "dirweb.dbg"), "w").close()
    script = os.path.join(home, "bin", "DBOptimize.cmd")
    with open(script, "w") as out:
        out.write("echo optimised\n")
    os.chmod(script, 0o700)
    post = dict(base, REQUEST_METHOD="POST", QUERY_STRING="", HTTP_COOKIE=cookie,
                HTTP_ORIGIN="http://127.0.0.1:8080", HTTP_HOST="127.0.0.1:8080",
                SERVER_NAME="127.0.0.1", SERVER_PORT="8080",
                CONTENT_TYPE="application/x-www-form-urlencoded")
    starts = []
    for _ in range(rounds):
        for body in ("Action=DBOptimize&ClearResults=Clear", "Action=DBOptimize&Submit=Submit"):
            begin = time.perf_counter()
            result = subprocess.run([dirweb], cwd=cgi_bin, input=body.encode(),
                                    env=dict(post, CONTENT_LENGTH=str(len(body))),
                                    stdout=subprocess.PIPE)
            elapsed = time.perf_counter() - begin
        if b"task-" not in result.stdout:
            sys.exit(f"the start failed: {result.stdout[-500:]!r}")
        starts.append(elapsed)
        time.sleep(0.3)  # let the runner write its end
    for lines, (page_times, trivial_times, ratios) in pages.items():
        print(f"RESULT|dirweb task running page, {lines:,} lines|trivial C CGI|"
              f"{statistics.median(ratios):.3f}|{min(ratios):.3f}|{max(ratios):.3f}|"
              f"{8 if lines else ''}")
        print(f"running page, {lines:,} output lines ({rounds} rounds of {runs}, ABAB): dirweb "
              f"{statistics.median(page_times) * 1e3:7.3f} ms, trivial C CGI "
              f"{statistics.median(trivial_times) * 1e3:7.3f} ms, median ratio "
              f"{statistics.median(ratios):.2f} (goal at 1,000 lines: 8 at most)")
    print(f"start request (median of {rounds}): {statistics.median(starts) * 1e3:.1f} ms "
          "(goal: under 400 ms)")
    print(f"RESULT|dirweb task start request (ms)|none: milliseconds|"
          f"{statistics.median(starts) * 1e3:.1f}|{min(starts) * 1e3:.1f}|"
          f"{max(starts) * 1e3:.1f}|400")


def server_page_cases(cgi_bin, base, trivial, rounds, runs):
    """The status page (goal: 10x the trivial CGI at most) and the general properties page
    (6x at most), logged on, the server stopped; rounds interleaved ABAB, medians."""
    cookie = log_in(cgi_bin, base)
    dirweb = os.path.join(cgi_bin, "dirweb.exe")
    for name, query, expect, goal in (
            ("status page", "Action=SvrStatusGeneral", b'id="RunStatus"', 10),
            ("general page", "Action=SvrPropertiesGeneral", b'id="general-form"', 6)):
        env = dict(base, QUERY_STRING=query, HTTP_COOKIE=cookie)
        run(dirweb, cgi_bin, env, 5, expect)
        page_times, trivial_times, ratios = [], [], []
        for _ in range(rounds):
            page_time = run(dirweb, cgi_bin, env, runs, expect)
            trivial_time = run(trivial, cgi_bin, env, runs, b"Content-type")
            page_times.append(page_time)
            trivial_times.append(trivial_time)
            ratios.append(page_time / trivial_time)
        print(f"{name} ({rounds} rounds of {runs}, ABAB): dirweb "
              f"{statistics.median(page_times) * 1e3:7.3f} ms, trivial C CGI "
              f"{statistics.median(trivial_times) * 1e3:7.3f} ms, median ratio "
              f"{statistics.median(ratios):.2f} (goal: {goal} at most)")
        print(f"RESULT|dirweb {name}, signed on|trivial C CGI|{statistics.median(ratios):.3f}|"
              f"{min(ratios):.3f}|{max(ratios):.3f}|{goal}")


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
        ratios = [a / b for a, b in zip(dirweb_rounds, trivial_rounds)]
        return statistics.median(dirweb_rounds), statistics.median(trivial_rounds), ratios
    finally:
        ldahome.stop_slapd(home)
        shutil.rmtree(home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--runs", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--short", action="store_true", help="few runs, for a quick look")
    args = parser.parse_args()
    if args.short:
        args.runs = 20
        args.rounds = max(args.rounds, 5)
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
            dirweb_times, trivial_times, ratios = [], [], []
            for _ in range(args.rounds):  # ABAB request by request: both see the same load
                dirweb_time = trivial_time = 0.0
                for _ in range(args.runs):
                    dirweb_time += run(dirweb, cgi_bin, env, 1, expect) / args.runs
                    trivial_time += run(trivial, cgi_bin, env, 1, b"Content-type") / args.runs
                dirweb_times.append(dirweb_time)
                trivial_times.append(trivial_time)
                ratios.append(dirweb_time / trivial_time)
            results.append((name, dirweb_times, trivial_times, ratios))
        server_page_cases(cgi_bin, base, trivial, args.rounds, max(args.runs // 5, 10))
        task_cases(home, cgi_bin, base, trivial, args.rounds, max(args.runs // 5, 10))
    finally:
        shutil.rmtree(home, ignore_errors=True)
    print(f"requests per program, case and round: {args.runs}, rounds: {args.rounds}")
    for name, dirweb_times, trivial_times, ratios in results:
        print(f"{name + ':':20s} dirweb {statistics.median(dirweb_times) * 1e3:7.3f} ms, "
              f"trivial C CGI {statistics.median(trivial_times) * 1e3:7.3f} ms, median ratio "
              f"{statistics.median(ratios):.2f} (spread {min(ratios):.2f}-{max(ratios):.2f}, "
              "goal: 2 at most)")
        print(f"RESULT|dirweb {name}|trivial C CGI|{statistics.median(ratios):.3f}|"
              f"{min(ratios):.3f}|{max(ratios):.3f}|2")
    if not os.access("/usr/sbin/slapd", os.X_OK):
        print("replica list: skipped (no /usr/sbin/slapd)")
        return
    runs = max(args.runs // 10, 5)
    dirweb_time, trivial_time, ratios = replica_list_case(stage, build, trivial, args.rounds,
                                                          runs)
    print(f"{'replica list (100):':20s} dirweb {dirweb_time * 1e3:7.3f} ms, trivial C CGI "
          f"{trivial_time * 1e3:7.3f} ms, median ratio {statistics.median(ratios):.2f} "
          f"(median of {args.rounds} interleaved rounds of {runs}; goal at most 10)")
    print(f"RESULT|dirweb replica list (100)|trivial C CGI|{statistics.median(ratios):.3f}|"
          f"{min(ratios):.3f}|{max(ratios):.3f}|10")


if __name__ == "__main__":
    main()
