#!/usr/bin/env bash
# Runs every libFuzzer target of a ZET_FUZZ build over its committed corpus for a short time.
# usage: tests/fuzz.sh BUILD_DIR     (FUZZ_SECONDS per target, default 30)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=$1
seconds=${FUZZ_SECONDS:-30}
mapfile -t targets < <(cmake --build "$dir" --target help | sed -n 's/^\.\.\. \(fuzz_[A-Za-z0-9_]*\).*/\1/p')
if [ ${#targets[@]} -eq 0 ]; then
  echo "== no fuzz targets"
  exit 0
fi
cmake --build "$dir" -j "${JOBS:-$(nproc)}" --target "${targets[@]}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for t in "${targets[@]}"; do
  exe=$(find "$dir" -type f -name "$t" -perm -u+x | head -n 1)
  seed=$(find "$ROOT/tests" -type d -path "*/fuzz/$t/corpus" | head -n 1)
  mkdir -p "$work/$t"
  echo "== $t for ${seconds}s (seed corpus: ${seed:-none})"
  # New inputs go to a scratch folder; the committed corpus is only read.
  "$exe" -max_total_time="$seconds" -print_final_stats=1 "$work/$t" ${seed:+"$seed"} \
    > "$work/$t.log" 2>&1 || { tail -n 60 "$work/$t.log"; echo "== $t FAILED"; exit 1; }
  grep -E 'stat::number_of_executed_units|Done' "$work/$t.log" | tail -n 2 || true
done
echo "== fuzzing clean"
