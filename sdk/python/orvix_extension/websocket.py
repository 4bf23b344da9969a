"""A WebSocket client on a plain socket, made of the standard library alone: the extension's environment sees
no other module. It does what the server's local endpoint needs: the upgrade request (no Origin header),
masked text frames out, text frames in (fragmented or not), ping and close."""

import base64
import hashlib
import os
import socket
import struct
import threading
import urllib.parse

ACCEPT_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
OP_CONTINUATION = 0x0
OP_TEXT = 0x1
OP_BINARY = 0x2
OP_CLOSE = 0x8
OP_PING = 0x9
OP_PONG = 0xA
MAX_MESSAGE = 2147483647
# The upgrade answer's head; a longer one is refused.
MAX_HEAD = 65536


class WebSocketClosed(Exception):
    """The connection has ended; the text says why."""


def accept_key(key):
    """The Sec-WebSocket-Accept value a server answers a key with."""
    return base64.b64encode(hashlib.sha1((key + ACCEPT_GUID).encode("ascii")).digest()).decode("ascii")


def encode_frame(opcode, payload, masked=True):
    """One frame with FIN set; masked with a fresh key when `masked` (what a client sends)."""
    length = len(payload)
    head = bytearray([0x80 | opcode])
    mask_bit = 0x80 if masked else 0
    if length >= 65536:
        head.append(mask_bit | 127)
        head += struct.pack("!Q", length)
    elif length >= 126:
        head.append(mask_bit | 126)
        head += struct.pack("!H", length)
    else:
        head.append(mask_bit | length)
    if not masked:
        return bytes(head) + payload
    mask = os.urandom(4)
    # XOR with the mask repeated over the payload, as one big number: far quicker than byte by byte.
    repeated = (mask * (length // 4 + 1))[:length]
    masked_payload = (int.from_bytes(payload, "big") ^ int.from_bytes(repeated, "big")).to_bytes(length, "big")
    return bytes(head) + mask + masked_payload


class WebSocketClient:
    """A client connection: `connect`, then `receive` (a text, None once closed) on one thread and `send` on
    any."""

    def __init__(self, url):
        self.url = urllib.parse.urlsplit(url)
        self.socket = None
        self.buffer = b""
        self.send_lock = threading.Lock()
        self.closed = False

    def connect(self, timeout=10):
        host = self.url.hostname or "127.0.0.1"
        port = self.url.port or 80
        target = (self.url.path or "/") + ("?" + self.url.query if self.url.query else "")
        key = base64.b64encode(os.urandom(16)).decode("ascii")
        connection = socket.create_connection((host, port), timeout=timeout)
        try:
            connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            connection.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                                % (target, host, port, key)).encode("latin-1"))
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = connection.recv(4096)
                if not chunk or len(head) > MAX_HEAD:
                    raise WebSocketClosed("WebSocket upgrade refused: no answer")
                head += chunk
            head, self.buffer = head.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            status = lines[0].split(" ")
            fields = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                fields[name.strip().lower()] = value.strip()
            if len(status) < 2 or status[1] != "101" or fields.get("sec-websocket-accept") != accept_key(key):
                raise WebSocketClosed("WebSocket upgrade refused: " + lines[0])
        except BaseException:
            connection.close()
            raise
        connection.settimeout(None)
        self.socket = connection

    def _read(self, count):
        while len(self.buffer) < count:
            chunk = self.socket.recv(max(65536, count - len(self.buffer)))
            if not chunk:
                raise WebSocketClosed("connection closed")
            self.buffer += chunk
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def _frame(self):
        first, second = self._read(2)
        length = second & 0x7F
        if length == 126:
            (length,) = struct.unpack("!H", self._read(2))
        elif length == 127:
            (length,) = struct.unpack("!Q", self._read(8))
            if length > MAX_MESSAGE:
                raise WebSocketClosed("WebSocket frame too large")
        mask = self._read(4) if second & 0x80 else None
        payload = self._read(length)
        if mask is not None:
            repeated = (mask * (length // 4 + 1))[:length]
            payload = (int.from_bytes(payload, "big") ^ int.from_bytes(repeated, "big")).to_bytes(length, "big")
        return bool(first & 0x80), first & 0x0F, payload

    def receive(self):
        """The next text message; None once the connection has ended."""
        fragments = []
        opcode = OP_TEXT
        try:
            while True:
                fin, frame_opcode, payload = self._frame()
                if frame_opcode == OP_PING:
                    self._send_frame(OP_PONG, payload)
                    continue
                if frame_opcode == OP_PONG:
                    continue
                if frame_opcode == OP_CLOSE:
                    try:
                        self._send_frame(OP_CLOSE, payload[:2])
                    except OSError:
                        pass
                    self.close()
                    return None
                if frame_opcode != OP_CONTINUATION:
                    opcode = frame_opcode
                fragments.append(payload)
                if fin:
                    data = b"".join(fragments)
                    if opcode in (OP_TEXT, OP_BINARY):
                        return data.decode("utf-8", errors="replace")
                    fragments = []
        except (OSError, WebSocketClosed):
            self.close()
            return None

    def _send_frame(self, opcode, payload):
        frame = encode_frame(opcode, payload)
        with self.send_lock:
            if self.closed:
                raise WebSocketClosed("closed")
            self.socket.sendall(frame)

    def send(self, text):
        """False when the connection has ended."""
        try:
            self._send_frame(OP_TEXT, text.encode("utf-8"))
            return True
        except (OSError, WebSocketClosed):
            return False

    def close(self):
        with self.send_lock:
            if self.closed:
                return
            self.closed = True
        if self.socket is not None:
            try:
                self.socket.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.socket.close()
