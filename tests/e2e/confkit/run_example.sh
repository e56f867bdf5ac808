#!/usr/bin/env bash
# Runs the C client on a private copy of the sample configuration (mode 0640, so that
# keeping the mode is seen), then again on the file it changed, as a user reruns it, and
# once more quietly, as the demo runs it (one line).
set -euo pipefail
example="$1"
sample="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp "$sample" "$work/slapd32.conf"
chmod 0640 "$work/slapd32.conf"
"$example" "$work/slapd32.conf" 3890
"$example" "$work/slapd32.conf" 3890
# Quiet, as the demo runs it: one line.
quiet="$("$example" -q "$work/slapd32.conf" 3890)"
[ "$(printf '%s\n' "$quiet" | wc -l)" -eq 1 ] && [[ "$quiet" == *"all checks passed"* ]] ||
  { echo "quiet run: $quiet" >&2; exit 1; }
