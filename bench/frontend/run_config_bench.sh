#!/usr/bin/env bash
# Runs the configuration reader benchmark and prints each reader's median time against its
# floor (a figure), and each reader's cost of the store back ends against slaptest -f's on
# an equivalent file (ratio: ours / slaptest; the goal is at most 1.5).
# Usage: bench/frontend/run_config_bench.sh [build dir] [--short]
set -euo pipefail
build="${1:-build}"
program="$build/bench/config_bench"
if [ ! -x "$program" ]; then
  echo "run_config_bench: $program not built (cmake --build $build --target config_bench)" >&2
  exit 1
fi
LDAPHOME="${LDAPHOME:-$build/home}" "$program" ${2:-}
