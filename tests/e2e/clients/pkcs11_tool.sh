#!/usr/bin/env bash
# pkcs11-tool drives libZETP11 from a factory card to a working token (reader 00 00 of the bench,
# card serial 4E494D42000000E2): the library's texts, the slot and token listing, the mechanism
# list with sizes and flags, the token's initialisation and both PINs, RSA 1024 and 2048 pairs
# generated on the card, a certificate written, read back and deleted, every RSA signature
# mechanism on both keys verified by openssl and by pkcs11-tool, decryption of openssl's
# cryptograms, digests and random bytes, and pkcs11-tool's own self, fork and thread tests.
#   usage: pkcs11_tool.sh LIBZETP11.so CRYPTO_CLIENTS_SCRIPT
set -u
lib=$1 crypto_clients=$2
. "$(dirname "$0")/e2e_lib.sh"
so_pin=31415926 first_pin=271828 user_pin=161803

# ---- the library and the factory card ----
out=$(p11 -I 2>&1)
echo "$out"
expect "-I: Cryptoki 2.20" "^Cryptoki version 2\.20$" "$out"
expect "-I: the library's manufacturer" "^Manufacturer +Korvel Smartcard Solutions$" "$out"
expect "-I: the library's description and version" "^Library +ZET Cryptoki \(ver 3\.1\)$" "$out"
out=$(p11 -L 2>&1)
echo "$out"
expect "-L: the card's reader is slot 0" "^Slot 0 \(0x0\): Virtual PCD 00 00$" "$out"
expect "-L: the factory card holds no token yet" "^  token state: +uninitialized$" "$out"
expect "-L: the second reader is empty" "^Slot 1 \(0x1\): Virtual PCD 00 01$" "$out"

# ---- initialisation: the SO's token, then the user PIN ----
out=$(p11 --init-token --so-pin "$so_pin" --label "e2e token" 2>&1)
st=$?
echo "$out"
status "--init-token" $st
expect "--init-token: the token is made" "Token successfully initialized" "$out"
out=$(p11 -L 2>&1)
echo "$out"
for line in "token label +: e2e token" "token manufacturer +: Korvel Smartcard Solutions" \
  "token model +: Calvorant" "serial num +: 4E494D42000000E2" "pin min/max +: 4/16" \
  "token flags +: login required, rng, token initialized, user PIN to be changed"; do
  expect "-L after the initialisation: ${line%% *}" "^  $line$" "$out"
done

out=$(p11 --login --login-type so --so-pin "$so_pin" --init-pin --new-pin "$first_pin" 2>&1)
st=$?
echo "$out"
status "--init-pin" $st
expect "--init-pin: the SO set the user PIN" "User PIN successfully initialized" "$out"
out=$(p11 -L 2>&1)
expect "-L: the user PIN is set" \
  "^  token flags +: login required, rng, token initialized, PIN initialized$" "$out"

out=$(p11 --login --pin "$first_pin" --change-pin --new-pin "$user_pin" 2>&1)
st=$?
echo "$out"
status "--change-pin" $st
expect "--change-pin: changed" "PIN successfully changed" "$out"
out=$(p11 --login --pin "$first_pin" -O 2>&1)
expect "the old PIN is refused after the change" "C_Login failed: rv = CKR_PIN_INCORRECT" "$out"
out=$(p11 --login --pin "$user_pin" -O 2>&1)
refuse "the new PIN logs in" "C_Login failed" "$out"

