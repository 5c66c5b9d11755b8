#!/usr/bin/env bash
# Builds the Debian packages coletor-estoque and coletor-stock-server into build/packages/
# (or $BUILD_DIR/packages/).
#   sudo dpkg -i build/packages/*.deb    installs both (apt-get install -f adds missing dependencies)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
export BUILD_DIR
bash scripts/build.sh
mkdir -p "$BUILD_DIR/packages"
(cd "$BUILD_DIR" && cpack -G DEB -B "$PWD/packages" >/dev/null)
rm -rf "$BUILD_DIR/packages/_CPack_Packages"
ls -1 "$BUILD_DIR"/packages/*.deb
