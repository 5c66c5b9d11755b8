#!/usr/bin/env bash
# Sets up the machine, builds, starts the bundled stock server on a loopback port and runs the
# collector against it. The collector's settings live in .run/config and its write-off journal in
# .run/data (never the user's own), so a real device's settings and journal are never touched. Without a display it runs under a 240 x 320 Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh run
BUILD_DIR=${BUILD_DIR:-build}
# The two programs only: the tests and their libraries are scripts/test.sh's.
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} -DBUILD_TESTING=OFF >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target ColetorEstoque stock-server

PORT=${STOCK_PORT:-8765}
RUN_DIR=$PWD/.run
mkdir -p "$RUN_DIR/config/Dravino"

# A database created here gets the demo data; one that exists is served as it is.
"$BUILD_DIR/tools/stock-server/stock-server" --db "$RUN_DIR/stock.db" --port "$PORT" --host 127.0.0.1 --demo \
  >"$RUN_DIR/stock-server.out" 2>"$RUN_DIR/stock-server.log" &
SERVER_PID=$!
trap 'kill $SERVER_PID 2>/dev/null || true' EXIT
listening=0
for _ in $(seq 100); do
  if grep -q "escutando em http://" "$RUN_DIR/stock-server.out" 2>/dev/null; then listening=1; break; fi
  kill -0 $SERVER_PID 2>/dev/null || break
  sleep 0.1
done
if [ $listening != 1 ]; then
  echo "The stock server did not start listening on port $PORT. Its log:" >&2
  cat "$RUN_DIR/stock-server.out" "$RUN_DIR/stock-server.log" >&2
  exit 1
fi
echo "Stock server: http://127.0.0.1:$PORT (log: .run/stock-server.log)"

# The settings of the demo: branch 1, stock cost centre 10.
CONFIG="$RUN_DIR/config/Dravino/config.ini"
if [ ! -f "$CONFIG" ]; then
  printf '[Vestrolan]\r\nURLServer=http://127.0.0.1:%s\r\nFilial=1\r\nCC_ESTOQUE=10\r\n' "$PORT" >"$CONFIG"
fi

export XDG_CONFIG_HOME="$RUN_DIR/config"
export XDG_DATA_HOME="$RUN_DIR/data"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "No display: running under Xvfb (240 x 320)."
  xvfb-run -a -s "-screen 0 240x320x24" "$BUILD_DIR/src/ColetorEstoque"
else
  "$BUILD_DIR/src/ColetorEstoque"
fi
