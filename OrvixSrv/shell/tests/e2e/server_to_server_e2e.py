#!/usr/bin/python3
"""Two real servers on 127.0.0.1, each in a temporary working directory of its own: A serves the symbols of B
through the REMOTESERVERS entry "Peer", over a plain or a TLS WebSocket; python3-websockets talks to A, and
scripted WebSocket peers of python3-websockets stand in for a server that never answers and for one that checks
the credentials of its Login (the harness of server_e2e.py: a fresh working directory, a free port).

    server_to_server_e2e.py --program PATH --project DIR CASE
"""

import asyncio
import base64
import json
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import server_e2e as e2e  # noqa: E402
from server_e2e import Failure, require  # noqa: E402

BLACKLISTED = 294
DOMAIN_DISABLED = 2058
REMOTE_CONNECT = 2060
REMOTE_TIMEOUT = 2061
AUTH_FAILED = 4099
INSUFFICIENT_ACCESS = 4101
CERTIFICATE = 4104
REMOTE_PROJECT = "Remote project B"
# A forwarded request waits this long for its answer; the watchdog looks at the connections this often.
REQUEST_TIMEOUT_SECONDS = 8
WATCHDOG_SECONDS = 16
# What a restarted B may take to be read again: the watchdog's period and its connect.
RECONNECT_SECONDS = 20
SECRET_PASSWORD = "e2e-remote-Pw-" + secrets.token_hex(4)


def code_of(command):
    return (command.get("error") or {}).get("code", 0)


def reason_of(command):
    return (command.get("error") or {}).get("reason", "")


def request_of(*commands):
    return {"requestType": "ReadWrite", "commands": list(commands)}


def ask_one(server, command):
    answered = e2e.ask_commands(server, request_of(command))
    require(len(answered) == 1, "%s was answered with %r" % (command, answered))
    return answered[0]


def read(server, symbol):
    return ask_one(server, {"symbol": symbol, "commandOptions": ["SendErrorMessage"]})


def write(server, symbol, value, options=()):
    command = {"symbol": symbol, "writeValue": value, "commandOptions": ["SendErrorMessage"] + list(options)}
    answered = ask_one(server, command)
    require(code_of(answered) == 0, "writing %s was answered %r" % (symbol, answered))
    return answered


def remote_servers(server):
    return (e2e.succeeded(read(server, "Diagnostics")) or {}).get("REMOTESERVERS") or {}


def start_at(server, port, endpoints=("http://127.0.0.1:%d",), options=()):
    """Starts the server on the given port (put into each endpoint that has a place for it) and waits until the
    server itself listens on every port its endpoints name: a restarted server must come back on its old port."""
    server.port = port
    server.out = open(os.path.join(server.work, "server.out"), "a")
    server.err = open(os.path.join(server.work, "server.err"), "a")
    urls = [endpoint % port if "%d" in endpoint else endpoint for endpoint in endpoints]
    ports = [int(url.rsplit(":", 1)[1].strip("/")) for url in urls]
    server.process = subprocess.Popen(server.base + ["--endpoint=" + url for url in urls] + list(options),
                                      cwd=server.work, stdout=server.out, stderr=server.err)
    deadline = time.monotonic() + e2e.START_SECONDS
    while time.monotonic() < deadline:
        require(server.process.poll() is None, "the server ended with %s before it listened:\n%s" %
                (server.process.returncode, server.output()))
        # The listeners first: a socket the server opens between the two looks stands in its own list too.
        listening = {each: e2e.listener_inodes(each) for each in ports}
        own = e2e.socket_inodes(server.process.pid)
        if all(inodes & own for inodes in listening.values()):
            return
        taken = [each for each, inodes in listening.items() if inodes and not inodes & own]
        require(not taken, "another process listens on port %s" % taken)
        time.sleep(0.2)
    raise Failure("the server did not listen on the ports %s" % ports)


def entry(url, enabled=True, **more):
    value = {"REMOTE_URL": url, "REMOTE_ENABLED": enabled}
    value.update(more)
    return value


def configure(server, **settings):
    """Writes each KEY=value (JSON) by a one-shot run before the server starts."""
    e2e.set_config(server, *("%s=%s" % (key, json.dumps(value)) for key, value in settings.items()))


