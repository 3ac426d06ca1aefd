#!/usr/bin/env bash
# Real PKCS#11 clients on libZETP11 inside the bench (one simulated card in reader 00 00, reader
# 00 01 empty): pkcs11-tool's library and slot listings, a PyKCS11 session script, and p11tool.
#   usage: bench_clients.sh LIBZETP11.so PYKCS11_SCRIPT
# ZET_CLIENT_PRELOAD: what a sanitizer build of the library needs preloaded into the clients.
set -u
lib=$1 script=$2
run() { LD_PRELOAD="${ZET_CLIENT_PRELOAD:-}" ASAN_OPTIONS=detect_leaks=0 "$@"; }
rc=0
expect() {  # expect WHAT PATTERN OUTPUT
  if grep -qE -- "$2" <<<"$3"; then echo "ok   $1"; else echo "FAIL $1 (no '$2')"; rc=1; fi
}

out=$(run pkcs11-tool --module "$lib" -I 2>&1)
echo "$out"
expect "cryptoki version" "Cryptoki version 2\.20" "$out"
expect "manufacturer" "Manufacturer +Korvel Smartcard Solutions" "$out"
expect "library" "Library +ZET Cryptoki \(ver 3\.1\)" "$out"

out=$(run pkcs11-tool --module "$lib" -L 2>&1)
echo "$out"
expect "first slot" "Slot 0 \(0x0\): Virtual PCD 00 00" "$out"
expect "token label" "token label +: NIMBA test token" "$out"
expect "token manufacturer" "token manufacturer +: Korvel Smartcard Solutions" "$out"
expect "token flags" "token flags +:.*token initialized" "$out"
expect "empty reader" "Slot 1 \(0x1\): Virtual PCD 00 01" "$out"

run /usr/bin/python3 "$script" "$lib" || rc=1

# A child forked after C_Initialize initialises its own library and finds the token.
out=$(run pkcs11-tool --module "$lib" --test-fork 2>&1)
status=$?
echo "$out"
expect "fork: the child initialises" "Calling C_Initialize in forked child process" "$out"
expect "fork: the child finds the token" "Using slot 0 with a present token" "$out"
[ $status -eq 0 ] || { echo "FAIL fork test exit $status"; rc=1; }

# GnuTLS asks every module not to create threads of its own (CKF_LIBRARY_CANT_CREATE_OS_THREADS);
# this library needs its card-event listeners and refuses as PKCS#11 says.
# (Under a sanitizer preload p11tool itself hangs in its exit handlers: the timeout ends it.)
out=$(run timeout 15 p11tool --provider "$lib" --list-tokens 2>&1)
echo "$out"
expect "p11tool told the library needs its threads" "Thread locking error|initialization error" "$out"
exit $rc
