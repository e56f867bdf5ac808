#!/usr/bin/env bash
# Runs the LDIF line benchmark and prints, per case, our time against OpenLDAP's on the same
# values (ratio below 1: we are faster).
# Usage: bench/frontend/run_ldif_bench.sh [build dir] [--short]
set -euo pipefail
build="${1:-build}"
program="$build/bench/ldif_line_bench"
if [ ! -x "$program" ]; then
  echo "run_ldif_bench: $program not built (cmake --build $build --target ldif_line_bench)" >&2
  exit 1
fi
json="$(mktemp)"
trap 'rm -f "$json"' EXIT
min_time=0.2
[ "${2:-}" = "--short" ] && min_time=0.05
# Five repetitions in random order (ours and OpenLDAP's see the same load); medians count.
"$program" --benchmark_format=json --benchmark_min_time="$min_time" --benchmark_repetitions=5 \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true >"$json"
python3 - "$json" <<'PY'
import json, sys
results = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    name = b["run_name"]                       # BM_Encode_Ours/200/1
    test, size, binary = name.split("/")
    op, who = test[3:].split("_")
    results[(op, int(size), int(binary), who)] = b["real_time"]
print(f"{'operation':<8} {'value':>6} {'kind':<7} {'ours ns':>10} {'OpenLDAP ns':>12} {'ratio':>7}")
for op in ("Encode", "Parse"):
    for size in (20, 200, 4096):
        for binary in (0, 1):
            ours = results[(op, size, binary, "Ours")]
            theirs = results[(op, size, binary, "OpenLDAP")]
            kind = "binary" if binary else "text"
            print(f"{op:<8} {size:>6} {kind:<7} {ours:>10.1f} {theirs:>12.1f} {ours / theirs:>7.2f}")
            goal = "1" if (op, size, binary) == ("Parse", 20, 0) else ""
            print(f"RESULT|LDIF line {op.lower()}, {size} bytes {kind}|OpenLDAP ldif|"
                  f"{ours / theirs:.3f}|||{goal}")
PY
