#!/usr/bin/env bash
# Runs `make test` the way a newcomer's machine does on its first run: no
# GStreamer registry cached (it is removed before every run, so the first
# GStreamer start of each test process builds one) and every core kept busy
# by spinning processes this script starts, and ends by their pids when the
# runs are over or the script is interrupted.
#
#   scripts/busy-test.sh [runs] [ctest regex]
#
# runs: how many times in a row (default 3); stops at the first that fails.
# ctest regex: only the tests it matches (all by default), e.g.
#   scripts/busy-test.sh 3 '^(sip_engine|sip_media)_tests\.'
# BUILD and JOBS are passed on to make as the Makefile reads them; with
# SKIP_BUILD=1 the tests already built are run as they are (make's -o build).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
runs=${1:-3}
regex=${2:-}
case $runs in
  '' | *[!0-9]* | 0) echo "usage: $0 [runs] [ctest regex]" >&2; exit 2 ;;
esac

spinners=()
stop_spinners() {
  local pid
  for pid in "${spinners[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${spinners[@]}"; do wait "$pid" 2>/dev/null; done
  spinners=()
}
trap stop_spinners EXIT
trap 'stop_spinners; exit 130' INT
trap 'stop_spinners; exit 143' TERM

# Where GStreamer keeps its registry unless GST_REGISTRY says otherwise.
registries=("${XDG_CACHE_HOME:-$HOME/.cache}/gstreamer-1.0")
cores=$(nproc)
make_args=()
[ -n "${BUILD:-}" ] && make_args+=("BUILD=$BUILD")
[ -n "${JOBS:-}" ] && make_args+=("JOBS=$JOBS")
case $regex in *"'"*) echo "busy-test: the regex may not hold a single quote" >&2; exit 2 ;; esac
[ -n "$regex" ] && make_args+=("CTEST_ARGS=-R '$regex'")

# Built once, idle: what is measured is the tests on a busy machine.
if [ "${SKIP_BUILD:-}" = 1 ]; then
  make_args+=(-o build)
else
  make -C "$top" -s build ${BUILD:+BUILD=$BUILD} ${JOBS:+JOBS=$JOBS} || exit 1
fi

for ((run = 1; run <= runs; ++run)); do
  for dir in "${registries[@]}"; do rm -f "$dir"/registry.*.bin; done
  if [ -n "${GST_REGISTRY:-}" ]; then rm -f "$GST_REGISTRY"; fi
  for ((i = 0; i < cores; ++i)); do
    yes >/dev/null &
    spinners+=($!)
  done
  echo "busy-test: run $run of $runs, $cores cores kept busy, GStreamer's registry removed"
  started=$(date +%s)
  make -C "$top" -s test "${make_args[@]}"
  status=$?
  stop_spinners
  echo "busy-test: run $run $([ $status -eq 0 ] && echo passed || echo failed) in $(($(date +%s) - started)) s"
  [ $status -eq 0 ] || exit $status
done
echo "busy-test: $runs of $runs runs passed"
