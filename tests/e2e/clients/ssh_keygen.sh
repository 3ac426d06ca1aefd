#!/usr/bin/env bash
# ssh-keygen -D lists the token's RSA public keys through libZETP11 on the bench card (reader
# 00 00, user PIN 1234): after pkcs11-tool generated a 1024-bit and a 2048-bit pair on the card,
# exactly those two keys, each equal to the public key that pkcs11-tool reads back.
#   usage: ssh_keygen.sh LIBZETP11.so
set -u
lib=$1
. "$(dirname "$0")/e2e_lib.sh"
command -v ssh-keygen >/dev/null || { echo "ssh-keygen is not installed; skipped"; exit 77; }

for k in 41:1024 42:2048; do
  id=${k%%:*} bits=${k##*:}
  p11 --login --pin 1234 --keypairgen --key-type rsa:$bits --id $id --label "e2e ssh $bits" \
    >/dev/null 2>&1
  status "pkcs11-tool makes the $bits-bit pair" $?
  pubkey_pem $id "$work/pub$id.pem"
  ssh-keygen -i -m PKCS8 -f "$work/pub$id.pem" 2>/dev/null | cut -d' ' -f1,2 >>"$work/want"
done
sort -o "$work/want" "$work/want"

out=$(run_bounded 60 run ssh-keygen -D "$lib" 2>&1)
st=$?
echo "$out"
status "ssh-keygen -D" $st
grep -E '^ssh-rsa ' <<<"$out" | cut -d' ' -f1,2 | sort >"$work/got"
n=$(wc -l <"$work/want")
check "the two public keys read back are known ($n)" "$([ "$n" = 2 ] && echo yes)"
if [ -s "$work/got" ] && diff "$work/want" "$work/got"; then
  pass "ssh-keygen -D lists exactly the card's two RSA keys, as read back"
else
  fail "ssh-keygen -D lists other keys (< read back, > listed)"
fi
for bits in 1024 2048; do
  n=$(grep -E '^ssh-rsa ' <<<"$out" | while read -r t b _; do
    printf '%s %s\n' "$t" "$b" | ssh-keygen -l -f - 2>/dev/null; done | grep -c "^$bits ")
  check "ssh-keygen -D: one key of $bits bits ($n)" "$([ "$n" = 1 ] && echo yes)"
  expect "ssh-keygen -D: the $bits-bit key named by its label" "^ssh-rsa [^ ]+ e2e ssh $bits$" "$out"
done
exit $rc
