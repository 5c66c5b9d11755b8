#!/usr/bin/env bash
# Sets up the machine, builds and runs every test in two configurations:
#   build/       the plain build, with a short run of each fuzz target (built with clang; without
#                clang the configure step says so and the fuzz runs are left out)
#   build-asan/  the same code under AddressSanitizer (leak checks on) and UndefinedBehaviorSanitizer
# Both build with warnings as errors in the project's code (COLETOR_WERROR; a plain configure
# leaves them warnings).
# SKIP_ASAN=1 skips the sanitizer configuration, SKIP_PLAIN=1 the plain one (quick local runs);
# CI runs both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test

status=0
if [ "${SKIP_PLAIN:-0}" != 1 ]; then
  bash scripts/build.sh -DCOLETOR_FUZZ=ON -DCOLETOR_WERROR=ON
  (cd "${BUILD_DIR:-build}" && ctest --output-on-failure -j"$(nproc)" --timeout 600) || status=1
fi

if [ "${SKIP_ASAN:-0}" != 1 ]; then
  echo "== sanitizer configuration (${ASAN_BUILD_DIR:-build-asan})"
  BUILD_DIR=${ASAN_BUILD_DIR:-build-asan} BUILD_TYPE=Debug bash scripts/build.sh -DCOLETOR_SANITIZE=ON -DCOLETOR_WERROR=ON
  # Leaks are reported when each test program ends; no suppression is needed (Qt's own
  # allocations at exit are freed or still reachable).
  (cd "${ASAN_BUILD_DIR:-build-asan}" &&
   ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
   ctest --output-on-failure -j"$(nproc)" --timeout 600) || status=1
fi
exit $status