# ---- mechanisms: the token's list with key sizes and flags, as pkcs11-tool prints them ----
out=$(p11 -M 2>&1)
st=$?
echo "$out"
status "-M" $st
sort >"$work/mechs.want" <<'LIST'
  RSA-PKCS, keySize={1024,2048}, hw, encrypt, decrypt, sign, verify, other flags=0xa
  RSA-X-509, keySize={1024,2048}, hw, encrypt, decrypt, verify, other flags=0xa
  SHA1-RSA-PKCS, keySize={1024,2048}, hw, sign, verify
  SHA256-RSA-PKCS, keySize={1024,2048}, hw, sign, verify
  SHA384-RSA-PKCS, keySize={1024,2048}, hw, sign, verify
  SHA512-RSA-PKCS, keySize={1024,2048}, hw, sign, verify
  MD5-RSA-PKCS, keySize={1024,2048}, hw, sign, verify
  RSA-PKCS-KEY-PAIR-GEN, keySize={1024,2048}, hw, generate_key_pair
  DES-KEY-GEN, keySize={8,8}, generate
  DES2-KEY-GEN, keySize={16,16}, generate
  DES3-KEY-GEN, keySize={24,24}, generate
  DES-ECB, keySize={8,8}, hw, encrypt, decrypt, unwrap
  DES-CBC, keySize={8,8}, hw, encrypt, decrypt, unwrap
  DES-MAC-GENERAL, keySize={8,24}, hw, sign, verify
  DES-MAC, keySize={8,24}, hw, sign, verify
  DES3-ECB, keySize={16,24}, hw, encrypt, decrypt, unwrap
  DES3-CBC, keySize={16,24}, hw, encrypt, decrypt, unwrap
  DES3-MAC-GENERAL, keySize={16,24}, hw, sign, verify
  DES3-MAC, keySize={16,24}, hw, sign, verify
  AES-KEY-GEN, keySize={16,32}, generate
  AES-ECB, keySize={16,32}, hw, encrypt, decrypt, unwrap
  AES-CBC, keySize={16,32}, hw, encrypt, decrypt, unwrap
  AES-MAC, keySize={16,32}, hw, sign, verify
  AES-MAC-GENERAL, keySize={16,32}, hw, sign, verify
  SHA-1, digest
  MD5, digest
  SHA256, digest
  SHA384, digest
  SHA512, digest
  SHA-1-HMAC, keySize={8,24}, sign, verify
  MD5-HMAC, keySize={8,24}, sign, verify
  SHA256-HMAC, keySize={8,24}, sign, verify
  SHA384-HMAC, keySize={8,24}, sign, verify
  SHA512-HMAC, keySize={8,24}, sign, verify
LIST
grep '^  ' <<<"$out" | sort >"$work/mechs.got"
if diff "$work/mechs.want" "$work/mechs.got"; then
  pass "-M: exactly the token's 34 mechanisms with their sizes and flags"
else
  fail "-M: the mechanism list differs (< wanted, > listed)"
fi

