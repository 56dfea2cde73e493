#!/usr/bin/env bash
# Runs every libFuzzer target for the given number of seconds, each with its
# seed corpus from fuzz/corpus/<name> when there is one. A target that finds a
# fault does not keep the targets after it from running: each one's verdict
# is printed at the end, and the run fails when any target failed.
set -uo pipefail
dir=${1:-build-fuzz}; secs=${2:-60}
top=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
progs=("$dir"/fuzz/fuzz_*)
[ ${#progs[@]} -gt 0 ] || { echo "no fuzz targets built"; exit 0; }
failed=(); passed=()
for f in "${progs[@]}"; do
  [ -x "$f" ] || continue
  name=$(basename "$f"); name=${name#fuzz_}
  work="$dir/corpus/$name"; mkdir -p "$work"
  seeds=(); [ -d "$top/fuzz/corpus/$name" ] && seeds=("$top/fuzz/corpus/$name")
  echo "== $name for ${secs}s"
  # Crash inputs land beside the target's corpus, not in the caller's folder.
  if "$f" -max_total_time="$secs" -print_final_stats=1 -artifact_prefix="$dir/corpus/$name-" "$work" "${seeds[@]}"; then
    passed+=("$name")
  else
    failed+=("$name")
  fi
done
echo "== fuzz targets: ${#passed[@]} passed, ${#failed[@]} failed"
for name in "${failed[@]}"; do echo "   failed: $name (crash input under $dir/corpus/$name-*)"; done
[ ${#failed[@]} -eq 0 ]
