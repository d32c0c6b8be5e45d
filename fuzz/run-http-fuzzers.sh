#!/bin/sh
# Builds the HTTP fuzzers with clang (build-fuzz/) and runs each one on a copy of its seed corpus:
# httphead_fuzzer (head parsing) and httpresponse_fuzzer (one exchange of HttpClient over a device
# that plays the input as the server's response, the chunked reader included). A crash, a hang
# (-timeout) or a sanitizer report fails the run and leaves the input in build-fuzz/http-*.
# Usage: fuzz/run-http-fuzzers.sh [seconds per fuzzer, default 60] [extra libFuzzer options]
set -eu
cd "$(dirname "$0")/.."
SECONDS_TO_RUN="${1:-60}"
[ $# -gt 0 ] && shift
BUILD_DIR="${BUILD_DIR:-build-fuzz}"
CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -DSPOOLGRAB_FUZZ=ON -DSPOOLGRAB_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target httphead_fuzzer httpresponse_fuzzer -j 4

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
for target in httphead httpresponse; do
    corpus="$BUILD_DIR/fuzz-corpus/$target"
    mkdir -p "$corpus"
    cp fuzz/corpus/$target/* "$corpus/"
    echo "${target}_fuzzer: $SECONDS_TO_RUN s"
    status=0
    "$BUILD_DIR/fuzz/${target}_fuzzer" -max_total_time="$SECONDS_TO_RUN" -timeout=10 -rss_limit_mb=2048 \
        -max_len=65536 -artifact_prefix="$BUILD_DIR/http-$target-" "$@" "$corpus" >"$BUILD_DIR/$target.log" 2>&1 \
        || status=$?
    grep -E '^#[0-9]+.*DONE|^==[0-9]+==|^SUMMARY' "$BUILD_DIR/$target.log" || true
    if [ "$status" -ne 0 ]; then
        echo "${target}_fuzzer failed (log: $BUILD_DIR/$target.log)"
        exit 1
    fi
done
