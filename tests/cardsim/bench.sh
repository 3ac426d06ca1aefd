#!/usr/bin/env bash
# bench.sh: a private pcscd with the vpcd reader driver and one or two simulated NIMBA cards,
# around a command.
#
#   bench.sh --sim PATH/nimba-cardsim [--tool PATH/cardsim-pcsc] [--cards 0|1|2]
#            [--sim-args "ARGS"] [--sim2-args "ARGS"] [--keep DIR] [--reader-name NAME]
#            [--deadline SECONDS] -- COMMAND [ARGS...]
#
# pcscd and the cards run in their own mount, network and System V IPC namespace (needs root),
# with their own readers folder, so parallel benches do not meet: every bench's readers have the
# same names, and the library's per-reader shared blocks and locks are keyed by reader name. The command runs in that namespace too and
# finds pcscd through PCSCLITE_CSOCK_NAME. Readers: "Virtual PCD 00 00" (card 1, port 35963) and
# "Virtual PCD 00 01" (card 2, port 35964, only with --cards 2); --reader-name NAME names them
# "NAME 00 00" and "NAME 00 01" instead. With --cards 0 both readers
# start empty and the command inserts cards itself ($ZET_BENCH_SIM --port 35963 ... &).
# --private DIR (repeatable) covers DIR with an empty folder of this bench inside its namespace:
# the test builds give the library's temporary folder (per-user IPC key files, the trace log), so
# two benches never share a key registry or a log.
# The command sees: PCSCLITE_CSOCK_NAME, ZET_BENCH_DIR, ZET_BENCH_SIM0_PID, ZET_BENCH_SIM1_PID,
# ZET_BENCH_SIM (the card program), ZET_BENCH_PCSCD_PID, ZET_BENCH_RESTART_PCSCD.
# Card removal and insertion: kill -USR1 / -USR2 $ZET_BENCH_SIM0_PID (or SIM1).
# pcscd restart: the command runs $ZET_BENCH_RESTART_PCSCD (a command line, no arguments): it
# stops the bench's pcscd by pid, starts it again with the same socket and readers folder, waits
# until the cards are back (with --tool), records the new pid in place of the old one (the end
# stops it as before), writes it to $ZET_BENCH_DIR/pcscd.pid and prints it. The cards reconnect to
# the new reader driver by themselves. ZET_BENCH_PCSCD_PID stays the first pcscd's pid.
# Everything started is stopped by pid when the command ends, also on failure or a signal.
# --deadline SECONDS (or $ZET_BENCH_DEADLINE; CTest gives it, a little under the test's TIMEOUT):
# a command still running that long after the bench started is a hang. Every process of the bench
# then has its threads' stacks printed (tests/stack_dump.sh), everything is stopped and the status
# is 124, so that the hang leaves its evidence before CTest's timeout would kill it without any.
# A process that ignores SIGTERM when it is stopped has its stacks printed before SIGKILL too.
# ZET_BENCH_PIDS_OUT=FILE appends the recorded pids to FILE (for tests of the bench itself).
# Exit status: the command's; 77 when the bench cannot run here (not root, pcscd or vpcd missing).
set -u

SIM="" TOOL="" CARDS=1 SIM_ARGS="" SIM2_ARGS="" KEEP="" INSIDE="" PRIVATE=() READER="Virtual PCD"
RESTART="" DEADLINE=${ZET_BENCH_DEADLINE:-} DEADLINE_AT=""
while [ $# -gt 0 ]; do
  case "$1" in
    --sim) SIM=$2; shift 2 ;;
    --tool) TOOL=$2; shift 2 ;;
    --cards) CARDS=$2; shift 2 ;;
    --sim-args) SIM_ARGS=$2; shift 2 ;;
    --sim2-args) SIM2_ARGS=$2; shift 2 ;;
    --keep) KEEP=$2; shift 2 ;;
    --inside) INSIDE=$2; shift 2 ;;
    --private) PRIVATE+=("$2"); shift 2 ;;
    --reader-name) READER=$2; shift 2 ;;
    --restart-pcscd) RESTART=$2; shift 2 ;;
    --deadline) DEADLINE=$2; shift 2 ;;
    --deadline-at) DEADLINE_AT=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[ $# -gt 0 ] || [ -n "$RESTART" ] || { echo "bench.sh: no command given" >&2; exit 2; }
[ -n "$RESTART" ] || [ -x "$SIM" ] || { echo "bench.sh: --sim must name the nimba-cardsim program" >&2; exit 2; }
case "$DEADLINE" in
  "" | *[!0-9]*) [ -z "$DEADLINE" ] || { echo "bench.sh: --deadline takes whole seconds" >&2; exit 2; } ;;
esac
# shellcheck source=../stack_dump.sh
. "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../stack_dump.sh"

# Whether pid is still a process of this bench: one in its private network namespace (recorded
# in $T/netns when the inside starts). A recorded process that ended long ago may have left its
# pid to a process of another test (pids go round at 32768 here), which is never signalled.
ours() {
  local pid=$1 ns
  [ -f "$T/netns" ] || return 0
  ns=$(readlink "/proc/$pid/ns/net" 2>/dev/null) || return 1
  [ "$ns" = "$(cat "$T/netns")" ]
}