# ---- key pairs generated on the card ----
login=(--login --pin "$user_pin")
for k in 10:1024 20:2048; do
  id=${k%%:*} bits=${k##*:}
  out=$(p11 "${login[@]}" --keypairgen --key-type rsa:$bits --id $id --label "e2e rsa $bits" 2>&1)
  st=$?
  echo "$out"
  status "--keypairgen rsa:$bits" $st
  expect "rsa:$bits: the public key has $bits bits" "^Public Key Object; RSA $bits bits$" "$out"
  expect "rsa:$bits: the private key signs and decrypts" "^  Usage: +decrypt, sign$" "$out"
  expect "rsa:$bits: made on the card" "^  Access: +sensitive, always sensitive.*, local$" "$out"
  pubkey_pem $id "$work/pub$id.pem"
  got=$(openssl pkey -pubin -in "$work/pub$id.pem" -noout -text 2>/dev/null | head -1)
  expect "rsa:$bits: the public key read back is an RSA key of $bits bits" "\($bits bit\)" "$got"
done
out=$(p11 "${login[@]}" -O 2>&1)
echo "$out"
n=$(grep -cE '^(Private|Public) Key Object; RSA' <<<"$out")
check "-O: two private and two public keys (listed $n)" "$([ "$n" = 4 ] && echo yes)"
for id in 10 20; do
  n=$(grep -cx "  ID:         $id" <<<"$out")
  check "-O: both halves of the pair $id ($n)" "$([ "$n" = 2 ] && echo yes)"
done
out=$(p11 -O 2>&1)
refuse "-O without a login shows no private key" "Private Key Object" "$out"

# ---- a certificate object: written, listed, read back with the same bytes, deleted ----
openssl req -x509 -newkey rsa:1024 -nodes -keyout "$work/cert.key" -subj "/CN=e2e cert" -days 3 \
  -outform DER -out "$work/cert.der" 2>/dev/null || fail "openssl made no certificate"
out=$(p11 "${login[@]}" --write-object "$work/cert.der" --type cert --id 20 --label "e2e cert" 2>&1)
st=$?
echo "$out"
status "--write-object cert" $st
out=$(p11 -O 2>&1)
expect "-O: the certificate, public" "^Certificate Object; type = X\.509 cert$" "$out"
expect "-O: its subject" "subject: +DN: CN ?= ?e2e cert" "$out"
p11 --read-object --type cert --id 20 --output-file "$work/cert.back" >/dev/null 2>&1
same "--read-object: the certificate's bytes" "$work/cert.der" "$work/cert.back"
out=$(p11 "${login[@]}" --delete-object --type cert --id 20 2>&1)
st=$?
echo "$out"
status "--delete-object cert" $st
out=$(p11 "${login[@]}" -O 2>&1)
refuse "-O: the certificate is gone" "Certificate Object" "$out"
n=$(grep -cx "  ID:         20" <<<"$out")
check "-O: the keys of the same id stay ($n)" "$([ "$n" = 2 ] && echo yes)"

# ---- signatures: every RSA mechanism on both keys; openssl and pkcs11-tool verify ----
head -c 2500 /dev/urandom >"$work/data"
head -c 36 /dev/urandom >"$work/short"
for k in 10:1024 20:2048; do
  id=${k%%:*} bits=${k##*:} bytes=$((${k##*:} / 8))
  pub=$work/pub$id.pem
  # Raw RSA signs a whole block below the modulus: a leading zero byte.
  { printf '\0'; head -c $((bytes - 1)) /dev/urandom; } >"$work/block$id"
  for m in SHA1-RSA-PKCS:sha1 MD5-RSA-PKCS:md5 SHA256-RSA-PKCS:sha256 SHA384-RSA-PKCS:sha384 \
    SHA512-RSA-PKCS:sha512 RSA-PKCS:pkcs1 RSA-X-509:none; do
    mech=${m%%:*} alg=${m##*:}
    case $alg in pkcs1) in=$work/short ;; none) in=$work/block$id ;; *) in=$work/data ;; esac
    sig=$work/sig.$id.$mech
    p11 "${login[@]}" --sign -m $mech --id $id --input-file "$in" --output-file "$sig" \
      >/dev/null 2>&1
    size=$(stat -c %s "$sig" 2>/dev/null || echo 0)
    check "$mech/$bits: a signature of $bytes bytes ($size)" "$([ "$size" = $bytes ] && echo yes)"
    case $alg in
    pkcs1 | none)
      openssl pkeyutl -verifyrecover -pubin -inkey "$pub" -pkeyopt rsa_padding_mode:$alg \
        -in "$sig" -out "$work/recovered" 2>/dev/null
      same "$mech/$bits: openssl recovers the signed bytes" "$in" "$work/recovered" ;;
    *)
      v=$(openssl dgst -$alg -verify "$pub" -signature "$sig" "$in" 2>&1)
      expect "$mech/$bits: openssl verifies the signature" "^Verified OK$" "$v" ;;
    esac
    v=$(p11 "${login[@]}" --verify -m $mech --id $id --input-file "$in" --signature-file "$sig" 2>&1)
    expect "$mech/$bits: pkcs11-tool --verify accepts it" "^Signature is valid$" "$v"
    flip "$sig" 7 "$sig.bad"
    v=$(p11 "${login[@]}" --verify -m $mech --id $id --input-file "$in" --signature-file "$sig.bad" 2>&1)
    expect "$mech/$bits: a changed signature is refused" "Invalid signature|CKR_SIGNATURE_INVALID" "$v"
    refuse "$mech/$bits: a changed signature is not called valid" "^Signature is valid$" "$v"
  done
done

