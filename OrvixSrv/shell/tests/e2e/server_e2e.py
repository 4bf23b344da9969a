#!/usr/bin/python3
"""The real server program from the outside: one-shot configuration commands, a served page read by curl, by a
WebSocket client and by a headless browser, then a stop by SIGTERM; and the memory of a burst of large messages.

    server_e2e.py --program PATH --project DIR config|page|memory

Every case runs in a fresh temporary working directory on 127.0.0.1. A tool the case needs that is missing
fails the case.
"""

import argparse
import asyncio
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

START_SECONDS = 120
STOP_SECONDS = 60
BROWSER_SECONDS = 60
LOCK_FILES = ("OrvixSrv.lock", "OrvixSrv.lock.pid")
PROJECT_NAME = "E2E project"
CHROMIUM = "/usr/bin/chromium"


class Failure(Exception):
    pass


def require(condition, text):
    if not condition:
        raise Failure(text)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Server:
    """The program with its working directory, the sample project inside it and its output files."""

    def __init__(self, program, project, work):
        self.program = program
        self.work = work
        shutil.copytree(project, os.path.join(work, "project"))
        # No extension directory is named: the extensions are found beside the program, as a user starts it.
        self.base = [program, "--storageDir=" + work]
        self.process = None
        self.port = None

    def run_once(self, *arguments):
        done = subprocess.run(self.base + list(arguments), cwd=self.work, capture_output=True, text=True,
                              timeout=START_SECONDS)
        return done.returncode, done.stdout, done.stderr

    def start(self):
        self.port = free_port()
        self.out = open(os.path.join(self.work, "server.out"), "w")
        self.err = open(os.path.join(self.work, "server.err"), "w")
        self.process = subprocess.Popen(self.base + ["--endpoint=http://127.0.0.1:%d" % self.port], cwd=self.work,
                                        stdout=self.out, stderr=self.err)
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline:
            require(self.process.poll() is None, "the server ended with %s before it listened" % self.process.returncode)
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.2)
        raise Failure("the server did not listen on port %d within %d s" % (self.port, START_SECONDS))

    def url(self):
        return "http://127.0.0.1:%d/" % self.port

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(timeout=STOP_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise Failure("the server did not stop within %d s of SIGTERM" % STOP_SECONDS)
        self.out.close()
        self.err.close()
        return code

    def kill(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def output(self):
        texts = []
        for name in ("server.out", "server.err"):
            path = os.path.join(self.work, name)
            if os.path.exists(path):
                with open(path, errors="replace") as file:
                    texts.append("--- %s\n%s" % (name, file.read()[-20000:]))
        return "\n".join(texts)

    def check_lock_released(self):
        for name in LOCK_FILES:
            require(not os.path.exists(os.path.join(self.work, name)), name + " is left behind")


def set_project_name(server, name):
    code, out, err = server.run_once("--setConfig=PROJECTNAME=" + json.dumps(name))
    require(code == 0, "--setConfig exited with %d\n%s%s" % (code, out, err))
    require("Set PROJECTNAME" in out.splitlines(), "--setConfig printed %r" % out)


def case_config(server):
    set_project_name(server, "X")
    server.check_lock_released()
    code, out, err = server.run_once("--config=PROJECTNAME")
    require(code == 0, "--config exited with %d\n%s%s" % (code, out, err))
    require('"X"' in out.splitlines(), "--config printed %r" % out)
    server.check_lock_released()


def fetch_page(server):
    curl = shutil.which("curl")
    require(curl is not None, "curl is not installed")
    done = subprocess.run([curl, "-sS", "-f", "--max-time", "30", server.url()], capture_output=True, text=True)
    require(done.returncode == 0, "curl failed with %d: %s" % (done.returncode, done.stderr))
    require('id="value"' in done.stdout, "the page is not the sample project's:\n" + done.stdout[:2000])


async def read_project_name(server):
    import websockets

    request = {"requestType": "ReadWrite", "commands": [{"symbol": "OrvixSrv.Config::PROJECTNAME"}]}
    async with websockets.connect("ws://127.0.0.1:%d/" % server.port, open_timeout=30) as connection:
        await connection.send(json.dumps(request))
        answer = json.loads(await asyncio.wait_for(connection.recv(), 30))
    commands = answer.get("commands") or []
    require(len(commands) == 1, "the answer holds no command: %r" % answer)
    require(commands[0].get("symbol") == "OrvixSrv.Config::PROJECTNAME", "the answer names another symbol: %r" % answer)
    require("error" not in commands[0], "the read failed: %r" % answer)
    require(commands[0].get("readValue") == PROJECT_NAME, "the answer holds %r" % answer)


async def browser_sees_value(server, profile):
    """Opens the page in headless Chromium and waits, through its DevTools socket, until the element "value"
    shows the project name."""
    import websockets

    require(os.access(CHROMIUM, os.X_OK), CHROMIUM + " is not installed")
    browser = subprocess.Popen([CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                "--no-default-browser-check", "--remote-debugging-address=127.0.0.1",
                                "--remote-debugging-port=0", "--user-data-dir=" + profile, "about:blank"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        port_file = os.path.join(profile, "DevToolsActivePort")
        deadline = time.monotonic() + BROWSER_SECONDS
        while not os.path.exists(port_file) or os.path.getsize(port_file) == 0:
            require(browser.poll() is None, "chromium ended with %s" % browser.returncode)
            require(time.monotonic() < deadline, "chromium opened no DevTools port")
            await asyncio.sleep(0.2)
        with open(port_file) as file:
            devtools_port = int(file.readline().strip())
        listing_url = "http://127.0.0.1:%d/json/list" % devtools_port
        with urllib.request.urlopen(listing_url, timeout=BROWSER_SECONDS) as listing:
            pages = [target for target in json.load(listing) if target.get("type") == "page"]
        require(pages, "chromium has no page")
        async with websockets.connect(pages[0]["webSocketDebuggerUrl"], max_size=None,
                                      open_timeout=BROWSER_SECONDS) as devtools:
            ids = iter(range(1, 1 << 30))

            async def call(method, **params):
                message_id = next(ids)
                await devtools.send(json.dumps({"id": message_id, "method": method, "params": params}))
                while True:
                    reply = json.loads(await asyncio.wait_for(devtools.recv(), BROWSER_SECONDS))
                    if reply.get("id") == message_id:
                        require("error" not in reply, "%s failed: %r" % (method, reply))
                        return reply["result"]

            await call("Page.navigate", url=server.url())
            shown = None
            status = None
            while time.monotonic() < deadline:
                result = await call("Runtime.evaluate", returnByValue=True, expression=(
                    "JSON.stringify([(document.getElementById('value') || {}).textContent || '',"
                    " (document.getElementById('status') || {}).textContent || ''])"))
                shown, status = json.loads(result["result"].get("value") or '["", ""]')
                if shown:
                    break
                await asyncio.sleep(0.2)
            require(shown == PROJECT_NAME, "the browser shows %r (status %r)" % (shown, status))
    finally:
        browser.terminate()
        try:
            browser.wait(timeout=10)
        except subprocess.TimeoutExpired:
            browser.kill()
            browser.wait()


def case_page(server):
    # Checked first: a missing module fails the case before the server starts.
    import websockets  # noqa: F401

    set_project_name(server, PROJECT_NAME)
    server.start()
    fetch_page(server)
    asyncio.run(read_project_name(server))
    profile = tempfile.mkdtemp(prefix="chromium-", dir=server.work)
    asyncio.run(browser_sees_value(server, profile))
    code = server.stop()
    require(code == 0, "the server exited with %d after SIGTERM" % code)
    server.check_lock_released()


# ---- A burst of large messages against the budget of received bytes

MIB = 1 << 20
RECEIVE_BUDGET = 64 * MIB
BURST_CONNECTIONS = 40
BURST_MESSAGE = 15 * MIB
# Larger than the budget, smaller than MAXREQUESTSIZE: only the budget refuses it.
REFUSED_MESSAGE = 80 * MIB
MAX_REQUEST = 100 * MIB
BURST_SECONDS = 300
# A refusal comes before any payload is read.
REFUSAL_SECONDS = 60
# What the server may hold beyond its start during the burst (the budget and one decoded message per thread
# besides), and what it must have given back afterwards.
PEAK_SLACK = 160 * MIB
RETURN_SLACK = 50 * MIB
CLOSE_TOO_LARGE = 4413


def resident_bytes(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise Failure("no VmRSS for process %d" % pid)


def is_sanitized(pid):
    # The sanitizer's allocator keeps freed memory in quarantine, so resident figures say nothing there.
    with open("/proc/%d/maps" % pid) as maps:
        return "libasan" in maps.read()


class RawWebSocket:
    """A client that writes frames itself: a 15 MiB payload goes out from one shared buffer, masked with the
    zero key (which leaves it as it is), and a frame header can go out without its payload."""

    def __init__(self, port, timeout=BURST_SECONDS):
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.socket.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
                             % port).encode())
        self.pending = b""
        while b"\r\n\r\n" not in self.pending:
            self.pending += self.receive()
        head, self.pending = self.pending.split(b"\r\n\r\n", 1)
        require(head.startswith(b"HTTP/1.1 101"), "the upgrade was answered %r" % head[:200])

    def receive(self):
        data = self.socket.recv(65536)
        if not data:
            raise Failure("the server closed the connection")
        return data

    def exact(self, count):
        while len(self.pending) < count:
            self.pending += self.receive()
        data, self.pending = self.pending[:count], self.pending[count:]
        return data

    @staticmethod
    def header(opcode, length):
        if length < 126:
            size = bytes([0x80 | length])
        elif length < 65536:
            size = bytes([0x80 | 126]) + length.to_bytes(2, "big")
        else:
            size = bytes([0x80 | 127]) + length.to_bytes(8, "big")
        return bytes([0x80 | opcode]) + size + b"\0\0\0\0"

    def send_text(self, payload):
        self.socket.sendall(self.header(1, len(payload)))
        self.socket.sendall(payload)

    def next_message(self):
        """(opcode, payload) of the next text or close frame; pings are answered on the way."""
        while True:
            first, second = self.exact(2)
            length = second & 0x7F
            if length == 126:
                length = int.from_bytes(self.exact(2), "big")
            elif length == 127:
                length = int.from_bytes(self.exact(8), "big")
            payload = self.exact(length)
            opcode = first & 0x0F
            if opcode == 9:
                self.socket.sendall(self.header(10, len(payload)) + payload)
            elif opcode in (1, 8):
                return opcode, payload

    def close(self):
        self.socket.close()


def expect_close_too_large(client, what):
    opcode, payload = client.next_message()
    code = int.from_bytes(payload[:2], "big") if opcode == 8 and len(payload) >= 2 else None
    require(code == CLOSE_TOO_LARGE, "%s was answered with opcode %d, code %s: %r" % (what, opcode, code, payload[:200]))


def burst_client(port, payload, answers, errors):
    try:
        client = RawWebSocket(port)
        try:
            client.send_text(payload)
            opcode, answer = client.next_message()
            require(opcode == 1, "a burst message was answered with opcode %d: %r" % (opcode, answer[:200]))
            answers.append(answer)
        finally:
            client.close()
    except (Failure, OSError) as failure:
        errors.append("%s: %s" % (type(failure).__name__, failure))


def case_memory(server):
    import websockets  # noqa: F401

    set_project_name(server, PROJECT_NAME)
    for key, value in (("MAXRECEIVEMEMORY", RECEIVE_BUDGET), ("MAXREQUESTSIZE", MAX_REQUEST)):
        code, out, err = server.run_once("--setConfig=%s=%d" % (key, value))
        require(code == 0, "--setConfig=%s exited with %d\n%s%s" % (key, code, out, err))
    server.start()
    pid = server.process.pid
    asyncio.run(read_project_name(server))
    start = resident_bytes(pid)

    # A message larger than the whole budget can never be taken: the frame header alone is refused with the
    # close code of a message too large, and a body of that length with 413, before any of it is read.
    refused = RawWebSocket(server.port, REFUSAL_SECONDS)
    try:
        refused.socket.sendall(RawWebSocket.header(1, REFUSED_MESSAGE))
        expect_close_too_large(refused, "a frame larger than the budget")
    finally:
        refused.close()
    with socket.create_connection(("127.0.0.1", server.port), timeout=REFUSAL_SECONDS) as body:
        body.sendall(("POST / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: %d\r\n\r\n"
                      % (server.port, REFUSED_MESSAGE)).encode())
        status = body.recv(4096).split(b"\r\n", 1)[0]
        require(status.startswith(b"HTTP/1.1 413"), "a body larger than the budget was answered %r" % status)

    payload = b"x" * BURST_MESSAGE
    answers, errors = [], []
    threads = [threading.Thread(target=burst_client, args=(server.port, payload, answers, errors))
               for _ in range(BURST_CONNECTIONS)]
    peak = [start]
    sampling = threading.Event()

    def sample():
        while not sampling.is_set():
            peak[0] = max(peak[0], resident_bytes(pid))
            time.sleep(0.02)

    sampler = threading.Thread(target=sample)
    sampler.start()
    burst_started = time.monotonic()
    try:
        for thread in threads:
            thread.start()
        # While the burst is under way a small request is answered: it needs nothing of the budget.
        started = time.monotonic()
        asyncio.run(read_project_name(server))
        control_seconds = time.monotonic() - started
        for thread in threads:
            thread.join(BURST_SECONDS)
            require(not thread.is_alive(), "a burst client is still waiting after %d s" % BURST_SECONDS)
    finally:
        sampling.set()
        sampler.join()
    require(not errors, "burst clients failed: %s" % "; ".join(errors[:5]))
    require(len(answers) == BURST_CONNECTIONS, "%d of %d burst messages answered" % (len(answers), BURST_CONNECTIONS))
    print("%d messages of %d MiB answered in %.1f s; a control request during the burst in %.3f s"
          % (BURST_CONNECTIONS, BURST_MESSAGE // MIB, time.monotonic() - burst_started, control_seconds))

    if is_sanitized(pid):
        print("resident memory not checked: the sanitizer's allocator keeps freed memory in quarantine")
    else:
        print("resident memory: %d MiB at the start, %d MiB at the peak" % (start // MIB, peak[0] // MIB))
        require(peak[0] - start <= RECEIVE_BUDGET + PEAK_SLACK,
                "the burst raised the resident memory from %d to %d MiB" % (start // MIB, peak[0] // MIB))
        deadline = time.monotonic() + BURST_SECONDS
        resident = resident_bytes(pid)
        while resident - start > RETURN_SLACK and time.monotonic() < deadline:
            time.sleep(0.2)
            resident = resident_bytes(pid)
        print("resident memory after the burst: %d MiB" % (resident // MIB))
        require(resident - start <= RETURN_SLACK,
                "the resident memory stays at %d MiB after the burst (%d MiB at the start)"
                % (resident // MIB, start // MIB))
    code = server.stop()
    require(code == 0, "the server exited with %d after SIGTERM" % code)


CASES = {"config": case_config, "page": case_page, "memory": case_memory}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--project", required=True)
    parser.add_argument("case", choices=sorted(CASES))
    arguments = parser.parse_args()
    work = tempfile.mkdtemp(prefix="orvix-e2e-")
    server = Server(os.path.abspath(arguments.program), arguments.project, work)
    try:
        CASES[arguments.case](server)
    except (Failure, ImportError, OSError, subprocess.SubprocessError, asyncio.TimeoutError) as failure:
        server.kill()
        print("FAILED: %s: %s" % (type(failure).__name__, failure))
        print(server.output())
        return 1
    except BaseException:
        server.kill()
        print(server.output())
        raise
    shutil.rmtree(work, ignore_errors=True)
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