def wait_read(server, symbol, expected, seconds=e2e.PATIENCE_SECONDS):
    answered = {}

    def arrived():
        answered.update(read(server, symbol))
        return answered.get("readValue") == expected

    e2e.wait_until(arrived, "%s never read %r: %r\n%s" % (symbol, expected, answered, server.output()), seconds)


def events_named(server, name):
    listed = e2e.ask(server, e2e.LIST_EVENTS).get("readValue") or []
    return [event for event in listed if event.get("name") == name]


def stop(server):
    code = server.stop()
    require(code == 0, "the server exited with %d after SIGTERM:\n%s" % (code, server.output()))


def files_hold(work, text):
    """The files below the working directory that hold the text."""
    holding = []
    for folder, _, names in os.walk(work):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as file:
                if text.encode() in file.read():
                    holding.append(path)
    return holding


# ---- Scripted peers: a WebSocket server of python3-websockets in a thread of its own.

class Peer:
    """A WebSocket server on a free port of 127.0.0.1 that answers each request through `answer`."""

    def __init__(self, answer):
        import websockets

        self.answer = answer
        self.port = e2e.free_port()
        self.requests = []
        self.connections = 0
        self.lock = threading.Lock()
        self.loop = asyncio.new_event_loop()
        started = threading.Event()

        async def handle(connection, *_):
            with self.lock:
                self.connections += 1
            try:
                async for message in connection:
                    request = json.loads(message)
                    with self.lock:
                        self.requests.append(request)
                    reply = self.answer(request)
                    if reply is not None:
                        await connection.send(json.dumps(reply))
            except websockets.ConnectionClosed:
                # The server's connection ends when its entry changes or the peer shuts down.
                pass

        async def serve():
            self.server = await websockets.serve(handle, "127.0.0.1", self.port)
            started.set()

        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        asyncio.run_coroutine_threadsafe(serve(), self.loop)
        require(started.wait(30), "the scripted peer did not start")

    def logins(self):
        with self.lock:
            return [command for request in self.requests for command in request.get("commands", [])
                    if command.get("symbol") == "Login"]

    def close(self):
        async def shut():
            self.server.close()
            await self.server.wait_closed()

        asyncio.run_coroutine_threadsafe(shut(), self.loop).result(30)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(30)


class CheckingPeer:
    """Answers every command with "scripted", and a Login with a new session for the right password only."""

    def __init__(self, password):
        self.password = password
        self.session = None
        self.peer = Peer(self.answer)

    def answer(self, request):
        # As a server logs a request's Login in before it runs the request's commands; a refused Login is the
        # request's own failure.
        session = request.get("sessionId")
        refused = False
        for command in request.get("commands", []):
            if command.get("symbol") != "Login":
                continue
            if (command.get("writeValue") or {}).get("password") == self.password:
                self.session = secrets.token_hex(64)
                session = self.session
            else:
                refused = True
        commands = []
        for command in request.get("commands", []):
            answered = {"symbol": command.get("symbol")}
            if command.get("symbol") == "Login":
                if refused:
                    answered["error"] = {"code": AUTH_FAILED, "message": "AUTH_FAILED", "reason": "wrong password"}
                else:
                    answered["readValue"] = session
            elif self.session is not None and session == self.session:
                answered["readValue"] = "scripted"
            else:
                answered["error"] = {"code": 4101, "message": "INSUFFICIENT_ACCESS"}
            commands.append(answered)
        reply = {"apiVersion": 25, "id": request.get("id"), "requestType": "ReadWrite", "commands": commands}
        if refused:
            reply["error"] = {"code": AUTH_FAILED, "message": "AUTH_FAILED"}
        if session is not None:
            reply["sessionId"] = session
        return reply


# ---- Cases

def with_b(work, program, project, name_b=REMOTE_PROJECT):
    b = e2e.Server(program, project, os.path.join(work, "B"))
    e2e.set_project_name(b, name_b)
    return b


