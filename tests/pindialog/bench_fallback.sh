#!/usr/bin/env bash
# Inside the bench: the fallback program (no dialog library, then the library installed in the
# same process), then a PyKCS11 script with the library still installed and no display.
#   usage: bench_fallback.sh FALLBACK_PROGRAM LIBZETP11.so PYKCS11_SCRIPT DIALOG_LIBRARY_PATH
# ZET_CLIENT_PRELOAD: what a sanitizer build of the library needs preloaded into the script.
set -u
program=$1 lib=$2 script=$3 installed=$4
rc=0
"$program" || rc=1
if [ -f "$installed" ]; then
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM LD_PRELOAD="${ZET_CLIENT_PRELOAD:-}" \
    ASAN_OPTIONS=detect_leaks=0 /usr/bin/python3 "$script" "$lib" 1234 || rc=1
else
  echo "FAIL the fallback program left no dialog library at $installed"; rc=1
fi
exit $rc