stop_pid() {  # TERM, wait up to 4 s, then the stacks and KILL
  local pid=$1 i
  kill -0 "$pid" 2>/dev/null || return 0
  ours "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null
  for i in $(seq 1 80); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.05
  done
  kill_with_stacks "$pid" "did not end within 4 s of SIGTERM"
  sleep 0.05
}

stop_all() {  # cards first (their images are saved), pcscd last
  local T=$1 pid
  [ -f "$T/pids" ] || return 0
  for pid in $(tac "$T/pids"); do stop_pid "$pid"; done
}

# Inside only: the processes of this bench's private network namespace but the bench itself.
namespace_pids() {
  local ns p
  ns=$(readlink /proc/$$/ns/net) || return 0
  for p in /proc/[0-9]*; do
    p=${p#/proc/}
    [ "$p" = "$$" ] || [ "$p" = "$BASHPID" ] && continue
    [ "$(readlink "/proc/$p/ns/net" 2>/dev/null)" = "$ns" ] && echo "$p"
  done
}

# Inside only: the command ran past its deadline. The stacks of the command and what it started,
# then of every other process of the bench (pcscd, the cards, strays), once each.
past_deadline() {
  local cmd=$1 p seen
  echo "bench.sh: the command still runs ${DEADLINE:-?} s after the bench started: a hang;" \
    "the stacks of the bench's processes follow, then everything is stopped" >&2
  seen=" $cmd $(stack_descendants "$cmd" | tr '\n' ' ') "
  dump_stacks "$cmd" "the bench's command, past its deadline"
  for p in $(namespace_pids); do
    case "$seen" in *" $p "*) continue ;; esac
    dump_stacks "$p" "in the bench while its command ran past its deadline"
  done
}

# Inside only: processes still in this bench's private network namespace once the recorded ones
# are gone. Only the bench and what it started live there (for instance cards that a test
# inserted itself and left behind when it failed); each is recorded, then stopped by its pid.
stop_strays() {
  local T=$1 p
  for p in $(namespace_pids); do
    [ -d "/proc/$p" ] || continue
    echo "$p" >>"$T/pids"
    stop_pid "$p"
  done
}

start_pcscd() {  # start_pcscd T: pcscd on the bench's socket and readers folder
  local T=$1
  # No descriptor of the caller goes with it (a caller's pipe, the restart lock, the stacks' copy
  # of stderr).
  pcscd -f -c "$T/readers.d" </dev/null >>"$T/pcscd.log" 2>&1 9>&- {ZET_STACKS_FD}>&- &
  echo $! >"$T/pcscd.pid"
}

wait_cards() {  # wait_cards T: until the cards answer (with --tool), else a second
  local T=$1
  if [ -n "$TOOL" ]; then
    if ! PCSCLITE_CSOCK_NAME=$T/run/pcscd.comm "$TOOL" wait "$CARDS" 10000; then
      echo "bench.sh: the simulated card(s) did not appear; pcscd log:" >&2
      tail -20 "$T/pcscd.log" >&2
      return 1
    fi
  else
    sleep 1
  fi
}

if [ -n "$RESTART" ]; then
  # ---- pcscd restart, asked for by the command (inside the namespaces) ----
  T=$RESTART
  exec 9>>"$T/restart.lock"
  flock 9
  old=$(cat "$T/pcscd.pid")
  stop_pid "$old"
  start_pcscd "$T"
  new=$(cat "$T/pcscd.pid")
  sed -i "s/^$old\$/$new/" "$T/pids"
  echo "bench.sh: pcscd restarted, pid $old -> $new" >>"$T/pcscd.log"
  wait_cards "$T" || exit 1
  echo "$new"
  exit 0
fi

