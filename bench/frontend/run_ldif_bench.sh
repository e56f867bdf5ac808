#!/usr/bin/env bash
# Runs the LDIF line benchmark and prints, per case, our time against OpenLDAP's on the same
# values (ratio below 1: we are faster).
# Usage: bench/frontend/run_ldif_bench.sh [build dir] [--short]
#
# One process shows a ratio that moves with where its buffers landed and what else the
# machine ran meanwhile, so the benchmark runs as five processes, each taking the medians
# of five repetitions (three in the short mode) in random order; the table shows the
# median of the five ratios and their spread.
set -euo pipefail
build="${1:-build}"
program="$build/bench/ldif_line_bench"
if [ ! -x "$program" ]; then
  echo "run_ldif_bench: $program not built (cmake --build $build --target ldif_line_bench)" >&2
  exit 1
fi
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
min_time=0.2 repetitions=5
[ "${2:-}" = "--short" ] && min_time=0.05 repetitions=3
python3 "$(dirname "$0")/gbench_rounds.py" "$min_time" "$repetitions" "$program" \
  >"$scratch/rounds.json"
python3 - "$scratch/rounds.json" <<'PY'
import json, statistics, sys
rounds = []
for medians in json.load(open(sys.argv[1])):
    results = {}
    for name, real_time in medians.items():    # BM_Encode_Ours/200/1
        test, size, binary = name.split("/")
        op, who = test[3:].split("_")
        results[(op, int(size), int(binary), who)] = real_time
    rounds.append(results)
print(f"{'operation':<8} {'value':>6} {'kind':<7} {'ours ns':>10} {'OpenLDAP ns':>12} {'ratio':>7} "
      f"{'spread':>13}")
for op in ("Encode", "Parse"):
    for size in (20, 200, 4096):
        for binary in (0, 1):
            ours = [r[(op, size, binary, "Ours")] for r in rounds]
            theirs = [r[(op, size, binary, "OpenLDAP")] for r in rounds]
            ratios = [a / b for a, b in zip(ours, theirs)]
            median = statistics.median(ratios)
            kind = "binary" if binary else "text"
            print(f"{op:<8} {size:>6} {kind:<7} {statistics.median(ours):>10.1f} "
                  f"{statistics.median(theirs):>12.1f} {median:>7.2f} "
                  f"{min(ratios):>6.2f}-{max(ratios):.2f}")
            goal = "1" if (op, size, binary) == ("Parse", 20, 0) else ""
            print(f"RESULT|LDIF line {op.lower()}, {size} bytes {kind}|OpenLDAP ldif|"
                  f"{median:.3f}|{min(ratios):.3f}|{max(ratios):.3f}|{goal}")
PY
