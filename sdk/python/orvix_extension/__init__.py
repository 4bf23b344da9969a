"""The extension's side of a Python extension process. The server starts the extension as

    <environment>/bin/python3 main.py ws://127.0.0.1:PORT --logLevel LEVEL --domain NAME [startup arguments]

with a one-time token in ORVIX_EXT_WS_TOKEN. An `Extension` connects back to that address with the token,
registers the notifications it wants, answers the server's requests for the domain's commands, hears the
server's listener calls (EXTENSION_INIT, EXTENSION_CONFIG, ON_EVENT, EXTENSION_SHUTDOWN, ...), and sends
requests and events of its own. Every message is one JSON object of the server's request protocol. Its log
goes to standard output: what an extension writes to standard error while it starts is the server's reason
for a failed start. Standard library only: the extension's environment sees no other module.

    from orvix_extension import Extension
    extension = Extension()
    extension.command("Echo", lambda command, context: command.get("writeValue"))
    extension.start()
"""

import concurrent.futures
import json
import os
import sys
import threading
import time
import urllib.parse

from .websocket import WebSocketClient, WebSocketClosed

__all__ = ["Extension", "CommandError", "parse_arguments"]
__version__ = "1.0.0"

TOKEN_VARIABLE = "ORVIX_EXT_WS_TOKEN"
# The id the server's listener calls carry.
LISTENER_CALL_ID = 1
LEVELS = {"verbose": 0, "info": 1, "warning": 2, "error": 3, "critical": 4}
# A refused or dropped upgrade is tried again this often, this far apart, before the process gives up.
CONNECT_ATTEMPTS = 40
CONNECT_PAUSE_SECONDS = 0.25
# Codes of the server's error values that the answers use.
INVALID_SYMBOL = 293
UNEXPECTED = 258
# Requests are answered on this many threads, so that a slow command holds up no other.
WORKERS = 8


def parse_arguments(argv):
    """The process's arguments: the endpoint's address, then "--name value" options; what follows the known
    options is kept as the startup arguments."""
    options = {"url": argv[0] if argv else "", "logLevel": "warning", "domain": "", "rest": []}
    index = 1
    while index < len(argv):
        if argv[index] in ("--logLevel", "--domain") and index + 1 < len(argv):
            options[argv[index][2:]] = argv[index + 1]
            index += 2
            continue
        options["rest"].append(argv[index])
        index += 1
    return options


def debugger_attached():
    return sys.gettrace() is not None or "debugpy" in sys.modules


def parse_context(text):
    if not isinstance(text, str) or not text:
        return {}
    try:
        parsed = json.loads(text)
    except ValueError:
        return {}
    return parsed if isinstance(parsed, dict) else {}


class CommandError(Exception):
    """Answers a command with a code of the server's error values, or of the extension's own when
    `extension_code` is set."""

    def __init__(self, code, reason, extension_code=False):
        super().__init__(reason)
        self.code = code
        self.extension_code = bool(extension_code)