# ---- decryption on the card of what openssl encrypted for each public key ----
printf 'e2e secret for the card 0123456789' >"$work/msg"
for k in 10:1024 20:2048; do
  id=${k%%:*} bits=${k##*:}
  openssl pkeyutl -encrypt -pubin -inkey "$work/pub$id.pem" -pkeyopt rsa_padding_mode:pkcs1 \
    -in "$work/msg" -out "$work/enc$id" 2>/dev/null
  p11 "${login[@]}" --decrypt -m RSA-PKCS --id $id --input-file "$work/enc$id" \
    --output-file "$work/dec$id" >/dev/null 2>&1
  same "RSA-PKCS/$bits: the card decrypts openssl's cryptogram" "$work/msg" "$work/dec$id"
  openssl pkeyutl -encrypt -pubin -inkey "$work/pub$id.pem" -pkeyopt rsa_padding_mode:none \
    -in "$work/block$id" -out "$work/raw$id" 2>/dev/null
  p11 "${login[@]}" --decrypt -m RSA-X-509 --id $id --input-file "$work/raw$id" \
    --output-file "$work/rawdec$id" >/dev/null 2>&1
  same "RSA-X-509/$bits: the card's raw decryption gives the block back" "$work/block$id" \
    "$work/rawdec$id"
done

# ---- digests and random bytes, checked against openssl (the shared client script) ----
"$crypto_clients" "$lib" || rc=1

# ---- pkcs11-tool's self test with the user logged in ----
# The one refusal is by design: its multi-part try of CKM_RSA_PKCS (C_SignUpdate), which the
# library refuses as single-part only.
out=$(p11 "${login[@]}" --test 2>&1)
st=$?
echo "$out"
status "--test --login" $st
errors=$(grep -E 'ERR|FAIL|[Ff]ailed|errors' <<<"$out")
want="  ERR: C_SignUpdate failed: CKR_KEY_FUNCTION_NOT_PERMITTED (0x68)
1 errors"
check "--test: the multi-part RSA-PKCS refusal is its only error" \
  "$([ "$errors" = "$want" ] && echo yes)"
for key in "0 \(e2e rsa 1024\)" "1 \(e2e rsa 2048\)"; do
  expect "--test: signatures with key ${key%% *}" "^  testing key $key" "$(sed -n '/^Signatures/,/^Verify/p' <<<"$out")"
done
n=$(sed -n '/^Signatures/,/^Verify/p' <<<"$out" | grep -cE '^ +[A-Z0-9-]+: OK$')
check "--test: six signature mechanisms OK ($n)" "$([ "$n" = 6 ] && echo yes)"
n=$(sed -n '/^Decryption/,$p' <<<"$out" | grep -cE '^ +RSA-(PKCS|X-509): OK$')
check "--test: both decryptions on both keys OK ($n)" "$([ "$n" = 4 ] && echo yes)"

# ---- a child forked after C_Initialize initialises its own library and logs in ----
out=$(p11 --test-fork "${login[@]}" -O 2>&1)
st=$?
echo "$out"
status "--test-fork" $st
expect "--test-fork: the child initialises" "Calling C_Initialize in forked child process" "$out"
n=$(grep -c '^Private Key Object; RSA' <<<"$out")
check "--test-fork: the logged-in child lists both private keys ($n)" \
  "$([ "$n" = 2 ] && echo yes)"

# ---- threads: one initialises, four more list slots, library and token at once ----
# (The four start with a two-second pause, P2, so that they call an initialised library.)
out=$(p11 --test-threads IN --test-threads P2SLT0GI --test-threads P2GISLT0 \
  --test-threads P2SLT0SLT0 --test-threads P2SLGIT0 2>&1)
st=$?
echo "$out"
status "--test-threads" $st
# The initialising thread races with pkcs11-tool's own C_Initialize: either may come first.
results=$(grep -E '^Test thread [0-9] .*returned ' <<<"$out")
n=$(grep -cE '^Test thread [1-4] .*returned CKR_OK$' <<<"$results")
check "--test-threads: the 13 calls of the four working threads give CKR_OK ($n)" \
  "$([ "$n" = 13 ] && echo yes)"
refuse "--test-threads: no other result" "^Test thread [1-4] .*returned CKR_[^O]" "$results"
expect "--test-threads: the first thread initialises or finds it done" \
  "^Test thread 0 C_Initialize returned CKR_(OK|CRYPTOKI_ALREADY_INITIALIZED)$" "$results"
n=$(grep -c '^  token label        : e2e token$' <<<"$out")
check "--test-threads: all five token reads give the token ($n)" "$([ "$n" = 5 ] && echo yes)"
exit $rc
