#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR). Uses ccache where it is installed.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
# Only notices, warnings and errors of the configure step are shown.
cmake -S . -B "$BUILD_DIR" --log-level=NOTICE -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} "${launcher[@]}" "$@"
cmake --build "$BUILD_DIR" -j"$(nproc)"
