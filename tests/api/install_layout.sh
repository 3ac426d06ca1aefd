#!/usr/bin/env bash
# What `cmake --install` stages under DESTDIR: exactly the deliverables and the links they are
# loaded by (libZETP11 with its soname and links, the PIN tool's links to it, the C headers and
# pkg-config file of the reader and card-command functions, p11-kit's module file, the dialog
# library with its links, the PIN tool and ifdenrol with their manual pages). The manifest lists
# each installed path once, so that `xargs rm < install_manifest.txt` removes the whole install;
# also with the prefix <root>/usr/local, where the dialog library's link beside it is its fixed
# load path too (the default prefix of a packager's build). Every link resolves inside the stage, the
# sonames are set, nothing keeps a run path into the build tree, the installed library exports
# what the build's does, and a C program builds against the staged headers through pkg-config.
#   usage: install_layout.sh CMAKE BUILD_DIR LIBDIR BINDIR INCLUDEDIR MODULE_DIR PATH_ROOT C_SOURCE
#                            MANDIR
# LIBDIR, BINDIR, INCLUDEDIR, MODULE_DIR and MANDIR as configured (relative to the prefix, or absolute);
# PATH_ROOT the build's root of fixed paths ("" in a packager's build).
# ZET_CLIENT_PRELOAD: what a sanitizer build of the library needs preloaded into the C program.
set -u
cmake=$1 build=$2 libdir=$3 bindir=$4 includedir=$5 moduledir=$6 root=$7 csource=$8 mandir=$9
rel_libdir=$libdir
prefix=/opt/zet-install-test
full() { case $1 in /*) echo "$1" ;; *) echo "$prefix/$1" ;; esac; }
libdir=$(full "$libdir") bindir=$(full "$bindir") includedir=$(full "$includedir")
moduledir=$(full "$moduledir") mandir=$(full "$mandir")

stage=$(mktemp -d "${TMPDIR:-/tmp}/zet-install.XXXXXX") || exit 1
# The test's own programs and the second stage lie beside the stage, never in it.
clients=$stage.clients stage2=$stage.local
trap 'rm -rf "$stage" "$clients" "$stage2"' EXIT
mkdir "$clients" "$stage2" || exit 1
rc=0
check() {  # check WHAT COMMAND...
  if "${@:2}"; then echo "ok   $1"; else echo "FAIL $1"; rc=1; fi
}
link_is() { [ -L "$stage$1" ] && [ "$(readlink "$stage$1")" = "$2" ]; }
file_is() { [ -f "$stage$1" ] && [ ! -L "$stage$1" ]; }

out=$(DESTDIR=$stage "$cmake" --install "$build" --prefix "$prefix" 2>&1)
status=$?
echo "$out"
[ $status -eq 0 ] || { echo "FAIL cmake --install exit $status"; exit 1; }

have_dialogs=$([ -e "$build/pindialog/libzetPinDialog.so.1" ] && echo yes)
have_tool=$([ -e "$build/ruvodaz/CalvorantRUVOdaz" ] && echo yes)
# Every file and link of the table, as "path  kind  target".
expected=$(
  echo "$libdir/libZETP11.so.3.1 file"
  echo "$libdir/libZETP11.so.3 link libZETP11.so.3.1"
  echo "$libdir/libZETP11.so link libZETP11.so.3"
  echo "$root/usr/lib/x64-korvel/libZETP11.so link $libdir/libZETP11.so.3"
  echo "$root/usr/lib/libZETP11.so link $libdir/libZETP11.so.3"
  echo "$includedir/zet/zet_talk.h file"
  echo "$includedir/zet/nimba_card.h file"
  echo "$libdir/pkgconfig/zetp11.pc file"
  echo "$moduledir/zetp11.module file"
  if [ -n "$have_dialogs" ]; then
    echo "$libdir/libzetPinDialog.so.1.0.0 file"
    echo "$libdir/libzetPinDialog.so.1 link libzetPinDialog.so.1.0.0"
    echo "$libdir/libZetPinDialog.so link libzetPinDialog.so.1"
    echo "$root/usr/local/lib/libZetPinDialog.so link $libdir/libzetPinDialog.so.1"
    echo "$root/usr/lib/x86-korvel/libzetPinDialog.so link $libdir/libzetPinDialog.so.1"
  fi
  [ -n "$have_tool" ] && echo "$bindir/CalvorantRUVOdaz file"
  [ -n "$have_tool" ] && echo "$mandir/man1/CalvorantRUVOdaz.1 file"
  echo "$bindir/ifdenrol file"
  echo "$mandir/man1/ifdenrol.1 file"
)
while read -r path kind target; do
  if [ "$kind" = file ]; then
    check "$path is installed" file_is "$path"
  else
    check "$path links to $target" link_is "$path" "$target"
  fi
done <<<"$expected"
staged=$(cd "$stage" && find . ! -type d | sed 's/^\.//' | sort)
check "nothing else is installed" \
  diff <(awk '{print $1}' <<<"$expected" | sort) <(echo "$staged")

# The manifest that packaging scripts and `xargs rm < install_manifest.txt` read names each
# installed path as the machine will have it: without the stage, every one exactly once. (The
# tests that install from this build take turns: CMake writes the one manifest of the build.)
manifest=$build/install_manifest.txt
check "the manifest exists" test -s "$manifest"
under_stage=$(grep -F -- "$stage" "$manifest")
check "no manifest line lies under the stage" test -z "$under_stage"
[ -z "$under_stage" ] || echo "$under_stage"
outside=$(grep -v -e "^$prefix/" -e "^$root/usr/lib/" -e "^$root/usr/local/lib/" \
  -e "^$moduledir/" "$manifest")
check "every manifest line is under the prefix or a fixed path" test -z "$outside"
[ -z "$outside" ] || echo "$outside"
check "the manifest lists exactly what was installed" \
  diff <(sort "$manifest") <(echo "$staged")
# uninstalled MANIFEST STAGE: every path of the manifest removed with one rm, as the README's
# `xargs rm < build/install_manifest.txt` does (in the stage here): rm succeeds, and no file or
# link of the install is left.
uninstalled() {
  sed "s|^|$2|" "$1" | xargs rm || return 1
  local left
  left=$(cd "$2" && find . ! -type d)
  [ -z "$left" ] || { echo "left behind: $left"; return 1; }
}
man_page() { grep -q '^\.TH ' "$1" && grep -q '^\.SH SYNOPSIS' "$1"; }
for page in ifdenrol ${have_tool:+CalvorantRUVOdaz}; do
  check "the manual page of $page is a manual page" man_page "$stage$mandir/man1/$page.1"
done

# Links resolve inside the stage (an absolute target names the installed path).
while read -r path; do
  target=$(readlink "$stage$path")
  case $target in /*) dest=$stage$target ;; *) dest=$stage$(dirname "$path")/$target ;; esac
  check "$path resolves in the stage" test -e "$dest"
done < <(cd "$stage" && find . -type l | sed 's/^\.//')

for lib in libZETP11.so.3.1:libZETP11.so.3 libzetPinDialog.so.1.0.0:libzetPinDialog.so.1; do
  file=$stage$libdir/${lib%%:*}
  [ -f "$file" ] || continue
  check "${lib%%:*} has the soname ${lib##*:}" \
    grep -q "Library soname: \[${lib##*:}\]" <(readelf -d "$file")
done
for file in "$stage$libdir"/*.so.*.* "$stage$bindir"/*; do
  [ -f "$file" ] || continue
  check "$(basename "$file") keeps no run path into the build tree" \
    sh -c "! readelf -d '$file' | grep -E 'R(UN)?PATH' | grep -qF '$build'"
done
check "the installed library exports what the build's does" \
  diff <(nm -D --defined-only "$build/p11/libZETP11.so" | awk '{print $3}' | sort) \
  <(nm -D --defined-only "$stage$libdir/libZETP11.so.3.1" | awk '{print $3}' | sort)
check "p11-kit's module file names the installed library" \
  grep -qx "module: $libdir/libZETP11.so.3" "$stage$moduledir/zetp11.module"

# A C program (and the same source as C++) built against the staged headers, found by
# pkg-config, and run against the staged library: the reader list answers a result code.
pc() { PKG_CONFIG_SYSROOT_DIR=$stage PKG_CONFIG_LIBDIR=$stage$libdir/pkgconfig pkg-config "$@"; }
check "pkg-config knows zetp11" pc --exists zetp11
flags=$(pc --cflags --libs zetp11)
for lang in c c++; do
  std=-std=c11
  [ $lang = c++ ] && std=-std=c++17
  check "a $lang program builds against the headers" \
    gcc -x $lang $std -Wall -Wextra -Werror -pedantic "$csource" -x none $flags \
    $([ $lang = c++ ] && echo -lstdc++) -o "$clients/client-$lang"
  if [ -x "$clients/client-$lang" ]; then
    out=$(LD_LIBRARY_PATH=$stage$libdir LD_PRELOAD="${ZET_CLIENT_PRELOAD:-}" \
          ASAN_OPTIONS=detect_leaks=0 PCSCLITE_CSOCK_NAME=$stage/no-pcscd "$clients/client-$lang" 2>&1)
    echo "$out"
    check "the $lang program calls the library" grep -qE "^ZETTalkListReaders: [0-9]+$" <<<"$out"
  fi
done

duplicates=$(sort "$manifest" | uniq -d)
check "the manifest lists every path once" test -z "$duplicates"
[ -z "$duplicates" ] || echo "$duplicates"
check "removing what the manifest lists leaves nothing of the install" uninstalled "$manifest" "$stage"

# The prefix <root>/usr/local: the dialog library's link in its library folder and its fixed load
# path are one path, installed and listed once.
out=$(DESTDIR=$stage2 "$cmake" --install "$build" --prefix "$root/usr/local" 2>&1)
status=$?
check "cmake --install --prefix $root/usr/local" test $status -eq 0
[ $status -eq 0 ] || echo "$out"
duplicates=$(sort "$manifest" | uniq -d)
check "with the prefix $root/usr/local the manifest lists every path once" test -z "$duplicates"
[ -z "$duplicates" ] || echo "$duplicates"
if [ -n "$have_dialogs" ] && [ "$rel_libdir" = lib ]; then
  check "$root/usr/local/lib/libZetPinDialog.so links to libzetPinDialog.so.1" \
    test "$(readlink "$stage2$root/usr/local/lib/libZetPinDialog.so")" = libzetPinDialog.so.1
fi
check "with the prefix $root/usr/local, removing what the manifest lists leaves nothing" \
  uninstalled "$manifest" "$stage2"
exit $rc
