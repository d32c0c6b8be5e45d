#!/bin/sh
# Intake throughput: a 1 GiB PostScript-like job piped through spoolgrab's intake (scanning for an
# extern id that stands near the end) against `cat > file` on the same disk, in the same run.
# Prints both throughputs and their ratio (target: intake at least 0.8 of cat's).
# Usage: bench/intake.sh [build directory] [size in MiB]
set -eu
build=${1:-build}
size_mib=${2:-1024}
spoolgrab="$build/app/spoolgrab"
work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/spoolgrab-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# A job of PostScript-like lines; the id goes in the last MiB.
/usr/bin/python3 - "$work/job.ps" "$size_mib" <<'PY'
import sys
line = b"72 720 moveto (The quick brown fox jumps over the lazy dog 0123456789) show\n"
block = line * (1048576 // len(line)) 
block += b"%" * (1048576 - len(block) - 1) + b"\n"
with open(sys.argv[1], "wb") as out:
    out.write(b"%!PS-Adobe-3.0\n")
    for _ in range(int(sys.argv[2]) - 1):
        out.write(block)
    out.write(b"(DOCID(4711)) show\nshowpage\n")
PY
bytes=$(stat -c %s "$work/job.ps")
cat "$work/job.ps" > /dev/null   # warm the page cache for both runs

now() { date +%s.%N; }
start=$(now)
cat "$work/job.ps" | cat > "$work/copy.ps"
sync "$work/copy.ps"
cat_seconds=$(echo "$(now) - $start" | bc -l)
rm -f "$work/copy.ps"

mkdir -p "$work/temp"
# The job stops after the intake (no Ghostscript); the intake's own time comes from its log.
start=$(now)
cat "$work/job.ps" | QT_QPA_PLATFORM=offscreen REDMON_USER=bench "$spoolgrab" -tempdir "$work/temp" -debug \
    -extern_id_pattern 'DOCID(' -format none > /dev/null 2>&1 &
pid=$!
while ! grep -q 'dumpStdin(): end' "$work"/temp/*.log 2>/dev/null; do sleep 0.05; done
sync "$work"/temp/*.ps
intake_wall=$(echo "$(now) - $start" | bc -l)
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
intake_seconds=$(sed -n 's/.*dumpStdin(): end; \([0-9.]*\), size.*/\1/p' "$work"/temp/*.log)
grep -q "extern id\|TEST\|Neznan format none" "$work"/temp/*.log
copied=$(stat -c %s "$work"/temp/*.ps)
[ "$copied" -eq "$bytes" ] || { echo "intake copied $copied of $bytes bytes" >&2; exit 1; }

mib=$(echo "$bytes / 1048576" | bc -l)
printf 'job size          %.0f MiB\n' "$mib"
printf 'cat > file        %.2f s  %.0f MiB/s\n' "$cat_seconds" "$(echo "$mib / $cat_seconds" | bc -l)"
printf 'spoolgrab intake  %.2f s  %.0f MiB/s  (wall %.2f s with start-up and sync)\n' "$intake_seconds" \
    "$(echo "$mib / $intake_seconds" | bc -l)" "$intake_wall"
printf 'ratio (intake throughput / cat throughput): %.2f  (target >= 0.80)\n' \
    "$(echo "$cat_seconds / $intake_wall" | bc -l)"