def case_reads(a, b):
    """A reads B through "Peer" (given as ws://localhost, which becomes 127.0.0.1), lists B's symbols in the
    merged form, answers a disabled entry and a Login of the caller's own at once, serves eight parallel reads
    on a small pool, and never gives out or stores in the clear an entry's password (whose storage only the
    server's account reads)."""
    b.start()
    configure(a, THREADPOOLSIZE=2, DIAGNOSTICS_DOMAINS=["OrvixSrv"], REMOTESERVERS={
        "Peer": entry("ws://localhost:%d/" % b.port),
        "Off": entry("ws://127.0.0.1:%d/" % b.port, False, REMOTE_USERNAME="op", REMOTE_PASSWORD=SECRET_PASSWORD)})
    a.start()
    wait_read(a, "Peer.OrvixSrv.Config::PROJECTNAME", REMOTE_PROJECT)

    urls = [(event.get("payload") or {}).get("params", {}).get("0")
            for event in events_named(a, "REMOTE_SERVER_CONNECTION_ESTABLISHED")]
    require("ws://127.0.0.1:%d/" % b.port in urls, "the connection was made to %r" % urls)

    listed = e2e.succeeded(read(a, "Peer.ListSymbols"))
    require(isinstance(listed, dict) and sorted(listed) == ["definitions", "properties"],
            "ListSymbols of Peer answered the members %r" % sorted(listed or {}))
    text = json.dumps(listed)
    require('"orvix:server' not in text, "a reference of the merged list keeps its server prefix")
    hidden = [name for name, schema in listed["properties"].items()
              if isinstance(schema, dict) and schema.get("visibility") == "HideInEngineering"]
    require("Diagnostics" in hidden, "B's hidden Diagnostics is not marked for the engineering view: %r" % hidden)
    schema = e2e.succeeded(ask_one(a, {"symbol": "Peer.GetSchema", "writeValue": "GetSchema"}))
    require(schema == {"definitions": {}, "function": True, "visibility": "HideInEngineering"},
            "GetSchema of GetSchema answered %r" % schema)

    off = read(a, "Off.OrvixSrv.Config::PROJECTNAME")
    require(code_of(off) == DOMAIN_DISABLED, "the disabled entry was answered %r" % off)
    login = ask_one(a, {"symbol": "Peer.Login", "writeValue": {"userName": "x", "password": "y"}})
    require(code_of(login) == BLACKLISTED, "a Login of the caller's own was answered %r" % login)

    async def parallel():
        import websockets

        async def one():
            async with websockets.connect("ws://127.0.0.1:%d/" % a.port, open_timeout=30) as connection:
                await connection.send(json.dumps(request_of({"symbol": "Peer.OrvixSrv.Config::PROJECTNAME"})))
                return json.loads(await asyncio.wait_for(connection.recv(), 60))["commands"][0]

        return await asyncio.gather(*(one() for _ in range(8)))

    answers = asyncio.run(parallel())
    require(all(answer.get("readValue") == REMOTE_PROJECT for answer in answers),
            "the parallel reads were answered %r" % answers)

    states = remote_servers(a)
    require(states.get("Peer") == {"REMOTE_STATUS": "Connected"} and states.get("Off") == {"REMOTE_STATUS": "Disabled"},
            "Diagnostics reports %r" % states)
    for symbol in ("OrvixSrv.Config", "OrvixSrv.Config::REMOTESERVERS", "OrvixSrv.Config::REMOTESERVERS::Off",
                   "OrvixSrv.Config::REMOTESERVERS::Off::REMOTE_PASSWORD"):
        answered = read(a, symbol)
        shown = json.dumps(answered.get("readValue"))
        require(SECRET_PASSWORD not in json.dumps(answered) and "REMOTE_PASSWORD" not in shown,
                "%s gave out the password: %r" % (symbol, answered))
        if symbol.endswith("REMOTE_PASSWORD"):
            require(code_of(answered) != 0, "the password itself was read: %r" % answered)
    stop(a)
    stop(b)
    require(not files_hold(a.work, SECRET_PASSWORD), "the password stands in %s" % files_hold(a.work, SECRET_PASSWORD))
    stored = [name for name in os.listdir(a.work) if name.startswith("storage.db")]
    modes = {name: oct(os.stat(os.path.join(a.work, name)).st_mode & 0o777) for name in stored}
    require(stored and all(mode == "0o600" for mode in modes.values()),
            "the configuration storage is open to others: %r" % modes)


