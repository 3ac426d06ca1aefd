#!/usr/bin/env bash
# The PIN tool as `cmake --install` leaves it: the build is installed under a stage (DESTDIR),
# the staged tree is bound over the real paths in a mount namespace of its own (the prefix, and
# the fixed folders where the tool loads libZETP11 through the installed link and where libZETP11
# loads the dialogs), the card's user PIN is blocked through the installed module with
# pkcs11-tool, and the installed CalvorantRUVOdaz runs on the offscreen platform with
# installed_tool_driver preloaded, which writes down what the windows show. Runs inside the card
# bench (root, private namespaces); the build's path root must be its own (a test build).
#   usage: installed_tool.sh CMAKE BUILD_DIR PATH_ROOT DRIVER OUT_DIR
# ZET_CLIENT_PRELOAD: what a sanitizer build needs preloaded before the driver and into clients.
set -u
if [ "${1:-}" = --inside ]; then
  inside=1
  shift
fi
cmake=$1 build=$2 root=$3 driver=$4 out=$5
[ -n "${ZET_BENCH_DIR:-}" ] || { echo "runs only inside the card bench"; exit 77; }
[ -n "$root" ] || { echo "a build with the machine's own fixed paths; skipped"; exit 77; }
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
prefix=$(cache CMAKE_INSTALL_PREFIX) libdir=$(cache CMAKE_INSTALL_LIBDIR)
bindir=$(cache CMAKE_INSTALL_BINDIR)
case $libdir in /*) ;; *) libdir=$prefix/$libdir ;; esac
case $bindir in /*) ;; *) bindir=$prefix/$bindir ;; esac

if [ -z "${inside:-}" ]; then
  stage=$(mktemp -d "${TMPDIR:-/tmp}/zet-installed-tool.XXXXXX") || exit 1
  trap 'rm -rf "$stage"' EXIT
  DESTDIR=$stage "$cmake" --install "$build" >"$stage/install.log" 2>&1 ||
    { cat "$stage/install.log"; echo "FAIL cmake --install"; exit 1; }
  rm -rf "$out" && mkdir -p "$out" || exit 1
  ZET_STAGE=$stage unshare -m --propagation private bash "$0" --inside "$@"
  exit $?
fi

# ---- in a mount namespace of its own: the staged tree over the real paths ----
stage=$ZET_STAGE
bind() {  # bind STAGED REAL
  [ -d "$1" ] || { echo "FAIL nothing staged at $1"; exit 1; }
  mkdir -p "$2" && mount --bind "$1" "$2" || { echo "FAIL cannot bind $1 over $2"; exit 1; }
}
bind "$stage$prefix" "$prefix"
bind "$stage$root/usr/lib" "$root/usr/lib"
bind "$stage$root/usr/local/lib" "$root/usr/local/lib"
echo "the tool's link: $(ls -l "$root/usr/lib/x64-korvel/libZETP11.so" | sed 's/.* \//\//')"

rc=0
check() {  # check WHAT COMMAND...
  if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; rc=1; fi
}
check "the tool's load path is a link" test -L "$root/usr/lib/x64-korvel/libZETP11.so"

# The user PIN blocked with wrong PINs, through the installed module.
module=$libdir/libZETP11.so.3
client() {
  timeout 60 env LD_PRELOAD="${ZET_CLIENT_PRELOAD:-}" \
    ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 pkcs11-tool --module "$module" "$@" 2>&1
}
blocked=""
for _ in $(seq 1 20); do
  said=$(client --login --pin 0000 --list-objects)
  if grep -q CKR_PIN_LOCKED <<<"$said"; then blocked=yes; break; fi
  grep -q CKR_PIN_INCORRECT <<<"$said" || { echo "$said"; break; }
done
check "the user PIN is blocked through the installed module" test -n "$blocked"

report=$out/report.txt
# The preload goes to the tool alone, not to timeout.
timeout 180 env LD_PRELOAD="${ZET_CLIENT_PRELOAD:-} $driver" ZET_INSTALLED_TOOL_REPORT="$report" \
  ZET_INSTALLED_TOOL_PNG="$out" QT_QPA_PLATFORM=offscreen \
  "$bindir/CalvorantRUVOdaz" >"$out/stdout.txt" 2>"$out/stderr.txt"
status=$?
echo "== report"; cat "$report" 2>/dev/null
echo "== stderr (last lines)"; tail -20 "$out/stderr.txt"
seen() { grep -qxF -- "$1" "$report"; }
lacks() { ! grep -qE -- "$1" "$2"; }  # lacks PATTERN FILE
check "the tool ended by itself (exit $status)" test $status -eq 0
check "no message box (\"Init PKCS failed.\" is one)" lacks '^box ' "$report"
check "the main window shows the card's rows" \
  seen "rows PIN=Locked/Unlock/icon_locked SO=Valid/Change/Green Sig=Absent/-/icon_absent"
check "the PIN's Unlock opens the tool's unlock dialog" seen "dialog UnlockPin"
check "the unlock dialog was looked at and cancelled" seen "done"
check "the pictures were saved" test -s "$out/installed_MainWindow.png" -a \
  -s "$out/installed_UnlockPin.png"
check "the windows name pictures" grep -q '^picture ' "$report"
check "every picture named is there" lacks '^picture .* missing ' "$report"
# The unlock dialog's picture: a drawn emblem on a gradient, not a bare background.
check "the unlock dialog shows its picture the first time" \
  grep -qE "^picture UnlockPin graphicsView :/new/prefix1/resources/zetPinInit.bmp found colours ([2-9][0-9]|[0-9]{3,})" \
  "$report"
check "no missing-picture line on stderr" lacks 'Could not create pixmap' "$out/stderr.txt"
exit $rc
