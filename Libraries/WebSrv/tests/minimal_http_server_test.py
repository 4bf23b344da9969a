#!/usr/bin/python3
"""The minimal HTTP test server driven over raw sockets on 127.0.0.1.

    minimal_http_server_test.py PROGRAM

Each case starts the program with its own options and reads its "listening" line for the port. A connection
dropped without an answer reads as b"" (or a reset, when the server closed with unread bytes of ours).
"""

import json
import socket
import subprocess
import sys
import time

# The ceiling of every wait for something that must come.
PATIENCE = 60
# How long a connection is watched for bytes that must not come: they would follow at once, so a slow
# machine can only make the watch miss them.
QUIET = 1.0


class Failure(Exception):
    pass


def require(condition, text):
    if not condition:
        raise Failure(text)


class Program:
    def __init__(self, program, *options):
        self.process = subprocess.Popen([program] + list(options), stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().strip()
        require(line.startswith("listening http://127.0.0.1:"), "the program said %r" % line)
        self.port = int(line.rsplit(":", 1)[1])

    def connect(self):
        client = socket.create_connection(("127.0.0.1", self.port), timeout=PATIENCE)
        return client

    def stop(self):
        self.process.terminate()
        code = self.process.wait(timeout=PATIENCE)
        require(code == 0, "the program ended with %d" % code)


def read_to_close(client):
    """Everything until the server closes; a reset after nothing counts as a close without an answer."""
    received = b""
    client.settimeout(PATIENCE)
    try:
        while True:
            piece = client.recv(65536)
            if not piece:
                return received
            received += piece
    except ConnectionResetError:
        return received


def still_open(client):
    """True when the server neither answered nor closed within the quiet time."""
    client.settimeout(QUIET)
    try:
        return client.recv(1) is None
    except socket.timeout:
        return True
    except ConnectionResetError:
        return False


def exchange(program, request):
    with program.connect() as client:
        try:
            client.sendall(request)
        except (BrokenPipeError, ConnectionResetError):
            # Closed before the whole request was in: what came back, if anything, is still read.
            pass
        return read_to_close(client)


def answer_body(answer):
    head, _, body = answer.partition(b"\r\n\r\n")
    return head.decode(), body


def case_connection_limit(program_path):
    """At --max-connections 2 two idle clients stay open, a third is closed unanswered, and once one of the
    first two has gone the next client is served."""
    program = Program(program_path, "--max-connections", "2")
    try:
        first = program.connect()
        second = program.connect()
        third = program.connect()
        require(read_to_close(third) == b"", "the third client got an answer")
        third.close()
        require(still_open(first) and still_open(second), "an idle client within the limit was closed")
        first.sendall(b"GET /one HTTP/1.1\r\n\r\n")
        head, body = answer_body(read_to_close(first))
        require(head.startswith("HTTP/1.1 200 OK\r\n") and body == b"ok GET /one", "the first got %r" % head)
        first.close()
        # The listener counts a connection until its object is gone, which follows its close closely.
        deadline = time.monotonic() + PATIENCE
        while True:
            answer = exchange(program, b"GET /next HTTP/1.1\r\n\r\n")
            if answer:
                break
            require(time.monotonic() < deadline, "no client was served after one of two went")
            time.sleep(0.05)
        require(answer_body(answer)[1] == b"ok GET /next", "the next client got %r" % answer)
        second.close()
    finally:
        program.stop()


def case_request_limits(program_path):
    """A head of 70,000 bytes without a blank line and a Content-Length of 1,048,577 are dropped without an
    answer; a body sent in two pieces is answered once it is whole; the answer names the server."""
    program = Program(program_path)
    try:
        long_head = b"GET / HTTP/1.1\r\nX-Long: " + b"a" * 70000
        require(exchange(program, long_head) == b"", "the long head was answered")
        too_large = b"POST /big HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n"
        require(exchange(program, too_large) == b"", "the too large body was answered")
        twice = b"POST /x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nA"
        require(exchange(program, twice) == b"", "two lengths were answered")

        with program.connect() as client:
            client.sendall(b"POST /parts HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc")
            require(still_open(client), "three of five body bytes were answered or dropped")
            client.sendall(b"de")
            head, body = answer_body(read_to_close(client))
        require(body == b"ok POST /parts", "the whole body got %r" % body)
        lines = head.split("\r\n")
        require("Server: Velmar HMI Server" in lines and "Connection: close" in lines, "the head was %r" % head)
        require("Content-Length: %d" % len(body) in lines, "the head was %r" % head)
    finally:
        program.stop()


def case_error_answer(program_path):
    """A handler that gives no answer makes a 500 whose body is a JSON object with the error text, a quote,
    a line feed and a tab in it."""
    program = Program(program_path)
    try:
        head, body = answer_body(exchange(program, b"GET /fail HTTP/1.1\r\nHost: x\r\n\r\n"))
        require(head.startswith("HTTP/1.1 500 Internal Server Error\r\n"), "the head was %r" % head)
        require("Content-Type: application/json; charset=utf-8" in head.split("\r\n"), "the head was %r" % head)
        require(json.loads(body) == {"error": 'say "no"\n\tnow'}, "the body was %r" % body)
    finally:
        program.stop()


def case_lifetime(program_path):
    """A client that sends nothing is closed after --timeout-ms, not before."""
    program = Program(program_path, "--timeout-ms", "500")
    try:
        with program.connect() as client:
            start = time.monotonic()
            require(read_to_close(client) == b"", "the silent client got an answer")
            elapsed = time.monotonic() - start
        require(elapsed >= 0.45, "the silent client was closed after %.3f s" % elapsed)
    finally:
        program.stop()


CASES = [case_connection_limit, case_request_limits, case_error_answer, case_lifetime]


def main():
    program = sys.argv[1]
    failed = 0
    for case in CASES:
        try:
            case(program)
            print("ok", case.__name__)
        except Exception as error:  # every case runs; the first failure does not hide the others
            failed += 1
            print("FAILED", case.__name__, error)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
