# shellcheck shell=bash
# Evidence of a hang for the shell drivers (sourced): before a watchdog kills a process that
# missed its bound, every thread's stack of that process and of the processes it started goes to
# the driver's stderr, so that a hang leaves what it waited for. gdb in batch mode attaches,
# prints "thread apply all bt" and detaches (eu-stack of elfutils when there is no gdb).
#
#   . "$HERE/../stack_dump.sh"
#   dump_stacks PID [WHY]              the stacks of PID and its descendants; PID runs on
#   kill_with_stacks PID [WHY]         the stacks, then SIGKILL to PID and its descendants
#   run_bounded SECONDS COMMAND...     COMMAND (a program or a function), its status; one still
#                                      running after SECONDS gets its stacks printed and is
#                                      killed, and the status is 124 (as timeout(1) gives)
#
# The stacks go to the stderr the driver had when it sourced this file, also from inside $(...),
# so that a captured command's hang still reaches the test's log. C++ tests: tests/StackDump.h.

# The driver's own stderr, kept for the stacks.
exec {ZET_STACKS_FD}>&2

stack_descendants() {  # stack_descendants PID: its children, theirs, ... (parents first)
  local -A kids=()
  local stat line p ppid
  for stat in /proc/[0-9]*/stat; do
    { read -r line <"$stat"; } 2>/dev/null || continue
    p=${line%% *}
    line=${line##*) }   # after "pid (name) "; the name may hold blanks and parentheses
    ppid=${line#* }
    ppid=${ppid%% *}
    kids[$ppid]+=" $p"
  done
  local queue=("$1") i=0 c
  while [ $i -lt ${#queue[@]} ]; do
    for c in ${kids[${queue[$i]}]:-}; do
      echo "$c"
      queue+=("$c")
    done
    i=$((i + 1))
  done
}

stack_of_one() {  # stack_of_one PID WHY
  local pid=$1 why=$2 cmd
  cmd=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) || cmd="?"
  echo "==== stacks of pid $pid (${cmd% })${why:+: $why}" >&"$ZET_STACKS_FD"
  if command -v gdb >/dev/null 2>&1; then
    timeout -s KILL 120 gdb -nx -batch -iex 'set debuginfod enabled off' \
      -ex 'set print thread-events off' -ex 'thread apply all bt' -p "$pid" \
      </dev/null >&"$ZET_STACKS_FD" 2>&1
  elif command -v eu-stack >/dev/null 2>&1; then
    timeout -s KILL 120 eu-stack -p "$pid" </dev/null >&"$ZET_STACKS_FD" 2>&1
  else
    echo "==== neither gdb nor eu-stack is installed: no stacks" >&"$ZET_STACKS_FD"
  fi
  # A debugger ended while attached may leave the process stopped.
  kill -CONT "$pid" 2>/dev/null
  echo "==== end of the stacks of pid $pid" >&"$ZET_STACKS_FD"
}

dump_stacks() {  # dump_stacks PID [WHY]
  local pid=$1 why=${2:-} child
  kill -0 "$pid" 2>/dev/null || return 0
  local children
  children=$(stack_descendants "$pid")
  stack_of_one "$pid" "$why"
  for child in $children; do
    kill -0 "$child" 2>/dev/null && stack_of_one "$child" "started by $pid"
  done
  return 0
}

kill_with_stacks() {  # kill_with_stacks PID [WHY]
  local pid=$1 children child
  kill -0 "$pid" 2>/dev/null || return 0
  children=$(stack_descendants "$pid")
  dump_stacks "$@"
  kill -KILL "$pid" 2>/dev/null
  for child in $children; do kill -KILL "$child" 2>/dev/null; done
  return 0
}

run_bounded() {  # run_bounded SECONDS COMMAND [ARGS...]
  local limit=$1 pid rc
  shift
  # Standard input stays the caller's (an asynchronous command would get /dev/null).
  "$@" <&0 &
  pid=$!
  local until=$((SECONDS + limit))
  while kill -0 "$pid" 2>/dev/null; do
    if [ "$SECONDS" -ge "$until" ]; then
      kill_with_stacks "$pid" "still running after ${limit} s: $*"
      wait "$pid" 2>/dev/null
      return 124
    fi
    sleep 0.1
  done
  wait "$pid"
  rc=$?
  return $rc
}
