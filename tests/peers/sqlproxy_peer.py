#!/usr/bin/python3
"""A stand-in for the SQL proxy server, in front of a real database server.

    sqlproxy_peer.py --config FILE

The config file is a JSON object: "key" (hex of the 24-byte cipher key blob: key, then IV),
"token" (the WebSocket subprotocol token), "reverse_prefix" (the 28 ASCII bytes that open
reverse-connection messages), "certs" (a directory made by proxy_certs.py; without it there is no
TLS listener), optional "tls_port", "plain_port" (0 or absent: a free port) and any of the
settings below as their start values.

It listens on 127.0.0.1 with TLS and without, and on a control port, prints "LISTEN tls PORT",
"LISTEN plain PORT", "CONTROL PORT", then "READY", and serves until it is terminated.

One connection (a session) runs:
1. TLS with the certificate named by "cert" (TLS listener only);
2. the WebSocket opening handshake: the request is checked (request line, path, Host without a
   port, Upgrade, Connection, key, version, one bare permessage-deflate offer, the subprotocol
   token, the enciphered time and program field "DOKARTASqlProxy" within "max_skew" seconds, the
   connection field "DOKARTASqlProxyConnection"); a failed check is answered with 400 and the
   field "X-Failed-Checks". Otherwise the answer is 101 with the accept value, the token, a fresh
   challenge of 32 hex digits, permessage-deflate when offered and "deflate" is on, and
   "DOKARTASqlProxyFeatures" when "features" is not null;
3. the login: one JSON message whose "proxypassword" must be the SHA-256 hex of the proxy password
   and the challenge, and whose "username", "database" and "connection" must be the expected
   ones; the reply is {"status": true, "connection": detail} with the detail's "password" sent
   as "passwordEncrypted" (Base64 of the cipher output), or {"status": false, "error": ...};
4. the pump: every message of the client goes to the target, every read of the target goes
   back in messages shaped by the pump settings. A client message of at least 33 bytes that
   begins with the reverse prefix is a reverse-connection message (prefix, command letter,
   big-endian port, big-endian socket id, payload): it is recorded, never reaches the target, and
   "m", "g" and "s" are answered as the reverse settings say.

Settings (control command "set" changes them for the sessions that follow):
  path, host, connection, program (null: any), max_skew       what the request must carry
  proxy_password, username, database                          what the login must carry
  cert          good, wrong-host, expired, self-signed, other-ca, client-auth-only
  answer        ok, silent (no answer to the request), silent-tls (no TLS handshake either),
                status403, wrong-accept, http10, split-head (the answer in two parts), close
  deflate       accept the client's deflate offer
  extension_params   appended to "permessage-deflate" in the answer, e.g.
                ";server_no_context_takeover" or ";client_max_window_bits=8"
  features      value of "DOKARTASqlProxyFeatures" or null for none
  login         ok, status-false, status-false-no-error, status-text, not-json, no-reply,
                no-password, close
  error_text    the "error" of status-false; refusal_text: the "error" of a failed login check
  detail        the connection detail of the reply
  target        [host, port] of the database, "echo", or null (messages are only counted)
  early         Base64 of bytes sent to the client right after the login reply
  opcode        text or binary;  chunks: null or [min, max] to cut the stream into messages of
                random sizes;  fragments: frames per message;  pings: a ping before every frame;
  empty         an empty message before every message;  compress: compress when deflate is on
  seed          of the random message sizes
  reverse_m     the answer to "m": "same" (this machine's hash: SHA-256 hex of its hardware
                addresses, each once, sorted, joined with ";"), "other" (another machine's),
                "silent" (none) or another command letter
  reverse_g     the answer to "g": "s" (suggests reverse_port), "e", "silent" or another letter
  reverse_s     the answer to "s": "s" (agrees, with the client's port), "e", "silent" or another letter
  reverse_port  the port that an "s" answer to "g" suggests
  reverse_extra null, "before" or "after": database data (reverse_extra_data, Base64) sent with
                each answer in the same write

Control: one JSON object a line on the control port, answered by one JSON line:
  {"cmd": "set", "settings": {...}}   {"cmd": "reset"}   {"cmd": "count"}
  {"cmd": "session", "index": N, "state": S, "timeout": SECONDS}  waits until session N has
        reached state S (tls, handshake, open, login, pump, ended) and returns its record
  {"cmd": "sessions"}
  {"cmd": "drop", "index": N, "how": "tcp" | "close" | "abort"}  ends the session's connection (with
        TLS: its close_notify, then waits for the client's), sends a Close frame first, or drops
        the connection without a word
  {"cmd": "encrypt" | "decrypt", "data": BASE64}      the stand-in's cipher
  {"cmd": "reverse", "index": N, "command": C, "id": ID, "port": P, "data": BASE64 | "random": SIZE,
        "seed": S}  sends a reverse-connection message to the session's client (port and id
        default to 0), or {"raw": BASE64} any message as it is; answers the payload's "size" and "md5"
  {"cmd": "wait_reverse", "index": N, "id": ID, "bytes": B | "command": C, "count": K, "timeout": SECONDS}
        waits until the client's "f" messages of the id have carried B bytes, or until it has sent
        K messages of the command; returns the session's reverse record:
        {"from_client": [{"command", "port", "id", "size", "payload" (Base64, not for "f")}...],
         "streams": {ID: {"bytes", "messages", "md5"}}}
"""

