#!/usr/bin/env bash
# Real PKCS#11 clients list, read, create and destroy objects through libZETP11 on the bench card
# (reader 00 00, user PIN 1234) after the bench program has laid a public data object, a public
# certificate and a private data object on it: pkcs11-tool shows the public ones without a login
# and the private one too with it; a PyKCS11 script searches, reads and changes objects.
#   usage: test_object_clients.sh LIBZETP11.so PYKCS11_SCRIPT LAYING_PROGRAM
# ZET_CLIENT_PRELOAD: what a sanitizer build of the library needs preloaded into the clients.
set -u
lib=$1 script=$2 lay=$3
run() { LD_PRELOAD="${ZET_CLIENT_PRELOAD:-}" ASAN_OPTIONS=detect_leaks=0 "$@"; }
rc=0
expect() {  # expect WHAT PATTERN OUTPUT
  if grep -qE -- "$2" <<<"$3"; then echo "ok   $1"; else echo "FAIL $1 (no '$2')"; rc=1; fi
}
refuse() {  # refuse WHAT PATTERN OUTPUT
  if grep -qE -- "$2" <<<"$3"; then echo "FAIL $1 ('$2')"; rc=1; else echo "ok   $1"; fi
}

"$lay" --gtest_filter=ObjectBench.LayTheClientObjects || { echo "FAIL laying the objects"; exit 1; }

out=$(run pkcs11-tool --module "$lib" -O 2>&1)
echo "$out"
expect "the public data object" "label: +'bench data'" "$out"
expect "the public certificate" "label: +bench cert" "$out"
expect "the certificate's id without its marker" "ID: +616263$" "$out"
refuse "no private object without a login" "bench secret" "$out"

out=$(run pkcs11-tool --module "$lib" --login --pin 1234 -O 2>&1)
echo "$out"
expect "the private object after the login" "label: +'bench secret'" "$out"
expect "the public ones still" "label: +bench cert" "$out"

run /usr/bin/python3 "$script" "$lib" || rc=1
exit $rc
