"""Real documents for the print-job benchmarks: a pdfTeX manual that Debian ships (libtasn1-doc),
repeated with poppler's pdfunite and turned into PostScript with pdftops, as a printer driver
would send it. Nothing is committed: the benchmarks make their inputs in a scratch directory."""
import math
import os
import shutil
import statistics
import subprocess
import time

MANUAL = "/usr/share/doc/libtasn1-doc/libtasn1.pdf"


def need(*programs):
    for program in programs:
        if not shutil.which(program):
            raise SystemExit("%s is missing: run scripts/install-deps.sh" % program)
    if not os.path.exists(MANUAL):
        raise SystemExit("%s is missing: run scripts/install-deps.sh (libtasn1-doc)" % MANUAL)


def pages_of(path):
    out = subprocess.run(["pdfinfo", path], check=True, capture_output=True, text=True).stdout
    return int(next(line.split()[1] for line in out.splitlines() if line.startswith("Pages:")))


def postscript(work, pages, shown_id=None):
    """A PostScript job of the first `pages` pages of the manual repeated; with `shown_id`, page 1
    also shows that text through a hex string, so that it is in the shown text but not literally in
    the PostScript."""
    copies = math.ceil(pages / pages_of(MANUAL))
    united = os.path.join(work, "manual-x%d.pdf" % copies)
    if not os.path.exists(united):
        if copies == 1:
            shutil.copy(MANUAL, united)
        else:
            subprocess.run(["pdfunite"] + [MANUAL] * copies + [united], check=True)
    target = os.path.join(work, "job-%d%s.ps" % (pages, "-id" if shown_id else ""))
    subprocess.run(["pdftops", "-l", str(pages), united, target], check=True)
    if shown_id:
        with open(target, "rb") as job:
            data = job.read()
        mark = b"%%EndPageSetup\n"
        at = data.index(mark) + len(mark)
        text = (b"gsave /Helvetica findfont 10 scalefont setfont 72 30 moveto <" + shown_id.encode().hex().encode()
                + b"> show grestore\n")
        with open(target, "wb") as job:
            job.write(data[:at] + text + data[at:])
    return target


def timed(command, **kwargs):
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kwargs)
    return time.perf_counter() - start


def bare_conversion(work, source, device):
    """The bare Ghostscript run of spoolgrab's conversion, as a timed callable."""
    gs = shutil.which("gs")

    def run():
        target = os.path.join(work, "bare-output")
        seconds = timed([gs, "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=" + device, "-sOutputFile=" + target,
                         "-r300", "-f", source])
        os.remove(target)
        return seconds
    return run


def median_pairs(reference, candidate, pairs):
    """Runs the two alternately, `pairs` times each, and returns their median times."""
    ref, cand = [], []
    for _ in range(pairs):
        ref.append(reference())
        cand.append(candidate())
    return statistics.median(ref), statistics.median(cand)
