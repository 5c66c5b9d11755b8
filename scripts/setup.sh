#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the bundled stock server need.
# Safe to run again: it installs only what is missing.
#   bash scripts/setup.sh [extra package]...
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-base-private-dev libgl-dev
  rapidjson-dev
  libgtest-dev libgmock-dev
  libbenchmark-dev
  libcpp-httplib-dev libsqlite3-dev
  libboost-dev
  libasound2-dev
  systemd
  fonts-liberation
  xvfb xauth
  weston qt6-wayland
  libxcb-xtest0-dev libxcb-damage0-dev
  libcurl4-openssl-dev
  clang libclang-rt-dev
)

# Extra packages a script needs for itself (scripts/package.sh: lintian) come as arguments.
PACKAGES+=("$@")

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
