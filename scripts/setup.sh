#!/usr/bin/env bash
# Installs the Debian packages one purpose needs, and only those. Each entry point asks for its
# own purpose; safe to run again: it installs only what is missing.
#   bash scripts/setup.sh <purpose>... [extra package]...
# purposes:
#   build    the collector and the bundled stock server
#   run      build: without a display, scripts/run.sh serves the collector through Qt's own
#            vnc platform, with nothing more to install                (scripts/run.sh)
#   package  build, and the tools that make and check the packages   (scripts/package.sh)
#   bench    build, the benchmark libraries and tools, their X server (bench/*.sh)
#   fuzz     build, and clang with libFuzzer                          (scripts/fuzz.sh)
#   test     everything the test suite needs: the test libraries, the screen stacks (Xvfb,
#            weston), systemd's checks of the service unit, PostgreSQL and nginx for the stock
#            server's tests on several instances, clang for the fuzz runs
#            (scripts/test.sh, scripts/screenshots.sh)
set -euo pipefail

BUILD=(
  build-essential cmake pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-base-private-dev libgl-dev
  rapidjson-dev
  libsqlite3-dev libasound2-dev
  # The stock server's second engine: a PostgreSQL database several server processes share.
  libpq-dev
  libboost-dev
  # The screens are laid out in fontconfig's default sans (DejaVu Sans) and Arial's metrics
  # (Liberation Sans); without DejaVu a minimal system's "Sans Serif" is a monospaced face.
  fonts-liberation fonts-dejavu-core
  # The stock server's office console: password hashes (Argon2id), QR codes, and the charts'
  # script, which the server serves from where Debian installs it.
  libsodium-dev libqrencode-dev libjs-chart.js
)
RUN=()
PACKAGE=(file lintian)
# bench/server_vs_nginx.sh: nginx serving the same answers, wrk asking both; bench/server_engines.sh:
# the server on PostgreSQL too.
BENCH=(libbenchmark-dev libcurl4-openssl-dev xvfb xauth libxcb-xtest0-dev libxcb-damage0-dev nginx-light wrk curl
  postgresql)
FUZZ=(clang libclang-rt-dev)
TEST=(
  libgtest-dev libgmock-dev libcpp-httplib-dev
  systemd
  # The stock server on PostgreSQL: a cluster of the tests' own (initdb, pg_ctl), and nginx in
  # front of several servers.
  postgresql nginx-light
  xvfb xauth weston qt6-wayland libxcb-xtest0-dev
  # The office console in a real browser (its own texts in Portuguese, as in the office), and its
  # QR codes read back.
  chromium chromium-l10n chromium-driver python3-selenium zbar-tools
  "${FUZZ[@]}"
)

PACKAGES=()
for arg in "$@"; do
  case "$arg" in
    build) PACKAGES+=("${BUILD[@]}") ;;
    run) PACKAGES+=("${BUILD[@]}" "${RUN[@]}") ;;
    package) PACKAGES+=("${BUILD[@]}" "${PACKAGE[@]}") ;;
    bench) PACKAGES+=("${BUILD[@]}" "${BENCH[@]}") ;;
    fuzz) PACKAGES+=("${BUILD[@]}" "${FUZZ[@]}") ;;
    test) PACKAGES+=("${BUILD[@]}" "${TEST[@]}") ;;
    *) PACKAGES+=("$arg") ;;  # an extra package a script needs for itself
  esac
done
if [ ${#PACKAGES[@]} -eq 0 ]; then
  echo "usage: bash scripts/setup.sh <build|run|package|bench|fuzz|test>... [package]..." >&2
  exit 2
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk 'NF && !seen[$0]++')

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
