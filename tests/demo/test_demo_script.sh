#!/usr/bin/env bash
# test_demo_script.sh DEMO_SH BUILD_DIR: the script behind ./run.sh demo, run three times in a row
# as a user would: the factory code, a wrong code (that run fails), the factory code again. Each
# run starts from a fresh card, so the third run shows the first run's steps, all tries intact,
# and no run shows a transport code.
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
grep -q "FAILED: the transport code" "$out/wrong" || fail "the wrong code's step is not named" wrong
run third
rc=$?
[ $rc -eq 0 ] || fail "the run after the failed one ended with $rc" third

# The same steps in the first and third runs: the lines that carry no per-run random values (the
# key agreement's values and the secure-messaging bytes differ each time).
steps() {
  grep -E 'tries left|a wrong code|the transport code|state cleared|600 bytes|created|every step' "$out/$1"
}
diff <(steps first) <(steps third) >"$out/diff" || fail "the third run differs from the first" diff
grep -q 'tries left: *10 ' "$out/third" || fail "the third run does not start with all 10 tries" third
grep -q 'every step succeeded' "$out/third" || fail "the third run does not succeed" third
# The PKCS#11 part: pkcs11-tool sees the library and the token, the PyKCS11 script passes.
grep -q 'Library *ZET Cryptoki (ver 3.1)' "$out/first" || fail "pkcs11-tool saw no library" first
grep -q 'token label *: NIMBA test token' "$out/first" || fail "pkcs11-tool saw no token" first
if grep -q '^FAIL' "$out/first"; then fail "the PyKCS11 script failed" first; fi

# Neither the factory code 9476 nor the wrong code 1357 shows, as text or as command bytes.
for name in first wrong third; do
  if grep -qE '9476|1357|39 34 37 36|31 33 35 37' "$out/$name"; then
    fail "the run '$name' shows a transport code" "$name"
  fi
done
echo "three demo runs: the same steps each time; the wrong code failed only its own run"
