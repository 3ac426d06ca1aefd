#!/usr/bin/env bash
# test_demo_script.sh DEMO_SH BUILD_DIR: the script behind ./run.sh demo, run three times in a row
# as a user would: with the factory transport code, with a wrong code (that run fails at the token
# initialisation, which it names), and with the factory code again. Each run starts from a fresh
# card, so the third run shows the first run's steps; no run shows a PIN or a transport code.
set -u
demo=$1
build=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

run() {  # run NAME: one demo run, its output kept in $out/NAME; answers its exit status
  "$demo" "$build" >"$out/$1" 2>&1
}
fail() {
  echo "FAILED: $1"
  [ -n "${2:-}" ] && sed 's/^/   | /' "$out/$2"
  exit 1
}

run first
rc=$?
if [ $rc -eq 77 ]; then
  cat "$out/first"
  exit 77
fi
[ $rc -eq 0 ] || fail "the first run ended with $rc" first
ZET_DEMO_TRANSPORT_CODE=1357 run wrong
rc=$?
[ $rc -eq 1 ] || fail "the run with a wrong code ended with $rc, not 1" wrong
grep -q "^FAILED at step 2" "$out/wrong" || fail "the wrong code's step is not named" wrong
grep -q "every step succeeded" "$out/wrong" && fail "the failed run claims success" wrong
run third
rc=$?
[ $rc -eq 0 ] || fail "the run after the failed one ended with $rc" third

# The same steps in the first and third runs (the work folder's name differs each time).
steps() { grep -E '^(==|\$)' "$out/$1" | sed 's|/tmp/tmp\.[A-Za-z0-9]*/||g'; }
diff <(steps first) <(steps third) >"$out/diff" || fail "the third run differs from the first" diff
for n in 1 2 3 4 5 6 7 8; do
  grep -q "^== $n\. " "$out/first" || fail "step $n is missing" first
done
grep -q "Verified OK" "$out/first" || fail "OpenSSL did not verify the card's signature" first
grep -q "decrypted: a secret for the card" "$out/first" || fail "the decryption is not shown" first
grep -q "token label *: ZET demo" "$out/first" || fail "the new label is not shown" first
grep -q "^== every step succeeded$" "$out/third" || fail "the third run does not succeed" third

# Neither the PINs nor the factory code 9476 nor the wrong code 1357 shows, as text or as bytes.
for name in first wrong third; do
  if grep -qE '11223344|4321|9476|1357|39 34 37 36|31 33 35 37' "$out/$name"; then
    fail "the run '$name' shows a PIN or a transport code" "$name"
  fi
done
echo "three demo runs: the same steps each time; the wrong code failed only its own run"
