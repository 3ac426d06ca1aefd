#!/usr/bin/env bash
# The README's command lines as written, on the bench's factory card: every fenced block marked
# `sh` is run in the order of the page, with the README's install line into /usr/local (the
# build folder named `build` here), the first card's initialisation, every client row against
# the installed module, the SO's unblocking of a user PIN locked by wrong tries, and the
# uninstall line. It runs in a mount namespace of its own whose /usr and /etc (and, in a test
# build, the path root's usr/) are overlays on a scratch folder, so the machine keeps its own
# files. A block runs as one `bash -e` script (every line must succeed); what a block sets (M, K,
# exported names) is handed to the next. PINs: the demo's, SO 11223344 and user 4321.
#   usage: readme_lines.sh CMAKE BUILD_DIR README PATH_ROOT
# ZET_CLIENT_PRELOAD: what a sanitizer build of the library needs preloaded into the clients.
set -u
. "$(dirname "$0")/../../overlay_ns.sh"
args=("$@")
[ "${1:-}" != --inside ] || shift
cmake=$1 build=$2 readme=$3 root=$4
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:[A-Z]*=//p' "$build/CMakeCache.txt")
[ "$prefix" = /usr/local ] || { echo "configured for $prefix, not /usr/local; skipped"; exit 77; }

overlay_ns zet-readme "$root" "${args[@]}"
# ---- in a mount namespace of its own ----
rc=0
pass() { echo "ok   $1"; }
fail() { echo "FAIL $1"; rc=1; }
expect() {  # expect WHAT ERE OUTPUT
  if grep -qE -- "$2" <<<"$3"; then pass "$1"; else fail "$1 (no '$2')"; fi
}

# The README's `sh` blocks, one file each.
mkdir -p "$scratch/blocks" "$scratch/home" "$scratch/run"
awk -v dir="$scratch/blocks" '
  /^```sh$/ { n++; inblock = 1; next }
  /^```/ && inblock { inblock = 0; next }
  inblock { print > (dir "/" sprintf("%02d", n)) }' "$readme"
blocks=$(ls "$scratch/blocks" | wc -l)
[ "$blocks" -ge 10 ] && pass "the README has $blocks blocks to run" ||
  fail "the README has $blocks blocks to run"

