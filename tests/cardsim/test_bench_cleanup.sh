#!/usr/bin/env bash
# The bench stops everything it started (checked by the recorded pids): after success, after a
# failing command and after a signal; two benches at once do not disturb each other.
set -u
SIM=$1 TOOL=$2
HERE=$(cd "$(dirname "$0")" && pwd)
BENCH="$HERE/bench.sh --sim $SIM --tool $TOOL"
W=$(mktemp -d /tmp/zet-bench-check.XXXXXX)
trap 'rm -rf "$W"' EXIT
fail=0
[ "$(id -u)" -eq 0 ] || { echo "needs root; skipped"; exit 77; }

check_gone() {  # check_gone PIDFILE WHAT
  local n=0 pid
  [ -s "$1" ] || { echo "FAIL $2: no pids recorded"; fail=1; return; }
  for pid in $(cat "$1"); do
    n=$((n + 1))
    if kill -0 "$pid" 2>/dev/null; then echo "FAIL $2: pid $pid still runs"; fail=1; fi
  done
  echo "ok $2: $n recorded processes gone"
}

# Success, two cards.
ZET_BENCH_PIDS_OUT=$W/p1 $BENCH --cards 2 -- "$TOOL" send 1 "80 CB 01 14 00" >"$W/o1" 2>&1
rc=$?
[ $rc -eq 0 ] || { echo "FAIL success run: rc $rc"; cat "$W/o1"; fail=1; }
grep -q "4E 49 4D 42 00 00 00 02 90 00" "$W/o1" || { echo "FAIL second card answer"; cat "$W/o1"; fail=1; }
check_gone "$W/p1" "after success"

# A failing command: its status comes back and nothing stays.
ZET_BENCH_PIDS_OUT=$W/p2 $BENCH -- sh -c 'exit 7' >/dev/null 2>&1
rc=$?
[ $rc -eq 7 ] || { echo "FAIL failing run: rc $rc, want 7"; fail=1; }
check_gone "$W/p2" "after failure"

# A command that inserts a card of its own and fails without stopping it: the bench stops it.
ZET_BENCH_PIDS_OUT=$W/p6 $BENCH --cards 0 -- sh -c "$SIM --port 35963 >/dev/null 2>&1 & echo \$! >$W/own; $TOOL wait 1 5000 && exit 3" >/dev/null 2>&1
rc=$?
[ $rc -eq 3 ] || { echo "FAIL own-card run: rc $rc, want 3"; fail=1; }
if [ -s "$W/own" ] && kill -0 "$(cat "$W/own")" 2>/dev/null; then
  echo "FAIL own card: pid $(cat "$W/own") still runs"; fail=1
fi
grep -qx "$(cat "$W/own" 2>/dev/null)" "$W/p6" 2>/dev/null || { echo "FAIL own card: its pid was not recorded"; fail=1; }
check_gone "$W/p6" "after a command left its own card"

# A signal to the bench while the command runs.
ZET_BENCH_PIDS_OUT=$W/p3 $BENCH -- sleep 30 >/dev/null 2>&1 &
B=$!
sleep 1.5   # pcscd and the card are up well before this
kill -TERM $B
wait $B
check_gone "$W/p3" "after SIGTERM"

# Two benches at once, each with its own pcscd on the same vpcd ports.
ZET_BENCH_PIDS_OUT=$W/p4 $BENCH -- sh -c "for i in 1 2 3 4 5; do $TOOL send 0 '80 CB 01 14 00' || exit 1; done" >"$W/o4" 2>&1 &
A=$!
ZET_BENCH_PIDS_OUT=$W/p5 $BENCH -- sh -c "for i in 1 2 3 4 5; do $TOOL send 0 '00 84 00 00 08' || exit 1; done" >"$W/o5" 2>&1 &
C=$!
wait $A; ra=$?
wait $C; rc5=$?
[ $ra -eq 0 ] && [ $rc5 -eq 0 ] || { echo "FAIL parallel benches: $ra $rc5"; cat "$W/o4" "$W/o5"; fail=1; }
check_gone "$W/p4" "parallel bench 1"
check_gone "$W/p5" "parallel bench 2"
exit $fail