def case_failures(a, b):
    """A remote server that stops is answered as unavailable and read again within the watchdog's period once it
    runs again; a peer that never answers times a request out after 8 s and is reported with that error."""
    silent = Peer(lambda request: None)
    port = e2e.free_port()
    configure(a, REMOTESERVERS={"Peer": entry("ws://127.0.0.1:%d/" % port),
                                "Silent": entry("ws://127.0.0.1:%d/" % silent.port)})
    start_at(b, port)
    a.start()
    wait_read(a, "Peer.OrvixSrv.Config::PROJECTNAME", REMOTE_PROJECT)
    e2e.wait_until(lambda: remote_servers(a).get("Silent") == {"REMOTE_STATUS": "Connected"},
                   "the silent peer was never connected: %r" % remote_servers(a))

    began = time.monotonic()
    timed_out = read(a, "Silent.OrvixSrv.Config::PROJECTNAME")
    waited = time.monotonic() - began
    require(code_of(timed_out) == REMOTE_TIMEOUT, "the silent peer's request was answered %r" % timed_out)
    require(waited >= REQUEST_TIMEOUT_SECONDS - 0.5, "the request timed out after %.1f s" % waited)
    reported = remote_servers(a).get("Silent") or {}
    require(reported.get("REMOTE_STATUS") == "Error" and
            reported.get("REMOTE_ERROR") == {"code": REMOTE_TIMEOUT, "message": "REMOTE_TIMEOUT", "position": "8000 ms"},
            "the silent peer is reported as %r" % reported)
    require(silent.requests and silent.requests[0]["commands"][0]["symbol"] == "OrvixSrv.Config::PROJECTNAME",
            "the silent peer was asked %r" % silent.requests)
    silent.close()

    stop(b)
    unavailable = {}

    def refused():
        unavailable.update(read(a, "Peer.OrvixSrv.Config::PROJECTNAME"))
        return code_of(unavailable) == REMOTE_CONNECT

    e2e.wait_until(refused, "a read of the stopped server was answered %r" % unavailable, e2e.PATIENCE_SECONDS)
    reasons = ("Connection object for remote server 'Peer' does not exist.",
               "Connection to remote server 'Peer' is unavailable.")
    require(any(reason_of(unavailable).startswith(reason) for reason in reasons),
            "the refusal reads %r" % reason_of(unavailable))

    start_at(b, port)
    began = time.monotonic()
    wait_read(a, "Peer.OrvixSrv.Config::PROJECTNAME", REMOTE_PROJECT, e2e.PATIENCE_SECONDS)
    waited = time.monotonic() - began
    require(waited <= RECONNECT_SECONDS, "the restarted server was read again only after %.1f s" % waited)
    stop(a)
    stop(b)


def make_certificates(directory):
    """A self-signed certificate for 127.0.0.1, an authority with one certificate for 127.0.0.1 and one for
    another name, and an expired self-signed one, each with its key, made by the openssl program."""
    openssl = shutil.which("openssl")
    require(openssl is not None, "openssl is not installed")

    def run(*arguments):
        done = subprocess.run([openssl] + list(arguments), cwd=directory, capture_output=True, text=True)
        require(done.returncode == 0, "openssl %s failed: %s" % (" ".join(arguments), done.stderr))

    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "self.key", "-out", "self.pem",
        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "30")
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
        "-subj", "/CN=E2E authority", "-days", "30")
    for name, alternative in (("loopback", "IP:127.0.0.1"), ("other", "DNS:other.example")):
        with open(os.path.join(directory, name + ".ext"), "w") as file:
            file.write("subjectAltName=%s\n" % alternative)
        run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".csr",
            "-subj", "/CN=" + ("127.0.0.1" if name == "loopback" else "other.example"))
        run("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", name + ".pem", "-extfile", name + ".ext", "-days", "30")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "expired.key", "-out", "expired.csr", "-subj", "/CN=127.0.0.1")
    # A validity that ends before it begins: expired from the start.
    run("x509", "-req", "-in", "expired.csr", "-signkey", "expired.key", "-out", "expired.pem", "-days", "-1")

    def pem(name):
        with open(os.path.join(directory, name + ".pem")) as file:
            return file.read()

    return pem


def base64_of(text):
    return base64.b64encode(text.encode()).decode()


def presented_subject(port):
    """The subject of the certificate the server on the port presents, as openssl s_client shows it."""
    done = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-servername", "127.0.0.1"],
                          input="", capture_output=True, text=True, timeout=60)
    for line in done.stdout.splitlines():
        if line.startswith("subject="):
            return line[len("subject="):].strip()
    return None


