#!/usr/bin/python3
"""Python's http.server (HTTP/1.1, keep-alive) as a server for our client role, with the answers
real servers give besides plain 200s. Usage: http_server_peer.py PORT; it prints "ready" once it
listens on 127.0.0.1:PORT, then serves until killed.

Paths: /chunked    200, chunked, a chunk extension and a trailer field
       /interim    103 Early Hints, then 200 with "after hints"
       /nocontent  204
       /etag       304 when If-None-Match is "v1", else 200 with "fresh"
       /lf         a response whose head lines end in LF alone
       other       200 with "PATH" as the body (HEAD: the head only)
"""

import http.server
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_text(self, code, text, fields=()):
        body = text.encode()
        self.send_response(code)
        for key, value in fields:
            self.send_header(key, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        if self.path == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Trailer", "X-Trailer")
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(b"5;name=value\r\nhello\r\n7\r\n, world\r\n0\r\nX-Trailer: t\r\n\r\n")
        elif self.path == "/interim":
            self.wfile.write(b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n")
            self.send_text(200, "after hints")
        elif self.path == "/nocontent":
            self.send_response(204)
            self.end_headers()
        elif self.path == "/etag":
            if self.headers.get("If-None-Match") == '"v1"':
                self.send_response(304)
                self.send_header("ETag", '"v1"')
                self.end_headers()
            else:
                self.send_text(200, "fresh", [("ETag", '"v1"')])
        elif self.path == "/lf":
            self.wfile.write(b"HTTP/1.1 200 OK\nContent-Length: 2\nX-Lines: lf\n\nok")
        else:
            self.send_text(200, self.path)


def main():
    server = http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
