#!/usr/bin/env bash
# Runs the search filter benchmark: per shape, our time against OpenLDAP's encoder on the
# same text (ratio below 1: we are faster), and how our time grows with the length (a
# flat list ten times longer should take about ten times as long). The benchmark runs as
# five processes (rounds), each interleaving ours and OpenLDAP's runs at random and taking
# the medians of its repetitions (five; --short: three, shorter runs); the table shows the
# median of the five rounds' ratios and their spread.
# Usage: bench/frontend/run_filter_bench.sh [--short] [build dir]
set -euo pipefail
repetitions=5
min_time=0.2
if [ "${1:-}" = "--short" ]; then
  repetitions=3
  min_time=0.05
  shift
fi
build="${1:-build}"
program="$build/bench/filter_bench"
if [ ! -x "$program" ]; then
  echo "run_filter_bench: $program not built (cmake --build $build --target filter_bench)" >&2
  exit 1
fi
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
# Our parser reads the attribute syntaxes from the schema of the staged home.
home="$(cd "$build/home" && pwd)"
LDAPHOME="$home" python3 "$(dirname "$0")/gbench_rounds.py" "$min_time" "$repetitions" \
  "$program" >"$scratch/rounds.json"
python3 - "$scratch/rounds.json" <<'PY'
import json, statistics, sys
rounds = []
for medians in json.load(open(sys.argv[1])):
    results = {}
    for name, real_time in medians.items():    # BM_Filter_Ours/0/1000
        test, shape, n = name.split("/")
        results[(test.split("_")[-1], int(shape), int(n))] = real_time
    rounds.append(results)
print(f"{'shape':<7} {'N':>7} {'ours us':>10} {'OpenLDAP us':>12} {'ratio':>7} {'spread':>12}")
for (who, shape, n) in sorted(k for k in rounds[0] if k[0] == "Ours"):
    ours = [r[(who, shape, n)] for r in rounds]
    theirs = [r[("OpenLDAP", shape, n)] for r in rounds]
    ratios = [a / b for a, b in zip(ours, theirs)]
    median = statistics.median(ratios)
    name = "nested" if shape else "flat"
    print(f"{name:<7} {n:>7} {statistics.median(ours):>10.1f} {statistics.median(theirs):>12.1f} "
          f"{median:>7.2f} {min(ratios):>5.2f}-{max(ratios):.2f}")
    print(f"RESULT|filter encode, {name} {n}|OpenLDAP filter encoder|{median:.3f}|"
          f"{min(ratios):.3f}|{max(ratios):.3f}|")
flat = {n: statistics.median(r[("Ours", 0, n)] for r in rounds)
        for (who, s, n) in rounds[0] if who == "Ours" and s == 0}
print("growth of ours, flat 10000 -> 100000: %.1fx" % (flat[100000] / flat[10000]))
PY
