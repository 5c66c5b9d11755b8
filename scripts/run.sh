#!/usr/bin/env bash
# Sets up the machine, builds, starts the bundled stock server on a loopback port and runs the
# collector against it. The collector's settings live in .run/config and its write-off journal in
# .run/data (never the user's own), so a real device's settings and journal are never touched.
# Without a display it is served at 240 x 320 over VNC (Qt's vnc platform) on this machine's
# loopback address only, port 5900 (VNC_PORT), for a VNC viewer here or through an SSH tunnel.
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
# No system-wide settings of this machine (/etc/xdg) under the demo's.
export XDG_CONFIG_DIRS="$RUN_DIR/xdg"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  VNC_PORT=${VNC_PORT:-5900}
  if (exec 3<>"/dev/tcp/127.0.0.1/$VNC_PORT") 2>/dev/null; then
    echo "Port $VNC_PORT is taken on 127.0.0.1: choose another with VNC_PORT=5901 bash scripts/run.sh" >&2
    exit 1
  fi
  # Qt's vnc platform listens on every address: the collector gets its listening socket on
  # loopback instead (scripts/loopback_bind.c).
  shim="$BUILD_DIR/loopback_bind.so"
  if [ ! -f "$shim" ] || [ scripts/loopback_bind.c -nt "$shim" ]; then
    cc -shared -fPIC -O2 -Wall -o "$shim" scripts/loopback_bind.c -ldl
  fi
  cat <<EOF
No display: the collector is served over VNC at 240 x 320 on 127.0.0.1:$VNC_PORT (this machine
only, no password). Look at it with a VNC viewer (Debian package tigervnc-viewer):
  vncviewer 127.0.0.1:$VNC_PORT
From another machine, through an SSH tunnel to this one:
  ssh -N -L $VNC_PORT:127.0.0.1:$VNC_PORT $(id -un)@$(hostname -f 2>/dev/null || hostname)
  vncviewer 127.0.0.1:$VNC_PORT        (on that machine, while the tunnel is open)
Ctrl+C here (or Sair in the collector) ends it.
EOF
  LD_PRELOAD="$(realpath "$shim")${LD_PRELOAD:+:$LD_PRELOAD}" QT_QPA_PLATFORM="vnc:size=240x320:port=$VNC_PORT" \
    "$BUILD_DIR/src/ColetorEstoque"
else
  "$BUILD_DIR/src/ColetorEstoque"
fi
