#!/usr/bin/python3
"""WebSocket echo throughput: our client endpoint against a node-ws client, same node-ws server, same run.

Starts node-ws echo servers (one without compression, one with permessage-deflate at level 9 and
threshold 0), then echoes 10000 messages of 1 KiB and 200 messages of 1 MiB, one at a time, with
bench_websocket and with a node-ws client (bench/wsbench.js), deflate off and on, several rounds
each, and prints the median times and the throughput ratio ours/node (target: at least 1.0 with
deflate off, at least 1/1.2 with deflate on). The messages are slices of a generated text file.
Usage: bench/websocket.py [build directory] [rounds]
"""
import os
import random
import statistics
import subprocess
import sys

from benchsupport import work_directory

build = sys.argv[1] if len(sys.argv) > 1 else "build"
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
here = os.path.dirname(os.path.abspath(__file__))
node_script = os.path.join(here, "wsbench.js")
ours = os.path.join(build, "bench", "bench_websocket")
environment = dict(os.environ, NODE_PATH="/usr/share/nodejs")
CASES = ((10000, 1024), (200, 1 << 20))


def make_text(path, size):
    """Lines of words from a large made-up vocabulary: text that compresses like prose."""
    rng = random.Random(1)
    letters = "abcdefghijklmnopqrstuvwxyz"
    words = ["".join(rng.choice(letters) for _ in range(rng.randint(2, 11))) for _ in range(20000)]
    with open(path, "w") as out:
        written = 0
        while written < size:
            line = " ".join(rng.choice(words) for _ in range(12)) + "\n"
            out.write(line)
            written += len(line)


def elapsed(command):
    result = subprocess.run(command, check=True, capture_output=True, text=True, env=environment)
    for line in result.stdout.splitlines():
        if line.startswith("elapsed_ms "):
            return int(line.split()[1]) / 1000.0
    raise RuntimeError("no time from %s" % command)


def main():
    work = work_directory()
    text = os.path.join(work, "messages.txt")
    make_text(text, 8 << 20)
    server = subprocess.Popen(["node", node_script, "serve"], stdout=subprocess.PIPE, text=True, env=environment)
    try:
        ports = {}
        for line in server.stdout:
            words = line.split()
            if words[0] == "LISTEN":
                ports[words[1]] = words[2]
            if words[0] == "READY":
                break
        print("echo through a node-ws server, one message at a time; medians of %d rounds" % rounds)
        print("%-8s %-16s %10s %10s %16s" % ("deflate", "messages", "ours [s]", "node [s]", "ratio node/ours"))
        for mode in ("off", "deflate"):
            for count, size in CASES:
                args = [ports[mode], str(count), str(size), text]
                our_times, node_times = [], []
                for _ in range(rounds):
                    our_times.append(elapsed([ours] + args))
                    node_times.append(elapsed(["node", node_script, "client"] + args + [mode]))
                mine, theirs = statistics.median(our_times), statistics.median(node_times)
                label = "%d x %s" % (count, "1 KiB" if size == 1024 else "1 MiB")
                print("%-8s %-16s %10.3f %10.3f %16.2f" % (mode, label, mine, theirs, theirs / mine))
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
