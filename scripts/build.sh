#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR). Uses ccache where it is installed.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
# Only notices, warnings and errors of the configure step are shown.
# With the tests, also where scripts/run.sh configured the programs alone.
cmake -S . -B "$BUILD_DIR" --log-level=NOTICE -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} -DBUILD_TESTING=ON \
  "${launcher[@]}" "$@"
cmake --build "$BUILD_DIR" -j"$(nproc)"
