"""What the HTTP benchmarks share: their command line, the test file and the Dokarta stand-in."""
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PEER_SCRIPT = os.path.join(HERE, "..", "tests", "peers", "dokarta_peer.py")


def arguments():
    """The build directory, the size in MB and the rounds from the command line."""
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    size_mb = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    return build, size_mb, rounds


def make_file(path, megabytes):
    block = bytes(range(256)) * 4096
    with open(path, "wb") as out:
        for _ in range(megabytes):
            out.write(block)


def start_peer(listeners):
    """Starts the stand-in (hashing off) on the listeners; returns it and its TCP ports."""
    command = ["/usr/bin/python3", PEER_SCRIPT, "--no-hash"]
    for listener in listeners:
        command += ["--listen", listener]
    peer = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    ports = []
    for line in peer.stdout:
        if line.startswith("LISTEN tcp "):
            ports.append(int(line.split()[2]))
        if line.strip() == "READY":
            break
    return peer, ports


def stop_peer(peer):
    peer.stdin.close()
    peer.wait(10)


def work_directory():
    """A directory for the run's files, under BENCH_DIR (default /var/tmp)."""
    return tempfile.mkdtemp(prefix="spoolgrab-bench-", dir=os.environ.get("BENCH_DIR", "/var/tmp"))


def timed_runs(command, rounds):
    """Runs the command that many times; the wall times of the runs."""
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        subprocess.run(command, check=True)
        times.append(time.perf_counter() - start)
    return times
