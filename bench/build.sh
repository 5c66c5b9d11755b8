# Sourced by the bench scripts: builds the given targets in build-bench/, a Release
# configuration with the benchmarks and without the tests (ccache where installed).
#   source bench/build.sh; bench_build TARGET...      sets BUILD=build-bench
BUILD=build-bench
bench_build() {
  local launcher=()
  if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  cmake -S . -B "$BUILD" -DCOLETOR_BENCH=ON -DCMAKE_BUILD_TYPE=Release -DCOLETOR_FUZZ=OFF -DBUILD_TESTING=OFF \
    "${launcher[@]}" >/dev/null
  cmake --build "$BUILD" -j2 --target "$@"
}
