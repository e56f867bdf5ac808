#!/usr/bin/env python3
"""Runs a Google Benchmark program as five processes (rounds), each interleaving its cases
at random and taking the medians of its repetitions, and prints the rounds' medians as one
JSON list of {run name: nanoseconds}. One process shows ratios that move with where its
buffers landed and what else the machine ran meanwhile; five of them show the spread.

    gbench_rounds.py MIN_TIME REPETITIONS PROGRAM [ARGUMENT...]
"""
import json
import subprocess
import sys

ROUNDS = 5


def main(argv):
    min_time, repetitions, program = argv[:3]
    rounds = []
    for _ in range(ROUNDS):
        out = subprocess.run([program, *argv[3:], "--benchmark_format=json",
                              f"--benchmark_min_time={min_time}",
                              f"--benchmark_repetitions={repetitions}",
                              "--benchmark_enable_random_interleaving=true",
                              "--benchmark_report_aggregates_only=true"],
                             check=True, capture_output=True, text=True).stdout
        rounds.append({b["run_name"]: b["real_time"] for b in json.loads(out)["benchmarks"]
                       if b.get("aggregate_name") == "median"})
    json.dump(rounds, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
