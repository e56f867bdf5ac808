#!/bin/sh
# Runs a command and succeeds when it ends with the expected exit status and its output
# (standard output and error) holds the pattern (grep -E); prints the output.
# usage: expect_status.sh STATUS PATTERN COMMAND [ARGUMENT...]
expected=$1
pattern=$2
shift 2
output=$("$@" 2>&1)
status=$?
printf '%s\n' "$output"
if [ "$status" -ne "$expected" ]; then
  echo "exit status $status, expected $expected"
  exit 1
fi
printf '%s\n' "$output" | grep -Eq "$pattern" || { echo "no line matches: $pattern"; exit 1; }
