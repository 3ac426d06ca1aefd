#!/usr/bin/env bash
# What `cmake --install` stages under DESTDIR: the library with its soname and links, the link
# where the PIN tool loads it, and p11-kit's module file naming the installed library. Nothing
# lands outside DESTDIR.
#   usage: install_layout.sh CMAKE BUILD_DIR LIBDIR MODULE_DIR PINTOOL_PATH
# LIBDIR and MODULE_DIR as configured (relative to the prefix, or absolute).
set -u
cmake=$1 build=$2 libdir=$3 moduledir=$4 pintool=$5
prefix=/opt/zet-install-test
case $libdir in /*) ;; *) libdir=$prefix/$libdir ;; esac
case $moduledir in /*) ;; *) moduledir=$prefix/$moduledir ;; esac

stage=$(mktemp -d "${TMPDIR:-/tmp}/zet-install.XXXXXX") || exit 1
trap 'rm -rf "$stage"' EXIT
rc=0
check() {  # check WHAT COMMAND...
  if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; rc=1; fi
}
link_is() { [ -L "$1" ] && [ "$(readlink "$1")" = "$2" ]; }

pintool_before=$([ -e "$pintool.so" ] || [ -L "$pintool.so" ] && echo there)
out=$(DESTDIR=$stage "$cmake" --install "$build" --prefix "$prefix" 2>&1)
status=$?
echo "$out"
[ $status -eq 0 ] || { echo "FAIL cmake --install exit $status"; exit 1; }

lib=$stage$libdir
check "the library is installed as libZETP11.so.3.1" test -f "$lib/libZETP11.so.3.1" -a ! -L "$lib/libZETP11.so.3.1"
check "libZETP11.so.3 links to it" link_is "$lib/libZETP11.so.3" libZETP11.so.3.1
check "libZETP11.so links to the soname" link_is "$lib/libZETP11.so" libZETP11.so.3
soname=$(readelf -d "$lib/libZETP11.so.3.1" 2>&1)
check "the soname is libZETP11.so.3" grep -q "Library soname: \[libZETP11.so.3\]" <<<"$soname"

# The links name the installed paths, which resolve inside the staged tree.
check "the PIN tool's path links to the soname" link_is "$stage$pintool.so" "$libdir/libZETP11.so.3"
check "the PIN tool's link resolves in the staged tree" test -f "$stage$(readlink "$stage$pintool.so")"
module=$stage$moduledir/zetp11.module
check "p11-kit's module file is installed" test -f "$module"
check "the module file names the installed library" grep -qx "module: $libdir/libZETP11.so.3" "$module"
check "the module file's library resolves in the staged tree" test -f "$stage$libdir/libZETP11.so.3"

pintool_after=$([ -e "$pintool.so" ] || [ -L "$pintool.so" ] && echo there)
check "nothing was installed outside DESTDIR" test "$pintool_before" = "$pintool_after"
exit $rc