def case_tls(a, b):
    """Over TLS A trusts only what REMOTESERVERS_CERTIFICATES lists: B's own certificate, or an authority of its
    chain that vouches for B's address; anything else is refused with its reason, an expired certificate also
    logged; and a TLS scheme to B's plain port is never served plainly."""
    pem = make_certificates(a.work)
    plain_port = e2e.free_port()
    secure_port = e2e.free_port()
    configure(a, DIAGNOSTICS_DOMAINS=["OrvixSrv", "CONNECT"],
              REMOTESERVERS={"Plain": entry("WSS://127.0.0.1:%d/" % plain_port)})
    a.start()
    cases = (
        # (what B presents, its chain, its key, what A lists, the subject s_client sees, the refusal or None)
        ("self", pem("self"), "self", [pem("self")], "CN = 127.0.0.1", None),
        ("the authority's for 127.0.0.1", pem("loopback") + pem("ca"), "loopback", [pem("ca")], "CN = 127.0.0.1",
         None),
        ("the authority's for another name", pem("other") + pem("ca"), "other", [pem("ca")], "CN = other.example",
         "Certificate verification failed."),
        ("self, not listed", pem("self"), "self", [pem("ca")], "CN = 127.0.0.1", "Certificate verification failed."),
        ("self, nothing listed", pem("self"), "self", [], "CN = 127.0.0.1", "No certificate given."),
        ("expired", pem("expired"), "expired", [pem("expired")], "CN = 127.0.0.1", "Certificate verification failed."),
    )
    for round_number, (what, chain, key_name, listed, subject, refusal) in enumerate(cases):
        with open(os.path.join(a.work, key_name + ".key")) as file:
            key = file.read()
        configure(b, CERTIFICATE=base64_of(chain), KEY=base64_of(key))
        start_at(b, plain_port, ("http://127.0.0.1:%d", "https://127.0.0.1:%d" % secure_port))
        require(presented_subject(secure_port) == subject,
                "B presents %r for %s" % (presented_subject(secure_port), what))
        # Replaced whole: a write of a list would otherwise keep the elements it does not name.
        write(a, "OrvixSrv.Config::REMOTESERVERS_CERTIFICATES", [base64_of(text) for text in listed], ["Replace"])
        # An entry of its own for each round: its one connection is checked against the list of this moment.
        name = "Peer%d" % round_number
        write(a, "OrvixSrv.Config::REMOTESERVERS::" + name, entry("wss://127.0.0.1:%d/" % secure_port))
        seen = {}

        def settled():
            seen.clear()
            seen.update(remote_servers(a).get(name) or {})
            return seen.get("REMOTE_STATUS") == "Connected" or (seen.get("REMOTE_ERROR") or {}).get("code") == CERTIFICATE

        e2e.wait_until(settled, "the connection to B (%s) never settled: %r" % (what, seen), e2e.PATIENCE_SECONDS)
        if refusal is None:
            require(seen == {"REMOTE_STATUS": "Connected"}, "B (%s) is reported as %r" % (what, seen))
            wait_read(a, name + ".OrvixSrv.Config::PROJECTNAME", REMOTE_PROJECT)
        else:
            require(seen.get("REMOTE_ERROR") == {"code": CERTIFICATE, "message": "CERTIFICATE", "position": refusal},
                    "B (%s) is reported as %r" % (what, seen))
            answered = read(a, name + ".OrvixSrv.Config::PROJECTNAME")
            require(code_of(answered) == REMOTE_CONNECT and refusal in reason_of(answered),
                    "a read of B (%s) was answered %r" % (what, answered))
        if what == "expired":
            logged = [event for event in events_named(a, "REMOTE_SERVER")
                      if "rejected certificate of remote server" in json.dumps(event)]
            require(logged, "the expired certificate was not logged")
            parameters = (logged[-1].get("payload") or {}).get("params") or {}
            # The library's code for the certificate as it called (its self-signature, seen before its dates).
            require(parameters.get("1") == name and isinstance(parameters.get("3"), int) and parameters.get("5") == 0,
                    "the rejection was logged with %r" % parameters)
        ask_one(a, {"symbol": "OrvixSrv.Config::REMOTESERVERS::" + name, "commandOptions": ["Delete"]})
        stop(b)

    plain = remote_servers(a).get("Plain") or {}
    require(plain.get("REMOTE_STATUS") != "Connected", "the TLS scheme was served by the plain port: %r" % plain)
    answered = read(a, "Plain.OrvixSrv.Config::PROJECTNAME")
    require(code_of(answered) == REMOTE_CONNECT, "a read through the plain port was answered %r" % answered)
    stop(a)


