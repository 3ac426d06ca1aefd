#!/usr/bin/env bash
# p11-kit finds the installed module through its module file and lists it with the simulated
# card's token. Runs inside the card bench (root, private namespaces). p11-kit reads a user's
# module files (XDG_CONFIG_HOME/pkcs11/modules) only for a user other than root, so the listing
# runs as nobody, with the installed module file in a temporary user configuration and the
# machine's module folder covered by an empty one in a mount namespace of its own.
#   usage: p11kit_modules.sh CMAKE BUILD_DIR LIBDIR MODULE_DIR LIBRARY_TEMP_DIR
# LIBRARY_TEMP_DIR: the library's temporary folder (trace log, key files), which the bench
# covers with a folder of its own; nobody gets to write there.
# ZET_CLIENT_PRELOAD: what a sanitizer build of the library needs preloaded into the client.
set -u
cmake=$1 build=$2 libdir=$3 moduledir=$4 libtmp=$5
prefix=/usr
case $libdir in /*) ;; *) libdir=$prefix/$libdir ;; esac
case $moduledir in /*) ;; *) moduledir=$prefix/$moduledir ;; esac
[ -n "${ZET_BENCH_DIR:-}" ] || { echo "runs only inside the card bench"; exit 77; }
command -v p11-kit >/dev/null || { echo "p11-kit is not installed; skipped"; exit 77; }
mountpoint -q "$libtmp" || { echo "FAIL $libtmp is not the bench's own folder"; exit 1; }

stage=$(mktemp -d "$build/p11kit-stage.XXXXXX") || exit 1
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage/root "$cmake" --install "$build" --prefix "$prefix" >/dev/null || exit 1

# The installed module file, pointed at the staged library: the user's configuration.
home=$stage/home
mkdir -p "$home/.config/pkcs11/modules" "$stage/empty"
module=$stage/root$moduledir/zetp11.module
grep -qx "module: $libdir/libZETP11.so.3" "$module" || { echo "FAIL module file:"; cat "$module"; exit 1; }
sed "s|^module: |module: $stage/root|" "$module" >"$home/.config/pkcs11/modules/zetp11.module"
chown -R nobody "$home"
chmod 0755 "$stage"
chmod 1777 "$libtmp"

out=$(unshare -m --propagation private sh -c '
  mount --bind "$1" /usr/share/p11-kit/modules || exit 1
  shift
  exec setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"' sh "$stage/empty" \
  env HOME="$home" XDG_CONFIG_HOME="$home/.config" PCSCLITE_CSOCK_NAME=/run/pcscd/pcscd.comm \
  LD_PRELOAD="${ZET_CLIENT_PRELOAD:-}" ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 \
  timeout 30 stdbuf -oL p11-kit list-modules 2>&1)
status=$?
echo "$out"
rc=0
expect() {  # expect WHAT PATTERN
  if grep -qE -- "$2" <<<"$out"; then echo "ok   $1"; else echo "FAIL $1 (no '$2')"; rc=1; fi
}
# Under the sanitizer preload p11-kit hangs in its own exit handlers (also with no module at
# all); its lines are out by then (line-buffered), and the timeout ends it.
if [ $status -eq 124 ] && [ -n "${ZET_CLIENT_PRELOAD:-}" ]; then
  echo "note p11-kit ended by the timeout after listing (sanitizer preload)"
elif [ $status -ne 0 ]; then
  echo "FAIL p11-kit list-modules exit $status"
  rc=1
fi
expect "the module is listed by its file's name" "^zetp11: $stage/root$libdir/libZETP11.so.3$"
expect "its library description" "library-description: ZET Cryptoki"
expect "its manufacturer" "library-manufacturer: Korvel Smartcard Solutions"
expect "its version" "library-version: 3.1"
expect "the card's token" "token: NIMBA test token"
exit $rc
