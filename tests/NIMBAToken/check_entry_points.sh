#!/usr/bin/env bash
# The token-library entry points leave libZETP11.so under their plain names, and the token's
# C++ insides (recognition, the token class) stay inside.   usage: check_entry_points.sh LIB
set -u
lib=$1
names="CardIsSupportedByLib SetGlobals IsATRSupported GetSupportedCards"
defined=$(nm -D --defined-only "$lib" | awk '{print $NF}') || { echo "nm failed on $lib"; exit 1; }
rc=0
count=0
for n in $names; do
  count=$((count + 1))
  if ! grep -qx "$n" <<<"$defined"; then echo "missing export: $n"; rc=1; fi
done
[ "$count" -eq 4 ] || { echo "the list holds $count names"; rc=1; }
# Helpers that the entry points build on are not exported, plain or mangled.
for n in GetLibToken GetTokenLibType CheckIfATRSupported; do
  if grep -qx "$n" <<<"$defined"; then echo "unexpected export: $n"; rc=1; fi
done
leaked=$(grep '^_Z' <<<"$defined" | c++filt | grep -E 'NimbaRecognition|NimbaTokenInfo|NimbaToken::|GetLibToken|GetTokenLibType' || true)
if [ -n "$leaked" ]; then echo "internal symbols exported:"; echo "$leaked"; rc=1; fi
echo "token-library entry points: $count checked"
exit $rc