class Extension:
    """`registration`: which notifications to ask for ({"on_event": True, ...}); the configuration calls are
    asked for unless on_config_change is False."""

    def __init__(self, registration=None, argv=None):
        self.options = parse_arguments(sys.argv[1:] if argv is None else argv)
        self.domain = self.options["domain"]
        self.arguments = self.options["rest"]
        self.registration = dict({"on_config_change": True}, **(registration or {}))
        self.commands = {}
        self.handlers = {}
        self.pending = {}
        self.lock = threading.Lock()
        self.next_request_id = 0
        self.client = None
        self.config = None
        self.settings = None
        self.workers = concurrent.futures.ThreadPoolExecutor(WORKERS)

    def command(self, name, handler):
        """`handler(command, context)` answers the command "<domain>.<name>": its value is the read value; a
        raised CommandError (or any exception) answers with that error."""
        self.commands[name] = handler
        return self

    def on(self, name, handler):
        """`handler(payload)` for "init", "config", "event", "shutdown", "connect", "disconnect", or
        `handler(payload, context)` for any other listener call by its name."""
        self.handlers.setdefault(name, []).append(handler)
        return self

    def emit(self, name, *arguments):
        for handler in self.handlers.get(name, []):
            try:
                handler(*arguments)
            except Exception as error:  # noqa: BLE001 - one handler's fault ends nothing else
                self.log("error", "Handler of", name, "failed:", error)

    def log(self, level, *parts):
        wanted = LEVELS.get(self.options["logLevel"], LEVELS["warning"])
        if LEVELS.get(level, LEVELS["info"]) < wanted:
            return
        sys.stdout.write("[%s] %s\n" % (level, " ".join(str(part) for part in parts)))
        sys.stdout.flush()

    def start(self):
        """Connects and serves until the server closes the connection; then the process ends."""
        token = os.environ.get(TOKEN_VARIABLE, "")
        url = self.options["url"]
        address = url + ("&" if "?" in url else "?") + "token=" + urllib.parse.quote(token, safe="")
        client = None
        for attempt in range(CONNECT_ATTEMPTS):
            client = WebSocketClient(address)
            try:
                client.connect()
                break
            except (OSError, WebSocketClosed) as error:
                client = None
                if attempt + 1 == CONNECT_ATTEMPTS:
                    self.log("error", "Unable to connect:", error)
                    sys.exit(1)
                time.sleep(CONNECT_PAUSE_SECONDS)
        self.client = client
        self.send_json(dict({"is_debugger_attached": debugger_attached()}, **self.registration))
        self.emit("connect")
        while True:
            text = client.receive()
            if text is None:
                break
            self.receive(text)
        # Without its server the process has nothing left to do.
        self.emit("disconnect", "connection closed")
        self.log("info", "Disconnected")
        sys.stdout.flush()
        os._exit(0)

    def send_json(self, message):
        return self.client is not None and self.client.send(json.dumps(message))

    def raise_event(self, name, payload=None):
        """Raises the event `name` with the payload in the extension's domain."""
        self.send_json({"serverId": "extension", "requestType": "Event", "id": self.take_request_id(),
                        "commands": [{"symbol": name, "writeValue": payload}]})

    def request(self, commands, timeout=None):
        """A request of the extension's own: commands in the server's request form ({symbol, writeValue, ...}).
        Answers the answer's commands; not from the thread that runs `start`."""
        request_id = self.take_request_id()
        answered = concurrent.futures.Future()
        with self.lock:
            self.pending[request_id] = answered
        if not self.send_json({"serverId": "extension", "requestType": "ReadWrite", "id": request_id,
                               "commands": commands}):
            with self.lock:
                self.pending.pop(request_id, None)
            raise ConnectionError("not connected")
        return answered.result(timeout)

    def subscribe_events(self, subscription_id, filter_text=None):
        """The events that pass the filter (none for every one) arrive as "event"."""
        command = {"symbol": "SubscribeEvents", "writeValue": subscription_id}
        if filter_text is not None:
            command["filter"] = filter_text
        return self.request([command])

    def unsubscribe_events(self, subscription_id):
        return self.request([{"symbol": "UnsubscribeEvents", "writeValue": subscription_id}])

    def take_request_id(self):
        """The extension's own ids lie below 0, where the server's never are."""
        with self.lock:
            self.next_request_id -= 1
            return self.next_request_id

    def receive(self, text):
        try:
            message = json.loads(text)
        except ValueError as error:
            self.log("error", "Unreadable message:", error)
            return
        if not isinstance(message, dict):
            return
        with self.lock:
            waiting = self.pending.pop(message.get("id"), None)
        if waiting is not None:
            waiting.set_result(message.get("commands") or [])
            return
        commands = message.get("commands") if isinstance(message.get("commands"), list) else []
        if message.get("id") == LISTENER_CALL_ID:
            for command in commands:
                self.listener_call(command.get("readValue") if isinstance(command, dict) else None,
                                   message.get("customerData"))
            return
        self.workers.submit(self.answer, message, commands)

    def listener_call(self, call, customer_data):
        if not isinstance(call, dict):
            return
        payload = call.get("payload")
        name = call.get("name")
        if name == "EXTENSION_INIT":
            self.settings = payload.get("settings") if isinstance(payload, dict) else None
            self.emit("init", payload)
        elif name == "EXTENSION_CONFIG":
            self.config = payload
            self.emit("config", payload)
        elif name == "ON_EVENT":
            self.emit("event", payload)
        elif name == "EXTENSION_SHUTDOWN":
            self.emit("shutdown", payload)
        else:
            self.emit(name, payload, parse_context(customer_data))

    def answer(self, message, commands):
        context = parse_context(message.get("customerData"))
        answered = [self.run(command if isinstance(command, dict) else {}, context) for command in commands]
        self.send_json({"id": message.get("id"), "requestType": message.get("requestType"), "commands": answered})

    def run(self, command, context):
        symbol = command.get("symbol") if isinstance(command.get("symbol"), str) else ""
        prefix = self.domain + "."
        name = symbol[len(prefix):] if symbol.startswith(prefix) else symbol
        handler = self.commands.get(name)
        if handler is None:
            return {"symbol": symbol, "error": {"code": INVALID_SYMBOL,
                                                "reason": "No command %s in %s" % (name, self.domain)}}
        try:
            return {"symbol": symbol, "readValue": json.dumps(handler(command, context))}
        except CommandError as error:
            answer = {"symbol": symbol, "error": {"code": error.code, "reason": str(error)}}
            if error.extension_code:
                answer["error"]["domain"] = self.domain
            return answer
        except Exception as error:  # noqa: BLE001 - the command's fault is its answer
            return {"symbol": symbol, "error": {"code": UNEXPECTED, "reason": str(error)}}
