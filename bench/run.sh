#!/usr/bin/env bash
# Builds the benchmarks (Release, build-bench/) and runs them all: the server-call ratios and
# the peak memory of a long list (Google Benchmark, loopback server), the cold start and resident
# memory of ColetorEstoque against a minimal Qt program, and the scan to screen (a scan's Enter
# key through the X server to the new balance painted), under a private Xvfb, and the queue of
# write-offs drained against the bundled stock server beside as many made one after another.
# Prints one table:
# each ratio is the median of side-by-side pairs, with the smallest and largest, and its goal.
# About five minutes on two cores, after the build.
#
# usage: bench/run.sh [--rounds=N] [--runs=N]
#   --rounds  interleaved rounds of each server-call pair (default 9)
#   --runs    program starts measured for each side, and scans (default 9, plus warming ones)
set -euo pipefail

cd "$(dirname "$0")/.."
ROUNDS=9
RUNS=9
for a in "$@"; do
  case "$a" in
    --rounds=*) ROUNDS="${a#*=}" ;;
    --runs=*) RUNS="${a#*=}" ;;
    *) echo "unknown option: $a" >&2; exit 2 ;;
  esac
done

bash scripts/setup.sh bench
source bench/build.sh
bench_build bench_coletor minimal_qt cold_start scan_to_screen bench_picker bench_fila ColetorEstoque

TMP="$(mktemp -d)"
XVFB_PID=""
cleanup() {
  if [ -n "$XVFB_PID" ]; then kill "$XVFB_PID" 2>/dev/null || true; wait "$XVFB_PID" 2>/dev/null || true; fi
  rm -rf "$TMP"
}
trap cleanup EXIT
TABLE="$TMP/table.tsv"

echo
echo "== Server calls (loopback) =="
"$BUILD/bench/bench_coletor" --rounds="$ROUNDS" --table="$TABLE" --benchmark_color=false

echo
echo "== Cold start and resident memory (Xvfb, 240x320) =="
# A free display number of our own.
DISP=90
while [ -e "/tmp/.X11-unix/X$DISP" ] || [ -e "/tmp/.X$DISP-lock" ]; do DISP=$((DISP + 1)); done
Xvfb ":$DISP" -screen 0 240x320x24 -nolisten tcp -noreset >"$TMP/xvfb.log" 2>&1 &
XVFB_PID=$!
DISPLAY=":$DISP" "$BUILD/bench/cold_start" --runs="$RUNS" --table="$TABLE" \
  "$BUILD/src/ColetorEstoque" "$BUILD/bench/minimal_qt"

echo
echo "== Scan to screen (Xvfb, XTEST key, DAMAGE of the balance label) =="
DISPLAY=":$DISP" "$BUILD/bench/scan_to_screen" --runs="$RUNS" --table="$TABLE" "$BUILD/src/ColetorEstoque"

echo
echo "== Cost-centre picker, 100 000 rows (offscreen) =="
"$BUILD/bench/bench_picker" --rows=100000 --runs="$RUNS" --table="$TABLE"

echo
echo "== Queue of write-offs, 1 000 against the bundled stock server (loopback) =="
"$BUILD/bench/bench_fila" --rounds="$RUNS" --table="$TABLE"

echo
echo "== Machine =="
MACHINE="$(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(free -g | awk '/^Mem:/ {print $2}') GiB RAM, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$MACHINE"

echo
echo "== Ratios =="
printf '%-58s %12s %12s %6s %6s %6s %7s %s\n' "measure" "ours" "reference" "ratio" "min" "max" "goal" ""
awk -F'\t' '{ printf "%-58s %12s %12s %6s %6s %6s %7s %s\n", $1, $2, $3, $4, $5, $6, $7, $8 }' "$TABLE"
if grep -q 'NOT met' "$TABLE"; then
  echo "Some goals are not met."
else
  echo "All goals met."
fi