def case_credentials(a, b):
    """The configured credentials go out in one Login, with the user name trimmed; a refused password fails
    every later request at once and goes out again only once it has changed; the password is never read back;
    and a caller who may not use the domain's symbols here is refused without asking the peer."""
    checking = CheckingPeer("right-" + SECRET_PASSWORD)
    peer = checking.peer
    configure(a, REMOTESERVERS={"Scripted": entry("ws://127.0.0.1:%d/" % peer.port, REMOTE_USERNAME="  op\t",
                                                  REMOTE_PASSWORD="right-" + SECRET_PASSWORD)})
    a.start()
    wait_read(a, "Scripted.Anything", "scripted")
    wait_read(a, "Scripted.Anything", "scripted")
    logins = peer.logins()
    require(len(logins) == 1, "%d Logins went out for two reads: %r" % (len(logins), peer.requests))
    require(logins[0].get("writeValue") == {"userName": "op", "password": "right-" + SECRET_PASSWORD},
            "the Login carried %r" % logins[0].get("writeValue"))
    require("SendWriteValue" not in (logins[0].get("commandOptions") or []),
            "the Login asks for the password back: %r" % logins[0])
    with peer.lock:
        later = peer.requests[-1]
    require(later.get("sessionId") == checking.session, "the second request carried the session %r" %
            later.get("sessionId"))

    write(a, "OrvixSrv.Config::REMOTESERVERS::Scripted::REMOTE_PASSWORD", "wrong-" + SECRET_PASSWORD)
    refused = {}

    def refused_once():
        refused.update(read(a, "Scripted.Anything"))
        return code_of(refused) == AUTH_FAILED

    e2e.wait_until(refused_once, "a read with the wrong password was answered %r" % refused, e2e.PATIENCE_SECONDS)
    count = len(peer.logins())
    again = read(a, "Scripted.Anything")
    require(code_of(again) == AUTH_FAILED, "the next read was answered %r" % again)
    require(len(peer.logins()) == count, "the refused credentials went out again")
    reported = remote_servers(a).get("Scripted") or {}
    require((reported.get("REMOTE_ERROR") or {}).get("code") == AUTH_FAILED, "Scripted is reported as %r" % reported)

    write(a, "OrvixSrv.Config::REMOTESERVERS::Scripted::REMOTE_PASSWORD", "right-" + SECRET_PASSWORD)
    wait_read(a, "Scripted.Anything", "scripted")
    require(len(peer.logins()) == count + 1, "the changed credentials went out %d times" %
            (len(peer.logins()) - count))
    for symbol in ("OrvixSrv.Config", "OrvixSrv.Config::REMOTESERVERS::Scripted"):
        answered = read(a, symbol)
        require(SECRET_PASSWORD not in json.dumps(answered), "%s gave out the password: %r" % (symbol, answered))
    stop(a)

    # A caller without rights here is refused here: the remote account's rights are never lent to it.
    configure(a, REQUIREAUTH=2)
    connections = peer.connections
    a.start()
    e2e.wait_until(lambda: peer.connections > connections, "A never connected to the scripted peer again")
    with peer.lock:
        asked = len(peer.requests)
    guest = read(a, "Scripted.Anything")
    require(code_of(guest) == INSUFFICIENT_ACCESS, "a guest's read was answered %r" % guest)
    with peer.lock:
        require(len(peer.requests) == asked, "a guest's read went to the peer: %r" % peer.requests[asked:])
    stop(a)
    peer.close()
    require(not files_hold(a.work, SECRET_PASSWORD), "the password stands in %s" % files_hold(a.work, SECRET_PASSWORD))


