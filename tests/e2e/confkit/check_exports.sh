#!/usr/bin/env bash
# The shared library exports exactly the functions of its version script.
set -euo pipefail
library="$1"
map="$2"
expected="$(sed -n '/global:/,/local:/p' "$map" | tr ' ;' '\n\n' | grep -E '^(cfg_|get)' | sort)"
actual="$(nm -D --defined-only "$library" | awk 'NF == 3 {print $3}' | sort)"
if [ "$expected" != "$actual" ]; then
  echo "exports differ from the version script:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
count="$(echo "$actual" | wc -l)"
echo "exports: $count"
[ "$count" -eq 41 ]
