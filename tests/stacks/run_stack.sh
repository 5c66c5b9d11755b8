#!/usr/bin/env bash
# Runs the screen-stack test on one window system, started here for it:
#   x11      an Xvfb display of 240 x 320, no window manager
#   wayland  weston with its kiosk shell and the pixman renderer (no GPU), as a window of an Xvfb
#            display: that backend gives weston a seat, so keys and taps sent to the X server
#            through XTEST reach the program through the compositor; the headless backend has no
#            seat, so its kiosk shell never shows a window
#   wayland-desktop  the same with weston's desktop shell, which places windows as it likes: the
#            screens ask for the full screen there
#   (weston runs without its on-screen keyboard on both: the collector has keys of its own)
#   vnc      no window system: Qt's vnc platform, which the test starts itself
# usage: run_stack.sh x11|wayland|wayland-desktop|vnc STACK_TEST_BINARY [gtest options]
set -euo pipefail
stack=$1
binary=$2
shift 2

need() {
  if ! command -v "$1" >/dev/null; then
    echo "FAILED: $1 is missing (scripts/setup.sh installs it: $2)" >&2
    exit 1
  fi
}
plugin_dir=$(ls -d /usr/lib/*/qt6/plugins/platforms 2>/dev/null | head -n1)
need_plugin() {
  if [ ! -e "$plugin_dir/$1" ]; then
    echo "FAILED: the Qt platform plugin $1 is missing (scripts/setup.sh installs it: $2)" >&2
    exit 1
  fi
}

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# An Xvfb of 240 x 320 on a free display number; DISPLAY names it.
start_xvfb() {
  need Xvfb xvfb
  exec 3<>"$work/displayfd"
  Xvfb -displayfd 3 -screen 0 240x320x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    if [ -s "$work/displayfd" ]; then break; fi
    sleep 0.05
  done
  if [ ! -s "$work/displayfd" ]; then
    echo "FAILED: Xvfb did not start" >&2
    cat "$work/xvfb.log" >&2
    exit 1
  fi
  export DISPLAY=":$(head -n1 "$work/displayfd")"
}

case "$stack" in
  x11)
    need_plugin libqxcb.so qt6-base-dev
    start_xvfb
    ;;
  wayland|wayland-desktop)
    need weston weston
    need_plugin libqwayland-generic.so qt6-wayland
    start_xvfb
    # A runtime folder of its own: a fresh CI container has none, and no session bus is needed.
    export XDG_RUNTIME_DIR="$work/runtime"
    mkdir -m 700 "$XDG_RUNTIME_DIR"
    shell=kiosk-shell.so
    if [ "$stack" = wayland-desktop ]; then shell=desktop-shell.so; fi
    # No on-screen keyboard: the collector has its own keys, and weston's keyboard, which the
    # desktop shell shows over the lower part of the display while a code field has the focus
    # (or not, by the order in which a key's release and the lookup it starts arrive), would take
    # the taps meant for the buttons beneath it.
    printf '[input-method]\npath=\n' >"$work/weston.ini"
    weston --backend=x11-backend.so --use-pixman --width=240 --height=320 --shell="$shell" \
      --socket=coletor --idle-time=0 --config="$work/weston.ini" >"$work/weston.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 200); do
      if [ -S "$XDG_RUNTIME_DIR/coletor" ] && grep -q "$shell" "$work/weston.log"; then break; fi
      sleep 0.05
    done
    if [ ! -S "$XDG_RUNTIME_DIR/coletor" ]; then
      echo "FAILED: weston did not start" >&2
      cat "$work/weston.log" >&2
      exit 1
    fi
    export WAYLAND_DISPLAY=coletor
    # The program draws into shared memory, as it would on weston's pixman renderer anyway. Left
    # to itself, Qt's Wayland client first tries EGL: it loads Mesa's software driver and unloads
    # it when the program ends, and on machines with a desktop's graphics packages that driver
    # keeps 128 bytes of its own in static storage, which LeakSanitizer then reports from an
    # unloaded module that no suppression can name. No plugin has this name: Qt says it cannot
    # load it and uses shared memory, so EGL is never loaded and every leak of ours still shows.
    export QT_WAYLAND_CLIENT_BUFFER_INTEGRATION=shm
    ;;
  vnc)
    need_plugin libqvnc.so qt6-base-dev
    ;;
  *)
    echo "usage: run_stack.sh x11|wayland|wayland-desktop|vnc STACK_TEST_BINARY" >&2
    exit 2
    ;;
esac

set +e
STACK=$stack "$binary" "$@"
status=$?
set -e
if [ $status -ne 0 ] && [ -f "$work/weston.log" ]; then
  echo "--- weston's log" >&2
  cat "$work/weston.log" >&2
fi
exit $status
