#!/usr/bin/env bash
# PyKCS11 (Debian's interpreter) in two processes on one token.
#   usage: pykcs11_processes.sh LIBZETP11.so
set -u
lib=$1
. "$(dirname "$0")/e2e_lib.sh"
run /usr/bin/python3 "$(dirname "$0")/pykcs11_processes.py" "$lib" || rc=1
exit $rc
