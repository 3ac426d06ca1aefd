#!/usr/bin/env bash
# pkcs11-tool's random bytes and digests through libZETP11 on the bench (the simulated token card
# in reader 00 00), each result checked: the byte counts, not all zero and differing between two
# draws; the digests equal openssl dgst's.
#   usage: test_crypto_clients.sh LIBZETP11.so
# ZET_CLIENT_PRELOAD: what a sanitizer build of the library needs preloaded into the clients.
set -u
lib=$1
run() { LD_PRELOAD="${ZET_CLIENT_PRELOAD:-}" ASAN_OPTIONS=detect_leaks=0 "$@"; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rc=0
check() {  # check WHAT CONDITION-RESULT
  if [ "$2" = yes ]; then echo "ok   $1"; else echo "FAIL $1"; rc=1; fi
}

for n in 32 300; do
  run pkcs11-tool --module "$lib" --generate-random $n --output-file "$work/r1" >/dev/null 2>&1
  run pkcs11-tool --module "$lib" --generate-random $n --output-file "$work/r2" >/dev/null 2>&1
  size=$(stat -c %s "$work/r1" 2>/dev/null || echo 0)
  check "generate-random $n gives $n bytes (got $size)" "$([ "$size" = $n ] && echo yes)"
  check "generate-random $n is not all zero" \
    "$(cmp -s "$work/r1" <(head -c $n /dev/zero) || echo yes)"
  check "two draws of $n differ" "$(cmp -s "$work/r1" "$work/r2" || echo yes)"
done

head -c 100000 /dev/urandom > "$work/data"
for m in SHA-1:sha1 SHA256:sha256 SHA384:sha384 SHA512:sha512 MD5:md5; do
  mech=${m%%:*} alg=${m##*:}
  run pkcs11-tool --module "$lib" -m "$mech" --hash --input-file "$work/data" \
    --output-file "$work/digest" >/dev/null 2>&1
  want=$(openssl dgst -"$alg" -binary "$work/data" | od -An -tx1 | tr -d ' \n')
  got=$(od -An -tx1 "$work/digest" 2>/dev/null | tr -d ' \n')
  check "hash $mech equals openssl dgst -$alg" "$([ -n "$got" ] && [ "$got" = "$want" ] && echo yes)"
done
exit $rc
