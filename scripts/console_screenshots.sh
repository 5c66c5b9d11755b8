#!/usr/bin/env bash
# Pictures of the stock server's office console, one per page, into
# tools/stock-server/docs/console/*.png: the real server on the demo data, its pages in the same
# headless Chromium the browser tests use (tests/console/console_screenshots.py).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} -DBUILD_TESTING=ON >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target stock-server
/usr/bin/python3 tests/console/console_screenshots.py "$BUILD_DIR/tools/stock-server/stock-server" \
  tools/stock-server/docs/console
