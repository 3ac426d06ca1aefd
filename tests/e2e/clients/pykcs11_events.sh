#!/usr/bin/env bash
# PyKCS11 (Debian's interpreter) across card events, on a bench whose readers start empty.
#   usage: pykcs11_events.sh LIBZETP11.so CARDSIM_PCSC
set -u
lib=$1 tool=$2
. "$(dirname "$0")/e2e_lib.sh"
# A wait that never returns: the stacks of the script and the library, then the end.
run_bounded 120 run /usr/bin/python3 "$(dirname "$0")/pykcs11_events.py" "$lib" "$tool" || rc=1
exit $rc
