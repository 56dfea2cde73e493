#!/usr/bin/env bash
# Runs every benchmark program of a bench build, one after the other.
# Each program's header carries the time and the machine's load averages, so
# that a run's figures can be read beside how busy the machine was.
set -euo pipefail
dir=${1:-build-bench}
shopt -s nullglob
progs=("$dir"/bench/bench_*)
[ ${#progs[@]} -gt 0 ] || { echo "no benchmarks built"; exit 0; }
for b in "${progs[@]}"; do
  [ -x "$b" ] || continue
  read -r l1 l5 l15 _ < /proc/loadavg
  echo "== $(basename "$b")  $(date -u +%H:%M:%S)  load $l1 $l5 $l15"
  "$b" --benchmark_counters_tabular=true
done
read -r l1 l5 l15 _ < /proc/loadavg
echo "== end  $(date -u +%H:%M:%S)  load $l1 $l5 $l15"
