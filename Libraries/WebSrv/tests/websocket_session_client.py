"""WebSocket clients for the connection tests against the test server (whose host answers every decoded request
with itself). Each mode prints one line per case ("ok NAME" or "FAIL NAME: why") and exits 0 when every case held.

Usage:
  websocket_session_client.py messages PORT LIMIT [tls]   the message cases; LIMIT is the server's MAXREQUESTSIZE;
                                                          with tls over wss (the certificate is not checked)
  websocket_session_client.py session PORT ID       a request naming session ID; prints the answer's sessionId
  websocket_session_client.py pongless PORT WAIT    a client that never answers a ping is cut off within WAIT s
  websocket_session_client.py many PORT COUNT HOLD  COUNT connections held HOLD s, a round trip before and after;
                                                    "held" is printed after the hold, and the connections
                                                    finish once a line arrives on stdin
The server listens on 127.0.0.1; every wait is bounded."""

import asyncio
import base64
import json
import os
import socket
import ssl
import struct
import sys
import time

import websockets

# Only a ceiling for what must come: generous, since a thousand connections share a loaded machine.
TIMEOUT = 60
# Set by the tls argument: the test server's self-made certificate is trusted as it is.
TLS = None


def uri(port):
    return "%s://127.0.0.1:%d/OrvixServer" % ("wss" if TLS else "ws", port)


def connect(port, **options):
    if TLS:
        options["ssl"] = TLS
    # The server pings; the client's own pings would only add traffic.
    return websockets.connect(uri(port), compression="deflate", max_size=2 ** 22, open_timeout=TIMEOUT,
                              close_timeout=TIMEOUT, ping_interval=None, **options)


def request_text(request_id, padding=0):
    text = json.dumps({"id": request_id, "commands": [{"symbol": "Server.Version", "command": "Read"}]})
    # White space after the object keeps it one JSON text of exactly the length wanted.
    return text + " " * padding


def sized_request(request_id, size):
    return request_text(request_id, size - len(request_text(request_id)))


def noise(size):
    # Random letters: deflate cannot bring them below three quarters of their size.
    return base64.b64encode(os.urandom(size))[:size].decode("ascii")


async def answer_of(ws):
    return json.loads(await asyncio.wait_for(ws.recv(), TIMEOUT))


def check(condition, why):
    if not condition:
        raise AssertionError(why)


async def closed_with(ws, code, reason):
    try:
        while True:
            await asyncio.wait_for(ws.recv(), TIMEOUT)
    except websockets.ConnectionClosed:
        pass
    check(ws.close_code == code and ws.close_reason == reason,
          "closed with %r %r, not %r %r" % (ws.close_code, ws.close_reason, code, reason))


async def case_request_id(port, limit):
    async with connect(port) as ws:
        check(ws.response_headers.get("Sec-WebSocket-Extensions", "").startswith("permessage-deflate"),
              "permessage-deflate not negotiated")
        await ws.send(request_text(17))
        answer = await answer_of(ws)
        check(answer.get("id") == 17 and "error" not in answer, "answer %r" % answer)


async def case_ping(port, limit):
    async with connect(port) as ws:
        # The pong waiter completes only for a pong that carries this very payload.
        pong = await ws.ping(b"ping payload \x00\xff")
        await asyncio.wait_for(pong, TIMEOUT)


async def case_empty_text(port, limit):
    async with connect(port) as ws:
        await ws.send("")
        error = (await answer_of(ws)).get("error", {})
        check(error.get("code") == 297 and error.get("reason") == "invalid type", "error %r" % error)


async def case_text_of_the_limit(port, limit):
    async with connect(port) as ws:
        text = sized_request(21, limit)
        check(len(text.encode()) == limit, "text of %d bytes" % len(text))
        await ws.send(text)
        answer = await answer_of(ws)
        check(answer.get("id") == 21 and "error" not in answer, "answer %r" % answer)


