#!/usr/bin/env python3
"""Times the bulk loader's passes over generated LDIF files (gen_ldif.py) against a raw
read of the same file, and prints seconds (medians), peak RSS and the ratio pass/raw for
each shape. Runs are interleaved (raw, pass, raw, pass, ...). The files live in a temporary
directory that is removed afterwards. Only the parent-DN pass exists so far; the entry pass
joins it when it is built.

    parse_bench.py --bin build/bench [--entries 100000] [--rounds 5] [--short]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SHAPES = ["flat", "deep", "groups", "acl", "long"]


def run(tool, mode, path):
    out = subprocess.run([tool, mode, path], check=True, capture_output=True, text=True).stdout
    seconds, rss_kb, nodes = out.split()
    return float(seconds), int(rss_kb), int(nodes)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", required=True, help="folder of massload_pass_bench")
    parser.add_argument("--entries", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--short", action="store_true", help="10,000 entries, 3 rounds")
    parser.add_argument("--shapes", default=",".join(SHAPES))
    args = parser.parse_args(argv)
    if args.short:
        args.entries, args.rounds = 10_000, 3
    tool = os.path.join(args.bin, "massload_pass_bench")
    print(f"{'shape':8} {'MB':>7} {'raw s':>8} {'pass1 s':>8} {'ratio':>7} {'RSS MB':>7} {'pdns':>7}")
    with tempfile.TemporaryDirectory(prefix="massload-bench-") as work:
        for shape in args.shapes.split(","):
            path = os.path.join(work, f"{shape}.ldif")
            subprocess.run([sys.executable, os.path.join(HERE, "gen_ldif.py"), "--shape", shape,
                            "--entries", str(args.entries), "--output", path], check=True)
            raw, passes, rss, nodes = [], [], 0, 0
            for _ in range(args.rounds):
                raw.append(run(tool, "raw", path)[0])
                seconds, rss_kb, nodes = run(tool, "pass1", path)
                passes.append(seconds)
                rss = max(rss, rss_kb)
            r, p = statistics.median(raw), statistics.median(passes)
            size = os.path.getsize(path) / 1e6
            print(f"{shape:8} {size:7.1f} {r:8.3f} {p:8.3f} {p / r:7.1f} {rss / 1024:7.1f} {nodes:7d}")
            print(f"RESULT|massload pass 1, {shape}|raw read|{p / r:.3f}|||")
            os.remove(path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
