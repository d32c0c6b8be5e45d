#!/usr/bin/python3
"""The extern-id search through Ghostscript's text extraction against bare Ghostscript.

1. Whole jobs whose id is only in the shown text (page 1, through a hex string): spoolgrab with
   -extern_id_pattern 'DOCID(' -format pdf -open (the offscreen platform ends it at once) against
   the bare `gs` conversion that it makes, for 50, 200 and 2400 pages; the text search must find
   the id (target: ratio at most 1.3).
2. Our ps2ascii.ps over a whole 200-page job against Ghostscript's txtwrite device on the same job.
Each figure is the median of alternating pairs run in the same go.
Usage: bench/textsearch.py [build directory] [pairs] [page counts, comma-separated]
"""
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import realdocs  # noqa: E402

build = sys.argv[1] if len(sys.argv) > 1 else "build"
pairs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
page_counts = [int(n) for n in (sys.argv[3] if len(sys.argv) > 3 else "50,200,2400").split(",")]
spoolgrab = os.path.abspath(os.path.join(build, "app", "spoolgrab"))
ps2ascii_dir = os.path.dirname(spoolgrab)
realdocs.need("gs", "pdftops", "pdfunite", "pdfinfo")
gs = shutil.which("gs")


def whole_job(work, source, found):
    def run():
        temp = tempfile.mkdtemp(dir=work)
        with open(source, "rb") as job:
            seconds = realdocs.timed([spoolgrab, "-tempdir", temp, "-gspath", gs, "-format", "pdf", "-open", "-debug",
                                      "-extern_id_pattern", "DOCID("], stdin=job,
                                     env=dict(os.environ, QT_QPA_PLATFORM="offscreen", REDMON_USER="bench"))
        log = open(next(os.path.join(temp, n) for n in os.listdir(temp) if n.endswith(".log")), errors="replace").read()
        found.append(re.search(r'findExternId\(\): end, extern id= "([^"]*)"', log).group(1))
        shutil.rmtree(temp)
        return seconds
    return run


def main():
    work = tempfile.mkdtemp(prefix="spoolgrab-bench-", dir=os.environ.get("BENCH_DIR", "/var/tmp"))
    try:
        print("1. whole job, id only in the shown text of page 1 (pdf), median of %d pairs" % pairs)
        print("%-8s %10s %10s %8s %10s" % ("pages", "gs [s]", "job [s]", "ratio", "id"))
        for pages in page_counts:
            source = realdocs.postscript(work, pages, "DOCID(4711)")
            found = []
            bare, whole = realdocs.median_pairs(realdocs.bare_conversion(work, source, "pdfwrite"),
                                                whole_job(work, source, found), pairs)
            ids = set(found)
            print("%-8d %10.3f %10.3f %8.2f %10s  %s" % (pages, bare, whole, whole / bare, ",".join(ids),
                                                        "target <= 1.3 met" if whole / bare <= 1.3 and ids == {"4711"}
                                                        else "TARGET MISSED"))

        source = realdocs.postscript(work, 200)
        env = dict(os.environ, GS_LIB=ps2ascii_dir)
        extraction = lambda: realdocs.timed([gs, "-q", "-dNODISPLAY", "-dSAFER", "-dDELAYBIND", "-dWRITESYSTEMDICT",
                                             "-dSIMPLE", "ps2ascii.ps", source, "-c", "quit"], env=env)
        txtwrite = lambda: realdocs.timed([gs, "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=txtwrite",
                                           "-sOutputFile=/dev/null", source])
        reference, ours = realdocs.median_pairs(txtwrite, extraction, pairs)
        print("2. text extraction of 200 pages: txtwrite %.3f s, ps2ascii.ps %.3f s, ratio %.2f" %
              (reference, ours, ours / reference))
    finally:
        shutil.rmtree(work)


main()
