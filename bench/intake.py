#!/usr/bin/python3
"""Intake throughput: a 1 GiB PostScript-like job piped through spoolgrab's intake, which scans it
for an extern id that stands at the very end, against `cat > file` on the same disk, alternately
in the same go. The job file must come out byte for byte the same and the id must be found.

The intake's own time is what it logs (from its first read to its last write; the program's
start-up is not part of it). Both runs are measured into the page cache and, in a second figure,
with the written file synced to the disk. Prints the medians and the ratio of the throughputs
(target: the intake at least 0.95 of cat's).
Usage: bench/intake.py [build directory] [size in MiB] [pairs]
"""
import filecmp
import glob
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
size_mib = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
pairs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
spoolgrab = os.path.abspath(os.path.join(build, "app", "spoolgrab"))


def make_job(path):
    line = b"72 720 moveto (The quick brown fox jumps over the lazy dog 0123456789) show\n"
    block = line * (1048576 // len(line))
    block += b"%" * (1048576 - len(block) - 1) + b"\n"
    with open(path, "wb") as out:
        out.write(b"%!PS-Adobe-3.0\n")
        for _ in range(size_mib - 1):
            out.write(block)
        out.write(b"(DOCID(4711)) show\nshowpage\n")


def sync_time(path):
    start = time.perf_counter()
    subprocess.run(["sync", path], check=True)
    return time.perf_counter() - start


def cat_run(job, work):
    target = os.path.join(work, "copy.ps")
    start = time.perf_counter()
    subprocess.run("cat '%s' | cat > '%s'" % (job, target), shell=True, check=True)
    cached = time.perf_counter() - start
    synced = cached + sync_time(target)
    os.remove(target)
    return cached, synced


def intake_run(job, work):
    temp = tempfile.mkdtemp(dir=work)
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", REDMON_USER="bench")
    # An unknown format stops the job after the intake (test mode would log every chunk); its tray
    # message would keep it 10 s.
    feeder = subprocess.Popen(["cat", job], stdout=subprocess.PIPE)
    program = subprocess.Popen([spoolgrab, "-tempdir", temp, "-debug", "-format", "none", "-extern_id_pattern",
                                "DOCID("], stdin=feeder.stdout, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               env=env)
    feeder.stdout.close()
    log_text = ""
    while "Neznan format none" not in log_text:
        time.sleep(0.02)
        logs = glob.glob(os.path.join(temp, "*.log"))
        log_text = open(logs[0], errors="replace").read() if logs else ""
    copy = glob.glob(os.path.join(temp, "*.ps"))[0]
    synced_extra = sync_time(copy)
    program.send_signal(signal.SIGTERM)
    program.wait()
    feeder.wait()
    cached = float(re.search(r"dumpStdin\(\): end; ([0-9.]+), size", log_text).group(1))
    found = re.search(r'findExternId\(\): end, extern id= "([^"]*)"', log_text).group(1)
    same = filecmp.cmp(job, copy, shallow=False)
    shutil.rmtree(temp)
    return cached, cached + synced_extra, found, same


def main():
    work = tempfile.mkdtemp(prefix="spoolgrab-bench-", dir=os.environ.get("BENCH_DIR", "/var/tmp"))
    try:
        job = os.path.join(work, "job.ps")
        make_job(job)
        subprocess.run(["sync"], check=True)
        mib = os.path.getsize(job) / 1048576
        subprocess.run(["cat", job], stdout=subprocess.DEVNULL, check=True)   # into the page cache
        cat_cached, cat_synced, in_cached, in_synced, checks = [], [], [], [], set()
        for _ in range(pairs):
            # Each run starts with no dirty pages of the one before it.
            subprocess.run(["sync"], check=True)
            c, s = cat_run(job, work)
            cat_cached.append(c)
            cat_synced.append(s)
            subprocess.run(["sync"], check=True)
            c, s, found, same = intake_run(job, work)
            in_cached.append(c)
            in_synced.append(s)
            checks.add((found, same))
        print("job %.0f MiB, median of %d pairs" % (mib, pairs))
        if os.environ.get("BENCH_VERBOSE"):
            print("cat:", cat_cached, cat_synced, "\nintake:", in_cached, in_synced)
        for name, cat, intake in (("page cache", cat_cached, in_cached), ("synced", cat_synced, in_synced)):
            c, i = statistics.median(cat), statistics.median(intake)
            ratio = c / i
            print("%-10s cat > file %.3f s (%4.0f MiB/s)  intake %.3f s (%4.0f MiB/s)  ratio %.2f  %s" %
                  (name, c, mib / c, i, mib / i, ratio, "target >= 0.95 met" if ratio >= 0.95 else "TARGET MISSED"))
        print("id and job file:", ", ".join("id %r, %s" % (found, "same bytes" if same else "BYTES DIFFER")
                                            for found, same in checks))
    finally:
        shutil.rmtree(work)


main()
