#!/usr/bin/env bash
# The bench's pcscd restart, as the reliability runs use it: the command asks for it twice; each
# time the old pcscd is gone, a new one answers on the same socket with the card back in its
# reader (the card reconnected by itself), the new pid is recorded in place of the old one, and
# at the end every recorded process is gone.
#   usage: test_bench_restart.sh BENCH.sh SIM TOOL
set -u
BENCH=$1 SIM=$2 TOOL=$3
[ "$(id -u)" -eq 0 ] || { echo "needs root; skipped"; exit 77; }
W=$(mktemp -d /tmp/zet-bench-restart.XXXXXX)
trap 'rm -rf "$W"' EXIT
fail=0

ZET_BENCH_PIDS_OUT=$W/pids "$BENCH" --sim "$SIM" --tool "$TOOL" -- bash -c '
  rc=0
  first=$ZET_BENCH_PCSCD_PID
  "'"$TOOL"'" send 0 "80 CB 01 14 00" | grep -q "90 00" || { echo "FAIL card before"; rc=1; }
  prev=$first
  for round in 1 2; do
    new=$($ZET_BENCH_RESTART_PCSCD) || { echo "FAIL restart $round: status $?"; exit 1; }
    kill -0 "$prev" 2>/dev/null && { echo "FAIL restart $round: pcscd $prev still runs"; rc=1; }
    [ "$new" != "$prev" ] && kill -0 "$new" 2>/dev/null ||
      { echo "FAIL restart $round: no new pcscd ($new)"; rc=1; }
    [ "$(cat "$ZET_BENCH_DIR/pcscd.pid")" = "$new" ] || { echo "FAIL restart $round: pid file"; rc=1; }
    grep -qx "$new" "$ZET_BENCH_DIR/pids" || { echo "FAIL restart $round: $new not recorded"; rc=1; }
    grep -qx "$prev" "$ZET_BENCH_DIR/pids" && { echo "FAIL restart $round: $prev still recorded"; rc=1; }
    out=$("'"$TOOL"'" send 0 "80 CB 01 14 00")
    grep -q "4E 49 4D 42 00 00 00 01 90 00" <<<"$out" ||
      { echo "FAIL restart $round: the card does not answer through the new pcscd: $out"; rc=1; }
    echo "ok restart $round: pcscd $prev -> $new, the card answers"
    prev=$new
  done
  echo "$prev" >'"$W"'/last
  exit $rc'
rc=$?
[ $rc -eq 0 ] || { echo "FAIL the command: status $rc"; fail=1; }
grep -qx "$(cat "$W/last" 2>/dev/null)" "$W/pids" || { echo "FAIL the last pcscd was not recorded"; fail=1; }
for pid in $(cat "$W/pids"); do
  kill -0 "$pid" 2>/dev/null && { echo "FAIL pid $pid still runs"; fail=1; }
done
[ $fail -eq 0 ] && echo "ok every recorded process gone"
exit $fail
