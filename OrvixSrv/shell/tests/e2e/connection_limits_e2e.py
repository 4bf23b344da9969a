#!/usr/bin/python3
"""Clients that hold connections without finishing their requests, against the real program on 127.0.0.1 (the
harness of server_e2e.py), over raw sockets bound to addresses of 127/8 of their own: heads and bodies that
trickle in end on their deadlines, a table of sessions full of such connections still serves a client with a
whole request, and a client's close frame ends the TCP connection at once. What each case checks is in its
function.

    connection_limits_e2e.py --program PATH --project DIR CASE
"""

import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import server_e2e as e2e  # noqa: E402
from server_e2e import require  # noqa: E402

HEAD = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: trickle\r\nAccept: */*\r\n\r\n"
# A head that takes longer to trickle in than a case runs.
LONG_HEAD = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + b"a" * 600 + b"\r\n\r\n"
# The socket time-out of the deadline cases, and how often a trickling client sends its next byte: far within
# the time-out, so that only a deadline counted from the first byte (not the pause since the last) ends it.
DEADLINE_SECONDS = 5
TRICKLE_SECONDS = 2
# What a slow machine adds to a deadline before the answer reaches the client; the fault it catches kept such
# connections open for as long as they trickled (40 s and more), far beyond it.
DEADLINE_SLACK_SECONDS = 10
UPGRADE = ("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n").encode()


def bound_socket(server, index, timeout=e2e.PATIENCE_SECONDS):
    """A connection to the server from the loopback address of client `index`."""
    connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    connection.settimeout(timeout)
    connection.bind((e2e.client_address(index), 0))
    connection.connect(("127.0.0.1", server.port))
    return connection


def answer_status(data):
    """The status of the first answer in `data`, None when no status line came."""
    line = data.split(b"\r\n", 1)[0]
    parts = line.split(b" ")
    return int(parts[1]) if len(parts) >= 2 and line.startswith(b"HTTP/1.") and parts[1].isdigit() else None


class Trickle:
    """One connection that sends `payload` a byte every `pause` seconds (`lead` bytes at once first), until the
    server answers or closes; what came back, and when, relative to its first byte."""

    def __init__(self, server, index, payload, pause, lead=1, delay=0.0):
        self.server, self.index, self.payload, self.pause, self.lead, self.delay = (
            server, index, payload, pause, lead, delay)
        self.received = b""
        self.ended_after = None
        self.error = None
        self.first_byte = None
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        try:
            with bound_socket(self.server, self.index) as connection:
                # A pause before the first byte: the deadline begins with the head, not with the connection.
                time.sleep(self.delay)
                connection.sendall(self.payload[:self.lead])
                self.first_byte = time.monotonic()
                sent = self.lead
                # Bounded by the payload; a head that still goes on after it is the fault.
                while True:
                    connection.settimeout(self.pause)
                    try:
                        data = connection.recv(4096)
                        self.received += data
                        if not data or self.received.endswith(b"\r\n\r\n") or b"\r\n\r\n" in self.received:
                            self.drain(connection)
                            break
                    except socket.timeout:
                        pass
                    except ConnectionResetError:
                        break
                    if sent >= len(self.payload):
                        self.error = "every byte was sent and the server neither answered nor closed"
                        return
                    try:
                        connection.sendall(self.payload[sent:sent + 1])
                    except (BrokenPipeError, ConnectionResetError):
                        break
                    sent += 1
                self.ended_after = time.monotonic() - self.first_byte
        except OSError as error:
            self.error = "%s: %s" % (type(error).__name__, error)

    def drain(self, connection):
        """Reads on until the server closes, within the patience."""
        connection.settimeout(e2e.PATIENCE_SECONDS)
        try:
            while True:
                data = connection.recv(4096)
                if not data:
                    return
                self.received += data
        except (socket.timeout, ConnectionResetError):
            return


def check_deadline(trickles, what, earliest, latest):
    for trickle in trickles:
        trickle.thread.join(latest + e2e.PATIENCE_SECONDS)
        require(not trickle.thread.is_alive(), "%s: a client still trickles" % what)
        require(trickle.error is None, "%s: %s" % (what, trickle.error))
        status = answer_status(trickle.received)
        require(status == 408, "%s was answered %r" % (what, trickle.received[:200]))
        require(earliest <= trickle.ended_after <= latest, "%s ended %.1f s after its first byte, not within "
                "[%.1f, %.1f] s" % (what, trickle.ended_after, earliest, latest))
    print("%s: 408 and closed after %s s" % (what, ", ".join("%.1f" % t.ended_after for t in trickles)))


def case_trickling_heads(server):
    """With SOCKET_TIMEOUT PT5S, heads that gain a byte every 2 s (from three addresses, the first byte 3 s
    after the connection) are answered 408 and closed 5 s after their first byte."""
    e2e.set_config(server, 'SOCKET_TIMEOUT="PT%dS"' % DEADLINE_SECONDS)
    server.start()
    trickles = [Trickle(server, index, HEAD, TRICKLE_SECONDS, delay=3) for index in range(3)]
    for trickle in trickles:
        trickle.thread.start()
    check_deadline(trickles, "a trickling head", DEADLINE_SECONDS - 0.5, DEADLINE_SECONDS + DEADLINE_SLACK_SECONDS)
    code = server.stop()
    require(code == 0, "the server exited with %d after SIGTERM" % code)


BODY_LENGTH = 1 << 20
# A rate well above the server's minimum of 512 bytes a second, and the bytes sent at it: more time than the
# socket time-out, so that only a rate (not one time-out for the whole body) lets it through.
STEADY_BYTES_PER_SECOND = 8192
STEADY_SECONDS = 8


def post_head(length):
    return ("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % length).encode()


def steady_body(server, index, result):
    """A body of STEADY_SECONDS at STEADY_BYTES_PER_SECOND, in pieces four times a second; the status it got."""
    try:
        length = STEADY_BYTES_PER_SECOND * STEADY_SECONDS
        with bound_socket(server, index) as connection:
            connection.sendall(post_head(length))
            piece = STEADY_BYTES_PER_SECOND // 4
            for _ in range(length // piece):
                connection.sendall(b"x" * piece)
                time.sleep(0.25)
            data = b""
            while b"\r\n" not in data:
                chunk = connection.recv(4096)
                if not chunk:
                    break
                data += chunk
            result.append(answer_status(data))
    except OSError as error:
        result.append("%s: %s" % (type(error).__name__, error))


def case_slow_bodies(server):
    """With SOCKET_TIMEOUT PT5S, a body that trickles a byte a second is answered 408 and closed about 5 s after
    its head (its bytes earn it next to nothing at the minimum rate), while a body sent at 8 KB/s for 8 s, longer
    than the time-out, is read whole and answered."""
    e2e.set_config(server, 'SOCKET_TIMEOUT="PT%dS"' % DEADLINE_SECONDS)
    server.start()
    head = post_head(BODY_LENGTH)
    trickles = [Trickle(server, index, head + b"x" * 60, 1, lead=len(head)) for index in range(2)]
    steady = []
    steady_thread = threading.Thread(target=steady_body, args=(server, 5, steady), daemon=True)
    steady_thread.start()
    for trickle in trickles:
        trickle.thread.start()
    check_deadline(trickles, "a trickling body", DEADLINE_SECONDS - 0.5, DEADLINE_SECONDS + DEADLINE_SLACK_SECONDS)
    steady_thread.join(STEADY_SECONDS + e2e.PATIENCE_SECONDS)
    require(not steady_thread.is_alive(), "the steady body got no answer")
    require(len(steady) == 1 and isinstance(steady[0], int) and steady[0] != 408,
            "a body at %d bytes a second was answered %r" % (STEADY_BYTES_PER_SECOND, steady))
    print("a body at %d bytes a second for %d s: answered %d" % (STEADY_BYTES_PER_SECOND, STEADY_SECONDS, steady[0]))
    code = server.stop()
    require(code == 0, "the server exited with %d after SIGTERM" % code)


TABLE_SIZE = 40
TABLE_ADDRESSES = 4
CONTROL_GETS = 15
# Long enough that no trickling head meets its deadline while the case runs: the table stays full of them.
TABLE_TIMEOUT_SECONDS = 600


class TableFiller:
    """Keeps `count` trickling heads open from TABLE_ADDRESSES addresses (10 each, within the server's 100 per
    client), each sending a byte a second; one the server ends is opened again, so the table stays full. Counts
    how each ended."""

    def __init__(self, server, count):
        self.server = server
        self.count = count
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.endings = {}
        self.connected = 0
        self.threads = [threading.Thread(target=self.hold, args=(slot,), daemon=True) for slot in range(count)]

    def note(self, ending):
        with self.lock:
            self.endings[ending] = self.endings.get(ending, 0) + 1

    def hold(self, slot):
        index = 1 + slot % TABLE_ADDRESSES
        # Bounded by the case: each round ends with the server's end of the connection or the stop.
        while not self.stop.is_set():
            try:
                with bound_socket(self.server, index) as connection:
                    connection.sendall(LONG_HEAD[:1])
                    with self.lock:
                        self.connected += 1
                    received = b""
                    sent = 1
                    while not self.stop.is_set() and sent < len(LONG_HEAD) - 1:
                        connection.settimeout(1)
                        try:
                            data = connection.recv(4096)
                        except socket.timeout:
                            connection.sendall(LONG_HEAD[sent:sent + 1])
                            sent += 1
                            continue
                        received += data
                        if not data:
                            break
                    with self.lock:
                        self.connected -= 1
                    if self.stop.is_set():
                        return
                    status = answer_status(received)
                    self.note(status if status is not None else "closed")
            except (BrokenPipeError, ConnectionResetError):
                self.note("reset")
            except OSError as error:
                self.note(type(error).__name__)
                time.sleep(0.2)

    def __enter__(self):
        for thread in self.threads:
            thread.start()
        return self

    def __exit__(self, *_):
        self.stop.set()
        for thread in self.threads:
            thread.join(e2e.PATIENCE_SECONDS)


def curl_get(server):
    curl = shutil.which("curl")
    require(curl is not None, "curl is not installed")
    done = subprocess.run([curl, "-s", "-o", "/dev/null", "--max-time", str(e2e.PATIENCE_SECONDS), "-w",
                           "%{http_code}", server.url()], capture_output=True, text=True)
    return done.stdout.strip() or "curl exit %d" % done.returncode


def case_full_session_table(server):
    """With MAXSESSIONS 40 held by 40 trickling heads from 4 addresses, another client's 15 GETs (curl, each on
    a connection of its own) are all answered 200: a GET that meets the full table takes the place of the head
    that has waited longest, which is answered 408 and closed (and opens anew)."""
    e2e.set_config(server, "MAXSESSIONS=%d" % TABLE_SIZE, 'SOCKET_TIMEOUT="PT%dS"' % TABLE_TIMEOUT_SECONDS)
    server.start()
    before = len(e2e.socket_inodes(server.process.pid))
    with TableFiller(server, TABLE_SIZE) as filler:
        # The first GET meets a table whose every place the server has given to a trickling head.
        e2e.wait_until(lambda: filler.connected >= TABLE_SIZE and
                       len(e2e.socket_inodes(server.process.pid)) >= before + TABLE_SIZE,
                       "the server did not accept all %d trickling heads" % TABLE_SIZE, e2e.PATIENCE_SECONDS)
        statuses = [curl_get(server) for _ in range(CONTROL_GETS)]
        with filler.lock:
            endings = dict(filler.endings)
    require(statuses == ["200"] * CONTROL_GETS, "the GETs beside the full table were answered %r" % statuses)
    # Later GETs may find the place an earlier one gave back still free; the first took a head's.
    require(endings.get(408, 0) >= 1, "no head gave its place to a GET: they ended %r" % endings)
    print("%d GETs answered 200; the trickling heads ended: %r" % (CONTROL_GETS, endings))
    code = server.stop()
    require(code == 0, "the server exited with %d after SIGTERM" % code)


CLOSE_ROUNDS = 5
SERVER_CLOSE_WAIT = 0.5
# A close frame of the client (code 1000), masked with the zero key, and a binary frame, which the server
# refuses by beginning a close of its own.
CLIENT_CLOSE = b"\x88\x82\x00\x00\x00\x00\x03\xe8"
BINARY_FRAME = b"\x82\x81\x00\x00\x00\x00x"


def upgraded(server, index):
    connection = bound_socket(server, index)
    connection.sendall(UPGRADE)
    pending = b""
    while b"\r\n\r\n" not in pending:
        data = connection.recv(4096)
        require(data, "the server closed before answering the upgrade")
        pending += data
    head, pending = pending.split(b"\r\n\r\n", 1)
    require(head.startswith(b"HTTP/1.1 101"), "the upgrade was answered %r" % head[:200])
    return connection, pending


def close_frame_then_fin(connection, pending):
    """The close code the server sent and the seconds from the call until its FIN: every byte up to the end."""
    started = time.monotonic()
    data = pending
    while True:
        chunk = connection.recv(4096)
        if not chunk:
            break
        data += chunk
    seconds = time.monotonic() - started
    require(len(data) >= 4 and data[0] == 0x88, "no close frame came before the end: %r" % data[:100])
    return int.from_bytes(data[2:4], "big"), seconds


def case_close_at_once(server):
    """After a client's close frame the server answers with its own (4200) and ends the TCP connection at once,
    where it waited 500 ms before; a close the server begins still waits that long for the client's reply when
    none comes (a binary frame refused with 4400), and ends at once when one does (the close as it stops).

    The check of a time bounded from above must hold on a loaded machine: the fastest of five rounds must end
    within 150 ms and their median within 300 ms, both of which a wait of 500 ms on every close fails however
    fast the machine, while a machine slow enough to delay one round does not fail the case."""
    server.start()
    answered = []
    for round_index in range(CLOSE_ROUNDS):
        connection, pending = upgraded(server, round_index)
        with connection:
            connection.sendall(CLIENT_CLOSE)
            code, seconds = close_frame_then_fin(connection, pending)
        require(code == 4200, "a client's close was answered with the code %d" % code)
        answered.append(seconds)
    fastest, median = min(answered), statistics.median(answered)
    print("FIN after a client's close: %s ms" % ", ".join("%.0f" % (s * 1000) for s in answered))
    require(fastest < 0.15 and median < 0.3, "the FIN came %.0f ms (fastest) and %.0f ms (median) after the close "
            "frame" % (fastest * 1000, median * 1000))

    # The server's own close: without a reply the FIN comes no sooner than its wait (a bound from below, which
    # no load can break); with one, at once.
    connection, pending = upgraded(server, CLOSE_ROUNDS)
    with connection:
        connection.sendall(BINARY_FRAME)
        code, waited = close_frame_then_fin(connection, pending)
    require(code == 4400, "a binary frame was answered with the close code %d" % code)
    require(waited >= SERVER_CLOSE_WAIT - 0.05, "the server's own close ended after %.0f ms without the reply"
            % (waited * 1000))
    # The server's close as it stops: each client replies at once, and the reply ends its connection at once.
    held = [upgraded(server, CLOSE_ROUNDS + 1 + index) for index in range(CLOSE_ROUNDS)]
    server.process.send_signal(signal.SIGTERM)
    replied = []
    for connection, pending in held:
        with connection:
            data = pending
            while len(data) < 4:
                chunk = connection.recv(4096)
                require(chunk, "the server closed before its close frame")
                data += chunk
            require(data[0] == 0x88 and int.from_bytes(data[2:4], "big") == 4200,
                    "the stopping server sent %r" % data[:100])
            started = time.monotonic()
            connection.sendall(CLIENT_CLOSE)
            while connection.recv(4096):
                pass
            replied.append(time.monotonic() - started)
    print("the server's own close: FIN %.0f ms after it without a reply; %s ms after the client's reply"
          % (waited * 1000, ", ".join("%.0f" % (s * 1000) for s in replied)))
    require(min(replied) < 0.15 and statistics.median(replied) < 0.3,
            "the reply to the server's close was followed by the FIN after %s s" % replied)
    code = server.process.wait(e2e.STOP_SECONDS)
    server.out.close()
    server.err.close()
    require(code == 0, "the server exited with %d after SIGTERM" % code)


def main():
    e2e.CASES["close_at_once"] = case_close_at_once
    e2e.CASES["full_session_table"] = case_full_session_table
    e2e.CASES["slow_bodies"] = case_slow_bodies
    e2e.CASES["trickling_heads"] = case_trickling_heads
    return e2e.main()


if __name__ == "__main__":
    sys.exit(main())