import argparse
import asyncio
import base64
import binascii
import copy
import datetime
import hashlib
import json
import os
import random
import re
import secrets
import ssl
import struct
import sys
import time
import warnings
import zlib

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

ACCEPT_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
MAX_HEAD = 64 * 1024
MAX_FRAME = 512 * 1024 * 1024
WAIT_FOR_CLOSE = 60.0
LOGIN_TIMEOUT = 30.0
STATES = ["connected", "tls", "handshake", "open", "login", "pump", "ended"]
CERT_VARIANTS = ["good", "wrong-host", "expired", "self-signed", "other-ca", "client-auth-only"]
TIME_AND_PROGRAM = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)(.*)$", re.S)

DEFAULTS = {
    "path": "/_kov_dms_sqlproxy_",
    "host": "127.0.0.1",
    "connection": "",
    "program": None,
    "max_skew": 120,
    "proxy_password": "",
    "username": "",
    "database": "",
    "cert": "good",
    "answer": "ok",
    "deflate": True,
    "extension_params": "",
    "features": "reverse",
    "login": "ok",
    "error_text": "access denied",
    "refusal_text": "login refused",
    "detail": {},
    "target": None,
    "early": "",
    "opcode": "text",
    "chunks": None,
    "fragments": 1,
    "pings": False,
    "empty": False,
    "compress": True,
    "seed": 1,
    "reverse_m": "other",
    "reverse_g": "s",
    "reverse_s": "s",
    "reverse_port": 0,
    "reverse_extra": None,
    "reverse_extra_data": "",
}
REVERSE_HEAD = 33
OTHER_MACHINE_HASH = hashlib.sha256(b"another machine").hexdigest()


def machine_hash():
    """SHA-256 hex of this machine's hardware addresses, read from the kernel's list."""
    addresses = set()
    for name in os.listdir("/sys/class/net"):
        if not os.path.isdir(os.path.join("/sys/class/net", name)):
            continue   # such as bonding_masters
        try:
            with open(os.path.join("/sys/class/net", name, "address"), encoding="ascii") as f:
                addresses.add(f.read().strip().upper())
        except OSError:
            addresses.add("")
    return hashlib.sha256(";".join(sorted(addresses)).encode("utf-8")).hexdigest()


class Blowfish:
    """Blowfish-CBC with PKCS#7 padding under a 24-byte key blob, as the settings cipher."""

    def __init__(self, blob):
        if len(blob) != 24:
            raise ValueError("the key blob has 24 bytes")
        self.key, self.iv = blob[:16], blob[16:]

    def cipher(self):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return Cipher(algorithms.Blowfish(self.key), modes.CBC(self.iv))

    def encrypt(self, data):
        padder = padding.PKCS7(64).padder()
        padded = padder.update(data) + padder.finalize()
        encryptor = self.cipher().encryptor()
        return encryptor.update(padded) + encryptor.finalize()

    def decrypt(self, data):
        """Raises ValueError when the data is no cipher output under this key."""
        if not data or len(data) % 8:
            raise ValueError("not whole blocks")
        decryptor = self.cipher().decryptor()
        padded = decryptor.update(data) + decryptor.finalize()
        unpadder = padding.PKCS7(64).unpadder()
        return unpadder.update(padded) + unpadder.finalize()