ln -s "$build" "$scratch/run/build"
cd "$scratch/run" || exit 1
export HOME=$scratch/home SO_PIN=11223344 PIN=4321
# The clients of the distribution (python3 with PyKCS11), not a user's own installs.
export PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin
export LD_PRELOAD="${ZET_CLIENT_PRELOAD:-}" ASAN_OPTIONS=detect_leaks=0
if [ -n "${ZET_CLIENT_PRELOAD:-}" ]; then
  # (See the p11-kit note below.) Only the overlay's copies go.
  rm -f /usr/share/p11-kit/modules/*.module
fi
state=$scratch/state
: >"$state"
seen_init_pin=""
for file in "$scratch"/blocks/*; do
  block=$(cat "$file")
  if grep -q -- "--init-pin" <<<"$block"; then
    if [ -n "$seen_init_pin" ]; then
      # The unblocking line: the user PIN is locked first, by wrong tries.
      for _ in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16; do
        out=$(pkcs11-tool --module "$M" --login --pin 0000 -O 2>&1)
        grep -q CKR_PIN_LOCKED <<<"$out" && break
      done
      expect "the user PIN is locked before the unblocking line" CKR_PIN_LOCKED "$out"
      # The SO sets a new PIN: the card refuses the one it had (CKR_PIN_INVALID).
      export PIN=8642
    fi
    seen_init_pin=yes
  fi
  echo "---- README block $(basename "$file"):"
  echo "$block"
  # sudo: the test runs as root already. Under the sanitizer preload p11-kit hangs, also with no
  # module of ours: in the machine's other modules' loading (they are taken out of the overlay
  # above) and in its own exit handlers, after its lines. There it runs line-buffered under a
  # bound, and its lines are checked.
  bounded=""
  [ -n "${ZET_CLIENT_PRELOAD:-}" ] &&
    bounded='p11-kit() {
  local st=0
  timeout 30 stdbuf -oL p11-kit "$@" || st=$?
  [ $st -ne 124 ] || echo "(ended by the timeout: sanitizer preload)"
  [ $st -eq 0 ] || [ $st -eq 124 ]
}'
  out=$(timeout 240 bash -e -o pipefail -c ". '$state'
sudo() { \"\$@\"; }
$bounded
$block
declare -p M K PKCS11_MODULE_PATH 2>/dev/null >'$state' || true" 2>&1)
  st=$?
  echo "$out"
  if [ $st -eq 0 ]; then pass "README block $(basename "$file") exits 0"; else
    fail "README block $(basename "$file") exits $st"
  fi
  . "$state"
  case $block in
    *"M=/usr/local/lib/libZETP11.so.3"*)
      expect "pkcs11-tool -L lists the reader" 'Virtual PCD 00 00' "$out"
      # The README's table of mechanisms names exactly what the token offers.
      offered=$(pkcs11-tool --module "$M" -M 2>&1 | sed -n 's/^  \([A-Z0-9-]*\),* .*/\1/p' | sort)
      listed=$(sed -n '/^The token offers exactly these mechanisms/,/^## /p' "$readme" |
        grep '^| `' | cut -d'|' -f2 | grep -o '`[A-Z0-9-]*`' | tr -d '`' | sort)
      if [ -n "$offered" ] && [ "$offered" = "$listed" ]; then
        pass "the README lists the $(wc -l <<<"$offered") mechanisms pkcs11-tool -M prints"
      else
        fail "the README's mechanisms differ from pkcs11-tool -M's"
        diff <(echo "$offered") <(echo "$listed")
      fi ;;
    *"pkg-config --cflags --libs zetp11"*)
      expect "pkg-config gives the installed flags" '(^| )-lZETP11( |$)' "$out" ;;
    *"sudo ifdenrol"*)
      expect "ifdenrol adds the reader" '^SUCCESS - device My Reader was installed$' "$out" ;;
    *"pkcs11-tool --module \"\$M\" --login --pin \"\$PIN\" --keypairgen"*)
      expect "pkcs11-tool signs on the card" "." "$(test -s sig && echo signed)" ;;
    *"modutil"*)
      expect "certutil -L lists the token's certificates" "Certificate Nickname" "$out" ;;
    *PyKCS11*)
      expect "PyKCS11 lists the card's slot" '^\[[0-9]+\]$' "$out" ;;
    *"ssh-keygen -D"*)
      expect "ssh-keygen -D prints the card's key" '^ssh-rsa ' "$out" ;;
    *"p11-kit list-modules"*)
      expect "p11-kit lists the module" '^zetp11: /usr/local/lib/libZETP11.so.3$' "$out"
      expect "p11-kit lists the card's token" 'token: My card' "$out" ;;
    *"--init-token"*) ;;
    *"--init-pin"*)
      out=$(pkcs11-tool --module "$M" --login --pin "$PIN" -O 2>&1)
      expect "the user logs in with the PIN the SO set" "Private Key Object" "$out" ;;
    *"-decrypt"*)
      expect "the card decrypts what OpenSSL encrypted" '^hello$' "$out" ;;
    *"xargs rm"*)
      left=""
      while read -r path; do
        [ -e "$path" ] || [ -L "$path" ] && left+=" $path"
      done <"$build/install_manifest.txt"
      if [ -z "$left" ]; then pass "the uninstall line leaves no installed path"; else
        fail "left after the uninstall line:$left"
      fi ;;
  esac
done
[ -n "$seen_init_pin" ] || fail "no --init-pin block was run"
exit $rc
