#!/bin/sh
# Builds the libFuzzer targets with clang (build-fuzz/) and runs each one on a copy of its seed
# corpus: jsonreader_fuzzer, tiffreader_fuzzer (seeds made from Ghostscript's TIFF devices),
# httphead_fuzzer (head parsing), httpresponse_fuzzer (one exchange of HttpClient over a device
# that plays the input as the server's response, the chunked reader included), httpauth_fuzzer
# (the authenticator's challenge parser and NTLM challenge reader), httpsocket_fuzzer (a
# stranger's bytes to a server-mode HttpSocket over a socket pair) and websocket_fuzzer (a
# WebSocket endpoint after its handshake, fed arbitrary frames in both roles). A crash, a hang
# (-timeout) or a sanitizer report fails the run and leaves the input in build-fuzz/<target>-*.
# Usage: fuzz/run-fuzzers.sh [seconds per fuzzer, default 60] [target ...]
# Extra libFuzzer options go in FUZZ_OPTIONS, e.g. FUZZ_OPTIONS="-jobs=4 -workers=4".
set -eu
cd "$(dirname "$0")/.."
SECONDS_TO_RUN="${1:-60}"
[ $# -gt 0 ] && shift
TARGETS="${*:-jsonreader tiffreader httphead httpresponse httpauth httpsocket websocket}"
BUILD_DIR="${BUILD_DIR:-build-fuzz}"
CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -DSPOOLGRAB_FUZZ=ON -DSPOOLGRAB_TESTS=OFF -DSPOOLGRAB_BENCH=OFF >/dev/null
for target in $TARGETS; do
    cmake --build "$BUILD_DIR" --target "${target}_fuzzer" -j "$(nproc)"
done

# TIFF seeds: two small pages from each of Ghostscript's TIFF devices, and a few libtiff variants.
tiff_corpus() {
    corpus=$1
    job="$BUILD_DIR/fuzz-job.ps"
    cat >"$job" <<'PS'
%!PS
<< /PageSize [40 30] >> setpagedevice
1 0 0 setrgbcolor 4 4 20 10 rectfill 0 setgray 2 setlinewidth 0 0 moveto 40 30 lineto stroke showpage
<< /PageSize [30 40] >> setpagedevice
0.6 setgray 0 0 15 40 rectfill showpage
PS
    for device in tiffg4 tiffcrle tiffpack tiffgray tiff24nc tiff32nc tiff48nc; do
        gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=$device -r36 -sOutputFile="$corpus/$device.tif" "$job"
    done
    tiffcp -t -w 16 -l 16 -c lzw "$corpus/tiff24nc.tif" "$corpus/tiled.tif"
    tiffcp -c zip -B "$corpus/tiffgray.tif" "$corpus/bigendian.tif"
    tiffcp -c g3:2d "$corpus/tiffg4.tif" "$corpus/g3.tif"
    cp "$corpus/tiffgray.tif" "$corpus/rotated.tif" && tiffset -s Orientation 6 "$corpus/rotated.tif"
}

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
for target in $TARGETS; do
    corpus="$BUILD_DIR/fuzz-corpus/$target"
    mkdir -p "$corpus"
    if [ -d "fuzz/corpus/$target" ]; then
        cp fuzz/corpus/$target/* "$corpus/"
    elif [ "$target" = tiffreader ]; then
        tiff_corpus "$corpus"
    fi
    echo "${target}_fuzzer: $SECONDS_TO_RUN s"
    status=0
    # shellcheck disable=SC2086
    "$BUILD_DIR/fuzz/${target}_fuzzer" -max_total_time="$SECONDS_TO_RUN" -timeout=20 -rss_limit_mb=2048 \
        -max_len=65536 -artifact_prefix="$BUILD_DIR/$target-" ${FUZZ_OPTIONS:-} "$corpus" \
        >"$BUILD_DIR/$target.log" 2>&1 || status=$?
    grep -E '^#[0-9]+.*DONE|^==[0-9]+==|^SUMMARY' "$BUILD_DIR/$target.log" || true
    if [ "$status" -ne 0 ]; then
        echo "${target}_fuzzer failed (log: $BUILD_DIR/$target.log)"
        exit 1
    fi
done
