#!/usr/bin/env bash
# p11tool (GnuTLS) and libZETP11 on the bench card (reader 00 00). GnuTLS initialises every
# module with CKF_LIBRARY_CANT_CREATE_OS_THREADS, and this library, which needs its own card-event
# threads, answers CKR_NEED_TO_CREATE_THREADS as PKCS#11 says: with --provider, and just the same
# through p11-kit's module configuration, which passes GnuTLS's arguments on. The module file
# (in a private copy of p11-kit's module folder, in a mount namespace of its own, holding only this
# module) is sound: p11-kit itself lists the module and its token from it.
#   usage: p11tool.sh LIBZETP11.so TRACE_LOG
set -u
lib=$1 trace=$2
. "$(dirname "$0")/e2e_lib.sh"
command -v p11tool >/dev/null || { echo "p11tool is not installed; skipped"; exit 77; }
[ -n "${ZET_BENCH_DIR:-}" ] || { echo "runs only inside the card bench"; exit 77; }
# The library writes its trace only into a file that is already there.
mkdir -p "$(dirname "$trace")"
[ -e "$trace" ] || install -m 0600 /dev/null "$trace"
mark() { stat -c %s "$trace"; }
since() { tail -c +$(($1 + 1)) "$trace"; }

# (Under the sanitizer preload GnuTLS hangs in its exit handlers after a refused provider; the
# lines are out by then, and the timeout ends it.)
m=$(mark)
out=$(run timeout 20 stdbuf -oL p11tool --provider "$lib" --list-tokens 2>&1)
echo "$out"
expect "--provider: GnuTLS reports the refusal" "^pkcs11_add_provider: Thread locking error$" "$out"
refuse "--provider: no token listed" "^Token [0-9]+:|URL: pkcs11:" "$out"
expect "--provider: the library refused the initialisation" \
  "C_Initialize - CKR_NEED_TO_CREATE_THREADS" "$(since "$m")"

mkdir -p "$work/modules"
printf '# libZETP11 alone\nmodule: %s\n' "$lib" >"$work/modules/zetp11.module"
inside() {  # inside COMMAND...: with only this module in p11-kit's module folder
  unshare -m --propagation private sh -c 'mount --bind "$1" /usr/share/p11-kit/modules && shift &&
    [ ! -e /etc/pkcs11/modules ] && exec "$@"' sh "$work/modules" \
    env LD_PRELOAD="${ZET_CLIENT_PRELOAD:-}" ASAN_OPTIONS=detect_leaks=0 timeout 20 stdbuf -oL "$@"
}

out=$(inside p11-kit list-modules 2>&1)
echo "$out"
expect "p11-kit: the module from the private folder" "^zetp11: $lib$" "$out"
expect "p11-kit: its token" "^    token: NIMBA test token$" "$out"
n=$(grep -cE '^[^ ].*: /' <<<"$out")
check "p11-kit: no other module ($n)" "$([ "$n" = 1 ] && echo yes)"

for cmd in --list-tokens --list-mechanisms; do
  m=$(mark)
  out=$(P11_KIT_DEBUG=lib inside p11tool $cmd 2>&1)
  st=$?
  echo "$out"
  expect "p11-kit $cmd: the module is loaded from its file" \
    "loading module zetp11 from path: $lib$" "$out"
  expect "p11-kit $cmd: its C_Initialize answers CKR_NEED_TO_CREATE_THREADS (9)" \
    "C_Initialize: result: 9$" "$out"
  expect "p11-kit $cmd: the library refused GnuTLS's arguments" \
    "C_Initialize - CKR_NEED_TO_CREATE_THREADS" "$(since "$m")"
  refuse "p11-kit $cmd: no token reached" "^Token [0-9]+:|URL: pkcs11:|^\[0x" "$out"
  if [ $cmd = --list-tokens ]; then
    check "p11-kit $cmd: p11tool calls the empty listing a success (exit $st)" \
      "$([ $st -eq 0 ] && echo yes)"
  fi
done
exit $rc
