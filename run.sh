#!/usr/bin/env bash
# ./run.sh demo   install what is missing, build, and run the main job
# ./run.sh test   install what is missing, build with sanitizers, and run every test
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BUILD_BASE=${ZET_BUILD_DIR:-$(dirname "$ROOT")/$(basename "$ROOT")-build}
JOBS=${JOBS:-$(nproc)}

PACKAGES=(
  build-essential cmake pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  pcscd libpcsclite-dev vsmartcard-vpcd libccid libp11-kit-dev libssl-dev
  opensc gnutls-bin libnss3-tools python3-pykcs11 softhsm2 p11-kit libengine-pkcs11-openssl
  qt6-base-dev qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools fonts-liberation
  clang clang-format libclang-rt-14-dev iproute2 util-linux procps binutils openssh-client
  gdb
)

install_deps() {
  local missing=() p
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "== installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

configure_build() {  # configure_build DIR cmake-args...
  local dir=$1; shift
  # The library's fixed paths (/tmp/log.txt, /etc/..., /usr/local/lib) lie in DIR/root here, so
  # that the demo and the tests never touch the machine's own files. A plain cmake build keeps the
  # real paths.
  cmake -S "$ROOT" -B "$dir" -DZET_PATH_ROOT="$dir/root" "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

demo() {
  # The demo's private pcscd needs root (namespaces, apt-get): say so before anything is built.
  if [ "$(id -u)" -ne 0 ]; then
    echo "./run.sh demo needs root: run it as root (sudo ./run.sh demo)" >&2
    exit 77
  fi
  install_deps
  local dir=$BUILD_BASE/demo
  # Only what the demo runs: the library, the simulated card and its PC/SC helper.
  cmake -S "$ROOT" -B "$dir" -DZET_PATH_ROOT="$dir/root" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZET_SANITIZE=OFF -DZET_BENCH=OFF >/dev/null
  echo "== building libZETP11 and the simulated card (about a minute and a half the first time)"
  cmake --build "$dir" -j "$JOBS" --target ZETP11 nimba-cardsim cardsim-pcsc
  "$ROOT/tests/cardsim/demo.sh" "$dir"
}

check_format() {
  # Every C and C++ source follows the tree's .clang-format.
  local files
  mapfile -t files < <(git -C "$ROOT" ls-files '*.cpp' '*.h' '*.c' '*.cc' '*.hpp')
  if ! (cd "$ROOT" && clang-format --style=file --dry-run -Werror "${files[@]}"); then
    echo "== unformatted sources (clang-format -i --style=file FILE mends them)" >&2
    return 1
  fi
  echo "== sources formatted"
}

# The tests' own named locks and shared-memory segments stay in a System V IPC namespace of the
# run (as root): the library never removes a named lock, and the test programs name theirs after
# their process ids, so on the machine each run would leave a thousand semaphore sets behind.
# Without root the run shares the machine's namespace.
in_private_ipc() {
  if [ "$(id -u)" -eq 0 ] && unshare -i true 2>/dev/null; then
    unshare -i "$@"
  else
    "$@"
  fi
}

# The sanitizer builds take about 8 GB; a disk that fills up mid-build fails the run with the
# compiler's "No space left on device", so say beforehand how much room there is.
report_disk() {
  mkdir -p "$BUILD_BASE"
  local free_kb
  free_kb=$(df -Pk "$BUILD_BASE" | awk 'NR == 2 { print $4 }')
  echo "== $((free_kb / 1024 / 1024)) GB free for the builds in $BUILD_BASE"
  if [ "$free_kb" -lt $((10 * 1024 * 1024)) ]; then
    echo "== warning: the builds need about 8 GB; this run may run out of disk" >&2
  fi
}

test_all() {
  install_deps
  check_format
  report_disk
  local dir=$BUILD_BASE/asan
  configure_build "$dir" -DCMAKE_BUILD_TYPE=Debug -DZET_SANITIZE=ON
  (cd "$dir" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
     in_private_ipc ctest -j "$JOBS" -LE fork --output-on-failure --timeout 300)
  # The tests of children forked while other threads work (label fork) run against a build
  # without sanitizers: AddressSanitizer's allocator is not fork-safe, and a child forked while
  # another thread of the parent allocated can hang in it whatever the library does. Only what
  # those tests use is built there.
  local kdir=$BUILD_BASE/fork
  cmake -S "$ROOT" -B "$kdir" -DZET_PATH_ROOT="$kdir/root" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZET_BENCH=OFF >/dev/null
  cmake --build "$kdir" -j "$JOBS" --target api_lifecycle_bench_cases nimba-cardsim cardsim-pcsc
  (cd "$kdir" && in_private_ipc ctest -j "$JOBS" -L fork --output-on-failure --timeout 300)
  # The unit tests again under ThreadSanitizer (gcc's runtime); the pcscd tests stay with the
  # ASan run. A race or a lock-order inversion fails the test that shows it.
  local tdir=$BUILD_BASE/tsan
  configure_build "$tdir" -DCMAKE_BUILD_TYPE=Debug -DZET_TSAN=ON -DZET_BENCH=OFF \
    -DZET_PATH_ROOT="$tdir/root"
  (cd "$tdir" && TSAN_OPTIONS=second_deadlock_stack=1 \
     in_private_ipc ctest -j "$JOBS" -L 'unit|e2e_tsan' --output-on-failure --timeout 300)
  if [ -x "$ROOT/tests/fuzz.sh" ]; then
    local fdir=$BUILD_BASE/fuzz
    # Only the fuzz targets are built there (tests/fuzz.sh builds them).
    CC=clang CXX=clang++ cmake -S "$ROOT" -B "$fdir" -DCMAKE_BUILD_TYPE=Debug -DZET_FUZZ=ON \
      -DZET_BENCH=OFF >/dev/null
    in_private_ipc "$ROOT/tests/fuzz.sh" "$fdir"
  fi
}

case "${1:-}" in
  demo) demo ;;
  test) test_all ;;
  *) echo "usage: $0 demo|test" >&2; exit 2 ;;
esac
