#!/bin/sh
# The LDIF sample and its flat equivalent build the same back ends: types, flags, suffixes
# and slots agree, both finish with 0, and no password reaches either dump.
# usage: dumps_agree.sh SERVERHOST HOME
set -eu
serverhost=$1
home=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
LDAPHOME=$home "$serverhost" --kind 1 --dump >"$scratch/ldif" 2>"$scratch/ldif.err"
LDAPHOME=$home "$serverhost" --kind 1 --flat "$home/etc/slapd.conf" --dump >"$scratch/flat" 2>"$scratch/flat.err"
for form in ldif flat; do
  grep -q '^result 0$' "$scratch/$form" || { echo "$form: no result 0"; cat "$scratch/$form"; exit 1; }
  if grep -Eq 'secret|keypass|crlpass|tw8k615' "$scratch/$form" "$scratch/$form.err"; then
    echo "$form: a password was printed"; exit 1
  fi
  grep -E '^(backend|  suffix|  slots|  limits)|^setting (port|sizeLimit|timeLimit|schemacheck|schemaDefinitions|PWencryption|errorLog|sysLogLevel|published)' \
    "$scratch/$form" | sed 's/ kind=[0-9]*//' >"$scratch/$form.cut"
done
diff "$scratch/ldif.cut" "$scratch/flat.cut"
echo "dumps agree"
