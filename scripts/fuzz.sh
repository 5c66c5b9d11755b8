#!/usr/bin/env bash
# Builds the fuzz targets with clang into build-fuzz/ (or $FUZZ_BUILD_DIR) and runs each one over
# its seeds in fuzz/corpus/<target>/ for the given number of seconds (default 60).
# Usage: bash scripts/fuzz.sh [seconds per target] [target name ...]
#   target names: http_answer json_rules inifile texto_para_inteiro request_head csv console_form
#   (default: all)
# A crash stops the run and leaves its input as crash-<hash> in the current folder; replay it with
#   build-fuzz/fuzz_<target> crash-<hash>
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(http_answer json_rules inifile texto_para_inteiro request_head csv console_form)

bash scripts/setup.sh fuzz
BUILD=${FUZZ_BUILD_DIR:-build-fuzz}
CC=clang CXX=clang++ cmake -S fuzz -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target "${targets[@]/#/fuzz_}"
for t in "${targets[@]}"; do
  echo "== $t: $seconds s"
  bash fuzz/run_target.sh "$BUILD/fuzz_$t" "fuzz/corpus/$t" "$seconds"
done
