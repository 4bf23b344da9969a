#!/usr/bin/python3
"""The HTTP listeners of extensions, through the real server program: requests below
"/Config/ExtensionData/<domain>/" reach the test extension TestHttpExtension (built beside the program, in
test-extensions/) and its answers come back part by part.

    http_listener_e2e.py --program PATH --project DIR CASE

The harness (Server, set_config, ask, wait_until, ...) is server_e2e.py's. Every case runs in a fresh temporary
working directory on 127.0.0.1, with authentication off, and ends with a stop by SIGTERM.
"""

import os
import socket
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import server_e2e as harness  # noqa: E402
from server_e2e import require, wait_until  # noqa: E402

EXTENSION = "TestHttpExtension"
ROUTE = "/Config/ExtensionData/%s/" % EXTENSION
CURL = "/usr/bin/curl"
# The ceiling of the wait for the last call of a cancelled answer, as the extension's users are promised it.
CANCEL_SECONDS = 10
SOCKET_SECONDS = 30
# Three chunks of known sizes, each sent as a chunk of its own, then the last chunk.
CHUNKS = [b"0123456789", b"abcdefghij" * 2, b"xyz"]


def framed(data):
    return b"%x\r\n" % len(data) + data + b"\r\n"


def start_with_extension(server):
    harness.set_config(server,
                       'EXTENSIONS::%s={"NAME":"%s","PATH":"test-extensions","ENABLED":true,"STARTUPTYPE":0}'
                       % (EXTENSION, EXTENSION),
                       "REQUIREAUTH=0")
    server.start()
    wait_until(lambda: curl(server, "echo")[0] == 200,
               "the extension's HTTP listener never answered:\n" + server.output(), harness.PATIENCE_SECONDS)


def curl(server, path, *options):
    """Status, headers (lower-case names) and body of one request of curl, HTTP/1.1."""
    require(os.access(CURL, os.X_OK), "curl is not installed")
    done = subprocess.run([CURL, "-sS", "--http1.1", "-D", "-", "--max-time", str(SOCKET_SECONDS)] + list(options)
                          + ["http://127.0.0.1:%d%s" % (server.port, path if path.startswith("/") else ROUTE + path)],
                          capture_output=True, timeout=SOCKET_SECONDS + 10)
    require(done.returncode == 0, "curl %s failed: %s" % (path, done.stderr.decode(errors="replace")))
    head, _, body = done.stdout.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    return status, headers, body


