#!/bin/sh
# Builds the libFuzzer targets with clang (in build-fuzz) and runs each one for FUZZ_SECONDS
# (default 60) on a copy of its seed corpus. A crash, a leak-free hang (-timeout) or a sanitizer
# report fails the run; the reproducer is left in build-fuzz/artifacts/.
#   FUZZ_SECONDS=3600 scripts/fuzz.sh      a longer run by hand
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR="${FUZZ_BUILD_DIR:-build-fuzz}"
SECONDS_PER_TARGET="${FUZZ_SECONDS:-60}"
CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -DSPOOLGRAB_FUZZ=ON -DSPOOLGRAB_TESTS=OFF > /dev/null
cmake --build "$BUILD_DIR" -j "${FUZZ_JOBS:-4}" --target fuzz_httphead fuzz_httpresponse
mkdir -p "$BUILD_DIR/artifacts"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
export QT_QPA_PLATFORM=offscreen
for target in httphead httpresponse; do
    corpus="$BUILD_DIR/corpus/$target"
    mkdir -p "$corpus"
    cp fuzz/corpus/$target/* "$corpus/"
    echo "fuzz_$target: ${SECONDS_PER_TARGET} s"
    "$BUILD_DIR/fuzz/fuzz_$target" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 \
        -max_len=65536 -print_final_stats=1 -artifact_prefix="$BUILD_DIR/artifacts/$target-" "$corpus" 2>&1 \
        | grep -E '^(#[0-9]+.*DONE|Done|stat::number_of_executed_units|stat::peak_rss_mb|==[0-9]+==|SUMMARY)' || true
    if ls "$BUILD_DIR/artifacts/$target-"* > /dev/null 2>&1; then
        echo "fuzz_$target found a failing input:" "$BUILD_DIR/artifacts/$target-"*
        exit 1
    fi
done
