#!/usr/bin/env bash
# Builds the stock server and its write-off benchmark (Release, build-bench/) and runs it: the
# server's write-offs per second end to end beside a bare SQLite loop doing the same insert and
# balance update with the same durability settings, in a folder on the disk (under build-bench/).
# About a minute after the build.
#
# usage: bench/stock_write_offs.sh [--rounds=N] [--seconds=S] [--clients=N] [--dir=PATH]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh bench
source bench/build.sh
bench_build stock-server stock_write_offs
cd "$BUILD"
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), folder on $(df --output=fstype . | tail -1)"
./bench/stock_write_offs ./tools/stock-server/stock-server "$@"
