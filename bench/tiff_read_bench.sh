#!/bin/sh
# Benchmark of TIFF reading: every page of a 100-page 300 dpi bilevel file (tiffg4) and of a 10-page
# 300 dpi RGB file (tiff24nc) through QImageReader with our plugin, against libtiff's own decoding
# (tiffcp -c none) of the same files in the same run. Prints the ratios (target: at most 1.5) and
# the memory high-water mark after the first ten pages and after the last.
# Usage: bench/tiff_read_bench.sh [build directory] [repetitions]
set -eu
BUILD_DIR="${1:-build}"
REPETITIONS="${2:-3}"
WORK=$(mktemp -d "${BENCH_DIR:-/var/tmp}/spoolgrab-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# An A4 job of text, rules and fills on every page.
cat >"$WORK/job.ps" <<'PS'
%!PS
/Times-Roman findfont 11 scalefont setfont
/page {
  /n exch def
  0.85 setgray 40 700 515 100 rectfill
  1 0 0 setrgbcolor 60 720 120 60 rectfill 0 0 1 setrgbcolor 200 720 120 60 rectfill
  0 setgray 40 40 moveto 555 800 lineto stroke
  60 14 640 { /y exch def 50 y moveto
    (Page ) show n 3 string cvs show ( line: the quick brown fox jumps over the lazy dog 0123456789) show } for
  showpage
} def
PS
awk 'BEGIN { for (i = 1; i <= 100; ++i) printf "%d page\n", i }' >>"$WORK/job.ps"
head -n "$(($(wc -l <"$WORK/job.ps") - 90))" "$WORK/job.ps" >"$WORK/job10.ps"

gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=tiffg4 -r300 -sOutputFile="$WORK/g4-100.tif" "$WORK/job.ps"
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=tiff24nc -r300 -sOutputFile="$WORK/rgb-10.tif" "$WORK/job10.ps"

"$BUILD_DIR/bench/tiffreadbench" "$REPETITIONS" "$WORK" "$WORK/g4-100.tif" "$WORK/rgb-10.tif"
