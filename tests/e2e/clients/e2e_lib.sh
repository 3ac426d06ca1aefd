# shellcheck shell=bash disable=SC2034,SC2154
# Shared lines of the client scenarios (sourced, bash; the scenario sets lib, reads rc). Each scenario runs inside its own card
# bench; the clients load the library by absolute path.
# ZET_CLIENT_PRELOAD: what a sanitizer build of the library needs preloaded into the clients.
# A client that must not hang runs under run_bounded (tests/stack_dump.sh): one that still runs
# after its bound has its stacks printed before it is killed.
set -u
# shellcheck source=../../stack_dump.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../stack_dump.sh"
rc=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run() { LD_PRELOAD="${ZET_CLIENT_PRELOAD:-}" ASAN_OPTIONS=detect_leaks=0 "$@"; }
p11() { run pkcs11-tool --module "$lib" "$@"; }
pass() { echo "ok   $1"; }
fail() { echo "FAIL $1"; rc=1; }
check() {  # check WHAT yes|other
  if [ "$2" = yes ]; then pass "$1"; else fail "$1"; fi
}
status() {  # status WHAT EXIT-STATUS
  if [ "$2" -eq 0 ]; then pass "$1 exits 0"; else fail "$1 exits $2"; fi
}
expect() {  # expect WHAT ERE OUTPUT
  if grep -qE -- "$2" <<<"$3"; then pass "$1"; else fail "$1 (no '$2')"; fi
}
refuse() {  # refuse WHAT ERE OUTPUT
  if grep -qE -- "$2" <<<"$3"; then fail "$1 ('$2' found)"; else pass "$1"; fi
}
same() {  # same WHAT FILE1 FILE2: equal and not empty
  if [ -s "$2" ] && cmp -s "$2" "$3"; then pass "$1"; else fail "$1 ($2 and $3 differ)"; fi
}
hexof() { od -An -tx1 -v "$1" | tr -d ' \n'; }

# pubkey_pem ID OUT.pem: the card's public key with CKA_ID ID, read back by pkcs11-tool as DER
# and made a PEM key for openssl.
pubkey_pem() {
  p11 --read-object --type pubkey --id "$1" --output-file "$work/pub.$1.der" >/dev/null 2>&1
  openssl pkey -pubin -inform DER -in "$work/pub.$1.der" -out "$2" 2>/dev/null ||
    openssl rsa -RSAPublicKey_in -inform DER -in "$work/pub.$1.der" -pubout -out "$2" 2>/dev/null
}

# flip FILE OFFSET OUT: OUT is FILE with the byte at OFFSET changed.
flip() {
  local b
  cp "$1" "$3"
  b=$(od -An -tu1 -j "$2" -N 1 "$1" | tr -d ' ')
  # shellcheck disable=SC2059
  printf "$(printf '\\%03o' $((b ^ 0x41)))" | dd of="$3" bs=1 seek="$2" conv=notrunc 2>/dev/null
}
