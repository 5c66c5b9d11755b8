#!/usr/bin/env bash
# Renders every screen at 240 x 320 into docs/screens/*.png: the real screens on Qt's offscreen
# platform, driven against the bundled stock server's demo data.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target screen_tests
mkdir -p docs/screens
SCREENSHOTS_DIR="$PWD/docs/screens" "$BUILD_DIR/tests/screen_tests" \
  --gtest_also_run_disabled_tests --gtest_filter='Screenshots.*'
ls -1 docs/screens/*.png
