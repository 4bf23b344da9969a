#!/usr/bin/python3
"""Files as the real program sends them on a plain connection, over raw sockets on 127.0.0.1 (the harness of
server_e2e.py): a file in pieces and a byte range go out from the file itself behind their heads, and a cached
file from the cache entry, head and body in one write. What each case checks is in its function.

    large_files_e2e.py --program PATH --project DIR CASE
"""

import gzip
import os
import random
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import server_e2e as e2e  # noqa: E402
from server_e2e import require  # noqa: E402

CHUNK_SIZE = 65536


def write(project, relative, data):
    path = os.path.join(project, relative)
    with open(path, "wb") as file:
        file.write(data)
    return path


class Connection:
    """One kept-alive connection that sends requests and reads the answers in order."""

    def __init__(self, port):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=e2e.PATIENCE_SECONDS)
        self.pending = b""

    def send(self, *requests):
        self.socket.sendall(b"".join(requests))

    def read_more(self):
        data = self.socket.recv(1 << 20)
        require(data, "the server closed the connection in the middle of an answer")
        self.pending += data

    def answer(self, head_only=False):
        """The status, the headers (lower-case names) and the body of the next answer."""
        while b"\r\n\r\n" not in self.pending:
            self.read_more()
        head, _, self.pending = self.pending.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = 0 if head_only else int(headers.get("content-length", "0"))
        while len(self.pending) < length:
            self.read_more()
        body, self.pending = self.pending[:length], self.pending[length:]
        return int(lines[0].split()[1]), headers, body

    def close(self):
        self.socket.close()


def get(path, extra=""):
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n" % (path, extra)).encode()


def case_pieces(server):
    """A file of several pieces and byte ranges across their bounds, pipelined on one connection with a small
    file and a HEAD between them, each answer whole and in order; a HEAD announces the length and sends no
    byte; a client that leaves in the middle of a large file does not take the server down."""
    project = os.path.join(server.work, "project")
    large = random.Random(7).randbytes(CHUNK_SIZE * 5 + 321)
    write(project, "large.bin", large)
    small = b"small file"
    write(project, "small.txt", small)
    e2e.set_config(server, "CHUNKSIZE=%d" % CHUNK_SIZE, "VIDEOSEGMENTSIZE=0")
    server.start()

    connection = Connection(server.port)
    # Pipelined: every answer follows the one before it whole, whatever part of it came from the file.
    connection.send(get("/large.bin"), get("/small.txt"),
                    get("/large.bin", "Range: bytes=%d-%d\r\n" % (CHUNK_SIZE - 10, 3 * CHUNK_SIZE + 9)),
                    ("HEAD /large.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").encode(),
                    get("/large.bin", "Range: bytes=-100\r\n"), get("/small.txt"))
    expected = [
        ("whole", 200, large),
        ("small", 200, small),
        ("range", 206, large[CHUNK_SIZE - 10:3 * CHUNK_SIZE + 10]),
        ("head", 200, b""),
        ("suffix", 206, large[-100:]),
        ("small again", 200, small),
    ]
    for name, status, body in expected:
        got_status, headers, got_body = connection.answer(head_only=name == "head")
        require(got_status == status, "%s was answered %d" % (name, got_status))
        if name == "head":
            require(headers.get("content-length") == str(len(large)), "the HEAD announced %r" % headers)
        else:
            require(got_body == body, "%s came with %d bytes of %d, or other bytes" % (name, len(got_body), len(body)))
    # Nothing behind the last answer: a HEAD that had sent file bytes would show them here.
    connection.socket.settimeout(0.5)
    try:
        stray = connection.socket.recv(1024)
    except socket.timeout:
        stray = b""
    require(stray == b"", "bytes followed the last answer: %r" % stray[:80])
    connection.close()

    # Clients that leave with the file half sent: the server goes on serving.
    for _ in range(5):
        leaving = Connection(server.port)
        leaving.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        leaving.send(get("/large.bin"))
        while len(leaving.pending) < 1000:
            leaving.read_more()
        leaving.socket.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        leaving.close()
    require(server.process.poll() is None, "the server ended with %s" % server.process.returncode)
    again = Connection(server.port)
    again.send(get("/large.bin"))
    status, _, body = again.answer()
    require(server.process.poll() is None, "the server ended with %s" % server.process.returncode)
    require((status, body) == (200, large), "after the clients left the file was answered %d" % status)
    again.close()
    e2e.stop_cleanly(server)


def case_cached(server):
    """A cached file answers the same bytes from the cache entry as from the file, plain and gzip, on one
    connection, each answer whole behind its head."""
    project = os.path.join(server.work, "project")
    # Bytes that compress, so that the gzip body differs from the plain one.
    text = b"".join(b"line %d of the cached file\n" % i for i in range(3000))
    write(project, "cached.txt", text)
    server.start()

    connection = Connection(server.port)
    for _ in range(3):
        connection.send(get("/cached.txt"))
        status, headers, body = connection.answer()
        require((status, body) == (200, text), "the cached file was answered %d with %d bytes" % (status, len(body)))
        require(headers.get("content-length") == str(len(text)), "its length %r" % headers.get("content-length"))
    connection.send(get("/cached.txt", "Accept-Encoding: gzip\r\n"), get("/cached.txt", "Accept-Encoding: gzip\r\n"))
    for _ in range(2):
        status, headers, body = connection.answer()
        require(status == 200, "the compressed answer was %d" % status)
        unpacked = gzip.decompress(body) if headers.get("content-encoding") == "gzip" else body
        require(unpacked == text, "the compressed answer unpacked to %d bytes" % len(unpacked))
    connection.close()

    e2e.stop_cleanly(server)


def main():
    e2e.CASES["pieces"] = case_pieces
    e2e.CASES["cached"] = case_cached
    return e2e.main()


if __name__ == "__main__":
    sys.exit(main())