if [ -n "$INSIDE" ]; then
  # ---- inside the private namespaces ----
  T=$INSIDE
  readlink /proc/$$/ns/net >"$T/netns"
  trap 'stop_all "$T"; stop_strays "$T"; exit 143' TERM INT
  ip link set lo up || exit 1
  mount --bind "$T/run" /run/pcscd || exit 1
  n=0
  for dir in "${PRIVATE[@]}"; do
    n=$((n + 1))
    mkdir -p "$T/private.$n" && mount --bind "$T/private.$n" "$dir" || exit 1
  done
  : >"$T/pcscd.log"
  start_pcscd "$T"
  cat "$T/pcscd.pid" >>"$T/pids"
  ZET_BENCH_PCSCD_PID=$(cat "$T/pcscd.pid")
  export ZET_BENCH_PCSCD_PID
  ZET_BENCH_RESTART_PCSCD="bash $(readlink -f "${BASH_SOURCE[0]}") --restart-pcscd $T --cards $CARDS"
  [ -n "$TOOL" ] && ZET_BENCH_RESTART_PCSCD+=" --tool $TOOL"
  export ZET_BENCH_RESTART_PCSCD
  if [ "$CARDS" -ge 1 ]; then
    # shellcheck disable=SC2086
    "$SIM" --port 35963 $SIM_ARGS >"$T/sim0.log" 2>&1 {ZET_STACKS_FD}>&- &
    echo $! >>"$T/pids"
    export ZET_BENCH_SIM0_PID=$!
  fi
  if [ "$CARDS" -ge 2 ]; then
    # shellcheck disable=SC2086
    "$SIM" --port 35964 --serial 4E494D4200000002 ${SIM2_ARGS:-$SIM_ARGS} >"$T/sim1.log" 2>&1 \
      {ZET_STACKS_FD}>&- &
    echo $! >>"$T/pids"
    export ZET_BENCH_SIM1_PID=$!
  fi
  export PCSCLITE_CSOCK_NAME=$T/run/pcscd.comm ZET_BENCH_DIR=$T ZET_BENCH_SIM=$SIM
  if ! wait_cards "$T"; then
    stop_all "$T"
    exit 1
  fi
  "$@" &
  CMD=$!
  echo $CMD >>"$T/pids"
  if [ -n "$DEADLINE_AT" ]; then
    while kill -0 "$CMD" 2>/dev/null && [ "$EPOCHSECONDS" -lt "$DEADLINE_AT" ]; do
      sleep 0.2
    done
    if kill -0 "$CMD" 2>/dev/null; then
      past_deadline "$CMD"
      stop_all "$T"
      stop_strays "$T"
      exit 124
    fi
  fi
  wait $CMD
  rc=$?
  stop_all "$T"
  stop_strays "$T"
  # A failed command's bench logs go with the private folder: their ends are kept in the output.
  if [ "$rc" -ne 0 ] && [ "$rc" -ne 77 ]; then
    # pcscd (with vpcd) may send a command to a card it has powered down without a power-up first
    # (seen right after its power-down of an idle card, for a handle reconnected with
    # SCARD_LEAVE_CARD): the card cannot answer it, and the command fails in the client.
    for log in "$T"/sim*.log; do
      grep -q "came while the card was powered off" "$log" 2>/dev/null &&
        echo "bench.sh: pcscd/vpcd sent a card command to a card it had powered down, with no" \
          "power-up before it ($(basename "$log")): that command went unanswered" >&2
    done
    for log in "$T"/pcscd.log "$T"/sim*.log; do
      [ -s "$log" ] || continue
      echo "bench.sh: the command failed ($rc); the end of $(basename "$log"):" >&2
      tail -40 "$log" >&2
    done
  fi
  exit $rc
fi

# ---- outside: prepare, enter the namespaces, clean up ----
# Missing prerequisites give 77, which CTest reports as skipped (SKIP_RETURN_CODE 77).
[ "$(id -u)" -eq 0 ] || { echo "bench.sh: needs root (unshare -m -n -i); skipped" >&2; exit 77; }
command -v pcscd >/dev/null || { echo "bench.sh: pcscd is not installed; skipped" >&2; exit 77; }
[ -f /usr/lib/pcsc/drivers/serial/libifdvpcd.so ] ||
  { echo "bench.sh: vsmartcard-vpcd is not installed; skipped" >&2; exit 77; }
T=$(mktemp -d /tmp/zet-bench.XXXXXX) || exit 1
mkdir -p "$T/run" "$T/readers.d" /run/pcscd
cat >"$T/readers.d/vpcd" <<CONF
FRIENDLYNAME "$READER"
DEVICENAME   /dev/null:0x8C7B
LIBPATH      /usr/lib/pcsc/drivers/serial/libifdvpcd.so
CHANNELID    0x8C7B
CONF
: >"$T/pids"

finish() {
  stop_all "$T"
  [ -f "$T/pids.outer" ] && stop_pid "$(cat "$T/pids.outer")"
  [ -n "${ZET_BENCH_PIDS_OUT:-}" ] && cat "$T/pids" >>"$ZET_BENCH_PIDS_OUT"
  if [ -n "$KEEP" ]; then mkdir -p "$KEEP" && cp "$T"/*.log "$KEEP"/ 2>/dev/null; fi
  rm -rf "$T"
}
trap finish EXIT
trap 'exit 143' TERM INT HUP

SELF=$(readlink -f "${BASH_SOURCE[0]}")
private_args=()
for dir in "${PRIVATE[@]}"; do
  mkdir -p "$dir" || exit 1
  private_args+=(--private "$dir")
done
deadline_args=()
# (EPOCHSECONDS: bash 5 and later; an older bash runs without the deadline.)
[ -n "$DEADLINE" ] && [ "$DEADLINE" -gt 0 ] && [ -n "${EPOCHSECONDS:-}" ] &&
  deadline_args=(--deadline "$DEADLINE" --deadline-at $((EPOCHSECONDS + DEADLINE)))
# The inside makes its own copy of stderr for the stacks.
unshare -m -n -i --propagation private bash "$SELF" --inside "$T" --sim "$SIM" --tool "$TOOL" \
  --cards "$CARDS" --sim-args "$SIM_ARGS" --sim2-args "$SIM2_ARGS" "${private_args[@]}" \
  "${deadline_args[@]}" -- "$@" {ZET_STACKS_FD}>&- &
INNER=$!
echo $INNER >"$T/pids.outer"
wait $INNER
exit $?
