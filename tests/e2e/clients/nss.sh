#!/usr/bin/env bash
# NSS's tools and libZETP11 on the bench card (reader 00 00, user PIN 1234): a fresh database,
# the module added and listed as loaded with its token, the token's keys, a self-signed
# certificate that certutil makes with an RSA-2048 key generated on the card (stored on the
# card, listed over all tokens, its signature and public key checked by openssl), and a
# certificate request signed on the card that openssl req -verify accepts.
#   usage: nss.sh LIBZETP11.so
set -u
lib=$1
. "$(dirname "$0")/e2e_lib.sh"
command -v certutil >/dev/null || { echo "certutil is not installed; skipped"; exit 77; }
token="NIMBA test token"
nss="sql:$work/nss"
mkdir -p "$work/nss"
printf '1234\n' >"$work/pin"
# NSS's tools run under a bound: a library refusing NSS's initialisation must not hang the bench.
nss() { run_bounded 60 run "$@" </dev/null; }

out=$(p11 --login --pin 1234 --keypairgen --key-type rsa:2048 --id 31 --label "e2e nss" 2>&1)
status "pkcs11-tool makes the key on the card" $?
pubkey_pem 31 "$work/card.pem"

out=$(nss certutil -N -d "$nss" --empty-password 2>&1)
status "certutil -N" $?
out=$(nss modutil -dbdir "$nss" -add zet -libfile "$lib" -force 2>&1)
st=$?
echo "$out"
status "modutil -add" $st
expect "modutil -add: added" '^Module "zet" added to database\.$' "$out"
out=$(nss modutil -dbdir "$nss" -list zet -force 2>&1)
st=$?
echo "$out"
# modutil ends with 32 over the empty second reader, whose token information the library
# rightly refuses (CKR_TOKEN_NOT_PRESENT); everything else is listed.
check "modutil -list zet: only the empty reader is an error (exit $st)" \
  "$([ $st -eq 0 ] || { [ $st -eq 32 ] &&
    [ "$(grep -c ERROR <<<"$out")" = 1 ] &&
    grep -qx 'ERROR: Unable to get information about token "".' <<<"$out"; } && echo yes)"
for line in "Library file: $lib" "Manufacturer: Korvel Smartcard Solutions" \
  "Description: ZET Cryptoki" "Slot: Virtual PCD 00 01"; do
  expect "modutil -list: $line" "^[[:space:]]*${line}[[:space:]]*$" "$out"
done
card=$(sed -n '/Slot: Virtual PCD 00 00/,/^$/p' <<<"$out")
for line in "Status: Enabled" "Token Name: $token" "Token Manufacturer: Korvel Smartcard Solutions" \
  "Token Model: Calvorant" "Token Serial Number: 4E494D4200000001" \
  "Access: NOT Write Protected" "Login Type: Login required" "User Pin: Initialized"; do
  expect "modutil -list, the card's slot: $line" "^[[:space:]]*${line}[[:space:]]*$" "$card"
done
out=$(nss modutil -dbdir "$nss" -list 2>&1)
echo "$out"
expect "modutil -list: the module is loaded" \
  "^[[:space:]]+library name: $lib$" "$(sed -n '/^  2\. zet$/,/^---/p' <<<"$out")"
expect "modutil -list: loaded, not failed" "^[[:space:]]+status: loaded$" \
  "$(sed -n '/^  2\. zet$/,/^---/p' <<<"$out")"

out=$(nss certutil -d "$nss" -K -h "$token" -f "$work/pin" 2>&1)
st=$?
echo "$out"
status "certutil -K -h TOKEN" $st
expect "certutil -K: the card's key with its id and label" '^< ?0> rsa +"1" +e2e nss$' "$out"
n=$(grep -c '^< *[0-9]*> ' <<<"$out")
check "certutil -K: the one key of the token ($n)" "$([ "$n" = 1 ] && echo yes)"

# certutil -S on the card's key (-k its CKA_ID, hex): the certificate is signed on the card.
out=$(nss certutil -d "$nss" -S -h "$token" -f "$work/pin" -k 31 -n e2e-self \
  -s "CN=e2e self,O=ZET" -x -t "u,u,u" -v 12 -m 4242 -Z SHA256 2>&1)
st=$?
echo "$out"
status "certutil -S on the card's key" $st
out=$(nss certutil -d "$nss" -L -h all -f "$work/pin" 2>&1)
st=$?
echo "$out"
status "certutil -L -h all" $st
expect "certutil -L -h all: the certificate on the token" "^$token:e2e-self " "$out"
out=$(p11 --login --pin 1234 -O --type cert 2>&1)
echo "$out"
expect "the certificate is an object of the card" "^  label: +e2e-self$" "$out"
p11 --login --pin 1234 --read-object --type cert --label e2e-self --output-file "$work/self.der" >/dev/null 2>&1
openssl x509 -inform DER -in "$work/self.der" -out "$work/self.pem" 2>/dev/null
out=$(openssl x509 -in "$work/self.pem" -noout -subject -issuer -serial 2>&1)
echo "$out"
expect "the certificate's subject" "^subject=O = ZET, CN = e2e self$" "$out"
expect "self-signed" "^issuer=O = ZET, CN = e2e self$" "$out"
expect "with certutil's serial 4242" "^serial=1092$" "$out"
openssl x509 -in "$work/self.pem" -noout -pubkey >"$work/self.pub.pem" 2>/dev/null
same "the certificate holds the card's public key" "$work/card.pem" "$work/self.pub.pem"
out=$(openssl verify -check_ss_sig -CAfile "$work/self.pem" "$work/self.pem" 2>&1)
expect "openssl verifies the certificate's signature" ": OK$" "$out"
out=$(openssl x509 -in "$work/self.pem" -noout -text 2>&1 | grep -m1 'Signature Algorithm')
expect "signed with SHA-256 and RSA" "sha256WithRSAEncryption" "$out"

# certutil -R: a request signed on the card.
out=$(nss certutil -d "$nss" -R -h "$token" -f "$work/pin" -k 31 -s "CN=e2e request,O=ZET" \
  -Z SHA256 -o "$work/req.der" 2>&1)
st=$?
echo "$out"
status "certutil -R on the card's key" $st
out=$(openssl req -inform DER -in "$work/req.der" -verify -noout -subject 2>&1)
echo "$out"
expect "openssl req -verify accepts the request" "^Certificate request self-signature verify OK$" \
  "$out"
expect "the request's subject" "^subject=O = ZET, CN = e2e request$" "$out"
openssl req -inform DER -in "$work/req.der" -noout -pubkey >"$work/req.pub.pem" 2>/dev/null
same "the request holds the card's public key" "$work/card.pem" "$work/req.pub.pem"
flip "$work/req.der" $(($(stat -c %s "$work/req.der") - 20)) "$work/req.bad"
out=$(openssl req -inform DER -in "$work/req.bad" -verify -noout 2>&1)
refuse "a changed signature does not verify" "verify OK" "$out"
exit $rc
