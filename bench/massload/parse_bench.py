#!/usr/bin/env python3
"""Times the bulk loader's passes over generated LDIF files (gen_ldif.py) against a raw
read of the same file, and prints seconds (medians), peak RSS and the ratio pass/raw for
each shape (for bench/run_all: the median and spread of the rounds' ratios). Runs are interleaved (raw, pass 1, passes 1 and 2, raw, ...). "pass1" is the
parent-DN pass alone; "passes" is both passes into load files (tests' massload_passes: a
new store for the tree's EIDs and the leaves' duplicate checks, every entry written). The
files live in a temporary directory that is removed afterwards.

    parse_bench.py --bin build/bench [--passes build/tests/massload_passes]
                   [--schema data/schema] [--entries 100000] [--rounds 5] [--short]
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
SHAPES = ["flat", "deep", "groups", "acl", "long"]


def run(tool, mode, path):
    out = subprocess.run([tool, mode, path], check=True, capture_output=True, text=True).stdout
    seconds, rss_kb, nodes = out.split()
    return float(seconds), int(rss_kb), int(nodes)


def run_passes(tool, schema, path, work):
    """Both passes into a fresh output directory and home: (seconds, peak RSS in kB)."""
    home, out = os.path.join(work, "home"), os.path.join(work, "out")
    for d in (home, out):
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
    argv = [tool, "--input", path, "--out", out, "--suffix", "o=example"]
    for name in ("V3.system.at", "V3.zorvex.at"):
        argv += ["--schema", os.path.join(schema, name)]
    env = dict(os.environ, LDAPHOME=home, QUARNINSTANCE="BENCH")
    start = time.monotonic()
    child = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.monotonic() - start
    output = child.stdout.read().decode()
    child.stdout.close()
    child.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"massload_passes failed on {path}:\n{output[-2000:]}")
    return seconds, usage.ru_maxrss


def spread(ours, raw):
    """"median|lowest|highest" of the rounds' ratios, round by round."""
    ratios = [a / b for a, b in zip(ours, raw)]
    return f"{statistics.median(ratios):.3f}|{min(ratios):.3f}|{max(ratios):.3f}"


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True, help="folder of massload_pass_bench")
    parser.add_argument("--passes", help="massload_passes (default: BIN/../tests/)")
    parser.add_argument("--schema", default=os.path.join(HERE, "..", "..", "data", "schema"))
    parser.add_argument("--entries", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--short", action="store_true", help="10,000 entries, 5 rounds")
    parser.add_argument("--shapes", default=",".join(SHAPES))
    args = parser.parse_args(argv)
    if args.short:
        args.entries, args.rounds = 10_000, 5
    tool = os.path.join(args.bin, "massload_pass_bench")
    passes_tool = args.passes or os.path.join(args.bin, "..", "tests", "massload_passes")
    print(f"{'shape':8} {'MB':>7} {'raw s':>8} {'pass1 s':>8} {'ratio':>7} {'RSS MB':>7} "
          f"{'pdns':>7} {'1+2 s':>8} {'ratio':>7} {'RSS MB':>7}")
    with tempfile.TemporaryDirectory(prefix="massload-bench-") as work:
        for shape in args.shapes.split(","):
            path = os.path.join(work, f"{shape}.ldif")
            subprocess.run([sys.executable, os.path.join(HERE, "gen_ldif.py"), "--shape", shape,
                            "--entries", str(args.entries), "--output", path], check=True)
            raw, passes, both, rss, both_rss, nodes = [], [], [], 0, 0, 0
            for _ in range(args.rounds):
                raw.append(run(tool, "raw", path)[0])
                seconds, rss_kb, nodes = run(tool, "pass1", path)
                passes.append(seconds)
                rss = max(rss, rss_kb)
                seconds, rss_kb = run_passes(passes_tool, args.schema, path, work)
                both.append(seconds)
                both_rss = max(both_rss, rss_kb)
            r, p, b = statistics.median(raw), statistics.median(passes), statistics.median(both)
            size = os.path.getsize(path) / 1e6
            print(f"{shape:8} {size:7.1f} {r:8.3f} {p:8.3f} {p / r:7.1f} {rss / 1024:7.1f} "
                  f"{nodes:7d} {b:8.3f} {b / r:7.1f} {both_rss / 1024:7.1f}")
            print(f"RESULT|massload pass 1, {shape}|raw read|{spread(passes, raw)}|")
            print(f"RESULT|massload passes 1 and 2, {shape}|raw read|{spread(both, raw)}|")
            os.remove(path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
