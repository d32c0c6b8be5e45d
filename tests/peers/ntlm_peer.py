#!/usr/bin/python3
# An HTTP server that checks NTLM logins with Debian's gss-ntlmssp (through python3-gssapi): the
# client's negotiate and authenticate messages go to the mechanism, which verifies the NTLMv2
# response against the users of NTLM_USER_FILE ("Domain:User:Password" lines).
#
# GET /      401 with "NTLM", then the mechanism's challenge, then 200 "hello DOMAIN\user"
# GET /flip  the same, with one byte of the client's NTLMv2 proof flipped before the check
#
# Prints "LISTEN <port>" and "READY" when it accepts connections; logs to standard error.

import argparse
import base64
import http.server
import socketserver
import sys

import gssapi

NTLM_MECHANISM = gssapi.OID.from_int_seq('1.3.6.1.4.1.311.2.2.10')


def log(text):
    print(text, file=sys.stderr, flush=True)


def flip_proof(message):
    # The NT response descriptor of an authenticate message: length at 20, offset at 24.
    offset = int.from_bytes(message[24:28], 'little')
    changed = bytearray(message)
    changed[offset] ^= 0x01
    return bytes(changed)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, fmt, *args):
        log('%s %s' % (self.address_string(), fmt % args))

    def setup(self):
        super().setup()
        self.context = None  # one NTLM exchange per connection

    def do_GET(self):
        value = self.headers.get('Authorization', '')
        if not value.startswith('NTLM '):
            self.context = None
            self.challenge(None)
            return
        message = base64.b64decode(value[5:])
        kind = int.from_bytes(message[8:12], 'little') if len(message) >= 12 else 0
        if kind == 1:
            # The mechanism wants the version field that follows the negotiate message's 32 bytes.
            if len(message) == 32:
                message += bytes(8)
            self.context = gssapi.SecurityContext(
                usage='accept', creds=gssapi.Credentials(usage='accept', mechs=[NTLM_MECHANISM]))
            try:
                self.challenge(self.context.step(message))
            except gssapi.exceptions.GSSError as error:
                log('negotiate refused: %s' % error)
                self.context = None
                self.challenge(None)
            return
        if kind == 3 and self.context is not None:
            if self.path == '/flip':
                message = flip_proof(message)
            try:
                self.context.step(message)
            except gssapi.exceptions.GSSError as error:
                log('authenticate refused: %s' % error)
                self.context = None
                self.challenge(None)
                return
            if not self.context.complete:
                log('authenticate incomplete')
                self.context = None
                self.challenge(None)
                return
            # The mechanism's name text ends in a NUL.
            body = ('hello %s' % str(self.context.initiator_name).rstrip('\0')).encode()
            self.context = None
            self.send_response(200)
            self.send_header('Content-Type', 'text/plain')
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.context = None
        self.challenge(None)

    def challenge(self, token):
        self.send_response(401)
        self.send_header('WWW-Authenticate', 'NTLM' + (' ' + base64.b64encode(token).decode() if token else ''))
        self.send_header('Content-Length', '0')
        self.end_headers()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--port', type=int, default=0)
    arguments = parser.parse_args()
    server = Server(('127.0.0.1', arguments.port), Handler)
    print('LISTEN %d' % server.server_address[1], flush=True)
    print('READY', flush=True)
    server.serve_forever()


if __name__ == '__main__':
    main()