class ChunkedReader:
    """Reads one chunked answer from a socket: its head, then one chunk at a time."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def fill(self, until):
        while until(self.buffer) is None:
            data = self.sock.recv(65536)
            require(data, "the server closed the connection in the middle of the answer: %r" % self.buffer)
            self.buffer += data
        return until(self.buffer)

    def head(self):
        end = self.fill(lambda b: b.find(b"\r\n\r\n") if b.find(b"\r\n\r\n") >= 0 else None)
        head, self.buffer = self.buffer[:end], self.buffer[end + 4:]
        return head.decode("latin-1")

    def chunk(self):
        line_end = self.fill(lambda b: b.find(b"\r\n") if b.find(b"\r\n") >= 0 else None)
        size = int(self.buffer[:line_end], 16)
        self.fill(lambda b: True if len(b) >= line_end + 2 + size + 2 else None)
        data = self.buffer[line_end + 2:line_end + 2 + size]
        require(self.buffer[line_end + 2 + size:line_end + 4 + size] == b"\r\n", "a chunk without its CR LF")
        self.buffer = self.buffer[line_end + 4 + size:]
        return data


def chunked_upload(server, one_by_one):
    """The "got" lines of a chunked POST of CHUNKS: every chunk is an exchange of its own, the last chunk too."""
    head = ("POST %schunks HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nTransfer-Encoding: chunked\r\n\r\n"
            % (ROUTE, server.port)).encode()
    pieces = [framed(chunk) for chunk in CHUNKS] + [b"0\r\n\r\n"]
    lines = []
    with socket.create_connection(("127.0.0.1", server.port), timeout=SOCKET_SECONDS) as sock:
        reader = ChunkedReader(sock)
        if one_by_one:
            # Each chunk goes only once the answer to the one before it has come: the upload is a stream.
            sock.sendall(head)
            for index, piece in enumerate(pieces):
                sock.sendall(piece)
                if index == 0:
                    answer_head = reader.head()
                lines.append(reader.chunk())
        else:
            sock.sendall(head + b"".join(pieces))
            answer_head = reader.head()
            lines = [reader.chunk() for _ in pieces]
        require(reader.chunk() == b"", "the answer did not end after the last chunk's line")
    require(answer_head.startswith("HTTP/1.1 200 ") and "Transfer-Encoding: chunked" in answer_head,
            "the chunked upload was answered with %r" % answer_head)
    return [line.decode() for line in lines], pieces


def case_http_listener(server):
    """curl: echo with its request line and a POST's body; parts in chunked coding; a late answer; a status line
    that carries a header line of its own refused; an unknown domain 404; a chunked POST answered chunk by chunk
    in order."""
    start_with_extension(server)

    status, headers, body = curl(server, "echo?x=1")
    require(status == 200 and headers.get("content-type") == ["text/plain"],
            "echo answered %d %r" % (status, headers))
    require(body == ("GET %secho?x=1 HTTP/1.1\n" % ROUTE).encode(), "echo answered %r" % body)

    status, _, body = curl(server, "echo", "--data-binary", "a posted body")
    require(status == 200 and body == ("POST %secho HTTP/1.1\na posted body" % ROUTE).encode(),
            "echo of a POST answered %d %r" % (status, body))

    status, headers, body = curl(server, "parts")
    require(status == 200 and headers.get("transfer-encoding") == ["chunked"] and body == b"one\ntwo\nthree\n",
            "parts answered %d %r %r" % (status, headers, body))

    status, _, body = curl(server, "late")
    require(status == 200 and body.startswith(b"GET %slate HTTP/1.1" % ROUTE.encode()),
            "late answered %d %r" % (status, body))

    status, headers, body = curl(server, "badstatus")
    require(status == 502 and body == b"refused 1537 status", "badstatus answered %d %r" % (status, body))
    require("x-injected" not in headers, "the injected header reached the client: %r" % headers)

    status, _, _ = curl(server, "/Config/ExtensionData/NoSuchDomain/echo")
    require(status == 404, "an unknown domain answered %d" % status)

    for one_by_one in (False, True):
        lines, pieces = chunked_upload(server, one_by_one)
        expected = ["got %d\n" % len(piece) for piece in pieces]
        require(lines == expected, "the chunked upload (%s) gave %r, not %r"
                % ("one by one" if one_by_one else "at once", lines, expected))

    harness.stop_cleanly(server)


def last_cancel(server):
    command = harness.ask(server, {"requestType": "ReadWrite",
                                   "commands": [{"symbol": EXTENSION + ".Config::LASTCANCEL"}]})
    return command.get("readValue") is True


def case_http_listener_cancel(server):
    """A client that closes while "slow" streams its 100 parts: the extension hears "canceled" (it writes
    LASTCANCEL) within 10 s, and the server keeps serving."""
    start_with_extension(server)
    require(not last_cancel(server), "LASTCANCEL is true before anything was cancelled")
    with socket.create_connection(("127.0.0.1", server.port), timeout=SOCKET_SECONDS) as sock:
        sock.sendall(("GET %sslow HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (ROUTE, server.port)).encode())
        received = 0
        # A few of the 64 KiB parts, then away, with the rest still coming.
        while received < 3 * 65536:
            data = sock.recv(65536)
            require(data, "the slow answer ended after %d bytes" % received)
            received += len(data)
    wait_until(lambda: last_cancel(server), "LASTCANCEL was not written within %d s:\n%s"
               % (CANCEL_SECONDS, server.output()), CANCEL_SECONDS)
    status, _, _ = curl(server, "echo")
    require(status == 200, "after the cancel echo answered %d" % status)
    harness.stop_cleanly(server)


CASES = {
    "http_listener": case_http_listener,
    "http_listener_cancel": case_http_listener_cancel,
}


def main():
    # The harness's entry runs the case in its fresh working directory; it knows the cases of this file too.
    harness.CASES.update(CASES)
    return harness.main()


if __name__ == "__main__":
    sys.exit(main())
