#!/usr/bin/python3
"""Runs a program with its standard input on a non-blocking pipe, as some parents hand it over,
and writes the input file into it only after a pause and in two parts, so that the program's
first reads find no data.

    nonblocking_stdin.py INPUT PROGRAM [ARGUMENT ...]

Exits with the program's exit code."""

import os
import subprocess
import sys
import time

reader, writer = os.pipe()
os.set_blocking(reader, False)
child = subprocess.Popen(sys.argv[2:], stdin=reader)
os.close(reader)
with open(sys.argv[1], "rb") as source:
    data = source.read()
time.sleep(0.5)
half = len(data) // 2
os.write(writer, data[:half])
time.sleep(0.3)
view = memoryview(data)[half:]
while view:
    view = view[os.write(writer, view):]
os.close(writer)
sys.exit(child.wait())
