"""A WebSocket client for the socket test: connects with permessage-deflate, sends texts of 10 bytes, 100 KB and
one in fragments and expects each back, pings with a payload and closes with 1000. Exits 0 when all of it held.

Usage: websocket_client.py PORT (the server listens on 127.0.0.1)."""

import asyncio
import random
import sys

import websockets

# Only a ceiling for what must come: generous, since the suite may run on a loaded machine.
TIMEOUT = 30


def big_text(size):
    # Letters, umlauts, a euro sign and an emoji: multi-byte characters across every frame boundary.
    alphabet = "abcdefghijklmnopqrstuvwxyz \u00e4\u00f6\u00fc\u20ac\U0001F600{}\":,0123456789"
    rng = random.Random(7)
    chars = []
    length = 0
    while length < size:
        c = rng.choice(alphabet)
        chars.append(c)
        length += len(c.encode("utf-8"))
    return "".join(chars)


async def run(port):
    uri = "ws://127.0.0.1:%d/OrvixServer" % port
    async with websockets.connect(uri, compression="deflate", max_size=2 ** 21, open_timeout=TIMEOUT,
                                  close_timeout=TIMEOUT) as ws:
        extensions = ws.response_headers.get("Sec-WebSocket-Extensions", "")
        if not extensions.startswith("permessage-deflate"):
            raise RuntimeError("permessage-deflate not negotiated: %r" % extensions)
        for text in ["0123456789", big_text(100 * 1024)]:
            await ws.send(text)
            echoed = await asyncio.wait_for(ws.recv(), TIMEOUT)
            if echoed != text:
                raise RuntimeError("echo of %d characters differs" % len(text))
        fragments = ["first fragment \u00e4 ", "second \u20ac ", "third \U0001F600"]
        await ws.send(fragments)
        echoed = await asyncio.wait_for(ws.recv(), TIMEOUT)
        if echoed != "".join(fragments):
            raise RuntimeError("fragmented echo differs: %r" % echoed)
        pong = await ws.ping(b"ping payload")
        await asyncio.wait_for(pong, TIMEOUT)
        await ws.close(code=1000)
        if ws.close_code != 1000:
            raise RuntimeError("close code %r" % ws.close_code)
    print("websocket client: all exchanges held")


def main():
    try:
        asyncio.run(run(int(sys.argv[1])))
    except Exception as error:  # noqa: BLE001 - the test reads the exit code
        print("websocket client failed: %r" % error)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
