#!/usr/bin/python3
"""The database delivery (SQLite, compressed) of a 50-page TIFF against the bare Ghostscript run it
makes, with where the job's time goes, and the peak memory of the delivery of 112 MB and 447 MB
documents, compressed and not, against the document's size.

1. Time: the whole job (-import_to_db, format tiff) and the bare `gs` tiffpack conversion,
   alternately; medians of the pairs. The job's log splits its time into the conversion, reading
   and compressing the document, and the insert; the same compression by Python's zlib (the same
   library, default level) in this process is the floor for the compression.
2. Memory: Ghostscript is replaced by a script that copies a ready document (the 50-page TIFF's
   bytes repeated) to the output, so that only the delivery counts; the peak resident memory of
   the whole process, from the kernel, against the targets: at most the compressed size + 64 MiB,
   and at most the document + 64 MiB uncompressed.
Usage: bench/dbdelivery.py [build directory] [pairs]
"""
import datetime
import os
import re
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import realdocs  # noqa: E402

build = sys.argv[1] if len(sys.argv) > 1 else "build"
pairs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
spoolgrab = os.path.abspath(os.path.join(build, "app", "spoolgrab"))
realdocs.need("gs", "pdftops", "pdfunite", "pdfinfo")
gs = shutil.which("gs")
MiB = 1 << 20
TABLE = ("create table kov_drafts_buffer (id varchar(19) primary key, document blob not null, mime_type varchar(10) "
         "not null, extern_id varchar(100) not null, added_ts timestamp not null)")


def database(work, name):
    path = os.path.join(work, name)
    with sqlite3.connect(path) as db:
        db.execute(TABLE)
    ini = os.path.join(work, name + ".ini")
    with open(ini, "w") as out:
        out.write("dbType=sqlite\ndbName=%s\n" % path)
    return path, ini


def run_job(work, source, ini, program, extra=()):
    """Runs one job; returns its wall time, peak memory in bytes and log."""
    temp = tempfile.mkdtemp(dir=work)
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", REDMON_USER="bench")
    start = time.perf_counter()
    with open(source, "rb") as job:
        child = subprocess.Popen([spoolgrab, "-tempdir", temp, "-gspath", program, "-import_to_db", "-client_ini", ini,
                                  "-debug"] + list(extra), stdin=job, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, env=env)
        _, status, usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - start
    log = open(next(os.path.join(temp, n) for n in os.listdir(temp) if n.endswith(".log")), errors="replace").read()
    shutil.rmtree(temp)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("the job failed:\n" + "\n".join(l for l in log.splitlines() if "[Warning]" in l))
    return seconds, usage.ru_maxrss * 1024, log


def stamp(log, text):
    for line in log.splitlines():
        if text in line:
            return datetime.datetime.strptime(line[:12], "%H:%M:%S.%f")
    raise SystemExit("no log line with %r" % text)


def phases(log):
    begin = stamp(log, "Spoolgrab::convertps(): convert from")
    converted = stamp(log, "Spoolgrab::convertps(): \"")
    compressed = re.search(r"compressFileLikeQCompress\(\): (\d+) bytes into (\d+) in (\d+) ms", log)
    connect = stamp(log, "Spoolgrab::saveToDatabase(): url.isValid")
    end = stamp(log, "Spoolgrab::runApp()")
    ms = lambda a, b: (b - a).total_seconds() * 1000
    return {"conversion": ms(begin, converted), "to the connection": ms(converted, connect),
            "connect, compress, insert": ms(connect, end), "compress": float(compressed.group(3))}


def time_figures(work):
    source = realdocs.postscript(work, 50)
    _, ini = database(work, "time.db")
    logs = []

    def whole():
        seconds, _, log = run_job(work, source, ini, gs)
        logs.append(log)
        return seconds

    reference, job = realdocs.median_pairs(realdocs.bare_conversion(work, source, "tiffpack"), whole, pairs)
    split = {key: statistics.median(phases(log)[key] for log in logs) for key in phases(logs[0])}
    tiff = os.path.join(work, "doc.tif")
    subprocess.run([gs, "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=tiffpack", "-sOutputFile=" + tiff, "-r300",
                    "-f", source], check=True)
    data = open(tiff, "rb").read()
    floor = []
    for _ in range(pairs):
        start = time.perf_counter()
        zlib.compress(data, 6)
        floor.append((time.perf_counter() - start) * 1000)
    print("1. 50-page TIFF (%.1f MB) into SQLite, compressed; median of %d pairs" % (len(data) / 1e6, pairs))
    print("   bare gs %.3f s, whole job %.3f s, ratio %.2f" % (reference, job, job / reference))
    print("   where the job's time goes (ms): " + ", ".join("%s %.0f" % item for item in split.items()))
    print("   zlib level 6 on the same bytes in Python: %.0f ms" % statistics.median(floor))
    return tiff


def memory_figures(work, tiff):
    copier = os.path.join(work, "gs-copy")
    with open(copier, "w") as out:
        out.write('#!/bin/sh\nfor a in "$@"; do case "$a" in -sOutputFile=*) cp "$BENCH_DOCUMENT" '
                  '"${a#-sOutputFile=}";; esac; done\n')
    os.chmod(copier, 0o755)
    empty = os.path.join(work, "empty.ps")
    open(empty, "wb").close()
    data = open(tiff, "rb").read()
    print("2. peak memory of the delivery (whole process)")
    for megabytes in (112, 447):
        document = os.path.join(work, "doc-%d.tif" % megabytes)
        with open(document, "wb") as out:
            left = megabytes * 1000 * 1000
            while left > 0:
                out.write(data[:left])
                left -= len(data)
        os.environ["BENCH_DOCUMENT"] = document
        size = os.path.getsize(document)
        for compressed in (True, False):
            path, ini = database(work, "memory-%d-%d.db" % (megabytes, compressed))
            _, peak, _ = run_job(work, empty, ini, copier, () if compressed else ("-db_skip_compress",))
            with sqlite3.connect(path) as db:
                stored = db.execute("select length(document) from kov_drafts_buffer").fetchone()[0]
            os.remove(path)
            limit = (stored if compressed else size) + 64 * MiB
            print("   %4d MB %-12s stored %6.1f MB  peak %6.1f MB = %.2f x document  (target <= %.1f MB: %s)" %
                  (megabytes, "compressed" if compressed else "uncompressed", stored / 1e6, peak / 1e6, peak / size,
                   limit / 1e6, "met" if peak <= limit else "MISSED"))
        os.remove(document)


def main():
    work = tempfile.mkdtemp(prefix="spoolgrab-bench-", dir=os.environ.get("BENCH_DIR", "/var/tmp"))
    try:
        tiff = time_figures(work)
        memory_figures(work, tiff)
    finally:
        shutil.rmtree(work)


main()
