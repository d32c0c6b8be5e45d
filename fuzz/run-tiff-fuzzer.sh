#!/bin/sh
# Builds the TIFF reader fuzzer with clang (build-fuzz/), makes a seed corpus from Ghostscript's
# TIFF devices and runs the fuzzer. Usage: fuzz/run-tiff-fuzzer.sh [seconds] [extra libFuzzer options]
set -eu
cd "$(dirname "$0")/.."
SECONDS_TO_RUN="${1:-60}"
[ $# -gt 0 ] && shift
BUILD_DIR="${BUILD_DIR:-build-fuzz}"
CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -DSPOOLGRAB_FUZZ=ON -DSPOOLGRAB_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target tiffreader_fuzzer -j 4

CORPUS="$BUILD_DIR/fuzz-corpus/tiff"
if [ ! -d "$CORPUS" ]; then
    mkdir -p "$CORPUS"
    job="$BUILD_DIR/fuzz-corpus/job.ps"
    cat >"$job" <<'PS'
%!PS
<< /PageSize [40 30] >> setpagedevice
1 0 0 setrgbcolor 4 4 20 10 rectfill 0 setgray 2 setlinewidth 0 0 moveto 40 30 lineto stroke showpage
<< /PageSize [30 40] >> setpagedevice
0.6 setgray 0 0 15 40 rectfill showpage
PS
    for device in tiffg4 tiffcrle tiffpack tiffgray tiff24nc tiff32nc tiff48nc; do
        gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=$device -r36 -sOutputFile="$CORPUS/$device.tif" "$job"
    done
    tiffcp -t -w 16 -l 16 -c lzw "$CORPUS/tiff24nc.tif" "$CORPUS/tiled.tif"
    tiffcp -c zip -B "$CORPUS/tiffgray.tif" "$CORPUS/bigendian.tif"
    tiffcp -c g3:2d "$CORPUS/tiffg4.tif" "$CORPUS/g3.tif"
    cp "$CORPUS/tiffgray.tif" "$CORPUS/rotated.tif" && tiffset -s Orientation 6 "$CORPUS/rotated.tif"
fi
ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}" \
    "$BUILD_DIR/fuzz/tiffreader_fuzzer" -max_total_time="$SECONDS_TO_RUN" -rss_limit_mb=2048 -timeout=20 \
    -artifact_prefix="$BUILD_DIR/" "$@" "$CORPUS"