def case_remote_login(a, b):
    """Against a real server that every client must log in at: the entry's credentials log A in there and
    its reads are served under that session; a wrong password is answered with the remote refusal, and the
    right one serves again."""
    password = "Remote-admin-" + SECRET_PASSWORD
    code, out, err = b.run_once("--initializeAdminPassword=" + password)
    require(code == 0, "--initializeAdminPassword exited with %d\n%s%s" % (code, out, err))
    b.start(options=["--requireAuth=2"])
    guest = e2e.ask_commands(b, request_of({"symbol": "OrvixSrv.Config::PROJECTNAME"}))[0]
    require(code_of(guest) == INSUFFICIENT_ACCESS, "B served a client that had not logged in: %r" % guest)
    configure(a, REMOTESERVERS={"Peer": entry("ws://127.0.0.1:%d/" % b.port, REMOTE_USERNAME=e2e.ADMINISTRATOR,
                                              REMOTE_PASSWORD=password)})
    a.start()
    wait_read(a, "Peer.OrvixSrv.Config::PROJECTNAME", REMOTE_PROJECT)
    wait_read(a, "Peer.OrvixSrv.Config::PROJECTNAME", REMOTE_PROJECT)

    write(a, "OrvixSrv.Config::REMOTESERVERS::Peer::REMOTE_PASSWORD", "wrong-" + password)
    refused = {}

    def refused_once():
        refused.clear()
        refused.update(read(a, "Peer.OrvixSrv.Config::PROJECTNAME"))
        return code_of(refused) == AUTH_FAILED

    e2e.wait_until(refused_once, "a read with the wrong password was answered %r" % refused, e2e.PATIENCE_SECONDS)
    require("readValue" not in refused or refused["readValue"] is None, "the refused read gave %r" % refused)

    write(a, "OrvixSrv.Config::REMOTESERVERS::Peer::REMOTE_PASSWORD", password)
    wait_read(a, "Peer.OrvixSrv.Config::PROJECTNAME", REMOTE_PROJECT)
    stop(a)
    stop(b)


def domains_of(server):
    listed = e2e.succeeded(read(server, "ListDomains")) or {}
    return {name: value for name, value in listed.items() if value.get("remote")}


def case_changes(a, b):
    """Entries written, renamed (the whole map written with another name) and deleted while A runs add and
    remove their domains, and the new name serves at once."""
    b.start()
    a.start()
    require(domains_of(a) == {}, "A starts with the remote domains %r" % domains_of(a))
    write(a, "OrvixSrv.Config::REMOTESERVERS::Peer", entry("ws://127.0.0.1:%d/" % b.port))
    require(domains_of(a).get("Peer", {}).get("state") == "Initialized", "the new entry's domain is %r" %
            domains_of(a))
    wait_read(a, "Peer.OrvixSrv.Config::PROJECTNAME", REMOTE_PROJECT)

    write(a, "OrvixSrv.Config::REMOTESERVERS", {"Moved": entry("ws://127.0.0.1:%d/" % b.port)}, ["Replace"])
    domains = domains_of(a)
    require(sorted(domains) == ["Moved"] and domains["Moved"].get("state") == "Initialized",
            "after the rename the remote domains are %r" % domains)
    wait_read(a, "Moved.OrvixSrv.Config::PROJECTNAME", REMOTE_PROJECT)
    gone = read(a, "Peer.OrvixSrv.Config::PROJECTNAME")
    require(code_of(gone) != 0, "the old name still served: %r" % gone)

    deleted = ask_one(a, {"symbol": "OrvixSrv.Config::REMOTESERVERS::Moved", "commandOptions": ["Delete"]})
    require(code_of(deleted) == 0, "the delete was answered %r" % deleted)
    require(domains_of(a) == {}, "after the delete the remote domains are %r" % domains_of(a))
    require(remote_servers(a) == {}, "after the delete Diagnostics reports %r" % remote_servers(a))
    stop(a)
    stop(b)


CASES = {
    "s2s_reads": case_reads,
    "s2s_failures": case_failures,
    "s2s_tls": case_tls,
    "s2s_credentials": case_credentials,
    "s2s_remote_login": case_remote_login,
    "s2s_changes": case_changes,
}


def main():
    arguments = e2e.case_arguments(CASES)
    work = tempfile.mkdtemp(prefix="orvix-s2s-")
    program = os.path.abspath(arguments.program)
    a = b = None
    try:
        import websockets  # noqa: F401

        a = e2e.Server(program, arguments.project, os.path.join(work, "A"))
        b = with_b(work, program, arguments.project)
        CASES[arguments.case](a, b)
    except (Failure, ImportError, OSError, subprocess.SubprocessError, asyncio.TimeoutError) as failure:
        for server in (a, b):
            if server is not None:
                server.kill()
        print("FAILED: %s: %s" % (type(failure).__name__, failure))
        for name, server in (("A", a), ("B", b)):
            if server is not None:
                print("==== %s\n%s" % (name, server.output()))
        return 1
    except BaseException:
        for server in (a, b):
            if server is not None:
                server.kill()
        raise
    shutil.rmtree(work, ignore_errors=True)
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
