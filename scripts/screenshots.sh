#!/usr/bin/env bash
# Renders every screen at 240 x 320 into docs/screens/*.png (the main menu and the history also with
# write-offs waiting in the queue: inicio-fila.png, historico-fila.png), and the main menu, the lookup and the
# write-off on displays of 240 x 320, 320 x 240, 480 x 800, 720 x 1280 and 1080 x 1920 into
# docs/screens/displays/{inicio,produto,baixa}-WxH.png: the real screens on Qt's offscreen platform,
# driven against the bundled stock server's demo data. The larger displays get the display scale
# the program chooses by itself: no "Escala" setting and none of Qt's scaling variables. Then the
# lookup and a message box on each screen stack into docs/screens/stacks/<stack>-{consulta,caixa}.png:
# X11 (Xvfb), Wayland (weston's kiosk shell) and no window system (Qt's vnc platform), pictured
# from the display itself against the test's fake stock server (tests/stacks/run_stack.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} -DBUILD_TESTING=ON >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target screen_tests
mkdir -p docs/screens docs/screens/displays
SCREENSHOTS_DIR="$PWD/docs/screens" "$BUILD_DIR/tests/screen_tests" \
  --gtest_also_run_disabled_tests --gtest_filter='Screenshots.DISABLED_EveryScreen:Screenshots.DISABLED_WaitingWriteOffs'

config=$(mktemp -d)
stacks=$(mktemp -d)
trap 'rm -rf "$config" "$stacks"' EXIT
for size in 240x320 320x240 480x800 720x1280 1080x1920; do
  width=${size%x*} height=${size#*x}
  printf '{ "screens": [ { "name": "display", "x": 0, "y": 0, "width": %d, "height": %d, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1 } ] }\n' \
    "$width" "$height" >"$config/$size.json"
  env -u QT_SCALE_FACTOR -u QT_SCREEN_SCALE_FACTORS -u QT_ENABLE_HIGHDPI_SCALING \
      -u QT_SCALE_FACTOR_ROUNDING_POLICY -u QT_USE_PHYSICAL_DPI -u COLETOR_TEST_ESCALA \
      QT_QPA_PLATFORM="offscreen:configfile=$config/$size.json" \
      SCREENSHOTS_DIR="$PWD/docs/screens/displays" "$BUILD_DIR/tests/screen_tests" \
      --gtest_also_run_disabled_tests --gtest_filter='Screenshots.DISABLED_LookupAndWriteOffOnThisDisplay'
done
cmake --build "$BUILD_DIR" -j"$(nproc)" --target stack_tests
mkdir -p docs/screens/stacks
for stack in x11 wayland vnc; do
  STACK_PICTURES="$stacks" bash tests/stacks/run_stack.sh "$stack" "$BUILD_DIR/tests/stack_tests" >/dev/null
  cp "$stacks/$stack-consulta.png" "$stacks/$stack-caixa.png" docs/screens/stacks/
done
ls -1 docs/screens/*.png docs/screens/displays/*.png docs/screens/stacks/*.png
