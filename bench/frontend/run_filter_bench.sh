#!/usr/bin/env bash
# Runs the search filter benchmark: per shape, our time against OpenLDAP's encoder on the
# same text (ratio below 1: we are faster), and how our time grows with the length (a
# flat list ten times longer should take about ten times as long). Ours and OpenLDAP's
# runs are interleaved at random, medians of five rounds (--short: three, shorter runs).
# Usage: bench/frontend/run_filter_bench.sh [--short] [build dir]
set -euo pipefail
rounds=5
min_time=0.2
if [ "${1:-}" = "--short" ]; then
  rounds=3
  min_time=0.05
  shift
fi
build="${1:-build}"
program="$build/bench/filter_bench"
if [ ! -x "$program" ]; then
  echo "run_filter_bench: $program not built (cmake --build $build --target filter_bench)" >&2
  exit 1
fi
json="$(mktemp)"
trap 'rm -f "$json"' EXIT
# Our parser reads the attribute syntaxes from the schema of the staged home.
LDAPHOME="$(cd "$build/home" && pwd)" "$program" --benchmark_format=json \
  --benchmark_min_time="$min_time" --benchmark_repetitions="$rounds" \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true >"$json"
python3 - "$json" <<'PY'
import json, sys
results = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    test, shape, n = b["run_name"].split("/")    # BM_Filter_Ours/0/1000
    results[(test.split("_")[-1], int(shape), int(n))] = b["real_time"]
print(f"{'shape':<7} {'N':>7} {'ours us':>10} {'OpenLDAP us':>12} {'ratio':>7}")
for (who, shape, n) in sorted(k for k in results if k[0] == "Ours"):
    ours, theirs = results[(who, shape, n)], results[("OpenLDAP", shape, n)]
    name = "nested" if shape else "flat"
    print(f"{name:<7} {n:>7} {ours:>10.1f} {theirs:>12.1f} {ours / theirs:>7.2f}")
    print(f"RESULT|filter encode, {name} {n}|OpenLDAP filter encoder|{ours / theirs:.3f}|||")
flat = {n: t for (who, s, n), t in results.items() if who == "Ours" and s == 0}
print("growth of ours, flat 10000 -> 100000: %.1fx" % (flat[100000] / flat[10000]))
PY