async def case_oversized_frame_is_skipped(port, limit):
    async with connect(port) as ws:
        await ws.send(noise(2 * limit))
        error = (await answer_of(ws)).get("error", {})
        check(error.get("code") == 266 and error.get("reason") == "WebSocket Error", "error %r" % error)
        await ws.send(request_text(22))
        answer = await answer_of(ws)
        check(answer.get("id") == 22 and "error" not in answer, "after the skip: %r" % answer)


async def case_fragments_past_the_limit(port, limit):
    async with connect(port) as ws:
        await ws.send([noise(limit * 8 // 10), noise(limit * 8 // 10)])
        await closed_with(ws, 4413, "WebSocket message too large")


async def case_compressed_fragments_past_the_limit(port, limit):
    async with connect(port) as ws:
        # Each fragment compresses to a few bytes and inflates to well within the limit; together they pass it.
        await ws.send([sized_request(24, limit * 6 // 10), " " * (limit * 6 // 10)])
        await closed_with(ws, 4413, "WebSocket message too large")


async def case_bad_text_before_the_frame_is_complete(port, limit):
    # Only the start of the last frame is sent: the server refuses by the bytes it has and does not wait for
    # the rest. Once inside a frame, once behind a fragment that ends inside a character.
    starts = [masked_frame(1, b"ok \xff" + b"a" * 500)[:8 + 10],
              masked_frame(1, b"ok \xe2\x82", fin=False) + masked_frame(0, b"\x28" + b"a" * 500)[:8 + 10]]
    for start in starts:
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as plain:
            sock = TLS.wrap_socket(plain) if TLS else plain
            sock.sendall(upgrade_head("1.1"))
            head = read_head(sock)
            check(head.startswith(b"HTTP/1.1 101 "), "upgrade answered %r" % head[:80])
            sock.sendall(start)
            opcode, payload = read_frame(sock)
            while opcode == 9:
                opcode, payload = read_frame(sock)
            check(opcode == 8 and struct.unpack(">H", payload[:2])[0] == 1007, "answered %r %r" % (opcode, payload))


async def case_binary(port, limit):
    async with connect(port) as ws:
        await ws.send(b"\x01\x02\x03")
        await closed_with(ws, 4400, "Invalid opcode")


async def case_client_close(port, limit):
    async with connect(port) as ws:
        await ws.send(request_text(23))
        await answer_of(ws)
        await ws.close(code=4001, reason="bye")
        check(ws.close_code == 4200 and ws.close_reason == "Closed by client",
              "closed with %r %r" % (ws.close_code, ws.close_reason))


def upgrade_head(version):
    return ("GET /OrvixServer HTTP/%s\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" % version).encode()


def read_head(sock):
    head = b""
    while b"\r\n\r\n" not in head:
        piece = sock.recv(4096)
        if not piece:
            break
        head += piece
    return head


async def case_http_1_0_upgrade(port, limit):
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as plain:
        sock = TLS.wrap_socket(plain) if TLS else plain
        sock.sendall(upgrade_head("1.0"))
        head = read_head(sock)
        check(head.startswith(b"HTTP/1.1 426 "), "answer %r" % head[:80])


async def case_refused_upgrade_closes(port, limit):
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as plain:
        sock = TLS.wrap_socket(plain) if TLS else plain
        # No key: the upgrade is refused, and what follows must never be read as frames.
        sock.sendall(upgrade_head("1.1").replace(b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", b""))
        head = read_head(sock)
        check(head.startswith(b"HTTP/1.1 400 "), "answer %r" % head[:80])
        rest = b""
        while True:
            piece = sock.recv(4096)
            if not piece:
                break
            rest += piece
        check(b"HTTP/" not in rest, "more after the refusal: %r" % rest[:80])


async def case_frames_in_one_write(port, limit):
    # Everything in one write, so that the server finds many frames in one read: a message in two fragments
    # with a ping between them, a whole message, an oversized frame that fits the server's read and one that
    # does not, a message behind them and a close.
    request = request_text(51).encode()
    burst = (masked_frame(1, request[:10], fin=False) + masked_frame(9, b"between") +
             masked_frame(0, request[10:]) + masked_frame(1, request_text(52).encode()) +
             masked_frame(1, noise(2 * limit).encode()) + masked_frame(1, noise(40000).encode()) +
             masked_frame(1, request_text(53).encode()) + masked_frame(8, struct.pack(">H", 1000)))
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as plain:
        sock = TLS.wrap_socket(plain) if TLS else plain
        sock.sendall(upgrade_head("1.1"))
        head = read_head(sock)
        check(head.startswith(b"HTTP/1.1 101 ") and head.endswith(b"\r\n\r\n"), "upgrade answered %r" % head[:80])
        sock.sendall(burst)
        frames = []
        while not frames or frames[-1][0] != 8:
            frames.append(read_frame(sock))
    check(frames[0] == (10, b"between"), "first frame %r" % (frames[0],))
    texts = [json.loads(payload) for opcode, payload in frames[1:-1] if opcode == 1]
    check(len(texts) == len(frames) - 2, "frames %r" % frames)
    seen = [text["error"].get("code") if "error" in text else text.get("id") for text in texts]
    check(seen == [51, 52, 266, 266, 53], "answers %r" % seen)
    check(struct.unpack(">H", frames[-1][1][:2])[0] == 4200, "closed with %r" % frames[-1][1])


MESSAGE_CASES = [case_request_id, case_ping, case_empty_text, case_text_of_the_limit, case_oversized_frame_is_skipped,
                 case_fragments_past_the_limit, case_compressed_fragments_past_the_limit,
                 case_bad_text_before_the_frame_is_complete, case_binary, case_client_close, case_http_1_0_upgrade,
                 case_refused_upgrade_closes, case_frames_in_one_write]


async def messages(port, limit):
    failed = 0
    for case in MESSAGE_CASES:
        name = case.__name__[len("case_"):]
        try:
            await case(port, limit)
            print("ok", name)
        except Exception as error:  # noqa: BLE001 - every case is reported, the exit code sums them up
            failed += 1
            print("FAIL %s: %r" % (name, error))
    return failed


async def session(port, session_id):
    async with connect(port) as ws:
        await ws.send(json.dumps({"id": 31, "sessionId": session_id,
                                  "commands": [{"symbol": "Server.Version", "command": "Read"}]}))
        first = await answer_of(ws)
        # The next answer shows the session the connection carries now.
        await ws.send(request_text(32))
        second = await answer_of(ws)
        print("first", first.get("sessionId", ""))
        print("second", second.get("sessionId", ""))
    return 0


def masked_frame(opcode, payload, fin=True):
    key = os.urandom(4)
    head = bytes([(0x80 if fin else 0) | opcode])
    if len(payload) < 126:
        head += bytes([0x80 | len(payload)])
    else:
        head += bytes([0x80 | 126]) + struct.pack(">H", len(payload))
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def read_frame(sock):
    def exactly(count):
        data = b""
        while len(data) < count:
            piece = sock.recv(count - len(data))
            if not piece:
                raise EOFError("closed")
            data += piece
        return data
    first, second = exactly(2)
    length = second & 0x7F
    if length == 126:
        length = struct.unpack(">H", exactly(2))[0]
    elif length == 127:
        length = struct.unpack(">Q", exactly(8))[0]
    return first & 0x0F, exactly(length)


def pongless(port, wait):
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=wait) as sock:
        sock.sendall(upgrade_head("1.1"))
        head = read_head(sock)
        if not head.startswith(b"HTTP/1.1 101 "):
            print("FAIL pongless: upgrade answered %r" % head[:80])
            return 1
        # The first frame starts the ping cycle.
        sock.sendall(masked_frame(1, request_text(41).encode()))
        pings = 0
        try:
            while True:
                opcode, _ = read_frame(sock)
                pings += opcode == 9
        except EOFError:
            pass
        except socket.timeout:
            print("FAIL pongless: still open after %.1f s" % (time.monotonic() - started))
            return 1
    if pings == 0:
        print("FAIL pongless: closed without a ping")
        return 1
    print("ok pongless: closed after %.1f s and %d ping(s)" % (time.monotonic() - started, pings))
    return 0


def closing(ws):
    return "close code %r, reason %r" % (ws.close_code, ws.close_reason)


# At most this many failed connections are named one by one; the rest are counted by how they closed.
SHOWN_FAILURES = 50


async def many(port, count, hold):
    gate = asyncio.Semaphore(128)

    async def open_one(index):
        async with gate:
            ws = await connect(port)
            await ws.send(request_text(index))
            answer = await answer_of(ws)
            check(answer.get("id") == index, "answer %r" % answer)
            return ws

    failures = []
    connections = {}
    opened = await asyncio.gather(*(open_one(i) for i in range(count)), return_exceptions=True)
    for index, outcome in enumerate(opened):
        if isinstance(outcome, BaseException):
            failures.append((index, "did not open: %r" % outcome, None))
        else:
            connections[index] = outcome
    print("opened", len(connections), flush=True)
    # The server pings each connection once per KEEP_ALIVE; the library answers, so they all stay.
    await asyncio.sleep(hold)
    for index, ws in connections.items():
        if not ws.open:
            failures.append((index, "closed during the hold", ws))
    # The test notes the server's ends so far (all of them early ones) and then lets the connections finish.
    print("held", flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)

    async def finish(index, ws):
        async with gate:
            await ws.send(request_text(count + index))
            answer = await answer_of(ws)
            check(answer.get("id") == count + index, "after the hold: %r" % answer)
            await ws.close(code=1000)
            check(ws.close_code == 4200, "closed with %r" % ws.close_code)

    going_on = [(index, ws) for index, ws in connections.items() if ws.open]
    finished = await asyncio.gather(*(finish(index, ws) for index, ws in going_on), return_exceptions=True)
    for (index, ws), outcome in zip(going_on, finished):
        if isinstance(outcome, BaseException):
            failures.append((index, "failed after the hold: %r" % outcome, ws))
    if failures:
        failures.sort(key=lambda failure: failure[0])
        for index, what, ws in failures[:SHOWN_FAILURES]:
            print("FAIL connection %d %s%s" % (index, what, "; " + closing(ws) if ws is not None else ""))
        if len(failures) > SHOWN_FAILURES:
            print("FAIL and %d connections more" % (len(failures) - SHOWN_FAILURES))
        kinds = {}
        for _, what, ws in failures:
            kind = closing(ws) if ws is not None else what
            kinds[kind] = kinds.get(kind, 0) + 1
        for kind, number in sorted(kinds.items(), key=lambda item: -item[1]):
            print("FAIL %d connection(s): %s" % (number, kind))
        print("FAIL many: %d of %d connections failed" % (len(failures), count))
        return 1
    print("ok many: %d connections held %.1f s and closed" % (count, hold))
    return 0


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    try:
        if mode == "messages":
            if sys.argv[4:] == ["tls"]:
                global TLS
                TLS = ssl.create_default_context()
                TLS.check_hostname = False
                TLS.verify_mode = ssl.CERT_NONE
            return 1 if asyncio.run(messages(port, int(sys.argv[3]))) else 0
        if mode == "session":
            return asyncio.run(session(port, sys.argv[3]))
        if mode == "pongless":
            return pongless(port, float(sys.argv[3]))
        if mode == "many":
            return asyncio.run(many(port, int(sys.argv[3]), float(sys.argv[4])))
    except Exception as error:  # noqa: BLE001 - the test reads the exit code and this line
        print("FAIL %s: %r" % (mode, error))
        return 1
    print("unknown mode", mode)
    return 2


if __name__ == "__main__":
    sys.exit(main())
