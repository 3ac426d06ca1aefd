#!/usr/bin/env bash
# Real PKCS#11 clients log in to libZETP11 on the bench card (reader 00 00; user PIN 1234, SO PIN
# 87654321, the PIN history refusing the last PIN): pkcs11-tool's login with the right and a
# wrong PIN, its PIN change and the SO's PIN initialisation, then a PyKCS11 script on the PIN the
# SO set; the library's trace of these runs holds no PIN.
#   usage: test_login_clients.sh LIBZETP11.so PYKCS11_SCRIPT TRACE_LOG
# ZET_CLIENT_PRELOAD: what a sanitizer build of the library needs preloaded into the clients.
set -u
lib=$1 script=$2 trace=$3
run() { LD_PRELOAD="${ZET_CLIENT_PRELOAD:-}" ASAN_OPTIONS=detect_leaks=0 "$@"; }
rc=0
expect() {  # expect WHAT PATTERN OUTPUT
  if grep -qE -- "$2" <<<"$3"; then echo "ok   $1"; else echo "FAIL $1 (no '$2')"; rc=1; fi
}
refuse() {  # refuse WHAT PATTERN OUTPUT
  if grep -qE -- "$2" <<<"$3"; then echo "FAIL $1 ('$2')"; rc=1; else echo "ok   $1"; fi
}
mark=$(stat -c %s "$trace" 2>/dev/null || echo 0)

out=$(run pkcs11-tool --module "$lib" --login --pin 1234 -O 2>&1)
echo "$out"
refuse "login with the user PIN" "C_Login failed" "$out"

out=$(run pkcs11-tool --module "$lib" --login --pin 0000 -O 2>&1)
echo "$out"
expect "a wrong PIN" "CKR_PIN_INCORRECT" "$out"

out=$(run pkcs11-tool --module "$lib" --login --pin 1234 --change-pin --new-pin 904172 2>&1)
status=$?
echo "$out"
[ $status -eq 0 ] || { echo "FAIL change-pin exit $status"; rc=1; }
expect "PIN changed" "PIN successfully changed" "$out"
out=$(run pkcs11-tool --module "$lib" --login --pin 1234 -O 2>&1)
expect "the old PIN is refused after the change" "CKR_PIN_INCORRECT" "$out"
out=$(run pkcs11-tool --module "$lib" --login --pin 904172 -O 2>&1)
refuse "the new PIN logs in" "C_Login failed" "$out"

out=$(run pkcs11-tool --module "$lib" --login --login-type so --so-pin 87654321 --init-pin \
      --new-pin 580813 2>&1)
status=$?
echo "$out"
[ $status -eq 0 ] || { echo "FAIL init-pin exit $status"; rc=1; }
expect "user PIN set by the SO" "User PIN successfully initialized" "$out"
out=$(run pkcs11-tool --module "$lib" --login --pin 904172 -O 2>&1)
expect "the PIN before the initialisation is refused" "CKR_PIN_INCORRECT" "$out"

run /usr/bin/python3 "$script" "$lib" 580813 || rc=1

# The PyKCS11 script's PIN change after the other process's went through the vendor code of a
# changed PIN (and so through the logout), not through a try of the old PIN on the card.
if [ -f "$trace" ]; then
  expect "the changed PIN was seen as such" "<== End \(Error = 8000000f\)" "$(tail -c +$((mark + 1)) "$trace")"
fi

# No PIN of these runs in the trace, as text or as hex (the 4-digit user PIN is looked for as
# hex only: as text it is also a plain number).
if [ -f "$trace" ]; then
  written=$(tail -c +$((mark + 1)) "$trace")
  pins="904172 580813 112358 670251 428193 87654321"
  for pin in $pins; do
    refuse "no PIN $pin in the trace" "$pin" "$written"
  done
  for pin in 1234 0000 $pins; do
    hex=$(printf '%s' "$pin" | od -An -tx1 | tr -d ' \n')
    spaced=$(printf '%s' "$pin" | od -An -tx1 | sed 's/^ //' | tr -d '\n')
    refuse "no PIN $pin in hex in the trace" "$hex|${hex^^}|$spaced|${spaced^^}" "$written"
  done
else
  echo "FAIL no trace at $trace"; rc=1
fi
exit $rc
