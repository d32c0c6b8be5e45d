#!/usr/bin/python3
"""HttpClient's native transport (the WinHTTP library over libcurl) against curl itself and
against HttpClient's socket transport, in the same run: downloading and uploading a large body
over loopback.

Downloads come from nginx (sendfile, its own configuration on a free port), uploads go to the
Dokarta stand-in (tests/peers/dokarta_peer.py, hashing off). Each case runs several rounds; the
script prints the medians and the ratios native/curl (target: at most 1.2) and socket/curl.
bench_httpclient times its requests inside the process; curl is timed as a process, so its
figures include its start-up (a few milliseconds).
Usage: bench/winhttp.py [build directory] [size in MB] [rounds]
"""
import os
import shutil
import socket
import statistics
import subprocess
import time

from benchsupport import arguments, make_file, start_peer, stop_peer, timed_runs, work_directory

build, size_mb, rounds = arguments()
bench = os.path.join(build, "bench", "bench_httpclient")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for_port(port, seconds=10.0):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("nothing listens on port %d" % port)


def start_nginx(work, port):
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as out:
        out.write("worker_processes 1;\ndaemon off;\npid %s/nginx.pid;\nerror_log %s/nginx-error.log;\n"
                  "events { worker_connections 64; }\n"
                  "http {\n  access_log off;\n  sendfile on;\n  client_body_temp_path %s/body;\n"
                  "  proxy_temp_path %s/proxy;\n  fastcgi_temp_path %s/fastcgi;\n  uwsgi_temp_path %s/uwsgi;\n"
                  "  scgi_temp_path %s/scgi;\n"
                  "  server {\n    listen 127.0.0.1:%d;\n    root %s;\n  }\n}\n"
                  % ((work,) * 7 + (port, work)))
    process = subprocess.Popen(["nginx", "-c", conf, "-p", work], stderr=subprocess.DEVNULL)
    wait_for_port(port)
    return process


def httpclient(transport, method, url, path=None):
    command = [bench, transport, method, url] + ([path] if path else []) + [str(rounds)]
    result = subprocess.run(command, check=True, capture_output=True, text=True)
    return [float(line.split()[1]) for line in result.stdout.splitlines() if line.startswith("round ")]


def curl(method, url, path=None):
    command = ["curl", "-s", "-f", "-o", "/dev/null", url]
    if method == "post":
        command += ["-X", "POST", "-H", "Expect:", "-T", path]
    return timed_runs(command, rounds)


def main():
    work = work_directory()
    os.chmod(work, 0o755)
    big = os.path.join(work, "big.bin")
    make_file(big, size_mb)
    os.chmod(big, 0o644)
    nginx_port = free_port()
    nginx = start_nginx(work, nginx_port)
    peer, ports = start_peer(["tcp:0"])
    peer_port = ports[0]
    try:
        download = "http://127.0.0.1:%d/big.bin" % nginx_port
        upload = "http://127.0.0.1:%d/bench" % peer_port
        print("%d MB, %d rounds each, medians in seconds (the machine's load shows in the spread)" % (size_mb, rounds))
        print("%-10s %10s %10s %10s %14s %14s" % ("case", "native", "socket", "curl", "native/curl", "socket/curl"))
        for name, method, url, path in (("download", "get", download, None), ("upload", "post", upload, big)):
            native = statistics.median(httpclient("native", method, url, path))
            sockets = statistics.median(httpclient("socket", method, url, path))
            reference = statistics.median(curl(method, url, path))
            print("%-10s %10.3f %10.3f %10.3f %14.2f %14.2f"
                  % (name, native, sockets, reference, native / reference, sockets / reference))
    finally:
        stop_peer(peer)
        nginx.terminate()
        nginx.wait(10)
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
