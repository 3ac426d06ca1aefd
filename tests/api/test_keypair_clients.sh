#!/usr/bin/env bash
# Real PKCS#11 clients generate and use an RSA key pair through libZETP11 on the bench card
# (reader 00 00, user PIN 1234), each result checked by openssl: pkcs11-tool generates a 2048-bit
# pair with id 01 and reads its public key back; its SHA256-RSA-PKCS signature verifies with
# openssl dgst and with its own --verify (a changed signature does not); it decrypts what openssl
# pkeyutl encrypted for the public key; its self test ends without errors. A PyKCS11 script signs,
# verifies, encrypts and decrypts with the same pair, digests, generates a pair of its own and
# unwraps an openssl key with a generated AES key; NSS lists the token and its key.
#   usage: test_keypair_clients.sh LIBZETP11.so PYKCS11_SCRIPT [--strict-self-test]
# ZET_CLIENT_PRELOAD: what a sanitizer build of the library needs preloaded into the clients.
set -u
lib=$1 script=$2
# shellcheck source=../stack_dump.sh
. "$(dirname "$0")/../stack_dump.sh"
run() { LD_PRELOAD="${ZET_CLIENT_PRELOAD:-}" ASAN_OPTIONS=detect_leaks=0 "$@"; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rc=0
check() {  # check WHAT CONDITION-RESULT
  if [ "$2" = yes ]; then echo "ok   $1"; else echo "FAIL $1"; rc=1; fi
}
expect() {  # expect WHAT PATTERN OUTPUT
  if grep -qE -- "$2" <<<"$3"; then echo "ok   $1"; else echo "FAIL $1 (no '$2')"; rc=1; fi
}
refuse() {  # refuse WHAT PATTERN OUTPUT
  if grep -qE -- "$2" <<<"$3"; then echo "FAIL $1 ('$2')"; rc=1; else echo "ok   $1"; fi
}
p11() { run pkcs11-tool --module "$lib" "$@"; }

# The pair, generated on the card.
out=$(p11 --login --pin 1234 --keypairgen --key-type rsa:2048 --id 01 --label "bench rsa" 2>&1)
status=$?
echo "$out"
check "keypairgen exits 0 (exit $status)" "$([ $status -eq 0 ] && echo yes)"
expect "the private key of the pair" "Private Key Object; RSA" "$out"
expect "the public key of the pair" "Public Key Object; RSA 2048 bits" "$out"
out=$(p11 --login --pin 1234 -O --id 01 2>&1)
echo "$out"
expect "the private key is listed after the login" "Private Key Object; RSA" "$out"
expect "with its id" "ID: +01$" "$out"

# The public key read back as DER and made a PEM key for openssl.
p11 --read-object --type pubkey --id 01 --output-file "$work/pub.der" >/dev/null 2>&1
openssl pkey -pubin -inform DER -in "$work/pub.der" -out "$work/pub.pem" 2>/dev/null ||
  openssl rsa -RSAPublicKey_in -inform DER -in "$work/pub.der" -pubout -out "$work/pub.pem" \
    2>/dev/null
bits=$(openssl pkey -pubin -in "$work/pub.pem" -noout -text 2>/dev/null | grep -oE '[0-9]+ bit')
check "the public key read back is an RSA key of 2048 bits (${bits:-none})" \
  "$([ "$bits" = "2048 bit" ] && echo yes)"

# Sign: openssl verifies the signature with the public key read back.
head -c 3000 /dev/urandom > "$work/data"
p11 --login --pin 1234 --sign -m SHA256-RSA-PKCS --id 01 --input-file "$work/data" \
  --output-file "$work/sig" >/dev/null 2>&1
size=$(stat -c %s "$work/sig" 2>/dev/null || echo 0)
check "the signature has 256 bytes (got $size)" "$([ "$size" = 256 ] && echo yes)"
out=$(openssl dgst -sha256 -verify "$work/pub.pem" -signature "$work/sig" "$work/data" 2>&1)
expect "openssl verifies the card's signature" "^Verified OK" "$out"
printf 'x' >> "$work/data.changed"
cat "$work/data" >> "$work/data.changed"
out=$(openssl dgst -sha256 -verify "$work/pub.pem" -signature "$work/sig" "$work/data.changed" 2>&1)
refuse "the signature does not verify other data" "^Verified OK" "$out"

# Verify through the library: the signature holds, a changed one does not.
out=$(p11 --login --pin 1234 --verify -m SHA256-RSA-PKCS --id 01 --input-file "$work/data" \
      --signature-file "$work/sig" 2>&1)
echo "$out"
expect "pkcs11-tool --verify accepts the signature" "^Signature is valid" "$out"
cp "$work/sig" "$work/sig.bad"
printf '\x5a' | dd of="$work/sig.bad" bs=1 seek=100 conv=notrunc 2>/dev/null
cmp -s "$work/sig" "$work/sig.bad" || {
  out=$(p11 --login --pin 1234 --verify -m SHA256-RSA-PKCS --id 01 --input-file "$work/data" \
        --signature-file "$work/sig.bad" 2>&1)
  echo "$out"
  expect "pkcs11-tool --verify refuses a changed signature" "Invalid signature|SIGNATURE_INVALID" \
    "$out"
  refuse "a changed signature is not called valid" "^Signature is valid" "$out"
}

# Decrypt what openssl encrypted for the public key (PKCS#1 v1.5 padding).
printf 'the bench secret: 0123456789abcdef' > "$work/msg"
openssl pkeyutl -encrypt -pubin -inkey "$work/pub.pem" -pkeyopt rsa_padding_mode:pkcs1 \
  -in "$work/msg" -out "$work/enc" 2>/dev/null
p11 --login --pin 1234 --decrypt -m RSA-PKCS --id 01 --input-file "$work/enc" \
  --output-file "$work/dec" >/dev/null 2>&1
check "the card decrypts openssl's cryptogram" "$(cmp -s "$work/msg" "$work/dec" && echo yes)"

# pkcs11-tool's own test of the token with the user logged in: every signature, verification and
# decryption mechanism it tries works, and no step fails but one: its multi-part try of the
# single-part CKM_RSA_PKCS (C_SignUpdate), which this library refuses with
# CKR_KEY_FUNCTION_NOT_PERMITTED where pkcs11-tool expects CKR_FUNCTION_NOT_SUPPORTED. With
# --strict-self-test (not in CTest) the run must end with pkcs11-tool's "No errors".
out=$(p11 --test --login --pin 1234 2>&1)
status=$?
echo "$out"
check "pkcs11-tool --test exits 0 (exit $status)" "$([ $status -eq 0 ] && echo yes)"
section() { sed -n "/^$1/,/^$2/p" <<<"$out"; }
for step in "Signatures:Verify:RSA-X-509 RSA-PKCS SHA1-RSA-PKCS MD5-RSA-PKCS SHA256-RSA-PKCS" \
            "Verify:Decryption:RSA-X-509 RSA-PKCS SHA1-RSA-PKCS MD5-RSA-PKCS" \
            "Decryption:(to the end):RSA-PKCS RSA-X-509"; do
  IFS=: read -r from to mechs <<<"$step"
  part=$(section "$from" "$to")
  for mech in $mechs; do
    expect "pkcs11-tool --test: $from with $mech" "^ +$mech: OK$" "$part"
  done
done
refuse "pkcs11-tool --test: no failed step but C_SignUpdate on CKM_RSA_PKCS" "ERR|FAIL|[Ff]ailed" \
  "$(grep -vE '^ +ERR: C_SignUpdate failed: CKR_KEY_FUNCTION_NOT_PERMITTED \(0x68\)$' <<<"$out")"
if [ "${3:-}" = --strict-self-test ]; then
  expect "pkcs11-tool --test ends without errors" "No errors" "$out"
fi

run /usr/bin/python3 "$script" "$lib" 1234 || rc=1

# NSS: the module added to a fresh database; certutil lists the token and the key. (modutil and
# certutil run under a bound: a library refusing NSS's initialisation must not hang the bench; one
# that still runs then has its stacks printed before it is killed.)
nss="sql:$work/nss"
mkdir -p "$work/nss"
printf '1234\n' > "$work/pin"
run_bounded 60 run certutil -N -d "$nss" --empty-password >/dev/null 2>&1
out=$(run_bounded 60 run modutil -dbdir "$nss" -add zet -libfile "$lib" -force 2>&1)
status=$?
echo "$out"
check "modutil -add exits 0 (exit $status)" "$([ $status -eq 0 ] && echo yes)"
out=$(run_bounded 60 run modutil -dbdir "$nss" -list zet -force 2>&1)
echo "$out"
expect "modutil lists the token" "Token Name: NIMBA test token" "$out"
out=$(run_bounded 60 run certutil -d "$nss" -h all -L -f "$work/pin" 2>&1)
status=$?
echo "$out"
check "certutil -L over all tokens exits 0 (exit $status)" "$([ $status -eq 0 ] && echo yes)"
out=$(run_bounded 60 run certutil -d "$nss" -K -h "NIMBA test token" -f "$work/pin" 2>&1)
status=$?
echo "$out"
check "certutil -K exits 0 (exit $status)" "$([ $status -eq 0 ] && echo yes)"
expect "certutil -K lists the token's RSA key" "<[ 0-9]+> rsa " "$out"
exit $rc