def unmask(data, mask):
    n = len(data)
    if not n:
        return data
    key = (mask * (n // 4 + 1))[:n]
    return (int.from_bytes(data, "little") ^ int.from_bytes(key, "little")).to_bytes(n, "little")


def frame(opcode, payload, fin=True, rsv1=False):
    b0 = (0x80 if fin else 0) | (0x40 if rsv1 else 0) | opcode
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", b0, n)
    elif n < 65536:
        head = struct.pack("!BBH", b0, 126, n)
    else:
        head = struct.pack("!BBQ", b0, 127, n)
    return head + payload


def accept_value(key):
    return base64.b64encode(hashlib.sha1(key.encode("latin-1") + ACCEPT_GUID).digest()).decode()


def extension_parameters(text):
    """The parameters of a permessage-deflate element as a dict (names lower-cased)."""
    params = {}
    for part in text.split(";")[1:]:
        name, _, value = part.strip().partition("=")
        if name:
            params[name.lower()] = value
    return params


class Deflater:
    def __init__(self, window_bits, no_context):
        # zlib refuses raw deflate with 8 window bits; 9 is the smallest it writes.
        self.bits, self.no_context, self.obj = max(9, window_bits), no_context, None

    def compress(self, data):
        if self.obj is None or self.no_context:
            self.obj = zlib.compressobj(9, zlib.DEFLATED, -self.bits)
        out = self.obj.compress(data) + self.obj.flush(zlib.Z_SYNC_FLUSH)
        return out[:-4] if out.endswith(b"\x00\x00\xff\xff") else out


class Inflater:
    def __init__(self, no_context):
        self.no_context, self.obj = no_context, None

    def decompress(self, data):
        if self.obj is None or self.no_context:
            self.obj = zlib.decompressobj(-15)
        return self.obj.decompress(data + b"\x00\x00\xff\xff")


class ClientGone(Exception):
    pass


class Session:
    def __init__(self, peer, index, listener, reader, writer, settings):
        self.peer = peer
        self.reader = reader
        self.writer = writer
        self.settings = settings
        self.deflater = None
        self.inflater = None
        self.outstanding_pings = []
        self.close_sent = False
        self.random = random.Random(settings["seed"])
        self.record = {
            "index": index, "listener": listener, "state": "connected", "states": ["connected"],
            "started": time.time(), "checks": {}, "failed_checks": [],
            "client_frames": {"text": 0, "binary": 0, "continuation": 0, "ping": 0, "pong": 0, "close": 0,
                              "unmasked": 0, "rsv1": 0, "other": 0},
            "from_client": {"bytes": 0, "messages": 0},
            "to_client": {"bytes": 0, "messages": 0},
            "pings_sent": 0, "pongs_matched": 0, "pongs_unmatched": 0,
        }
        self.md5_from_client = hashlib.md5()
        self.md5_to_client = hashlib.md5()
        self.record["reverse"] = {"from_client": [], "streams": {}}
        self.reverse_md5 = {}

    def snapshot(self):
        """The record with the digests of what passed so far."""
        self.record["from_client"]["md5"] = self.md5_from_client.hexdigest()
        self.record["to_client"]["md5"] = self.md5_to_client.hexdigest()
        for key, digest in self.reverse_md5.items():
            self.record["reverse"]["streams"][key]["md5"] = digest.hexdigest()
        return self.record

    def reach(self, state):
        self.record["state"] = state
        self.record["states"].append(state)

    # The connection

    async def run(self):
        try:
            if self.record["listener"] == "tls":
                await self.start_tls()
            if await self.handshake() and await self.login():
                await self.pump()
        except ClientGone as gone:
            self.record.setdefault("end_reason", str(gone))
        except asyncio.IncompleteReadError:
            self.record.setdefault("end_reason", "client closed")
        except (OSError, asyncio.LimitOverrunError, ValueError) as error:
            self.record.setdefault("end_reason", "error: %s: %s" % (type(error).__name__, error))
        finally:
            self.writer.close()
            self.record["ended_at"] = time.time()
            self.record.setdefault("end_reason", "ended")
            self.reach("ended")

    async def start_tls(self):
        cert = self.settings["cert"]
        self.record["cert"] = cert
        if self.settings["answer"] == "silent-tls":
            await self.wait_for_close()
        try:
            await self.writer.start_tls(self.peer.tls_contexts[cert])
        except (ssl.SSLError, OSError, ConnectionError) as error:
            self.record["tls_error"] = str(error)
            raise ClientGone("TLS handshake failed")
        self.reach("tls")

    async def wait_for_close(self):
        try:
            await asyncio.wait_for(self.reader.read(), WAIT_FOR_CLOSE)
        except (asyncio.TimeoutError, OSError):
            pass
        raise ClientGone("client closed after the answer")

    async def send(self, data):
        self.writer.write(data)
        await self.writer.drain()

    # The opening handshake

    async def handshake(self):
        head = await self.reader.readuntil(b"\r\n\r\n")
        self.reach("handshake")
        lines = head.decode("latin-1").split("\r\n")
        fields = []
        for line in lines[1:]:
            if line:
                key, _, value = line.partition(":")
                fields.append([key.strip(), value.strip()])
        self.record["request_line"] = lines[0]
        self.record["fields"] = fields
        values = {}
        for key, value in fields:
            values.setdefault(key.lower(), []).append(value)
        self.check_request(lines[0], values)

        answer = self.settings["answer"]
        if answer == "close":
            raise ClientGone("closed without an answer")
        if answer == "silent":
            await self.wait_for_close()
        if self.record["failed_checks"]:
            await self.send(b"HTTP/1.1 400 Bad Request\r\nX-Failed-Checks: %s\r\nContent-Length: 0\r\n\r\n"
                            % ",".join(self.record["failed_checks"]).encode())
            await self.wait_for_close()
        if answer == "status403":
            await self.send(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            await self.wait_for_close()

        self.challenge = secrets.token_hex(16)
        self.record["challenge"] = self.challenge
        accept = accept_value(values.get("sec-websocket-key", [""])[0])
        if answer == "wrong-accept":
            accept = accept.swapcase()
        status = "HTTP/1.0 101 Switching Protocols" if answer == "http10" else "HTTP/1.1 101 Switching Protocols"
        out = [status, "Upgrade: websocket", "Connection: Upgrade", "Sec-WebSocket-Accept: " + accept,
               "Sec-WebSocket-Protocol: " + self.peer.token]
        offered = any(e.split(";")[0].strip().lower() == "permessage-deflate"
                      for v in values.get("sec-websocket-extensions", []) for e in v.split(","))
        if offered and self.settings["deflate"]:
            extension = "permessage-deflate" + self.settings["extension_params"]
            out.append("Sec-WebSocket-Extensions: " + extension)
            params = extension_parameters(extension)
            bits = int(params.get("server_max_window_bits") or 15)
            self.deflater = Deflater(bits, "server_no_context_takeover" in params)
            self.inflater = Inflater("client_no_context_takeover" in params)
        out.append("DOKARTASqlProxy-Challenge: " + self.challenge)
        if self.settings["features"] is not None:
            out.append("DOKARTASqlProxyFeatures: " + self.settings["features"])
        answer_head = ("\r\n".join(out) + "\r\n\r\n").encode("latin-1")
        self.record["answer"] = answer_head.decode("latin-1")
        self.record["deflate"] = self.deflater is not None
        if answer == "split-head":
            await self.send(answer_head[:20])
            await asyncio.sleep(0.5)
            answer_head = answer_head[20:]
        await self.send(answer_head)
        if answer in ("wrong-accept", "http10"):
            await self.wait_for_close()
        self.reach("open")
        return True

    def check(self, name, ok, value):
        self.record["checks"][name] = {"ok": bool(ok), "value": value}
        if not ok:
            self.record["failed_checks"].append(name)

    def check_request(self, request_line, values):
        s = self.settings
        parts = request_line.split(" ")
        self.check("request_line", len(parts) == 3 and parts[0] == "GET" and parts[2] == "HTTP/1.1", request_line)
        self.check("path", len(parts) == 3 and parts[1] == s["path"], parts[1] if len(parts) > 1 else None)
        host = values.get("host", [])
        self.check("host", host == [s["host"]], host)
        upgrade = values.get("upgrade", [])
        self.check("upgrade", any(t.strip().lower() == "websocket" for v in upgrade for t in v.split(",")), upgrade)
        connection = values.get("connection", [])
        self.check("connection_upgrade",
                   any(t.strip().lower() == "upgrade" for v in connection for t in v.split(",")), connection)
        key = values.get("sec-websocket-key", [])
        self.check("key", len(key) == 1 and len(key[0]) == 24 and self.decodes_to_16(key[0]), key)
        version = values.get("sec-websocket-version", [])
        self.check("version", version == ["13"], version)
        extensions = values.get("sec-websocket-extensions", [])
        self.check("deflate_offer", extensions == ["permessage-deflate"], extensions)
        protocol = values.get("sec-websocket-protocol", [])
        self.check("token", protocol == [self.peer.token], protocol)
        self.check_time_and_program(values.get("dokartasqlproxy", []))
        field = values.get("dokartasqlproxyconnection", [])
        self.check("connection", field == [s["connection"]], field)

    @staticmethod
    def decodes_to_16(text):
        try:
            return len(base64.b64decode(text, validate=True)) == 16
        except binascii.Error:
            return False

    def check_time_and_program(self, field):
        if len(field) != 1 or field[0] != field[0].lower():
            self.check("time_program", False, {"field": field, "error": "not one field of lower-case hex"})
            return
        try:
            text = self.peer.cipher.decrypt(bytes.fromhex(field[0])).decode("utf-8")
        except ValueError as error:
            self.check("time_program", False, {"field": field[0], "error": str(error)})
            return
        match = TIME_AND_PROGRAM.match(text)
        if not match:
            self.check("time_program", False, {"text": text})
            return
        stamp = datetime.datetime.strptime(match.group(1), "%Y-%m-%dT%H:%M:%SZ")
        stamp = stamp.replace(tzinfo=datetime.timezone.utc).timestamp()
        skew = time.time() - stamp
        program = match.group(2)
        expected = self.settings["program"]
        ok = abs(skew) <= self.settings["max_skew"] and program and (expected is None or program == expected)
        self.check("time_program", ok, {"time": match.group(1), "program": program, "skew": round(skew, 1)})

    # Messages

    async def read_frame(self):
        b0, b1 = await self.reader.readexactly(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", await self.reader.readexactly(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", await self.reader.readexactly(8))[0]
        if n > MAX_FRAME:
            raise ValueError("frame of %d bytes" % n)
        mask = await self.reader.readexactly(4) if b1 & 0x80 else None
        payload = await self.reader.readexactly(n)
        frames = self.record["client_frames"]
        if mask is None:
            frames["unmasked"] += 1
        else:
            payload = unmask(payload, mask)
        if b0 & 0x40:
            frames["rsv1"] += 1
        return bool(b0 & 0x80), bool(b0 & 0x40), b0 & 0x0F, payload

    async def read_message(self):
        """The next data message of the client (control frames handled on the way)."""
        frames = self.record["client_frames"]
        parts, compressed, opcode = [], False, None
        while True:
            fin, rsv1, op, payload = await self.read_frame()
            if op == 8:
                frames["close"] += 1
                self.record["client_close"] = base64.b64encode(payload).decode()
                if not self.close_sent:
                    self.close_sent = True
                    await self.send(frame(8, payload[:125]))
                raise ClientGone("client sent Close")
            if op == 9:
                frames["ping"] += 1
                await self.send(frame(10, payload[:125]))
                continue
            if op == 10:
                frames["pong"] += 1
                if self.outstanding_pings and self.outstanding_pings[0] == payload:
                    self.outstanding_pings.pop(0)
                    self.record["pongs_matched"] += 1
                else:
                    self.record["pongs_unmatched"] += 1
                continue
            if op in (1, 2) and opcode is None:
                frames["text" if op == 1 else "binary"] += 1
                opcode, compressed = op, rsv1
            elif op == 0 and opcode is not None:
                frames["continuation"] += 1
            else:
                frames["other"] += 1
                raise ValueError("unexpected opcode %d" % op)
            parts.append(payload)
            if fin:
                message = b"".join(parts)
                if compressed and self.inflater:
                    message = self.inflater.decompress(message)
                return message

    async def send_message(self, data):
        await self.send(self.message_bytes(data))

    def message_bytes(self, data):
        """The frames of one message as the pump settings shape it."""
        payload, rsv1 = data, False
        if self.deflater and self.settings["compress"]:
            payload, rsv1 = self.deflater.compress(data), True
        opcode = 2 if self.settings["opcode"] == "binary" else 1
        count = max(1, min(self.settings["fragments"], len(payload)))
        size = -(-len(payload) // count) if payload else 0
        pieces = [payload[i * size:(i + 1) * size] for i in range(count)] if payload else [b""]
        out = []
        for i, piece in enumerate(pieces):
            if self.settings["pings"]:
                ping = secrets.token_bytes(8)
                self.outstanding_pings.append(ping)
                self.record["pings_sent"] += 1
                out.append(frame(9, ping))
            out.append(frame(opcode if i == 0 else 0, piece, fin=i == len(pieces) - 1, rsv1=rsv1 and i == 0))
        return b"".join(out)

    async def send_stream(self, data):
        """Bytes of the target to the client, cut into messages as the settings say."""
        chunks = self.settings["chunks"]
        pieces = []
        if chunks and data:
            offset = 0
            while offset < len(data):
                size = self.random.randint(chunks[0], chunks[1])
                pieces.append(data[offset:offset + size])
                offset += size
        else:
            pieces = [data]
        for piece in pieces:
            if self.settings["empty"]:
                await self.send_message(b"")
            await self.send_message(piece)
            self.md5_to_client.update(piece)
            stats = self.record["to_client"]
            stats["bytes"] += len(piece)
            stats["messages"] += 1

    # The login

    async def login(self):
        try:
            message = await asyncio.wait_for(self.read_message(), LOGIN_TIMEOUT)
        except asyncio.TimeoutError:
            raise ClientGone("no login message")
        self.reach("login")
        try:
            request = json.loads(message.decode("utf-8"))
        except ValueError:
            request = None
        if not isinstance(request, dict):
            self.record["login_raw"] = message.decode("utf-8", "replace")
            request = {}
        self.record["login"] = request
        s = self.settings
        answer = hashlib.sha256((s["proxy_password"] + self.challenge).encode("utf-8")).hexdigest()
        checks = {
            "answer": request.get("proxypassword") == answer,
            "username": request.get("username") == s["username"],
            "database": request.get("database") == s["database"],
            "connection": request.get("connection") == s["connection"],
        }
        self.record["login_checks"] = checks
        variant = s["login"]
        if variant == "close":
            raise ClientGone("closed instead of a reply")
        if variant == "no-reply":
            await self.wait_for_close()
        if variant == "not-json":
            reply = "this is no JSON"
        elif variant == "status-false":
            reply = json.dumps({"status": False, "error": s["error_text"]})
        elif variant == "status-false-no-error":
            reply = json.dumps({"status": False})
        elif not all(checks.values()):
            reply = json.dumps({"status": False, "error": s["refusal_text"]})
        else:
            detail = copy.deepcopy(s["detail"])
            password = detail.pop("password", None)
            if password is not None and variant != "no-password":
                detail["passwordEncrypted"] = base64.b64encode(self.peer.cipher.encrypt(password.encode())).decode()
            reply = json.dumps({"status": "true" if variant == "status-text" else True, "connection": detail})
        self.record["reply"] = reply
        await self.send_message(reply.encode("utf-8"))
        return all(checks.values()) and variant in ("ok", "status-text", "no-password")

    # The pump

    async def pump(self):
        self.reach("pump")
        if self.settings["early"]:
            await self.send_stream(base64.b64decode(self.settings["early"]))
        target = self.settings["target"]
        if target == "echo" or target is None:
            await self.from_client(None if target is None else self.send_stream)
            return
        target_reader, target_writer = await asyncio.open_connection(target[0], int(target[1]))
        tasks = [asyncio.ensure_future(self.from_client(self.to_target(target_writer))),
                 asyncio.ensure_future(self.from_target(target_reader))]
        try:
            done, pending = await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
            for task in pending:
                task.cancel()
            for task in done:
                task.result()
        finally:
            target_writer.close()

    @staticmethod
    def to_target(writer):
        async def write(data):
            writer.write(data)
            await writer.drain()
        return write

    async def from_client(self, sink):
        stats = self.record["from_client"]
        while True:
            message = await self.read_message()
            if self.is_reverse(message):
                await self.on_reverse(message)
                continue
            self.md5_from_client.update(message)
            stats["bytes"] += len(message)
            stats["messages"] += 1
            if sink and message:
                await sink(message)

    # Reverse connections

    def is_reverse(self, message):
        return len(message) >= REVERSE_HEAD and message.startswith(self.peer.reverse_prefix)

    def reverse_message(self, command, port, sock_id, payload=b""):
        return self.peer.reverse_prefix + command.encode("ascii") + struct.pack("!HH", port, sock_id) + payload

    async def on_reverse(self, message):
        command = chr(message[28])
        port, sock_id = struct.unpack("!HH", message[29:REVERSE_HEAD])
        payload = message[REVERSE_HEAD:]
        entry = {"command": command, "port": port, "id": sock_id, "size": len(payload)}
        if command == "f":
            key = str(sock_id)
            stream = self.record["reverse"]["streams"].setdefault(key, {"bytes": 0, "messages": 0})
            stream["bytes"] += len(payload)
            stream["messages"] += 1
            self.reverse_md5.setdefault(key, hashlib.md5()).update(payload)
        else:
            entry["payload"] = base64.b64encode(payload).decode()
        self.record["reverse"]["from_client"].append(entry)
        answer = self.reverse_answer(command, port)
        if answer is not None:
            await self.send_with_extra(answer)

    def reverse_answer(self, command, port):
        """The stand-in's reverse answer to the client's command, or None."""
        s = self.settings
        spec = {"m": s["reverse_m"], "g": s["reverse_g"], "s": s["reverse_s"]}.get(command, "silent")
        if spec == "silent":
            return None
        if command == "m" and spec in ("same", "other"):
            digest = machine_hash() if spec == "same" else OTHER_MACHINE_HASH
            return self.reverse_message("m", port, 0, digest.encode("ascii"))
        if command == "g" and spec == "s":
            return self.reverse_message("s", int(s["reverse_port"]), 0)
        return self.reverse_message(spec, port, 0)

    async def send_with_extra(self, answer):
        """The answer, with database data before or after it in the same write."""
        where = self.settings["reverse_extra"]
        if where not in ("before", "after"):
            await self.send_message(answer)
            return
        data = base64.b64decode(self.settings["reverse_extra_data"])
        # Compressed in the order they go out: each message's context is the one before it.
        order = [data, answer] if where == "before" else [answer, data]
        parts = [self.message_bytes(message) for message in order]
        self.md5_to_client.update(data)
        self.record["to_client"]["bytes"] += len(data)
        self.record["to_client"]["messages"] += 1
        await self.send(b"".join(parts))

    async def send_reverse(self, request):
        if "raw" in request:
            message = base64.b64decode(request["raw"])
            payload = message[REVERSE_HEAD:]
        else:
            if "random" in request:
                payload = random.Random(request.get("seed", 1)).randbytes(int(request["random"]))
            else:
                payload = base64.b64decode(request.get("data", ""))
            message = self.reverse_message(request["command"], int(request.get("port", 0)),
                                           int(request.get("id", 0)), payload)
        await self.send_message(message)
        return {"ok": True, "size": len(payload), "md5": hashlib.md5(payload).hexdigest()}

    def reverse_reached(self, request):
        reverse = self.record["reverse"]
        if "bytes" in request:
            stream = reverse["streams"].get(str(request.get("id", 0)), {"bytes": 0})
            return stream["bytes"] >= int(request["bytes"])
        sent = [e for e in reverse["from_client"] if e["command"] == request["command"]]
        return len(sent) >= int(request.get("count", 1))

    async def from_target(self, reader):
        while True:
            data = await reader.read(1024 * 1024)
            if not data:
                self.record["end_reason"] = "target closed"
                return
            await self.send_stream(data)


class Peer:
    def __init__(self, config):
        self.cipher = Blowfish(bytes.fromhex(config["key"]))
        self.token = config["token"]
        self.reverse_prefix = config["reverse_prefix"].encode("ascii")
        if len(self.reverse_prefix) != 28:
            raise ValueError("the reverse prefix has 28 bytes")
        self.defaults = dict(DEFAULTS)
        self.defaults.update({k: v for k, v in config.items() if k in DEFAULTS})
        self.settings = copy.deepcopy(self.defaults)
        self.sessions = []
        self.tls_contexts = {}
        certs = config.get("certs")
        if certs:
            for name in CERT_VARIANTS:
                context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                context.load_cert_chain(os.path.join(certs, name + ".pem"), os.path.join(certs, name + ".key"))
                self.tls_contexts[name] = context

    def accept(self, listener):
        async def handle(reader, writer):
            session = Session(self, len(self.sessions), listener, reader, writer, copy.deepcopy(self.settings))
            self.sessions.append(session)
            await session.run()
        return handle

    async def control(self, reader, writer):
        while True:
            line = await reader.readline()
            if not line:
                break
            try:
                answer = await self.command(json.loads(line))
            except (ValueError, KeyError, IndexError, TypeError) as error:
                answer = {"ok": False, "error": "%s: %s" % (type(error).__name__, error)}
            writer.write(json.dumps(answer).encode() + b"\n")
            await writer.drain()
        writer.close()

    async def command(self, request):
        cmd = request["cmd"]
        if cmd == "set":
            unknown = [k for k in request["settings"] if k not in DEFAULTS]
            if unknown:
                raise KeyError("unknown settings %s" % unknown)
            self.settings.update(copy.deepcopy(request["settings"]))
            return {"ok": True, "settings": self.settings}
        if cmd == "reset":
            self.settings = copy.deepcopy(self.defaults)
            return {"ok": True, "settings": self.settings}
        if cmd == "count":
            return {"ok": True, "count": len(self.sessions)}
        if cmd == "sessions":
            return {"ok": True, "sessions": [s.snapshot() for s in self.sessions]}
        if cmd == "session":
            return await self.wait_for_session(request["index"], request.get("state", "connected"),
                                               float(request.get("timeout", 10)))
        if cmd == "drop":
            return await self.drop(self.sessions[request["index"]], request.get("how", "tcp"))
        if cmd == "reverse":
            return await self.sessions[request["index"]].send_reverse(request)
        if cmd == "wait_reverse":
            return await self.wait_for_reverse(self.sessions[request["index"]], request)
        if cmd in ("encrypt", "decrypt"):
            run = self.cipher.encrypt if cmd == "encrypt" else self.cipher.decrypt
            return {"ok": True, "data": base64.b64encode(run(base64.b64decode(request["data"]))).decode()}
        raise KeyError("unknown command " + cmd)

    async def wait_for_session(self, index, state, timeout):
        if state not in STATES:
            raise KeyError("unknown state " + state)
        deadline = time.monotonic() + timeout
        while True:
            if index < len(self.sessions):
                record = self.sessions[index].snapshot()
                if state in record["states"] or "ended" in record["states"]:
                    return {"ok": state in record["states"], "session": record}
            if time.monotonic() >= deadline:
                return {"ok": False, "session": self.sessions[index].snapshot() if index < len(self.sessions) else None}
            await asyncio.sleep(0.01)

    @staticmethod
    async def wait_for_reverse(session, request):
        deadline = time.monotonic() + float(request.get("timeout", 10))
        while not session.reverse_reached(request) and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
        return {"ok": session.reverse_reached(request), "reverse": session.snapshot()["reverse"]}

    @staticmethod
    async def drop(session, how):
        session.record["dropped"] = how
        session.record["end_reason"] = "dropped"
        if how == "close":
            session.close_sent = True
            await session.send(frame(8, struct.pack("!H", 1001) + b"going away"))
            await asyncio.sleep(0.2)
        if how == "abort":
            session.writer.transport.abort()
        else:
            session.writer.close()
        return {"ok": True}


async def serve(config):
    peer = Peer(config)
    servers = []
    if peer.tls_contexts:
        servers.append(("tls", await asyncio.start_server(peer.accept("tls"), "127.0.0.1",
                                                          config.get("tls_port", 0), limit=MAX_HEAD)))
    servers.append(("plain", await asyncio.start_server(peer.accept("plain"), "127.0.0.1",
                                                        config.get("plain_port", 0), limit=MAX_HEAD)))
    control = await asyncio.start_server(peer.control, "127.0.0.1", 0, limit=16 * 1024 * 1024)
    for name, server in servers:
        print("LISTEN %s %d" % (name, server.sockets[0].getsockname()[1]), flush=True)
    print("CONTROL %d" % control.sockets[0].getsockname()[1], flush=True)
    print("READY", flush=True)
    await asyncio.Event().wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--config", required=True)
    args = parser.parse_args()
    with open(args.config, encoding="utf-8") as f:
        config = json.load(f)
    try:
        asyncio.run(serve(config))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
