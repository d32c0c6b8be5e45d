#!/usr/bin/python3
"""Serving keep-alive GETs: a server-mode HttpSocket against a Python http.server and nginx, same run.

curl fetches 20000 times a 1 KiB body and 100 times a 10 MiB body (spread over 4 curl processes
at once, BENCH_CLIENTS, each on one keep-alive connection) from bench_httpsocket (HttpSocket), from a small Python http.server (HTTP/1.1, bodies in
memory) and from nginx-light (one process, files from a temporary directory) when it is installed.
Prints requests per second, MB/s and small requests per second of the server's own CPU time (which
does not depend on how fast the curl clients are), and the ratios of HttpSocket to each reference (targets: at
least 5 times Python and half of nginx on the small bodies; at least 1/1.2 of nginx on the large).
Usage: bench/httpsocket.py [build directory] [rounds]
"""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
CLIENTS = int(os.environ.get("BENCH_CLIENTS", "4"))
SMALL_COUNT, LARGE_COUNT = 20000, 100
SMALL_SIZE, LARGE_SIZE = 1024, 10 * 1024 * 1024

PYTHON_SERVER = r'''
import http.server, sys
SMALL, LARGE = b"s" * 1024, b"L" * (10 * 1024 * 1024)
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    def do_GET(self):
        body = LARGE if self.path.startswith("/large") else SMALL
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print("LISTEN %d" % server.server_address[1], flush=True)
server.serve_forever()
'''


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for_port(port):
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("server on port %d did not start" % port)


def start_listening(command):
    process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    line = process.stdout.readline().split()
    if len(line) != 2 or line[0] != "LISTEN":
        raise SystemExit("%s did not start" % command[0])
    return process, int(line[1])


def start_nginx(work):
    nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
    if not nginx:
        return None, None
    root = os.path.join(work, "nginx")
    os.makedirs(os.path.join(root, "docs"))
    with open(os.path.join(root, "docs", "small"), "wb") as out:
        out.write(b"s" * SMALL_SIZE)
    with open(os.path.join(root, "docs", "large"), "wb") as out:
        out.write(b"L" * LARGE_SIZE)
    port = free_port()
    config = os.path.join(root, "nginx.conf")
    with open(config, "w") as out:
        out.write("""daemon off; master_process off; worker_processes 1; pid %(r)s/nginx.pid;
error_log %(r)s/error.log;
events { worker_connections 64; }
http { access_log off; sendfile on; tcp_nopush on; keepalive_requests 1000000; keepalive_timeout 60;
  client_body_temp_path %(r)s/body; proxy_temp_path %(r)s/proxy; fastcgi_temp_path %(r)s/fastcgi;
  uwsgi_temp_path %(r)s/uwsgi; scgi_temp_path %(r)s/scgi; default_type application/octet-stream;
  server { listen 127.0.0.1:%(p)d; root %(r)s/docs; } }
""" % {"r": root, "p": port})
    process = subprocess.Popen([nginx, "-c", config, "-p", root], stderr=subprocess.DEVNULL)
    wait_for_port(port)
    return process, port


# The requests are spread over CLIENTS curl processes running at once, each on one keep-alive
# connection, so that a single curl is not what sets the pace.
def run_curl(work, port, path, count):
    configs = []
    for client in range(CLIENTS):
        config = os.path.join(work, "curl-%s-%d.txt" % (path, client))
        with open(config, "w") as out:
            for i in range(client, count, CLIENTS):
                out.write('url = "http://127.0.0.1:%d/%s?%d"\noutput = "/dev/null"\n' % (port, path, i))
        configs.append(config)
    start = time.perf_counter()
    clients = [subprocess.Popen(["curl", "-s", "-f", "-K", config]) for config in configs]
    if any(client.wait() != 0 for client in clients):
        raise SystemExit("curl failed against port %d" % port)
    return time.perf_counter() - start


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# The servers take turns in every round, so that a change in the machine's load falls on all of them.
# Besides the wall time, the server's own CPU time is taken: requests per CPU second do not depend
# on how fast the curl clients are.
def measure(work, targets):
    times = {name: ([], [], []) for name in targets}
    for _ in range(rounds):
        for name, (port, pid) in targets.items():
            before = cpu_seconds(pid)
            times[name][0].append(run_curl(work, port, "small", SMALL_COUNT))
            times[name][2].append(cpu_seconds(pid) - before)
            times[name][1].append(run_curl(work, port, "large", LARGE_COUNT))
    return {name: (SMALL_COUNT / statistics.median(small), LARGE_COUNT * LARGE_SIZE / 1e6 / statistics.median(large),
                   SMALL_COUNT / max(statistics.median(cpu), 0.01))
            for name, (small, large, cpu) in times.items()}


def main():
    work = tempfile.mkdtemp(prefix="spoolgrab-httpsocket-bench-", dir=os.environ.get("BENCH_DIR", "/var/tmp"))
    servers = []
    try:
        ours, port = start_listening([os.path.join(build, "bench", "bench_httpsocket")])
        servers.append(ours)
        python, python_port = start_listening(["/usr/bin/python3", "-c", PYTHON_SERVER])
        servers.append(python)
        nginx, nginx_port = start_nginx(work)
        if nginx:
            servers.append(nginx)
        targets = {"HttpSocket": (port, ours.pid), "Python http.server": (python_port, python.pid)}
        if nginx:
            targets["nginx"] = (nginx_port, nginx.pid)
        results = measure(work, targets)
        print("%d x %d B and %d x %d MiB, %d curl clients with one keep-alive connection each, median of %d"
              % (SMALL_COUNT, SMALL_SIZE, LARGE_COUNT, LARGE_SIZE >> 20, CLIENTS, rounds))
        print("%-20s %14s %12s %22s" % ("server", "small [req/s]", "large [MB/s]", "small [req/CPU s]"))
        for name, (rps, mbps, rpc) in results.items():
            print("%-20s %14.0f %12.0f %22.0f" % (name, rps, mbps, rpc))
        rps, mbps, rpc = results["HttpSocket"]
        for name, target in (("Python http.server", "small >= 5"), ("nginx", "small >= 0.5, large >= 0.83")):
            if name in results:
                print("HttpSocket / %-18s small %.2f  large %.2f  small per CPU second %.2f   (target %s)"
                      % (name, rps / results[name][0], mbps / results[name][1], rpc / results[name][2], target))
    finally:
        for server in servers:
            server.terminate()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
