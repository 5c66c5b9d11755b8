#!/usr/bin/env bash
# Builds the benchmarks (Release, build-bench/) and runs them all: the server-call ratios
# (Google Benchmark, loopback server) and the cold start and resident memory of ColetorEstoque
# against a minimal Qt program under a private Xvfb. Prints one table of ratios with goal met or
# not. About two minutes on two cores, after the build.
#
# usage: bench/run.sh [--rounds=N] [--runs=N]
#   --rounds  interleaved rounds of each server-call pair (default 5)
#   --runs    program starts measured for each side (default 9, plus one to warm the caches)
set -euo pipefail

cd "$(dirname "$0")/.."
ROUNDS=5
RUNS=9
for a in "$@"; do
  case "$a" in
    --rounds=*) ROUNDS="${a#*=}" ;;
    --runs=*) RUNS="${a#*=}" ;;
    *) echo "unknown option: $a" >&2; exit 2 ;;
  esac
done

BUILD=build-bench
cmake -S . -B "$BUILD" -DCOLETOR_BENCH=ON -DCMAKE_BUILD_TYPE=Release -DCOLETOR_FUZZ=OFF >/dev/null
cmake --build "$BUILD" -j2 --target bench_coletor minimal_qt cold_start ColetorEstoque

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
echo "== Machine =="
MACHINE="$(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(free -g | awk '/^Mem:/ {print $2}') GiB RAM, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$MACHINE"

echo
echo "== Ratios =="
printf '%-56s %14s %14s %7s %7s %s\n' "measure" "ours" "reference" "ratio" "goal" ""
awk -F'\t' '{ printf "%-56s %14s %14s %7s %7s %s\n", $1, $2, $3, $4, $5, $6 }' "$TABLE"
if grep -q 'NOT met' "$TABLE"; then
  echo "Some goals are not met."
else
  echo "All goals met."
fi
