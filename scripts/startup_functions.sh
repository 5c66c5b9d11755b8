#!/usr/bin/env bash
# Writes src/startup_functions.txt: the collector's own functions that run from its start until it
# rests at the main menu (its icon handed to the window system, the queue of write-offs looked
# at), in the order they first ran. The link puts them side by side at the front of the
# program's code, so that a start reads those few pages and not the whole program's code (see
# src/CMakeLists.txt). Run it after a change to what the start does; a name that no longer
# exists is only left out of the arrangement.
#
# Uses a Release build in build-bench/ and Valgrind's callgrind under a private Xvfb, twice: a
# first start (no settings, no journal) and a start with a write-off journal there (an empty
# one, which the start opens and makes ready).
#
# usage: scripts/startup_functions.sh
set -euo pipefail
cd "$(dirname "$0")/.."
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 2; }
source bench/build.sh
bench_build ColetorEstoque >/dev/null
BIN="$PWD/$BUILD/src/ColetorEstoque"

TMP="$(mktemp -d)"
XVFB_PID=""
cleanup() {
  if [ -n "$XVFB_PID" ]; then kill "$XVFB_PID" 2>/dev/null || true; wait "$XVFB_PID" 2>/dev/null || true; fi
  [ -n "${KEEP_TMP:-}" ] && echo "$TMP" || rm -rf "$TMP"
}
trap cleanup EXIT
DISP=90
while [ -e "/tmp/.X11-unix/X$DISP" ] || [ -e "/tmp/.X$DISP-lock" ]; do DISP=$((DISP + 1)); done
Xvfb ":$DISP" -screen 0 240x320x24 -nolisten tcp -noreset >"$TMP/xvfb.log" 2>&1 &
XVFB_PID=$!
sleep 1

# profile NAME: one start under callgrind, left at rest for a while, then ended.
profile() {
  local home="$TMP/home-$1"
  mkdir -p "$home"
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" DISPLAY=":$DISP" \
    valgrind --tool=callgrind --demangle=no --callgrind-out-file="$TMP/$1.out" "$BIN" >/dev/null 2>&1 &
  local pid=$!
  sleep 30
  callgrind_control -d "$pid" >/dev/null 2>&1 || true
  sleep 2
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
profile first
mkdir -p "$TMP/home-journal/.local/share/Dravino"
: >"$TMP/home-journal/.local/share/Dravino/baixas.db"
profile journal

python3 - "$BIN" "$TMP"/first.out* "$TMP"/journal.out* >src/startup_functions.txt <<'PY'
import re, subprocess, sys
# The program's own functions (a profile may not tell which object ran a function: the
# arrangement itself moves its code out of the usual section).
own = set()
nm = subprocess.run(['nm', '--defined-only', sys.argv[1]], capture_output=True, text=True, check=True).stdout
for line in nm.splitlines():
    fields = line.split()
    if len(fields) == 3 and fields[1] in 'tTwW':
        own.add(fields[2])
print("# The collector's own functions that run from its start to the main menu at rest, a first")
print("# start's first. Made by scripts/startup_functions.sh; read by src/CMakeLists.txt.")
seen = []
for path in sys.argv[2:]:
    for line in open(path):
        m = re.match(r'^c?fn=\((\d+)\) (\S+)$', line.strip())
        if m and m.group(2) in own and m.group(2) not in seen:
            seen.append(m.group(2))
print('\n'.join(seen))
PY
echo "src/startup_functions.txt: $(grep -vc '^#' src/startup_functions.txt) functions"
