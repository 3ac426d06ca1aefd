#!/usr/bin/env bash
# demo.sh BUILD_DIR: what an application does with a NIMBA card through libZETP11, shown with
# pkcs11-tool on a simulated factory card behind a private pcscd: the slot and token are listed,
# the token is initialised and given a user PIN, the user logs in, an RSA-2048 key pair is made on
# the card, a text is signed on the card (OpenSSL verifies the signature with the public key read
# back) and a message OpenSSL encrypted with that key is decrypted on the card; last, the token is
# seen logged out again. Every step is a PKCS#11 call made by pkcs11-tool.
#
# Every run starts from a fresh factory card, so each run shows the same steps and a failed run
# leaves nothing behind (no spent tries, no blocked PIN). The card's transport code, which the
# token initialisation presents, is taken from ZET_DEMO_TRANSPORT_CODE (default: the simulated
# card's factory code). PINs are shown as ****. Exit status: 0 when every step succeeded, 1 when
# one failed (it is named), 77 when the bench cannot run here (it needs root).
set -u
BUILD=${1:?usage: demo.sh BUILD_DIR}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SIM=$BUILD/tests/cardsim/nimba-cardsim
TOOL=$BUILD/tests/cardsim/cardsim-pcsc
LIB=$BUILD/p11/libZETP11.so
for f in "$SIM" "$TOOL" "$LIB"; do
  [ -e "$f" ] || { echo "demo.sh: $f is missing (build with tests and the card layer)" >&2; exit 1; }
done

if [ -z "${ZET_BENCH_DIR:-}" ]; then
  # Start the bench (private pcscd, virtual reader, factory card) around this very script.
  exec "$HERE/bench.sh" --sim "$SIM" --tool "$TOOL" -- "$0" "$@"
fi

SO_PIN=${ZET_DEMO_SO_PIN:-11223344}
USER_PIN=${ZET_DEMO_USER_PIN:-4321}
# The library takes the transport code for the token initialisation from TRANSPARENT.
[ -n "${ZET_DEMO_TRANSPORT_CODE:-}" ] && export TRANSPARENT=$ZET_DEMO_TRANSPORT_CODE
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
# ZET_CLIENT_PRELOAD: what a sanitizer build of the library needs preloaded into the clients.
client() { LD_PRELOAD="${ZET_CLIENT_PRELOAD:-}" ASAN_OPTIONS=detect_leaks=0 "$@"; }
N=0

heading() {  # heading TEXT
  N=$((N + 1))
  echo
  echo "== $N. $1"
}
shown() {  # the command line as run, with the PINs masked and the work folder left out
  local line="" arg
  for arg in "$@"; do
    case $arg in
      "$SO_PIN" | "$USER_PIN") arg="****" ;;
      "$LIB") arg=libZETP11.so ;;
      *" "*) arg="\"$arg\"" ;;
    esac
    line+=" ${arg//$WORK\//}"
  done
  echo "\$${line}"
}
failed() {  # failed WHY [OUTPUT-FILE]
  echo "FAILED at step $N: $1"
  [ -n "${2:-}" ] && [ -s "$2" ] && sed 's/^/   | /' "$2"
  exit 1
}
p11() {  # p11 ARGS...: pkcs11-tool on the library; its output in $WORK/out
  shown pkcs11-tool --module "$LIB" "$@"
  client pkcs11-tool --module "$LIB" "$@" >"$WORK/out" 2>&1 || failed "pkcs11-tool exits $?" "$WORK/out"
}
show() {  # show PATTERN: the lines of the last output worth reading
  grep -E "$1" "$WORK/out" | sed 's/^ */   /'
}
need() {  # need PATTERN WHY: the last output must hold PATTERN
  grep -qE -- "$1" "$WORK/out" || failed "$2" "$WORK/out"
}

heading "the reader and the token in it, as the card comes from the factory"
p11 --list-slots
show "^Slot|token label|token state|token flags|serial num"
need "Virtual PCD 00 00" "no slot for the virtual reader"

heading "initialise the token: its label and SO PIN (the card's transport code is presented)"
p11 --init-token --label "ZET demo" --so-pin "$SO_PIN"
show "successfully"
need "Token successfully initialized" "the token was not initialised"
p11 --list-token-slots
show "token label|token flags"
need "token label +: ZET demo" "the token does not show its new label"

heading "the SO sets the user PIN"
p11 --login --login-type so --so-pin "$SO_PIN" --init-pin --new-pin "$USER_PIN"
show "successfully"
need "User PIN successfully initialized" "the user PIN was not set"

heading "the user logs in and makes an RSA-2048 key pair on the card"
p11 --login --pin "$USER_PIN" --keypairgen --key-type rsa:2048 --id 01 --label "demo key"
show "Private Key Object|Public Key Object|label:|ID:|Usage:"
need "Private Key Object" "no private key was made"

heading "the public key read back from the card"
p11 --read-object --type pubkey --id 01 -o "$WORK/pub.der"
echo "\$ openssl pkey -pubin -inform DER -in pub.der -text -noout"
openssl pkey -pubin -inform DER -in "$WORK/pub.der" -out "$WORK/pub.pem" 2>"$WORK/out" ||
  failed "OpenSSL cannot read the public key" "$WORK/out"
openssl pkey -pubin -in "$WORK/pub.pem" -text -noout | head -1 | sed 's/^/   /'

heading "a text signed on the card (SHA256-RSA-PKCS), verified by OpenSSL"
echo "A text signed by a NIMBA card through libZETP11." >"$WORK/text"
p11 --login --pin "$USER_PIN" --sign -m SHA256-RSA-PKCS --id 01 -i "$WORK/text" -o "$WORK/sig"
echo "   signature: $(stat -c %s "$WORK/sig") bytes"
echo "\$ openssl dgst -sha256 -verify pub.pem -signature sig text"
openssl dgst -sha256 -verify "$WORK/pub.pem" -signature "$WORK/sig" "$WORK/text" >"$WORK/out" 2>&1
show "Verified"
need "^Verified OK" "OpenSSL does not accept the card's signature"

heading "a message OpenSSL encrypted with the public key, decrypted on the card (RSA-PKCS)"
echo "a secret for the card" >"$WORK/secret"
echo "\$ openssl pkeyutl -encrypt -pubin -inkey pub.pem -in secret -out secret.enc"
openssl pkeyutl -encrypt -pubin -inkey "$WORK/pub.pem" -in "$WORK/secret" -out "$WORK/secret.enc" \
  2>"$WORK/out" || failed "OpenSSL cannot encrypt" "$WORK/out"
p11 --login --pin "$USER_PIN" --decrypt -m RSA-PKCS --id 01 -i "$WORK/secret.enc" -o "$WORK/plain"
cmp -s "$WORK/secret" "$WORK/plain" || failed "the card's decryption differs from the message"
echo "   decrypted: $(cat "$WORK/plain")"

heading "logged out: without a login only the public objects are seen"
p11 --list-objects
show "Object;|label:"
need "Public Key Object" "the public key is not listed"
grep -q "Private Key Object" "$WORK/out" && failed "a private key is listed without a login" "$WORK/out"

echo
echo "== every step succeeded"
