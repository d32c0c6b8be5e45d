#!/bin/sh
# Installs what is needed, builds and runs every test. With SANITIZE=1 the build uses
# AddressSanitizer and UndefinedBehaviorSanitizer (in build-sanitize).
set -eu
cd "$(dirname "$0")/.."
if [ "${SKIP_INSTALL:-0}" != 1 ]; then
    scripts/install-deps.sh
fi
if [ "${SANITIZE:-0}" = 1 ]; then
    export BUILD_DIR="${BUILD_DIR:-build-sanitize}"
    export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
    export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
    scripts/build.sh -DSPOOLGRAB_SANITIZE=ON -DSPOOLGRAB_WERROR=ON
else
    export BUILD_DIR="${BUILD_DIR:-build}"
    scripts/build.sh -DSPOOLGRAB_WERROR=ON
fi
cd "$BUILD_DIR"
export QT_QPA_PLATFORM=offscreen
# Under CI a failed test gets one more run on its own: a failure that the second run repeats fails
# CI, one that it does not is left in the log (look for "second run") to be chased.
if ! ctest --output-on-failure -j"$(nproc)" ${CTEST_ARGS:-}; then
    [ "${CI:-}" = true ] || exit 1
    echo "test.sh: second run of the tests that failed"
    ctest --output-on-failure --rerun-failed ${CTEST_ARGS:-}
fi
