#!/usr/bin/env bash
# Runs one fuzz target for a number of seconds over its seed corpus.
# Usage: run_target.sh <target binary> <seed folder> <seconds>
# New inputs go to a scratch folder, so the committed seeds stay as they are; a crash leaves its
# input in the current folder (crash-<hash>).
set -euo pipefail
target=$1 seeds=$2 seconds=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Leak checks stay on; a single input taking over 10 s counts as a hang.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}:suppressions=$(dirname "$0")/ubsan.supp
"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  "$scratch" "$seeds"
