#!/usr/bin/env bash
# The README's install line for the default prefix, as written: `cmake --install build &&
# ldconfig`. It runs in a mount namespace of its own whose /usr and /etc (and, in a test build,
# the path root's usr/) are overlays on a scratch folder, so the machine keeps its own files and
# loader cache. A C program built with `pkg-config --cflags --libs zetp11` from what was
# installed does not find libZETP11.so.3 before ldconfig, and starts without LD_LIBRARY_PATH
# after it. Needs root (mount namespace); else skipped.
#   usage: install_ldconfig.sh CMAKE BUILD_DIR PATH_ROOT C_SOURCE
# ZET_CLIENT_PRELOAD: what a sanitizer build of the library needs preloaded into the C program.
set -u
. "$(dirname "$0")/../overlay_ns.sh"
args=("$@")
[ "${1:-}" != --inside ] || shift
cmake=$1 build=$2 root=$3 csource=$4
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:[A-Z]*=//p' "$build/CMakeCache.txt")
[ "$prefix" = /usr/local ] || { echo "configured for $prefix, not /usr/local; skipped"; exit 77; }

overlay_ns zet-ldconfig "$root" "${args[@]}"
# ---- in a mount namespace of its own ----
rc=0
check() {  # check WHAT COMMAND...
  if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; rc=1; fi
}
"$cmake" --install "$build" >"$scratch/install.log" 2>&1
check "cmake --install into $prefix" test $? -eq 0
check "the library is in $prefix/lib" test -f "$prefix/lib/libZETP11.so.3"
flags=$(pkg-config --cflags --libs zetp11)
check "pkg-config finds zetp11 in its usual folders ($flags)" test -n "$flags"
# shellcheck disable=SC2086
gcc -std=c11 -Wall -Wextra -Werror "$csource" $flags -o "$scratch/client"
check "a C program builds with pkg-config's flags" test -x "$scratch/client"
client() {
  env -u LD_LIBRARY_PATH LD_PRELOAD="${ZET_CLIENT_PRELOAD:-}" ASAN_OPTIONS=detect_leaks=0 \
    PCSCLITE_CSOCK_NAME="$scratch/no-pcscd" "$scratch/client" 2>&1
}
out=$(client)
echo "before ldconfig: $out"
check "before ldconfig the program does not find libZETP11.so.3" \
  grep -q "libZETP11.so.3: cannot open shared object file" <<<"$out"
ldconfig
check "ldconfig" test $? -eq 0
check "the loader's cache knows $prefix/lib/libZETP11.so.3" \
  grep -qE "libZETP11\.so\.3 .*=> $prefix/lib/libZETP11\.so\.3$" <(ldconfig -p)
out=$(client)
echo "after ldconfig: $out"
check "after ldconfig the program starts and calls the library" \
  grep -qE "^ZETTalkListReaders: [0-9]+$" <<<"$out"
exit $rc
