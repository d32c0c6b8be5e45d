#!/usr/bin/python3
"""Posting a 200 MB file: HttpClient against curl --data-binary, to the same server, same run.

Starts the Dokarta stand-in (tests/peers/dokarta_peer.py, hashing off) on loopback TCP and on a
Unix socket, posts the file several times with bench_httppost and with curl over each, and prints
the median times and the ratio HttpClient/curl (target: at most 1.1). It also posts a file of a
tenth of the size to show that HttpClient's peak memory does not grow with the body.
Usage: bench/httppost.py [build directory] [size in MB] [rounds]
"""
import os
import statistics
import subprocess

from benchsupport import arguments, make_file, start_peer, stop_peer, timed_runs, work_directory

build, size_mb, rounds = arguments()
bench = os.path.join(build, "bench", "bench_httppost")


def httpclient(kind, target, path):
    result = subprocess.run([bench, kind, target, path, str(rounds)], check=True, capture_output=True, text=True)
    times, rss = [], 0
    for line in result.stdout.splitlines():
        words = line.split()
        if words and words[0] == "post":
            times.append(float(words[1]))
        elif words and words[0] == "rss_kb":
            rss = int(words[1])
    return times, rss


def curl(kind, target, path):
    if kind == "tcp":
        command = ["curl", "-s", "-o", "/dev/null", "-H", "Expect:", "--data-binary", "@" + path,
                   "http://127.0.0.1:%s/bench" % target]
    else:
        command = ["curl", "-s", "-o", "/dev/null", "-H", "Expect:", "--data-binary", "@" + path,
                   "--unix-socket", target, "http://localhost/bench"]
    return timed_runs(command, rounds)


def main():
    work = work_directory()
    big = os.path.join(work, "big.bin")
    small = os.path.join(work, "small.bin")
    socket_path = os.path.join(work, "peer.sock")
    make_file(big, size_mb)
    make_file(small, max(1, size_mb // 10))
    peer, ports = start_peer(["tcp:0", "unix:" + socket_path])
    try:
        port = str(ports[0])
        print("%d MB, %d rounds each, medians" % (size_mb, rounds))
        print("%-18s %12s %12s %8s %14s %14s" % ("connection", "HttpClient[s]", "curl [s]", "ratio", "rss 1/10 [MB]",
                                                  "rss full [MB]"))
        for kind, target in (("tcp", port), ("local", socket_path)):
            _, rss_small = httpclient(kind, target, small)
            ours, rss_big = httpclient(kind, target, big)
            theirs = curl(kind, target, big)
            ratio = statistics.median(ours) / statistics.median(theirs)
            print("%-18s %12.3f %12.3f %8.2f %14.1f %14.1f" % (kind, statistics.median(ours), statistics.median(theirs),
                                                                 ratio, rss_small / 1024.0, rss_big / 1024.0))
    finally:
        stop_peer(peer)
        for path in (big, small):
            os.remove(path)
        os.rmdir(work)


if __name__ == "__main__":
    main()
