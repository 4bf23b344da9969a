#!/usr/bin/python3
"""The extension-process endpoint through the program extproc_endpoint_server and real clients on 127.0.0.1:
python3-websockets, curl and raw sockets. The program's lines show what the endpoint told its connection.

    endpoint_test.py PROGRAM
"""

import asyncio
import queue
import re
import socket
import subprocess
import sys
import threading
import time

# The ceiling of every wait for a line of the program or an answer of it.
PATIENCE = 30
CURL = "/usr/bin/curl"
HANDSHAKE_SECONDS = 10
TOKEN_REFUSED = "Connection rejected due to invalid authentication token"
ORIGIN_REFUSED = "Connection rejected due to existing Origin header"


class Failure(Exception):
    pass


def require(condition, text):
    if not condition:
        raise Failure(text)


class Endpoint:
    """The program, its first line parsed, and its later lines one at a time."""

    def __init__(self, program, *options):
        self.process = subprocess.Popen([program] + list(options), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self.read, daemon=True).start()
        first = self.line()
        match = re.fullmatch(r"listening ws://127\.0\.0\.1:(\d+) token (\S+)", first)
        require(match is not None, "the first line is %r" % first)
        self.port = int(match.group(1))
        self.token = match.group(2)

    def read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def line(self, seconds=PATIENCE):
        try:
            line = self.lines.get(timeout=seconds)
        except queue.Empty:
            raise Failure("no line within %d s" % seconds)
        require(line is not None, "the program ended")
        return line

    def expect(self, *wanted, seconds=PATIENCE):
        for text in wanted:
            line = self.line(seconds)
            require(line == text, "the program said %r, not %r" % (line, text))

    def url(self, token=None):
        return "ws://127.0.0.1:%d/?token=%s" % (self.port, self.token if token is None else token)

    def end(self):
        self.process.stdin.close()
        self.process.wait(timeout=PATIENCE)


def curl(url, *headers):
    """Status line, headers and body of a plain GET."""
    arguments = [CURL, "-sS", "--max-time", str(PATIENCE), "-D", "-"]
    for header in headers:
        arguments += ["-H", header]
    done = subprocess.run(arguments + [url], capture_output=True, timeout=PATIENCE + 10)
    require(done.returncode == 0, "curl failed: %s" % done.stderr.decode(errors="replace"))
    head, _, body = done.stdout.decode("latin-1").partition("\r\n\r\n")
    lines = head.split("\r\n")
    return lines[0], dict(line.split(": ", 1) for line in lines[1:]), body


async def admitted_client(endpoint):
    """The right token without Origin: one connect, an echo, and a second client shut out without a line."""
    import websockets

    async with websockets.connect(endpoint.url(), open_timeout=PATIENCE) as client:
        endpoint.expect("connect")
        await client.send("hello")
        echoed = await asyncio.wait_for(client.recv(), PATIENCE)
        require(echoed == "hello", "the echo was %r" % echoed)
        endpoint.expect("message hello")

        # A second client while the first is connected: closed at once, without an answer.
        with socket.create_connection(("127.0.0.1", endpoint.port), timeout=PATIENCE) as second:
            second.sendall(("GET /?token=%s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\n\r\n" % endpoint.token).encode())
            try:
                answer = second.recv(4096)
            except ConnectionResetError:
                answer = b""
            require(answer == b"", "the second client got %r" % answer)
        # No line came for it: the next one is the first client's next message.
        await client.send("after")
        require(await asyncio.wait_for(client.recv(), PATIENCE) == "after", "no echo after the second client")
        endpoint.expect("message after")
    line = endpoint.line()
    require(line.startswith("disconnect "), "after the close the program said %r" % line)


def check_refusals(endpoint):
    status, headers, body = curl(endpoint.url("wrong").replace("ws://", "http://"))
    require(status == "HTTP/1.1 403 Forbidden" and body == "Invalid token", "a wrong token got %r %r" % (status, body))
    require(headers.get("Server") == "OrvixSrv" and headers.get("Content-Type") == "text/plain",
            "the refusal's headers are %r" % headers)
    endpoint.expect("error WebSocket error [ accept ]: " + TOKEN_REFUSED, "disconnect " + TOKEN_REFUSED)

    # Any Origin, with the right token; also before a wrong one.
    for token in (None, "wrong"):
        status, _, body = curl(endpoint.url(token).replace("ws://", "http://"), "Origin: null")
        require(status == "HTTP/1.1 400 Bad Request" and body == "Invalid Origin",
                "an Origin got %r %r" % (status, body))
        endpoint.expect("error WebSocket error [ accept ]: " + ORIGIN_REFUSED, "disconnect " + ORIGIN_REFUSED)

    # The token is compared as it is: other letter case, encoded, or one character more are all wrong.
    for target in ("/?TOKEN=%s" % endpoint.token, "/?token=%s0" % endpoint.token, "/?token=%s" % endpoint.token[:-1],
                   "/?token=%%%02x%s" % (ord(endpoint.token[0]), endpoint.token[1:]), "/"):
        status, _, _ = curl("http://127.0.0.1:%d%s" % (endpoint.port, target))
        require(status == "HTTP/1.1 403 Forbidden", "%s got %r" % (target, status))
        endpoint.expect("error WebSocket error [ accept ]: " + TOKEN_REFUSED, "disconnect " + TOKEN_REFUSED)


def check_silent_client(endpoint):
    """A client that connects and sends nothing is let go after the handshake time."""
    with socket.create_connection(("127.0.0.1", endpoint.port), timeout=PATIENCE) as silent:
        opened = time.monotonic()
        endpoint.expect("error WebSocket error [ accept ]: Handshake timeout", "disconnect Handshake timeout")
        waited = time.monotonic() - opened
        require(waited >= HANDSHAKE_SECONDS - 1, "the silent client was let go after %.1f s" % waited)
        require(silent.recv(16) == b"", "the silent client's socket stayed open")


async def flood(endpoint, count):
    import websockets

    async with websockets.connect(endpoint.url(), open_timeout=PATIENCE) as client:
        endpoint.expect("connect")
        try:
            for index in range(count):
                await client.send("m%d" % index)
        except websockets.ConnectionClosed:
            pass
        # The endpoint drops the client: its socket ends.
        try:
            while True:
                await asyncio.wait_for(client.recv(), PATIENCE)
        except websockets.ConnectionClosed:
            pass


def check_rate_limit(program):
    endpoint = Endpoint(program, "--max-messages", "50")
    try:
        asyncio.run(flood(endpoint, 200))
        seen = []
        while True:
            line = endpoint.line()
            if line.startswith("message "):
                seen.append(line)
                continue
            require(line == "error WebSocket error [ rate_limit ]: Message rate limit exceeded",
                    "after %d messages the program said %r" % (len(seen), line))
            break
        endpoint.expect("disconnect Rate limit exceeded")
        require(len(seen) == 50, "%d messages were delivered within the window of 50" % len(seen))
    finally:
        endpoint.end()


def main():
    program = sys.argv[1]
    first = Endpoint(program)
    try:
        require(re.fullmatch(r"[0-9a-f]{128}", first.token) is not None, "the token is %r" % first.token)
        second = Endpoint(program)
        second.end()
        require(second.token != first.token, "two endpoints share a token")
        asyncio.run(admitted_client(first))
        check_refusals(first)
        check_silent_client(first)
        # Admitted again after all that.
        asyncio.run(admitted_client(first))
    finally:
        first.end()
    check_rate_limit(program)
    print("passed")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as failure:
        print("FAILED: %s" % failure)
        sys.exit(1)
