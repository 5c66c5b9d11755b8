#!/usr/bin/env bash
# Builds the Debian packages coletor-estoque and coletor-stock-server (and their -dbgsym packages
# with the debug symbols) from a Release configuration of their own in build-package/ (or
# $PACKAGE_DIR), never from the test or sanitizer builds. The packages land in
# build-package/packages/, checked by lintian (installed when missing, like the build's needs).
#   sudo apt install ./build-package/packages/*.deb    installs both
set -euo pipefail
cd "$(dirname "$0")/.."
# The build's needs, file (how the packaging finds the binaries to strip) and lintian.
bash scripts/setup.sh package
dir=${PACKAGE_DIR:-build-package}

# Debian's build flags: optimisation with debug information (kept apart in -dbgsym), and all of
# Debian's hardening (fortified functions, stack protector, PIE, RELRO with immediate binding).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
# Only what the packages hold: the tests are built and run by scripts/test.sh.
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCOLETOR_FUZZ=OFF \
  "${launcher[@]}" -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$dir" -j"$(nproc)"

rm -rf "$dir/packages"
mkdir -p "$dir/packages"
(cd "$dir" && cpack -G DEB -B "$PWD/packages" >/dev/null)
rm -rf "$dir/packages/_CPack_Packages"

# CPack's -dbgsym packages list the build folder's absolute paths in their md5sums and lack the
# documentation link Debian's carry (/usr/share/doc/<package>-dbgsym -> <package>): rebuild
# each with both.
for ddeb in "$dir"/packages/*.ddeb; do
  tree=$(mktemp -d)
  dpkg-deb -R "$ddeb" "$tree"
  name=$(sed -n 's/^Package: //p' "$tree/DEBIAN/control")
  mkdir -p "$tree/usr/share/doc"
  ln -s "${name%-dbgsym}" "$tree/usr/share/doc/$name"
  find "$tree/usr/lib/debug" -type f -exec chmod 0644 {} +
  (cd "$tree" && find usr -type f | LC_ALL=C sort | xargs md5sum >DEBIAN/md5sums)
  dpkg-deb --root-owner-group -Zxz --build "$tree" "$ddeb" >/dev/null
  rm -rf "$tree"
done
ls -1 "$dir"/packages/*.deb "$dir"/packages/*.ddeb

lintian --fail-on error,warning "$dir"/packages/*.deb "$dir"/packages/*.ddeb
echo "lintian: no errors, no warnings"
