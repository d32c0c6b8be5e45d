#!/usr/bin/python3
"""Overhead of a whole spoolgrab job over the bare Ghostscript run it makes.

For jobs of 1 and 50 pages in formats pdf and tiff, runs the whole job (delivery by opening under
the offscreen platform, which ends at once) and the bare `gs` command line that spoolgrab runs,
several times each in the same session, and prints the medians and their ratio.
Targets: overhead at most 10% of the bare conversion for 50 pages, under 100 ms for one page.
Usage: bench/conversion.py [build directory] [runs]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
spoolgrab = os.path.join(build, "app", "spoolgrab")
gs = shutil.which("gs")


def job(pages):
    text = ["%!PS-Adobe-3.0", "/Helvetica findfont 14 scalefont setfont"]
    for page in range(1, pages + 1):
        for line in range(40):
            text.append("72 %d moveto (Page %d, line %d: the quick brown fox jumps over the lazy dog) show"
                        % (760 - 18 * line, page, line))
        text.append("showpage")
    return ("\n".join(text) + "\n").encode()


def timed(command, stdin_data=None, env=None):
    start = time.perf_counter()
    subprocess.run(command, input=stdin_data, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=True)
    return time.perf_counter() - start


def main():
    work = tempfile.mkdtemp(prefix="spoolgrab-bench-")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", REDMON_USER="bench")
    print("%-14s %10s %10s %10s %8s" % ("job", "gs [s]", "job [s]", "overhead", "ratio"))
    try:
        for pages in (1, 50):
            data = job(pages)
            source = os.path.join(work, "job%d.ps" % pages)
            with open(source, "wb") as out:
                out.write(data)
            for fmt, device in (("pdf", "pdfwrite"), ("tiff", "tiffpack")):
                bare, whole = [], []
                for _ in range(runs):
                    target = os.path.join(work, "bare.pdf")
                    bare.append(timed([gs, "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=" + device,
                                       "-sOutputFile=" + target, "-r300", "-f", source]))
                    os.remove(target)
                    temp = tempfile.mkdtemp(dir=work)
                    whole.append(timed([spoolgrab, "-tempdir", temp, "-gspath", gs, "-format", fmt, "-open"],
                                       data, env))
                    shutil.rmtree(temp)
                g, w = statistics.median(bare), statistics.median(whole)
                print("%-14s %10.3f %10.3f %9.0fms %8.3f" % ("%d p. %s" % (pages, fmt), g, w, (w - g) * 1000, w / g))
    finally:
        shutil.rmtree(work)


main()
