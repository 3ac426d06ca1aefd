#!/usr/bin/env bash
# Checks the dynamic symbols of libZETP11.so against the card-command API: every listed function
# is exported, no other NIMBA symbol is, and nothing of the command layer's C++ leaks out.
# usage: check_exports.sh LIBRARY NAMES_FILE
set -euo pipefail
lib=$1
names=$2
defined=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort -u)
status=0
missing=$(comm -23 <(sort -u "$names") <(grep -E '^NIMBA' <<<"$defined" || true))
if [ -n "$missing" ]; then
  echo "not exported:"; echo "$missing"; status=1
fi
extra=$(comm -13 <(sort -u "$names") <(grep -E '^NIMBA' <<<"$defined" || true))
if [ -n "$extra" ]; then
  echo "exported but not part of the card-command API:"; echo "$extra"; status=1
fi
internal=$(grep -E '^_Z' <<<"$defined" | grep -E 'NIMBA|TLV|SelectResponse|WipingAllocator|Apdu' || true)
if [ -n "$internal" ]; then
  echo "internal symbols exported:"; echo "$internal" | c++filt; status=1
fi
count=$(grep -cE '^NIMBA' <<<"$defined" || true)
echo "NIMBA functions exported: $count (expected $(sort -u "$names" | wc -l))"
exit $status
