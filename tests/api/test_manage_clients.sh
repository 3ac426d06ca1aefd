#!/usr/bin/env bash
# Real PKCS#11 clients make and manage a token through libZETP11 on the bench's factory card
# (reader 00 00): pkcs11-tool initialises the token with its label, the SO sets the user PIN,
# the user writes a certificate and a data object, lists, reads back and deletes them; then a
# PyKCS11 script logs in and out, searches, reads, changes, creates and destroys objects, reads
# the mechanisms and sets and changes the user PIN. The library's trace of these runs holds none
# of the PINs used.
#   usage: test_manage_clients.sh LIBZETP11.so PYKCS11_SCRIPT TRACE_LOG
# ZET_CLIENT_PRELOAD: what a sanitizer build of the library needs preloaded into the clients.
set -u
lib=$1 script=$2 trace=$3
run() { LD_PRELOAD="${ZET_CLIENT_PRELOAD:-}" ASAN_OPTIONS=detect_leaks=0 "$@"; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rc=0
expect() {  # expect WHAT PATTERN OUTPUT
  if grep -qE -- "$2" <<<"$3"; then echo "ok   $1"; else echo "FAIL $1 (no '$2')"; rc=1; fi
}
refuse() {  # refuse WHAT PATTERN OUTPUT
  if grep -qE -- "$2" <<<"$3"; then echo "FAIL $1 ('$2')"; rc=1; else echo "ok   $1"; fi
}
status() {  # status WHAT EXIT-STATUS
  if [ "$2" -eq 0 ]; then echo "ok   $1 exits 0"; else echo "FAIL $1 exits $2"; rc=1; fi
}

so_pin=59265358 user_pin=246813 wrong_pin=777111
# The library writes its trace only into a file that is already there.
mkdir -p "$(dirname "$trace")"
[ -e "$trace" ] || install -m 0600 /dev/null "$trace"
mark=$(stat -c %s "$trace")

out=$(run pkcs11-tool --module "$lib" --init-token --so-pin "$so_pin" --label "p clients" 2>&1)
st=$?
echo "$out"
status "init-token" $st
expect "the token is initialised" "Token successfully initialized" "$out"
out=$(run pkcs11-tool --module "$lib" -L 2>&1)
echo "$out"
expect "-L shows the new label" "token label +: p clients$" "$out"
expect "-L shows the token initialised" "token flags +:.*token initialized" "$out"

out=$(run pkcs11-tool --module "$lib" -M 2>&1)
st=$?
echo "$out"
status "-M" $st
for mech in RSA-PKCS-KEY-PAIR-GEN RSA-PKCS RSA-X-509 SHA256-RSA-PKCS DES3-CBC AES-CBC SHA-1 \
            SHA512-HMAC; do
  expect "-M lists $mech" "^ +$mech(,|$)" "$out"
done
expect "-M gives RSA-PKCS its key sizes and uses" \
  "^ +RSA-PKCS, keySize=\{1024,2048\}, hw, encrypt, decrypt, sign, .*verify" "$out"
refuse "-M lists no elliptic-curve mechanism" "ECDSA" "$out"

out=$(run pkcs11-tool --module "$lib" --login --login-type so --so-pin "$so_pin" --init-pin \
      --new-pin "$user_pin" 2>&1)
st=$?
echo "$out"
status "init-pin" $st
expect "the SO set the user PIN" "User PIN successfully initialized" "$out"
out=$(run pkcs11-tool --module "$lib" -L 2>&1)
expect "-L shows the user PIN set" "token flags +:.*PIN initialized" "$out"
out=$(run pkcs11-tool --module "$lib" --login --pin "$wrong_pin" -O 2>&1)
expect "a wrong user PIN is refused" "CKR_PIN_INCORRECT" "$out"

# A self-signed certificate in DER and a data object.
openssl req -x509 -newkey rsa:1024 -nodes -keyout "$work/key.pem" -subj "/CN=p clients bench" \
  -days 2 -outform DER -out "$work/cert.der" 2>/dev/null || { echo "FAIL openssl"; exit 1; }
printf 'bench data of the p clients' > "$work/data.bin"

out=$(run pkcs11-tool --module "$lib" --login --pin "$user_pin" --write-object "$work/cert.der" \
      --type cert --id 0a0b --label "p cert" 2>&1)
st=$?
echo "$out"
status "write-object cert" $st
out=$(run pkcs11-tool --module "$lib" --login --pin "$user_pin" --write-object "$work/data.bin" \
      --type data --label "p data" 2>&1)
st=$?
echo "$out"
status "write-object data" $st

out=$(run pkcs11-tool --module "$lib" --login --pin "$user_pin" -O 2>&1)
echo "$out"
expect "-O lists the certificate" "label: +p cert$" "$out"
expect "-O gives the certificate its id" "ID: +0a0b$" "$out"
expect "-O gives the certificate its subject" "subject: +DN: CN ?= ?p clients bench" "$out"
expect "-O lists the data object" "label: +'p data'$" "$out"
out=$(run pkcs11-tool --module "$lib" -O 2>&1)
expect "the public certificate without a login" "label: +p cert$" "$out"

run pkcs11-tool --module "$lib" --read-object --type cert --id 0a0b \
  --output-file "$work/cert.back" >/dev/null 2>&1
if cmp -s "$work/cert.der" "$work/cert.back"; then echo "ok   the certificate reads back"
else echo "FAIL the certificate reads back"; rc=1; fi
run pkcs11-tool --module "$lib" --login --pin "$user_pin" --read-object --type data \
  --label "p data" --output-file "$work/data.back" >/dev/null 2>&1
if cmp -s "$work/data.bin" "$work/data.back"; then echo "ok   the data object reads back"
else echo "FAIL the data object reads back"; rc=1; fi

out=$(run pkcs11-tool --module "$lib" --login --pin "$user_pin" --delete-object --type cert \
      --id 0a0b 2>&1)
st=$?
echo "$out"
status "delete-object cert" $st
out=$(run pkcs11-tool --module "$lib" --login --pin "$user_pin" --delete-object --type data \
      --label "p data" 2>&1)
st=$?
echo "$out"
status "delete-object data" $st
out=$(run pkcs11-tool --module "$lib" --login --pin "$user_pin" -O 2>&1)
echo "$out"
refuse "the certificate is gone" "p cert" "$out"
refuse "the data object is gone" "p data" "$out"

run /usr/bin/python3 "$script" "$lib" "$so_pin" "$user_pin" || rc=1

# None of the PINs (the script's too) in what these runs wrote to the trace, as text or hex.
written=$(tail -c +$((mark + 1)) "$trace")
[ -n "$written" ] || { echo "FAIL nothing written to the trace at $trace"; rc=1; }
for pin in $so_pin $user_pin $wrong_pin 802461 135790; do
  refuse "no PIN $pin in the trace" "$pin" "$written"
  hex=$(printf '%s' "$pin" | od -An -tx1 | tr -d ' \n')
  spaced=$(printf '%s' "$pin" | od -An -tx1 | sed 's/^ //' | tr -d '\n')
  refuse "no PIN $pin in hex in the trace" "$hex|${hex^^}|$spaced|${spaced^^}" "$written"
done
exit $rc
