#!/usr/bin/env bash
# OpenSSL 3 through Debian's PKCS#11 engine (libengine-pkcs11-openssl, engine "pkcs11") on the
# bench card (reader 00 00, user PIN 1234), with the README's commands: a key pair made on the
# card by pkcs11-tool; a certificate request and a self-signed certificate signed on the card
# with `openssl req -engine pkcs11`, each verified by OpenSSL and carrying the card's public key
# (a request changed by one byte fails the check); `openssl pkeyutl -sign` on the card key,
# verified by OpenSSL; `openssl pkeyutl -decrypt` of what OpenSSL encrypted to the card key; a
# wrong PIN gives no request. The engine finds the module through PKCS11_MODULE_PATH; the PIN
# comes from a file (-passin file:), never from the command line.
#   usage: openssl_engine.sh LIBZETP11.so
set -u
lib=$1
. "$(dirname "$0")/e2e_lib.sh"
command -v openssl >/dev/null || { echo "openssl is not installed; skipped"; exit 77; }
run openssl engine -t pkcs11 >/dev/null 2>&1 ||
  { echo "OpenSSL's pkcs11 engine (libengine-pkcs11-openssl) is not installed; skipped"; exit 77; }

p11 --login --pin 1234 --keypairgen --key-type rsa:2048 --id 51 --label "e2e openssl" >/dev/null 2>&1
status "pkcs11-tool makes the 2048-bit pair" $?
pubkey_pem 51 "$work/card.pem"
check "the card's public key is read back" "$([ -s "$work/card.pem" ] && echo yes)"

key="pkcs11:id=%51;type=private"
(umask 077 && printf '1234\n' >"$work/pin" && printf '0000\n' >"$work/wrong")
ossl() { PKCS11_MODULE_PATH=$lib run timeout 120 openssl "$@"; }
# pubkey_of KIND FILE: the public key in a request or certificate, as PEM.
pubkey_of() { run openssl "$1" -in "$2" -pubkey -noout 2>/dev/null; }

# A wrong PIN: the card refuses the login and no request is written.
out=$(ossl req -engine pkcs11 -new -keyform engine -key "$key" -passin "file:$work/wrong" \
  -subj "/CN=e2e openssl" -out "$work/refused.pem" 2>&1)
st=$?
check "a wrong PIN gives no request (exit $st)" \
  "$([ $st -ne 0 ] && [ ! -s "$work/refused.pem" ] && echo yes)"

# The certificate request, signed on the card.
out=$(ossl req -engine pkcs11 -new -keyform engine -key "$key" -passin "file:$work/pin" \
  -subj "/CN=e2e openssl" -out "$work/req.pem" 2>&1)
st=$?
echo "$out"
status "openssl req -engine pkcs11 -new" $st
out=$(run openssl req -in "$work/req.pem" -verify -noout 2>&1)
expect "OpenSSL verifies the request's signature" "verify OK" "$out"
check "the request carries the card's public key" \
  "$([ -s "$work/card.pem" ] && [ "$(pubkey_of req "$work/req.pem")" = "$(cat "$work/card.pem")" ] && echo yes)"
run openssl req -in "$work/req.pem" -outform DER -out "$work/req.der" 2>/dev/null
flip "$work/req.der" 60 "$work/bad.der"
out=$(run openssl req -inform DER -in "$work/bad.der" -verify -noout 2>&1)
refuse "a request changed by one byte fails the check" "verify OK" "$out"

# A self-signed certificate, signed on the card.
out=$(ossl req -engine pkcs11 -new -x509 -days 30 -keyform engine -key "$key" \
  -passin "file:$work/pin" -subj "/CN=e2e openssl" -out "$work/cert.pem" 2>&1)
status "openssl req -engine pkcs11 -new -x509" $?
out=$(run openssl verify -CAfile "$work/cert.pem" "$work/cert.pem" 2>&1)
expect "OpenSSL verifies the self-signed certificate" ": OK$" "$out"
check "the certificate carries the card's public key" \
  "$([ -s "$work/card.pem" ] && [ "$(pubkey_of x509 "$work/cert.pem")" = "$(cat "$work/card.pem")" ] && echo yes)"

# A signature and a decryption with the card key.
printf 'a text signed on the card\n' >"$work/text"
run openssl dgst -sha256 -binary -out "$work/digest" "$work/text"
ossl pkeyutl -engine pkcs11 -keyform engine -inkey "$key" -passin "file:$work/pin" -sign \
  -pkeyopt digest:sha256 -in "$work/digest" -out "$work/sig" >/dev/null 2>&1
status "openssl pkeyutl -sign on the card key" $?
out=$(run openssl dgst -sha256 -verify "$work/card.pem" -signature "$work/sig" "$work/text" 2>&1)
expect "OpenSSL verifies the signature" "^Verified OK$" "$out"
printf 'a secret for the card' >"$work/plain"
run openssl pkeyutl -encrypt -pubin -inkey "$work/card.pem" -in "$work/plain" -out "$work/enc"
ossl pkeyutl -engine pkcs11 -keyform engine -inkey "$key" -passin "file:$work/pin" -decrypt \
  -in "$work/enc" -out "$work/dec" >/dev/null 2>&1
status "openssl pkeyutl -decrypt on the card key" $?
same "the card decrypts what OpenSSL encrypted" "$work/plain" "$work/dec"
exit $rc
